"""Random window sampling and random feature bundles."""
import inspect
import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from window_feature_helpers import message


@pytest.fixture
def table():
    """100 rows; column 0 holds the row number, so a window shows its end point."""
    rng = np.random.default_rng(2)
    return np.column_stack([np.arange(100.0), rng.normal(size=100), rng.normal(size=100)])


def end_points(windows):
    return (windows[:, -1, 0] + 1).astype(int)


def test_sampling_transformer_constructor(lt):
    params = inspect.signature(lt.RandomTimeTensorTransformer).parameters
    assert list(params) == ["feature_col_index", "target_col_index", "lookback_win", "pred_win",
                            "n_intervals", "random_state"]
    t = lt.RandomTimeTensorTransformer([0, 1], [2])
    assert (t.n_intervals, t.random_state, t.skip_observation) == ("sqrt", None, 0)
    assert not hasattr(t, "lookback_win_min") and not hasattr(t, "pred_win_min")


@pytest.mark.parametrize("n_intervals,count", [("sqrt", 10), ("log", 4), (0.5, 50), (1.0, 100),
                                               (0.001, 1), (np.float32(0.25), 25)])
def test_sample_sizes_and_order(lt, table, n_intervals, count):
    t = lt.RandomTimeTensorTransformer([0, 1], [2], lookback_win=10, n_intervals=n_intervals,
                                       random_state=0).fit(table)
    windows, targets = t.transform(table)
    assert windows.shape == (count, 10, 2) and targets.shape == (count, 1)
    ends = end_points(windows)
    assert (np.diff(ends) >= 0).all() and ends.min() >= 10 and ends.max() <= 99
    np.testing.assert_array_equal(targets[:, 0], table[ends, 2])
    np.testing.assert_array_equal(windows[:, :, 1], table[ends[:, None] + np.arange(-10, 0), 1])


@pytest.mark.parametrize("bad", [10, 0.0, 1.5, -0.5, "all", None, True])
def test_bad_intervals(lt, table, bad):
    t = lt.RandomTimeTensorTransformer([0], [2], lookback_win=10, n_intervals=bad).fit(table)
    with pytest.raises(ValueError) as info:
        t.transform(table)
    assert str(info.value) == message("KORVEXTSLIBS0034E", bad)


def test_seeds(lt, table):
    seeded = lt.RandomTimeTensorTransformer([0], [2], lookback_win=10, random_state=7).fit(table)
    a, b = seeded.transform(table), seeded.transform(table)
    np.testing.assert_array_equal(a[0], b[0])
    free = lt.RandomTimeTensorTransformer([0], [2], lookback_win=10, n_intervals=0.3).fit(table)
    draws = {tuple(end_points(free.transform(table)[0])) for _ in range(4)}
    assert len(draws) > 1
    np.random.seed(1)
    first = free.transform(table)[0]
    np.random.seed(1)
    np.testing.assert_array_equal(free.transform(table)[0], first)
    rs = np.random.RandomState(3)
    shared = lt.RandomTimeTensorTransformer([0], [2], lookback_win=10, n_intervals=0.3,
                                            random_state=rs).fit(table)
    assert not np.array_equal(shared.transform(table)[0], shared.transform(table)[0])


def test_multi_step_targets_and_prediction_windows(lt, table):
    t = lt.RandomTimeTensorTransformer([0], [1, 2], lookback_win=10, pred_win=3,
                                       random_state=0).fit(table)
    windows, targets = t.transform(table)
    ends = end_points(windows)
    assert targets.shape == (10, 3, 2) and ends.max() <= 97
    np.testing.assert_array_equal(targets[:, :, 0], table[ends[:, None] + np.arange(3), 1])
    result = lt.RandomTimeTensorTransformer([0], [2], lookback_win=10).fit(table).predict_transform(table)
    assert len(result) == 2
    assert result[0].shape == (90, 10, 1) and result[1].shape == (90, 1)
    assert end_points(result[0]).tolist() == list(range(10, 100))


def test_sampling_refusals(lt, table):
    t = lt.RandomTimeTensorTransformer([0], [2], lookback_win=10)
    with pytest.raises(NotFittedError):
        t.transform(table)
    t.fit(table)
    with pytest.raises(ValueError) as info:
        t.transform(np.c_[table, table[:, 0]])
    assert str(info.value) == message("KORVEXTSLIBS0032E")
    t.lookback_win = 0
    with pytest.raises(Exception) as info:
        t.transform(table)
    assert type(info.value) is Exception and str(info.value) == message("KORVEXTSLIBS0033E", 0)
    t.lookback_win = 200
    with pytest.raises(Exception, match="KORVEXTSLIBS0029E"):
        t.transform(table)
    text = np.array([["a", "b", "c"]] * 30)
    t = lt.RandomTimeTensorTransformer([0], [2], lookback_win=10).fit(text)
    with pytest.raises(ValueError):  # windows are numeric even where fit kept the type
        t.transform(text)
    t.fit(table)
    np.testing.assert_array_equal(t.transform(pd.DataFrame(table))[0].shape, (10, 10, 1))


# --- RandomTimeSeriesFeatures ------------------------------------------------

@pytest.fixture
def draws(fm, monkeypatch):
    """Replace the bundle draw by a queue of fixed results; records the calls."""
    calls = []

    def install(*results):
        queue = list(results)

        def draw(n, **kw):
            calls.append((n, kw))
            return queue.pop(0)
        monkeypatch.setattr(fm, "get_random_featureset", draw)
        return calls
    return install


def test_bundle_constructor(lt):
    params = inspect.signature(lt.RandomTimeSeriesFeatures).parameters
    assert list(params) == ["feature_col_index", "target_col_index", "lookback_win", "pred_win",
                            "n_intervals", "random_state", "n_random_features",
                            "baseline_feature", "n_jobs"]
    t = lt.RandomTimeSeriesFeatures([0, 1], [2], n_jobs=-1)
    assert (t.n_jobs, t.lookback_win_min, t.pred_win_min, t._input_data_dim) == (1, 3, 0, (None, 2))
    assert (t.n_random_features, t.baseline_feature, t.func_list, t.pd_func_list) == (3, "identity", None, None)


@pytest.mark.parametrize("drawn,baseline,expected", [
    ((["mean"], ["trend_slop"]), "identity", ["trend_slop", "identity"]),
    ((["mean"], ["identity", "trend_slop"]), "identity", ["identity", "trend_slop"]),
    ((["mean"], []), "identity", ["identity"]),
    ((["mean"], ["trend_slop"]), None, ["trend_slop"]),
    ((["mean"], ["trend_slop"]), "", ["trend_slop"]),
])
def test_bundle_baseline(lt, table, draws, drawn, baseline, expected):
    draws(drawn)
    t = lt.RandomTimeSeriesFeatures([0], [2], lookback_win=5, baseline_feature=baseline).fit(table)
    assert t.func_list == expected and t.pd_func_list == ["mean"]
    if drawn[1]:
        assert t.func_list is drawn[1]  # extended in place


def test_bundle_is_drawn_once(lt, table, draws):
    calls = draws((["max"], ["mean_change"]), (["min"], []))
    t = lt.RandomTimeSeriesFeatures([0], [2], lookback_win=5, n_random_features=2)
    t.fit(table)
    t.n_random_features = 9
    t.fit(table[:50])
    assert t.func_list == ["mean_change", "identity"] and len(calls) == 1
    assert calls[0] == (2, {})
    preset = lt.RandomTimeSeriesFeatures([0], [2], lookback_win=5)
    preset.pd_func_list = ["sum"]
    preset.fit(table)
    assert preset.func_list is None and len(calls) == 1


def test_empty_draw_without_baseline_draws_again(lt, table, draws):
    calls = draws(([], []), ([], []))
    t = lt.RandomTimeSeriesFeatures([0], [2], lookback_win=5, baseline_feature=None)
    t.fit(table).fit(table)
    assert len(calls) == 2


@pytest.mark.parametrize("bad", [(["mean"],), (["mean"], [], [])])
def test_draw_of_wrong_size(lt, table, draws, bad):
    draws(bad)
    t = lt.RandomTimeSeriesFeatures([0], [2], lookback_win=5)
    with pytest.raises(ValueError, match="values to unpack"):
        t.fit(table)
    assert t.func_list is None and t.n_features_ == 3


def test_seeded_bundle_is_reproducible(lt, table, draws):
    a = lt.RandomTimeSeriesFeatures([0, 1], [2], lookback_win=5, random_state=4,
                                    n_random_features=6).fit(table)
    b = clone(a).fit(table)
    assert (a.func_list, a.pd_func_list) == (b.func_list, b.pd_func_list)
    np.testing.assert_array_equal(a.transform(table)[0], b.transform(table)[0])
    calls = draws((["mean"], []))
    lt.RandomTimeSeriesFeatures([0], [2], lookback_win=5, random_state=None,
                                n_random_features=4).fit(table)
    assert calls == [(4, {})]


def test_train_and_predict_modes(lt, table):
    t = lt.RandomTimeSeriesFeatures([0, 1], [2], lookback_win=10, random_state=7, n_jobs=1)
    t.fit(table)
    t.func_list, t.pd_func_list = ["identity", "mean_change"], ["max"]
    Xt, yt = t.transform(table)
    assert Xt.shape == (10, 2 * 12) and yt.shape == (10, 1)
    assert t._output_data_dim == (None, 2 * 24)
    ends = (Xt[:, 9] + 1).astype(int)
    assert (np.diff(ends) >= 0).all()
    np.testing.assert_array_equal(Xt[:, 10], np.ones(10))  # mean step of the row counter
    np.testing.assert_array_equal(yt[:, 0], table[ends, 2])
    np.testing.assert_array_equal(t.transform(table, y=np.ones(100))[0], Xt)
    Xp, yp = t.predict_transform(table)
    assert Xp.shape == (90, 24) and (Xp[:, 9] + 1).tolist() == list(range(10, 100))
    np.testing.assert_array_equal(t._transform(table, mode="predict")[0], Xp)


def test_random_features_refusals(lt, table):
    t = lt.RandomTimeSeriesFeatures([0], [2], lookback_win=4, random_state=0).fit(table)
    with pytest.raises(Exception) as info:
        t._transform(table, mode="score")
    assert str(info.value) == "Not Supported..."
    t.lookback_win = 2
    for call in (t.transform, t.predict_transform, lambda X: t._transform(X, mode="score")):
        with pytest.raises(Exception) as info:
            call(table)
        assert str(info.value) == message("KORVEXTSLIBS0030E", 3)
    default = lt.RandomTimeSeriesFeatures([0], [2]).fit(table[:2])
    with pytest.raises(Exception, match="KORVEXTSLIBS0030E"):
        default.transform(table)
    listed = lt.RandomTimeSeriesFeatures([0, 1], [2], lookback_win=[4, 6]).fit(table)
    assert listed.predict_transform(table)[0].shape[0] == 94
    with pytest.raises(TypeError):
        listed.transform(table)


def test_smallest_table(lt):
    X = np.arange(10.0).reshape(5, 2)
    t = lt.RandomTimeSeriesFeatures([0], [1], lookback_win=4, random_state=1, n_jobs=1).fit(X)
    Xt, yt = t.transform(X)
    assert Xt.shape[0] == 2 and np.array_equal(Xt[0], Xt[1]) and yt.tolist() == [[9.0], [9.0]]
    assert t.predict_transform(X)[0].shape[0] == 1


def test_pickle_keeps_the_bundle(lt, table):
    t = lt.RandomTimeSeriesFeatures([0, 1], [2], lookback_win=6, random_state=3, n_jobs=1).fit(table)
    restored = pickle.loads(pickle.dumps(t))
    assert restored.func_list == t.func_list and restored.pd_func_list == t.pd_func_list
    np.testing.assert_array_equal(restored.predict_transform(table)[0], t.predict_transform(table)[0])
    np.testing.assert_array_equal(restored.transform(table)[0], t.transform(table)[0])


def test_seeded_transformer_with_a_count_only_draw(lt, fm, table, monkeypatch):
    # A draw that takes the requested count alone still serves a seeded transformer.
    calls = []

    def draw(n):
        calls.append(n)
        return ["max"], ["mean_change"]
    monkeypatch.setattr(fm, "get_random_featureset", draw)
    t = lt.RandomTimeSeriesFeatures([0], [2], lookback_win=5, random_state=3,
                                    n_random_features=2, n_jobs=1).fit(table)
    assert calls == [2]
    assert (t.pd_func_list, t.func_list) == (["max"], ["mean_change", "identity"])
    assert t.predict_transform(table)[0].shape == (95, 5 + 1 + 1)
