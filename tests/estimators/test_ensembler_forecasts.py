"""Fitting and forecasting with the real auto-ensemble regressor (tiny budgets)."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.pipeline import Pipeline
from sklearn.preprocessing import FunctionTransformer

from estimator_helpers import message_id

FAST = dict(total_execution_time=1, execution_time_per_pipeline=0.5, n_leaders_for_ensemble=2,
            n_estimators_for_pred_interval=5)


def series_table(rows=60):
    t = np.arange(rows, dtype=float)
    a = 40 + 0.4 * t + 4 * np.sin(2 * np.pi * t / 12)
    b = 30 + 0.2 * t + 2 * np.cos(2 * np.pi * t / 6)
    c = 3 + np.sin(t / 4)
    return np.column_stack([a, b, c])


@pytest.fixture(scope="module")
def fitted(qe):
    """A univariate flatten ensembler fitted once and shared by the read-only tests."""
    est = qe.FlattenAutoEnsembler([0], [0], 6, 1, **FAST)
    return est.fit(series_table())


@pytest.mark.parametrize("cls,features,targets,pred_win,extra,shape", [
    ("FlattenAutoEnsembler", [0], [0], 1, {}, (1, 1)),
    ("FlattenAutoEnsembler", [0, 1], [0, 1], 3, {}, (3, 2)),
    ("FlattenAutoEnsembler", [0, 1], [1, 0], 1,
     dict(multistep_prediction_strategy="recursive", multistep_prediction_win=4), (4, 2)),
    ("FlattenAutoEnsembler", [0, 1], [0, 1], 4,
     dict(multistep_prediction_strategy="multioutput", multistep_prediction_win=4), (4, 2)),
    ("DifferenceFlattenAutoEnsembler", [0, 1], [0, 1], 1, {}, (1, 2)),
    ("DifferenceFlattenAutoEnsembler", [0, 1], [0, 1], 3, dict(multivariate_column_encoding=True),
     (3, 2)),
    ("LocalizedFlattenAutoEnsembler", [0, 1], [0, 1], 2, {}, (2, 2)),
    ("LocalizedFlattenAutoEnsembler", [0, 2], [0], 1, {}, (1, 1)),
])
def test_forecast_shapes_of_each_variant(qe, cls, features, targets, pred_win, extra, shape):
    table = series_table()
    est = getattr(qe, cls)(features, targets, 6, pred_win, **FAST, **extra).fit(table)
    out = np.asarray(est.predict(table), dtype=float)
    assert out.shape == shape and np.isfinite(out).all()
    # forecasts continue the series: within a few units of the last observations
    last = table[-1, targets]
    assert np.all(np.abs(out[0] - last) < 10)


def test_exogenous_look_ahead_forecast(qe):
    table = series_table()
    est = qe.LocalizedFlattenAutoEnsembler([0, 2], [0], 6, 2, look_ahead_fcolumns=[2],
                                           store_lookback_history=True, **FAST).fit(table)
    assert est.is_future_exogenous_pipeline_
    with_future = np.asarray(est.predict(table, supporting_features=np.array([3.5, 3.6])), float)
    from_means = np.asarray(est.predict(table), float)
    assert with_future.shape == from_means.shape == (2, 1)


def test_prediction_intervals(qe, fitted):
    table = series_table()
    out = fitted.predict_proba(table[-20:])
    assert out.shape == (1, 15, 2)                  # 20 rows + 1 placeholder, 6 look-back
    assert np.all(out[..., 0] <= out[..., 1])
    forecast = float(np.asarray(fitted.predict(table))[0, 0])
    assert out[0, -1, 0] <= forecast + 1e-9 and forecast - 1e-9 <= out[0, -1, 1]


def test_recursive_prediction_intervals(qe):
    table = series_table()
    est = qe.FlattenAutoEnsembler([0], [0], 6, 1, multistep_prediction_strategy="recursive",
                                  multistep_prediction_win=3, **FAST).fit(table)
    out = est.predict_proba(table[-6:])
    assert out.shape == (3, 1, 2) and np.all(out[..., 0] <= out[..., 1])
    assert not hasattr(est, "recursive_cnt")
    with pytest.raises(ValueError):          # windows of the iterations differ in count
        est.predict_proba(table[-9:])
    assert not hasattr(est, "recursive_cnt")


def test_intervals_need_the_ensemble_regressor(qe, fitted):
    from sklearn.linear_model import LinearRegression
    est = clone(fitted)
    est.steps = [est.steps[0], ("lr", LinearRegression())]
    est.fit(series_table())
    with pytest.raises(Exception) as exc:
        est.predict_proba(series_table())
    assert message_id(exc) == "KORVEXTSLIBS0053E"
    with pytest.raises(AttributeError):       # holds no regressor yet
        qe.FlattenAutoEnsembler([0], [0], 6, 1).predict_proba(series_table())


def test_pickle_round_trip_gives_identical_forecasts(qe, fitted):
    table = series_table()
    restored = pickle.loads(pickle.dumps(fitted))
    assert type(restored) is qe.FlattenAutoEnsembler
    np.testing.assert_array_equal(np.asarray(restored.predict(table), float),
                                  np.asarray(fitted.predict(table), float))
    np.testing.assert_array_equal(restored.predict_proba(table), fitted.predict_proba(table))


def test_clone_and_rebuild_from_parameters(qe, fitted):
    copy = clone(fitted)
    assert copy.get_params(deep=False).keys() == fitted.get_params(deep=False).keys()
    assert copy.estimator is not fitted.estimator
    rebuilt = qe.FlattenAutoEnsembler(**fitted.get_params(deep=False))
    mine, theirs = rebuilt.get_params(deep=False), fitted.get_params(deep=False)
    assert {k: v for k, v in mine.items() if k != "estimator"} == \
        {k: v for k, v in theirs.items() if k != "estimator"}


def test_inside_a_scikit_learn_pipeline(qe):
    table = series_table()
    pipe = Pipeline([("identity", FunctionTransformer()),
                     ("forecaster", qe.FlattenAutoEnsembler([0], [0], 6, 1, **FAST))])
    pipe.fit(table)
    out = np.asarray(pipe.predict(table), float)
    assert out.shape == (1, 1)
    np.testing.assert_array_equal(out, np.asarray(pipe[-1].predict(table), float))
    assert clone(pipe).get_params()["forecaster__lookback_win"] == 6


def test_recursive_sliding_window_in_workers_with_the_ensemble(qe):
    table = series_table()
    est = qe.FlattenAutoEnsembler([0, 1], [0, 1], 6, 1, multistep_prediction_strategy="recursive",
                                  multistep_prediction_win=2, **FAST).fit(table)
    X = table[-10:]                                       # 10 - 2 - 6 + 1 = 3 windows
    out = est.predict(X, prediction_type="sliding_window")
    assert out.shape == (10, 2)                           # pred_win 1: one-step, padded
    multi = est.predict_multi_step_sliding_window(X)
    assert multi.shape == (6, 2) and est.is_recursive_multi_step_sliding is False
    first = np.asarray(est.predict(X[:6]), float)
    np.testing.assert_allclose(np.asarray(multi[:2], float), first)


def test_score_of_a_fitted_ensembler(fitted):
    assert fitted.score(series_table()) <= 0


@pytest.mark.parametrize("cls,features,targets,pred_win,extra,layout", [
    # per-target rows of a plain difference step are regrouped to one row per window
    ("DifferenceFlattenAutoEnsembler", [0, 1], [0, 1], 3, {}, "window"),
    # the exogenous variant keeps one row per (window, target column)
    ("DifferenceFlattenAutoEnsembler", [0, 1, 2], [0, 1], 3, {}, "window-target"),
    # one step: bounds mapped back through the target step, one column per target
    ("LocalizedFlattenAutoEnsembler", [0, 1], [0, 1], 1, {}, "one-step"),
    ("FlattenAutoEnsembler", [0, 1], [0, 1], 2, dict(multistep_prediction_win=2), "window"),
])
def test_interval_layouts(qe, cls, features, targets, pred_win, extra, layout):
    table = series_table()
    est = getattr(qe, cls)(features, targets, 6, pred_win, **FAST, **extra).fit(table)
    X = table[-16:]
    out = est.predict_proba(X)
    # the whole horizon stands as placeholders when the prediction window is the default 1
    placeholders = pred_win if est.multistep_prediction_win == 1 else est.multistep_prediction_win
    Xt = est.steps[0][1].transform(np.vstack([X, np.zeros((placeholders, 3))]))[0]
    T = len(targets)
    if layout == "window":
        windows = len(Xt) // T if cls != "FlattenAutoEnsembler" else len(Xt)
        assert out.shape == (T * pred_win, windows, 2)
    elif layout == "window-target":
        assert out.shape == (pred_win, len(Xt), 2)
    else:
        assert out.shape == (T, len(Xt) // T, 2)
    assert np.all(out[..., 0] <= out[..., 1] + 1e-9)


def test_interval_failures_are_reported_and_leave_no_marker(qe):
    table = series_table()
    est = qe.FlattenAutoEnsembler([0], [0], 6, 1, multistep_prediction_strategy="recursive",
                                  multistep_prediction_win=2, **FAST).fit(table)

    def broken(Xt):
        raise RuntimeError("no bounds")

    est.estimator.predict_proba = broken
    with pytest.raises(Exception) as exc:
        est.predict_proba(table[-6:])
    assert message_id(exc) == "KORVEXTSLIBS0052E" and not hasattr(est, "recursive_cnt")
