"""Checking values against operator schemas (JSON Schema draft 4).

The schemas carry a few keys of their own that draft 4 does not know:
"tarnType" ("Any" admits every value, "operator" admits an operator or an
estimator object), "relevantToOptimizer", "tags", "import_from" and
"documentation_url". They are registered with the validator so that they are
read as annotations (or, for "tarnType", as the check above) and never as
errors. Values are live Python objects, so numpy arrays and tuples count as
arrays and numpy scalars as numbers, integers and booleans.
"""
import json
import math
import numbers

import jsonschema
import numpy as np
from jsonschema import Draft4Validator, validators

__all__ = ["SchemaError", "HyperparameterError", "validator_for", "check_schema", "to_json",
           "json_ready"]

ANNOTATION_KEYS = ("relevantToOptimizer", "tags", "import_from", "documentation_url")

SchemaError = jsonschema.SchemaError


class HyperparameterError(ValueError):
    """A hyperparameter value that its operator's schema refuses."""


def _is_array(checker, value):
    if isinstance(value, (list, tuple)):
        return True
    return isinstance(value, np.ndarray)


def _is_integer(checker, value):
    if isinstance(value, bool) or isinstance(value, np.bool_):
        return False
    if isinstance(value, numbers.Integral):
        return True
    return isinstance(value, float) and value.is_integer()


def _is_number(checker, value):
    if isinstance(value, bool) or isinstance(value, np.bool_):
        return False
    return isinstance(value, numbers.Real)


def _is_boolean(checker, value):
    return isinstance(value, bool) or isinstance(value, np.bool_)


def _is_object(checker, value):
    return isinstance(value, dict)


_TYPES = Draft4Validator.TYPE_CHECKER.redefine_many({
    "array": _is_array, "integer": _is_integer, "number": _is_number,
    "boolean": _is_boolean, "object": _is_object,
})


def _tarn_type(validator, value, instance, schema):
    if value == "operator":
        if not (hasattr(instance, "fit") or hasattr(instance, "impl")):
            yield jsonschema.ValidationError(f"{instance!r} is not an operator")
    elif value != "Any":
        yield jsonschema.ValidationError(f"unknown tarnType {value!r}")


def _annotation(validator, value, instance, schema):
    return ()


def _enum(validator, enums, instance, schema):
    # Membership by equality, with NaN equal to NaN and True never equal to 1.
    for option in enums:
        if type(option) is bool or type(instance) is bool:
            if type(option) is type(instance) and option == instance:
                return
            continue
        if option is instance:
            return
        try:
            if option == instance:
                return
        except Exception:  # an array compared with a text, for one
            continue
        if isinstance(option, float) and isinstance(instance, float) \
                and math.isnan(option) and math.isnan(instance):
            return
    yield jsonschema.ValidationError(f"{instance!r} is not one of {enums!r}")


TarnValidator = validators.extend(
    Draft4Validator,
    validators={"tarnType": _tarn_type, "enum": _enum,
                **{key: _annotation for key in ANNOTATION_KEYS}},
    type_checker=_TYPES,
)


def check_schema(schema):
    """Check ``schema`` against the draft-4 meta-schema.

    Parameters
    ----------
    schema : dict
        A schema; live objects under "default" are allowed.

    Raises
    ------
    jsonschema.SchemaError
        When the schema is not a valid draft-4 schema.
    """
    Draft4Validator.check_schema(json_ready(schema))


def validator_for(schema):
    """Return a validator of ``schema`` that knows the operator keys."""
    return TarnValidator(schema)


def json_ready(value):
    """Return ``value`` as plain JSON data.

    Mappings, lists and tuples are copied, texts, booleans, integers and
    finite floats kept; non-finite floats become the texts "NaN",
    "Infinity" and "-Infinity"; numpy scalars become their Python values and
    any other object its ``repr`` text.
    """
    if isinstance(value, dict):
        return {str(key): json_ready(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [json_ready(item) for item in value]
    if value is None or isinstance(value, (str, bool)):
        return value
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        value = float(value)
        if math.isnan(value):
            return "NaN"
        if math.isinf(value):
            return "Infinity" if value > 0 else "-Infinity"
        return value
    return repr(value)


def to_json(schema, indent=None):
    """Serialise ``schema`` as JSON text (see :func:`json_ready`)."""
    return json.dumps(json_ready(schema), indent=indent, allow_nan=False)
