"""Input that is not a table of numbers: the row-levelling transformers refuse it with
the shared check's texts (None and single values used to give a meaningless result)."""
import numpy as np
import pandas as pd
import pytest

from korvex_ts_libs.sklearn import small_data_row_leveler_transformers as rl

TABLE = np.column_stack([np.arange(30.0), np.sin(np.arange(30.0)), np.cos(np.arange(30.0))])
MAKERS = [
    lambda: rl.WindowTransformerMTS(lookback_window=3),
    lambda: rl.StandardRowMeanCenter(),
    lambda: rl.StandardRowMeanCenterMTS(lookback_window=3),
    lambda: rl.WindowStandardRowMeanCenterMTS(lookback_window=3),
    lambda: rl.WindowStandardRowMeanCenterUTS(lookback_window=3),
]


@pytest.mark.parametrize("make", MAKERS)
@pytest.mark.parametrize("X, kind, message_id", [
    (None, TypeError, "KORVEXTSLIBS1400E"),
    ({"a": [1, 2]}, TypeError, "KORVEXTSLIBS1400E"),
    (3.0, TypeError, "KORVEXTSLIBS1400E"),
    ("abc", TypeError, "KORVEXTSLIBS1400E"),
    (TABLE.reshape(30, 3, 1), ValueError, "KORVEXTSLIBS1401E"),
    (pd.DataFrame({"v": ["a%d" % i for i in range(30)]}), ValueError, "KORVEXTSLIBS1402E"),
])
def test_fit_transform_refuses_what_is_not_a_table(make, X, kind, message_id):
    with pytest.raises(kind, match="^" + message_id + ": X must "):
        make().fit_transform(X)
