"""The fixed-list and custom window feature transformers."""
import inspect
import pickle
import subprocess
import sys
from multiprocessing import cpu_count

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from window_feature_helpers import message

MEMBERS = ["WaveletFeatures", "FFTFeatures", "SummaryStatistics", "AdvancedSummaryStatistics",
           "HigherOrderStatistics", "TimeSeriesFeatureUnion"]
# Features per feature column for a look-back of 9.
WIDTH_9 = {"WaveletFeatures": 10, "FFTFeatures": 5, "SummaryStatistics": 7,
           "AdvancedSummaryStatistics": 13, "HigherOrderStatistics": 6,
           "TimeSeriesFeatureUnion": 13 + 10 + 5 + 3 + 10}


def make(lt, name, *args, **kw):
    if name == "customTimeSeriesFeatures":
        return lt.customTimeSeriesFeatures(args[0], args[1], ["mean_change"], ["max"], *args[2:], **kw)
    return getattr(lt, name)(*args, **kw)


def test_class_tree_and_order(lt):
    names = [n for n in vars(lt) if n in MEMBERS + ["customTimeSeriesFeatures",
                                                    "RandomTimeTensorTransformer",
                                                    "RandomTimeSeriesFeatures"]]
    assert names == MEMBERS + ["customTimeSeriesFeatures", "RandomTimeTensorTransformer",
                               "RandomTimeSeriesFeatures"]
    for name in names[:-1]:
        assert getattr(lt, name).__bases__ == (lt.TimeTensorTransformer,)
    assert lt.RandomTimeSeriesFeatures.__bases__ == (lt.RandomTimeTensorTransformer,)
    for name in names:
        cls = getattr(lt, name)
        assert cls.__module__ == lt.__name__ and cls.__qualname__ == name


@pytest.mark.parametrize("name", MEMBERS + ["customTimeSeriesFeatures"])
def test_constructor(lt, name):
    params = list(inspect.signature(getattr(lt, name)).parameters)
    lists = ["func_list", "pd_func_list"] if name == "customTimeSeriesFeatures" else []
    assert params == ["feature_col_index", "target_col_index"] + lists + [
        "lookback_win", "pred_win", "n_jobs"]
    default = inspect.signature(getattr(lt, name)).parameters["n_jobs"].default
    assert default == cpu_count() - 1
    t = make(lt, name, [0, 2], [1])
    assert (t.lookback_win, t.pred_win, t.skip_observation, t.look_ahead_fcol_index) == (1, 1, 0, [])
    assert (t.lookback_win_min, t.pred_win_min, t._input_data_dim) == (3, 0, (None, 2))
    assert t.n_jobs == max(1, cpu_count() - 1)
    for given, stored in [(0, 1), (-1, 1), (1, 1), (3, 3)]:
        assert make(lt, name, [0], [1], n_jobs=given).n_jobs == stored
    with pytest.raises(TypeError):
        make(lt, name, None, [1])


def test_one_processor_default_job_count():
    # The default is read when the module loads, so a fresh interpreter is needed.
    code = (
        "import inspect, multiprocessing\n"
        "multiprocessing.cpu_count = lambda: 1\n"
        "from korvex_ts_libs.quill.transformers.preprocessing import lag_tensors as lt\n"
        "names = %r + ['customTimeSeriesFeatures', 'RandomTimeSeriesFeatures']\n"
        "for name in names:\n"
        "    cls = getattr(lt, name)\n"
        "    assert inspect.signature(cls).parameters['n_jobs'].default == 0, name\n"
        "    lists = [['mean_change'], ['max']] if name == 'customTimeSeriesFeatures' else []\n"
        "    assert cls([0], [1], *lists).n_jobs == 1, name\n"
    ) % (MEMBERS,)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-2000:]


def test_custom_keeps_the_callers_lists(lt):
    funcs, aggs = ["mean_change"], ["max"]
    t = lt.customTimeSeriesFeatures([0], [1], funcs, aggs)
    assert t.func_list is funcs and t.pd_func_list is aggs


@pytest.mark.parametrize("name", MEMBERS)
@pytest.mark.parametrize("lookback,pred,error", [
    (1, 1, ("KORVEXTSLIBS0030E", 3)), (3, 1, ("KORVEXTSLIBS0030E", 3)),
    (4, 0, ("KORVEXTSLIBS0031E", 0)), ([4, 6, 8], 1, None), (4, 1, "ok")])
def test_window_check(lt, series_table, name, lookback, pred, error):
    t = getattr(lt, name)([0, 1], [2], lookback_win=lookback, pred_win=pred, n_jobs=1)
    if error == "ok":
        t.fit(series_table)
        assert t.transform(series_table)[0].shape[0] == 60 - 4 - 1 + 1
        return
    text = "1 or more feature columns should have mapping lookback window" if error is None \
        else message(*error)
    for call in (t.fit, t.transform):
        with pytest.raises(Exception) as info:
            call(series_table)
        assert type(info.value) is Exception and str(info.value) == text


@pytest.mark.parametrize("name", MEMBERS)
def test_shapes_and_output_dim(lt, series_table, name):
    t = getattr(lt, name)([0, 2], [1], lookback_win=9, n_jobs=1).fit(series_table)
    Xt, yt = t.transform(series_table)
    c = 2 * WIDTH_9[name]
    assert Xt.shape == (60 - 9, c) and yt.shape == (51, 1)
    assert t._output_data_dim == (None, 2 * c)
    assert np.isfinite(Xt).all()


def test_summary_statistics_values(lt, series_table):
    t = lt.SummaryStatistics([2, 0], [1], lookback_win=6, n_jobs=1).fit(series_table)
    Xt, yt = t.transform(series_table)
    assert Xt.shape == (54, 14) and t._output_data_dim == (None, 28)
    frame = pd.DataFrame(series_table)
    for j, col in enumerate([2, 0]):
        stats = frame[col].rolling(6).agg(["mean", "max", "min", "median", "sum", "std", "var"])
        np.testing.assert_allclose(Xt[:, 7 * j:7 * j + 7], stats.to_numpy()[5:-1], rtol=1e-9)
    np.testing.assert_array_equal(yt[:, 0], series_table[6:, 1])


@pytest.mark.parametrize("pred,targets,shape", [
    (1, [1], (6, 1)), (1, [0, 1, 2], (6, 3)), (3, [1], (4, 3)), (3, [2, 0], (4, 6))])
def test_target_layout(lt, pred, targets, shape):
    X = np.arange(30.0).reshape(10, 3)
    t = lt.HigherOrderStatistics([0], targets, lookback_win=4, pred_win=pred, n_jobs=1).fit(X)
    Xt, yt = t.transform(X)
    assert yt.shape == shape and Xt.shape[0] == shape[0]
    first_end = 4
    expected = [X[first_end + s, c] for s in range(pred) for c in targets]
    assert yt[0].tolist() == expected  # all targets of step 1 first


def test_smallest_table_gives_one_row(lt):
    X = np.arange(10.0).reshape(5, 2)
    t = lt.FFTFeatures([0], [1], lookback_win=4, n_jobs=1).fit(X)
    Xt, yt = t.transform(X)
    assert Xt.shape == (1, 3) and yt.tolist() == [[9.0]]
    with pytest.raises(Exception, match="KORVEXTSLIBS0029E"):
        t.transform(X[:4])


def test_lookback_list_uses_largest(lt, series_table):
    a = lt.TimeSeriesFeatureUnion([0, 1], [2], lookback_win=[4, 6], n_jobs=1).fit(series_table)
    b = lt.TimeSeriesFeatureUnion([0, 1], [2], lookback_win=6, n_jobs=1).fit(series_table)
    np.testing.assert_array_equal(a.transform(series_table)[0], b.transform(series_table)[0])


def test_module_lists_are_read_at_each_call(lt, series_table, monkeypatch):
    t = lt.SummaryStatistics([0], [2], lookback_win=5, n_jobs=1).fit(series_table)
    assert t.transform(series_table)[0].shape[1] == 7
    monkeypatch.setattr(lt, "PD_FUNC_LIST_SS", ["mean", "min"])
    assert t.transform(series_table)[0].shape[1] == 2
    lt.PD_FUNC_LIST_SS.append("max")
    assert t.transform(series_table)[0].shape[1] == 3


def test_custom_lists(lt, series_table):
    only_aggs = lt.customTimeSeriesFeatures([0, 1], [2], None, ["mean", "kurt"], lookback_win=5,
                                            n_jobs=1).fit(series_table)
    only_mapped = lt.customTimeSeriesFeatures([0, 1], [2], ["identity"], None, lookback_win=5,
                                              n_jobs=1).fit(series_table)
    assert only_aggs.transform(series_table)[0].shape == (55, 4)
    Xt, _ = only_mapped.transform(series_table)
    np.testing.assert_array_equal(Xt[0], np.r_[series_table[:5, 0], series_table[:5, 1]])
    neither = lt.customTimeSeriesFeatures([0], [2], None, None, lookback_win=5).fit(series_table)
    with pytest.raises(ValueError, match="func_list and pd_func_list are both None"):
        neither.transform(series_table)


def test_inputs_and_refusals(lt, series_table):
    t = lt.AdvancedSummaryStatistics([0, 1], [2], lookback_win=5, n_jobs=1)
    with pytest.raises(NotFittedError):
        t.transform(series_table)
    t.fit(series_table)
    Xt, yt = t.transform(series_table)
    Xd, yd = t.transform(pd.DataFrame(series_table), y=np.zeros(60))
    np.testing.assert_array_equal(Xt, Xd)
    np.testing.assert_array_equal(yt, yd)
    with pytest.raises(ValueError) as info:
        t.transform(np.c_[series_table, series_table[:, 0]])
    assert str(info.value) == message("KORVEXTSLIBS0032E")
    assert t.fit_transform(series_table)[0].shape == Xt.shape


@pytest.mark.parametrize("name", MEMBERS + ["customTimeSeriesFeatures"])
def test_clone_and_pickle(lt, series_table, name):
    t = make(lt, name, [0, 1], [2], lookback_win=5, pred_win=2, n_jobs=1).fit(series_table)
    c = clone(t)
    assert c.get_params() == t.get_params() and not hasattr(c, "n_features_")
    restored = pickle.loads(pickle.dumps(t))
    np.testing.assert_array_equal(restored.transform(series_table)[0], t.transform(series_table)[0])
    assert "lookback_win=5" in repr(t)


def test_worker_processes_give_the_same_rows(lt, series_table, job_path):
    t = lt.TimeSeriesFeatureUnion([0, 1], [2], lookback_win=6, n_jobs=2).fit(series_table[:20])
    many = t.transform(series_table[:20])
    t.n_jobs = 1
    one = t.transform(series_table[:20])
    np.testing.assert_allclose(many[0], one[0], rtol=1e-12)
    np.testing.assert_array_equal(many[1], one[1])


def test_subclass_engine_override_is_used(lt, series_table):
    class Tagged(lt.SummaryStatistics):
        def _apply_transformer_func(self, df, func_list=None, pd_func_list=None):
            row = super()._apply_transformer_func(df, func_list=func_list, pd_func_list=pd_func_list)
            row["tag"] = 42.0
            return row

    t = Tagged([0], [2], lookback_win=5, n_jobs=1).fit(series_table)
    Xt, _ = t.transform(series_table)
    assert Xt.shape == (55, 8) and (Xt[:, -1] == 42.0).all()
    plain = lt.SummaryStatistics([0], [2], lookback_win=5, n_jobs=1).fit(series_table)
    np.testing.assert_allclose(Xt[:, :7], plain.transform(series_table)[0], rtol=1e-12)
