"""Wrapper of an engine residual anomaly detector."""


class AnomalyDetector:
    """A residual anomaly detector: a z-test at the given confidence.

    Parameters
    ----------
    tsc : context
        The time-series context.
    confidence : float
        Two-sided confidence in (0, 1).
    """

    def __init__(self, tsc, confidence):
        from korvex_ts_libs.deps.corvid import _engine
        self._tsc = tsc
        self.confidence = confidence
        self._j_anomaly_detector = _engine.ResidualAnomalyDetector(confidence)
