"""One observation: a time tick and a value."""
import sys
import types


class Observation:
    """An observation of a series.

    Parameters
    ----------
    tsc : context
        The time-series context.
    time_tick : int or float
        The tick.
    value : object
        The value.
    """

    __slots__ = ("_tsc", "time_tick", "value")

    def __init__(self, tsc, time_tick, value):
        self._tsc = tsc
        self.time_tick = time_tick
        self.value = value

    def getTimeTick(self):  # noqa: N802 - engine-style accessor
        """The tick."""
        return self.time_tick

    def getValue(self):  # noqa: N802
        """The value."""
        return self.value

    def __eq__(self, other):
        if not isinstance(other, Observation):
            return NotImplemented
        return self.time_tick == other.time_tick and self.value == other.value

    __hash__ = None

    def __repr__(self):
        return "Observation(%r, %r)" % (self.time_tick, self.value)


class _CallableModule(types.ModuleType):
    # `data_structures.Observation(...)` works whether the attribute is this module or the class.
    def __call__(self, *args, **kwargs):
        return Observation(*args, **kwargs)


sys.modules[__name__].__class__ = _CallableModule
