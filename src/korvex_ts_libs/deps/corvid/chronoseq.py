"""The series builder: ``chronoseq(values)`` or ``chronoseq(frame, ts_column=, value_column=)``."""
import sys
import types

import numpy as np


def _values(column):
    array = np.asarray(column)
    if array.dtype.kind == "b":
        return array.astype(np.int64)
    if array.dtype.kind in "iu":
        return array.astype(np.int64)
    if array.dtype.kind == "f":
        return array.astype(np.float64)
    return np.asarray(list(column), dtype=object) if array.dtype.kind != "O" else array


def _ticks(column):
    import pandas as pd
    series = pd.Series(column)
    if pd.api.types.is_datetime64_any_dtype(series.dtype):
        stamps = series.dt.tz_convert("UTC").dt.tz_localize(None) if series.dt.tz else series
        return stamps.astype("datetime64[ms]").astype(np.int64).to_numpy(), True
    array = series.to_numpy()
    if array.dtype.kind in "iub":
        return array.astype(np.int64), False
    if array.dtype.kind == "f":
        return array.astype(np.float64), False
    raise TypeError("chronoseq: the time column must be numeric or datetime, not %s" % array.dtype)


def chronoseq(data, ts_column=None, value_column=None):
    """Build a time series.

    Parameters
    ----------
    data : sequence or pandas.DataFrame
        Values (ticks 0..n-1), or a frame with a time column.
    ts_column : str, optional
        The frame's time column (required for a frame).
    value_column : str, optional
        The frame's value column; without it every other column is a value column.

    Returns
    -------
    TimeSeries
        Every row in frame order, duplicate ticks allowed; an integral time column gives
        int64 ticks, any other numeric one float64; values keep their dtype.
    """
    import pandas as pd

    from korvex_ts_libs.deps.corvid import _get_context
    from korvex_ts_libs.deps.corvid.data_structures.chronoseq.TimeSeries import SeriesData, TimeSeries
    if isinstance(data, pd.DataFrame):
        if ts_column is None:
            raise ValueError("chronoseq: a frame needs ts_column")
        if ts_column not in data.columns:
            raise KeyError(ts_column)
        ticks, dates = _ticks(data[ts_column])
        if value_column is not None:
            names, columns = ["value"], [_values(data[value_column].to_numpy())]
        else:
            names = [str(c) for c in data.columns if c != ts_column]
            columns = [_values(data[c].to_numpy()) for c in data.columns if c != ts_column]
        return TimeSeries(_get_context(), SeriesData(ticks, columns, names, dates))
    if isinstance(data, (str, bytes)) or not hasattr(data, "__len__"):
        raise TypeError("chronoseq: data must be a sequence of values or a data frame, not %s"
                        % type(data).__name__)
    values = _values(list(data) if not isinstance(data, np.ndarray) else data)
    ticks = np.arange(len(values), dtype=np.int64)
    return TimeSeries(_get_context(), SeriesData(ticks, [values], ["value"], False))


class _CallableModule(types.ModuleType):
    # `corvid.chronoseq(...)` works whether the package attribute is this module or the function.
    def __call__(self, *args, **kwargs):
        return chronoseq(*args, **kwargs)


sys.modules[__name__].__class__ = _CallableModule
