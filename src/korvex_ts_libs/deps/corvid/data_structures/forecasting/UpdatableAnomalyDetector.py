"""Wrapper of an engine anomaly detector that learns as it is updated."""


class UpdatableAnomalyDetector:
    """An updatable anomaly detector of the time-series engine.

    Parameters
    ----------
    tsc : context
        The time-series context.
    j_anomaly_detector : detector handle
        The engine detector.
    """

    def __init__(self, tsc, j_anomaly_detector):
        self._tsc = tsc
        self._j_anomaly_detector = j_anomaly_detector

    def update_and_detect(self, tick, value):
        """Judge the observation, then learn it; True when it is anomalous."""
        return self._j_anomaly_detector.update_and_detect(tick, value)

    def is_anomaly(self, tick, value):
        """Judge the observation without learning it."""
        return self._j_anomaly_detector.is_anomaly(tick, value)

    def bounds(self, tick):
        """The (low, high) bounds at a tick; NaNs where the detector has none."""
        return self._j_anomaly_detector.bounds(tick)

    def reset(self):
        """Forget everything learnt."""
        self._j_anomaly_detector.reset()
