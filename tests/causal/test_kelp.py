"""Kelp: construction, input adapter, per-node training, weighted graph, checkpoints
and prediction deviations."""
import hashlib
import importlib.util
import inspect
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone

from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms import kelp as kelp_module
from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.kelp import (
    Kelp, KelpInputDatatypeAdapter as Adapter)

needs_torch = pytest.mark.skipif(importlib.util.find_spec("torch") is None,
                                 reason="torch is not installed")

RATES = [0.0, 0.01, 0.05, 0.1, 0.99]
DEFAULTS = dict(dim_stats=20, A=RATES, dim_iid_stats=20,
                dim_rec_stats=20, dim_final_stats=20, dim_rec_stats_feedback=20, mu1=0.0,
                mu2=0.0, batch_size=50, block_size=20, max_iters=1000, learning_rate=0.001,
                learning_rate_gamma=0.99, learning_rate_update_gap=4,
                staggering_train_window=1, stopping_threshold=1e-5, train_verbosity_level=0)


def small(num_nodes=2, num_features=1, **kw):
    params = dict(dim_stats=3, A=[0.0, 0.5], batch_size=10, block_size=4, max_iters=4,
                  learning_rate=0.01, staggering_train_window=0)
    params.update(kw)
    return Kelp(num_nodes, num_features, **params)


# ---------------------------------------------------------------------------
# Construction


def test_constructor_defaults_and_parameter_listing():
    est = Kelp(3, 2)
    params = est.get_params()
    assert params == dict(num_nodes=3, num_features=2, **DEFAULTS)
    assert est.n_inp_channels == 6 and est.n_out_channels == 2 and est.nodename_list is None
    assert Kelp(3, 2, dim_iid_stats=8).get_params()["dim_rec_stats"] == 20
    assert Kelp(3, 2, dim_iid_stats=8).dim_iid_stats == 8
    assert Kelp(3, 2, dim_stats=16).dim_final_stats == 16
    assert Kelp(3, 2, dim_final_stats=0).dim_final_stats == 0
    assert clone(Kelp(3, 2, dim_stats=7)).get_params() == Kelp(3, 2, dim_stats=7).get_params()
    # the derived sizes follow the parameters they come from
    est.set_params(num_nodes=5)
    assert est.n_inp_channels == 10
    with pytest.raises(NotImplementedError):
        est.get_weighted_causes()
    for bad in [lambda: Kelp(3), lambda: Kelp(3, 2, gamma=1)]:
        with pytest.raises(TypeError):
            bad()


def test_default_rates_are_a_new_list_per_estimator():
    first, second = Kelp(2, 1), Kelp(2, 1)
    assert type(first.A) is list and first.A == RATES and first.A is not second.A
    first.A.append(0.5)
    assert second.A == RATES and Kelp(2, 1).A == RATES
    assert inspect.signature(Kelp).parameters["A"].default == RATES
    assert "A=" not in repr(second)  # equal to the default, so not listed
    copy = clone(first)
    assert copy.A == RATES + [0.5] and copy.A is not first.A
    own = [0.2, 0.4]
    assert Kelp(2, 1, A=own).A is own


def test_import_does_not_load_torch():
    code = ("import sys, korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.kelp as k;"
            "k.Kelp(2, 1).get_params(); print('torch' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=dict(os.environ), check=True)
    assert out.stdout.strip() == "False"


# ---------------------------------------------------------------------------
# Input adapter

T = 3
DATA4 = np.arange(T * 4, dtype=float).reshape(T, 4)
AXBY = [("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")]

GOOD = [
    ("product", [["a", "b"], ["x", "y"]], DATA4, AXBY),
    ("tuples", [("b", "y"), ("a", "x"), ("b", "x"), ("a", "y")], DATA4,
     [("b", "y"), ("a", "x"), ("b", "x"), ("a", "y")]),
    ("arrays", [["a", "a", "b", "b"], ["x", "y", "x", "y"]], DATA4, AXBY),
    ("single_feature", ["a", "b"], DATA4[:, :2], [("a", "feature_1"), ("b", "feature_1")]),
    ("sizes", [2, 2], DATA4, [("node_1", "feature_1"), ("node_1", "feature_2"),
                              ("node_2", "feature_1"), ("node_2", "feature_2")]),
    ("sizes", [2, 0, 1], DATA4[:, :3], [("node_1", "feature_1"), ("node_1", "feature_2"),
                                        ("node_3", "feature_1")]),
]


@pytest.mark.parametrize("kind,labels,data,columns", GOOD)
def test_from_array(kind, labels, data, columns):
    frame = Adapter.from_array(data, labels, kind)
    assert list(frame.columns) == columns
    assert list(frame.columns.names) == ["nodes", "features"]
    assert list(frame.index) == list(range(T))
    np.testing.assert_array_equal(frame.to_numpy(), data)


BAD = [
    ("product", [["a", "b"], ["x", "y"]], DATA4[:, :3], AssertionError),
    ("product", [["a"], ["x"], ["y"]], np.zeros(3), AssertionError),  # labels judged first
    ("tuples", [("a", "x", "z")], np.zeros(3), AssertionError),
    ("tuples", AXBY[:3], DATA4, AssertionError),
    ("arrays", [["a", "a", "b", "b"], ["x", "y", "x"]], DATA4, AssertionError),
    ("arrays", [["a", "a", "b"], ["x", "y", "x"]], DATA4, ValueError),  # the frame refuses
    ("single_feature", ["a", "b", "c"], DATA4[:, :2], AssertionError),
    ("single_feature", ["a"], np.zeros(3), ValueError),
    ("sizes", [2, 2], np.zeros((T, 5)), AssertionError),
    ("sizes", [2.0, 2], DATA4, TypeError),
    ("columns", [["a"]], DATA4, ValueError),
    (None, None, DATA4, ValueError),
]


@pytest.mark.parametrize("kind,labels,data,error", BAD)
def test_from_array_refuses(kind, labels, data, error):
    with pytest.raises(error):
        Adapter.from_array(data, labels, kind)


def test_from_dataframe_copies_and_names_levels():
    flat = pd.DataFrame(DATA4[:, :3], columns=["a", "b", "c"], index=[7, 8, 9])
    frame = Adapter.from_dataframe(flat)
    assert list(frame.columns) == [("a", "feature_1"), ("b", "feature_1"), ("c", "feature_1")]
    assert list(frame.index) == [7, 8, 9]
    frame.iloc[0, 0] = -1.0
    assert flat.iloc[0, 0] == 0.0 and list(flat.columns) == ["a", "b", "c"]
    positions = Adapter.from_dataframe(pd.DataFrame(DATA4[:, :2]))
    assert [type(n) for n, _ in positions.columns] == [int, int]
    multi = pd.DataFrame(DATA4, columns=pd.MultiIndex.from_tuples(AXBY, names=["p", "q"]))
    out = Adapter.from_data(multi, "ignored", "ignored")
    assert list(out.columns.names) == ["nodes", "features"] and list(out.columns) == AXBY
    assert list(multi.columns.names) == ["p", "q"]
    three = pd.DataFrame(DATA4[:, :1], columns=pd.MultiIndex.from_tuples([("a", "x", "z")]))
    with pytest.raises(ValueError):
        Adapter.from_dataframe(three)
    with pytest.raises(TypeError, match="DataFrame or a numpy ndarray"):
        Adapter.from_data([[1.0]], None, None)


# ---------------------------------------------------------------------------
# Training


def chain(T=60, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(T, 3))
    for t in range(1, T):
        x[t, 1] += 0.9 * x[t - 1, 0]
        x[t, 2] += 0.9 * x[t - 1, 1]
    return x


@needs_torch
def test_fit_tables_per_node():
    x = np.repeat(chain(), 2, axis=1)  # three nodes of two features
    est = small(3, 2, max_iters=3)
    assert est.fit(x, [["p", "q", "r"], ["f", "g"]], "product") is est
    assert est.nodename_list == ["p", "q", "r"] and str(est.device) == "cpu"
    for name in est.nodename_list:
        w = est.weight_dict[name]
        assert isinstance(w, np.ndarray) and w.shape == (3, 6)
        state = est.model_state_dict_dict[name]
        # the weights are a copy, not a view of the kept state
        np.testing.assert_array_equal(w, state["lin_xr2phi.weight"][:, :6].numpy())
        w[0, 0] += 1.0
        assert state["lin_xr2phi.weight"][0, 0].item() != w[0, 0]
        assert est.loss_pairs_dict[name].shape == (3, 2)
        assert est.hidden_state_dict[name].shape == (1, 6)
    first_tables = est.weight_dict
    est.fit(x, [["p", "q", "r"], ["f", "g"]], "product")
    assert est.weight_dict is not first_tables and list(est.weight_dict) == ["p", "q", "r"]


@needs_torch
def test_fit_accepts_integer_and_float32_frames():
    frame = pd.DataFrame(chain().astype(np.float32))
    est = small(3, 1, max_iters=2).fit(frame)
    assert est.nodename_list == [0, 1, 2]
    frame = pd.DataFrame((chain() * 10).astype(int), columns=list("abc"))
    assert small(3, 1, max_iters=2).fit(frame).nodename_list == ["a", "b", "c"]


def columns_frame(pairs, T=30):
    return pd.DataFrame(np.random.default_rng(0).normal(size=(T, len(pairs))),
                        columns=pd.MultiIndex.from_tuples(pairs))


REFUSED = [
    ("interleaved nodes", [("A", "p"), ("B", "p"), ("A", "q"), ("B", "q")], (2, 2),
     AssertionError),
    ("a node coming back", [("A", "p"), ("B", "p"), ("A", "q")], (2, 1), AssertionError),
    ("features in another order", [("A", "p"), ("A", "q"), ("B", "q"), ("B", "p")], (2, 2),
     AssertionError),
    ("grid unlike the estimator", [("A", "p"), ("A", "q"), ("B", "p"), ("B", "q"),
                                   ("C", "p"), ("C", "q")], (2, 3), AssertionError),
]


@needs_torch
@pytest.mark.parametrize("case,pairs,shape,error", REFUSED, ids=[r[0] for r in REFUSED])
def test_fit_refuses_and_leaves_the_estimator(case, pairs, shape, error):
    est = small(*shape)
    with pytest.raises(error):
        est.fit(columns_frame(pairs))
    assert est.nodename_list is None and not hasattr(est, "weight_dict")


@needs_torch
@pytest.mark.parametrize("stagger", [0, 1])
def test_fit_trains_on_data_shorter_than_one_batch(stagger):
    # 49 time points with batches of 50: no complete batch, each epoch uses batch 1.
    est = small(3, 1, batch_size=50, block_size=20, max_iters=3, staggering_train_window=stagger)
    est.fit(chain()[:49], ["x", "y", "z"], "single_feature")
    assert est.nodename_list == ["x", "y", "z"]
    for name in est.nodename_list:
        loss = est.loss_pairs_dict[name]
        assert loss.shape == (3, 2) and bool((loss[:, 0] > 0).all())


@needs_torch
def test_fit_refuses_short_empty_and_non_finite_data():
    est = small(3, 1).fit(pd.DataFrame(chain()))
    names, weights = est.nodename_list, est.weight_dict
    with pytest.raises(AssertionError):
        est.fit(pd.DataFrame(index=range(5)))
    with pytest.raises(ValueError, match="KORVEXTSLIBS1300E"):
        est.fit(chain()[:3], ["x", "y", "z"], "single_feature")
    bad = chain()
    bad[4, 1] = np.nan
    with pytest.raises(ValueError, match="finite"):
        est.fit(bad, ["x", "y", "z"], "single_feature")
    texts = pd.DataFrame(chain())
    texts[1] = "x"
    with pytest.raises(ValueError, match=r"^KORVEXTSLIBS1402E: data must hold numbers .* holds 'x'"):
        est.fit(texts)
    with pytest.raises(ValueError, match="blk_size must be at least 2"):
        est.set_params(block_size=1).fit(chain(), ["x", "y", "z"], "single_feature")
    assert est.nodename_list is names and est.weight_dict is weights


# ---------------------------------------------------------------------------
# Weighted graph


def graph_of(weights, names, features=1, rows=2):
    est = Kelp(len(names), features, dim_stats=rows)
    est.nodename_list = names
    est.weight_dict = dict(zip(names, weights))
    return est


def test_weighted_graph_norms_of_node_blocks():
    rng = np.random.default_rng(4)
    ws = [rng.normal(size=(5, 6)) for _ in range(3)]
    ws[1][:, 2:4] = 0.0
    got = graph_of(ws, ["a", "b", "c"], features=2, rows=5).compute_weighted_graph()
    expected = np.array([[np.linalg.norm(w[:, 2 * j:2 * j + 2]) for j in range(3)] for w in ws])
    np.testing.assert_allclose(got, expected / expected.max(), rtol=1e-12)
    assert got[1, 1] == 0.0 and got.max() == 1.0
    zero = graph_of([np.zeros((2, 2))] * 2, [3, "3"]).compute_weighted_graph()
    np.testing.assert_array_equal(zero, np.zeros((2, 2)))
    with pytest.raises(AssertionError, match=r"^Node:3, expected weight matrix shape: 2 x 2$"):
        graph_of([np.zeros((2, 3)), np.zeros((2, 2))], [3, "x"]).compute_weighted_graph()
    with pytest.raises(TypeError):
        Kelp(2, 1).compute_weighted_graph()


# ---------------------------------------------------------------------------
# Checkpoints and deviations


@pytest.fixture(scope="module")
def fitted():
    return small(3, 1, max_iters=3).fit(chain(), ["a", "b", "c"], "single_feature")


@needs_torch
def test_checkpoints_round_trip(fitted, tmp_path):
    target = tmp_path / "deep" / "er"
    fitted.save_models(str(target))
    assert sorted(os.listdir(target)) == ["model_a.pickle", "model_b.pickle", "model_c.pickle"]
    assert os.listdir(tmp_path / "deep") == ["er"]
    (target / "notes.txt").write_text("kept")
    fitted.save_models(str(target))
    assert (target / "notes.txt").read_text() == "kept"
    est = clone(fitted)
    est.nodename_list, est.device = fitted.nodename_list, fitted.device
    est.load_models(str(target))
    for name in fitted.nodename_list:
        net = est.model_dict[name]
        assert not net.training and not net.u_t_prev.any()
        saved = fitted.model_state_dict_dict[name]
        assert all((net.state_dict()[k] == v).all() for k, v in saved.items())
        assert (est.hidden_state_dict[name] == fitted.hidden_state_dict[name]).all()
    first = est.model_dict
    est.load_models(str(target))
    assert est.model_dict is not first


def relabelled(fitted, names):
    est = clone(fitted)
    est.nodename_list = names
    est.device = fitted.device
    est.model_state_dict_dict = dict(zip(names, fitted.model_state_dict_dict.values()))
    est.hidden_state_dict = dict(zip(names, fitted.hidden_state_dict.values()))
    return est


class Odd:
    """A label whose type name and text both hold path separators."""

    def __str__(self):
        return "x/y"


Odd.__name__ = "../b"
LONG = "L" * 249  # "model_" + 249 + ".pickle" is 262 bytes: longer than a file name


def hashed(part):
    return "model_~sha256~" + hashlib.sha256(part.encode()).hexdigest() + ".pickle"


@needs_torch
@pytest.mark.parametrize("names,files", [
    ([0, "sensor3", 7.5], ["model_0.pickle", "model_sensor3.pickle", "model_7.5.pickle"]),
    (["sensor_3", 3, "3"], ["model_sensor_3.pickle", "model_~int~3.pickle",
                            "model_~str~3.pickle"]),
    (["a b", "ü", ".."], ["model_a b.pickle", "model_ü.pickle", "model_...pickle"]),
    (["a/b", "a\0b", Odd()], ["model_~str~a%2Fb.pickle", "model_~str~a%00b.pickle",
                              "model_~..%2Fb~x%2Fy.pickle"]),
    (["L" * 242, LONG, "."], ["model_" + "L" * 242 + ".pickle", hashed("~str~" + LONG),
                              "model_..pickle"]),
])
def test_checkpoint_names_stay_inside_and_distinct(fitted, tmp_path, names, files):
    est = relabelled(fitted, names)
    est.save_models(str(tmp_path / "ck"))
    assert sorted(os.listdir(tmp_path / "ck")) == sorted(files)
    assert sorted(os.listdir(tmp_path)) == ["ck"]
    est.load_models(str(tmp_path / "ck"))
    assert list(est.model_dict) == names


@needs_torch
def test_labels_that_would_share_a_file_are_refused_before_writing(fitted, tmp_path):
    est = relabelled(fitted, [3, "3", "~int~3"])
    with pytest.raises(ValueError, match="KORVEXTSLIBS0476E: The node labels 3 and '~int~3' "
                                         "would share the checkpoint file 'model_~int~3.pickle'"):
        est.save_models(str(tmp_path / "ck"))
    assert os.listdir(tmp_path) == []


@needs_torch
def test_checkpoints_in_either_name_form_load(fitted, tmp_path):
    torch = pytest.importorskip("torch")
    names = [0, "sensor3", "3", "a b", "x y"]
    for name, file in zip(names, ["model_0.pickle", "model_~str~sensor3.pickle",
                                  "model_~str~3.pickle", "model_a b.pickle",
                                  "model_~str~x%20y.pickle"]):
        # plain names as "model_{}.pickle" formats them, or the escaped form
        torch.save({"state_dict": fitted.model_state_dict_dict["a"],
                    "hidden_state": fitted.hidden_state_dict["b"]}, tmp_path / file)
    est = relabelled(fitted, names)
    est.load_models(str(tmp_path))
    for name in names:
        assert all((est.model_dict[name].state_dict()[k] == v).all()
                   for k, v in fitted.model_state_dict_dict["a"].items())
        assert (est.hidden_state_dict[name] == fitted.hidden_state_dict["b"]).all()


@needs_torch
def test_saving_writes_inside_the_folder_and_keeps_the_umask(fitted, tmp_path, monkeypatch):
    import tempfile
    places = []
    for maker in ("mkstemp", "mkdtemp"):
        real = getattr(tempfile, maker)
        monkeypatch.setattr(tempfile, maker, lambda *a, _real=real, **kw:
                            places.append(kw.get("dir")) or _real(*a, **kw))
    # An existing writable folder under a parent that cannot be written to.
    parent, target = tmp_path / "locked", tmp_path / "locked" / "ck"
    target.mkdir(parents=True)
    parent.chmod(0o555)
    try:
        fitted.save_models(str(target))
    finally:
        parent.chmod(0o755)
    assert sorted(os.listdir(target)) == ["model_a.pickle", "model_b.pickle", "model_c.pickle"]
    assert places and {os.path.realpath(p) for p in places} == {os.path.realpath(target)}
    previous = os.umask(0o027)
    try:
        fitted.save_models(str(tmp_path / "new" / "ck"))
    finally:
        os.umask(previous)
    assert (tmp_path / "new" / "ck").stat().st_mode & 0o777 == 0o750
    assert (tmp_path / "new" / "ck" / "model_a.pickle").stat().st_mode & 0o777 == 0o640


@needs_torch
def test_failed_save_leaves_nothing(fitted, tmp_path, monkeypatch):
    torch = pytest.importorskip("torch")
    real_save, calls = torch.save, []

    def failing_save(obj, path):
        calls.append(path)
        if len(calls) == 2:
            raise OSError("disk full")
        real_save(obj, path)

    monkeypatch.setattr(torch, "save", failing_save)
    with pytest.raises(OSError, match="disk full"):
        fitted.save_models(str(tmp_path / "ck"))
    assert os.listdir(tmp_path) == []
    # Into an existing folder: its files stay as they were, no temporary is left.
    (tmp_path / "ck").mkdir()
    (tmp_path / "ck" / "model_a.pickle").write_text("old")
    calls.clear()
    with pytest.raises(OSError, match="disk full"):
        fitted.save_models(str(tmp_path / "ck"))
    assert os.listdir(tmp_path / "ck") == ["model_a.pickle"]
    assert (tmp_path / "ck" / "model_a.pickle").read_text() == "old"
    monkeypatch.undo()
    est = clone(fitted)
    est.nodename_list, est.device = ["a"], fitted.device
    with pytest.raises(FileNotFoundError):
        est.load_models(str(tmp_path / "missing"))
    assert not hasattr(est, "model_dict")


@needs_torch
def test_prediction_deviations(fitted, tmp_path):
    torch = pytest.importorskip("torch")
    fitted.save_models(str(tmp_path))
    fitted.load_models(str(tmp_path))
    test = torch.tensor(chain(T=6, seed=9))
    assert fitted.compute_prediction_deviations(test[:1]) == []
    for mode in ["model", "zero"]:
        a = fitted.compute_prediction_deviations(test, hidden_state=mode)
        assert len(a) == 5 and a == fitted.compute_prediction_deviations(test, hidden_state=mode)
    fitted.load_models(str(tmp_path))
    keep = fitted.compute_prediction_deviations(test)
    assert keep != fitted.compute_prediction_deviations(test)
    assert keep[0] == fitted.compute_prediction_deviations(test, hidden_state="zero")[0]
    # one node scored: its absolute error (one feature)
    lists = [["b"]] * 5
    got = fitted.compute_prediction_deviations(test.numpy(), lists, "model")
    net = fitted.model_dict["b"]
    net.u_t_prev = fitted.hidden_state_dict["b"].clone()
    expected = abs(test[1, 1].item() - net.forward(test[0]).item())
    assert got[0] == pytest.approx(expected, rel=1e-12)
    with pytest.raises(TypeError):
        Kelp(2, 1).compute_prediction_deviations(test)


@needs_torch
def test_module_binds_the_network_on_first_use():
    assert kelp_module.KelpNet.__name__ == "KelpNet"
    assert kelp_module.kelpnet.train_KelpNet is kelp_module.train_KelpNet
    with pytest.raises(AttributeError):
        kelp_module.no_such_name


@needs_torch
def test_chain_fork_and_collider_are_recovered():
    """a -> b -> c (chain), a -> b and a -> d (fork), c -> e <- d (collider)."""
    torch = pytest.importorskip("torch")
    edges = {(0, 1), (1, 2), (0, 3), (2, 4), (3, 4)}
    rng = np.random.default_rng(5)
    x = rng.normal(size=(400, 5))
    for t in range(1, 400):
        for cause, effect in edges:
            x[t, effect] += 0.9 * np.tanh(x[t - 1, cause])
    torch.manual_seed(0)
    np.random.seed(0)
    est = Kelp(5, 1, dim_stats=4, mu2=0.5, max_iters=150, learning_rate=0.03,
               batch_size=100, block_size=20).fit(pd.DataFrame(x))
    graph = est.compute_weighted_graph()  # rows effects, columns causes
    found = {(j, i) for i in range(5) for j in range(5) if i != j and graph[i, j] > 0.2}
    assert found == edges


# Damaged checkpoint files, loaded in a child process whose memory is capped:
# torch's own errors reach the caller (its reader's, its unpickler's, among them
# an IndexError on a damaged stack, the network's on mismatched weights), the
# loaded networks stay as they were, and nothing crashes or runs out of memory.
DAMAGED_CHECKPOINTS = """
    import json, os, pickle, tempfile
    import numpy as np
    from fuzzing import cap_memory, damaged_copies, outcome
    from korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.kelp import Kelp
    import torch

    x = np.random.default_rng(0).normal(size=(60, 3))
    est = Kelp(3, 1, dim_stats=3, A=[0.0, 0.5], batch_size=10, block_size=4, max_iters=3,
               learning_rate=0.01, staggering_train_window=0).fit(x, ["a", "b", "c"], "single_feature")
    folder = tempfile.mkdtemp()
    est.save_models(folder)
    est.load_models(folder)
    path = os.path.join(folder, "model_a.pickle")
    good = open(path, "rb").read()
    cap_memory()
    seen = {}
    for raw in damaged_copies(good, 300, seed=3):
        with open(path, "wb") as f:
            f.write(raw)
        before = est.model_dict
        got = outcome(lambda: est.load_models(folder),
                      (RuntimeError, pickle.UnpicklingError, OSError, EOFError, ValueError, KeyError,
                       IndexError))
        if got != "ok" and est.model_dict is not before:
            got = "networks replaced by a failed load"
        seen[got] = seen.get(got, 0) + 1
    print(json.dumps(seen))
"""


@needs_torch
def test_damaged_checkpoints_fail_within_bounded_memory(capped_run):
    seen = capped_run(DAMAGED_CHECKPOINTS)
    assert set(seen) <= {"ok", "RuntimeError", "UnpicklingError", "OSError", "EOFError", "ValueError",
                         "KeyError", "IndexError"}, seen
    assert seen.get("ok", 0) < 100
