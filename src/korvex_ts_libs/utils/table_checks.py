"""The checks every entry point that takes a table or a list of column positions shares.

They refuse what cannot be used with a ``TypeError`` or ``ValueError`` whose text says what
was wrong and what is accepted, before the data reaches code that would fail on it with an
internal error. They change nothing: callers convert the table as they always did.
"""
import numbers

import numpy as np

from korvex_ts_libs.utils.messages.messages import Messages

__all__ = ["check_table", "check_columns", "ColumnIndexError"]


class ColumnIndexError(ValueError, IndexError):
    """A column position outside the table.

    A ``ValueError`` that is also an ``IndexError`` (as numpy's ``AxisError`` is), so that
    callers that caught the index error a bad position used to cause still catch it.
    """


def _text(message_id, *fill_ins):
    return Messages.get_message(*fill_ins, message_id=message_id)


def _dimensions(X):
    """(number of dimensions or None, the array made of a list-like input or None)."""
    if isinstance(X, (str, bytes)) or X is None:
        return None, None
    if hasattr(X, "shape") and hasattr(X, "ndim"):  # arrays, frames, sparse matrices
        return int(X.ndim), None
    if isinstance(X, dict):
        return None, None
    try:
        values = np.asarray(X)  # array-likes through their __array__ or their nesting
    except (ValueError, TypeError):  # ragged nested lists and the like
        return None, None
    return values.ndim, values


def _first_non_number(values):
    """The first text of an object or text array that does not read as a number, else None.

    Other objects (a mapping in a cell, say) are left to the caller's conversion, whose
    TypeError is the one scikit-learn's conventions ask for.
    """
    values = np.asarray(values).ravel()
    try:
        values.astype(float)  # the usual case, numbers stored as objects or texts: no loop
        return None
    except (ValueError, TypeError):
        pass
    for value in values:
        if not isinstance(value, (str, bytes, np.str_, np.bytes_)):
            continue
        try:
            float(value)
        except ValueError:
            return value
    return None


def _check_numbers(X, name, values=None):
    if getattr(getattr(X, "dtype", None), "kind", "O") in "biufc":
        return
    columns = getattr(X, "columns", None)
    dtypes = getattr(X, "dtypes", None)
    if columns is not None and dtypes is not None and not isinstance(dtypes, np.dtype):
        for position, (label, dtype) in enumerate(zip(columns, dtypes)):
            if getattr(dtype, "kind", "O") in "biufc":
                continue
            bad = _first_non_number(X.iloc[:, position].to_numpy(dtype=object))
            if bad is not None:
                where = f"{position} ({label!r})"
                raise ValueError(_text("KORVEXTSLIBS1402E", name, where, repr(bad)))
        return
    if values is None and isinstance(X, np.ndarray):
        values = X
    if values is None:
        try:
            values = np.asarray(X)
        except (ValueError, TypeError):
            return
    if values.dtype.kind in "biufc" or values.size == 0:
        return
    table = values.reshape(values.shape[0], -1) if values.ndim == 2 else values.reshape(-1, 1)
    for position in range(table.shape[1]):
        bad = _first_non_number(table[:, position])
        if bad is not None:
            raise ValueError(_text("KORVEXTSLIBS1402E", name, position, repr(bad)))


def check_table(X, name="X", one_dimensional=True, numbers_only=True):
    """Refuse what cannot be a table of numbers.

    Parameters
    ----------
    X : object
        The caller's input.
    name : str, default "X"
        The argument's name in the messages.
    one_dimensional : bool or None, default True
        Whether a one-dimensional array (one column) is accepted; None leaves it to the
        caller's own validation (scikit-learn's ``check_array`` refuses it with its own
        "Reshape your data" advice).
    numbers_only : bool, default True
        Whether every value must be a number (texts that read as numbers count).

    Returns
    -------
    int
        The number of dimensions of ``X``.

    Raises
    ------
    TypeError
        ``X`` is None, a mapping, a text or a single value.
    ValueError
        ``X`` has more than two dimensions (or one, where ``one_dimensional`` is False), or
        holds a text that is not a number (as scikit-learn's validation does).
    """
    ndim, values = _dimensions(X)
    note = " (a one-dimensional array counts as one column)" if one_dimensional is True else ""
    if ndim is None or ndim == 0:
        raise TypeError(_text("KORVEXTSLIBS1400E", name, note, type(X).__name__))
    if ndim > 2 or (ndim == 1 and one_dimensional is False):
        wanted = "two dimensions" if one_dimensional is False else "one or two dimensions"
        raise ValueError(_text("KORVEXTSLIBS1401E", name, wanted, ndim))
    if numbers_only:
        _check_numbers(X, name, values)
    return ndim


def check_columns(columns, n_columns, name):
    """Refuse a column list that is not a list of positions of a table of ``n_columns`` columns.

    A single whole number is not a list; negative positions count from the end, as numpy's do.
    With ``n_columns`` None (no table yet, as in a constructor) only the kind is checked.

    Raises
    ------
    TypeError
        ``columns`` is not a list, tuple or array of whole numbers.
    ColumnIndexError
        A position lies outside the table (a ValueError and an IndexError).
    """
    last = "the last column" if n_columns is None else max(int(n_columns) - 1, 0)
    if isinstance(columns, (str, bytes, dict)) or not hasattr(columns, "__len__") \
            or np.ndim(columns) != 1:
        raise TypeError(_text("KORVEXTSLIBS1403E", name, last, repr(columns)))
    for column in columns:
        if isinstance(column, (bool, np.bool_)) or not isinstance(column, numbers.Integral):
            raise TypeError(_text("KORVEXTSLIBS1403E", name, last, repr(columns)))
        if n_columns is not None and not -n_columns <= column < n_columns:
            raise ColumnIndexError(_text("KORVEXTSLIBS1404E", name, int(column), int(n_columns),
                                         last))
