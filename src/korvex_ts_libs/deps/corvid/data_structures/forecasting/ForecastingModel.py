"""Wrapper of an engine forecasting model."""


class ForecastingModel:
    """A forecasting model of the time-series engine.

    Made with the context and an algorithm handle, or with the context, None
    and a model handle (a loaded model).
    """

    def __init__(self, tsc, algorithm, model=None):
        self._tsc = tsc
        self._j_algorithm = algorithm
        self._j_fm = model
