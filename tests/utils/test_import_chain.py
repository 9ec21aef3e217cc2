"""Module frames of the scoring chain and the lazy time-series package.

Import side effects are checked in one fresh interpreter, so that nothing
imported by other tests hides what an import pulls in."""
import json
import subprocess
import sys
import textwrap

import pytest

PROBE = textwrap.dedent(r"""
    import json, sys, threading

    def names(module):
        return [n for n in vars(module) if not n.startswith("__")]

    report = {}
    # A missing dependency fails the import; a later import starts again.
    sys.modules["korvex_ts_libs.sklearn.korvex_stage_chain"] = None
    try:
        import korvex_ts_libs.utils.score
    except ImportError as e:
        report["failed_import"] = isinstance(e, ImportError)
    report["score_left_behind"] = "korvex_ts_libs.utils.score" in sys.modules
    del sys.modules["korvex_ts_libs.sklearn.korvex_stage_chain"]

    import korvex_ts_libs.utils.score as score
    import korvex_ts_libs.utils.fit_toolkit as fit_toolkit
    import korvex_ts_libs.meridex.meridex_utils as meridex_utils
    report["score_names"] = names(score)
    report["fit_toolkit_names"] = names(fit_toolkit)
    report["meridex_names"] = names(meridex_utils)
    report["corvid_after_score"] = "korvex_ts_libs.deps.corvid" in sys.modules

    import korvex_ts_libs.deps.corvid as corvid
    report["corvid_submodules_at_import"] = sorted(
        m for m in sys.modules if m.startswith("korvex_ts_libs.deps.corvid."))
    forecasters = corvid.forecasters
    import korvex_ts_libs.deps.corvid.functions._live_forecast_gapfillers as gapfillers
    import korvex_ts_libs.deps.corvid.data_structures.forecasting.PeriodPicker as period_picker
    report["forecasters_names"] = names(forecasters)
    report["interpolators_is_gapfillers"] = forecasters.interpolators is gapfillers
    report["same_context_accessor"] = (forecasters._get_context is corvid._get_context
                                       and gapfillers._get_context is corvid._get_context)
    report["gapfillers_names"] = names(gapfillers)
    report["period_picker_names"] = names(period_picker)
    report["forecasters_file"] = forecasters.__file__.rsplit(".", 1)[-1]
    report["engine_before_context"] = "korvex_ts_libs.deps.corvid._engine" in sys.modules
    report["same_context"] = corvid._get_context() is corvid._get_context()
    report["engine_after_context"] = "korvex_ts_libs.deps.corvid._engine" in sys.modules
    try:
        corvid.no_such_module
    except AttributeError:
        report["unknown_attribute"] = "AttributeError"
    report["threads"] = threading.active_count()
    report["heavy"] = sorted(m for m in ("tensorflow",) if m in sys.modules)
    # Without a JVM bridge installed, the package registers its file-less stand-in.
    report["jpype_stand_in"] = getattr(sys.modules.get("jpype"), "__file__", None) is None
    print(json.dumps(report))
""")


@pytest.fixture(scope="module")
def report():
    out = subprocess.run([sys.executable, "-c", PROBE], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_failed_import_leaves_nothing_behind(report):
    assert report["failed_import"] is True
    assert report["score_left_behind"] is False


def test_module_frames(report):
    assert report["score_names"] == ["logging", "pickle", "os", "gzip", "Messages", "Pipeline",
                                     "logger", "KorvexTSPipeline", "Fit_toolkit", "Score"]
    assert report["fit_toolkit_names"] == ["pd", "np", "MeridexUtils", "Messages", "Fit_toolkit",
                                           "prepare_ground_truth", "compute_prediction_accuracy"]
    assert report["meridex_names"] == [
        "logging", "math", "os", "TimeSeriesSplit", "train_test_split", "mean_squared_error",
        "mean_absolute_error", "r2_score", "pd", "np", "logger", "MeridexUtils"]
    assert report["forecasters_names"] == [
        "_get_context", "AnomalyDetector", "ForecastingModel", "UpdatableAnomalyDetector",
        "interpolators", "load", "bats", "_build_hws", "hws", "arima", "arma", "auto",
        "anomaly_detector", "updatable_anomaly_detector", "windowed_knn_anomaly_detector",
        "windowed_residual_anomaly_detector", "season_selector", "var", "arimax", "arimax_palr",
        "arimax_rar", "arimax_rsar", "arimax_dmlr"]
    assert report["gapfillers_names"] == ["_get_context", "linear", "spline", "average",
                                          "forecast"]
    assert report["period_picker_names"] == ["PeriodPicker"]
    assert report["forecasters_file"] == "so"


def test_time_series_package_is_lazy(report):
    # The metrics module reaches the time-series package only when a call needs it.
    assert report["corvid_after_score"] is False
    assert report["corvid_submodules_at_import"] == []
    assert report["interpolators_is_gapfillers"] and report["same_context_accessor"]
    assert report["engine_before_context"] is False
    assert report["same_context"] and report["engine_after_context"]
    assert report["unknown_attribute"] == "AttributeError"
    assert report["threads"] == 1 and report["heavy"] == [] and report["jpype_stand_in"]


def test_score_logger_is_set_to_warning(report):
    import logging

    import korvex_ts_libs.utils.score  # noqa: F401
    assert logging.getLogger("korvex_ts_libs.utils.score").level == logging.WARNING


def test_time_series_pipeline_stand_in():
    from sklearn.base import clone
    from sklearn.pipeline import Pipeline

    from korvex_ts_libs.sklearn.korvex_stage_chain import KorvexTSPipeline
    from sklearn.linear_model import LinearRegression
    from sklearn.preprocessing import StandardScaler

    last = LinearRegression()
    p = KorvexTSPipeline([("scale", StandardScaler()), ("est", last)])
    assert isinstance(p, Pipeline)
    assert p[-1] is last and p.steps[-1] == ("est", last)
    assert isinstance(clone(p), KorvexTSPipeline)
