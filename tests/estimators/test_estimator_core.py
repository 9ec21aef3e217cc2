"""The time-series estimator over a Flatten step and a linear regressor."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression
from sklearn.metrics import get_scorer

from estimator_helpers import flatten_estimator, message_id


# -- construction and protocol ------------------------------------------------------

def test_defaults_and_shared_look_ahead_list(qe, lt):
    reg = LinearRegression()
    steps = [("f", lt.Flatten(feature_col_index=[0], target_col_index=[0])), ("r", reg)]
    a = qe.QuillTimeSeriesEstimator(steps, [0], [0])
    b = qe.QuillTimeSeriesEstimator(steps, [0], [0])
    expected = dict(lookback_win=5, pred_win=1, time_column=-1, init_time_optimization=False,
                    data_transformation_scheme=None, algorithm="_None",
                    multistep_prediction_strategy=None, multistep_prediction_win=1,
                    multivariate_column_encoding=False, store_lookback_history=False, cv=None,
                    transformer_steps=None, is_automate_run=True)
    for name, value in expected.items():
        assert getattr(a, name) == value, name
    assert a.look_ahead_fcolumns == [] and a.look_ahead_fcolumns is b.look_ahead_fcolumns
    assert not hasattr(a, "estimator")
    assert a.scoring._score_func is get_scorer("neg_mean_absolute_error")._score_func
    c = qe.QuillTimeSeriesEstimator(steps, [0], [0], data_transformation_scheme="log",
                                    estimator=reg, anything_else=3)
    assert c.algorithm == "_log" and c.estimator is reg and not hasattr(c, "anything_else")
    c.data_transformation_scheme = "sqrt"
    assert c.algorithm == "_log"
    assert c.set_scoring(None) is c and c.scoring is None
    assert c.set_cross_validation(3) is c and c.cv == 3


def test_named_steps(qe):
    t1, t2, reg = object(), object(), LinearRegression()
    est = qe.QuillTimeSeriesEstimator([("a", t1), ("a", t2), ("r", reg)], [0], [0])
    assert est.named_steps == {"a": t2, "r": reg}
    est.steps = [("x", reg)]
    assert est.named_steps == {"a": t2, "r": reg}
    with pytest.raises(IndexError):
        qe.QuillTimeSeriesEstimator([("a",)], [0], [0])


@pytest.mark.parametrize("look_ahead,features,targets,exo,future", [
    ([], [0], [0], False, False),
    ([], [0, 1], [0], True, False),
    ([], [1, 0], [0, 1], False, False),
    ([], [0, 0], [0], False, False),
    ([], [], [], True, False),
    ([2], [0], [0], True, True),
    (None, [0, 1], [0], False, False),
])
def test_protocol_flags(qe, look_ahead, features, targets, exo, future):
    est = qe.QuillTimeSeriesEstimator([("r", LinearRegression())], features, targets,
                                      look_ahead_fcolumns=look_ahead)
    assert est.is_exogenous_pipeline_ is exo
    assert est.is_future_exogenous_pipeline_ is future


def test_restoring_an_older_state(qe, lt, table):
    est = flatten_estimator(qe, lt)
    state = dict(est.__getstate__())
    del state["look_ahead_fcolumns"], state["cv"]
    old = qe.QuillTimeSeriesEstimator.__new__(qe.QuillTimeSeriesEstimator)
    old.__setstate__(state)
    assert old.look_ahead_fcolumns is None and not hasattr(old, "cv")
    new = pickle.loads(pickle.dumps(est))
    assert new.look_ahead_fcolumns == []


# -- transformer chain ------------------------------------------------------------------

def test_step_validation(qe, lt):
    est = qe.QuillTimeSeriesEstimator([("r", LinearRegression())], [0], [0])
    with pytest.raises(Exception) as exc:
        est.fit(np.ones((10, 1)))
    assert message_id(exc) == "KORVEXTSLIBS0043E"
    assert est.transformer_steps is None
    est = qe.QuillTimeSeriesEstimator(
        [("f", lt.Flatten(feature_col_index=[0], target_col_index=[0])), ("r", object())], [0], [0])
    with pytest.raises(Exception) as exc:
        est._init_transformer_and_estimator()
    assert message_id(exc) == "KORVEXTSLIBS0044E"


@pytest.mark.parametrize("init_opt,keeps", [(True, True), (False, False)])
def test_init_time_optimization_keeps_the_given_regressor(qe, lt, table, init_opt, keeps):
    given = LinearRegression(fit_intercept=False)
    est = flatten_estimator(qe, lt, init_time_optimization=init_opt, estimator=given)
    est.fit(table)
    assert (est.estimator is given) is keeps
    assert (est.estimator is est.steps[-1][1]) is not keeps


class BareTransformer:
    """A step with fit/transform only; returns a bare array or a three-item tuple."""

    def __init__(self, as_tuple):
        self.as_tuple = as_tuple
        self.calls = []

    def fit(self, X, y=None):
        self.calls.append("fit")
        return self

    def transform(self, X):
        self.calls.append("transform")
        return (X + 1, "y", "ignored") if self.as_tuple else X * 2


def test_fitting_and_transform_passes(qe):
    bare, tup = BareTransformer(False), BareTransformer(True)
    est = qe.QuillTimeSeriesEstimator([("a", bare), ("b", tup), ("r", LinearRegression())], [0], [0])
    est._init_transformer_and_estimator()
    X = np.ones((2, 2))
    Xt, yt = est._data_fit_transform(X, "given")
    np.testing.assert_array_equal(Xt, 3.0)
    assert yt == "y" and bare.calls == ["fit", "transform"]
    Xt, yt = est._data_transform(X)
    np.testing.assert_array_equal(Xt, 3.0)
    est.transformer_steps = [bare]
    Xt, yt = est._data_transform(X)
    assert yt is None


class SplitFit:
    """fit returns a separate fitted object; only that one can transform."""

    def fit(self, X, y=None):
        return FittedTransform()


class FittedTransform:
    def transform(self, X):
        return X + 10


def test_fitting_pass_transforms_with_the_object_fit_returned(qe):
    est = qe.QuillTimeSeriesEstimator([("s", SplitFit()), ("r", LinearRegression())], [0], [0])
    est._init_transformer_and_estimator()
    Xt, yt = est._data_fit_transform(np.zeros((2, 1)), "y")
    np.testing.assert_array_equal(Xt, 10.0)
    assert yt == "y"


# -- encoding and regrouping kernels -----------------------------------------------

@pytest.mark.parametrize("rows,expected_codes", [
    (6, [[1, 0], [0, 1]] * 3),
    (7, [[1, 0], [0, 1]] * 3 + [[0, 0]]),
    (0, np.zeros((0, 2))),
])
def test_target_code_block(qe, lt, rows, expected_codes):
    est = qe.QuillTimeSeriesEstimator([("r", LinearRegression())], [0, 1], [0, 1])
    est.transformer_steps = [lt.LocalizedFlatten(feature_col_index=[0, 1], target_col_index=[0, 1])]
    Xt = np.arange(rows * 4, dtype=float).reshape(rows, 4)
    out = est._multi_variate_col_encoder(Xt)
    assert out.shape == (rows, 6)
    np.testing.assert_array_equal(out[:, :4], Xt)
    np.testing.assert_array_equal(out[:, 4:], np.asarray(expected_codes).reshape(rows, 2))


def test_target_code_block_only_for_per_target_steps(qe, lt):
    Xt = np.ones((4, 3))
    est = qe.QuillTimeSeriesEstimator([("r", LinearRegression())], [0, 1], [0, 1])
    est.transformer_steps = [lt.Flatten(feature_col_index=[0, 1], target_col_index=[0, 1])]
    assert est._multi_variate_col_encoder(Xt) is Xt
    est.transformer_steps = [lt.DifferenceNormalizedFlatten(feature_col_index=[0, 1],
                                                            target_col_index=[0, 1])]
    assert est._multi_variate_col_encoder(Xt).shape == (4, 5)
    single = qe.QuillTimeSeriesEstimator([("r", LinearRegression())], [0], [0])
    assert single._multi_variate_col_encoder(Xt) is Xt


@pytest.mark.parametrize("rows,cols", [(6, 2), (5, 2), (1, 2), (6, None)])
def test_regroup_per_target_rows(qe, rows, cols):
    est = qe.QuillTimeSeriesEstimator([("r", LinearRegression())], [0, 1], [0, 1])
    y = np.arange(rows * (cols or 1), dtype=float).reshape((rows, cols) if cols else (rows,))
    out = est._transformer_helper(y)
    W = rows // 2
    assert out.shape == (W, 2 * (cols or 1))
    for i in range(W):
        block = y[2 * i:2 * i + 2]
        np.testing.assert_array_equal(out[i], block.T.ravel() if cols else block)
    with pytest.raises(ZeroDivisionError):
        qe.QuillTimeSeriesEstimator([("r", LinearRegression())], [], [])._transformer_helper(y)


# -- fitting ------------------------------------------------------------------------------

def test_fit_keeps_look_back_history_and_look_ahead_means(qe, lt, table):
    table = table.copy()
    table[:-6, 2] = 1000.0      # older rows differ strongly from the kept ones
    est = flatten_estimator(qe, lt, features=[0, 2], targets=[0], lookback=6, pred_win=2,
                            look_ahead=[2], store_lookback_history=True)
    est.fit(table)
    np.testing.assert_array_equal(est.lookback_data_X, table[-6:])
    assert est.lookback_data_X is not table
    np.testing.assert_allclose(est.look_ahead_mean, np.full((2, 1), table[-6:, 2].mean()))
    plain = flatten_estimator(qe, lt).fit(table)
    assert not hasattr(plain, "lookback_data_X") and not hasattr(plain, "look_ahead_mean")
    short = flatten_estimator(qe, lt, lookback=6, store_lookback_history=True)
    short._store_lookback_history_X(table[:3])
    np.testing.assert_array_equal(short.lookback_data_X, table[:3])
    with pytest.raises(Exception) as exc:
        plain._store_lookback_history_X(table)
    assert message_id(exc) == "KORVEXTSLIBS0045E"


@pytest.mark.parametrize("rows,expected", [(7, 0), (8, 1), (14, 3)])
def test_default_split_takes_30_percent_of_window_rows(qe, lt, table, rows, expected):
    est = flatten_estimator(qe, lt, lookback=4).fit(table[:rows])   # rows - 4 windows
    assert est.cv.n_test_size == expected
    first = est.cv
    est.fit(table)
    assert est.cv is first


def test_preset_split_is_kept(qe, lt, table):
    est = flatten_estimator(qe, lt).set_cross_validation("mine")
    assert est.fit(table) is est and est.cv == "mine"


# -- prediction ----------------------------------------------------------------------

def test_forecast_uses_the_last_window(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[0, 1], lookback=5).fit(table)
    seen = []
    original = est.estimator.predict
    est.estimator.predict = lambda Xt: seen.append(Xt) or original(Xt)
    out = est.predict(table[:20])
    assert out.shape == (1, 2)
    assert len(seen) == 1 and seen[0].shape[0] == 1
    Xt, _ = est.steps[0][1].transform(np.vstack([table[15:20], np.zeros((1, 3))]))
    np.testing.assert_allclose(np.asarray(out, dtype=float), original(Xt).reshape(1, 2))


def test_forecast_input_checks(qe, lt, table):
    est = flatten_estimator(qe, lt, lookback=5).fit(table)
    with pytest.raises(Exception) as exc:
        est.predict(table[:3])
    from korvex_ts_libs.utils.messages.messages import Messages
    assert str(exc.value) == Messages.get_message("5", "3", message_id="KORVEXTSLIBS0047E")
    assert est.predict(table[:5]).shape == (1, 1)
    bad = table.copy()
    bad[4, 2] = np.nan
    for kind in (None, "sliding_window"):
        with pytest.raises(Exception) as exc:
            est.predict(bad, prediction_type=kind)
        assert message_id(exc) == "KORVEXTSLIBS0067E"
    inf = table.copy()
    inf[0, 2] = np.inf
    est.predict(inf)


@pytest.mark.parametrize("kind,rows", [
    (None, 1), ("forecast", 1), ("FORECAST", 1), ("Forecast", 1),
    ("sliding_window", 80), ("SLIDING_WINDOW", 80),
])
def test_prediction_types(qe, lt, table, kind, rows):
    est = flatten_estimator(qe, lt).fit(table)
    assert est.predict(table, prediction_type=kind).shape == (rows, 1)


def test_unknown_prediction_type(qe, lt, table):
    est = flatten_estimator(qe, lt).fit(table)
    with pytest.raises(Exception) as exc:
        est.predict(table, prediction_type="sliding")
    assert message_id(exc) == "KORVEXTSLIBS0046E" and "sliding" in str(exc.value)
    est.pred_win = 0
    with pytest.raises(Exception) as exc:
        est.predict(table, prediction_type="Sliding_Window")
    assert message_id(exc) == "KORVEXTSLIBS0046E" and "Sliding_Window" in str(exc.value)


def test_history_with_an_empty_look_back_list(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 2], targets=[0], look_ahead=[2], lookback=4,
                            store_lookback_history=True)
    est._store_lookback_history_X(table)
    kept_means = est.look_ahead_mean
    est.lookback_win = []                                  # no window rows at all
    est._store_lookback_history_X(table)
    assert est.lookback_data_X is None and est.look_ahead_mean is kept_means
    assert est._add_lookback_history_to_X(None) is None
    assert est._add_lookback_history_to_X(table) is table
    plain = flatten_estimator(qe, lt, lookback=4, store_lookback_history=True)
    plain._store_lookback_history_X(table)
    assert not hasattr(plain, "look_ahead_mean")           # no look-ahead columns


def test_forecast_from_stored_history(qe, lt, table):
    est = flatten_estimator(qe, lt, lookback=5, store_lookback_history=True).fit(table)
    from_history = est.predict()
    np.testing.assert_array_equal(from_history, est.predict(table))
    # the stored rows go in front of a short input
    np.testing.assert_array_equal(est.predict(table[:2]).shape, (1, 1))
    copy = est._add_lookback_history_to_X(None)
    copy[:] = 0
    assert est.lookback_data_X[0, 0] != 0
    with pytest.raises(Exception) as exc:
        est._add_lookback_history_to_X(table[:3, :2])
    assert message_id(exc) == "KORVEXTSLIBS0055E"


def test_look_ahead_rows(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 2], targets=[0], lookback=4, pred_win=3,
                            look_ahead=[2], store_lookback_history=True).fit(table)
    seen = []
    original = est._predict
    est._predict = lambda X: seen.append(X.copy()) or original(X)
    future = np.array([[7.0], [8.0], [9.0]])
    out = est.predict(table, supporting_features=np.matrix(future.T))
    assert out.shape == (3, 1)
    prepared = seen[-1]
    assert prepared.shape == (7, 3)
    np.testing.assert_array_equal(prepared[-3:, 2], [7.0, 8.0, 9.0])
    np.testing.assert_array_equal(prepared[-3:, :2], 0.0)     # NaN placeholders become 0
    est.predict(table)                                          # the stored means stand in
    np.testing.assert_allclose(seen[-1][-3:, 2], est.look_ahead_mean[:, 0])
    np.testing.assert_array_equal(seen[-1][-3:, :2], 0.0)


@pytest.mark.parametrize("pred_win,look_ahead,exogenous,text", [
    (3, [2], np.ones((4, 1)), "number of rows in exogenous cols should match with pred win."),
    (3, [2], np.ones((3, 2)), "exogenous cols not in proper format."),
    (3, [2], np.ones((4, 2)), "number of rows in exogenous cols should match with pred win."),
    (3, [2, 1], np.ones(3), "exogenous cols not in proper format."),
    (1, [2, 1], np.ones(2), "number of rows in exogenous cols should match with pred win."),
    (3, [2], np.array([1.0, 2.0, 3.0]), None),       # one column given as a vector
])
def test_add_exogenous_checks(qe, lt, pred_win, look_ahead, exogenous, text):
    est = flatten_estimator(qe, lt, features=[0, 2], targets=[0], pred_win=pred_win,
                            look_ahead=look_ahead)
    if text is None:
        out = est._add_exogenous_to_X(np.zeros((5, 3)), exogenous)
        np.testing.assert_array_equal(out[5:, 2], exogenous)
        return
    with pytest.raises(AssertionError, match=text):
        est._add_exogenous_to_X(np.ones((5, 3)), exogenous)


def test_add_exogenous_places_columns(qe, lt):
    est = flatten_estimator(qe, lt, features=[0], targets=[0], pred_win=3, look_ahead=[4, 1])
    ex = np.array([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]])
    out = est._add_exogenous_to_X(np.zeros((10, 6)), ex)
    assert out.shape == (13, 6)
    np.testing.assert_array_equal(out[-3:, 4], ex[:, 0])
    np.testing.assert_array_equal(out[-3:, 1], ex[:, 1])
    assert np.isnan(out[-3:, [0, 2, 3, 5]]).all()


@pytest.mark.parametrize("num,pad,kept", [(-1, 4, 6), (2, 8, 2), (8, 2, 6), (12, 0, 6)])
def test_sliding_window_null_padding(qe, lt, table, num, pad, kept):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[0, 1], lookback=4).fit(table)
    X = table[:10]                                 # 6 windows
    full = est._predict(X)
    out = est._predict(X, num)
    assert out.dtype == object and out.shape == (pad + kept, 2)
    assert all(v is None for v in out[:pad].ravel())
    np.testing.assert_allclose(out[pad:].astype(float), full[10 - kept:].astype(float))


def test_infinite_predictions_become_nan_not_null(qe, lt, table):
    est = flatten_estimator(qe, lt).fit(table)
    est.estimator.predict = lambda Xt: np.full(len(Xt), np.inf)
    out = est._predict(table[:10])
    assert out[0, 0] is None and np.isnan(out[-1, 0])


# -- multi-step ---------------------------------------------------------------------------

def test_multi_step_forecast_with_one_shot_horizon(qe, lt, table):
    # pred_win 3 with the default multistep_prediction_win: the whole horizon
    # comes from one window
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[0, 1], pred_win=3).fit(table)
    out = np.asarray(est.predict(table), dtype=float)
    assert out.shape == (3, 2)
    Xt, _ = est.steps[0][1].transform(np.vstack([table[-4:], np.zeros((3, 3))]))
    np.testing.assert_allclose(out, est.estimator.predict(Xt).reshape(3, 2))


def test_recursive_forecast_feeds_predictions_back(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[1, 0], lookback=4,
                            multistep_prediction_strategy="recursive",
                            multistep_prediction_win=3).fit(table)
    out = np.asarray(est.predict(table), dtype=float)
    assert out.shape == (3, 2)
    one = flatten_estimator(qe, lt, features=[0, 1], targets=[1, 0], lookback=4).fit(table)
    window = table[-4:].copy()
    for step in range(3):
        pred = np.asarray(one.predict(window), dtype=float)[0]
        np.testing.assert_allclose(out[step], pred)
        new = np.zeros((1, 3))
        new[0, 1], new[0, 0] = pred[0], pred[1]          # target columns [1, 0]
        window = np.vstack([window[1:], new])


def test_multioutput_forecast(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[0, 1], pred_win=4,
                            multistep_prediction_strategy="multioutput",
                            multistep_prediction_win=4).fit(table)
    out = est.predict(table)
    assert out.shape == (4, 2)
    np.testing.assert_allclose(np.asarray(out, float), np.asarray(est.predict(table[-10:]), float))


def test_multi_step_sliding_window_strategies(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[0, 1], pred_win=3,
                            multistep_prediction_strategy="multioutput").fit(table)
    np.testing.assert_array_equal(est.predict_multi_step_sliding_window(table),
                                  est.predict_sliding_window(table))
    for strategy in (None, "Recursive", "other"):
        est.multistep_prediction_strategy = strategy
        with pytest.raises(Exception) as exc:
            est.predict_multi_step_sliding_window(table)
        assert message_id(exc) == "KORVEXTSLIBS0051E"


def test_recursive_window_checks(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[1, 0], lookback=4,
                            multistep_prediction_strategy="recursive",
                            multistep_prediction_win=2).fit(table)
    for window, mid in [(table[:3], "KORVEXTSLIBS0048E"), (table[:4], "KORVEXTSLIBS0050E")]:
        with pytest.raises(Exception) as exc:
            est.predit_recursive_multi_step(window)
        assert message_id(exc) == mid
    est.pred_win = 2
    with pytest.raises(Exception) as exc:
        est.predit_recursive_multi_step(table[:4])
    assert message_id(exc) == "KORVEXTSLIBS0049E"


def test_recursive_sliding_window_runs_in_worker_processes(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[0, 1], lookback=4,
                            multistep_prediction_strategy="recursive",
                            multistep_prediction_win=3).fit(table)
    X = table[:10]                                    # 10 - 3 - 4 + 1 = 4 windows
    out = est.predict_multi_step_sliding_window(X)
    assert out.shape == (12, 2) and est.is_recursive_multi_step_sliding is False
    for w in range(4):
        expected = np.asarray(est.predict(X[w:w + 4]), dtype=float)
        np.testing.assert_allclose(np.asarray(out[3 * w:3 * w + 3], float), expected)
    empty = est.predict_multi_step_sliding_window(X[:6])
    assert empty.shape == (0, 2)


# -- scoring --------------------------------------------------------------------------

def test_score_compares_in_one_scale(qe, lt, table):
    est = flatten_estimator(qe, lt, data_transformation_scheme="log").fit(table)
    Xt, yt = est.steps[0][1].transform(est._input_data_transformation(table))
    expected = -np.mean(np.abs(est.estimator.predict(Xt) - yt))
    assert est.score(table) == pytest.approx(expected)
    seen = {}
    est.set_scoring(lambda reg, X, y, **kw: seen.update(reg=reg, rows=len(X), kw=kw) or 1.5)
    assert est.score(table, sample_weight=np.ones(76)) == 1.5
    assert seen["reg"] is est.estimator and seen["rows"] == 76 and "sample_weight" in seen["kw"]
    est.score(table)
    assert seen["kw"] == {}


# -- re-targeting ---------------------------------------------------------------------

@pytest.mark.parametrize("args,expected", [
    (([0, 1, 5], [0, 1], [3, 3, -1], 1), ([0, 1], [3, 3], [5])),
    (([0, 1], [0], 4, 1), ([0, 1], 4, [])),
    (([0, 1], [0], [3, 3, 3], 1), IndexError),          # more entries than feature columns
    (([0, 1], [0], [[1, 2], 3], 1), TypeError),         # a lag list cannot be compared with 0
    (([0], [0], [[1, 2], 3], 1), TypeError),            # compared before its column is read
])
def test_reset_feature_columns_and_lookback(qe, args, expected):
    est = qe.QuillTimeSeriesEstimator([("r", LinearRegression())], [0], [0])
    if isinstance(expected, type):
        with pytest.raises(expected):
            est._reset_fc_cols_and_lookback(*args)
    else:
        assert tuple(est._reset_fc_cols_and_lookback(*args)) == expected


def test_reset_refuses_look_ahead_target(qe):
    est = qe.QuillTimeSeriesEstimator([("r", LinearRegression())], [0], [0])
    with pytest.raises(AssertionError, match="feature col should not be part of target col."):
        est._reset_fc_cols_and_lookback([0, 1], [0, 1], [3, -1], 1)


def test_adjust_indices(qe, lt, table):
    est = flatten_estimator(qe, lt, features=[0, 1], targets=[0, 1]).fit(table)
    est._adjust_indices(target_columns=[2, 1], feature_columns=[1, 2])
    step = est.steps[0][1]
    assert step.target_col_index == [2, 1] and step.feature_col_index == [1, 2]
    est.transformer_steps.append(object())           # passed over
    est._adjust_indices([1, 2], [2, 1])
    exo = flatten_estimator(qe, lt, features=[0, 2], targets=[0], look_ahead=[2])
    with pytest.raises(RuntimeError, match="Should not call adjust_indices on an exogenous pipeline"):
        exo._adjust_indices([1], [1])
    assert exo.target_columns == [0]


# -- parameters and text form ---------------------------------------------------------

def test_get_params_before_and_after_fit(qe, lt, table):
    est = flatten_estimator(qe, lt)
    params = est.get_params()
    assert "estimator" not in params and params["lookback_win"] == 4
    clone(est)
    est.fit(table)
    for deep in (True, False):
        params = est.get_params(deep=deep)
        assert params["estimator"] is est.estimator and "steps" in params


def test_set_params(qe, lt, table):
    est = flatten_estimator(qe, lt).fit(table)
    value = [7]
    assert est.set_params(lookback_win=10, Flatten__pred_win=2, lr__fit_intercept=False,
                          other=value, nope__x=1) is est
    step = est.steps[0][1]
    assert est.lookback_win == 10 and step.lookback_win == 10 and step.pred_win == 2
    assert est.steps[1][1].fit_intercept is False
    assert est.other == [7] and getattr(est, "nope__x") == 1
    value.append(8)                     # the estimator keeps a copy
    assert est.other == [7]
    assert not hasattr(est, "Flatten__pred_win")
    est.set_params(lookback_window=6)
    assert step.lookback_win == 6 and est.lookback_window == 6
    new_steps = [("F2", lt.Flatten(feature_col_index=[0], target_col_index=[0])),
                 ("r2", LinearRegression())]
    est.set_params(steps=new_steps)
    assert list(est.named_steps) == ["F2", "r2"]
    assert est.set_params(attr="x") is est


class RecordingStep:
    """A step that records every set_params call."""

    def __init__(self):
        self.calls = []

    def set_params(self, **params):
        self.calls.append(params)
        return self


def test_set_params_hands_copies_to_steps_and_the_estimator(qe):
    first, last = RecordingStep(), RecordingStep()
    est = qe.QuillTimeSeriesEstimator([("a", first), ("b", last)], [0], [0])
    before = dict(vars(est))
    est.set_params()
    assert first.calls == [{}] and last.calls == [{}] and vars(est) == before
    nested, window = [1], [3, 4]
    est.set_params(a__inner__depth=nested, lookback_win=window, a__lookback_win=5)
    step_params, lookback_call = first.calls[-2], first.calls[-1]
    assert step_params == {"inner__depth": [1], "lookback_win": 5}
    assert step_params["inner__depth"] is not nested
    # the look-back handed to the first step is the caller's object itself ...
    assert lookback_call == {"lookback_win": window} and lookback_call["lookback_win"] is window
    # ... what the estimator stores is a copy: later changes to the caller's objects stay out
    window.append(5)
    nested.append(2)
    assert est.lookback_win == [3, 4] and step_params["inner__depth"] == [1]
    assert not hasattr(est, "a__lookback_win") and not hasattr(est, "a__inner__depth")


def test_text_form_strips_trailing_separator_characters(qe):
    est = qe.QuillTimeSeriesEstimator([("a", RecordingStep()), ("b", RecordingStep())], [0], [0],
                                      time_column="x,\n\t")
    assert str(est).endswith("\t\t\t\ttime_column=x)")


def test_text_form(qe, lt):
    est = flatten_estimator(qe, lt, data_transformation_scheme="log")
    text = str(est)
    assert text.startswith("QuillTimeSeriesEstimator(data_transformation_scheme=log,\n\t\t\t\t")
    assert text.endswith("time_column=-1)") and "estimator=" not in text
    names = [line.strip().split("=")[0] for line in text[len("QuillTimeSeriesEstimator("):].split(",\n")]
    assert names == sorted(names)


def test_display_transformations(qe, lt, table):
    est = flatten_estimator(qe, lt).fit(table)
    Xt, yt = est._display_transformations(table)
    ref = est.steps[0][1].transform(table)
    np.testing.assert_array_equal(Xt, ref[0])
    with pytest.raises(TypeError):
        flatten_estimator(qe, lt)._display_transformations(table)


@pytest.mark.parametrize("given,expected", [((10, 4), (12, 4)), ((10,), (12,)), ((10, 4, 9), (12, 4))])
def test_deep_learning_input_dimension_follows_the_window_width(qe, lt, table, given, expected):
    from scikeras.wrappers import KerasRegressor

    class Recording(KerasRegressor):
        def fit(self, X, y, **kwargs):
            self.seen_width_ = X.shape[1]
            return self

    reg = Recording(model=None, input_dimension=given)
    est = flatten_estimator(qe, lt, features=[0, 1, 2], targets=[0], lookback=4, regressor=reg)
    est.fit(table)
    assert reg.get_params()["input_dimension"] == expected and reg.seen_width_ == 12


def test_encoded_window_rows_reach_the_split_and_the_regressor(qe, lt, table):
    from scikeras.wrappers import KerasRegressor

    class Recording(KerasRegressor):
        def fit(self, X, y, **kwargs):
            self.seen_ = X.copy()
            return self

    reg = Recording(model=None, input_dimension=(1, 2))
    step = lt.DifferenceFlatten(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=4)
    est = qe.QuillTimeSeriesEstimator([("d", step), ("r", reg)], [0, 1], [0, 1], lookback_win=4,
                                      multivariate_column_encoding=True)
    est.fit(table)
    Xt = step.transform(table)[0]                  # one row per (window, target column)
    rows, width = Xt.shape[0], Xt.shape[1] + 2     # two code columns on the right
    assert reg.seen_.shape == (rows, width)
    np.testing.assert_array_equal(reg.seen_[:, :-2], Xt)
    np.testing.assert_array_equal(reg.seen_[:4, -2:], [[1, 0], [0, 1], [1, 0], [0, 1]])
    assert reg.get_params()["input_dimension"] == (width, 2)
    assert est.cv.n_test_size == int(rows * 0.3)


def test_input_dimension_of_other_regressors_is_left_alone(qe, lt, table):
    from sklearn.base import BaseEstimator

    class Plain(BaseEstimator):
        def __init__(self, input_dimension=(10, 4)):
            self.input_dimension = input_dimension

        def fit(self, X, y):
            return self

    reg = Plain()
    flatten_estimator(qe, lt, features=[0, 1, 2], regressor=reg).fit(table)
    assert reg.input_dimension == (10, 4)



@pytest.mark.parametrize("override", ["instance", "subclass"])
def test_a_replaced_fitted_test_still_decides_at_predict(qe, lt, table, override):
    """A fitted estimator whose __sklearn_is_fitted__ is replaced (on the
    object or in a subclass) is judged by the replacement, not by its state."""
    from sklearn.exceptions import NotFittedError

    model = flatten_estimator(qe, lt).fit(table)
    model.predict(table[-4:])  # fitted: no complaint
    if override == "instance":
        model.__sklearn_is_fitted__ = lambda: False
    else:
        model.__class__ = type("NeverFitted", (qe.QuillTimeSeriesEstimator,),
                               {"__sklearn_is_fitted__": lambda self: False})
    with pytest.raises(NotFittedError):
        model.predict(table[-4:])


@pytest.mark.parametrize("call", ["fit", "predict"])
@pytest.mark.parametrize("X, kind, text", [
    (None, TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    ({"a": [1, 2]}, TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    (3.0, TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    ("abc", TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    (np.zeros((20, 3, 1)), ValueError, "KORVEXTSLIBS1401E: X must have"),
    (np.array([["1.0", "a", "2"]] * 20, dtype=object), ValueError,
     "KORVEXTSLIBS1402E: X must hold numbers"),
])
def test_what_cannot_be_a_table_is_refused(qe, lt, table, call, X, kind, text):
    est = flatten_estimator(qe, lt)
    if call == "predict":
        est.fit(table)
        if X is None:  # None asks for a forecast from the kept rows: there are none
            text = "KORVEXTSLIBS1405E: X is None, but the estimator kept no look-back rows"
    with pytest.raises(kind, match="^" + text):
        getattr(est, call)(X)


def test_target_column_outside_the_table_is_refused(qe, lt, table):
    with pytest.raises(IndexError, match="^KORVEXTSLIBS1404E: target_col_index names column 9"):
        flatten_estimator(qe, lt, targets=(9,)).fit(table)


@pytest.mark.parametrize("name", ["FlattenAutoEnsembler", "DifferenceFlattenAutoEnsembler"])
@pytest.mark.parametrize("columns", [dict(feature_columns=3), dict(target_columns=None)])
def test_column_lists_that_are_not_lists_are_named_at_construction(qe, name, columns):
    args = {"feature_columns": [0], "target_columns": [0], "lookback_win": 4, "pred_win": 1,
            **columns}
    with pytest.raises(TypeError, match="^KORVEXTSLIBS1403E: " + next(iter(columns))):
        getattr(qe, name)(**args)
