"""The multivariate trend-to-residual forecaster: configuration, per-target
fitting, forecasts, sliding windows and intervals."""

import pickle
import threading

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import KavoForecaster
from korvex_ts_libs.quill.estimators.chronoseq.models.MKavoForecaster import MKavoForecaster


def kavo_alone(table, cols, **params):
    """The forecaster of one target fitted on its own columns."""
    n = len(cols) - 1
    return KavoForecaster(target_columns=[0], feature_columns=list(range(n + 1)),
                          **params).fit(table[:, cols])


# ---------------------------------------------------------------------------
# configuration

def test_defaults():
    m = MKavoForecaster()
    assert (m.target_columns, m.feature_columns, m.trend, m.residual, m.prediction_win) == \
        ([0], None, "Linear", "Linear", 12)
    assert m.lookback_win == "auto" and m.lookback_window == "auto"
    assert m.is_exogenous_pipeline_ is False and m.is_future_exogenous_pipeline_ is False
    assert m.n_jobs == 1 and m.trained_models == []
    assert isinstance(m.base_model, KavoForecaster) and m.base_model.prediction_win == 12
    assert m.name() == "MKavoForecaster"


@pytest.mark.parametrize("n_jobs, targets, expected", [
    (4, [0, 1], 2), (0, [0, 1, 2], 1), (-2, [0, 1], 1), (1, [0, 1, 2], 1), (2, [0, 1, 2], 2),
])
def test_job_count(n_jobs, targets, expected):
    assert MKavoForecaster(target_columns=targets, n_jobs=n_jobs).n_jobs == expected


@pytest.mark.parametrize("look", [7, np.int64(7), np.int32(3), "auto", True, False])
def test_lookback_accepted(look):
    got = MKavoForecaster(lookback_win=look).lookback_win
    assert got == look and type(got) is type(look)


@pytest.mark.parametrize("look", [7.0, "7", None, [7]])
def test_lookback_refused(look):
    with pytest.raises(Exception, match="KORVEXTSLIBS0086E"):
        MKavoForecaster(lookback_win=look)


def test_lookback_state_and_set_params(table):
    m = MKavoForecaster(lookback_win=7)
    m.lookback_window = 3.5
    with pytest.raises(Exception, match="KORVEXTSLIBS0086E"):
        m.lookback_win
    m.lookback_window = 7
    m.set_params(lookback_win=4)
    assert m.lookback_win == 4 and m.is_auto_lookback_win_ is False
    with pytest.raises(Exception, match="KORVEXTSLIBS0086E"):
        m.set_params(lookback_win=2.5)
    auto = MKavoForecaster(target_columns=[0, 1]).fit(table)
    looks = [model.i_lookback_win for model in auto.trained_models]
    assert auto.lookback_win == max(looks) == auto.get_params()["lookback_win"]


@pytest.mark.parametrize("features, targets, exogenous", [
    (None, [0], False), ([0, 1, 2], [0], True), ([1, 2, 3], [0], False), ([], [0], False),
    ([0, 0], [0], False), ([0, 1], [1, 0], False), ([0, 0, 1], [1, 0], False),
])
def test_exogenous_flag_compares_sets(features, targets, exogenous):
    m = MKavoForecaster(feature_columns=features, target_columns=targets)
    assert m.is_exogenous_pipeline_ is exogenous
    assert m.is_future_exogenous_pipeline_ is exogenous


def test_exogenous_columns_and_meta_check():
    assert MKavoForecaster(feature_columns=[2, 0, 5, 0],
                           target_columns=[0])._get_exogenous_cols() == [2, 5]
    assert MKavoForecaster(feature_columns=[0, 1], target_columns=[1, 0])._get_exogenous_cols() == []
    with pytest.raises(Exception, match="target_col_index"):
        MKavoForecaster(feature_columns=[0, 1, 2], target_columns=[0, 3])._check_meta_data()


def test_adjust_indices():
    m = MKavoForecaster(target_columns=[0])
    m._adjust_indices(target_columns=[2], feature_columns=[2])
    assert (m.target_columns, m.feature_columns) == ([2], [2])
    exo = MKavoForecaster(feature_columns=[0, 1], target_columns=[0])
    with pytest.raises(RuntimeError, match="Should not call adjust_indices"):
        exo._adjust_indices(target_columns=[1], feature_columns=[1])
    assert (exo.target_columns, exo.feature_columns) == ([0], [0, 1])


def test_restore_fills_missing_state(table):
    m = MKavoForecaster(target_columns=[0]).fit(table)
    state = m.__getstate__()
    for key in ("feature_columns", "time_column", "lookback_window_", "is_auto_lookback_win_"):
        state.pop(key)
    old = MKavoForecaster.__new__(MKavoForecaster)
    old.__setstate__(state)
    assert old.feature_columns is None and old.time_column == -1
    assert old.lookback_window == m.trained_models[0].i_lookback_win
    assert old.is_auto_lookback_win_ is True


# ---------------------------------------------------------------------------
# fitting

@pytest.mark.parametrize("features, targets, per_target", [
    (None, [0, 2], [[0], [2]]),
    ([0, 1, 3], [0, 1], [[0, 3], [1, 3]]),
    ([3, 0, 2], [0], [[0, 3, 2]]),
    ([0, 1], [0, 1], [[0], [1]]),
    ([0, 1, 2, 3], [2, 0], [[2, 1, 3], [0, 1, 3]]),
])
def test_per_target_models_see_target_then_exogenous(table, features, targets, per_target):
    m = MKavoForecaster(feature_columns=features, target_columns=targets, prediction_win=4,
                        lookback_win=6).fit(table)
    assert len(m.trained_models) == len(targets)
    for model, cols in zip(m.trained_models, per_target):
        assert model.feature_columns == list(range(len(cols)))
        alone = kavo_alone(table, cols, lookback_win=6, prediction_win=4)
        np.testing.assert_allclose(model.predict(), alone.predict())
    forecast = m.predict()
    assert forecast.shape == (4, len(targets))


def test_refit_keeps_models_unless_the_configuration_changed(table):
    m = MKavoForecaster(target_columns=[0, 1], prediction_win=12, lookback_win=5,
                        n_jobs=1).fit(table)
    first = list(m.trained_models)
    m.fit(table)
    assert all(a is b for a, b in zip(first, m.trained_models))
    # Fewer targets after re-indexing: the forecast has one column per target.
    m._adjust_indices(target_columns=[1, 2], feature_columns=None)
    m.fit(table)
    assert m.predict().shape == (12, 2)
    m._adjust_indices(target_columns=[3], feature_columns=None)
    m.set_params(trend="Mean", prediction_win=3)
    m.fit(table)
    assert m.trained_models[0].trend == "Mean" and m.predict().shape == (3, 1)


@pytest.mark.parametrize("params, error, match", [
    (dict(target_columns=[]), ValueError, "KORVEXTSLIBS0440E"),
    (dict(feature_columns=[1, 2], target_columns=[0]), Exception, "target_col_index"),
    (dict(feature_columns=[], target_columns=[0]), Exception, "target_col_index"),
    (dict(target_columns=[0], trend="Cubic"), Exception, "KORVEXTSLIBS0038E"),
])
def test_fit_errors(table, params, error, match):
    m = MKavoForecaster(**params)
    with pytest.raises(error, match=match):
        m.fit(table)
    if "trend" not in params:
        assert m.trained_models == []


def test_integer_and_list_tables_are_converted(table):
    ints = np.round(table * 10).astype(np.int64)
    m = MKavoForecaster(target_columns=[0, 1], prediction_win=3, lookback_win=4, n_jobs=1)
    f = m.fit(ints).predict()
    np.testing.assert_allclose(f, m.fit(ints.astype(float)).predict())
    np.testing.assert_allclose(m.fit(ints.tolist()).predict(), f)
    assert m.n_features_in_ == 4


def test_parallel_failure_keeps_previous_models(table):
    m = MKavoForecaster(target_columns=[0, 1], n_jobs=2, lookback_win=5).fit(table)
    before = m.trained_models
    with pytest.raises(IndexError):
        m.fit(table[:, :1])
    assert m.trained_models is before


def test_parallel_and_sequential_agree(table):
    kw = dict(feature_columns=[0, 1, 2, 3], target_columns=[0, 1, 2], prediction_win=6,
              lookback_win=5)
    seq = MKavoForecaster(n_jobs=1, **kw).fit(table)
    par = MKavoForecaster(n_jobs=3, **kw).fit(table)
    assert par.n_jobs == 3
    for method, args in [("predict", ()), ("predict", (table[-20:],)),
                         ("predict_proba", ()), ("predict_sliding_window", (table[-9:],))]:
        np.testing.assert_allclose(getattr(par, method)(*args), getattr(seq, method)(*args))


# ---------------------------------------------------------------------------
# prediction

def test_forecast_columns_follow_targets(table):
    m = MKavoForecaster(target_columns=[2, 0], prediction_win=5, lookback_win=4).fit(table)
    f = m.predict()
    np.testing.assert_allclose(f[:, 0], kavo_alone(table, [2], lookback_win=4,
                                                   prediction_win=5).predict())
    new = table[-15:] + 1.0
    np.testing.assert_allclose(m.predict(new)[:, 1], m.trained_models[1].predict(X=new[:, [0]]))
    assert m.predict(prediction_type="FORECAST").shape == (5, 2)
    one = MKavoForecaster(target_columns=[1], prediction_win=3, lookback_win=4).fit(table)
    assert one.predict().shape == (3, 1)


def test_forecast_returns_new_arrays_and_leaves_input_alone(table):
    m = MKavoForecaster(target_columns=[0], prediction_win=3, lookback_win=4).fit(table)
    copy = table.copy()
    a, b = m.predict(table), m.predict(table)
    a[:] = 0
    assert not np.allclose(b, 0) and np.array_equal(table, copy)


def test_supporting_features_reach_exogenous_models(table):
    m = MKavoForecaster(feature_columns=[0, 3], target_columns=[0], prediction_win=3,
                        lookback_win=4).fit(table)
    future = np.array([[20.0], [21.0], [22.0]])
    np.testing.assert_allclose(m.predict(supporting_features=future)[:, 0],
                               m.trained_models[0].predict(supporting_features=future))
    plain = MKavoForecaster(target_columns=[0], prediction_win=3, lookback_win=4).fit(table)
    np.testing.assert_allclose(plain.predict(supporting_features=future), plain.predict())


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(prediction_type="rowwise"), Exception, "KORVEXTSLIBS0046E: .*'rowwise'"),
    (dict(prediction_type=""), Exception, "KORVEXTSLIBS0046E"),
    (dict(X="nan-in-target", prediction_type="bogus"), Exception, "KORVEXTSLIBS0067E"),
    (dict(X=np.arange(10.0)), Exception, "KORVEXTSLIBS0055E"),
])
def test_predict_errors(table, kwargs, error, match):
    m = MKavoForecaster(target_columns=[0, 1], prediction_win=3, lookback_win=4,
                        n_jobs=1).fit(table)
    if isinstance(kwargs.get("X"), str):
        bad = table[-10:].copy()
        bad[2, 1] = np.nan
        kwargs["X"] = bad
    with pytest.raises(error, match=match) as info:
        m.predict(**kwargs)
    if "0055E" in match:
        assert info.value.__context__ is not None and info.value.__cause__ is None


def test_nan_outside_the_used_columns_is_accepted(table):
    m = MKavoForecaster(target_columns=[0], prediction_win=3, lookback_win=4).fit(table)
    new = table[-10:].copy()
    new[:, 2] = np.nan
    new[0, 0] = np.inf
    assert m.predict(new).shape == (3, 1)


@pytest.mark.parametrize("call", [
    lambda m: m.predict(), lambda m: m.predict_proba(),
    lambda m: m.predict_sliding_window(np.zeros((5, 4))),
    lambda m: m.predict_multi_step_sliding_window(np.zeros((5, 4)), 2),
])
def test_not_fitted(call):
    with pytest.raises(NotFittedError):
        call(MKavoForecaster(target_columns=[0, 1]))


def test_forecast_of_rows_before_fit_reports_the_missing_model(table):
    # The forecast of given rows in the calling process names the failed model
    # lookup (KORVEXTSLIBS0055E) in a NotFittedError, which is an Exception too.
    with pytest.raises(NotFittedError, match="KORVEXTSLIBS0055E: .*list index out of range") as info:
        MKavoForecaster(target_columns=[0, 1], n_jobs=1).predict(table[-10:])
    assert isinstance(info.value.__context__, IndexError) and info.value.__cause__ is None


def test_sliding_windows(table):
    m = MKavoForecaster(feature_columns=[0, 1, 3], target_columns=[1, 0], prediction_win=1,
                        lookback_win=4).fit(table)
    new = table[-8:]
    one = m.predict(new, prediction_type="sliding_window")
    assert one.shape == (8, 2)
    np.testing.assert_allclose(one[:, 0], m.trained_models[0].predict_sliding_window(new[:, [1, 3]]))
    # the per-target results of the last sliding-window prediction
    assert len(m.ret_ans) == 2 and [r.shape for r in m.ret_ans] == [(8,), (8,)]
    np.testing.assert_array_equal(np.column_stack(m.ret_ans), one)
    multi = m.predict_multi_step_sliding_window(new, 3)
    a = m.trained_models[0].predict_multi_step_sliding_window(new[:, [1, 3]], 3)
    b = m.trained_models[1].predict_multi_step_sliding_window(new[:, [0, 3]], 3)
    assert multi.shape == (6 * 3, 2)
    np.testing.assert_allclose(multi[4], [a[1, 1], b[1, 1]])
    assert m.predict_multi_step_sliding_window(new[:2], 3).shape == (0, 2)
    assert m.predict_multi_step_sliding_window(new[:3], 3).shape == (3, 2)
    with pytest.raises(ValueError, match="KORVEXTSLIBS0443E"):
        m.predict_multi_step_sliding_window(new, 1)
    # The arrays before the final reshape: one column per target, and one row
    # per window holding the targets of each step in turn.
    np.testing.assert_array_equal(m._parallel_predict_sliding_window(new), one)
    wide = m._parallel_predict_multi_step_sliding_window(new, 3)
    assert wide.shape == (6, 3 * 2)
    np.testing.assert_allclose(wide[1], [a[1, 0], b[1, 0], a[1, 1], b[1, 1], a[1, 2], b[1, 2]])
    np.testing.assert_array_equal(wide.reshape(-1, 2), multi)
    assert len(m.ret_ans) == 2
    np.testing.assert_array_equal(m.ret_ans[0], a)
    np.testing.assert_array_equal(m.ret_ans[1], b)
    assert m._parallel_predict_multi_step_sliding_window(new[:2], 3).shape == (0, 6)
    assert [r.shape for r in m.ret_ans] == [(0, 3), (0, 3)]
    m.prediction_win = 0
    with pytest.raises(Exception, match="KORVEXTSLIBS0046E: .*'Sliding_Window'"):
        m.predict(new, prediction_type="Sliding_Window")


def test_intervals(table):
    m = MKavoForecaster(feature_columns=[0, 1, 3], target_columns=[1, 0], prediction_win=6,
                        lookback_win=4).fit(table)
    p = m.predict_proba()
    assert p.shape == (6, 2, 2) and np.all(p[:, :, 0] <= p[:, :, 1])
    np.testing.assert_allclose(p[:, 0, :], m.trained_models[0].predict_interval())
    np.testing.assert_allclose(m.predict_proba(table[-20:])[:, 1, :],
                               m.trained_models[1].predict_interval(table[-20:, [0, 3]]))


def answers_from_threads(call, inputs, repeats=5):
    """`call` on each input in a thread of its own, `repeats` times over; the last answers."""
    got = [None] * len(inputs)

    def run(k):
        for _ in range(repeats):
            got[k] = call(inputs[k])

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return got


def test_pickle_clone_and_shared_use(table):
    m = MKavoForecaster(target_columns=[0, 1], prediction_win=4, lookback_win=5).fit(table)
    back = pickle.loads(pickle.dumps(m))
    np.testing.assert_allclose(back.predict(), m.predict())
    assert clone(m).trained_models == []
    inputs = [table[-30 + k:] for k in range(8)]
    expected = [m.predict(x) for x in inputs]
    for e, g in zip(expected, answers_from_threads(m.predict, inputs)):
        np.testing.assert_allclose(g, e)


def test_concurrent_sliding_windows_get_their_own_answers(table):
    m = MKavoForecaster(target_columns=[0, 1], prediction_win=1, lookback_win=5,
                        n_jobs=1).fit(table)
    inputs = [table[-10 - k:] for k in range(6)]
    expected = [m.predict_sliding_window(x) for x in inputs]
    for e, g in zip(expected, answers_from_threads(m.predict_sliding_window, inputs)):
        np.testing.assert_array_equal(g, e)
    assert len(m.ret_ans[0]) in {len(x) for x in inputs}


@pytest.mark.parametrize("X, kw, kind, text", [
    ({"a": [1, 2]}, {}, TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    ("abc", {}, TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    ("3-D", {}, ValueError, "KORVEXTSLIBS1401E: X must have"),
    ("texts", {}, ValueError, "KORVEXTSLIBS1402E: X must hold"),
    (None, {"target_columns": [0, 7]}, IndexError, "KORVEXTSLIBS1404E: target_columns"),
    (None, {"target_columns": [0.0]}, TypeError, "KORVEXTSLIBS1403E: target_columns"),
    (None, {"feature_columns": [0, 9]}, IndexError, "KORVEXTSLIBS1404E: feature_columns"),
])
def test_fit_refuses_bad_tables_and_column_lists(table, X, kw, kind, text):
    X = {"3-D": table[:, :, None], "texts": table.astype(str).astype(object) + "x",
         None: table}.get(X, X) if not isinstance(X, dict) else X
    m = MKavoForecaster(**{"target_columns": [0, 1], "lookback_win": 5, "n_jobs": 1, **kw})
    with pytest.raises(kind, match="^" + text):
        m.fit(X)
    assert m.trained_models == []


@pytest.mark.parametrize("X, kind, text", [
    ({"a": [1, 2]}, TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    (3.0, TypeError, "KORVEXTSLIBS1400E: X must be a table"),
])
def test_predict_refuses_what_is_not_a_table(table, X, kind, text):
    m = MKavoForecaster(target_columns=[0, 1], lookback_win=5, n_jobs=1).fit(table)
    with pytest.raises(kind, match="^" + text):
        m.predict(X)


@pytest.mark.parametrize("targets", [1, None])
def test_target_columns_that_are_not_a_list_are_named_at_construction(targets):
    with pytest.raises(TypeError, match="^KORVEXTSLIBS1403E: target_columns must be a list"):
        MKavoForecaster(target_columns=targets)
