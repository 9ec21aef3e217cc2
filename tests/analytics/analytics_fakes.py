"""A recording fake of the time-series context for the analytics modules.

Walking ``packages.chronoseq`` gives nodes named by their dotted path; calling a
node records ``(path, args)`` in call order and returns the answer registered
for that path (or a new node). The bridge records its conversions too, so a
test reads every call the modules make, in order, from ``ctx.calls``.
"""
import types


class Node:
    def __init__(self, ctx, path):
        self._ctx = ctx
        self._path = path

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        path = self._path + "." + name if self._path else name
        self._ctx.walks.append(path)
        return Node(self._ctx, path)

    def __call__(self, *args, **kwargs):
        assert not kwargs, "engine calls are positional"
        self._ctx.calls.append((self._path, args))
        answer = self._ctx.answers.get(self._path)
        return answer(*args) if answer is not None else Node(self._ctx, self._path + "()")

    def __repr__(self):
        return "<Node %s>" % self._path


class Bridge:
    def __init__(self, ctx):
        self._ctx = ctx
        ctx_ = ctx

        class FilterFunction:
            def __init__(self, function):
                ctx_.calls.append(("java_bridge.FilterFunction", (function,)))
                self.function = function

        self.java_implementations = types.SimpleNamespace(FilterFunction=FilterFunction)

    def convert_to_java_list(self, *args):
        self._ctx.calls.append(("java_bridge.convert_to_java_list", args))
        return ("jlist", list(args[-1]))

    def convert_to_primitive_java_array(self, values, kind):
        self._ctx.calls.append(("java_bridge.convert_to_primitive_java_array", (values, kind)))
        return ("jarray", tuple(values))

    def is_instance_of_java_class(self, value, name):
        self._ctx.calls.append(("java_bridge.is_instance_of_java_class", (value, name)))
        return isinstance(value, list)


class FakeContext:
    def __init__(self):
        self.calls = []
        self.walks = []
        self.answers = {}
        self.packages = types.SimpleNamespace(chronoseq=Node(self, ""))
        self.java_bridge = Bridge(self)

    def paths(self):
        return [p for p, _ in self.calls]


class Pair:
    """An engine result pair."""

    def __init__(self, left, right, log=None):
        self._left, self._right, self._log = left, right, log if log is not None else []

    def left(self):
        self._log.append("left")
        return iter(self._left)

    def right(self):
        self._log.append("right")
        return iter(self._right)


class JObservation:
    def __init__(self, tick, value):
        self.tick, self.value = tick, value

    def getTimeTick(self):  # noqa: N802
        return self.tick

    def getValue(self):  # noqa: N802
        return self.value


class Series:
    """A series of the package as the analytics read it: `_tsc`, `_j_ts`, `_j_mts`,
    `_j_observations`, `len()`, `first()`, `cache()`; every read is logged."""

    def __init__(self, ctx, values=(), log=None):
        self._ctx, self._values = ctx, list(values)
        self.log = log if log is not None else []

    def __getattr__(self, name):
        if name in ("_tsc", "_j_ts", "_j_mts", "_j_observations", "_j_itemset_sequence"):
            self.log.append(name)
            return self._ctx if name == "_tsc" else "handle" + name
        raise AttributeError(name)

    def __len__(self):
        self.log.append("len")
        return len(self._values)

    def first(self):
        self.log.append("first")
        return types.SimpleNamespace(value=self._values[0])

    def cache(self):
        self.log.append("cache")
        return self
