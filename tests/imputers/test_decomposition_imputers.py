"""Decomposition imputers: iterative low-rank reconstruction of missing cells."""
import numpy as np
import pytest
from sklearn.base import clone
from sklearn.decomposition import PCA
from sklearn.exceptions import NotFittedError
from sklearn.preprocessing import StandardScaler

from korvex_ts_libs.quill.imputers.decomposition_imputers import (
    IncrementalPCAImputer, KernelPCAImputer, LowRankImputer, NMFImputer, PCAImputer,
    TruncatedSVDImputer)

CLASSES = [PCAImputer, KernelPCAImputer, TruncatedSVDImputer, IncrementalPCAImputer, NMFImputer]


@pytest.fixture(scope="module")
def smooth():
    rng = np.random.default_rng(0)
    t = np.arange(160)
    truth = np.c_[np.sin(t / 8), np.cos(t / 8) + 0.05 * rng.normal(size=t.size), t / 50.0]
    hidden = rng.random(truth.shape) < 0.1
    hidden[0] = False
    masked = truth.copy()
    masked[hidden] = np.nan
    return truth, masked, hidden


@pytest.mark.parametrize("cls", CLASSES)
def test_fills_hidden_cells_close_to_the_truth(cls, smooth):
    truth, masked, hidden = smooth
    given = masked.copy()
    out = cls(max_iter=5).fit_transform(given)
    np.testing.assert_array_equal(given, masked, strict=True)  # input untouched
    assert not np.isnan(out).any()
    np.testing.assert_array_equal(out[~hidden], truth[~hidden])
    # Column means would be far off on these series; a low-rank fit is close.
    assert np.abs(out[hidden] - truth[hidden]).mean() < 0.1


def test_marker_time_column_and_new_tables(smooth):
    truth, masked, hidden = smooth
    table = np.where(np.isnan(masked), -999.0, masked)
    table = np.c_[np.arange(len(table)), table]
    imp = PCAImputer(time_column=0, missing_values=-999.0).fit(table)
    out = imp.transform(table[100:])
    np.testing.assert_array_equal(out[:, 0], np.arange(100, 160))
    assert not (out == -999.0).any() and not np.isnan(out).any()
    assert np.abs(out[:, 1:][hidden[100:]] - truth[100:][hidden[100:]]).mean() < 0.1


def test_unfitted_and_width_errors(smooth):
    _, masked, _ = smooth
    with pytest.raises(NotFittedError):
        PCAImputer().transform(masked)
    imp = PCAImputer().fit(masked)
    with pytest.raises(ValueError):
        imp.transform(masked[:, :2])


def test_components_are_lowered_to_what_the_windows_allow():
    column = np.sin(np.arange(30) / 3.0).reshape(-1, 1)
    column[[4, 11, 20]] = np.nan
    for cls in (PCAImputer, TruncatedSVDImputer, IncrementalPCAImputer):
        out = cls(order=1, n_components=3).fit_transform(column.copy())
        assert not np.isnan(out).any()


def test_given_objects_are_never_fitted(smooth):
    _, masked, _ = smooth
    scaler = StandardScaler()
    decomposition = PCA(n_components=2)
    imp = PCAImputer(scaler=scaler).fit(masked)
    assert not hasattr(scaler, "mean_")
    low = LowRankImputer(decomposition).fit(masked)
    assert not hasattr(decomposition, "components_") and hasattr(low.model_, "components_")
    assert clone(imp).get_params()["scaler"] is not scaler


def test_low_rank_imputer_converges_to_a_rank_one_table():
    rng = np.random.default_rng(1)
    table = np.outer(rng.normal(size=50), [1.0, 2.0, -1.0, 0.5])
    masked = table.copy()
    masked[rng.random(table.shape) < 0.15] = np.nan
    out = LowRankImputer(PCA(n_components=1), max_iter=100, tol=1e-10).fit_transform(masked)
    np.testing.assert_allclose(out, table, atol=1e-4)
