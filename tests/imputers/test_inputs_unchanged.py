"""Every entry point leaves the caller's table as it was: arrays and frames,
with NaN gaps and with a marker value."""
import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from korvex_ts_libs.quill.imputers import interpolators as I
from korvex_ts_libs.quill.imputers.iterative_fill_plus import ExtendedIterativeImputer
from korvex_ts_libs.quill.imputers.learned_gapfill import PredictiveImputer
from korvex_ts_libs.quill.imputers.unrolled_gapfill import FlattenIterativeImputer, FlattenKNNImputer
from korvex_ts_libs.sklearn.compact_lag_shapers import (
    SmallDataWindowExogenousTransformer, SmallDataWindowTargetTransformer,
    SmallDataWindowTransformer)


def table(marker):
    t = np.arange(40, dtype=float)
    X = np.c_[np.sin(t / 4), np.cos(t / 5), t / 10]
    X[[3, 9, 20], 0] = marker
    X[[5, 30], 1] = marker
    return X


def calls(obj, *methods, **kw):
    def run(X):
        for m in methods:
            getattr(obj, m)(X, **kw) if m != "get_X" else obj.get_X(X, 3, True)
    return run


ENTRIES = [
    ("interpolate", lambda mv: calls(I.AkimaImputer(missing_values=mv), "fit", "transform")),
    ("curve", lambda mv: calls(I.PreMLImputer(missing_values=mv), "fit", "transform", "get_X")),
    ("predictive-plain", lambda mv: calls(
        PredictiveImputer(missing_values=mv, base_model=LinearRegression()), "fit", "transform")),
    ("predictive-lags", lambda mv: calls(
        PredictiveImputer(missing_values=mv, order=3, base_imputer=I.PreMLImputer(),
                          base_model=LinearRegression(), max_iter=2), "fit", "transform")),
    ("extended-iterative", lambda mv: calls(ExtendedIterativeImputer(missing_values=mv, max_iter=2),
                                            "fit", "transform", "fit_transform")),
    ("flatten-iterative", lambda mv: calls(FlattenIterativeImputer(missing_values=mv, order=3),
                                           "fit", "transform")),
    ("flatten-knn", lambda mv: calls(FlattenKNNImputer(missing_values=mv, order=3), "fit", "transform")),
    ("lag-windows", lambda mv: calls(SmallDataWindowTransformer(3, True), "fit", "transform")),
    ("exogenous", lambda mv: calls(SmallDataWindowExogenousTransformer(3, [0, 2]), "fit", "transform")),
    ("target", lambda mv: calls(SmallDataWindowTargetTransformer(2), "fit", "transform")),
]


@pytest.mark.filterwarnings("ignore")
@pytest.mark.parametrize("marker", [np.nan, -1.0])
@pytest.mark.parametrize("as_frame", [False, True])
@pytest.mark.parametrize("name, make", ENTRIES, ids=[e[0] for e in ENTRIES])
def test_entry_points_leave_the_input_alone(name, make, marker, as_frame):
    X = table(marker)
    given = pd.DataFrame(X, columns=list("abc")) if as_frame else X
    before = given.copy()
    make(marker)(given)
    if as_frame:
        pd.testing.assert_frame_equal(given, before)
    else:
        np.testing.assert_array_equal(given, before)
