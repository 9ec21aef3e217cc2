"""Wrapper of an engine model with exogenous inputs."""
from korvex_ts_libs.deps.corvid.data_structures.forecasting.ForecastingModel import (
    _engine_module, check_batch)


def _restore(kind, blob):
    """Rebuild a pickled wrapper from its model blob, attached to the process context."""
    from korvex_ts_libs.deps.corvid.data_structures.context import get_or_create
    from korvex_ts_libs.deps.corvid.exceptions import ModelFormatError
    model = _engine_module().restore_model(blob)
    if model.kind != kind:
        raise ModelFormatError("model blob holds kind %d, the pickle names kind %d"
                               % (model.kind, kind))
    wrapper = object.__new__(ForecastingAlgorithm)
    wrapper._tsc = get_or_create()
    wrapper._j_fm = model
    return wrapper


class ForecastingAlgorithm:
    """A forecasting model with exogenous inputs (the ARIMAX family).

    Parameters
    ----------
    tsc : context
        The time-series context.
    algorithm : exogenous algorithm handle
        The algorithm that makes the model.
    """

    def __init__(self, tsc, algorithm):
        self._tsc = tsc
        self._j_fm = algorithm.make_model()

    def update_model(self, values, exog):
        """Learn training rows in place.

        Parameters
        ----------
        values : list of float
            Target values, one per row.
        exog : list of list of float
            ``[]``, or one row of exogenous values per target value.
        """
        check_batch(values)
        self._j_fm.update_model(values, exog)

    def forecast_ahead(self, steps, exog_row=None):
        """The forecast `steps` after the last training row.

        Parameters
        ----------
        steps : int
            Steps after the last training row.
        exog_row : list of float or None
            Exogenous values at the target step; None: the last training row.

        Returns
        -------
        float
            NaN when the model is not initialised.
        """
        return self._j_fm.forecast_ahead(steps, exog_row)

    def is_initialized(self):
        """Whether the model can forecast."""
        return self._j_fm.is_initialized()

    @property
    def last_time_updated(self):
        """The last training row's tick (rows count 0, 1, ...; -1 before any)."""
        return self._j_fm.last_time_updated

    @property
    def average_interval(self):
        """1.0 once two rows were seen, else -1.0."""
        return self._j_fm.average_interval

    def reset_model(self):
        """Forget everything learnt; the configuration stays."""
        self._j_fm.reset_model()

    def __reduce__(self):
        model = self._j_fm
        extra = {k: v for k, v in self.__dict__.items() if k not in ("_tsc", "_j_fm")}
        return (_restore, (model.kind, model.to_blob()), extra or None)
