"""The operator-composition library: schema checks, configuration, training,
composition with >> and export to scikit-learn pipelines."""
import math

import jsonschema
import numpy as np
import pytest
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.preprocessing import StandardScaler

import tarn.docstrings
import tarn.operators
from tarn.operators import (BasePipeline, HyperparameterError, TrainableIndividualOp,
                            TrainedIndividualOp, make_operator)
from tarn.schemas import json_ready, to_json, validator_for


def _combined(properties, hyperparams=None, op=("estimator",)):
    inner = {"description": "h", "type": "object", "additionalProperties": False,
             "relevantToOptimizer": [], "properties": properties}
    if properties:
        inner["required"] = list(properties)
    if hyperparams is not None:
        inner.update(hyperparams)
    return {"$schema": "http://json-schema.org/draft-04/schema#", "description": "An operator.",
            "documentation_url": "https://example.invalid/op.html", "import_from": "tests",
            "type": "object", "tags": {"pre": [], "op": list(op), "post": []},
            "properties": {"hyperparams": {"allOf": [inner]}}}


RIDGE_SCHEMA = _combined({
    "alpha": {"description": "Penalty.", "type": "number", "minimum": 0, "default": 1.0},
    "fit_intercept": {"description": "Intercept.", "type": "boolean", "default": True},
})


class Recorder:
    """Implementation class that records the keywords it was built with."""

    built = []

    def __init__(self, **kwargs):
        self.kwargs = kwargs
        Recorder.built.append(kwargs)

    def fit(self, X, y=None):
        self.kwargs.get("columns", []).append("touched")
        return self

    def transform(self, X):
        return np.asarray(X) * 2.0


RECORDER_SCHEMA = _combined({
    "columns": {"description": "c", "type": "array", "items": {"type": "integer"}, "default": [0]},
    "scale": {"description": "s", "anyOf": [{"type": "number"}, {"enum": [None]}], "default": None},
    "missing": {"description": "m", "type": "number", "default": float("nan")},
    "model": {"description": "e", "tarnType": "Any", "default": None},
}, op=("transformer",))


@pytest.fixture
def series():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 3))
    return X, X @ np.array([1.0, -2.0, 0.5]) + 3.0


def test_extension_keys_are_annotations_and_live_values_have_json_types():
    schema = {"type": "object", "tarnType": "Any", "relevantToOptimizer": ["x"],
              "tags": {"op": []}, "import_from": "m", "documentation_url": "u",
              "properties": {
                  "arr": {"type": "array", "items": {"type": "integer"}},
                  "num": {"type": "number"}, "flag": {"type": "boolean"},
                  "op": {"tarnType": "operator"}, "nan": {"enum": [float("nan"), None]}}}
    v = validator_for(schema)
    good = {"arr": np.arange(3), "num": np.float32(2.5), "flag": np.bool_(True),
            "op": Ridge(), "nan": float("nan")}
    assert list(v.iter_errors(good)) == []
    bad = [({"arr": (1.5,)}, "type"), ({"num": True}, "type"), ({"flag": 1}, "type"),
           ({"op": 3}, "tarnType"), ({"nan": 0.0}, "enum")]
    for instance, rule in bad:
        assert [e.validator for e in v.iter_errors(instance)] == [rule], instance


def test_make_operator_checks_its_arguments():
    with pytest.raises(jsonschema.SchemaError):
        make_operator(Ridge, {**RIDGE_SCHEMA, "type": 5})
    with pytest.raises(TypeError):
        make_operator(Ridge(), RIDGE_SCHEMA)
    op = make_operator(Ridge, RIDGE_SCHEMA)
    assert isinstance(op, TrainableIndividualOp) and op.name() == "Ridge"
    tarn.docstrings.set_docstrings(op)
    assert "alpha : number, default 1.0" in op.__doc__


@pytest.mark.parametrize("kwargs, param, rule", [
    ({"alpha": -1.0}, "alpha", "minimum"),
    ({"alpha": "big"}, "alpha", "type"),
    ({"fit_intercept": "yes"}, "fit_intercept", "type"),
    ({"solver": "x"}, "solver", "additionalProperties"),
])
def test_invalid_hyperparameter_names_operator_parameter_and_rule(kwargs, param, rule):
    Ridge_ = make_operator(Ridge, RIDGE_SCHEMA)
    with pytest.raises(HyperparameterError) as err:
        Ridge_(**kwargs)
    text = str(err.value)
    assert "'Ridge'" in text and repr(param) in text and repr(rule) in text


def test_missing_required_hyperparameter_is_reported_at_build_time(series):
    schema = _combined({"k": {"description": "k", "type": "integer"}})
    op = make_operator(Ridge, schema)
    with pytest.raises(HyperparameterError, match="'k'.*'required'"):
        op.fit(*series)


def test_only_given_hyperparameters_reach_the_implementation_and_are_copied(series):
    Rec = make_operator(Recorder, RECORDER_SCHEMA)
    Recorder.built.clear()
    Rec.fit(*series)
    assert Recorder.built == [{}]  # no schema default is injected
    columns, model = [1, 2], StandardScaler()
    trained = Rec(columns=columns, model=model).fit(*series)
    assert columns == [1, 2]  # the implementation changed its own copy
    assert trained.impl.kwargs["model"] is not model
    assert isinstance(trained, TrainedIndividualOp)
    assert isinstance(Rec(missing=float("nan")), TrainableIndividualOp)


def test_untrained_operator_refuses_predict_and_trained_one_forwards(series):
    Ridge_ = make_operator(Ridge, RIDGE_SCHEMA)
    with pytest.raises(AttributeError, match="trained"):
        Ridge_(alpha=0.5).predict(series[0])
    trained = Ridge_(alpha=0.5).fit(*series)
    expected = Ridge(alpha=0.5).fit(*series).predict(series[0])
    np.testing.assert_allclose(trained.predict(series[0]), expected)
    with pytest.raises(AttributeError):
        trained.transform(series[0])


def test_pipeline_fits_predicts_and_exports_the_same_predictions(series):
    X, y = series
    Scale = make_operator(StandardScaler, _combined({}, op=("transformer",)))
    LR = make_operator(LinearRegression, _combined({}))
    pipe = Scale >> LR
    assert isinstance(pipe, BasePipeline) and len((pipe >> Scale).steps()) == 3
    trained = pipe.fit(X, y)
    exported = trained.export_to_sklearn_pipeline()
    np.testing.assert_allclose(exported.predict(X), trained.predict(X))
    fresh = pipe.export_to_sklearn_pipeline().fit(X, y)
    np.testing.assert_allclose(fresh.predict(X), trained.predict(X))
    with pytest.raises(TypeError):
        pipe >> 3


def test_exported_step_without_get_params_is_clonable(series):
    from sklearn.base import clone
    Rec = make_operator(Recorder, RECORDER_SCHEMA)
    exported = (Rec >> make_operator(LinearRegression, _combined({}))).export_to_sklearn_pipeline()
    clone(exported).fit(*series)


def test_schemas_with_live_defaults_serialise():
    text = to_json(RECORDER_SCHEMA)
    assert '"default": "NaN"' in text and "NaN," not in text
    assert json_ready({"a": (np.int64(3), np.inf, Ridge())}) == {"a": [3, "Infinity", "Ridge()"]}
    assert math.isnan(RECORDER_SCHEMA["properties"]["hyperparams"]["allOf"][0]["properties"]
                      ["missing"]["default"])


def test_conditional_constraints_are_checked_on_the_whole_mapping():
    schema = _combined({"a": {"description": "a", "type": "integer", "default": 1},
                        "b": {"description": "b", "type": "integer", "default": 1}})
    schema["properties"]["hyperparams"]["allOf"].append(
        {"description": "b needs a above 1", "anyOf": [
            {"type": "object", "properties": {"b": {"enum": [1]}}},
            {"type": "object", "properties": {"a": {"minimum": 2}}}]})
    op = make_operator(Ridge, schema)
    op(a=2, b=5)
    with pytest.raises(HyperparameterError, match="'anyOf'"):
        op(b=5)


def test_repeated_configurations_are_checked_each_time():
    Ridge_ = make_operator(Ridge, RIDGE_SCHEMA)
    for _ in range(2):
        Ridge_(alpha=2.0, fit_intercept=False)
        with pytest.raises(HyperparameterError):
            Ridge_(alpha=-2.0)


def test_unknown_hyperparameter_is_named_also_when_checked_as_a_whole():
    schema = _combined({"a": {"description": "a", "type": "integer", "default": 1}})
    schema["properties"]["hyperparams"]["allOf"].append({"description": "any"})
    with pytest.raises(HyperparameterError, match="'zeta'.*'additionalProperties'"):
        make_operator(Ridge, schema)(zeta=1)


def test_values_given_to_the_constructor_are_checked_like_later_ones():
    with pytest.raises(HyperparameterError, match="'alpha'.*'minimum'"):
        TrainableIndividualOp("Ridge", Ridge, RIDGE_SCHEMA, {"alpha": -1.0})
    op = TrainableIndividualOp("Ridge", Ridge, RIDGE_SCHEMA, {"alpha": 2.0})
    with pytest.raises(HyperparameterError, match="'fit_intercept'"):
        op(fit_intercept="no")  # a later call checks its own values
    assert op(fit_intercept=False).hyperparams() == {"alpha": 2.0, "fit_intercept": False}
