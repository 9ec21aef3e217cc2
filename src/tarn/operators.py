"""Operators: an implementation class with its combined schema.

``make_operator(impl_class, schemas)`` gives a :class:`TrainableIndividualOp`.
Calling an operator with keyword hyperparameters gives a new operator with
those values set; every value is checked against the operator's hyperparameter
schema first. ``fit`` builds a fresh implementation object from the values that
were set (schema defaults are only used for checking: the implementation
class's own defaults apply to what was not set), trains it and returns a
:class:`TrainedIndividualOp`. Operators compose into linear pipelines with
``>>``; a pipeline exports itself as a scikit-learn pipeline.
"""
import copy

from sklearn.base import BaseEstimator, clone
from sklearn.pipeline import Pipeline as _SklearnPipeline

from tarn.schemas import HyperparameterError, check_schema, to_json, validator_for

__all__ = ["make_operator", "Operator", "IndividualOp", "TrainableIndividualOp",
           "TrainedIndividualOp", "BasePipeline", "TrainablePipeline", "TrainedPipeline",
           "HyperparameterError"]

_METHODS = ("predict", "predict_proba", "transform")


# Types of the plain values: immutable, compared by value.
_PLAIN = frozenset((type(None), bool, int, float, str))


def _fresh(value):
    """A copy of a hyperparameter value that training may change freely."""
    kind = type(value)
    if kind in _PLAIN:
        return value
    if kind is list and _PLAIN.issuperset(map(type, value)):
        return list(value)
    if hasattr(value, "get_params") and not isinstance(value, type):
        return clone(value)
    if isinstance(value, Operator):
        return value
    if isinstance(value, (list, dict, set)):
        return copy.deepcopy(value)
    return value


_FACTS = {}


class _SchemaFacts:
    """What checking needs of one hyperparameter schema, worked out once."""

    def __init__(self, schemas):
        hp = schemas.get("properties", {}).get("hyperparams")
        self.validator = validator_for(hp) if hp is not None else None
        self.defaults, self.required, self.properties = {}, (), None
        self.required_without_default = ()
        self.additional, self.prefix, self.passed, self._validators = True, [], set(), {}
        if hp is None:
            return
        parts = hp["allOf"] if "allOf" in hp else [hp]
        inner = parts[0]
        self.defaults = {name: prop["default"] for name, prop in inner.get("properties", {}).items()
                         if isinstance(prop, dict) and "default" in prop}
        self.required = tuple(inner.get("required", ()))
        self.required_without_default = tuple(key for key in self.required
                                              if key not in self.defaults)
        plain_keys = {"description", "type", "additionalProperties", "required",
                      "relevantToOptimizer", "properties"}
        alone = "allOf" not in hp or set(hp) == {"allOf"}
        # Property by property only where no constraint spans properties and no
        # reference reaches outside a property.
        if len(parts) == 1 and alone and set(inner) <= plain_keys and '"$ref"' not in to_json(hp):
            self.properties = inner.get("properties", {})
            self.additional = inner.get("additionalProperties", True) is not False
            self.prefix = ["allOf", 0] if "allOf" in hp else []

    def property_validator(self, key):
        validator = self._validators.get(key)
        if validator is None:
            validator = self._validators[key] = validator_for(self.properties[key])
        return validator


def _memo_key(key, value):
    """A hashable stand-in for a plain value (None, bool, int, float, text,
    or a list or tuple of these), or None for anything else."""
    kind = type(value)
    if kind in _PLAIN:
        return (key, kind, value)
    if (kind is list or kind is tuple) and _PLAIN.issuperset(map(type, value)):
        return (key, kind, tuple(map(type, value)), tuple(value))
    return None


def _schema_facts(schemas):
    key = id(schemas)
    cached = _FACTS.get(key)
    if cached is not None and cached[0] is schemas:
        return cached[1]
    facts = _SchemaFacts(schemas)
    _FACTS[key] = (schemas, facts)
    return facts


class Operator:
    """Base of all operators: composition with ``>>``."""

    def __rshift__(self, other):
        return TrainablePipeline(_steps_of(self) + _steps_of(other))

    def __rrshift__(self, other):
        return TrainablePipeline(_steps_of(other) + _steps_of(self))


def _steps_of(value):
    if isinstance(value, BasePipeline):
        return list(value.steps())
    if isinstance(value, IndividualOp):
        return [value]
    raise TypeError(f"cannot compose {type(value).__name__!r} with an operator")


class IndividualOp(Operator):
    """One operator: a name, an implementation class, a combined schema and
    the hyperparameters set so far."""

    def __init__(self, name, impl_class, schemas, hyperparams=None, _schema_checked=False):
        if not isinstance(schemas, dict):
            raise TypeError(f"the schema of operator {name!r} is not a mapping")
        if not _schema_checked:
            check_schema(schemas)
        self._name = name
        self._impl_class = impl_class
        self._schemas = schemas
        self._hyperparams = dict(hyperparams or {})
        self._facts = _schema_facts(schemas)
        if not _schema_checked:  # values are checked when they are set, here as anywhere
            self._check(self._hyperparams, complete=False)

    # -- description -------------------------------------------------------
    def name(self):
        """Return the operator's name."""
        return self._name

    def impl_class(self):
        """Return the implementation class."""
        return self._impl_class

    def schemas(self):
        """Return the combined schema (the object given to make_operator)."""
        return self._schemas

    def hyperparams(self):
        """Return the hyperparameters set so far (a new mapping)."""
        return dict(self._hyperparams)

    def hyperparam_schema(self):
        """Return the object holding the hyperparameter properties, or None."""
        hp = self._schemas.get("properties", {}).get("hyperparams")
        if hp is None:
            return None
        return hp["allOf"][0] if "allOf" in hp else hp

    def hyperparam_defaults(self):
        """Return the schema defaults of the hyperparameters (a new mapping)."""
        return dict(self._facts.defaults)

    def __repr__(self):
        args = ", ".join(f"{key}={value!r}" for key, value in self._hyperparams.items())
        return f"{self._name}({args})"

    # -- checking ------------------------------------------------------------
    def _check(self, values, complete):
        facts = self._facts
        if facts.validator is None:
            return
        if facts.properties is None:  # several constraint objects: check the whole mapping
            self._check_whole(values, complete)
            return
        passed = facts.passed
        for key, value in values.items():
            memo = _memo_key(key, value)
            if memo is not None and memo in passed:  # this value of this property passed before
                continue
            if key not in facts.properties:
                if not facts.additional:
                    self._raise(key, f"Additional properties are not allowed ({key!r} was "
                                     "unexpected)", "additionalProperties",
                                facts.prefix + ["additionalProperties"])
                continue
            error = next(iter(facts.property_validator(key).iter_errors(value)), None)
            if error is not None:
                self._raise(key, error.message, error.validator,
                            facts.prefix + ["properties", key] + list(error.schema_path))
            if memo is not None and len(passed) < 4096:
                passed.add(memo)
        if complete:
            for key in facts.required:
                if key not in values and key not in facts.defaults:
                    self._raise(key, f"{key!r} is a required property", "required",
                                facts.prefix + ["required"])

    def _check_whole(self, values, complete):
        merged = {**self._facts.defaults, **values}
        for error in sorted(self._facts.validator.iter_errors(merged), key=lambda e: list(e.path)):
            if error.validator == "required" and not complete:
                continue
            path = list(error.path)
            if path:
                param = path[0]
            elif error.validator == "required":
                param = error.message.split("'")[1] if "'" in error.message else "?"
            elif error.validator == "additionalProperties":
                known = (self.hyperparam_schema() or {}).get("properties", {})
                param = ", ".join(sorted(k for k in merged if k not in known)) or "?"
            else:
                param = "?"
            self._raise(param, error.message, error.validator, list(error.schema_path))

    def _raise(self, param, message, rule, schema_path):
        where = "/".join(str(p) for p in schema_path)
        raise HyperparameterError(
            f"Invalid hyperparameter {param!r} of operator {self._name!r}: "
            f"{message} (schema rule {rule!r} at {where})")

    def validate_hyperparams(self, complete=True):
        """Check the hyperparameters set so far (with the schema defaults for
        the rest) against the hyperparameter schema.

        Parameters
        ----------
        complete : bool, default True
            Also report required hyperparameters that are still missing.

        Raises
        ------
        HyperparameterError
            Naming the operator, the hyperparameter and the schema rule.
        """
        self._check(self._hyperparams, complete)

    def _derive(self, cls, hyperparams):
        """A new operator of class ``cls`` over the same implementation class
        and schema with ``hyperparams`` (already checked, taken as they are)."""
        op = object.__new__(cls)
        op._name, op._impl_class, op._schemas = self._name, self._impl_class, self._schemas
        op._hyperparams, op._facts = hyperparams, self._facts
        return op

    def _build_impl(self):
        # Values were checked when they were set; only missing ones remain.
        hyperparams = self._hyperparams
        for key in self._facts.required_without_default:
            if key not in hyperparams:
                self.validate_hyperparams(complete=True)
        kwargs = {}
        for key, value in hyperparams.items():
            kwargs[key] = value if type(value) in _PLAIN else _fresh(value)
        return self._impl_class(**kwargs)


def _needs_training(attr):
    def refuse(op):
        raise AttributeError(f"operator {op.name()!r} must be trained before {attr}")
    return refuse


class TrainableIndividualOp(IndividualOp):
    """An operator that can be configured and trained."""

    def __call__(self, **hyperparams):
        """Return a new operator with ``hyperparams`` set on top of these.

        Raises
        ------
        HyperparameterError
            When a value breaks the hyperparameter schema.
        """
        merged = {**self._hyperparams, **hyperparams}
        # Values set before were checked then; property by property only the
        # new ones need checking, constraints across properties need them all.
        self._check(hyperparams if self._facts.properties is not None else merged,
                    complete=False)
        return self._derive(TrainableIndividualOp, merged)

    @property
    def impl(self):
        """The operator's untrained implementation object, built from the
        hyperparameters when it is first read; every read returns that object.
        ``fit`` trains a fresh one and leaves this one as it is."""
        impl = self.__dict__.get("_impl")
        if impl is None:
            # setdefault keeps the first object stored when two threads build at once.
            impl = self.__dict__.setdefault("_impl", self._build_impl())
        return impl

    def fit(self, X, y=None, **fit_params):
        """Build a fresh implementation object, train it and return the trained operator.

        Returns
        -------
        TrainedIndividualOp
        """
        impl = self._build_impl()
        result = impl.fit(X, y, **fit_params)
        if result is not None and result is not impl and hasattr(result, "fit"):
            impl = result
        trained = self._derive(TrainedIndividualOp, self._hyperparams)
        trained._impl = impl
        return trained

    # Untrained, the prediction methods are missing (hasattr is false) with an
    # error that says why; the trained operator defines them.
    predict = property(_needs_training("predict"))
    predict_proba = property(_needs_training("predict_proba"))
    transform = property(_needs_training("transform"))


class TrainedIndividualOp(TrainableIndividualOp):
    """A trained operator: forwards predictions to its trained implementation object."""

    def __init__(self, name, impl_class, schemas, hyperparams, impl):
        super().__init__(name, impl_class, schemas, hyperparams, _schema_checked=True)
        self._impl = impl

    @property
    def impl(self):
        """The trained implementation object."""
        return self._impl

    def _method(self, attr):
        method = getattr(self._impl, attr, None)
        if method is None:
            raise AttributeError(f"operator {self._name!r} has no {attr}")
        return method

    def predict(self, X=None, **predict_params):
        """Return the trained implementation's predictions for ``X``."""
        method = getattr(self._impl, "predict", None)
        if method is None:
            method = self._method("predict")
        return method(X, **predict_params)

    def predict_proba(self, X=None):
        """Return the trained implementation's interval or class probabilities."""
        return self._method("predict_proba")(X)

    def transform(self, X, y=None):
        """Return ``X`` transformed by the trained implementation."""
        method = self._method("transform")
        return method(X) if y is None else method(X, y)


class BasePipeline(Operator):
    """A linear pipeline of individual operators."""

    def __init__(self, steps):
        steps = list(steps)
        if not steps:
            raise ValueError("a pipeline needs at least one operator")
        for step in steps:
            if not isinstance(step, IndividualOp):
                raise TypeError(f"pipeline step {step!r} is not an operator")
        self._steps = steps

    def steps(self):
        """Return the operators of the pipeline, first to last (a new list)."""
        return list(self._steps)

    def __repr__(self):
        return " >> ".join(repr(step) for step in self._steps)

    def _step_names(self):
        names, seen = [], {}
        for step in self._steps:
            base = step.name().lower()
            seen[base] = seen.get(base, 0) + 1
            names.append(base if seen[base] == 1 else f"{base}_{seen[base]}")
        return names

    def export_to_sklearn_pipeline(self):
        """Return the pipeline as a scikit-learn pipeline.

        Trained operators contribute their trained implementation objects (the
        exported pipeline then predicts without another fit); untrained ones a
        fresh object, so that fitting one export changes no other. Implementation
        objects without ``get_params`` are wrapped in :class:`SklearnStep` so that
        scikit-learn can clone them.
        """
        pairs = []
        for name, step in zip(self._step_names(), self._steps):
            impl = step.impl if isinstance(step, TrainedIndividualOp) else step._build_impl()
            if not hasattr(impl, "get_params"):
                impl = SklearnStep(impl)
            pairs.append((name, impl))
        return _SklearnPipeline(pairs)


class TrainablePipeline(BasePipeline):
    """A pipeline that can be trained: every step but the last transforms."""

    def fit(self, X, y=None, **fit_params):
        """Train the steps in order and return the trained pipeline."""
        trained = []
        Xt = X
        for index, step in enumerate(self._steps):
            if isinstance(step, TrainedIndividualOp):
                step = TrainableIndividualOp(step.name(), step.impl_class(), step.schemas(),
                                             step.hyperparams(), _schema_checked=True)
            last = index == len(self._steps) - 1
            done = step.fit(Xt, y, **(fit_params if last else {}))
            if not last:
                Xt = done.transform(Xt)
            trained.append(done)
        return TrainedPipeline(trained)


class TrainedPipeline(TrainablePipeline):
    """A trained pipeline."""

    def _through(self, X):
        for step in self._steps[:-1]:
            X = step.transform(X)
        return X

    def predict(self, X=None, **predict_params):
        """Return the last step's predictions on ``X`` passed through the others."""
        return self._steps[-1].predict(self._through(X), **predict_params)

    def predict_proba(self, X=None):
        """Return the last step's interval or class probabilities."""
        return self._steps[-1].predict_proba(self._through(X))

    def transform(self, X, y=None):
        """Return ``X`` passed through every step."""
        return self._steps[-1].transform(self._through(X), y)


class SklearnStep(BaseEstimator):
    """A scikit-learn estimator around an implementation object without
    ``get_params``; cloning copies the object."""

    def __init__(self, impl=None):
        self.impl = impl

    def fit(self, X, y=None, **fit_params):
        """Train the implementation object and return this step."""
        self.impl.fit(X, y, **fit_params)
        self.fitted_ = True
        return self

    def __sklearn_is_fitted__(self):
        return True

    def __getattr__(self, attr):
        if attr in _METHODS and "impl" in self.__dict__:
            return getattr(self.__dict__["impl"], attr)
        raise AttributeError(attr)


def make_operator(impl_class, schemas):
    """Make an operator from an implementation class and its combined schema.

    Parameters
    ----------
    impl_class : type
        Built with the hyperparameters as keyword arguments; has ``fit`` and
        ``predict``, ``predict_proba`` or ``transform``.
    schemas : dict
        The combined schema (JSON Schema draft 4 with the operator keys).

    Returns
    -------
    TrainableIndividualOp

    Raises
    ------
    jsonschema.SchemaError
        When ``schemas`` is not a valid draft-4 schema.
    TypeError
        When ``impl_class`` is not a class with ``fit``.
    """
    if not isinstance(impl_class, type) or not hasattr(impl_class, "fit"):
        raise TypeError(f"{impl_class!r} is not a class with fit")
    name = impl_class.__name__
    if name.startswith("_") and name.endswith("Impl"):
        name = name[1:-4]
    return TrainableIndividualOp(name, impl_class, schemas)
