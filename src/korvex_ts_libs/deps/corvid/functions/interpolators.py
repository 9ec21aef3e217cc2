"""Interpolators for ``TimeSeries.fillna``: how a missing cell is filled from the known cells."""
import math

KINDS = ("linear", "nearest", "cubic", "prev", "next", "fill")


class Interpolator:
    """A fill rule: its kind and the value it uses where it cannot interpolate.

    Parameters
    ----------
    kind : str
        One of linear, nearest, cubic, prev, next, fill.
    value : float
        ``fill_value`` (cubic), ``default_value`` (prev, next) or the constant (fill).
    """

    __slots__ = ("kind", "value")

    def __init__(self, kind, value=math.nan):
        if kind not in KINDS:
            raise ValueError("interpolator kind must be one of %s, not %r" % (", ".join(KINDS), kind))
        self.kind = kind
        self.value = float(value)

    def __repr__(self):
        return "%s(%r)" % (self.kind, self.value)


def linear():
    """Between the nearest known neighbours; the nearest known value at the ends."""
    return Interpolator("linear")


def nearest():
    """The value of the closest known tick (ties: the earlier)."""
    return Interpolator("nearest")


def cubic(fill_value=math.nan):
    """A natural cubic spline through the known points; `fill_value` outside their range."""
    return Interpolator("cubic", fill_value)


def prev(default_value=math.nan):
    """The last earlier known value, else `default_value`."""
    return Interpolator("prev", default_value)


def next(default_value=math.nan):  # noqa: A001 - the name callers use
    """The first later known value, else `default_value`."""
    return Interpolator("next", default_value)


def fill(value):
    """The constant `value`."""
    return Interpolator("fill", value)
