"""Wrapper of an engine forecasting model."""

_engine = None

# The models square and sum their values: beyond this magnitude the sums overflow and
# every forecast becomes NaN.
LARGEST_VALUE = 1e150


def _engine_module():
    global _engine
    if _engine is None:
        from korvex_ts_libs.deps.corvid import _engine as engine
        _engine = engine
    return _engine


def check_batch(values):
    """Refuse a batch that gives a model nothing to learn or values it cannot hold.

    Missing and infinite values stay allowed: the models take them as missing steps.
    """
    if type(values) is float or type(values) is int:      # one observation
        if values > LARGEST_VALUE or values < -LARGEST_VALUE:
            if values - values == 0:                           # finite
                _too_large(values)
        return
    import numpy as np
    try:
        array = np.asarray(values, dtype=float)
    except (TypeError, ValueError):
        return          # the engine reports values that are no numbers
    if array.size == 0:
        raise ValueError("update_model got an empty batch: give at least one tick and value")
    finite = np.abs(array[np.isfinite(array)])
    if finite.size and finite.max() > LARGEST_VALUE:
        _too_large(finite.max())


def _too_large(value):
    raise ValueError("update_model got the value %r: the models take magnitudes up to %g "
                     "only (larger ones overflow their sums of squares); scale the series "
                     "first" % (float(value), LARGEST_VALUE))


def _restore(kind, blob, cls=None):
    """Rebuild a pickled wrapper from its model blob, attached to the process context."""
    from korvex_ts_libs.deps.corvid.data_structures.context import get_or_create
    from korvex_ts_libs.deps.corvid.exceptions import ModelFormatError
    model = _engine_module().restore_model(blob)
    if model.kind != kind:
        raise ModelFormatError("model blob holds kind %d, the pickle names kind %d"
                               % (model.kind, kind))
    wrapper = object.__new__(ForecastingModel if cls is None else cls)
    wrapper._tsc = get_or_create()
    wrapper._j_fm = model
    return wrapper


class ForecastingModel:
    """A forecasting model of the time-series engine.

    Parameters
    ----------
    tsc : context
        The time-series context.
    algorithm : algorithm handle or None
        The algorithm that makes a fresh model; None when `model` is given.
    model : model handle, optional
        A model to wrap (a loaded model).
    """

    def __init__(self, tsc, algorithm, model=None):
        if algorithm is None and model is None:
            raise TypeError("ForecastingModel() needs an algorithm or a model")
        self._tsc = tsc
        self._j_fm = algorithm.make_model() if model is None else model

    def update_model(self, ticks, values):
        """Learn observations in place.

        Parameters
        ----------
        ticks : list of int, or int
            Ticks of a batch in time order, or the tick of one observation.
        values : list of float, or float
            One value per tick, or the value of one observation.

        Raises
        ------
        ValueError
            When a batch has unequal lengths, is empty, or holds a finite value beyond
            1e150 in magnitude.
        """
        check_batch(values)
        self._j_fm.update_model(ticks, values)

    def is_initialized(self):
        """Whether the model can forecast."""
        return self._j_fm.is_initialized()

    def forecast_at(self, tick):
        """The forecast at a tick (int or float).

        NaN when the model is not initialised (`is_initialized()` is False: it has not
        seen enough values yet) or for a tick before its last one.
        """
        return self._j_fm.forecast_at(tick)

    @property
    def last_time_updated(self):
        """The last tick the model absorbed (-1 before any)."""
        return self._j_fm.last_time_updated

    @property
    def average_interval(self):
        """Mean spacing of the ticks seen; -1.0 with fewer than two."""
        return self._j_fm.average_interval

    def reset_model(self):
        """Forget everything learnt; the configuration stays."""
        self._j_fm.reset_model()

    def __reduce__(self):
        model = self._j_fm
        extra = {k: v for k, v in self.__dict__.items() if k not in ("_tsc", "_j_fm")}
        cls = None if type(self) is ForecastingModel else type(self)
        args = (model.kind, model.to_blob()) if cls is None else (model.kind, model.to_blob(), cls)
        return (_restore, args, extra or None)

    def __repr__(self):
        return "<ForecastingModel kind=%d initialized=%s>" % (self._j_fm.kind,
                                                             self._j_fm.is_initialized())
