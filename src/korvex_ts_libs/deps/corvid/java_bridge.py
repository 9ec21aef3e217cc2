"""Conversions between Python values and engine values."""
import numpy as np


def convert_to_primitive_java_array(values, kind):
    """Convert a sequence to an engine array.

    Parameters
    ----------
    values : sequence
        Numbers (``kind`` is ``float``) or texts (``kind`` is ``str``).
    kind : type
        ``float`` or ``str``.

    Returns
    -------
    numpy.ndarray or tuple
        A contiguous float64 copy, or a tuple of ``str``.
    """
    if kind is float:
        return np.array(values, dtype=np.float64, copy=True, order="C").reshape(-1)
    if kind is str:
        return tuple(str(v) for v in values)
    raise TypeError("convert_to_primitive_java_array: kind must be float or str, not %r" % (kind,))


def convert_to_java_list(*args):
    """A list with the same items in the same order.

    Called as ``(values)`` or ``(context, values)``; a leading context is skipped.
    """
    if len(args) == 2:
        args = args[1:]
    if len(args) != 1:
        raise TypeError("convert_to_java_list() takes (values) or (context, values)")
    return list(args[0])


def is_instance_of_java_class(value, class_name):
    """Whether a value is of an engine type given by name (``java.util.List``: list or tuple)."""
    if class_name == "java.util.List":
        return isinstance(value, (list, tuple))
    return False


class _FilterFunction:
    """A filter handle around a callable ``f(value) -> bool``."""

    __slots__ = ("function",)

    def __init__(self, function):
        if not callable(function):
            raise TypeError("FilterFunction: %r is not callable" % (function,))
        self.function = function

    def __call__(self, value):
        return bool(self.function(value))


class java_implementations:  # noqa: N801 - named as callers reach it
    """Engine interface implementations made from Python callables."""

    FilterFunction = _FilterFunction
