"""Prediction paths in detail: regrouping, placeholder rows, recursion and intervals.

Intervals use a small stand-in for the auto-ensemble regressor (a subclass, so the
estimator accepts it) whose bounds are its point prediction minus and plus one:
every bound can then be checked against the point prediction of the same rows.
"""
import numpy as np
import pytest
from sklearn.linear_model import LinearRegression

from estimator_helpers import flatten_estimator

from korvex_ts_libs.quill.estimators.regression.auto_blend_learner import EnsembleRegressor


class OffsetEnsemble(EnsembleRegressor):
    """Linear point predictions; bounds at -1 / +1 in the ensemble's layout."""

    def fit(self, X, y):
        self.lr_ = LinearRegression().fit(X, y)
        self.seen_rows_ = []
        return self

    def predict(self, X):
        return self.lr_.predict(X)

    def predict_proba(self, X):
        self.seen_rows_.append(len(X))
        pred = np.asarray(self.lr_.predict(X), dtype=float)
        if pred.ndim == 1:
            return np.stack([pred - 1, pred + 1], axis=-1)            # (rows, 2)
        return np.stack([pred - 1, pred + 1], axis=-1).transpose(1, 0, 2)  # (outputs, rows, 2)


def per_target_estimator(qe, lt, cls, pred_win, regressor=None, look_ahead=(), features=(0, 1),
                         targets=(0, 1), lookback=4, **kwargs):
    la = None if look_ahead is None else list(look_ahead)
    extra = {} if cls in ("DifferenceFlatten", "LocalizedFlatten") else {"look_ahead_fcol_index": la}
    step = getattr(lt, cls)(feature_col_index=list(features), target_col_index=list(targets),
                            lookback_win=lookback, pred_win=pred_win, **extra)
    return qe.QuillTimeSeriesEstimator(
        [(cls, step), ("r", regressor if regressor is not None else LinearRegression())],
        list(features), list(targets), look_ahead_fcolumns=la, lookback_win=lookback,
        pred_win=pred_win, **kwargs)


def as_float(a):
    return np.asarray(a, dtype=float)


# -- core prediction: regrouping of per-target rows --------------------------------------

def test_difference_rows_are_inverse_transformed_and_regrouped_step_major(qe, lt, table):
    est = per_target_estimator(qe, lt, "DifferenceFlatten", 3).fit(table)
    X = table[:20]
    out = est._predict(X)
    step = est.steps[0][1]
    raw = est.estimator.predict(step.transform(X)[0])          # 2 rows of 3 values per window
    back = step.inverse_transform(raw)
    W = len(back) // 2
    assert out.shape == (W, 6)
    for w in range(W):
        for s in range(3):
            for t in range(2):
                assert out[w, 2 * s + t] == pytest.approx(back[2 * w + t, s])
    np.testing.assert_allclose(as_float(est.predict_sliding_window(X)), out.reshape(-1, 2))


@pytest.mark.parametrize("look_ahead,shape", [([], (14, 6)), ([2], (14, 6)), (None, (28, 3))])
def test_exogenous_localized_rows_regroup_unless_restored_without_look_ahead(
        qe, lt, table, look_ahead, shape):
    est = per_target_estimator(qe, lt, "LocalizedFlattenX", 3, look_ahead=look_ahead,
                               features=(0, 1, 2)).fit(table)
    assert est._predict(table[:20]).shape == shape             # 20 - 4 - 3 + 1 windows


def test_regressor_without_rows_gives_only_null_rows(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[0, 1]).fit(table)
    est.estimator.predict = lambda Xt: np.zeros((0, 2))
    out = est._predict(table[:10])
    assert out.shape == (10, 2) and all(v is None for v in out.ravel())


# -- recursive forecast -----------------------------------------------------------------

def test_recursive_forecast_writes_zeros_outside_the_target_columns(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 1, 2], targets=[0, 1], lookback=4,
                            multistep_prediction_strategy="recursive",
                            multistep_prediction_win=3).fit(table)
    seen = []
    original = est.predict_sliding_window
    est.predict_sliding_window = lambda X: seen.append(np.array(X)) or original(X)
    X = np.vstack([table[-4:], [[0.0, 0.0, 7.0]]])             # placeholder row carries column 2
    out = as_float(est._recursive_predict_helper(X))
    assert out.shape == (3, 2) and len(seen) == 3
    np.testing.assert_array_equal(seen[0], X)                   # first call: the prepared table
    for k in (1, 2):
        window = seen[k]
        assert window.shape == (5, 3)
        np.testing.assert_allclose(window[3, :2], out[k - 1])   # newest row: previous forecast
        assert window[3, 2] == 0.0 and (window[4] == 0.0).all()


def test_one_step_mode_while_the_sliding_recursion_runs(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[0, 1], lookback=4,
                            multistep_prediction_strategy="recursive",
                            multistep_prediction_win=5).fit(table)
    X = np.vstack([table[-4:], np.zeros((1, 3))])
    est.is_recursive_multi_step_sliding = True
    one = est._recursive_predict_helper(X)
    est.is_recursive_multi_step_sliding = False
    assert one.shape == (1, 2)
    np.testing.assert_allclose(as_float(one), as_float(est._recursive_predict_helper(X))[:1])
    est.multistep_prediction_win = 1                             # a direct call runs one iteration
    assert est._recursive_predict_helper(X).shape == (1, 2)


# -- forecast entry point -----------------------------------------------------------------

@pytest.mark.parametrize("strategy,method,rows", [
    ("recursive", "_recursive_predict_helper", 5),     # 4 look-back rows + one placeholder
    ("multioutput", "predict_multi_step_sliding_window", 8),   # + four placeholders
])
def test_placeholder_rows_follow_the_strategy(qe, lt, table, strategy, method, rows):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[0, 1], lookback=4,
                            multistep_prediction_strategy=strategy,
                            multistep_prediction_win=4).fit(table)
    seen = []
    original = getattr(est, method)
    setattr(est, method, lambda X: seen.append(np.array(X)) or original(X))
    out = est.predict(table)
    assert seen[0].shape == (rows, 3)
    np.testing.assert_array_equal(seen[0][:4], table[-4:])
    np.testing.assert_array_equal(seen[0][4:], 0.0)
    assert out.shape[1] == 2


def test_sliding_window_request_ignores_future_values_and_history(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 2], targets=[0], look_ahead=[2], lookback=4,
                            store_lookback_history=True).fit(table)
    out = est.predict(table[:10], supporting_features=np.array([1.0]),
                      prediction_type="sliding_window")
    assert out.shape == (10, 1)
    np.testing.assert_array_equal(out, est.predict_sliding_window(table[:10]))


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_matrix_and_integer_tables_are_taken_as_float_arrays(qe, lt, table):
    est = flatten_estimator(qe, lt, lookback=4).fit(table)
    expected = as_float(est.predict(table[-6:]))
    np.testing.assert_array_equal(as_float(est.predict(np.matrix(table[-6:]))), expected)
    ints = np.round(table[-6:]).astype(int)
    np.testing.assert_array_equal(as_float(est.predict(ints)),
                                  as_float(est.predict(ints.astype(float))))


# -- multi-step sliding-window prediction ---------------------------------------------

def test_recursive_strategy_with_one_step_uses_each_windows_forecast(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[0, 1], lookback=4,
                            multistep_prediction_strategy="recursive",
                            multistep_prediction_win=1).fit(table)
    X = table[:8]                                              # 8 - 1 - 4 + 1 = 4 windows
    out = as_float(est.predict_multi_step_sliding_window(X))
    assert out.shape == (4, 2) and est.is_recursive_multi_step_sliding is False
    for w in range(4):
        np.testing.assert_allclose(out[w], as_float(est.predict(X[w:w + 4]))[0])


# -- prediction intervals -----------------------------------------------------------------

def test_interval_without_placeholders_for_a_zero_horizon(qe, lt, table):
    est = flatten_estimator(qe, lt, lookback=4, regressor=OffsetEnsemble()).fit(table)
    est.predict_proba(table[:20])
    est.multistep_prediction_win = 3               # placeholders follow the step count
    est.predict_proba(table[:20])
    est.pred_win = 0
    est.predict_proba(table[:20])
    assert est.estimator.seen_rows_ == [17, 19, 16]     # 20 + 1 - 4, 20 + 3 - 4, 20 - 4


def test_multi_step_window_intervals_cover_the_whole_horizon(qe, lt, table):
    # With the default prediction window, a window of three steps needs three
    # placeholder rows (as in predict), so the forecast after the last row gets
    # its interval.
    est = flatten_estimator(qe, lt, lookback=4, pred_win=3, regressor=OffsetEnsemble()).fit(table)
    out = est.predict_proba(table[-4:])
    assert est.estimator.seen_rows_ == [1] and out.shape == (3, 1, 2)
    forecast = as_float(est.predict(table[-4:]))[:, 0]
    np.testing.assert_allclose(out[:, 0, 0], forecast - 1, atol=1e-9)
    np.testing.assert_allclose(out[:, 0, 1], forecast + 1, atol=1e-9)


@pytest.mark.parametrize("cls,pred_win,shape", [
    ("DifferenceFlatten", 3, (6, 17, 2)),        # regrouped: one row per window, step-major
    ("DifferenceFlattenX", 3, (3, 34, 2)),       # one row per (window, target column)
    ("LocalizedFlatten", 1, (2, 17, 2)),         # one column per target column
])
def test_interval_bounds_follow_the_point_predictions(qe, lt, table, cls, pred_win, shape):
    features = (0, 1, 2) if cls.endswith("X") else (0, 1)
    est = per_target_estimator(qe, lt, cls, pred_win, regressor=OffsetEnsemble(), features=features,
                               multistep_prediction_win=pred_win,
                               data_transformation_scheme="mean_substraction").fit(table)
    X = table[:20]
    out = est.predict_proba(X)
    assert out.shape == shape
    extended = np.vstack([X, np.zeros((pred_win, 3))])
    if cls == "DifferenceFlattenX":
        step = est.steps[0][1]
        Xt = step.transform(est._input_data_transformation(extended))[0]
        point = est._output_data_transformation(step.inverse_transform(est.estimator.predict(Xt)))
    elif pred_win == 1:
        point = as_float(est._predict(extended)[-17:])
    else:
        point = as_float(est._predict(extended))
    np.testing.assert_allclose(out[..., 0].T, point - 1, atol=1e-9)
    np.testing.assert_allclose(out[..., 1].T, point + 1, atol=1e-9)


def test_recursive_intervals_feed_the_point_forecast_back(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[1, 0], lookback=4,
                            regressor=OffsetEnsemble(), multistep_prediction_strategy="recursive",
                            multistep_prediction_win=3).fit(table)
    X = table[-4:]
    out = est.predict_proba(X)
    forecast = as_float(est.predict(X))                         # 3 steps x 2 targets
    assert out.shape == (6, 1, 2) and not hasattr(est, "recursive_cnt")
    for s in range(3):
        for j in range(2):
            assert tuple(out[2 * s + j, 0]) == pytest.approx((forecast[s, j] - 1, forecast[s, j] + 1))
    est.multistep_prediction_win = 1                            # the single nested call
    one = est.predict_proba(table[:20])
    assert one.shape == (2, 17, 2) and not hasattr(est, "recursive_cnt")
