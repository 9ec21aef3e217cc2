"""Wrapper of an engine anomaly detector."""


class AnomalyDetector:
    """An anomaly detector of the time-series engine, made with its confidence."""

    def __init__(self, tsc, confidence):
        self._tsc = tsc
        self.confidence = confidence
        self._j_anomaly_detector = None
