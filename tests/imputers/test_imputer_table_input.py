"""Input that is not a table of numbers: the window, decomposition, predictive and
previous-value imputers of the catalogue refuse it with the shared check's texts."""
import numpy as np
import pandas as pd
import pytest

from korvex_ts_libs.transforms import imputers as catalogue

rng = np.random.default_rng(5)
GAPPY = np.cumsum(rng.normal(size=(40, 3)), axis=0)
GAPPY[[3, 11, 25], 1] = np.nan
TEXT_COLUMN = pd.DataFrame(GAPPY).assign(**{"2": ["a%d" % i for i in range(40)]})

BAD = [
    ({"a": [1, 2]}, TypeError, "KORVEXTSLIBS1400E"),
    (3.0, TypeError, "KORVEXTSLIBS1400E"),
    ("abc", TypeError, "KORVEXTSLIBS1400E"),
    (GAPPY.reshape(40, 3, 1), ValueError, "KORVEXTSLIBS1401E"),
    (TEXT_COLUMN, ValueError, "KORVEXTSLIBS1402E"),
]
WINDOWED = ["pca", "kernel_pca", "truncated_svd", "incremental_pca", "unrolled_cycler",
            "flatten_knn", "predictive"]


@pytest.mark.parametrize("name", WINDOWED + ["previous", "fill", "next"])
@pytest.mark.parametrize("X, kind, message_id", BAD)
def test_fit_transform_refuses_what_is_not_a_table(name, X, kind, message_id):
    with pytest.raises(kind, match="^" + message_id + ": X must "):
        getattr(catalogue, name)().fit_transform(X)


@pytest.mark.parametrize("name", WINDOWED)
def test_none_is_refused_by_the_windowed_imputers(name):
    with pytest.raises(TypeError, match="^KORVEXTSLIBS1400E: X must be a table.*got NoneType"):
        getattr(catalogue, name)().fit_transform(None)


@pytest.mark.parametrize("name", ["previous", "fill", "next"])
def test_previous_value_imputers_still_give_none_for_none(name):
    assert getattr(catalogue, name)().transform(None) is None
