"""KavoForecaster: configuration, fitting, forecasting and prediction bands."""

import pickle

import numpy as np
import pandas as pd
import pytest
from scipy.stats import norm
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

from korvex_ts_libs.quill.estimators.chronoseq.models.base import QuillTimeSeriesForecaster
from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import (
    GeneralizedDifferenceRegressor,
    GeneralizedMeanRegressor,
    KavoForecaster,
    MeanEstimator,
    PolyEstimator,
    TrendEstimator,
)
from kavo_cases import Recorder, Relay, seasonal

PARAMS = ["time_column", "feature_columns", "target_columns", "trend", "residual",
          "lookback_win", "prediction_win"]


@pytest.fixture
def fitted():
    return KavoForecaster(lookback_win=12).fit(seasonal(120).reshape(-1, 1))


# ---------------------------------------------------------------- configuration

def test_default_configuration():
    a, b = KavoForecaster(), KavoForecaster()
    assert isinstance(a, QuillTimeSeriesForecaster)
    assert [a.get_params()[p] for p in PARAMS] == [-1, [0], [0], "Linear", "Linear", "auto", 12]
    assert a.i_lookback_win == "auto"
    assert a.feature_columns is b.feature_columns and a.target_columns is b.target_columns
    assert a.feature_columns is not a.target_columns
    assert KavoForecaster.__doc__.startswith("Trend-to-Residual Multi-Step Singal Predictor.")


@pytest.mark.parametrize("lookback, working", [(24, 24), ("Auto", "Auto"), (0, 0)])
def test_lookback_stored_unchanged(lookback, working):
    f = KavoForecaster(lookback_win=lookback)
    assert f.lookback_win == lookback and f.i_lookback_win == working


def test_non_integer_lookback_fails_at_fit_with_type_error(series):
    for bad in ["Auto", 12.0]:
        with pytest.raises(TypeError):
            KavoForecaster(lookback_win=bad).fit(series.reshape(-1, 1))


@pytest.mark.parametrize(
    "trend, residual, message",
    [("linear", "Linear", "KORVEXTSLIBS0038E"), (None, "Linear", "KORVEXTSLIBS0038E"),
     ("Mean", "Ridge", "KORVEXTSLIBS0039E"), ("Poly", None, "KORVEXTSLIBS0039E")],
)
def test_unknown_model_names_fail_at_fit(series, trend, residual, message):
    f = KavoForecaster(trend=trend, residual=residual, lookback_win=3)
    with pytest.raises(Exception, match=message) as info:
        f.fit(series.reshape(-1, 1))
    assert type(info.value) is Exception
    assert not hasattr(f, "residual_model")
    if message.endswith("39E"):  # the trend model was settled first
        assert type(f.trend_model).__name__ == f"{trend}Estimator"


@pytest.mark.parametrize(
    "trend, residual, trend_cls, residual_cls",
    [("Linear", "Linear", TrendEstimator, LinearRegression),
     ("Poly", "Difference", PolyEstimator, GeneralizedDifferenceRegressor),
     ("Mean", "GeneralizedMean", MeanEstimator, GeneralizedMeanRegressor)],
)
def test_model_choice(series, trend, residual, trend_cls, residual_cls):
    f = KavoForecaster(trend=trend, residual=residual, lookback_win=4).fit(series.reshape(-1, 1))
    assert type(f.trend_model) is trend_cls and type(f.residual_model) is residual_cls
    if trend == "Poly":
        assert f.trend_model.degree == 2
    first = f.trend_model
    f.fit(series.reshape(-1, 1))
    assert f.trend_model is not first  # every fit makes new models


def test_add_artificial_time_column():
    f = KavoForecaster()
    f.X = pd.DataFrame({"Singal": [3.0, 1.0, 4.0, 1.0]})
    f._add_artifical_time_column()
    assert f.X["row_number"].tolist() == [0, 1, 2, 3] == f.X["time"].tolist()
    assert (f.maxT, f.minT, f.deltaT) == (3, 0, 1)
    assert isinstance(f.maxT, np.integer)
    f.X = pd.DataFrame({"Singal": [3.0]})
    f._add_artifical_time_column()
    assert f.maxT == f.minT == 0


def test_setstate_fills_what_older_objects_lack(fitted):
    state = dict(fitted.__getstate__())
    for name in ("time_column", "feature_columns", "target_columns"):
        del state[name]
    old = KavoForecaster.__new__(KavoForecaster)
    old.__setstate__(state)
    assert (old.time_column, old.feature_columns, old.target_columns) == (-1, None, None)
    np.testing.assert_allclose(old.predict(), fitted.predict())
    kept = KavoForecaster.__new__(KavoForecaster)
    kept.__setstate__(dict(fitted.__getstate__(), feature_columns=None))
    assert kept.feature_columns is None


def test_clone_pickle_and_params(fitted):
    params = fitted.get_params()
    assert params["feature_columns"] is KavoForecaster().feature_columns  # unchanged by fit
    restored = pickle.loads(pickle.dumps(fitted))
    np.testing.assert_array_equal(restored.predict(), fitted.predict())
    np.testing.assert_array_equal(restored.predict_interval(), fitted.predict_interval())
    twin = clone(fitted)
    assert twin.get_params() == params and not hasattr(twin, "trend_model")
    np.testing.assert_array_equal(twin.fit(seasonal(120).reshape(-1, 1)).predict(), fitted.predict())
    f = KavoForecaster().set_params(lookback_win=7, trend="Poly")
    assert f.lookback_win == 7 and f.trend == "Poly"
    f.fit(seasonal(60).reshape(-1, 1))
    assert f.i_lookback_win == 7 and len(f.X_col) == 7


def test_forecasters_with_default_residual_wrappers_do_not_share_coefficients():
    a = KavoForecaster(residual="Difference", lookback_win=3).fit(seasonal(80).reshape(-1, 1))
    alone = a.predict()
    b = KavoForecaster(residual="Difference", lookback_win=3)
    b.fit((np.cos(np.arange(80) / 3.0) * 10).reshape(-1, 1))
    np.testing.assert_array_equal(a.predict(), alone)
    assert a.residual_model.model is not b.residual_model.model


# ---------------------------------------------------------------------- fitting

@pytest.mark.parametrize("trend", ["Linear", "Poly", "Mean"])
@pytest.mark.parametrize("residual", ["Linear", "Difference", "GeneralizedMean"])
def test_every_pairing_forecasts_a_seasonal_line_exactly(trend, residual):
    f = KavoForecaster(trend=trend, residual=residual, lookback_win=12)
    f.fit(seasonal(120).reshape(-1, 1))
    np.testing.assert_allclose(f.predict(prediction_win=30), seasonal(30, start=120), atol=1e-7)
    assert f.res_res_stdev < 1e-7


@pytest.mark.parametrize(
    "trend, signal",
    [("Linear", lambda t: 4.0 - 0.25 * t), ("Poly", lambda t: 1 + 0.5 * t - 0.02 * t * t),
     ("Mean", lambda t: 9.0 + 0 * t)],
)
def test_trend_stage_fits_its_shape_exactly(trend, signal):
    t = np.arange(50.0)
    f = KavoForecaster(trend=trend, lookback_win=2).fit(signal(t).reshape(-1, 1))
    assert f.trend_res_stdev < 1e-9
    np.testing.assert_allclose(f.predict(prediction_win=5), signal(np.arange(50.0, 55.0)), atol=1e-8)


def test_mean_trend_tracks_the_signal_level():
    f = KavoForecaster(trend="Mean", lookback_win=3).fit(np.full((40, 1), 7.5))
    assert f.trend_model.z == pytest.approx(7.5)
    np.testing.assert_allclose(f.predict(), 7.5, atol=1e-8)


@pytest.mark.parametrize("lookback, names", [(1, ["Trend_Res"]), (0, ["Trend_Res"]),
                                             (3, ["Trend_Res", "Trend_Res_1", "Trend_Res_2"])])
def test_lag_columns_and_lookup(series, lookback, names):
    f = KavoForecaster(lookback_win=lookback).fit(series.reshape(-1, 1))
    assert f.X_col == names
    res = series - f.trend_model.predict(np.arange(120).reshape(-1, 1))
    np.testing.assert_allclose(f.predict_lookup, res[::-1][: len(names)])
    assert list(f.X.columns) == ["Singal"] and len(f.X) == 120
    assert f.data_shape == (120, 1) and f.maxT == 119


def test_residual_training_rows_pair_lags_with_the_next_residual(series, monkeypatch):
    relay = Relay(LinearRegression())
    f = KavoForecaster(lookback_win=3)
    init = KavoForecaster._pre_fit_initialize

    def with_relay(self):
        init(self)
        self.residual_model = relay

    monkeypatch.setattr(KavoForecaster, "_pre_fit_initialize", with_relay)
    f.fit(series.reshape(-1, 1))
    design = relay.seen[0]
    res = series - f.trend_model.predict(np.arange(120).reshape(-1, 1))
    assert design.shape == (117, 3)  # n - L rows: working rows 2 .. 118
    np.testing.assert_allclose(design[0], [res[2], res[1], res[0]])
    np.testing.assert_allclose(design[-1], [res[118], res[117], res[116]])


def test_auto_lookback_detects_each_series_anew():
    f = KavoForecaster()
    f.fit(seasonal(120, period=12).reshape(-1, 1))
    assert f.i_lookback_win == 12 and len(f.predict_lookup) == 12
    f.fit(np.random.default_rng(3).normal(size=(120, 1)))
    assert f.i_lookback_win == 5 and len(f.X_col) == 5
    f.fit(seasonal(140, period=7).reshape(-1, 1))
    assert f.i_lookback_win == 7


def test_exogenous_configuration():
    rng = np.random.default_rng(0)
    X = np.c_[seasonal(60), rng.normal(size=60), rng.normal(size=60)]
    X[-1, 2] = np.nan
    f = KavoForecaster(feature_columns=[0, 2, 1], target_columns=[0], lookback_win=4,
                       prediction_win=6).fit(X)
    assert f.exo_cols == [1, 2] == f.eX_idx_
    assert f.eX_name_ == ["e_1", "e_2"] and f.mdl_eX_name_ == ["e_1_xy", "e_2_xy"]
    assert f.exo_mean.shape == (6, 2)
    np.testing.assert_allclose(f.exo_mean, np.tile(np.nanmean(X[-4:, 1:], axis=0), (6, 1)))
    assert list(f.eX_.columns) == ["e_1", "e_2", "e_1_xy", "e_2_xy"]
    assert f.jointX_eX.columns[0] == "Singal" and "Trend_Res_3" in f.jointX_eX
    # A second fit without feature columns leaves the exogenous state alone.
    f.set_params(feature_columns=None).fit(X[:, 0])
    assert f.exo_cols == [1, 2]


def test_default_columns_give_an_empty_exogenous_part(series):
    f = KavoForecaster(lookback_win=2).fit(series.reshape(-1, 1))
    assert f.exo_cols == [] and not hasattr(f, "exo_mean")
    assert f.eX_.shape == (120, 0) and f.mdl_eX_name_ == []
    g = KavoForecaster(feature_columns=None, lookback_win=2).fit(series)
    assert not hasattr(g, "exo_cols")
    np.testing.assert_allclose(g.predict(), f.predict())


def test_next_step_exogenous_values_drive_the_residual():
    rng = np.random.default_rng(1)
    n = 200
    t = np.arange(n)
    basis = np.c_[np.ones(n), t]
    raw = rng.normal(size=n)
    # Orthogonal to the time line, so the trend stage recovers the line exactly.
    driver = raw - basis @ np.linalg.lstsq(basis, raw, rcond=None)[0]
    y = 2.0 + 0.1 * np.arange(n) + 3.0 * driver
    f = KavoForecaster(feature_columns=[0, 1], lookback_win=1).fit(np.c_[y, driver])
    future = rng.normal(size=(5, 1))
    expected = 2.0 + 0.1 * np.arange(n, n + 5) + 3.0 * future.ravel()
    np.testing.assert_allclose(f.predict(supporting_features=future, prediction_win=5), expected,
                               atol=1e-8)


@pytest.mark.parametrize("rows, lookback", [(2, 1), (3, 1), (4, 2)])
def test_too_few_rows_for_a_spread_give_missing_spreads_not_a_crash(rows, lookback):
    y = np.arange(rows, dtype=float).reshape(-1, 1) * 2.0
    f = KavoForecaster(lookback_win=lookback).fit(y)
    assert np.isnan(f.res_res_stdev)
    if rows == 2:
        assert np.isnan(f.trend_res_stdev)
    np.testing.assert_allclose(f.predict(prediction_win=2), [2.0 * rows, 2.0 * rows + 2], atol=1e-9)
    assert np.isnan(f.predict_interval(prediction_win=2)).all()


def test_series_too_short_for_the_lookback_is_refused(series):
    with pytest.raises(ValueError):
        KavoForecaster(lookback_win=5).fit(series[:5].reshape(-1, 1))
    with pytest.raises(ValueError):
        KavoForecaster(residual="Difference", lookback_win=1).fit(series.reshape(-1, 1))


def test_constant_signal_survives_the_zero_guards():
    f = KavoForecaster(lookback_win=3).fit(np.full((30, 1), 4.0))
    assert np.abs(f.predict_lookup).max() < 1e-9
    np.testing.assert_allclose(f.predict(), 4.0, atol=1e-6)


@pytest.mark.parametrize("signal, guarded", [
    (np.full(20, 4.0), True),                    # every cell exactly 0: first guard
    (4.0 + 1e-13 * np.arange(20.0), True),       # every cell negligible, sum not 0: second guard
    (seasonal(20), False),                       # ordinary residuals: untouched
])
def test_zero_guards_of_the_residual_training_table(signal, guarded, monkeypatch):
    recorder = Recorder()
    init = KavoForecaster._pre_fit_initialize

    def with_recorder(self):
        init(self)
        self.residual_model = recorder

    monkeypatch.setattr(KavoForecaster, "_pre_fit_initialize", with_recorder)
    f = KavoForecaster(trend="Mean", lookback_win=2).fit(signal.reshape(-1, 1))
    assert recorder.x.shape == (18, 2) and recorder.y.shape == (18,)
    res = signal - f.trend_model.predict(np.arange(20).reshape(-1, 1))
    if guarded:
        assert (recorder.x == 1e-10).all() and (recorder.y == 1e-10).all()
    else:
        np.testing.assert_array_equal(recorder.x, np.c_[res[1:19], res[0:18]])
        np.testing.assert_array_equal(recorder.y, res[2:])
    # The lag vector forecasts start from is read before the guards.
    np.testing.assert_array_equal(f.predict_lookup, res[::-1][:2])


def test_missing_exogenous_value_drops_only_its_training_row(monkeypatch):
    rng = np.random.default_rng(4)
    X = np.c_[seasonal(40), rng.normal(size=40)]
    X[10, 1] = np.nan
    f = KavoForecaster(feature_columns=[0, 1], lookback_win=2).fit(X)
    assert np.isfinite(f.res_res_stdev) and np.isfinite(f.predict()).all()
    relay = Relay(LinearRegression())
    init = KavoForecaster._pre_fit_initialize

    def with_relay(self):
        init(self)
        self.residual_model = relay

    monkeypatch.setattr(KavoForecaster, "_pre_fit_initialize", with_relay)
    f.fit(X)
    design = relay.seen[0]
    # Working rows 1 .. 38 pair with the next row's exogenous value; row 9 loses its own.
    kept = [r for r in range(1, 39) if r != 9]
    assert design.shape == (37, 3)
    np.testing.assert_array_equal(design[:, 2], X[np.array(kept) + 1, 1])


# ------------------------------------------------------------------ forecasting

def test_forecast_continues_the_time_index(fitted):
    assert fitted.predict().shape == (12,)
    assert fitted.predict(prediction_win=0).shape == (0,)
    np.testing.assert_allclose(fitted.predict(), seasonal(12, start=120), atol=1e-8)
    new = seasonal(10, start=120).reshape(-1, 1)
    np.testing.assert_allclose(fitted.predict(new, prediction_win=5), seasonal(5, start=130),
                               atol=1e-8)
    np.testing.assert_array_equal(fitted.predict(np.empty((0, 1))), fitted.predict())


def test_forecast_reads_only(fitted):
    before = fitted.predict()
    lookup = list(fitted.predict_lookup)
    fitted.predict(np.ones((7, 1)))
    fitted.predict_interval(np.ones((7, 1)))
    assert fitted.predict_lookup == lookup and fitted.maxT == 119 and len(fitted.X) == 120
    np.testing.assert_array_equal(fitted.predict(), before)


def test_predicted_residual_becomes_the_newest_lag():
    f = KavoForecaster(lookback_win=3).fit(seasonal(60).reshape(-1, 1))
    relay = Relay(f.residual_model)
    f.residual_model = relay
    f.predict_lookup = [0.5, 0.2, -0.1]
    f.predict(prediction_win=2)
    first, second = relay.seen
    np.testing.assert_array_equal(first, [[0.5, 0.2, -0.1]])
    r0 = relay.inner.predict(first)[0]
    np.testing.assert_allclose(second, [[r0, 0.5, 0.2]])


@pytest.mark.parametrize("kind", ["forecast", None, "Sliding", "sliding_window", "other"])
def test_prediction_types_that_forecast(fitted, kind):
    np.testing.assert_array_equal(fitted.predict(np.ones((20, 1)), prediction_type=kind),
                                  fitted.predict(np.ones((20, 1))))


def test_sliding_prediction_type(fitted, series):
    new = seasonal(20, start=120).reshape(-1, 1)
    np.testing.assert_array_equal(fitted.predict(new, prediction_win=3, prediction_type="sliding"),
                                  fitted.update_multiple_observations(new, pred_horizon=3))
    g = KavoForecaster(feature_columns=None, lookback_win=12).fit(series)
    assert g.predict(new, prediction_type="sliding").shape == (12,)  # forecasts


@pytest.mark.parametrize("residual", ["Linear", "Difference", "GeneralizedMean"])
def test_generic_residual_model_gives_the_same_results(residual):
    y = seasonal(120) + np.random.default_rng(9).normal(scale=0.4, size=120)
    fitted = KavoForecaster(residual=residual, lookback_win=6).fit(y.reshape(-1, 1))
    new = seasonal(15, start=120).reshape(-1, 1) + np.random.default_rng(0).normal(size=(15, 1))
    expected = [fitted.predict(prediction_win=20), fitted.predict(new),
                fitted.predict_sliding_window(new), fitted.predict_multi_step_sliding_window(new, 4),
                fitted.predict_interval(new, percentile=80)]
    fitted.residual_model = Relay(fitted.residual_model)
    got = [fitted.predict(prediction_win=20), fitted.predict(new),
           fitted.predict_sliding_window(new), fitted.predict_multi_step_sliding_window(new, 4),
           fitted.predict_interval(new, percentile=80)]
    for e, g in zip(expected, got):
        np.testing.assert_allclose(g, e, rtol=1e-10, atol=1e-10)


def test_exogenous_forecast_inputs():
    rng = np.random.default_rng(2)
    X = np.c_[seasonal(80), rng.normal(size=80), rng.normal(size=80)]
    f = KavoForecaster(feature_columns=[0, 1, 2], lookback_win=3, prediction_win=4).fit(X)
    stored = np.tile(f.exo_mean[0], (4, 1))
    np.testing.assert_allclose(f.predict(), f.predict(supporting_features=stored))
    extra = np.vstack([stored, np.full((3, 2), 99.0)])
    np.testing.assert_allclose(f.predict(supporting_features=extra), f.predict())
    # The stored means cover the horizon in force at fitting, and no more.
    with pytest.raises(IndexError, match="exogenous means"):
        f.predict(prediction_win=5)
    with pytest.raises(IndexError, match="exogenous means"):
        f.predict_interval(prediction_win=5)
    np.testing.assert_allclose(f.predict(prediction_win=5, supporting_features=extra)[:4],
                               f.predict())
    with pytest.raises(IndexError, match="supporting_features"):
        f.predict(supporting_features=stored[:2])
    with pytest.raises(ValueError, match="columns"):
        f.predict(supporting_features=np.ones((4, 3)))
    g = KavoForecaster(feature_columns=None, lookback_win=3).fit(X[:, 0])
    np.testing.assert_array_equal(g.predict(supporting_features=extra), g.predict())


def test_before_fit_everything_fails_with_attribute_error():
    f = KavoForecaster()
    for call in (f.predict, f.predict_interval, lambda: f.predict_sliding_window(np.ones((3, 1))),
                 lambda: f.update_single_observation([1.0])):
        with pytest.raises(AttributeError):
            call()


def test_multi_step_sliding_window_requires_its_horizon(fitted):
    with pytest.raises(TypeError):
        fitted.predict_multi_step_sliding_window(np.ones((4, 1)))


# ------------------------------------------------------------------- intervals

@pytest.fixture
def noisy():
    y = seasonal(150) + np.random.default_rng(5).normal(scale=0.5, size=150)
    return KavoForecaster(lookback_win=12).fit(y.reshape(-1, 1))


@pytest.mark.parametrize("percentile", [95, 80, 50])
def test_interval_band_around_the_forecast(noisy, percentile):
    band = noisy.predict_interval(percentile=percentile)
    assert band.shape == (12, 2)
    assert (band[:, 0] < band[:, 1]).all()
    np.testing.assert_allclose(band.mean(axis=1), noisy.predict())
    z = norm.ppf(1 - (100 - percentile) * 0.01 / 2)
    width = 2 * z * (noisy.res_res_stdev + noisy.trend_res_stdev)
    np.testing.assert_allclose(band[:, 1] - band[:, 0], width)


def test_interval_bounds_add_the_residual_and_trend_bands(noisy):
    z = norm.ppf(0.975)
    res_half, trend_half = z * noisy.res_res_stdev, z * noisy.trend_res_stdev
    lags, expected = list(noisy.predict_lookup), []
    for k in range(2):
        r = noisy.residual_model.predict(np.array(lags).reshape(1, -1))[0]
        t = noisy.trend_model.predict(np.array([[noisy.maxT + k + 1]]))[0]
        expected.append([(r - res_half) + (t - trend_half), (r + res_half) + (t + trend_half)])
        lags = [r] + lags[:-1]  # the predicted residual, never a bound, is fed back
    np.testing.assert_allclose(noisy.predict_interval(prediction_win=2), expected, rtol=1e-12)


def test_interval_extremes(noisy):
    forecast = noisy.predict(prediction_win=3)
    flat = noisy.predict_interval(prediction_win=3, percentile=0)
    np.testing.assert_allclose(flat, np.c_[forecast, forecast])
    wide = noisy.predict_interval(prediction_win=3, percentile=100)
    assert (wide[:, 0] == -np.inf).all() and (wide[:, 1] == np.inf).all()
    assert np.isnan(noisy.predict_interval(prediction_win=3, percentile=120)).all()
    assert noisy.predict_interval(prediction_win=0).shape == (0, 2)
    assert noisy.predict_interval(prediction_win=-2).shape == (0, 2)


def test_interval_with_new_rows_and_exogenous_means():
    rng = np.random.default_rng(6)
    X = np.c_[seasonal(90) + rng.normal(size=90), rng.normal(size=90)]
    f = KavoForecaster(feature_columns=[0, 1], lookback_win=4, prediction_win=5).fit(X)
    band = f.predict_interval(X[:10])
    np.testing.assert_allclose(band.mean(axis=1), f.predict(X[:10]))


def test_lookback_zero_takes_exogenous_means_over_all_rows():
    X = np.c_[seasonal(30), np.arange(30.0)]
    f = KavoForecaster(feature_columns=[0, 1], lookback_win=0, prediction_win=2).fit(X)
    assert f.X_col == ["Trend_Res"]
    np.testing.assert_allclose(f.exo_mean, [[14.5], [14.5]])
