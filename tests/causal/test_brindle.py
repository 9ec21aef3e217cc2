import numpy as np
import pandas as pd
import pytest

from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.Brindle import (
    Brindle, BrindleInputDatatypeAdapter as Adapter)
from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.CondIndepTest import CondIndepTest

TRUE_EDGES = {(0, 1), (1, 2), (0, 3)}   # cause -> effect, see the var1 fixture


def edges(A):
    return {(j, i) for i, j in zip(*np.nonzero(A))}


def test_finds_every_edge_of_a_strong_var1(var1):
    model = Brindle().fit(pd.DataFrame(var1))
    A = model.causalgraph_as_adjmatrix()
    assert A is model.A_pred and A.dtype.kind == "i" and not A.diagonal().any()
    found = edges(A)
    assert TRUE_EDGES <= found and len(found - TRUE_EDGES) <= 1
    assert set(model.brindle_parcorr_phase1_results) == {"CPC", "minassocs"}
    assert set(model.brindle_parcorr_phase2_results) == {"trimmed_CPC", "pvalues"}
    assert model.brindle.selected_variables == [3]


def test_beta_selects_parents_at_or_below_it(scripted):
    p = 0.05
    answer = lambda x, y, cond: p if (x, y) == (0, 1) else 0.5
    data = pd.DataFrame(np.zeros((30, 3)))
    assert Brindle().fit(data, cond_ind_test=scripted(answer), beta=0.05).A_pred[1, 0] == 1
    assert Brindle().fit(data, cond_ind_test=scripted(answer), beta=0.0499).A_pred[1, 0] == 0
    assert not Brindle().fit(data, cond_ind_test=scripted(answer), beta=-1).A_pred.any()


def test_each_fit_without_a_test_gets_its_own(var1):
    a = Brindle().fit(pd.DataFrame(var1))
    b = Brindle().fit(pd.DataFrame(var1[:300, :2]))
    assert a.brindle.cond_ind_test is not b.brindle.cond_ind_test
    assert a.brindle.cond_ind_test.data.shape == (600, 4)


def test_small_tables():
    one = Brindle().fit(pd.DataFrame({"x": np.arange(20.0)}))
    assert one.A_pred.tolist() == [[0]]
    assert one.brindle_parcorr_phase1_results["CPC"] == {0: []}
    assert one.brindle_parcorr_phase2_results["trimmed_CPC"] == {0: []}
    none = Brindle().fit(pd.DataFrame(index=range(10)))
    assert none.A_pred.shape == (0, 0)


def test_interface_details(var1):
    with pytest.raises(TypeError):
        Brindle(1)
    model = Brindle()
    assert vars(model) == {} and model.get_weighted_causes(1, a=2) is None
    with pytest.raises(AttributeError):
        model.causalgraph_as_adjmatrix()
    assert model.fit(pd.DataFrame(var1[:200]), tau_max=2).brindle.tau_max == 1


@pytest.mark.parametrize("data", [np.zeros((30, 3)), [[0.0, 1.0]] * 30, None])
def test_fit_says_what_it_takes(data):
    model = Brindle()
    with pytest.raises(TypeError, match="KORVEXTSLIBS1201E.*takes a pandas DataFrame.*from_data"):
        model.fit(data)
    assert vars(model) == {}


@pytest.fixture
def fitted_abc():
    model = Brindle()
    model.vars = pd.Index(["a", "b", "c"])
    model.A_pred = np.zeros((3, 3), dtype=int)
    model.A_pred[2, 0] = 1
    model.A_pred[1, 2] = 2          # not an edge
    return model


def test_networkx_export(fitted_abc):
    nx = pytest.importorskip("networkx")
    g = fitted_abc.causalgraph_as_networkx()
    assert isinstance(g, nx.DiGraph)
    assert list(g.nodes) == ["a", "b", "c"] and list(g.edges) == [("a", "c")]
    fitted_abc.vars = pd.RangeIndex(3)
    assert list(fitted_abc.causalgraph_as_networkx().edges) == [(0, 2)]


def test_graphviz_export_builds_source_text_for_any_labels(fitted_abc):
    pytest.importorskip("graphviz")
    body = fitted_abc.causalgraph_as_graphviz().source.split("\n")
    assert [line.strip() for line in body if line.strip()][1:-1] == ["a", "b", "c", "a -> c"]
    fitted_abc.vars = pd.RangeIndex(3)
    body = fitted_abc.causalgraph_as_graphviz().source
    assert "\t0\n\t1\n\t2\n\t0 -> 2\n" in body


def test_adapter():
    table = pd.DataFrame({"timestamp": [1, 2, 3], "u": [1.0, 2, 3], "v": [3.0, 2, 1]})
    assert Adapter.from_dataframe(table) is table and Adapter.from_data(table) is table
    cut = Adapter.from_dataframe(table, "timestamp")
    assert list(cut.columns) == ["u", "v"] and "timestamp" in table.columns
    with pytest.raises(KeyError):
        Adapter.from_dataframe(table, "nope")

    a = np.arange(400.0).reshape(100, 4)
    whole = Adapter.from_array(a)
    assert list(whole.columns) == [0, 1, 2, 3] and (whole.to_numpy() == a).all()
    assert (Adapter.from_array(a, 0).to_numpy() == a[:, 1:]).all()
    assert list(Adapter.from_array(a, 0).columns) == [0, 1, 2]
    assert (Adapter.from_array(a, "2").to_numpy() == a[:, [0, 1, 3]]).all()
    assert (Adapter.from_array(a, -1).to_numpy() == a[:, :3]).all()
    assert Adapter.from_data(a, 1).equals(Adapter.from_array(a, 1))
    assert a[0, 0] == 0.0

    class Series:
        def to_df(self):
            return table.copy()

    assert list(Adapter.from_timeseries(Series(), None).columns) == ["timestamp", "u", "v"]
    assert list(Adapter.from_timeseries(Series(), "timestamp").columns) == ["u", "v"]
    for bad in ([1, 2], {"a": [1]}):
        with pytest.raises(TypeError, match="pandas DataFrame, a numpy ndarray or a TimeSeries"):
            Adapter.from_data(bad)


@pytest.mark.parametrize("data, kwargs, kind, text", [
    (pd.DataFrame({"x": np.arange(30.0), "s": ["a%d" % i for i in range(30)]}), {}, ValueError,
     r"^KORVEXTSLIBS1402E: data must hold numbers .* column 1 \('s'\) holds 'a0'"),
    (pd.DataFrame({"x": np.arange(30.0)}), {"K": 1.5}, TypeError, "^KORVEXTSLIBS1415E: K must"),
    (pd.DataFrame({"x": np.arange(30.0)}), {"beta": None}, TypeError,
     "^KORVEXTSLIBS1416E: beta must be a number"),
    (pd.DataFrame({"x": np.arange(30.0)}), {"phase1_alpha": "0.2"}, TypeError,
     "^KORVEXTSLIBS1416E: phase1_alpha must be a number"),
    (pd.DataFrame({"x": np.arange(30.0)}), {"cond_ind_test": "x"}, TypeError,
     "^KORVEXTSLIBS1417E: cond_ind_test must be None or a test object"),
])
def test_bad_data_and_settings_are_clear_errors(data, kwargs, kind, text):
    with pytest.raises(kind, match=text):
        Brindle().fit(data, **kwargs)


@pytest.mark.parametrize("T", [13, 14, 16])
def test_tests_short_of_degrees_of_freedom_are_skipped(T, capsys):
    # Six series at lag 2 with K = 6: the larger conditioning sets leave the
    # test too few degrees of freedom; those tests count as p = 1.0 and the
    # search still returns a graph.
    table = pd.DataFrame(np.random.default_rng(T).normal(size=(T, 6)))
    model = Brindle().fit(table, tau_max=2, phase1_alpha=1.0, K=6)
    assert model.A_pred.shape == (6, 6) and not model.A_pred.diagonal().any()
    lines = capsys.readouterr().out.splitlines()
    assert lines and all(line.startswith("exception found: ") and
                         line.endswith(". skipping test.") for line in lines)
    assert set(model.brindle_parcorr_phase2_results["pvalues"]) == set(range(6))


@pytest.mark.parametrize("tau_max", [0, 1.5])
def test_a_lag_the_test_refuses_gives_an_empty_graph(tau_max, capsys):
    table = pd.DataFrame({"x": np.arange(30.0), "y": np.arange(30.0) ** 2})
    model = Brindle().fit(table, tau_max=tau_max)
    assert model.A_pred.tolist() == [[0, 0], [0, 0]]
    assert capsys.readouterr().out == \
        "exception found: tau_max should be at least 1. skipping test.\n" * 2
