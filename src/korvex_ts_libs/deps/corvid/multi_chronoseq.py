"""The multi-series builder: one series per key of a frame."""
import sys
import types


def multi_chronoseq(data, ts_column=None, key_column=None, value_column=None):
    """Build a multi-series from a frame.

    Parameters
    ----------
    data : pandas.DataFrame or dict
        A frame with a time column and a key column, or a dict key -> frame or values.
    ts_column : str, optional
        The time column (frames).
    key_column : str, optional
        The key column (a single frame).
    value_column : str, optional
        The value column; without it every other column is a value column.

    Returns
    -------
    MultiTimeSeries
    """
    import pandas as pd

    from korvex_ts_libs.deps.corvid import _get_context
    from korvex_ts_libs.deps.corvid.chronoseq import chronoseq
    from korvex_ts_libs.deps.corvid.data_structures.chronoseq.MultiTimeSeries import MultiTimeSeries
    series = {}
    if isinstance(data, pd.DataFrame):
        if key_column is None:
            raise ValueError("multi_chronoseq: a frame needs key_column")
        for key, part in data.groupby(key_column, sort=False):
            part = part.drop(columns=[key_column])
            series[key] = chronoseq(part, ts_column=ts_column, value_column=value_column)._j_ts
    elif isinstance(data, dict):
        for key, part in data.items():
            if isinstance(part, pd.DataFrame):
                series[key] = chronoseq(part, ts_column=ts_column, value_column=value_column)._j_ts
            else:
                series[key] = chronoseq(part)._j_ts
    else:
        raise TypeError("multi_chronoseq: data must be a data frame or a dict, not %s"
                        % type(data).__name__)
    return MultiTimeSeries(_get_context(), series)


class _CallableModule(types.ModuleType):
    # Callable whether the package attribute is this module or the function.
    def __call__(self, *args, **kwargs):
        return multi_chronoseq(*args, **kwargs)


sys.modules[__name__].__class__ = _CallableModule
