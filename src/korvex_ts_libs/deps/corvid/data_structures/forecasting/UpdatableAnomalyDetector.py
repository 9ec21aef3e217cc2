"""Wrapper of an engine anomaly detector that learns as it is updated."""


class UpdatableAnomalyDetector:
    """An updatable anomaly detector of the time-series engine."""

    def __init__(self, tsc, j_anomaly_detector):
        self._tsc = tsc
        self._j_anomaly_detector = j_anomaly_detector
