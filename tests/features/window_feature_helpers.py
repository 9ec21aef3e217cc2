"""Helpers shared by the window feature tests."""
import numpy as np

from korvex_ts_libs.utils.messages.messages import Messages


def message(message_id, *fill_ins):
    return Messages.get_message(*[str(f) for f in fill_ins], message_id=message_id)


def reference_row(fm, df, func_list=None, pd_func_list=None):
    """The features of one window table straight from the reference definitions."""
    values = []
    for col in df.columns:
        column = df[col]
        for name in func_list or []:
            values.extend(np.atleast_1d(np.asarray(fm.mapper(name)(column), dtype=float)))
        if pd_func_list:
            values.extend(float(v) for v in column.agg(pd_func_list).tolist())
    return np.array(values, dtype=float)
