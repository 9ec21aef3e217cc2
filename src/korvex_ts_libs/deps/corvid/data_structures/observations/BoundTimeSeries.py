"""A bounded collection of observations in time order."""


class BoundTimeSeries:
    """Observations held by the engine, wrapped.

    Parameters
    ----------
    tsc : context
        The time-series context.
    j_observations : SeriesData or sequence
        A series' data, or a sequence of observations (anything with ``time_tick`` and
        ``value``, or ``(tick, value)`` pairs).
    """

    def __init__(self, tsc, j_observations):
        self._tsc = tsc
        self._j_observations = j_observations

    def _pairs(self):
        data = self._j_observations
        if hasattr(data, "ticks") and hasattr(data, "columns"):
            column = data.columns[0] if data.columns else [None] * len(data.ticks)
            return [(t.item() if hasattr(t, "item") else t, v.item() if hasattr(v, "item") else v)
                    for t, v in zip(data.ticks, column)]
        pairs = []
        for obs in data:
            if hasattr(obs, "time_tick"):
                pairs.append((obs.time_tick, obs.value))
            elif hasattr(obs, "getTimeTick"):
                pairs.append((obs.getTimeTick(), obs.getValue()))
            else:
                tick, value = obs
                pairs.append((tick, value))
        return pairs

    def __len__(self):
        return len(self._pairs())

    def __iter__(self):
        from korvex_ts_libs.deps.corvid.data_structures.Observation import Observation
        return iter([Observation(self._tsc, t, v) for t, v in self._pairs()])

    def first(self):
        """The first observation; IndexError when empty."""
        pairs = self._pairs()
        if not pairs:
            raise IndexError("first: no observations")
        from korvex_ts_libs.deps.corvid.data_structures.Observation import Observation
        return Observation(self._tsc, *pairs[0])

    def to_df(self):
        """A data frame with the columns "timestamp" and "value"."""
        import pandas as pd
        pairs = self._pairs()
        return pd.DataFrame({"timestamp": [p[0] for p in pairs], "value": [p[1] for p in pairs]})
