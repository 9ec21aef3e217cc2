"""Conversions between arrays, data frames and time series for causal modelling."""
import numpy as np


def numpy_to_dataframe(data=None, timestamps=None, time_column_name="timestamp"):
    """A data frame with the time column first, then one column per data column.

    Parameters
    ----------
    data : array-like
        n values or an n x k matrix.
    timestamps : array-like, optional
        n ticks; 0..n-1 when omitted.
    time_column_name : str
        Name of the time column.

    Returns
    -------
    pandas.DataFrame
        Columns: the time column, then 0..k-1.
    """
    import pandas as pd
    values = np.asarray(data)
    if values.ndim == 1:
        values = values.reshape(-1, 1)
    if values.ndim != 2:
        raise ValueError("numpy_to_dataframe: data must be one- or two-dimensional, not %d"
                         % values.ndim)
    n = values.shape[0]
    ticks = np.arange(n, dtype=np.int64) if timestamps is None else np.asarray(timestamps)
    if len(ticks) != n:
        raise ValueError("numpy_to_dataframe: %d timestamps but %d rows" % (len(ticks), n))
    frame = pd.DataFrame(values)
    frame.insert(0, time_column_name, ticks)
    return frame


def timeseries_to_numpy(ts):
    """The values (n x k, in the series' dtype) and the ticks of a series.

    Returns
    -------
    tuple of numpy.ndarray
        (values, ticks).
    """
    data = ts._j_ts
    if not data.columns:
        return np.empty((len(data.ticks), 0)), np.asarray(data.ticks)
    values = np.column_stack([np.asarray(c) for c in data.columns])
    return values, np.asarray(data.ticks)
