"""Schemas of the transformer, imputer and regressor operators: draft-4 validity,
defaults that pass their own schema, the declared layout, and clear errors for
refused hyperparameters."""
import importlib
import json
import math

import jsonschema
import pytest

from tarn.schemas import HyperparameterError, to_json, validator_for

# module, operator name, wrapped class's module
OPERATORS = [
    ("compact_lag_shaper", "SmallDataWindowTransformer", "korvex_ts_libs.sklearn.compact_lag_shapers"),
    ("window_shaper_mts", "WindowTransformerMTS", "korvex_ts_libs.sklearn.small_data_row_leveler_transformers"),
    ("window_row_leveler_mts", "WindowStandardRowMeanCenterMTS",
     "korvex_ts_libs.sklearn.small_data_row_leveler_transformers"),
    ("row_leveler", "StandardRowMeanCenter", "korvex_ts_libs.sklearn.small_data_row_leveler_transformers"),
    ("row_leveler_mts", "StandardRowMeanCenterMTS", "korvex_ts_libs.sklearn.small_data_row_leveler_transformers"),
    ("window_row_leveler_uts", "WindowStandardRowMeanCenterUTS",
     "korvex_ts_libs.sklearn.small_data_row_leveler_transformers"),
    ("fill", "fill", "korvex_ts_libs.transforms.imputers"),
    ("cubic", "cubic", "korvex_ts_libs.transforms.imputers"),
    ("unrolled_cycler", "unrolled_cycler", "korvex_ts_libs.transforms.imputers"),
    ("lagfit_search", "AutoRegression", "korvex_ts_libs.quill.joint_optimizers.auto.lagfit_search"),
    ("blend_learner", "EnsembleRegressor", "korvex_ts_libs.quill.estimators.regression.auto_blend_learner"),
]
IDS = [row[0] for row in OPERATORS]


def module(name):
    return importlib.import_module(f"korvex_ts_libs.tarn.{name}")


def inner(mod):
    return mod._hyperparams_schema["allOf"][0]


@pytest.mark.parametrize("name, op_name, import_from", OPERATORS, ids=IDS)
def test_combined_schema_is_draft4_and_holds_the_bound_schemas(name, op_name, import_from):
    mod = module(name)
    combined = mod._combined_schemas
    jsonschema.Draft4Validator.check_schema(json.loads(to_json(combined)))
    assert list(combined) == ["$schema", "description", "documentation_url", "import_from", "type",
                              "tags", "properties"]
    assert combined["$schema"] == "http://json-schema.org/draft-04/schema#"
    assert combined["import_from"] == import_from
    assert combined["documentation_url"].startswith("https://")
    assert combined["documentation_url"].endswith(
        f"/en/latest/modules/tarn_korvex.korvex_ts_libs.{name}.html")
    assert combined["description"].startswith("Operator from `korvex_ts_libs`_.\n\n.. _`korvex_ts_libs`: https://")
    assert combined["description"].endswith("/project/korvex-ts-libs")
    # the properties are the module's schema objects themselves, not copies
    for key, value in combined["properties"].items():
        assert value is getattr(mod, f"_{key}_schema")
    assert getattr(mod, op_name).schemas() is combined
    assert import_from == mod.model_to_be_wrapped.__module__


@pytest.mark.parametrize("name, op_name, import_from", OPERATORS, ids=IDS)
def test_defaults_pass_their_own_schema(name, op_name, import_from):
    mod = module(name)
    hp = inner(mod)
    defaults = {key: prop["default"] for key, prop in hp["properties"].items() if "default" in prop}
    validator_for(mod._hyperparams_schema).validate(defaults)
    assert set(hp.get("required", [])) <= set(hp["properties"])
    assert set(hp["relevantToOptimizer"]) <= set(hp["properties"])
    for prop in hp["properties"].values():
        assert list(prop)[0] == "description" and list(prop)[-1] == "default"
    # the operator built from nothing checks complete
    getattr(mod, op_name).validate_hyperparams()


# module, hyperparameters in order, required, relevant to the optimiser, transform y, output keys
TRANSFORMER_LAYOUT = [
    ("compact_lag_shaper", ["lookback_window", "cache_last_window_trainset"],
     ["lookback_window", "cache_last_window_trainset"], ["lookback_window"], None, ["description", "type", "items"]),
    ("window_shaper_mts", ["lookback_window", "prediction_horizon"], ["prediction_horizon"], ["lookback_window"],
     ["X"], ["description", "type", "items"]),
    ("window_row_leveler_mts", ["lookback_window", "prediction_horizon"], ["prediction_horizon"],
     ["lookback_window"], ["X", "y"], ["description", "type", "items"]),
    ("row_leveler", ["add_noise", "noise_var"], ["add_noise", "noise_var"], [], ["X", "y"],
     ["description", "type", "items"]),
    ("row_leveler_mts", ["lookback_window"], ["lookback_window"], [], ["X"], ["description", "type", "items"]),
    ("window_row_leveler_uts", ["lookback_window", "prediction_horizon"], ["prediction_horizon"],
     ["lookback_window"], ["X", "y"], ["description", "tarnType"]),
]


@pytest.mark.parametrize("name, props, required, relevant, transform_required, output_keys",
                         TRANSFORMER_LAYOUT, ids=[row[0] for row in TRANSFORMER_LAYOUT])
def test_transformer_layout(name, props, required, relevant, transform_required, output_keys):
    mod = module(name)
    hp = inner(mod)
    assert list(hp) == ["description", "type", "additionalProperties", "required", "relevantToOptimizer",
                        "properties"]
    assert hp["additionalProperties"] is False
    assert (list(hp["properties"]), hp["required"], hp["relevantToOptimizer"]) == (props, required, relevant)
    assert mod._input_fit_schema["required"] == ["X"]
    assert list(mod._input_fit_schema["properties"]) == ["X", "y"]
    transform_in = mod._input_transform_schema
    assert list(transform_in) == ["type", "required", "additionalProperties", "properties"]
    if transform_required is None:  # plain transform input: X alone
        assert list(transform_in["properties"]) == ["X"] and transform_in["required"] == ["X"]
    else:
        assert list(transform_in["properties"]) == ["X", "y"] and transform_in["required"] == transform_required
    assert list(mod._output_transform_schema) == output_keys
    assert mod._combined_schemas["tags"] == {"pre": [], "op": ["transformer"], "post": []}


def test_noise_variance_default_is_a_float_in_schema_and_adapter():
    mod = module("row_leveler")
    default = inner(mod)["properties"]["noise_var"]["default"]
    assert type(default) is float and default == 1e-05
    assert mod._StandardRowMeanCenterImpl.__init__.__defaults__ == (True, 1e-05)


def test_regressor_schemas_admit_any_hyperparameter_and_differ_only_in_their_address():
    lag, blend = module("lagfit_search"), module("blend_learner")
    for mod in (lag, blend):
        hp = inner(mod)
        assert list(hp) == ["description", "type", "additionalProperties", "relevantToOptimizer", "properties"]
        assert hp["additionalProperties"] is True and hp["properties"] == {} and hp["relevantToOptimizer"] == []
        validator_for(mod._hyperparams_schema).validate({"anything": object(), "stages": ["ridge"]})
        assert mod._input_fit_schema["required"] == ["X", "y"]
        assert list(mod._input_predict_schema) == ["type", "additionalProperties", "required", "properties"]
        validator_for(mod._input_predict_schema).validate({"X": None})
        assert mod._input_predict_proba_schema == mod._input_predict_schema
        assert mod._input_predict_proba_schema is not mod._input_predict_schema
        assert mod._combined_schemas["tags"]["op"] == ["estimator", "forecaster"]
    differing = {key for key in lag._combined_schemas if lag._combined_schemas[key] != blend._combined_schemas[key]}
    assert differing == {"documentation_url", "import_from"}


def test_imputer_schemas_hold_numpy_nan_and_one_pair_of_imputer_objects():
    import numpy as np
    from sklearn.impute import IterativeImputer

    from korvex_ts_libs.quill.imputers.interpolators import PreMLImputer

    for name, count in (("fill", 7), ("cubic", 3), ("unrolled_cycler", 6)):
        mod = module(name)
        hp = inner(mod)
        assert hp["required"] == list(hp["properties"]) and len(hp["properties"]) == count
        assert hp["relevantToOptimizer"] == []
        assert hp["properties"]["missing_val_identifier"]["default"] is np.nan
        assert mod._input_fit_schema["additionalProperties"] is True
        assert mod._combined_schemas["tags"]["op"] == ["transformer", "imputer"]
    props = inner(module("unrolled_cycler"))["properties"]
    assert type(props["base_imputer"]["default"]) is PreMLImputer
    assert type(props["model_imputer"]["default"]) is IterativeImputer
    fill_props = inner(module("fill"))["properties"]
    assert type(fill_props["default_value"]["default"]) is int
    assert type(fill_props["imputer_fill_value"]["default"]) is float
    assert fill_props["imputer_fill_type"]["enum"] == ["value", "median", "mean"]
    # NaN and the estimator objects have a JSON text form
    text = json.loads(to_json(module("unrolled_cycler")._combined_schemas))
    cycler = text["properties"]["hyperparams"]["allOf"][0]["properties"]
    assert cycler["missing_val_identifier"]["default"] == "NaN"
    assert cycler["base_imputer"]["default"].startswith("PreMLImputer(")


@pytest.mark.parametrize("name, op_name, kwargs, rule", [
    ("compact_lag_shaper", "SmallDataWindowTransformer", {"lookback_window": "ten"}, "anyOf"),
    ("compact_lag_shaper", "SmallDataWindowTransformer", {"lookback_windw": 3}, "additionalProperties"),
    ("compact_lag_shaper", "SmallDataWindowTransformer", {"cache_last_window_trainset": 1}, "type"),
    ("window_row_leveler_mts", "WindowStandardRowMeanCenterMTS", {"lookback_window": None}, "type"),
    ("row_leveler", "StandardRowMeanCenter", {"noise_var": "small"}, "type"),
    ("fill", "fill", {"imputer_fill_type": "mode"}, "enum"),
    ("fill", "fill", {"ts_icol_loc": 0}, "anyOf"),
    ("cubic", "cubic", {"ts_icol_loc": [0]}, "type"),
    ("unrolled_cycler", "unrolled_cycler", {"order": 2.5}, "type"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_refused_hyperparameter_names_operator_parameter_and_rule(name, op_name, kwargs, rule):
    op = getattr(module(name), op_name)
    with pytest.raises(HyperparameterError) as err:
        op(**kwargs)
    text = str(err.value)
    assert repr(op_name) in text
    assert repr(next(iter(kwargs))) in text
    assert repr(rule) in text


@pytest.mark.parametrize("name, op_name, kwargs", [
    ("fill", "fill", {"ts_icol_loc": [0], "imputer_fill_value": None, "imputer_fill_type": "mean"}),
    ("fill", "fill", {"missing_val_identifier": -999, "default_value": 1.5}),
    ("cubic", "cubic", {"ts_icol_loc": 3}),
    ("window_shaper_mts", "WindowTransformerMTS", {"lookback_window": None}),
    ("lagfit_search", "AutoRegression", {"whatever": [1, 2], "total_execution_time": 0.5}),
])
def test_admitted_hyperparameters(name, op_name, kwargs):
    op = getattr(module(name), op_name)(**kwargs)
    op.validate_hyperparams()
    assert op.hyperparams() == kwargs


def test_nan_default_is_checked_nan_aware():
    import numpy as np

    fill = module("fill").fill
    fill(missing_val_identifier=float("nan")).validate_hyperparams()
    assert math.isnan(fill.hyperparam_defaults()["missing_val_identifier"])
    assert fill.hyperparam_defaults()["missing_val_identifier"] is np.nan


def test_flattened_iterative_imputer_operator_imports_first_in_a_fresh_process():
    """Its module never imports scikit-learn's experimental switch itself; the
    wrapped class's module does, before the iterative imputer is imported. The
    library it reaches is the top-level one, not the package's own subpackage."""
    import os
    import subprocess
    import sys

    code = ("import sys, korvex_ts_libs.tarn.unrolled_cycler as m\n"
            "import tarn.operators\n"
            "assert m.tarn is sys.modules['tarn'] and m.tarn.operators is tarn.operators\n"
            "assert not any(p.rstrip('/').endswith('korvex_ts_libs') for p in sys.path)\n"
            "assert isinstance(m.unrolled_cycler, tarn.operators.TrainableIndividualOp)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
