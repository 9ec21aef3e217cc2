"""The forecasting factories against a recording fake context: classes walked,
constructor argument orders, wrappers, and the Holt-Winters builder chain."""
import inspect
import sys

import numpy as np
import pytest

import korvex_ts_libs.deps.corvid.forecasters as forecasters
from korvex_ts_libs.deps.corvid.data_structures.forecasting.PeriodPicker import PeriodPicker

from frontend_fakes import MSE_MEMBER, FakeWrapper

ALG = "forecasting.algorithms."


class Model(FakeWrapper):
    pass


class Detector(FakeWrapper):
    pass


class Updatable(FakeWrapper):
    pass


@pytest.fixture
def ctx(fake_context, fake_modules, monkeypatch):
    fake_context.obtained = 0

    def get_context():
        fake_context.obtained += 1
        return fake_context

    monkeypatch.setattr(forecasters, "_get_context", get_context)
    monkeypatch.setattr(forecasters, "ForecastingModel", Model)
    monkeypatch.setattr(forecasters, "AnomalyDetector", Detector)
    monkeypatch.setattr(forecasters, "UpdatableAnomalyDetector", Updatable)
    fake_context.modules = fake_modules
    return fake_context


def test_module_binds_the_interpolators_and_creates_nothing_at_import():
    gapfillers = sys.modules["korvex_ts_libs.deps.corvid.functions._live_forecast_gapfillers"]
    assert forecasters.interpolators is gapfillers
    signatures = {
        "load": "(path)",
        "bats": "(training_sample_size, box_cox_transform=False)",
        "hws": "(**kwargs)",
        "arima": "(error_horizon_length=1, use_full_error_history=True, force_model=False, "
                 "min_training_data=-1, p_min=0, p_max=-1, d=-1, q_min=0, q_max=-1)",
        "arma": "(min_training_data=-1, p_min=0, p_max=5, q_min=0, q_max=5)",
        "auto": "(min_training_data, error_history_length=1)",
        "windowed_knn_anomaly_detector": "(confidence, k, min_windows, regular_interval, "
                                         "window_size, history_length, interpolator=None)",
        "season_selector": "(sub_season_percent_delta=0.0, max_season_length=None)",
        "var": "(history_length=None)",
        "arimax_dmlr": "(difference_all_data=True, disable_difference=False, diff_eta=True)",
    }
    for name, text in signatures.items():
        assert str(inspect.signature(getattr(forecasters, name))) == text, name
    assert len(inspect.signature(forecasters._build_hws).parameters) == 14


@pytest.mark.parametrize("call, cls, args", [
    (lambda f: f.arima(), "arima.RegularARIMAAlgorithm", (1, True, False, -1, 0, -1, -1, 0, -1)),
    (lambda f: f.arima(d=1), "arima.RegularARIMAAlgorithm", (1, True, False, -1, 0, -1, 1, 0, -1)),
    (lambda f: f.arima(2, False, True, 30, 1, 4, 0, 1, 3), "arima.RegularARIMAAlgorithm",
     (2, False, True, 30, 1, 4, 0, 1, 3)),
    (lambda f: f.arma(), "arima.RegularARMAAlgorithm", (-1, 0, 5, 0, 5)),
    (lambda f: f.arma(10, q_max=2), "arima.RegularARMAAlgorithm", (10, 0, 5, 0, 2)),
    (lambda f: f.arma(min_training_data=10.0), "arima.RegularARMAAlgorithm", (10.0, 0, 5, 0, 5)),
    (lambda f: f.bats(200), "BATS.BATSAlgorithm", (200, False)),
    (lambda f: f.bats(200, True), "BATS.BATSAlgorithm", (200, True)),
    (lambda f: f.auto(50), "selecting.RegularDynamicSelectionAlgorithm", (1, 50)),
    (lambda f: f.auto(50, 3), "selecting.RegularDynamicSelectionAlgorithm", (3, 50)),
    (lambda f: f.auto(error_history_length=3, min_training_data=50),
     "selecting.RegularDynamicSelectionAlgorithm", (3, 50)),
])
def test_model_factories_pass_arguments_in_engine_order(ctx, call, cls, args):
    model = call(forecasters)
    path, got, kwargs = ctx.calls[0]
    assert (path, got, kwargs) == (ALG + cls, args, {})
    assert [type(a) for a in got] == [type(a) for a in args]
    assert isinstance(model, Model) and model.args[0] is ctx
    assert model.args[1]._path == ALG + cls + "()" and len(model.args) == 2


@pytest.mark.parametrize("name, kwargs, cls, args", [
    ("arimax", {}, "ARIMAXAlgorithm", (True, True)),
    ("arimax", {"disable_difference": True}, "ARIMAXAlgorithm", (True,)),
    ("arimax", {"difference_all_data": False, "disable_difference": True, "diff_eta": False},
     "ARIMAXAlgorithm", (True,)),
    ("arimax", {"disable_difference": 1}, "ARIMAXAlgorithm", (1,)),
    ("arimax", {"disable_difference": None}, "ARIMAXAlgorithm", (True, True)),
    ("arimax", {"disable_difference": 0}, "ARIMAXAlgorithm", (True, True)),
    ("arimax_palr", {"difference_all_data": False}, "ARIMAXPALRAlgorithm", (False, True)),
    ("arimax_rar", {}, "ARIMAXRARAlgorithm", (True, True)),
    ("arimax_rsar", {"difference_all_data": False, "diff_eta": False}, "ARIMAXRSARAlgorithm",
     (False, False)),
    ("arimax_dmlr", {"difference_all_data": True, "disable_difference": True},
     "DMLRAlgorithm", (True,)),
])
def test_exogenous_factories_choose_the_constructor_form(ctx, name, kwargs, cls, args):
    algorithm = getattr(forecasters, name)(**kwargs)
    assert ctx.calls == [(ALG + "arimax." + cls, args, {})]
    assert type(ctx.calls[0][1][0]) is type(args[0])
    assert isinstance(algorithm, ctx.modules.ForecastingAlgorithm)
    assert algorithm.args[0] is ctx and algorithm.args[1]._path == ALG + "arimax." + cls + "()"


def test_exogenous_truth_test_errors_before_any_class(ctx):
    with pytest.raises(ValueError):
        forecasters.arimax(disable_difference=np.array([1, 2]))
    assert ctx.obtained == 1 and ctx.calls == []


def builder_calls(ctx):
    """(setter, args, receiver) of every call on the Holt-Winters builder, in order."""
    builder = ALG + "HW.HWSAlgorithmBuilder()"
    out = []
    for path, args, _ in ctx.calls:
        if path.startswith(builder + "."):
            receiver, _, name = path.rpartition(".")
            out.append((name, args, receiver[len(builder):]))
    return out


def test_hws_builder_chain_order(ctx):
    forecasters.hws(samples_per_season=12, initial_training_seasons=3)
    first = ".setErrorHorizonLength()"
    second = ".setMultiplicative()"
    assert builder_calls(ctx) == [
        ("setErrorHorizonLength", (1,), ""),
        ("setUseFullErrorHistory", (True,), first),
        ("setNumHeldOut", (0,), first + ".setUseFullErrorHistory()"),
        ("setSamplesPerSeason", (12,), ""),
        ("setMultiplicative", (False,), ""),
        ("setTrainingSeasonCount", (3,), second),
        ("setTrainingSampleCount", (0,), second + ".setTrainingSeasonCount()"),
        ("setForcedInitialization", (True,), second + ".setTrainingSeasonCount()"
                                                      ".setTrainingSampleCount()"),
        ("setDamped", (False,), second + ".setTrainingSeasonCount().setTrainingSampleCount()"
                                         ".setForcedInitialization()"),
        ("setVarianceScaleOptimizationThresholdPercent", (5.0,),
         second + ".setTrainingSeasonCount().setTrainingSampleCount().setForcedInitialization()"
                  ".setDamped()"),
        ("setTrainingErrorMetric", (MSE_MEMBER,),
         second + ".setTrainingSeasonCount().setTrainingSampleCount().setForcedInitialization()"
                  ".setDamped().setVarianceScaleOptimizationThresholdPercent()"),
        ("setLimitParameterSearch", (True,),
         second + ".setTrainingSeasonCount().setTrainingSampleCount().setForcedInitialization()"
                  ".setDamped().setVarianceScaleOptimizationThresholdPercent()"
                  ".setTrainingErrorMetric()"),
        ("build", (), ""),
    ]


def settings(ctx):
    """The builder's settings by setter name, and the season selector arguments."""
    got = {name: args for name, args, _ in builder_calls(ctx)}
    selectors = ctx.made("forecasting.util.RegularFFTPeriodPicker")
    return got, selectors


SELECTOR = "forecasting.util.RegularFFTPeriodPicker()"


@pytest.mark.parametrize("kwargs, selector, season, seasons, samples, horizon", [
    ({"samples_per_season": 12, "initial_training_seasons": 3}, False, ("setSamplesPerSeason", 12),
     3, 0, 1),
    ({"samples_per_season": 0, "initial_training_seasons": 2}, True, ("setMaxSamplesPerSeason", 0),
     2, 0, 1),
    ({"samples_per_season": 12, "initial_training_seasons": 2, "compute_seasonality": True}, True,
     ("setMaxSamplesPerSeason", 12), 2, 0, 1),
    ({"samples_per_season": 0, "initial_training_seasons": 2, "compute_seasonality": False},
     False, ("setSamplesPerSeason", 0), 2, 0, 1),
    ({"samples_per_season": -1, "initial_training_seasons": 2, "compute_seasonality": False},
     True, ("setMaxSamplesPerSeason", -1), 2, 0, 1),
    ({"samples_per_season": 12, "initial_training_seasons": 2, "error_history_length": 4,
      "use_full_error_history": False}, False, ("setSamplesPerSeason", 12), 2, 0, 4),
    ({"is_season_length": True, "number_of_samples": 24}, False, ("setSamplesPerSeason", 24), 2,
     0, 1),
    ({"is_season_length": False, "number_of_samples": 200}, True, ("setMaxSamplesPerSeason", 0), 0,
     200, 1),
    ({"is_season_length": True, "number_of_samples": 24, "error_history_length": 5}, False,
     ("setSamplesPerSeason", 24), 2, 0, 1),
    ({"samples_per_season": 12, "initial_training_seasons": 2, "is_season_length": True,
      "number_of_samples": 24}, False, ("setSamplesPerSeason", 12), 2, 0, 1),
])
def test_hws_key_sets(ctx, kwargs, selector, season, seasons, samples, horizon):
    model = forecasters.hws(**kwargs)
    got, selectors = settings(ctx)
    assert got[season[0]] == (season[1],)
    assert ("setPeriodPicker" in got) is selector
    assert ("setSamplesPerSeason" in got) is not selector
    if selector:
        assert selectors == [((0.0, 0), {})]
        assert got["setPeriodPicker"][0]._path == SELECTOR
    else:
        assert selectors == []
    assert got["setTrainingSeasonCount"] == (seasons,)
    assert got["setTrainingSampleCount"] == (samples,)
    assert got["setErrorHorizonLength"] == (horizon,)
    assert got["setUseFullErrorHistory"] == (kwargs.get("use_full_error_history", True),)
    assert isinstance(model, Model) and model.args[0] is ctx
    assert model.args[1]._path == ALG + "HW.HWSAlgorithmBuilder().build()"


@pytest.mark.parametrize("algorithm_type, multiplicative", [
    ("multiplicative", True), ("additive", False), ("Multiplicative", False), ("mult", False)])
def test_hws_algorithm_type(ctx, algorithm_type, multiplicative):
    forecasters.hws(algorithm_type=algorithm_type, samples_per_season=4,
                    initial_training_seasons=2)
    assert settings(ctx)[0]["setMultiplicative"] == (multiplicative,)


def test_hws_explicit_settings_still_read_the_static_defaults(ctx):
    forecasters.hws(samples_per_season=4, initial_training_seasons=2, damp=True,
                    variance_scale_optimization=1.5, limit_parameter_search=False,
                    training_error_metric="SMAPE")
    got = settings(ctx)[0]
    assert got["setDamped"] == (True,)
    assert got["setVarianceScaleOptimizationThresholdPercent"] == (1.5,)
    assert got["setLimitParameterSearch"] == (False,)
    assert got["setTrainingErrorMetric"] == ("member-SMAPE",)
    assert ctx.modules.jclass_names == [
        "com.orbis.research.chronoseq.forecasting.errors.ErrorMetricBuilder$ErrorMetric"]


def test_error_metric_names(ctx):
    errors = ctx.modules.TSErrorWithMessage
    with pytest.raises(errors) as info:
        forecasters.hws(samples_per_season=4, initial_training_seasons=2,
                        training_error_metric="r2")
    assert info.value.message == ("training error metric must be one of mae, mape, mapes, mase, "
                                  "mse, nrmse, rmse, or smape")
    assert builder_calls(ctx)[-1][0] == "setSamplesPerSeason"  # nothing after the season
    # Called directly, only the exact lower-case names are known.
    with pytest.raises(errors):
        forecasters._build_hws(False, 1, True, 0, None, 4, 2, 0, None, True, False, 5.0, "MAE",
                               True)
    ctx.calls.clear()
    forecasters._build_hws(False, 1, True, 0, None, 4, 2, 0, None, True, False, 5.0, "nrmse", True)
    assert settings(ctx)[0]["setTrainingErrorMetric"] == ("member-NRMSE",)


def test_build_hws_enum_member_passes_without_jpype(ctx):
    member = object()
    forecasters._build_hws(True, 2, False, 3, "selector", 7, 1, 9, "v", False, True, 2.5,
                           member, False)
    got = settings(ctx)[0]
    assert got["setTrainingErrorMetric"] == (member,)
    assert got["setPeriodPicker"] == ("selector",) and got["setMaxSamplesPerSeason"] == (7,)
    assert got["setNumHeldOut"] == (3,) and got["setTrainingSampleCount"] == (9,)
    assert ctx.modules.jclass_names == []


@pytest.mark.parametrize("call", [lambda f: f.hws(samples_per_season=12), lambda f: f.hws(),
                                  lambda f: f.hws(is_season_length=True)])
def test_hws_without_a_key_set(ctx, call):
    with pytest.raises(ValueError, match="must have samples_per_seasons/initial_training_seasons "
                                         "or is_season_length/number_of_samples set"):
        call(forecasters)
    assert ctx.made("HWSAlgorithmBuilder") == [] and ctx.made("RegularFFTPeriodPicker") == []


@pytest.mark.parametrize("kwargs, kind, says", [
    # a season length that is no number: still the type error, now saying what is accepted
    ({"samples_per_season": None, "compute_seasonality": False}, TypeError,
     "samples_per_season is the season length .* a number .* not None \\(a NoneType\\)"),
    ({"samples_per_season": "12"}, TypeError,
     "samples_per_season is the season length .* not '12' \\(a str\\)"),
    ({"is_season_length": True, "number_of_samples": "24"}, TypeError, "number_of_samples is the season"),
    # training seasons that are not a whole count, or a block that never fills
    ({"initial_training_seasons": 2.5}, ValueError,
     "initial_training_seasons is the number of seasons .* whole number .* at most 2083333 seasons "
     "of 48 samples \\(100000000 values\\), not 2.5"),
    ({"initial_training_seasons": 10 ** 9}, ValueError, "not 1000000000"),
    ({"initial_training_seasons": 10 ** 9, "samples_per_season": 0}, ValueError,
     "at most 50000000 seasons of 2 samples"),
    ({"initial_training_seasons": "2"}, TypeError, "initial_training_seasons .* not '2'"),
    ({"initial_training_seasons": None}, TypeError, "initial_training_seasons .* not None"),
])
def test_hws_bad_season_settings_say_what_is_accepted(ctx, kwargs, kind, says):
    settings = {"samples_per_season": 48, "initial_training_seasons": 2}
    settings.update(kwargs)
    if "is_season_length" in kwargs:
        settings = kwargs
    with pytest.raises(kind, match=says):
        forecasters.hws(**settings)
    assert ctx.made("HWSAlgorithmBuilder") == []


@pytest.mark.parametrize("seasons", [0, -1, 2.0, np.int64(3), True, 2083333])
def test_hws_training_seasons_accepted(ctx, seasons):
    forecasters.hws(samples_per_season=48, initial_training_seasons=seasons)
    assert settings(ctx)[0]["setTrainingSeasonCount"] == (seasons,)


@pytest.mark.parametrize("call", [
    lambda f: f.hws(7), lambda f: f.bats(), lambda f: f.auto(), lambda f: f.load(),
    lambda f: f.load("a", "b"), lambda f: f.arimax(1, 2, 3, 4), lambda f: f.arima(bogus=1),
    lambda f: f.season_selector(0.1, 2, 3), lambda f: f.windowed_residual_anomaly_detector(1, 2),
])
def test_argument_errors_come_before_the_context(ctx, call):
    with pytest.raises(TypeError):
        call(forecasters)
    assert ctx.obtained == 0


@pytest.mark.parametrize("kwargs, args", [
    ({}, (0.0, 0)), ({"sub_season_percent_delta": 0.1}, (0.1, 0)),
    ({"max_season_length": 48}, (0.0, 48)), ({"max_season_length": None}, (0.0, 0)),
    ({"max_season_length": 0}, (0.0, 0))])
def test_season_selector(ctx, kwargs, args):
    picker = forecasters.season_selector(**kwargs)
    assert ctx.calls == [("forecasting.util.RegularFFTPeriodPicker", args, {})]
    assert isinstance(picker, PeriodPicker)
    assert picker._tsc is ctx and picker._j_season_selector._path == SELECTOR


@pytest.mark.parametrize("args, engine_args", [((), ()), ((None,), ()), ((0,), (0,)),
                                               ((5,), (5,))])
def test_var_is_returned_unwrapped(ctx, args, engine_args):
    result = forecasters.var(*args)
    assert ctx.calls == [("transforms.forecastors.Forecasters.var", engine_args, {})]
    assert result._path == "transforms.forecastors.Forecasters.var()"


def test_load_wraps_the_read_model(ctx):
    model = forecasters.load("/tmp/model.bin")
    assert ctx.calls == [("transforms.forecastors.PythonConnector.readForecastingModel",
                          ("/tmp/model.bin",), {})]
    assert model.args[0] is ctx and model.args[1] is None
    assert model.args[2]._path == "transforms.forecastors.PythonConnector.readForecastingModel()"


class Handles:
    _j_fm = "engine-model"
    _j_anomaly_detector = "engine-detector"


AD = "forecasting.anomaly."


@pytest.mark.parametrize("call, cls, args", [
    (lambda f: f.updatable_anomaly_detector(Handles(), 0.9), "pointwise.BoundedAnomalyDetector",
     ("engine-model", 0.9, True)),
    (lambda f: f.updatable_anomaly_detector(Handles(), 0.9, False),
     "pointwise.BoundedAnomalyDetector", ("engine-model", 0.9, False)),
    (lambda f: f.windowed_knn_anomaly_detector(0.9, 3, 5, 10, 4, 100),
     "windowed.WindowedKNNAnomalyDetector", (0.9, 3, 5, 10, 4, 100, None)),
    (lambda f: f.windowed_knn_anomaly_detector(0.9, 3, 5, 10, 4, 100, "interp"),
     "windowed.WindowedKNNAnomalyDetector", (0.9, 3, 5, 10, 4, 100, "interp")),
    (lambda f: f.windowed_residual_anomaly_detector(10, 4, None, Handles(), Handles()),
     "windowed.WindowedResidualAnomalyDetector", (10, 4, None, "engine-model", "engine-detector")),
])
def test_detectors_take_engine_handles(ctx, call, cls, args):
    detector = call(forecasters)
    assert ctx.calls == [(AD + cls, args, {})]
    assert isinstance(detector, Updatable) and detector.args[0] is ctx
    assert detector.args[1]._path == AD + cls + "()"


def test_anomaly_detector_walks_no_class(ctx):
    detector = forecasters.anomaly_detector(0.95)
    assert isinstance(detector, Detector) and detector.args == (ctx, 0.95)
    assert ctx.calls == []


def test_residual_detector_reads_the_model_handle_first(ctx):
    with pytest.raises(AttributeError, match="_j_fm"):
        forecasters.windowed_residual_anomaly_detector(1, 2, None, object(), object())
    with pytest.raises(AttributeError, match="_j_anomaly_detector"):
        forecasters.windowed_residual_anomaly_detector(1, 2, None, Handles(), object())
    assert ctx.calls == []


def test_context_is_looked_up_at_each_call(ctx, fake_context, monkeypatch):
    first = forecasters.bats(10)
    other = type(fake_context)()
    monkeypatch.setattr(forecasters, "_get_context", lambda: other)
    second = forecasters.bats(10)
    assert first.args[0] is fake_context and second.args[0] is other
    assert first.args[1] is not second.args[1]
