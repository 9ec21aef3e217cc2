"""The estimator and forecaster operators: module surface, schemas, adapters,
and fitting and forecasting on a real series alone, in a >> pipeline and as
an exported scikit-learn pipeline."""
import importlib
import os
import subprocess
import sys
from pathlib import Path

import jsonschema
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.pipeline import Pipeline, make_pipeline

import tarn.operators
from tarn.operators import HyperparameterError, make_operator

DATA = Path(__file__).resolve().parents[2] / "data" / "co2_monthly.csv"
PKG = "korvex_ts_libs.tarn."

TINY = dict(feature_columns=[0], target_columns=[0], lookback_win=8, pred_win=2,
            dag_granularity="tiny", total_execution_time=1, n_jobs=1)

# module, operator, hyperparameters of a quick fit, predict_proba offered
OPERATORS = [
    ("unroll_blender", "FlattenAutoEnsembler", TINY, True),
    ("difference_unroll_blender", "DifferenceFlattenAutoEnsembler", TINY, True),
    ("localized_unroll_blender", "LocalizedFlattenAutoEnsembler", TINY, True),
    ("kavo_forecaster", "KavoForecaster", dict(prediction_win=3), False),
    ("mkavo_forecaster", "MKavoForecaster", dict(prediction_win=3, n_jobs=1), True),
    ("korvex_window_transformed_target_regressor", "KorvexWindowTransformedTargetRegressor",
     dict(feature_columns=[0], target_columns=[0], lookback_window=12, prediction_horizon=3),
     False),
]
MODULES = [row[0] for row in OPERATORS] + ["korvex_windowed_wrapped_regressor",
                                           "korvex_stage_chain"]


@pytest.fixture(scope="module")
def co2():
    return pd.read_csv(DATA, comment="#")["co2"].to_numpy().reshape(-1, 1)


def _module(name):
    return importlib.import_module(PKG + name)


def test_every_module_imports_with_the_ordinary_search_path():
    code = ("import importlib, sys, os, tarn, sklearn\n"
            "assert not any(p.rstrip('/').endswith('korvex_ts_libs') for p in sys.path)\n"
            "assert 'korvex_ts_libs' not in tarn.__file__ and 'korvex_ts_libs' not in "
            "sklearn.__file__\n"
            f"for name in {MODULES!r}:\n"
            f"    importlib.import_module({PKG!r} + name)\n")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=dict(os.environ), timeout=120)
    assert done.returncode == 0, done.stderr


@pytest.mark.parametrize("name", MODULES)
def test_schemas_are_draft4_and_defaults_validate(name):
    mod = _module(name)
    schemas = mod._combined_schemas
    jsonschema.Draft4Validator.check_schema(tarn.schemas.json_ready(schemas))
    assert list(schemas) == ["$schema", "description", "documentation_url", "import_from",
                             "type", "tags", "properties"]
    assert schemas["properties"]["hyperparams"] is mod._hyperparams_schema
    assert schemas["documentation_url"].endswith(f".korvex_ts_libs.{name}.html")
    op = next(v for v in vars(mod).values() if isinstance(v, tarn.operators.IndividualOp))
    inner = op.hyperparam_schema()
    defaults = op.hyperparam_defaults()
    missing = [k for k in inner["properties"] if k not in defaults]
    assert missing in ([], ["steps"], ["feature_columns", "target_columns", "lookback_win",
                                       "pred_win"])
    full = {**defaults, **{k: ([0] if "columns" in k else [] if k == "steps" else 4)
                           for k in missing}}
    assert list(tarn.schemas.validator_for(mod._hyperparams_schema).iter_errors(full)) == []


@pytest.mark.parametrize("name, op_name, hyperparams, proba", OPERATORS)
def test_operator_forecasts_alone_in_a_pipeline_and_exported(co2, name, op_name, hyperparams,
                                                              proba):
    op = getattr(_module(name), op_name)
    trained = op(**hyperparams).fit(co2, co2)
    forecast = np.asarray(trained.predict(co2))
    assert np.all(np.isfinite(forecast)) and forecast.size >= 1
    assert 300 < forecast.mean() < 420
    if proba:
        assert np.asarray(trained.predict_proba(co2)).shape[-1] == 2

    Identity = make_operator(_Identity, {"$schema": "http://json-schema.org/draft-04/schema#",
                                         "type": "object", "properties": {}})
    pipe = (Identity >> op(**hyperparams)).fit(co2, co2)
    np.testing.assert_allclose(pipe.predict(co2), forecast)
    exported = pipe.export_to_sklearn_pipeline()
    np.testing.assert_allclose(exported.predict(co2), forecast)


class _Identity:
    def fit(self, X, y=None):
        return self

    def transform(self, X):
        return X


@pytest.mark.parametrize("name, op_name, kwargs, rule", [
    ("kavo_forecaster", "KavoForecaster", {"trend": "Cubic"}, "enum"),
    ("kavo_forecaster", "KavoForecaster", {"lookback_win": 24}, "enum"),
    ("mkavo_forecaster", "MKavoForecaster", {"n_jobs": 0}, "anyOf"),
    ("unroll_blender", "FlattenAutoEnsembler", {"ensemble_type": "bagged"}, "enum"),
    ("korvex_windowed_wrapped_regressor", "KorvexWindowedWrappedRegressor", {"n_jobs": -2},
     "anyOf"),
    ("korvex_stage_chain", "KorvexTSPipeline", {"verbose": "loud"}, "type"),
])
def test_invalid_hyperparameter_is_refused_with_a_clear_error(name, op_name, kwargs, rule):
    op = getattr(_module(name), op_name)
    with pytest.raises(HyperparameterError) as err:
        op(**kwargs)
    text = str(err.value)
    assert repr(op_name) in text and repr(next(iter(kwargs))) in text and repr(rule) in text


@pytest.mark.parametrize("name, op_name", [("kavo_forecaster", "KavoForecaster"),
                                           ("mkavo_forecaster", "MKavoForecaster")])
def test_kavo_schemas_admit_null_target_columns(name, op_name):
    mod = _module(name)
    prop = mod._hyperparams_schema["allOf"][0]["properties"]["target_columns"]
    assert list(prop) == ["description", "anyOf", "default"]
    assert prop["anyOf"] == [{"type": "array", "items": {"type": "integer"}}, {"enum": [None]}]
    assert prop["default"] == [0]
    op = getattr(mod, op_name)
    if name == "kavo_forecaster":
        assert op(target_columns=None).impl._hyperparams["target_columns"] is None
    else:
        # the schema admits null; the multivariate forecaster itself refuses it
        with pytest.raises(TypeError, match="target_columns"):
            op(target_columns=None).fit(np.zeros((30, 1)), None)


def test_adapters_store_arguments_in_order_and_build_the_wrapped_object():
    kavo = _module("kavo_forecaster")._KavoForecasterImpl()
    assert kavo._hyperparams == {"time_column": -1, "feature_columns": [0],
                                 "target_columns": [0], "trend": "Linear", "residual": "Linear",
                                 "lookback_win": "auto", "prediction_win": 12}
    assert kavo._wrapped_model.prediction_win == 12
    mkavo = _module("mkavo_forecaster")._MKavoForecasterImpl()
    assert list(mkavo._hyperparams)[-1] == "n_jobs" and mkavo._hyperparams["feature_columns"] == [0]
    # the default lists are shared by every adapter and reach its forecaster
    other = _module("mkavo_forecaster")._MKavoForecasterImpl()
    assert other._hyperparams["feature_columns"] is mkavo._hyperparams["feature_columns"]
    assert mkavo._wrapped_model.feature_columns is mkavo._hyperparams["feature_columns"]
    assert mkavo._hyperparams["feature_columns"] is not mkavo._hyperparams["target_columns"]
    flat = _module("unroll_blender")._FlattenAutoEnsemblerImpl([0], [0], 10, 1)
    assert len(flat._hyperparams) == 21 and flat._hyperparams["estimator"] is None
    diff = _module("difference_unroll_blender")._DifferenceFlattenAutoEnsemblerImpl(
        *([[0], [0], 10, 1] + [v for v in flat._hyperparams.values()][4:17] + [True, True]))
    assert diff._hyperparams["multivariate_column_encoding"] is True
    assert diff._hyperparams["store_lookback_history"] is True
    with pytest.raises(TypeError):
        _module("unroll_blender")._FlattenAutoEnsemblerImpl([0], [0], 10)
    with pytest.raises(TypeError):
        _module("unroll_blender")._FlattenAutoEnsemblerImpl([0], [0], 10, 1,
                                                            multivariate_column_encoding=True)


class _Spy:
    """Stands in for a wrapped class: records construction and calls."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        self.calls = []

    def fit(self, *args, **kwargs):
        self.calls.append(("fit", args, kwargs))
        return "not the adapter"

    def predict(self, *args, **kwargs):
        self.calls.append(("predict", args, kwargs))
        return "prediction"

    def predict_proba(self, *args, **kwargs):
        self.calls.append(("predict_proba", args, kwargs))
        return "intervals"


@pytest.fixture
def spy(monkeypatch):
    def patch(name):
        mod = _module(name)
        monkeypatch.setattr(mod, "model_to_be_wrapped", _Spy)
        return mod
    return patch


def test_adapters_forward_calls_unchanged(spy):
    mod = spy("mkavo_forecaster")
    adapter = mod._MKavoForecasterImpl(trend="Mean")
    assert adapter._wrapped_model.kwargs == adapter._hyperparams
    assert adapter.fit("X", "y") is adapter
    assert adapter.predict() == "prediction" and adapter.predict_proba() == "intervals"
    adapter.predict("X", prediction_type="sliding")
    assert adapter._wrapped_model.calls == [
        ("fit", ("X", "y"), {}), ("predict", (None,), {}), ("predict_proba", (None,), {}),
        ("predict", ("X",), {"prediction_type": "sliding"})]
    with pytest.raises(TypeError):
        adapter.fit("X")
    mod = spy("korvex_window_transformed_target_regressor")
    adapter = mod._KorvexWindowTransformedTargetRegressorImpl()
    adapter.predict("X", supporting_features="S")
    assert adapter._wrapped_model.calls == [("predict", ("X", None), {"supporting_features": "S"})]
    mod = spy("korvex_stage_chain")
    adapter = mod._KorvexTSPipelineImpl(["step"])
    assert adapter._hyperparams == {"steps": ["step"], "memory": None, "verbose": False}
    assert adapter.fit("X", sample_weight=3) is adapter
    assert adapter._wrapped_model.calls == [("fit", ("X", None), {"sample_weight": 3})]
    with pytest.raises(TypeError):
        mod._KorvexTSPipelineImpl(["step"], cache=True)


@pytest.mark.parametrize("name", ["korvex_window_transformed_target_regressor",
                                  "korvex_windowed_wrapped_regressor"])
def test_regressor_unwrapping_keeps_or_wraps_and_never_drops(name):
    mod = _module(name)
    impl = next(v for k, v in vars(mod).items() if k.startswith("_") and k.endswith("Impl"))
    LR = make_operator(LinearRegression, {"$schema": "http://json-schema.org/draft-04/schema#",
                                          "type": "object", "properties": {}})
    single = impl(regressor=LR)._hyperparams["regressor"]
    assert isinstance(single, Pipeline) and isinstance(single.steps[0][1], LinearRegression)
    # The operator's one implementation object itself, the same on every read.
    assert LR.impl is LR.impl and single.steps[0][1] is LR.impl
    assert impl(regressor=LR)._hyperparams["regressor"].steps[0][1] is LR.impl
    assert LR(fit_intercept=False).impl is not LR.impl
    assert isinstance(impl(regressor=LR >> LR)._hyperparams["regressor"], Pipeline)
    given = make_pipeline(Ridge())
    assert impl(regressor=given)._hyperparams["regressor"] is given
    bare = Ridge(alpha=2.0)
    wrapped = impl(regressor=bare)._hyperparams["regressor"]
    assert isinstance(wrapped, Pipeline) and wrapped.steps[0][1] is bare
    assert impl()._hyperparams["regressor"] is None
    with pytest.raises(TypeError, match="KORVEXTSLIBS0900E"):
        impl(regressor="ridge")


def test_windowed_regressor_operators_use_the_given_regressor(co2):
    KW = _module("korvex_window_transformed_target_regressor").KorvexWindowTransformedTargetRegressor
    base = dict(feature_columns=[0], target_columns=[0], lookback_window=6)
    plain = KW(**base).fit(co2, co2).predict(co2)
    strong = KW(**base, regressor=Ridge(alpha=1e6)).fit(co2, co2).predict(co2)
    assert not np.allclose(plain, strong)

    KWW = _module("korvex_windowed_wrapped_regressor").KorvexWindowedWrappedRegressor
    rng = np.random.default_rng(1)
    X = rng.normal(size=(60, 2, 3))  # windows of 2 steps over 3 series
    y = X.reshape(60, -1) @ np.arange(6.0)
    trained = KWW(regressor=LinearRegression()).fit(X, y)
    np.testing.assert_allclose(trained.predict(X), y, atol=1e-8)
    multi = KWW(n_jobs=1).fit(X, np.c_[y, -y]).predict(X[:4])
    np.testing.assert_allclose(multi, np.c_[y[:4], -y[:4]], atol=1e-8)


def test_stage_chain_operator_runs_its_steps_and_passes_its_cache_on(co2, tmp_path):
    from sklearn.preprocessing import StandardScaler
    P = _module("korvex_stage_chain").KorvexTSPipeline
    X, y = co2[:-1], co2[1:, 0]
    steps = [("scale", StandardScaler()), ("ridge", Ridge())]
    predicted = P(steps=steps).fit(X, y).predict(X[-2:])
    np.testing.assert_allclose(predicted, make_pipeline(StandardScaler(), Ridge()).fit(X, y)
                               .predict(X[-2:]))
    assert not hasattr(steps[1][1], "coef_")  # the caller's steps stay untrained

    # Any cache directory the caller names is used, as by scikit-learn's Pipeline:
    # the fitted transformers land there, and a second fit reads them back.
    impl = _module("korvex_stage_chain")._KorvexTSPipelineImpl
    for memory in (str(tmp_path / "cache"), tmp_path / "other",
                   os.path.expanduser("~/korvex-cache"), "/srv/korvex-cache"):
        adapter = impl(steps, memory)
        assert adapter._hyperparams["memory"] is memory
        assert adapter._wrapped_model.memory is memory
    cached = P(steps=steps, memory=str(tmp_path / "cache")).fit(X, y)
    np.testing.assert_allclose(cached.predict(X[-2:]), predicted)
    assert any((tmp_path / "cache").rglob("*.pkl"))


@pytest.mark.parametrize("name, op_name, impl_name, hyperparams", [
    ("kavo_forecaster", "KavoForecaster", "_KavoForecasterImpl", dict(prediction_win=2)),
    ("unroll_blender", "FlattenAutoEnsembler", "_FlattenAutoEnsemblerImpl",
     dict(TINY, feature_columns=[0], target_columns=[0])),
])
def test_default_lists_are_not_changed_by_training(co2, name, op_name, impl_name, hyperparams):
    mod = _module(name)
    defaults = getattr(mod, impl_name).__init__.__defaults__
    before = [list(d) if isinstance(d, list) else d for d in defaults]
    given = {k: v for k, v in hyperparams.items()}
    getattr(mod, op_name)(**given).fit(co2, co2).predict(co2)
    assert [list(d) if isinstance(d, list) else d for d in defaults] == before
    assert given == hyperparams


@pytest.mark.parametrize("name, op_name, hyperparams", [
    ("korvex_windowed_wrapped_regressor", "KorvexWindowedWrappedRegressor",
     dict(regressor=Ridge(alpha=1e-3))),
    ("korvex_stage_chain", "KorvexTSPipeline",
     dict(steps=[("ridge", Ridge(alpha=1e-3))])),
])
def test_regressor_operators_on_lag_rows_alone_in_a_pipeline_and_exported(co2, name, op_name,
                                                                         hyperparams):
    lags = 12
    rows = np.hstack([co2[i:len(co2) - lags + i] for i in range(lags)])
    target = co2[lags:, 0]
    train, test = slice(0, -24), slice(-24, None)
    op = getattr(_module(name), op_name)
    trained = op(**hyperparams).fit(rows[train], target[train])
    predicted = np.asarray(trained.predict(rows[test]))
    assert np.abs(predicted - target[test]).mean() < 2.0  # ppm, one month ahead

    Identity = make_operator(_Identity, {"$schema": "http://json-schema.org/draft-04/schema#",
                                         "type": "object", "properties": {}})
    pipe = (Identity >> op(**hyperparams)).fit(rows[train], target[train])
    np.testing.assert_allclose(pipe.predict(rows[test]), predicted)
    np.testing.assert_allclose(pipe.export_to_sklearn_pipeline().predict(rows[test]), predicted)
    given = hyperparams["regressor"] if "regressor" in hyperparams else hyperparams["steps"][0][1]
    assert not hasattr(given, "coef_")  # the caller's estimator stays untrained
