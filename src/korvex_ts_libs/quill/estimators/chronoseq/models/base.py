"""Base of the library's time-series forecasters.

Forecasters derive from scikit-learn's ``BaseEstimator`` first and from
``QuillTimeSeriesForecaster`` second. This class adds no state and overrides
nothing of the estimator base: it marks an estimator as a forecaster whose
``fit`` takes a series table and whose ``predict`` forecasts after it.
"""


class QuillTimeSeriesForecaster:
    """Marker base of time-series forecasters (fit on a table, forecast after it)."""

    _estimator_kind = "forecaster"

    def is_forecaster(self):
        """True: the estimator forecasts the steps after the data it was given."""
        return True
