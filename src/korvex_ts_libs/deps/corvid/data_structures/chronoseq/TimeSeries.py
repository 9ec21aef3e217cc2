"""A time series: ticks and one or more value columns in row order."""
import math

import numpy as np


class SeriesData:
    """What a series holds: ticks, value columns and their names.

    Parameters
    ----------
    ticks : numpy.ndarray
        int64 or float64 ticks in row order (duplicates allowed).
    columns : list of numpy.ndarray
        One array per value column, each as long as `ticks`.
    names : list of str
        Column names.
    dates : bool
        Whether the ticks were made from dates (epoch milliseconds).
    """

    __slots__ = ("ticks", "columns", "names", "dates")

    def __init__(self, ticks, columns, names, dates=False):
        self.ticks = ticks
        self.columns = columns
        self.names = names
        self.dates = dates


def _is_missing(column, marker):
    if column.dtype.kind == "f":
        if isinstance(marker, float) and math.isnan(marker):
            return np.isnan(column)
        return np.isnan(column) | (column == marker)
    if column.dtype.kind == "O":
        if isinstance(marker, float) and math.isnan(marker):
            return np.array([isinstance(v, float) and math.isnan(v) for v in column], dtype=bool)
        return np.array([v == marker for v in column], dtype=bool)
    if isinstance(marker, float) and math.isnan(marker):
        return np.zeros(len(column), dtype=bool)
    return column == marker


class TimeSeries:
    """A time series of the time-series package.

    Parameters
    ----------
    tsc : context
        The time-series context.
    j_ts : SeriesData
        The series' data.
    """

    def __init__(self, tsc, j_ts):
        self._tsc = tsc
        self._j_ts = j_ts

    def __len__(self):
        return len(self._j_ts.ticks)

    def first(self):
        """The first observation; IndexError for an empty series."""
        from korvex_ts_libs.deps.corvid.data_structures.Observation import Observation
        data = self._j_ts
        if len(data.ticks) == 0:
            raise IndexError("first: the series is empty")
        values = [c[0] for c in data.columns]
        return Observation(self._tsc, data.ticks[0].item(),
                           values[0].item() if len(values) == 1 and hasattr(values[0], "item")
                           else values[0] if len(values) == 1 else values)

    def cache(self):
        """The series itself (it is held in memory already)."""
        return self

    def fillna(self, interpolator, missing_marker=math.nan):
        """A new series with missing cells filled.

        Parameters
        ----------
        interpolator : Interpolator
            From `korvex_ts_libs.deps.corvid.functions.interpolators`.
        missing_marker : object
            The value that marks a missing cell; NaN matches NaN cells.

        Returns
        -------
        TimeSeries
            The same ticks; cells the interpolator cannot fill stay NaN.

        Raises
        ------
        TypeError
            When `interpolator` is not one of the six interpolator kinds.
        """
        from korvex_ts_libs.deps.corvid import _engine
        from korvex_ts_libs.deps.corvid.functions.interpolators import KINDS, Interpolator
        if not isinstance(interpolator, Interpolator):
            raise TypeError("fillna: interpolator must be one of the interpolators %s of "
                            "korvex_ts_libs.deps.corvid.functions.interpolators, not %s"
                            % (", ".join(k + "()" for k in KINDS), type(interpolator).__name__))
        data = self._j_ts
        ticks = np.asarray(data.ticks, dtype=np.float64)
        columns = []
        for column in data.columns:
            missing = _is_missing(column, missing_marker)
            if column.dtype.kind == "O":
                try:
                    values = np.where(missing, np.nan, column).astype(np.float64)
                except (TypeError, ValueError):
                    columns.append(column.copy())
                    continue
            else:
                values = column.astype(np.float64)
                values[missing] = np.nan
            columns.append(_engine.fill_missing(interpolator.kind, interpolator.value, ticks, values))
        return TimeSeries(self._tsc, SeriesData(data.ticks.copy(), columns, list(data.names),
                                                data.dates))

    def to_df(self, convert_dates=True):
        """A data frame: "timestamp" first, then "value" or the series' value columns.

        Parameters
        ----------
        convert_dates : bool
            Give date-built ticks back as datetimes.
        """
        import pandas as pd
        data = self._j_ts
        ticks = data.ticks
        if convert_dates and data.dates:
            ticks = pd.to_datetime(ticks, unit="ms")
        frame = {"timestamp": ticks}
        for name, column in zip(data.names, data.columns):
            frame[name] = column
        return pd.DataFrame(frame)

    def __repr__(self):
        return "<TimeSeries rows=%d columns=%s>" % (len(self), self._j_ts.names)
