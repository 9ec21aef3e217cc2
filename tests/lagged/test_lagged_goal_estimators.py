"""The windowed transformed-target regressor: configuration, the next-value
target, fitting, the prediction modes, future exogenous values and the
rolling predictions."""

import logging
import subprocess
import sys
import threading

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, StandardScaler

from korvex_ts_libs.sklearn.compact_lag_shapers import (
    SmallDataWindowExogenousTransformer,
    SmallDataWindowTransformer,
)
from korvex_ts_libs.sklearn.lagged_goal_estimators import (
    KorvexWindowTransformedTargetRegressor as Regressor,
    get_future_exogenous_input,
)

RNG = np.random.default_rng(3)
T = np.arange(90.0)
# A noisy trend-and-season target, a second target, and an exogenous ramp.
TABLE = np.column_stack([
    np.sin(T / 4) + 0.05 * T + RNG.normal(0, 0.05, 90),
    np.cos(T / 6) + RNG.normal(0, 0.05, 90),
    0.1 * T + RNG.normal(0, 0.01, 90),
])


def pipeline(*middle, lookback=4, estimator=None):
    return make_pipeline(SmallDataWindowTransformer(lookback_window=lookback), SimpleImputer(),
                         *middle, estimator or Ridge(alpha=0.1))


def model(features=(0, 1), targets=(0, 1), horizon=3, lookback=4, **kw):
    kw.setdefault("regressor", pipeline(lookback=lookback))
    return Regressor(feature_columns=list(features), target_columns=list(targets),
                     lookback_window=lookback, prediction_horizon=horizon, **kw)


def recursive_reference(fitted, table, features, horizon, n_targets):
    """Forecast by appending each prediction of the fitted pipeline (applied to
    the whole table, every step included) to the table and predicting again."""
    rows = table[:, features].copy()
    out = []
    for _ in range(horizon):
        nxt = np.asarray(fitted.regressor_.predict(rows)).reshape(len(rows), -1)[-1]
        out.append(nxt[:n_targets])
        rows = np.vstack([rows, nxt[:n_targets]])
    return np.array(out)


# ---------------------------------------------------------------------------
# configuration and the target function

def test_defaults():
    r = Regressor()
    assert (r.lookback_window, r.prediction_horizon, r.short_name, r.estimator_prediction_type,
            r.time_column, r.random_state) == (10, 1, "", "forecast", -1, 42)
    assert r.is_exogenous_pipeline_ is False and r.debug is False
    assert r.use_target_columns_ is True
    assert r.exogenous_imputer is None and r.forecasts_ is None and r.transformer is None
    assert repr(r) == "None" and r.get_estimators == [None]
    assert set(r.get_params()) == {
        "feature_columns", "target_columns", "regressor", "lookback_window",
        "prediction_horizon", "scaling_func", "inverse_scaling_func", "check_inverse",
        "short_name", "one_shot", "row_mean_center", "estimator_prediction_type",
        "time_column", "random_state"}


@pytest.mark.parametrize("features, targets, exogenous", [
    ([0, 1], [0], True), ([1, 0], [0, 1], False), ([0, 0, 1], [1, 0], False),
    ([0], [], False), (None, [0], False),
])
def test_exogenous_flag_follows_the_columns(features, targets, exogenous):
    r = Regressor(feature_columns=features, target_columns=targets)
    assert r.is_exogenous_pipeline_ is exogenous
    r._adjust_indices(target_columns=[0], feature_columns=[0, 2])
    assert r.is_exogenous_pipeline_ is True
    r.set_params(feature_columns=[0])
    assert r.is_exogenous_pipeline_ is False


@pytest.mark.parametrize("kw, error, match", [
    (dict(time_column=0), Exception, "KORVEXTSLIBS0058E"),
    (dict(time_column=None), Exception, "KORVEXTSLIBS0058E"),
    (dict(row_mean_center=True, feature_columns=[0, 1], target_columns=[0]), RuntimeError,
     "Row mean center is not supported"),
])
def test_construction_checks(kw, error, match):
    with pytest.raises(error, match=match):
        Regressor(**kw)


@pytest.mark.parametrize("y, expected", [
    ([[1.0], [2], [3], [4]], [[2.0], [3], [4], [3]]),
    ([[1.0, 10], [2, 20], [3, 60]], [[2.0, 20], [3, 60], [2.5, 40]]),
    # called directly with a gap: every missing next value is imputed
    ([[1.0], [np.nan], [3], [4]], [[3.5], [3], [4], [3.5]]),
])
def test_next_value_target(y, expected):
    # the last row has no next value: it holds the mean of its column's next values
    r = Regressor(prediction_horizon=5)
    np.testing.assert_array_equal(r.function(np.array(y)), expected)


def test_next_value_target_edges():
    r = Regressor()
    with pytest.warns(UserWarning):
        assert r.function(np.array([[1.0]])).shape == (1, 0)
    y = np.ones((3, 1))
    assert Regressor(row_mean_center=True).function(y) is y and r.inverse_function(y) is y


def test_column_selectors():
    r = Regressor(feature_columns=[2, 0], target_columns=[1])
    np.testing.assert_array_equal(r._input_data_transformation(TABLE), TABLE[:, [2, 0]])
    np.testing.assert_array_equal(r._output_data_transformation(TABLE), TABLE[:, [1]])
    assert Regressor()._input_data_transformation(TABLE) is TABLE


# ---------------------------------------------------------------------------
# fitting

@pytest.mark.parametrize("rows, lookback", [(90, 4), (12, 10), (3, 4)])
def test_fit_learns_from_every_row_with_a_known_next_value(rows, lookback):
    # Every row but the last (it has no next value) is learnt from; the first
    # rows' windows reach before the table and the imputer fills their gaps.
    table = TABLE[:rows]
    r = model(lookback=lookback,
              regressor=pipeline(lookback=lookback, estimator=LinearRegression())).fit(table)
    Xw = SmallDataWindowTransformer(lookback_window=lookback).transform(table[:, :2])
    direct = make_pipeline(SimpleImputer(), LinearRegression()).fit(Xw[:-1], table[1:, :2])
    np.testing.assert_allclose(r.regressor_.steps[1][1].statistics_, direct[0].statistics_)
    np.testing.assert_allclose(r.regressor_.steps[-1][1].coef_, direct[-1].coef_, atol=1e-12)
    assert r.regressor_.steps[-1][1].n_features_in_ == direct[-1].n_features_in_
    with pytest.raises(ValueError, match="KORVEXTSLIBS0447E"):
        model().fit(TABLE[:1])
    gappy = TABLE.copy()
    gappy[40, 1] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        model().fit(gappy)


@pytest.mark.parametrize("features, targets, middle", [
    ((0, 1), (0, 1), ()),
    ((0,), (0,), (StandardScaler(),)),
    ((1, 0), (1, 0), (StandardScaler(), FunctionTransformer(np.negative))),
])
def test_forecast_rolls_the_whole_pipeline(features, targets, middle):
    r = model(features, targets, horizon=5, regressor=pipeline(*middle)).fit(TABLE)
    expected = recursive_reference(r, TABLE, list(features), 5, len(targets))
    np.testing.assert_allclose(r.forecasts_, expected, rtol=1e-10)
    assert r.forecasts_.shape == (5, len(targets))


def test_columns_filled_in_and_half_specified():
    r = Regressor(regressor=pipeline(lookback=3), lookback_window=3).fit(TABLE[:, :2])
    assert r.feature_columns == [0, 1] and r.target_columns is r.feature_columns
    # a time column set after construction is left out
    r = Regressor(regressor=pipeline(lookback=3), lookback_window=3)
    r.time_column = 2
    r.fit(np.column_stack([TABLE, TABLE[:, 0]]))
    assert r.feature_columns == [0, 1, 3] and r.target_columns is r.feature_columns
    assert r.forecasts_.shape == (1, 3)
    with pytest.raises(ValueError, match="they must both be specified"):
        Regressor(feature_columns=[1, 2], regressor=pipeline()).fit(TABLE)


def test_cached_rows_and_forecast_are_owned_copies():
    table = TABLE.copy()
    r = model().fit(table)
    first = r.predict()
    table[:] = 0
    np.testing.assert_allclose(r.predict(), first)
    first[:] = 0
    assert not np.allclose(r.predict(), 0)
    short = TABLE[:5].copy()
    whole = model(lookback=6, regressor=pipeline(lookback=2)).fit(short)
    assert whole.cached_last_window_train_set_ is not short
    np.testing.assert_array_equal(whole.cached_last_window_train_set_, short)


# ---------------------------------------------------------------------------
# prediction

def test_modes_agree():
    r = model(horizon=3).fit(TABLE[:80])
    new = TABLE[80:85]
    rowwise = r.predict(new, prediction_type="rowwise")
    assert rowwise.shape == (5, 3, 2)
    np.testing.assert_allclose(rowwise[-1], r.predict(new))
    two_d = r.predict(np.vstack([r.cached_last_window_train_set_, new]),
                      prediction_type="rowwise_2d")
    np.testing.assert_allclose(two_d[-1].reshape(3, 2), rowwise[-1])
    assert r.predict(new[:0]).shape == (3, 2)
    r.estimator_prediction_type = "rowwise"
    assert r.predict(new).shape == (5, 3, 2)


@pytest.mark.parametrize("call, error, match", [
    (lambda r: r.predict(prediction_type="Forecast"), ValueError, r"KORVEXTSLIBS0011E.*'Forecast'"),
    (lambda r: r.predict(prediction_type="forecast_"), ValueError, "KORVEXTSLIBS0011E"),
    (lambda r: r.predict(prediction_type="rolling"), ValueError, "KORVEXTSLIBS0011E"),
    (lambda r: r.predict(np.full((2, 3), np.nan)), Exception, "KORVEXTSLIBS0067E"),
    (lambda r: r.predict(np.zeros((2, 4))), Exception, "KORVEXTSLIBS0055E"),
    (lambda r: r.predict_rowwise(None), ValueError, "KORVEXTSLIBS0012E"),
    (lambda r: r.predict_rowwise(np.zeros((2, 4))), ValueError, "KORVEXTSLIBS0445E"),
])
def test_prediction_errors(call, error, match):
    with pytest.raises(error, match=match):
        call(model().fit(TABLE))


def test_nan_outside_the_feature_columns_is_accepted():
    r = model().fit(TABLE)
    new = TABLE[-6:].copy()
    new[:, 2] = np.nan
    new[0, 0] = np.inf
    assert r.predict(new[:, :]).shape == (3, 2)


@pytest.mark.parametrize("call", [
    lambda r: r.predict(), lambda r: r.predict_forecast(), lambda r: r.predict_rowwise(TABLE),
])
def test_not_fitted(call):
    with pytest.raises(NotFittedError):
        call(model())


def test_caller_rows_untouched_and_threads_share_a_model():
    r = model(horizon=4).fit(TABLE[:60])
    inputs = [TABLE[60 + k:70 + k].copy() for k in range(6)]
    copies = [x.copy() for x in inputs]
    expected = [r.predict(x) for x in inputs]
    got = [None] * len(inputs)

    def run(k):
        for _ in range(10):
            got[k] = r.predict(inputs[k])

    threads = [threading.Thread(target=run, args=(k,)) for k in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for e, g, x, c in zip(expected, got, inputs, copies):
        np.testing.assert_allclose(g, e)
        np.testing.assert_array_equal(x, c)


def test_debug_lines(capsys):
    r = model(horizon=2).fit(TABLE)
    capsys.readouterr()
    r.debug = True
    r.predict(TABLE[-5:])
    lines = [line for line in capsys.readouterr().out.splitlines() if line.split(" ")[0]
             in ("targets:", "exogenous:", "Xt:", "yt")]
    labels = [line.split(" ")[0] for line in lines]
    assert labels[:2] == ["targets:", "exogenous:"] and labels[2:].count("yt") == 2


# ---------------------------------------------------------------------------
# exogenous models and future exogenous values

@pytest.fixture
def exogenous():
    return model(features=(0, 2), targets=(0,), horizon=4).fit(TABLE[:80])


def test_exogenous_forecast_uses_known_future_values(exogenous):
    assert exogenous.is_exogenous_pipeline_
    assert exogenous.exogenous_imputer is not None
    future = TABLE[80:84, [2]]
    with_future = exogenous.predict(supporting_features=future)
    np.testing.assert_allclose(with_future, exogenous.predict(supporting_features=future[:4]))
    # Extra rows are dropped; missing later rows are imputed.
    assert not np.allclose(exogenous.predict(), with_future)
    with pytest.raises(ValueError, match="KORVEXTSLIBS0090E"):
        exogenous.predict(supporting_features=[[1.0]] * 4)


@pytest.mark.parametrize("rows, cols", [(3, 1), (5, 1), (4, 2), (4, 0)])
def test_future_values_of_the_wrong_shape_are_left_out(exogenous, caplog, rows, cols):
    # Only a block of one row per step and one column per exogenous column is
    # used; any other is reported and the forecast goes on without it.
    block = np.full((rows, cols), 5.0)
    with caplog.at_level(logging.WARNING, logger="korvex_ts_libs.sklearn.lagged_goal_estimators"):
        assert exogenous._check_future_exogenous(block) is False
        np.testing.assert_array_equal(exogenous.predict(supporting_features=block),
                                      exogenous.predict())
    assert caplog.text.count("KORVEXTSLIBS0008W") == 2
    assert exogenous._check_future_exogenous(TABLE[80:84, [2]]) is True


def test_exogenous_rolling_matches_the_window_walk(exogenous):
    # One step ahead from every row: the pipeline applied to each window.
    r = model(features=(0, 2), targets=(0,), horizon=1).fit(TABLE[:80])
    rows = TABLE[70:80][:, [0, 2]]
    got = r._predict_rolling_exog(rows)[:, 0]
    direct = r.regressor_.predict(rows)
    np.testing.assert_allclose(got[4:], direct[4:])


def test_look_ahead_window_transformer():
    look = make_pipeline(SmallDataWindowExogenousTransformer(lookback_window=4,
                                                             lookahead_columns=[1]),
                         SimpleImputer(), Ridge(alpha=0.1))
    r = model(features=(0, 2), targets=(0,), horizon=3, regressor=look).fit(TABLE[:80])
    out = r.predict(supporting_features=TABLE[80:83, [2]])
    assert out.shape == (3, 1) and np.isfinite(out).all()


def test_supporting_features_on_a_plain_model_are_ignored(caplog):
    r = model().fit(TABLE)
    with caplog.at_level(logging.WARNING, logger="korvex_ts_libs.sklearn.lagged_goal_estimators"):
        np.testing.assert_allclose(r.predict(supporting_features=np.ones((3, 1))), r.predict())
    assert "KORVEXTSLIBS0008W" in caplog.text


@pytest.mark.parametrize("supporting, rows", [(None, 0), (np.zeros((0, 1)), 0),
                                               (np.array([[7.0], [8.0]]), 2),
                                               (np.arange(10.0).reshape(-1, 1) + 100, 3)])
def test_future_exogenous_input(supporting, rows):
    imputer = SimpleImputer().fit(np.array([[1.0], [3.0]]))
    out = get_future_exogenous_input(imputer, supporting, np.array([[1.0, 5], [3, 6]]), [0], 3)
    assert out.shape == (3, 1)
    np.testing.assert_allclose(out[:rows, 0], np.asarray(supporting)[:rows, 0] if rows else [])
    np.testing.assert_allclose(out[rows:, 0], 2.0)


WIDTH_CHECK = """
import numpy as np
from sklearn.impute import SimpleImputer
from korvex_ts_libs.sklearn.lagged_goal_estimators import get_future_exogenous_input
imputer = SimpleImputer().fit(np.array([[1.0], [3.0]]))
for block in (np.zeros((3, 2)), np.zeros(3)):
    try:
        get_future_exogenous_input(imputer, block, np.zeros((2, 2)), [0], 3)
    except AssertionError as e:
        assert isinstance(e, ValueError)
        assert str(e) == "supporting_features provided, but supporting_features.shape[1] is incorrect"
    else:
        raise SystemExit("not refused")
"""


@pytest.mark.parametrize("flags", [[], ["-O"]])
def test_future_exogenous_input_width(flags):
    # An AssertionError that is also a ValueError, also when assertions are off.
    done = subprocess.run([sys.executable, *flags, "-c", WIDTH_CHECK], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr + done.stdout


# ---------------------------------------------------------------------------
# the row-mean-centred configuration

def centred(horizon=3):
    return model(horizon=horizon, lookback=6, row_mean_center=True,
                 regressor=make_pipeline(Ridge(alpha=0.1)))


def test_row_mean_centred_forecast():
    r = centred(horizon=40).fit(TABLE)
    assert r.forecasts_.shape == (40, 2) and np.isfinite(r.forecasts_).all()
    rows = r.predict(TABLE[-5:], prediction_type="rowwise")
    assert rows.shape == (5, 40, 2)
    np.testing.assert_allclose(rows[-1], r.predict(TABLE[-5:]))
    with pytest.raises(ValueError, match="KORVEXTSLIBS0013E"):
        model(row_mean_center=True).fit(TABLE)


def test_recursive_rolling_keeps_the_callers_rows():
    r = centred().fit(TABLE)
    Xw = np.array([[1.0, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60]])
    before = Xw.copy()
    out = r._predict_rolling_recursive(X=Xw, model=r.regressor_.steps[-1][1],
                                       remaining_prediction_horizon=3)
    assert out.shape == (1, 6)
    np.testing.assert_array_equal(Xw, before)
    one = r._predict_rolling_recursive(X=Xw, model=r.regressor_.steps[-1][1],
                                       remaining_prediction_horizon=-2)
    np.testing.assert_allclose(one, out[:, :2])


def test_values_too_large_for_the_pipeline_are_named():
    # Finite values whose squares overflow: the pipeline's own error would speak
    # of infinities or NaN.
    with pytest.raises(ValueError, match="KORVEXTSLIBS0455E: The values of the training table "
                                         "are too large") as info:
        model().fit(TABLE * 1e300)
    assert info.value.__cause__ is not None
    # the same values scaled down fit
    assert np.isfinite(model().fit(TABLE * 1e100).forecasts_).all()


def test_check_inverse_warns_and_fitting_goes_on():
    with pytest.warns(UserWarning, match="not strictly inverse"):
        r = model(check_inverse=True).fit(TABLE)
    np.testing.assert_allclose(r.forecasts_, model().fit(TABLE).forecasts_)


@pytest.mark.parametrize("make, X, kind, text", [
    (model, {"a": [1, 2]}, TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    (model, "abc", TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    (model, TABLE.reshape(90, 3, 1), ValueError, "KORVEXTSLIBS1401E: X must have"),
    (model, TABLE.astype(str).astype(object) + "x", ValueError, "KORVEXTSLIBS1402E: X must hold"),
    (lambda: model(features=(0, 5)), TABLE, IndexError, "KORVEXTSLIBS1404E: feature_columns"),
    (lambda: model(targets=(3,)), TABLE, IndexError, "KORVEXTSLIBS1404E: target_columns"),
    (lambda: Regressor(feature_columns=1, target_columns=1, regressor=pipeline()), TABLE,
     TypeError, "KORVEXTSLIBS1403E: feature_columns"),
    (lambda: model(horizon=0), TABLE, ValueError, "KORVEXTSLIBS0452E: prediction_horizon"),
    (lambda: model(horizon=2.0), TABLE, ValueError, "KORVEXTSLIBS0452E: prediction_horizon"),
])
def test_fit_refuses_bad_tables_and_settings(make, X, kind, text):
    with pytest.raises(kind, match="^" + text):
        make().fit(X)


@pytest.mark.parametrize("X, kind, text", [
    ({"a": [1, 2]}, TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    (3.0, TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    (TABLE.reshape(90, 3, 1), ValueError, "KORVEXTSLIBS1401E: X must have"),
])
def test_predict_refuses_what_is_not_a_table(X, kind, text):
    fitted = model().fit(TABLE)
    with pytest.raises(kind, match="^" + text):
        fitted.predict(X)
