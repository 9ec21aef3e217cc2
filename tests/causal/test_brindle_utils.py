import numpy as np
import pytest

from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.brindle_utils import brindleBase
from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.CondIndepTest import CondIndepTest


@pytest.fixture
def data():
    return np.random.default_rng(0).normal(size=(100, 3))


def test_construction_prepares_the_data(data, scripted):
    test = scripted()
    b = brindleBase(data, cond_ind_test=test)
    assert test.data is data
    assert (b.T, b.N) == (100, 3) and list(b.selected_variables) == [0, 1, 2]
    assert sorted(b.dataframe_idx) == list(range(98)) and b.pvalues_of_edges is None
    again = brindleBase(data, cond_ind_test=scripted())
    assert list(again.dataframe_idx) == list(b.dataframe_idx)
    assert list(brindleBase(data, cond_ind_test=scripted(), seed=1).dataframe_idx) != \
        list(b.dataframe_idx)
    assert len(brindleBase(data[:2], cond_ind_test=scripted()).dataframe_idx) == 0


def test_construction_leaves_the_global_random_generator_alone(data, scripted):
    np.random.seed(11)
    want = np.random.random()
    np.random.seed(11)
    brindleBase(data, cond_ind_test=scripted(), seed=3)
    assert np.random.random() == want


@pytest.mark.parametrize("subsample, kept", [(0.5, 49), (0.0, 0), (1.5, 98)])
def test_subsample_only_sizes_dataframe_idx(data, subsample, kept):
    b = brindleBase(data, cond_ind_test=CondIndepTest(), subsample=subsample)
    assert len(b.dataframe_idx) == kept


@pytest.mark.parametrize("tau_max", [1, 3, 5])
def test_the_phases_run_at_any_lag_on_every_time_point(data, tau_max):
    # The tests see the whole data set, whatever the constructor's tau_max and subsample.
    b = brindleBase(data, cond_ind_test=CondIndepTest(), subsample=0.9, selected_variables=[1])
    b.run_phase1(0.2, tau_max=tau_max)
    b.run_phase2(tau_max=tau_max)
    full = CondIndepTest()
    full.set_data(data)
    for parent, p in b.pvalues_of_edges[1].items():
        others = [c for c in b.CPC[1] if c != parent]
        assert p <= 1.0 and full.run_test(parent, 1, others, tau_max) <= p


@pytest.mark.parametrize("kwargs, text", [
    ({"selected_variables": [3]}, "selected_variables must be within 0..N-1"),
    ({"selected_variables": [-1]}, "selected_variables must be within 0..N-1"),
])
def test_construction_errors(data, scripted, kwargs, text):
    with pytest.raises(ValueError, match=text):
        brindleBase(data, cond_ind_test=scripted(), **kwargs)


def test_no_targets_no_results(data, scripted):
    b = brindleBase(data, cond_ind_test=scripted(), selected_variables=[]).fit(data)
    assert b.CPC == {} and b.run_phase2() == {"parents": {}, "pvalues": {}}


class Failing:
    measure = "failing"

    def __init__(self, error):
        self.error = error

    def set_data(self, d):
        pass

    def run_test(self, *args):
        raise self.error


@pytest.mark.parametrize("error", [
    np.linalg.LinAlgError("flat column"), RuntimeError("flat column"),
    ValueError("flat column"), AssertionError("flat column")])
def test_a_failing_test_counts_as_independence(data, capsys, error):
    b = brindleBase(data, cond_ind_test=Failing(error))
    assert b._pval(0, 1, [], 1) == 1.0
    assert capsys.readouterr().out == "exception found: flat column. skipping test.\n"
    assert b.fit(data).CPC == {0: [], 1: [], 2: []}
    assert b.trimmed_CPC == {0: [], 1: [], 2: []}


def test_an_interrupt_is_not_a_failed_test(data):
    b = brindleBase(data, cond_ind_test=Failing(KeyboardInterrupt()))
    with pytest.raises(KeyboardInterrupt):
        b._pval(0, 1, [], 1)


def test_a_lag_the_test_refuses_skips_every_test(data, capsys):
    # CondIndepTest refuses tau_max 0: each of the six first tests (two candidates
    # per target) prints the failure line, and no candidate is added.
    b = brindleBase(data, cond_ind_test=CondIndepTest())
    out = b.run_phase1(0.2, tau_max=0)
    assert out["parents"] == {0: [], 1: [], 2: []}
    assert out["minassocs"] == {j: {c: 0.0 for c in range(3) if c != j} for j in range(3)}
    lines = capsys.readouterr().out.splitlines()
    assert lines == ["exception found: tau_max should be at least 1. skipping test."] * 6


def test_fit_and_predict_use_the_construction_data(data, scripted):
    b = brindleBase(data, cond_ind_test=CondIndepTest())
    with pytest.raises(Exception, match="please provide data"):
        b.predict()
    got = b.predict(np.zeros((5, 5)))
    assert b.predict() is got
    other = brindleBase(data, cond_ind_test=CondIndepTest()).fit(None)
    assert other.pvalues_of_edges == got


def test_parameters(data, scripted):
    class Tunable(scripted):
        def set_params(self, **params):
            self.params = params

    test = Tunable()
    b = brindleBase(data, cond_ind_test=test)
    assert "dataset" not in b.get_params() and b.get_params()["K"] == 2
    assert repr(b).startswith("brindleBase(")
    assert b.set_params(K=3) is b and b.K == 3 and not hasattr(test, "params")
    b.set_params(cond_ind_test__level=0.1)
    assert test.params == {"level": 0.1}
    with pytest.raises(ValueError, match="Invalid parameter nope for estimator"):
        b.set_params(nope=1)
    plain = brindleBase(data, cond_ind_test=CondIndepTest())
    assert plain.set_params(verbosity=2).verbosity == 2


def test_phase1_conditioning_sets(scripted):
    # Every test answers p = 0: the candidates join in pool order, and the sets
    # tried for the last candidate grow with each iteration (K = 2).
    test = scripted()
    b = brindleBase(np.zeros((50, 6)), cond_ind_test=test, selected_variables=[5])
    out = b.run_phase1(0.2)
    assert out["parents"] == {5: [0, 1, 2, 3, 4]} and b.CPC[5] is out["parents"][5]
    sets = [c[2] for c in test.calls if c[0] == 4]
    assert sets == [[], [0], [0, 1], [1], [0, 1, 2], [0, 2], [1, 2], [2],
                    [0, 1, 2, 3], [0, 1, 3], [0, 2, 3], [1, 2, 3], [0, 3], [1, 3], [2, 3]]
    assert b.minassocs[5] == {n: 0.2 for n in range(5)}


def test_phase1_drops_weak_candidates_and_breaks_ties_by_pool_order(scripted):
    test = scripted(lambda x, y, cond: 0.5 if x == 1 else 0.1)
    b = brindleBase(np.zeros((50, 4)), cond_ind_test=test, selected_variables=[3], K=0)
    b.run_phase1(0.2)
    assert b.CPC[3] == [0, 2]
    assert [c[2] for c in test.calls if c[0] == 1] == [[]]      # never tested again
    assert [c[2] for c in test.calls if c[0] == 2] == [[], [0]]  # K = 0: the whole list only
    assert b.run_phase1(0.0)["parents"] == {3: []}


def test_phase1_printout(scripted, capsys):
    b = brindleBase(np.zeros((50, 3)), cond_ind_test=scripted(), selected_variables=[2],
                    verbosity=1)
    b.run_phase1(0.2)
    out = capsys.readouterr().out
    assert "# Starting phase 1 of Brindle" in out and "selected_variables = [2]" in out
    assert "independence test = scripted\ntau_max = 1\nphase1_alpha = 0.2\n" in out
    assert out.endswith("#candidate parents of variable X2 after Phase 1:\n"
                        "variable: 0 minassoc=0.200000\nvariable: 1 minassoc=0.200000\n\n")


def test_phase2_pools_and_order(scripted):
    test = scripted(lambda x, y, cond: 0.01)
    b = brindleBase(np.zeros((50, 4)), cond_ind_test=test, selected_variables=[3])
    b.CPC = {3: [0, 1, 2]}
    out = b.run_phase2()
    assert [(c[0], c[2]) for c in test.calls] == [
        (0, [1, 2]), (0, [1]), (0, [2]), (0, []),
        (1, [2, 0]), (1, [2]), (1, [0]), (1, []),
        (2, [0, 1]), (2, [0]), (2, [1]), (2, [])]
    assert out == {"parents": {3: [0, 1, 2]}, "pvalues": {3: {0: 0.01, 1: 0.01, 2: 0.01}}}
    assert b.CPC == {3: [0, 1, 2]}


def test_phase2_drops_a_candidate_whose_maximum_is_one(scripted, capsys):
    test = scripted(lambda x, y, cond: 1.0 if (x, cond) == (0, [1, 2]) else 0.9999)
    b = brindleBase(np.zeros((50, 4)), cond_ind_test=test, selected_variables=[3], verbosity=1)
    b.CPC = {3: [0, 1, 2]}
    b.run_phase2()
    assert [(c[0], c[2]) for c in test.calls] == [
        (0, [1, 2]), (1, [2]), (1, []), (2, [1]), (2, [])]
    assert b.trimmed_CPC == {3: [1, 2]} and b.pvalues_of_edges == {3: {1: 0.9999, 2: 0.9999}}
    out = capsys.readouterr().out
    assert "\t\t no link X0 --> X3 , S: [1, 2], pval: 1.0\n" in out
    assert "p-value of no edge between X^1 --> X^3 : 0.999900" in out


def test_phase2_without_candidates_and_with_one(scripted):
    test = scripted(lambda x, y, cond: 0.3)
    b = brindleBase(np.zeros((50, 3)), cond_ind_test=test, selected_variables=[0, 1])
    b.CPC = {0: [], 1: [2]}
    b.run_phase2()
    assert b.trimmed_CPC == {0: [], 1: [2]} and b.pvalues_of_edges == {0: {}, 1: {2: 0.3}}
    assert [c[2] for c in test.calls] == [[]]
