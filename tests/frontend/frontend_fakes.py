"""A recording fake of the time-series context for the front-end modules.

Every attribute walk from ``context.packages.chronoseq`` gives a node named by
its dotted path; calling a node records ``(path, args, kwargs)`` in call order
and returns a new node whose path ends in ``()``, so chained calls show on
which object each call was made. Values registered under a path (static
fields, method answers) are returned instead of new nodes.
"""
import types

import numpy as np


class Node:
    def __init__(self, ctx, path):
        self._ctx = ctx
        self._path = path

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        path = self._path + "." + name if self._path else name
        if path in self._ctx.values:
            return self._ctx.values[path]
        return Node(self._ctx, path)

    def __call__(self, *args, **kwargs):
        self._ctx.calls.append((self._path, args, kwargs))
        if self._path in self._ctx.answers:
            return self._ctx.answers[self._path](*args, **kwargs)
        return Node(self._ctx, self._path + "()")

    def __repr__(self):
        return "<Node %s>" % self._path


class Bridge:
    def __init__(self, ctx):
        self._ctx = ctx

    def convert_to_primitive_java_array(self, values, kind):
        self._ctx.calls.append(("java_bridge.convert_to_primitive_java_array", (values, kind), {}))
        return np.array(values, dtype=kind)


class FakeContext:
    def __init__(self):
        self.calls = []
        self.values = {}
        self.answers = {}
        self.packages = types.SimpleNamespace(chronoseq=Node(self, ""))
        self.java_bridge = Bridge(self)

    def made(self, suffix):
        """The (args, kwargs) of every call whose path ends with `suffix`."""
        return [(a, k) for p, a, k in self.calls if p.endswith(suffix)]


class Member:
    """An engine enum member."""

    def __init__(self, name):
        self.name = name


MSE_MEMBER = Member("MSE")

HW = "forecasting.algorithms.HW.HWSAlgorithm"
HW_DEFAULTS = {HW + ".DEFAULT_IS_DAMPED": False,
               HW + ".DEFAULT_VARIANCE_SCALE_OPTIMIZATION_THRESHOLD_PERCENT": 5.0,
               HW + ".DEFAULT_TRAINING_ERROR_METRIC": MSE_MEMBER,
               HW + ".DEFAULT_LIMIT_PARAMETER_GRID_SEARCH": True}


class FakeWrapper:
    def __init__(self, *args):
        self.args = args
