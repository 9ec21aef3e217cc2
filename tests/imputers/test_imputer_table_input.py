"""Input that is not a table of numbers: the window, decomposition, predictive and
previous-value imputers of the catalogue refuse it with the shared check's texts.
Frames of pandas' nullable types: every catalogue imputer reads pd.NA as missing."""
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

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


# pandas' nullable columns mark a missing cell with pd.NA: every imputer reads it as
# missing, as it reads NaN in the same frame of float64 columns.
WALK = np.round(np.cumsum(rng.normal(size=(40, 3)), axis=0) * 10)
NULLABLE = pd.DataFrame({
    "a": pd.array(np.where(np.isin(np.arange(40), [4, 17]), np.nan, WALK[:, 0]), dtype="Float64"),
    "b": pd.array([None if i in (9, 30) else int(v) for i, v in enumerate(WALK[:, 1])], dtype="Int64"),
    "c": pd.array(WALK[:, 2], dtype="Float64"),
})
PLAIN = NULLABLE.astype("float64")


QUICK = {"predictive": {"base_model": LinearRegression(), "max_iter": 2}}


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("name", sorted(catalogue.IMPUTER_DISPLAY_NAMES))
def test_nullable_frames_read_pd_na_as_missing(name):
    def make():
        return getattr(catalogue, name)(**QUICK.get(name, {}))
    given = NULLABLE.copy()
    got = make().fit(given).transform(given)
    want = make().fit(PLAIN).transform(PLAIN)
    np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(want, dtype=float))
    assert not np.isnan(np.asarray(got, dtype=float)).any()
    pd.testing.assert_frame_equal(given, NULLABLE)


def test_a_short_nullable_frame_fills_after_the_rows_kept_at_fit():
    imp = catalogue.linear().fit(NULLABLE)
    short = NULLABLE.iloc[28:31]  # column b holds pd.NA in its last row
    want = catalogue.linear().fit(PLAIN).transform(PLAIN.iloc[28:31])
    np.testing.assert_array_equal(imp.transform(short), want)
    # Integer columns without a missing cell keep their type.
    whole = pd.DataFrame({"a": pd.array([1, 2], dtype="Int64"), "b": [3, 4]})
    assert catalogue.linear().transform(whole).dtype == np.int64
