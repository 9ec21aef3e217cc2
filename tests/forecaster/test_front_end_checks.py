"""The time-series front-end's checks: Holt-Winters season lengths and the batches a model
learns (the engine itself is tested with the time-series package)."""
import math

import numpy as np
import pytest

from korvex_ts_libs.deps.corvid import forecasters


@pytest.mark.parametrize("kwargs, text", [
    (dict(samples_per_season=2.5, initial_training_seasons=2), "samples_per_season .*not 2.5"),
    (dict(samples_per_season=10**9, initial_training_seasons=2), "up to 1000000.*not 1000000000"),
    (dict(samples_per_season=np.float64(7.5), initial_training_seasons=2), "not np.float64"),
    (dict(is_season_length=True, number_of_samples=24.5), "number_of_samples .*not 24.5"),
])
def test_a_season_length_must_be_a_whole_number_of_samples(kwargs, text):
    with pytest.raises(ValueError, match="KORVEXTSLIBS1209E: .*" + text):
        forecasters.hws(**kwargs)


@pytest.mark.parametrize("kwargs", [
    dict(samples_per_season=12, initial_training_seasons=2),
    dict(samples_per_season=12.0, initial_training_seasons=2),
    dict(samples_per_season=np.int32(12), initial_training_seasons=2),
    dict(samples_per_season=-1, initial_training_seasons=2),       # asks for detection
    dict(samples_per_season=0, initial_training_seasons=2, compute_seasonality=False),
    dict(samples_per_season=10**6, initial_training_seasons=2),
    dict(is_season_length=False, number_of_samples=200),
])
def test_season_lengths_the_models_take(kwargs):
    assert not forecasters.hws(**kwargs).is_initialized()


def models():
    return {
        "hw": forecasters.hws(samples_per_season=12, initial_training_seasons=2),
        "arima": forecasters.arima(),
        "bats": forecasters.bats(30),
        "auto": forecasters.auto(30),
    }


@pytest.mark.parametrize("name", ["hw", "arima", "bats", "auto"])
def test_batches_a_model_cannot_learn_are_refused(name):
    model = models()[name]
    with pytest.raises(ValueError, match="empty batch"):
        model.update_model([], [])
    t = np.arange(60)
    big = (1e308 * (1 + 0.1 * np.sin(t))).tolist()
    with pytest.raises(ValueError, match=r"value 1\.09+\d*e\+308.*up to 1e\+150"):
        model.update_model(t.tolist(), big)
    assert not model.is_initialized() and model.last_time_updated == -1


@pytest.mark.parametrize("name", ["hw", "arima", "bats", "auto"])
def test_one_value_leaves_a_model_uninitialised_and_large_values_forecast(name):
    model = models()[name]
    model.update_model([0], [5.0])
    assert not model.is_initialized() and math.isnan(model.forecast_at(1))
    t = np.arange(60)
    model = models()[name]
    model.update_model(t.tolist(), (1e149 * (1 + 0.1 * np.sin(2 * np.pi * t / 12))).tolist())
    assert model.is_initialized() and math.isfinite(model.forecast_at(61))


def test_the_forecaster_refuses_values_beyond_what_its_models_hold(mf, seasonal):
    X = seasonal[:60].copy()
    X[5, 1] = 1e300
    with pytest.raises(ValueError, match="KORVEXTSLIBS1210E"):
        mf.MeridexForecaster(log_transformed=False).fit(X)
    f = mf.MeridexForecaster().fit(X)           # ln(v + 2) brings it within reach
    assert f.is_fitted_
    plain = mf.MeridexForecaster(log_transformed=False).fit(seasonal[:60])
    rows = seasonal[60:62].copy()
    rows[1, 0] = -1e200
    with pytest.raises(ValueError, match="KORVEXTSLIBS1210E"):
        plain.predict(rows)
