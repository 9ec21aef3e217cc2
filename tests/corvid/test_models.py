"""Engine models through the real context: class paths, fitting, forecasting, pickling."""
import math
import pickle

import numpy as np
import pytest

from korvex_ts_libs.deps.corvid import forecasters
from korvex_ts_libs.deps.corvid.data_structures.forecasting.ForecastingAlgorithm import (
    ForecastingAlgorithm)
from korvex_ts_libs.deps.corvid.data_structures.forecasting.ForecastingModel import ForecastingModel
from korvex_ts_libs.deps.corvid.exceptions import ModelFormatError


def hw_algorithm(tree, **settings):
    builder = tree.forecasting.algorithms.HW.HWSAlgorithmBuilder()
    builder.setSamplesPerSeason(settings.get("m", 12)).setForcedInitialization(True)
    if settings.get("multiplicative"):
        builder.setMultiplicative(True)
    if settings.get("damped"):
        builder.setDamped(True)
    return builder.build()


ALGORITHMS = {
    "hw": lambda t: hw_algorithm(t),
    "hw_damped": lambda t: hw_algorithm(t, damped=True),
    "hw_multiplicative": lambda t: hw_algorithm(t, multiplicative=True),
    "hw_selector": lambda t: (t.forecasting.algorithms.HW.HWSAlgorithmBuilder()
                              .setPeriodPicker(t.forecasting.util.RegularFFTPeriodPicker(5.0, 0))
                              .setMaxSamplesPerSeason(0).setTrainingSeasonCount(4)
                              .setForcedInitialization(True).build()),
    "arima": lambda t: t.forecasting.algorithms.arima.RegularARIMAAlgorithm(
        1, True, False, -1, 0, -1, -1, 0, -1),
    "arma": lambda t: t.forecasting.algorithms.arima.RegularARMAAlgorithm(-1, 0, 2, 0, 2),
    "bats": lambda t: t.forecasting.algorithms.BATS.BATSAlgorithm(0, False),
    "auto": lambda t: t.forecasting.algorithms.selecting.RegularDynamicSelectionAlgorithm(10, -1),
}


@pytest.fixture(scope="module")
def series(seasonal):
    return seasonal(240)


@pytest.fixture(scope="module")
def fitted(ctx, tree, series):
    models = {}
    for name, make in ALGORITHMS.items():
        model = ForecastingModel(ctx, make(tree))
        model.update_model(list(range(len(series))), series.tolist())
        models[name] = model
    return models


@pytest.mark.parametrize("name", sorted(ALGORITHMS))
def test_models_fit_and_forecast(fitted, series, seasonal, name):
    model = fitted[name]
    assert model.is_initialized()
    assert model.last_time_updated == len(series) - 1
    assert model.average_interval == 1.0
    truth = seasonal(260)[240:252]  # same draw: noise 0.2 around the known curve
    forecasts = np.array([model.forecast_at(240 + h) for h in range(12)])
    assert np.all(np.isfinite(forecasts))
    if name == "arma":  # no trend or season to follow: it stays within the data's range
        assert np.all((forecasts > series.min()) & (forecasts < series.max()))
    else:  # a multiplicative season widens with the level on this additive series
        tolerance = 3.0 if name == "hw_multiplicative" else 1.5
        assert np.max(np.abs(forecasts - truth)) < tolerance, (name, forecasts - truth)
    # A tick before the last one has no forecast; a float tick works like an int one.
    assert math.isnan(model.forecast_at(10))
    for tick in (245.0, np.float32(245.0), np.int16(245), True + 244):
        assert model.forecast_at(tick) == model.forecast_at(245)
    with pytest.raises(TypeError, match="'tick' must be a real number, not str"):
        model.forecast_at("245")


def test_arma_recovers_an_autoregression(ctx, tree):
    rng = np.random.default_rng(3)
    y = np.zeros(600)
    for t in range(1, 600):
        y[t] = 0.7 * y[t - 1] + rng.standard_normal()
    y += 10.0
    model = ForecastingModel(ctx, ALGORITHMS["arma"](tree))
    model.update_model(list(range(600)), y.tolist())
    expected = 10.0 + 0.7 * (y[-1] - 10.0)
    assert abs(model.forecast_at(600) - expected) < 0.3
    assert abs(model.forecast_at(700) - 10.0) < 0.5


def test_uninitialised_model_and_reset(ctx, tree, series):
    model = ForecastingModel(ctx, ALGORITHMS["hw"](tree))
    assert not model.is_initialized() and model.last_time_updated == -1
    assert model.average_interval == -1.0 and math.isnan(model.forecast_at(3))
    model.update_model(list(range(100)), series[:100].tolist())
    before = model.forecast_at(105)
    model.reset_model()
    assert not model.is_initialized() and model.last_time_updated == -1
    model.update_model(list(range(100)), series[:100].tolist())
    assert model.forecast_at(105) == before


def test_single_updates_and_skipped_ticks(ctx, tree, series):
    model = ForecastingModel(ctx, ALGORITHMS["hw"](tree))
    model.update_model(list(range(100)), series[:100].tolist())
    for t in range(100, 110):
        model.update_model(t, float(series[t]))
    model.update_model(np.int64(110), np.float64(series[110]))
    model.update_model(105, 1e9)  # not above the last tick: skipped, not learnt
    assert model.last_time_updated == 110
    assert model._j_fm.skipped_updates == 1
    assert abs(model.forecast_at(111) - series[111]) < 1.5


@pytest.mark.parametrize("make", [
    lambda t: t.forecasting.algorithms.arima.RegularARIMAAlgorithm(1, True, False, 4, 0, -1, -1, 0, -1),
    lambda t: t.forecasting.algorithms.arima.RegularARMAAlgorithm(4, 0, 5, 0, 5),
])
def test_four_training_values_are_too_few_for_a_mean(ctx, tree, make):
    # Four values cannot give a mean and a variance: the model waits (as with two or three)
    # and trains once it holds enough, near the level; it never forecasts zero.
    y = 50.0 + np.arange(20) % 3
    for n in range(4, 21):
        model = ForecastingModel(ctx, make(tree))
        model.update_model(list(range(n)), y[:n].tolist())
        forecast = model.forecast_at(n + 1)
        assert model.is_initialized() == (n >= 12), n
        assert math.isnan(forecast) if n < 12 else abs(forecast - 51.0) < 2.0, (n, forecast)


@pytest.mark.parametrize("one_by_one, seasons", [
    (False, 2), (False, 5), (False, 20), (True, 2), (True, 0), (True, -1)])
def test_a_long_season_forecasts_within_the_values_seen(half_hourly_demand, one_by_one, seasons):
    # A season of 48: the fit must not end where alpha, beta and gamma near 1 follow every
    # step and the trend runs off (the next day went to twice the range seen), nor train on
    # three values when the season count is 0 or less and the values come one at a time.
    y = half_hourly_demand
    model = forecasters.hws(samples_per_season=48, initial_training_seasons=seasons)
    if one_by_one:
        for t, v in enumerate(y.tolist()):
            model.update_model(t, v)
    else:
        model.update_model(np.arange(y.size), y)
    forecast = np.array([model.forecast_at(y.size - 1 + h) for h in range(1, 49)])
    margin = (y.max() - y.min()) / 4
    assert y.min() - margin < forecast.min() and forecast.max() < y.max() + margin


@pytest.mark.parametrize("ticks, values, message", [
    ([0, 1, 2], [1.0, 2.0], "3 ticks but 2 values"),
    ("abc", [1.0, 2.0, 3.0], "ticks"),
])
def test_update_errors(ctx, tree, ticks, values, message):
    model = ForecastingModel(ctx, ALGORITHMS["hw"](tree))
    with pytest.raises((ValueError, TypeError), match=message):
        model.update_model(ticks, values)
    assert model.last_time_updated == -1


@pytest.mark.parametrize("name", sorted(ALGORITHMS))
def test_pickle_round_trip_is_exact_and_independent(fitted, name):
    model = fitted[name]
    copy = pickle.loads(pickle.dumps(model))
    assert type(copy) is ForecastingModel and copy._tsc is model._tsc
    assert copy._j_fm.to_blob() == model._j_fm.to_blob()
    ticks = [model.last_time_updated + h for h in range(0, 30)]
    assert [copy.forecast_at(t) for t in ticks] == [model.forecast_at(t) for t in ticks]
    before = model.forecast_at(ticks[-1])
    copy.update_model(copy.last_time_updated + 1, 1e3)
    assert model.forecast_at(ticks[-1]) == before
    assert copy.last_time_updated == model.last_time_updated + 1


def test_pickle_keeps_extra_attributes_and_handles_pickle_alone(fitted):
    model = fitted["hw"]
    model.column_name = "y"
    try:
        copy = pickle.loads(pickle.dumps(model))
        assert copy.column_name == "y"
    finally:
        del model.column_name
    handle = pickle.loads(pickle.dumps(model._j_fm))
    assert handle.to_blob() == model._j_fm.to_blob()


def test_model_files(ctx, tree, fitted, tmp_path):
    connector = tree.transforms.forecastors.PythonConnector
    path = str(tmp_path / "model.kvxm")
    connector.writeForecastingModel(fitted["arima"]._j_fm, path)
    loaded = ForecastingModel(ctx, None, connector.readForecastingModel(path))
    assert loaded.forecast_at(250) == fitted["arima"].forecast_at(250)
    (tmp_path / "bad").write_bytes(b"KVXM" + b"\0" * 10)
    with pytest.raises(ModelFormatError):
        connector.readForecastingModel(str(tmp_path / "bad"))


EXOGENOUS = ["ARIMAXAlgorithm", "ARIMAXPALRAlgorithm", "ARIMAXRARAlgorithm",
             "ARIMAXRSARAlgorithm", "DMLRAlgorithm"]


@pytest.mark.parametrize("name", EXOGENOUS)
@pytest.mark.parametrize("args", [(True,), (True, False), (False, True)])
def test_exogenous_models(ctx, tree, name, args):
    rng = np.random.default_rng(1)
    n = 200
    X = rng.standard_normal((n, 2)).cumsum(axis=0)
    y = 5 + 2 * X[:, 0] - X[:, 1] + 0.1 * rng.standard_normal(n)
    model = ForecastingAlgorithm(ctx, getattr(tree.forecasting.algorithms.arimax, name)(*args))
    assert not model.is_initialized() and math.isnan(model.forecast_ahead(1, [0.0, 0.0]))
    model.update_model(y.tolist(), X.tolist())
    assert model.is_initialized() and model.last_time_updated == n - 1
    row = (X[-1] + [0.5, -0.5]).tolist()
    expected = 5 + 2 * row[0] - row[1]
    assert abs(model.forecast_ahead(1, row) - expected) < 1.0
    with pytest.raises(ValueError):
        model.forecast_ahead(1, [1.0])
    copy = pickle.loads(pickle.dumps(model))
    assert type(copy) is ForecastingAlgorithm
    assert copy.forecast_ahead(3, row) == model.forecast_ahead(3, row)
    assert copy.forecast_ahead(2, None) == model.forecast_ahead(2, None)


def test_exogenous_without_inputs_and_row_mismatch(ctx, tree, seasonal):
    model = ForecastingAlgorithm(ctx, tree.forecasting.algorithms.arimax.ARIMAXAlgorithm(True))
    model.update_model(seasonal(60).tolist(), [])
    assert model.is_initialized()
    with pytest.raises(ValueError, match="3 values but 2 exogenous rows"):
        model.update_model([1.0, 2.0, 3.0], [[1.0], [2.0]])


def test_var(tree):
    var = tree.transforms.forecastors.Forecasters.var(100)
    rng = np.random.default_rng(2)
    rows = np.zeros((300, 2))
    for t in range(1, 300):
        rows[t] = 0.5 * rows[t - 1] + rng.standard_normal(2)
    var.update_model(list(range(300)), rows.tolist())
    assert var.is_initialized() and var.last_time_updated == 299
    forecast = var.forecast_ahead(3)
    assert forecast.shape == (3, 2) and np.all(np.isfinite(forecast))
    assert np.array_equal(pickle.loads(pickle.dumps(var)).forecast_ahead(3), forecast)
    assert not tree.transforms.forecastors.Forecasters.var().is_initialized()


def test_detectors_and_interpolators_share_the_wrapped_model(ctx, tree, fitted):
    from korvex_ts_libs.deps.corvid.data_structures.forecasting.AnomalyDetector import AnomalyDetector
    from korvex_ts_libs.deps.corvid.data_structures.forecasting.UpdatableAnomalyDetector import (
        UpdatableAnomalyDetector)
    model = pickle.loads(pickle.dumps(fitted["hw"]))
    anomaly = tree.forecasting.anomaly
    bounded = UpdatableAnomalyDetector(
        ctx, anomaly.pointwise.BoundedAnomalyDetector(model._j_fm, 0.99, False))
    t = model.last_time_updated + 1
    low, high = bounded.bounds(t)
    assert low < model.forecast_at(t) < high
    assert bounded.update_and_detect(t, high + 100.0) is True
    assert model.last_time_updated == t  # the detector stepped the wrapper's own model
    forecaster = tree.forecasting.transformation.interpolate.OnlineForecastingInterpolator(
        model._j_fm)
    assert forecaster.interpolate([], [], t + 2) == model.forecast_at(t + 2)
    inner = AnomalyDetector(ctx, 0.95)
    windowed = anomaly.windowed.WindowedResidualAnomalyDetector(
        1.0, 4, None, model._j_fm, inner._j_anomaly_detector)
    assert windowed.update_and_detect(t + 1, 30.0) in (True, False)
    with pytest.raises(ValueError):
        AnomalyDetector(ctx, 1.5)
    with pytest.raises(TypeError, match="BoundedAnomalyDetector"):
        anomaly.pointwise.BoundedAnomalyDetector(None, 0.9, True)
