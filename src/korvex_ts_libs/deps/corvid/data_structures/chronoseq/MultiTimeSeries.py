"""Several time series under keys."""


class MultiTimeSeries:
    """Time series by key.

    Parameters
    ----------
    tsc : context
        The time-series context.
    j_mts : dict
        Key -> SeriesData.
    """

    def __init__(self, tsc, j_mts):
        self._tsc = tsc
        self._j_mts = j_mts

    def cache(self):
        """The multi-series itself (it is held in memory already)."""
        return self

    def keys(self):
        """The keys in first-seen order."""
        return list(self._j_mts)

    def __getitem__(self, key):
        from korvex_ts_libs.deps.corvid.data_structures.chronoseq.TimeSeries import TimeSeries
        return TimeSeries(self._tsc, self._j_mts[key])

    def __len__(self):
        return len(self._j_mts)
