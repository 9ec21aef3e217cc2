"""The transformer, imputer and regressor operators at work on the CO2 series:
the adapters' forwarding, each operator alone and inside a ``>>`` pipeline, and
the exported scikit-learn pipeline giving the same results."""
import importlib
import pathlib

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.pipeline import Pipeline

from tarn.operators import TrainedIndividualOp, TrainedPipeline
from tarn.schemas import validator_for

DATA = pathlib.Path(__file__).resolve().parents[2] / "data" / "co2_monthly.csv"


def module(name):
    return importlib.import_module(f"korvex_ts_libs.tarn.{name}")


@pytest.fixture(scope="module")
def co2():
    return np.loadtxt(DATA, delimiter=",", skiprows=2, usecols=1)


@pytest.fixture(scope="module")
def series(co2):
    return co2[:96].reshape(-1, 1)


@pytest.fixture(scope="module")
def gappy(series):
    X = series.copy()
    X[[3, 4, 30, 61, 62, 63]] = np.nan
    return X


@pytest.fixture(scope="module")
def lags(co2):
    """Four lagged columns of the series with a few gaps, and the next value."""
    X = np.column_stack([co2[i:i + 90] for i in range(4)])
    X[[5, 40], [1, 2]] = np.nan
    return X, co2[4:94]


def assert_same(a, b):
    if isinstance(a, tuple):
        assert isinstance(b, tuple) and len(a) == len(b)
        for x, y in zip(a, b):
            assert_same(x, y)
    elif a is None:
        assert b is None
    else:
        np.testing.assert_allclose(np.asarray(a, float), np.asarray(b, float), equal_nan=True)


# ---------------------------------------------------------------------------
# Adapters

class Recorder:
    """A wrapped class that records its calls and returns a marker object, or
    with two arguments (the row-levelling transformers) a pair of markers."""

    calls = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.result = object()

    def fit(self, *args):
        Recorder.calls.append(("fit", args))
        return "fit result"

    def transform(self, *args):
        Recorder.calls.append(("transform", args))
        if len(args) == 2:
            return (self.result, None) if args[1] is None else (self.result, args[1])
        return self.result


# module, adapter, positional arguments, stored hyperparameters, transform takes y
ADAPTERS = [
    ("compact_lag_shaper", "_SmallDataWindowTransformerImpl", (), {"lookback_window": None,
                                                                   "cache_last_window_trainset": False}, False),
    ("window_shaper_mts", "_WindowTransformerMTSImpl", (), {"lookback_window": None, "prediction_horizon": 1}, True),
    ("window_row_leveler_mts", "_WindowStandardRowMeanCenterMTSImpl", (),
     {"lookback_window": 10, "prediction_horizon": 1}, True),
    ("row_leveler", "_StandardRowMeanCenterImpl", (False, 0.5), {"add_noise": False, "noise_var": 0.5}, True),
    ("row_leveler_mts", "_StandardRowMeanCenterMTSImpl", (), {"lookback_window": None}, True),
    ("window_row_leveler_uts", "_WindowStandardRowMeanCenterUTSImpl", (7,),
     {"lookback_window": 7, "prediction_horizon": 1}, True),
]


@pytest.mark.parametrize("name, adapter, args, stored, takes_y", ADAPTERS, ids=[row[0] for row in ADAPTERS])
def test_adapter_stores_builds_and_forwards(monkeypatch, name, adapter, args, stored, takes_y):
    mod = module(name)
    cls = getattr(mod, adapter)
    assert cls.__doc__ is None and cls.__bases__ == (object,)
    assert [k for k, v in vars(cls).items() if callable(v)] == ["__init__", "fit", "transform"]
    real = cls(*args)
    assert real._hyperparams == stored and list(real._hyperparams) == list(stored)
    assert type(real._wrapped_model) is mod.model_to_be_wrapped

    monkeypatch.setattr(mod, "model_to_be_wrapped", Recorder)
    Recorder.calls = []
    adapter_obj = cls(*args)
    assert adapter_obj._wrapped_model.kwargs == stored
    X = [[1.0], [2.0]]
    assert adapter_obj.fit(X) is adapter_obj
    out = adapter_obj.transform(X)
    # without y: the features alone, also from the pair of a row-levelling transformer
    assert out is adapter_obj._wrapped_model.result
    assert Recorder.calls == [("fit", (X, None)), ("transform", (X, None) if takes_y else (X,))]
    if takes_y:  # with y: the pair of features and levelled targets, unchanged
        pair = adapter_obj.transform(X, [1.0, 2.0])
        assert pair[0] is adapter_obj._wrapped_model.result and pair[1] == [1.0, 2.0]
    with pytest.raises(TypeError):
        cls(*range(len(stored) + 1))
    with pytest.raises(TypeError):
        cls(lookback_windw=3)


def test_adapter_errors_of_the_wrapped_class_reach_the_caller(series):
    impl = module("compact_lag_shaper")._SmallDataWindowTransformerImpl
    with pytest.raises(NotFittedError):  # null look-back, no fit yet
        impl().transform(series)
    with pytest.raises(NotFittedError):  # cache wanted but nothing cached yet
        impl(4, True).transform(series)


def test_default_lookback_follows_the_table_width_and_stays_null_in_the_adapter(co2):
    impl = module("compact_lag_shaper")._SmallDataWindowTransformerImpl
    for width, lookback in ((6, 20), (5, 30)):
        adapter = impl().fit(np.column_stack([co2[i:i + 40] for i in range(width)]))
        assert adapter._hyperparams["lookback_window"] is None
        assert adapter._wrapped_model.lookback_window_ == lookback


def test_cached_window_is_not_prepended_again_when_the_table_ends_with_it(series):
    """A table whose last window holds NaN still counts as ending with the
    cached training window (NaN equal to NaN), so nothing is put in front."""
    op = module("compact_lag_shaper").SmallDataWindowTransformer
    X = series[:30].copy()
    X[-2] = np.nan
    cached = op(lookback_window=4, cache_last_window_trainset=True).fit(X)
    plain = op(lookback_window=4).fit(X)
    assert_same(cached.transform(X), plain.transform(X))
    # a following table gets the training tail in front as history
    later = series[30:34]
    assert_same(cached.transform(later), plain.transform(np.vstack([X, later]))[-4:])


# ---------------------------------------------------------------------------
# Every operator alone on the series

def test_window_and_row_levelling_operators_alone(series):
    ops = {name: getattr(module(name), op) for name, op in [
        ("compact_lag_shaper", "SmallDataWindowTransformer"), ("window_shaper_mts", "WindowTransformerMTS"),
        ("window_row_leveler_mts", "WindowStandardRowMeanCenterMTS"), ("row_leveler", "StandardRowMeanCenter"),
        ("row_leveler_mts", "StandardRowMeanCenterMTS"), ("window_row_leveler_uts", "WindowStandardRowMeanCenterUTS")]}
    windows = ops["compact_lag_shaper"](lookback_window=4).fit(series).transform(series)
    assert isinstance(windows, np.ndarray) and windows.shape == (96, 4)
    np.testing.assert_array_equal(windows[10], series[7:11, 0])
    assert np.isnan(windows[0, :3]).all()

    y = series[:, 0]
    for name in ("window_shaper_mts", "window_row_leveler_mts", "window_row_leveler_uts"):
        trained = ops[name](lookback_window=4, prediction_horizon=2).fit(series, y)
        assert isinstance(trained, TrainedIndividualOp)
        Xw, yw = trained.transform(series, y)
        assert Xw.shape[1] == 4 and len(Xw) == len(yw) < 96
        # without y: the feature matrix alone, one row per table row, as the output schema says
        features = trained.transform(series)
        assert isinstance(features, np.ndarray) and features.shape == (96, 4)
        validator_for(module(name)._output_transform_schema).validate(features)
    Xr = ops["row_leveler"](add_noise=False).fit(windows[3:]).transform(windows[3:])
    np.testing.assert_allclose(Xr.mean(axis=1), 0, atol=1e-9)
    Xm = ops["row_leveler_mts"](lookback_window=4).fit(windows[3:]).transform(windows[3:])
    assert Xm.shape == (93, 4)


@pytest.mark.parametrize("name, kwargs", [
    ("fill", {}), ("fill", {"imputer_fill_type": "mean", "imputer_fill_value": None}),
    ("cubic", {}), ("unrolled_cycler", {"order": 3}),
])
def test_imputer_operators_fill_every_gap_and_keep_the_rest(gappy, name, kwargs):
    original = gappy.copy()
    trained = getattr(module(name), name)(**kwargs).fit(gappy)
    out = np.asarray(trained.transform(gappy), float)
    np.testing.assert_array_equal(gappy, original)  # the caller's table is untouched
    assert out.shape == gappy.shape and not np.isnan(out).any()
    seen = ~np.isnan(gappy)
    np.testing.assert_allclose(out[seen], gappy[seen])
    if name == "fill" and not kwargs:
        assert (out[~seen] == 0).all()
    if name == "cubic":  # a smooth series is filled close to its neighbours
        assert np.all(np.abs(out[~seen] - np.nanmean(gappy)) < 25)


def test_fill_value_null_is_refused_by_the_catalogue_class_with_fill_type_value():
    fill = module("fill").fill
    with pytest.raises(Exception, match="KORVEXTSLIBS0066E"):
        fill(imputer_fill_value=None).fit([[1.0], [np.nan]])


def test_shared_imputer_objects_are_never_fitted(gappy):
    """The schema's default imputers, and an imputer given to two operators,
    stay unfitted: each fit works on its own copy."""
    mod = module("unrolled_cycler")
    props = mod._hyperparams_schema["allOf"][0]["properties"]
    base, model = props["base_imputer"]["default"], props["model_imputer"]["default"]
    shared = mod.PreMLImputer()
    a = mod.unrolled_cycler(order=3, base_imputer=shared).fit(gappy)
    b = mod.unrolled_cycler(order=3, base_imputer=shared).fit(gappy[::-1].copy())
    assert_same(a.transform(gappy), mod.unrolled_cycler(order=3).fit(gappy).transform(gappy))
    assert b.impl.base_imputer is not shared
    for obj in (shared, base, model):
        assert not [k for k in vars(obj) if k.endswith("_") and not k.startswith("_")]
    assert props["base_imputer"]["default"] is base and props["model_imputer"]["default"] is model


@pytest.mark.parametrize("name, op_name", [("lagfit_search", "AutoRegression"),
                                           ("blend_learner", "EnsembleRegressor")])
def test_regressor_operators_alone(lags, name, op_name):
    X, y = lags
    X = np.where(np.isnan(X), np.nanmean(X, axis=0), X)
    op = getattr(module(name), op_name)(stages=["ridge"], total_execution_time=2, random_state=0)
    trained = op.fit(X[:80], y[:80])
    assert type(trained.impl) is module(name).model_to_be_wrapped
    pred = np.asarray(trained.predict(X[80:]))
    assert pred.shape == (10,)
    assert np.abs(pred - y[80:]).mean() < 2.0  # a one-step CO2 forecast is within a couple of ppm
    assert np.asarray(trained.predict_proba(X[80:])).shape[0] == 10


# ---------------------------------------------------------------------------
# Pipelines and their scikit-learn export

def pipelines():
    shaper = module("compact_lag_shaper").SmallDataWindowTransformer
    fill, cubic, cycler = module("fill").fill, module("cubic").cubic, module("unrolled_cycler").unrolled_cycler
    return {
        "cubic >> windows >> row levelling": (
            cubic() >> shaper(lookback_window=4) >> module("row_leveler_mts").StandardRowMeanCenterMTS(
                lookback_window=4), "gappy", "transform"),
        "cycler >> windows >> fill >> row centring": (
            cycler(order=3) >> shaper(lookback_window=3) >> fill(imputer_fill_type="mean", imputer_fill_value=None)
            >> module("row_leveler").StandardRowMeanCenter(add_noise=False), "gappy", "transform"),
        "fill >> window shaper": (
            fill(imputer_fill_type="median") >> module("window_shaper_mts").WindowTransformerMTS(lookback_window=5),
            "gappy", "transform"),
        "windowed row centring uts": (
            cubic() >> module("window_row_leveler_uts").WindowStandardRowMeanCenterUTS(lookback_window=3),
            "gappy", "transform"),
        "windowed row centring mts": (
            cubic() >> module("window_row_leveler_mts").WindowStandardRowMeanCenterMTS(lookback_window=3),
            "gappy", "transform"),
        "fill >> auto regression": (
            fill(imputer_fill_type="mean", imputer_fill_value=None)
            >> module("lagfit_search").AutoRegression(stages=["ridge"], total_execution_time=2),
            "lags", "predict"),
        "cubic >> ensemble": (
            cubic() >> module("blend_learner").EnsembleRegressor(stages=["ridge", "knn"], n_leaders_for_ensemble=2,
                                                                 total_execution_time=2),
            "lags", "predict"),
    }


@pytest.mark.parametrize("case", list(pipelines()))
def test_pipeline_and_its_scikit_learn_export_agree(request, case):
    pipeline, data, method = pipelines()[case]
    if data == "lags":
        X, y = request.getfixturevalue("lags")
        fit_args, X_new = (X[:80], y[:80]), X[80:]
    else:
        X = request.getfixturevalue("gappy")
        fit_args, X_new = (X,), X[-20:]
    trained = pipeline.fit(*fit_args)
    assert isinstance(trained, TrainedPipeline)
    result = getattr(trained, method)(X_new)
    if method == "predict":
        assert np.asarray(result).shape == (len(X_new),)
    else:  # a feature matrix, one row per row
        assert isinstance(result, np.ndarray) and len(result) == len(X_new)
    # the trained pipeline exported: same results without another fit
    exported = trained.export_to_sklearn_pipeline()
    assert isinstance(exported, Pipeline)
    assert_same(getattr(exported, method)(X_new), result)
    # the untrained pipeline exported and fitted by scikit-learn: same results again
    fresh = pipeline.export_to_sklearn_pipeline().fit(*fit_args)
    assert_same(getattr(fresh, method)(X_new), result)


# ---------------------------------------------------------------------------
# Row-levelling operators inside a pipeline

RIDGE = {"$schema": "http://json-schema.org/draft-04/schema#", "description": "Ridge.",
         "type": "object", "tags": {"pre": [], "op": ["estimator"], "post": []},
         "properties": {"hyperparams": {"allOf": [{
             "description": "h", "type": "object", "additionalProperties": False,
             "relevantToOptimizer": [], "properties": {
                 "alpha": {"description": "a", "type": "number", "default": 1.0}}}]}}}


@pytest.mark.parametrize("middle", [
    lambda: module("window_shaper_mts").WindowTransformerMTS(lookback_window=6),
    lambda: module("window_row_leveler_uts").WindowStandardRowMeanCenterUTS(lookback_window=6),
    lambda: module("window_row_leveler_mts").WindowStandardRowMeanCenterMTS(lookback_window=6),
    lambda: module("window_shaper_mts").WindowTransformerMTS(lookback_window=6)
    >> module("row_leveler").StandardRowMeanCenter(),
    lambda: module("compact_lag_shaper").SmallDataWindowTransformer(lookback_window=6)
    >> module("fill").fill() >> module("row_leveler_mts").StandardRowMeanCenterMTS(lookback_window=6),
], ids=["windows", "windowed centring uts", "windowed centring mts", "windows, row centring",
        "lags, fill, block centring"])
def test_row_levelling_operator_in_the_middle_of_a_pipeline(gappy, middle):
    """Imputer >> row-levelling step(s) >> regressor: the levelling step hands
    the next one its feature matrix, row for row, in the operator pipeline and
    in its scikit-learn export alike (default noise on constant rows is seeded)."""
    from sklearn.linear_model import Ridge
    from tarn.operators import make_operator
    X, y = gappy[:-1], gappy[1:, 0]
    X_fit, y_fit = X[:80], np.nan_to_num(y[:80], nan=float(np.nanmean(y)))
    pipeline = module("cubic").cubic() >> middle() >> make_operator(Ridge, RIDGE)(alpha=0.1)
    trained = pipeline.fit(X_fit, y_fit)
    result = trained.predict(X[80:])
    assert result.shape == (len(X) - 80,) and np.isfinite(result).all()
    assert_same(trained.export_to_sklearn_pipeline().predict(X[80:]), result)
    assert_same(pipeline.export_to_sklearn_pipeline().fit(X_fit, y_fit).predict(X[80:]), result)
    # a second fit draws the same noise: the same predictions
    assert_same(pipeline.fit(X_fit, y_fit).predict(X[80:]), result)


@pytest.mark.parametrize("name, op_name", [("window_row_leveler_mts", "WindowStandardRowMeanCenterMTS"),
                                           ("window_row_leveler_uts", "WindowStandardRowMeanCenterUTS"),
                                           ("row_leveler", "StandardRowMeanCenter")])
def test_noise_on_constant_rows_is_the_same_in_every_fit_and_transform(name, op_name):
    flat = np.r_[np.full(8, 3.0), np.arange(8.0)].reshape(-1, 1)  # constant first windows
    if name == "row_leveler":
        flat = np.hstack([flat, flat, flat])
    op = getattr(module(name), op_name)
    kwargs = {} if name == "row_leveler" else {"lookback_window": 4}
    first = op(**kwargs).fit(flat).transform(flat)
    second = op(**kwargs).fit(flat).transform(flat)
    np.testing.assert_array_equal(first, second)
    assert np.std(first[0]) == pytest.approx(1)  # the constant row got its noise
    pair = op(**kwargs).fit(flat, flat[:, 0]).transform(flat, flat[:, 0])
    np.testing.assert_array_equal(pair[0], op(**kwargs).fit(flat, flat[:, 0]).transform(flat, flat[:, 0])[0])
