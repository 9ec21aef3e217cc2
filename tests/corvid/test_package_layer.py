"""The package layer: lazy start, context, class tree, coercion, bridge, series and fill."""
import json
import math
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest

import korvex_ts_libs.deps.corvid as corvid
from korvex_ts_libs.deps.corvid.data_structures import context as context_module
from korvex_ts_libs.deps.corvid.functions import interpolators as fi

NAN = math.nan


def test_import_is_lazy_and_the_engine_loads_with_the_context():
    probe = textwrap.dedent("""
        import json, sys
        import korvex_ts_libs.deps.corvid as corvid
        report = {"at_import": sorted(m for m in sys.modules
                                      if m.startswith("korvex_ts_libs.deps.corvid."))}
        report["extensions"] = [m for m in sys.modules if m.endswith("_engine")]
        ts_class = corvid.data_structures.chronoseq.TimeSeries.TimeSeries
        report["walk"] = ts_class.__name__
        report["engine_after_walk"] = "korvex_ts_libs.deps.corvid._engine" in sys.modules
        ctx = corvid._get_context()
        from korvex_ts_libs.deps.corvid.data_structures.context import get_or_create
        report["same"] = ctx is get_or_create()
        report["engine_after_context"] = "korvex_ts_libs.deps.corvid._engine" in sys.modules
        print(json.dumps(report))
    """)
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.strip().splitlines()[-1])
    assert report == {"at_import": [], "extensions": [], "walk": "TimeSeries",
                      "engine_after_walk": False, "same": True, "engine_after_context": True}


def test_use_context_swaps_and_restores(ctx):
    fake = object()
    with context_module.use_context(fake):
        assert corvid._get_context() is fake and context_module.get_or_create() is fake
    assert corvid._get_context() is ctx


CLASS_PATHS = [
    ("forecasting.algorithms.HW.HWSAlgorithmBuilder", ()),
    ("forecasting.algorithms.arima.RegularARIMAAlgorithm", (1, True, False, -1, 0, -1, -1, 0, -1)),
    ("forecasting.algorithms.arima.RegularARMAAlgorithm", (-1, 0, -1, 0, -1)),
    ("forecasting.algorithms.BATS.BATSAlgorithm", (0.5, True)),
    ("forecasting.algorithms.selecting.RegularDynamicSelectionAlgorithm", (10, -1)),
    ("forecasting.algorithms.arimax.ARIMAXAlgorithm", (True,)),
    ("forecasting.algorithms.arimax.DMLRAlgorithm", (False, True)),
    ("forecasting.util.RegularFFTPeriodPicker", (5.0, 0)),
    ("forecasting.transformation.interpolate.OnlineLinearInterpolator", (2, 2)),
    ("forecasting.transformation.interpolate.OnlineSplineInterpolator", (2, 2)),
    ("forecasting.transformation.interpolate.OnlineAveragingInterpolator", (1, 1)),
    ("forecasting.anomaly.windowed.WindowedKNNAnomalyDetector", (0.95, 3, 5, 1.0, 4, 50, None)),
]


def walk(tree, path):
    node = tree
    for segment in path.split("."):
        node = getattr(node, segment)
    return node


@pytest.mark.parametrize("path, args", CLASS_PATHS)
def test_class_paths_construct(tree, path, args):
    handle = walk(tree, path)(*args)
    assert type(handle).__name__ == path.rsplit(".", 1)[1]


def test_class_tree_constants_and_unknown_segments(tree):
    hw = tree.forecasting.algorithms.HW.HWSAlgorithm
    metric = tree.forecasting.errors.ErrorMetricBuilder.ErrorMetric
    assert (hw.DEFAULT_IS_DAMPED, hw.DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT,
            hw.DEFAULT_TRAINING_ERROR_METRIC, hw.DEFAULT_LIMIT_PARAMETER_GRID_SEARCH) == (
        False, 5.0, metric.MSE, True)
    assert [m.name for m in metric] == ["MAE", "MAPE", "MAPES", "MASE", "MSE", "NRMSE", "RMSE",
                                        "SMAPE"]
    for path in ("forecasting.nothing", "forecasting.algorithms.HW.Nope", "ml.matrix_profile.Nope"):
        with pytest.raises(AttributeError):
            walk(tree, path)


def test_jpype_stand_in(ctx):
    import jpype
    metric = jpype.JClass(
        "com.orbis.research.chronoseq.forecasting.errors.ErrorMetricBuilder$ErrorMetric")
    assert metric is ctx.packages.chronoseq.forecasting.errors.ErrorMetricBuilder.ErrorMetric
    for name in ("java.lang.String",
                 "com.orbis.research.chronoseq.forecasting.algorithms.HW.HWSAlgorithm", 3):
        with pytest.raises(TypeError):
            jpype.JClass(name)


@pytest.mark.parametrize("args, expected", [
    ((1, True, False, 0.25, 0, 2.9, np.int64(1), False, 2), None),   # fraction, float, numpy, bool
    ((1, True, False, -1, 0, "2", -1, 0, -1), "'p_max' must be int, not str"),
    ((1, True, False, None, 0, 2, -1, 0, -1), "'min_training_data' must be int, not NoneType"),
    ((1, True, False, -1, 0, NAN, -1, 0, -1), "'p_max' must be a finite number"),
    ((1, True, False, -1, 3, 1, -1, 0, -1), "order bounds"),          # the engine refuses p_min > p_max
])
def test_argument_coercion(tree, args, expected):
    cls = tree.forecasting.algorithms.arima.RegularARIMAAlgorithm
    if expected is None:
        cls(*args).make_model()
    else:
        with pytest.raises((TypeError, ValueError), match=expected):
            cls(*args)


def test_builder_setters_coerce_and_chain(tree):
    builder = tree.forecasting.algorithms.HW.HWSAlgorithmBuilder()
    assert builder.setSamplesPerSeason(np.int32(12)).setNumHeldOut(2.7) is builder
    assert builder.setVarianceScaleOptimizationThresholdPercent(np.float32(2.5)) is builder
    with pytest.raises(TypeError, match="setTrainingErrorMetric"):
        builder.setTrainingErrorMetric("mse")
    with pytest.raises(TypeError, match="setPeriodPicker"):
        builder.setPeriodPicker(None)
    with pytest.raises(TypeError, match="'samples_per_season' must be int, not str"):
        builder.setSamplesPerSeason("12")
    with pytest.raises(ValueError):
        tree.forecasting.algorithms.HW.HWSAlgorithmBuilder().setNumHeldOut(-1).build()


def test_java_bridge(ctx):
    bridge = ctx.java_bridge
    source = [1, 2.5, np.float32(3)]
    array = bridge.convert_to_primitive_java_array(source, float)
    assert array.dtype == np.float64 and array.flags.c_contiguous and list(array) == [1, 2.5, 3]
    keys = bridge.convert_to_primitive_java_array(np.array(["a", "b"]), str)
    assert keys == ("a", "b") and all(type(k) is str for k in keys)
    assert bridge.convert_to_java_list(ctx, (3, 1)) == [3, 1] == bridge.convert_to_java_list((3, 1))
    assert bridge.is_instance_of_java_class([1], "java.util.List")
    assert not bridge.is_instance_of_java_class("ab", "java.util.List")
    keep = bridge.java_implementations.FilterFunction(lambda v: v > 1)
    assert keep(2) is True and keep(0) is False


SELECTOR_CASES = [
    ("period 12", lambda rng: np.sin(2 * np.pi * np.arange(480) / 12) + 0.2 * rng.standard_normal(480), 12),
    ("noise", lambda rng: rng.standard_normal(500), -1),
    ("seven values", lambda rng: np.sin(np.arange(7.0)), -1),
    ("nan gaps", lambda rng: np.where(np.arange(480) % 17 == 0, np.nan,
                                      np.sin(2 * np.pi * np.arange(480) / 24)), 24),
]


@pytest.mark.parametrize("name, make, expected", SELECTOR_CASES)
def test_season_selector(tree, name, make, expected):
    selector = tree.forecasting.util.RegularFFTPeriodPicker(5.0, 0)
    values = make(np.random.default_rng(4))
    assert selector.getSeasonLength(values.tolist()) == expected
    assert selector.getSeasonLength(values) == expected


def test_multi_season_selector(tree):
    t = np.arange(24 * 7 * 6)
    y = np.sin(2 * np.pi * t / 24) + 0.8 * np.sin(2 * np.pi * t / 7)
    selector = tree.forecasting.util.RegularFFTPeriodPicker(5.0, 0)
    assert selector.getMultiSeasonLength(2, y) == [24, 7]
    assert selector.getMultiSeasonLength(3, np.random.default_rng(5).standard_normal(400)) == []


def test_season_selector_through_the_wrapper(tree, ctx):
    from korvex_ts_libs.deps.corvid import forecasters
    picker = forecasters.season_selector(5.0, None)
    y = np.sin(2 * np.pi * np.arange(240) / 12)
    assert picker.get_season_length(list(y)) == 12


FILL_CASES = [
    # kind,             values,                    expected
    (fi.linear(),       [NAN, 1, NAN, 3, NAN],      [1, 1, 2, 3, 3]),
    (fi.nearest(),      [NAN, 1, NAN, NAN, 4],      [1, 1, 1, 4, 4]),
    (fi.prev(-1),       [NAN, 1, NAN, 3, NAN],      [-1, 1, 1, 3, 3]),
    (fi.next(-1),       [NAN, 1, NAN, 3, NAN],      [1, 1, 3, 3, -1]),
    (fi.fill(7),        [NAN, 1, NAN, 3, NAN],      [7, 1, 7, 3, 7]),
    (fi.cubic(-9),      [NAN, 0, 1, NAN, 3, NAN],   [-9, 0, 1, 2, 3, -9]),
    (fi.linear(),       [NAN, NAN, NAN],            [NAN, NAN, NAN]),
    (fi.nearest(),      [NAN, NAN],                 [NAN, NAN]),
    (fi.prev(5),        [NAN, NAN],                 [5, 5]),
    (fi.cubic(2),       [NAN, 1, NAN],              [2, 1, 2]),
    (fi.prev(),         [NAN, 1],                   [NAN, 1]),
]


@pytest.mark.parametrize("how, values, expected", FILL_CASES, ids=lambda c: repr(c)[:20])
def test_fillna_table(how, values, expected):
    series = corvid.chronoseq(values)
    filled = series.fillna(how, NAN).to_df()
    assert list(filled.columns) == ["timestamp", "value"]
    assert filled["timestamp"].tolist() == list(range(len(values)))
    np.testing.assert_allclose(filled["value"].to_numpy(), expected, equal_nan=True)
    assert np.isnan(series.to_df()["value"].to_numpy()).sum() == np.isnan(values).sum()


def test_fillna_marker_ticks_and_refusals():
    frame = pd.DataFrame({"t": [10, 20, 40], "y": [1.0, -1.0, 4.0], "z": [0.0, 5.0, -1.0]})
    series = corvid.chronoseq(frame, ts_column="t")
    filled = series.fillna(fi.linear(), -1.0).to_df()
    assert filled["y"].tolist() == [1.0, 2.0, 4.0]       # by tick, not by row
    assert filled["z"].tolist() == [0.0, 5.0, 5.0]
    with pytest.raises(TypeError, match="linear"):
        series.fillna(None, NAN)


def test_chronoseq_builder():
    from korvex_ts_libs.deps.corvid.chronoseq import chronoseq
    assert chronoseq is corvid.chronoseq or callable(corvid.chronoseq)
    frame = pd.DataFrame({"t": [3, 1, 1], "a": [1, 2, 3], "b": ["x", "y", "z"]})
    series = chronoseq(frame, ts_column="t")
    data = series._j_ts
    assert data.ticks.dtype == np.int64 and data.ticks.tolist() == [3, 1, 1]
    assert [c.dtype.kind for c in data.columns] == ["i", "O"]
    assert list(series.to_df().columns) == ["timestamp", "a", "b"]
    one = chronoseq(frame.assign(t=[0.5, 1.5, 2.5]), ts_column="t", value_column="a")
    assert one._j_ts.ticks.dtype == np.float64 and list(one.to_df().columns) == ["timestamp", "value"]
    assert len(one) == 3 and one.first().time_tick == 0.5 and one.first().value == 1
    stamps = pd.to_datetime(["2020-01-01", "2020-01-02"])
    dated = chronoseq(pd.DataFrame({"t": stamps, "v": [1.0, 2.0]}), ts_column="t")
    assert dated.to_df()["timestamp"].tolist() == list(stamps)
    assert dated.to_df(convert_dates=False)["timestamp"].tolist() == [1577836800000, 1577923200000]


def test_causal_modelling_helpers():
    from korvex_ts_libs.deps.corvid.ml.causal_modeling.util import (numpy_to_dataframe,
                                                                    timeseries_to_numpy)
    frame = numpy_to_dataframe(data=np.arange(6.0).reshape(3, 2), timestamps=[5, 6, 7],
                               time_column_name="time")
    assert list(frame.columns)[0] == "time" and frame.shape == (3, 3)
    values, ticks = timeseries_to_numpy(corvid.chronoseq(frame, ts_column="time"))
    assert values.shape == (3, 2) and ticks.tolist() == [5, 6, 7]
    np.testing.assert_array_equal(values, np.arange(6.0).reshape(3, 2))
