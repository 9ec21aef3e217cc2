"""The front-end modules through the real time-series engine: models fitted and
forecast through the factories, stored models read back, season detection and
gap filling."""
import logging
import os
import pickle

import numpy as np
import pytest

import korvex_ts_libs.deps.corvid as corvid

try:
    CONTEXT = corvid._get_context()
except Exception as error:  # the engine is not built in this tree
    pytest.skip("no time-series engine: %s" % error, allow_module_level=True)

from korvex_ts_libs.deps.corvid import forecasters
from korvex_ts_libs.meridex.meridex_utils import MeridexUtils


def seasonal(n, period=12, trend=0.05):
    t = np.arange(n)
    return 10 + 3 * np.sin(2 * np.pi * t / period) + trend * t


def fitted(model, y):
    model.update_model(list(range(len(y))), [float(v) for v in y])
    return model


def multiplicative(n, period=12):
    t = np.arange(n)
    return (10 + 0.05 * t) * (1 + 0.2 * np.sin(2 * np.pi * t / period))


# Seasonal models forecast a clean seasonal series three steps ahead; the
# others are judged on their one-step forecast.
@pytest.mark.parametrize("make, series, steps, tolerance", [
    (lambda: forecasters.hws(samples_per_season=12, initial_training_seasons=2), seasonal, 3,
     1e-6),
    (lambda: forecasters.hws(is_season_length=True, number_of_samples=12), seasonal, 3, 1e-6),
    (lambda: forecasters.hws(is_season_length=False, number_of_samples=100), seasonal, 3, 1e-6),
    (lambda: forecasters.hws(algorithm_type="multiplicative", samples_per_season=12,
                             initial_training_seasons=3, training_error_metric="MAE"),
     multiplicative, 3, 0.2),
    (lambda: forecasters.bats(150), seasonal, 3, 0.05),
    (lambda: forecasters.auto(100), seasonal, 3, 0.05),
    (lambda: forecasters.arima(), seasonal, 1, 0.05),
    (lambda: forecasters.arma(), seasonal, 1, 1.0),
])
def test_models_fit_and_forecast(make, series, steps, tolerance):
    y = series(212)
    model = fitted(make(), y[:200])
    assert model.is_initialized() and model._tsc is CONTEXT
    forecasts = [model.forecast_at(200 + h) for h in range(steps)]
    np.testing.assert_allclose(forecasts, y[200:200 + steps], atol=tolerance)


@pytest.mark.parametrize("make", [forecasters.arimax, forecasters.arimax_palr,
                                  forecasters.arimax_rar, forecasters.arimax_rsar,
                                  forecasters.arimax_dmlr,
                                  lambda: forecasters.arimax(disable_difference=True)])
def test_exogenous_models_follow_their_input(make):
    rng = np.random.default_rng(0)
    x = rng.normal(size=(120, 1))
    y = 2 * x[:, 0] + 0.01 * rng.normal(size=120)
    algorithm = make()
    algorithm.update_model([float(v) for v in y], x.tolist())
    assert algorithm.forecast_ahead(1, [1.0]) == pytest.approx(2.0, abs=0.3)


def test_stored_model_is_read_back(tmp_path):
    model = fitted(forecasters.hws(samples_per_season=12, initial_training_seasons=2),
                   seasonal(120))
    path = str(tmp_path / "model.bin")
    CONTEXT.packages.chronoseq.transforms.forecastors.PythonConnector.writeForecastingModel(
        model._j_fm, path)
    loaded = forecasters.load(path)
    assert [loaded.forecast_at(120 + h) for h in range(5)] == \
        [model.forecast_at(120 + h) for h in range(5)]


def test_a_model_file_is_data_never_code(tmp_path):
    from korvex_ts_libs.deps.corvid.exceptions import ModelFormatError

    marker = tmp_path / "ran"

    class Payload:
        def __reduce__(self):
            return (open, (str(marker), "w"))

    path = tmp_path / "model.bin"
    path.write_bytes(pickle.dumps(Payload()))
    with pytest.raises(ModelFormatError):
        forecasters.load(str(path))
    assert not marker.exists()
    model = fitted(forecasters.arima(), seasonal(100))
    good = str(tmp_path / "good.bin")
    CONTEXT.packages.chronoseq.transforms.forecastors.PythonConnector.writeForecastingModel(
        model._j_fm, good)
    blob = open(good, "rb").read()
    (tmp_path / "cut.bin").write_bytes(blob[:len(blob) // 2])
    with pytest.raises(ModelFormatError):
        forecasters.load(str(tmp_path / "cut.bin"))


def test_detectors_interpolators_and_var_are_built():
    model = fitted(forecasters.arima(), seasonal(100))
    interpolators = forecasters.interpolators
    for detector in (
            forecasters.updatable_anomaly_detector(model, 0.95),
            forecasters.windowed_knn_anomaly_detector(0.95, 3, 5, 1, 4, 50),
            forecasters.windowed_knn_anomaly_detector(0.95, 3, 5, 1, 4, 50, interpolators.linear()),
            forecasters.windowed_residual_anomaly_detector(1, 4, interpolators.spline(), model,
                                                           forecasters.anomaly_detector(0.9))):
        assert detector._tsc is CONTEXT and detector._j_anomaly_detector is not None
    assert interpolators.average(2, 2) is not None
    assert interpolators.forecast(model) is not None
    assert forecasters.var() is not None and forecasters.var(5) is not None


def test_season_detection():
    t = np.arange(1000)
    two = 3 * np.sin(2 * np.pi * t / 24) + 2 * np.sin(2 * np.pi * t / 7)
    assert MeridexUtils.get_regular_season_periodicity(list(seasonal(240))) == (12, [12])
    per, seasons = MeridexUtils.get_regular_season_periodicity(list(two))
    assert (per, seasons) == (24, [7, 24])
    assert MeridexUtils.get_init_samples(list(two)) == (48, 24, 1000, 24)
    assert forecasters.season_selector().get_season_length([1.0] * 7) == -1


def test_no_season_in_noise(caplog):
    noise = np.random.default_rng(3).normal(size=300)
    per, seasons = MeridexUtils.get_regular_season_periodicity(list(noise))
    assert per == -1 and seasons == []
    assert "Cannot find seasons" in [r.getMessage() for r in caplog.records
                                     if r.levelno == logging.WARNING]


GAPS = [[np.nan], [1.0], [np.nan], [3.0], [np.nan]]


@pytest.mark.parametrize("kind, kwargs, expected", [
    ("linear", {}, [1, 1, 2, 3, 3]),
    ("nearest", {}, [1, 1, 1, 3, 3]),
    ("prev", {"default_value": 9}, [9, 1, 1, 3, 3]),
    ("next", {"default_value": 9}, [1, 1, 3, 3, 9]),
    ("fill", {"imputer_fill_type": "value", "imputer_fill_value": 5}, [5, 1, 5, 3, 5]),
    ("fill", {"imputer_fill_type": "mean"}, [2, 1, 2, 3, 2]),
    ("cubic", {"default_value": 7}, [7, 1, 2, 3, 7]),
])
def test_interpolator_fills_gaps(kind, kwargs, expected):
    import korvex_ts_libs.meridex.meridex_interpolator as module
    if module.corvid_interpolators is None:
        pytest.skip("the package's fillna interpolators are not available")
    from korvex_ts_libs.meridex.meridex_interpolator import MeridexInterpolator
    got = MeridexInterpolator(kind, ts_ocol_loc=[1], **kwargs).transform(GAPS)
    np.testing.assert_allclose(got, np.column_stack([expected, np.arange(5)]))


def test_a_recording_context_stands_in_through_use_context():
    from korvex_ts_libs.deps.corvid.data_structures import context
    from frontend_fakes import FakeContext

    fake = FakeContext()
    with context.use_context(fake):
        forecasters.interpolators.linear(post_cursors=2)
        picker = forecasters.season_selector(0.5)
    assert fake.calls == [
        ("forecasting.transformation.interpolate.OnlineLinearInterpolator", (1, 2), {}),
        ("forecasting.util.RegularFFTPeriodPicker", (0.5, 0), {})]
    assert picker._tsc is fake and corvid._get_context() is CONTEXT


def test_interpolation_runs_over_the_rows_whatever_the_time_stamps():
    import korvex_ts_libs.meridex.meridex_interpolator as module
    if module.corvid_interpolators is None:
        pytest.skip("the package's fillna interpolators are not available")
    from korvex_ts_libs.meridex.meridex_interpolator import MeridexInterpolator
    table = [[0.0, 0.0], [1.0, np.nan], [10.0, 10.0]]
    got = MeridexInterpolator("linear", ts_icol_loc=[0]).transform(table)
    np.testing.assert_allclose(got, [[0.0], [5.0], [10.0]])
    rows = MeridexInterpolator("linear").transform([[0.0], [np.nan], [10.0]])
    np.testing.assert_allclose(rows, [[0.0], [5.0], [10.0]])


def test_one_interpolator_shared_between_threads():
    import korvex_ts_libs.meridex.meridex_interpolator as module
    if module.corvid_interpolators is None:
        pytest.skip("the package's fillna interpolators are not available")
    from concurrent.futures import ThreadPoolExecutor
    from korvex_ts_libs.meridex.meridex_interpolator import MeridexInterpolator
    shared = MeridexInterpolator("fill", imputer_fill_type="mean")

    def fill(k):
        return shared.transform([[float(k)], [np.nan], [k + 2.0]])[1, 0] == k + 1

    with ThreadPoolExecutor(8) as pool:
        assert all(pool.map(fill, range(400)))
