"""Flattened-window imputers and their base: shared defaults, constructor
forwarding, the window fill, the fallbacks and the caller's input."""
import numpy as np
import pytest
from sklearn.impute import KNNImputer

from korvex_ts_libs.quill.imputers import unrolled_gapfill as ug
from korvex_ts_libs.quill.imputers.base import FlattenImputer, _fold_nanmean, _lag_matrix
from korvex_ts_libs.quill.imputers.interpolators import PreMLImputer
from korvex_ts_libs.quill.imputers.iterative_fill_plus import ExtendedIterativeImputer

nan = np.nan


@pytest.fixture
def wave():
    t = np.arange(150, dtype=float)
    X = np.c_[np.sin(t / 5), np.sin(t / 5 + 1) + 0.01 * t]
    M = X.copy()
    rng = np.random.default_rng(8)
    M[rng.random(M.shape) < 0.12] = nan
    return X, M


def test_defaults_are_shared_per_class():
    a, b, k = ug.FlattenIterativeImputer(), ug.FlattenIterativeImputer(), ug.FlattenKNNImputer()
    assert a.base_imputer is b.base_imputer and a.model_imputer is b.model_imputer
    assert isinstance(a.base_imputer, PreMLImputer) and k.base_imputer is not a.base_imputer
    assert isinstance(a.model_imputer, ExtendedIterativeImputer)
    assert a.model_imputer.get_params() == ExtendedIterativeImputer(random_state=1).get_params()
    assert type(k.model_imputer) is KNNImputer
    assert k.model_imputer.get_params() == KNNImputer().get_params()
    p = ug.FlattenKNNImputer(0, -999, False, 5)
    assert (p.time_column, p.missing_values, p.enable_fillna, p.order) == (0, -999, False, 5)
    assert p.base_imputer is k.base_imputer
    assert list(p.get_params(deep=False)) == ["base_imputer", "enable_fillna", "missing_values",
                                             "model_imputer", "order", "time_column"]
    with pytest.raises(TypeError):
        ug.FlattenKNNImputer(0, 1, 2, 3, 4, 5, 6)
    assert ug.FlattenKNNImputer.__doc__.startswith("\n    Flatten KNNImputer.\n    Parameters:\n")


@pytest.mark.parametrize("cls", [ug.FlattenIterativeImputer, ug.FlattenKNNImputer])
def test_windows_fill_gaps_better_than_the_plain_table(wave, cls):
    X, M = wave
    before = M.copy()
    imp = cls(order=6).fit(M)
    out = imp.transform(M)
    np.testing.assert_array_equal(M, before)
    gaps = np.isnan(M)
    assert not np.isnan(out).any()
    np.testing.assert_array_equal(out[~gaps], M[~gaps])
    plain = KNNImputer().fit_transform(M)
    assert np.abs(out[gaps] - X[gaps]).mean() < 0.5 * np.abs(plain[gaps] - X[gaps]).mean()
    # The shared defaults stay unfitted.
    assert not hasattr(cls().model_imputer, "n_features_in_")
    assert imp.order_ == 6


def test_order_defaults_and_checks(wave):
    M = wave[1]
    assert ug.FlattenKNNImputer().fit(M).order_ == 5
    assert ug.FlattenKNNImputer().fit(M[:3]).order_ == 3
    for order in (0, -2, 151, 2.5):
        with pytest.raises(ValueError, match="KORVEXTSLIBS0322E"):
            ug.FlattenKNNImputer(order=order).fit(M)


def test_short_tables_and_columns(wave):
    imp = ug.FlattenKNNImputer(order=5).fit(wave[1])
    short = np.array([[1.0, nan], [nan, 2.0], [3.0, 3.0]])
    out = imp.transform(short)
    assert out.shape == (3, 2) and not np.isnan(out).any()
    with pytest.raises(ValueError, match="KORVEXTSLIBS0327E"):
        imp.transform(np.ones((6, 3)))
    full = np.ones((4, 2))
    np.testing.assert_array_equal(imp.transform(full), full)


def test_marker_fill_switch_and_time_column():
    X = np.c_[np.arange(30.0), np.tile([1.0, 2.0, 3.0], 10)]
    M = X.copy()
    M[[4, 10], 1] = -999
    out = ug.FlattenKNNImputer(time_column=0, missing_values=-999, order=3).fit(M).transform(M)
    np.testing.assert_array_equal(out[:, 0], X[:, 0])
    np.testing.assert_allclose(out[[4, 10], 1], X[[4, 10], 1])
    assert (M == -999).sum() == 2


def test_window_helpers():
    X = np.arange(12, dtype=float).reshape(6, 2)
    L = _lag_matrix(X, 3)
    assert L.shape == (4, 6) and np.array_equal(L[1], X[1:4].ravel())
    L[0, 2] = nan
    np.testing.assert_allclose(_fold_nanmean(L, 6, 2, 3), X)


def test_model_that_drops_columns_falls_back_to_the_base():
    class Dropping(KNNImputer):
        def transform(self, X):
            return super().transform(X)[:, :-1]

    X = np.c_[np.arange(20.0), np.arange(20.0) * 2]
    X[5, 0] = nan
    out = FlattenImputer(order=3, base_imputer=PreMLImputer(), model_imputer=Dropping()).fit(X).transform(X)
    assert out[5, 0] == pytest.approx(5.0)


@pytest.mark.parametrize("model, native", [
    (KNNImputer(), True),
    (KNNImputer(n_neighbors=3), True),
    (KNNImputer(weights="distance"), False),
    (KNNImputer(add_indicator=True), False),
])
def test_nearest_neighbour_windows_filled_natively_as_the_imputer_fills_them(wave, model, native):
    from korvex_ts_libs.quill.imputers import base

    M = wave[1]
    imp = FlattenImputer(order=4, model_imputer=model, base_imputer=PreMLImputer()).fit(M)
    windows = np.random.default_rng(2).normal(size=(40, imp.model_imputer_._fit_X.shape[1]))
    windows[np.random.default_rng(3).random(windows.shape) < 0.2] = nan
    got = base._native_knn_fill(imp.model_imputer_, windows)
    assert (got is not None) == native
    if native:
        np.testing.assert_allclose(got, imp.model_imputer_.transform(windows), rtol=0, atol=1e-12)
        # Filling the training windows from themselves (the path of fit then transform).
        fit_X = imp.model_imputer_._fit_X
        np.testing.assert_allclose(base._native_knn_fill(imp.model_imputer_, fit_X),
                                   imp.model_imputer_.transform(fit_X), rtol=0, atol=1e-12)


def test_tied_neighbours_are_left_to_the_imputer():
    from korvex_ts_libs.quill.imputers import base

    # Two donors at the same distance from the row, one neighbour wanted: the
    # choice between them is the imputer's, so the native fill steps aside and
    # the flattened imputer still fills every cell.
    model = KNNImputer(n_neighbors=1).fit(np.array([[1.0, 10.0], [-1.0, 20.0], [3.0, 30.0]]))
    assert base._native_knn_fill(model, np.array([[0.0, nan]])) is None
    M = np.tile([[1.0, 2.0], [2.0, 4.0]], (10, 1))
    M[[3, 8], 0] = nan
    out = ug.FlattenKNNImputer(order=2).fit(M).transform(M)
    assert not np.isnan(out).any()


@pytest.mark.parametrize("model, table, native", [
    (KNNImputer(), None, True),
    (KNNImputer(n_neighbors=2, keep_empty_features=True), None, True),
    (KNNImputer(weights="distance"), None, False),
    (KNNImputer(add_indicator=True), None, False),
    (KNNImputer(n_neighbors=0), None, False),   # its own fit reports the bad setting
    (KNNImputer(), "inf", False),                # its own fit refuses the infinite cell
])
def test_nearest_neighbour_model_fitted_natively_as_it_fits_itself(model, table, native):
    from sklearn.base import clone

    from korvex_ts_libs.quill.imputers import base

    L = np.random.default_rng(4).normal(size=(30, 6))
    L[np.random.default_rng(5).random(L.shape) < 0.2] = nan
    L[:, 2] = nan  # a column never known
    if table == "inf":
        L[3, 1] = np.inf
    fitted = base._native_knn_fit(clone(model), L)
    assert (fitted is not None) == native
    if native:
        own = clone(model).fit(L)
        for name in ("_fit_X", "_mask_fit_X", "_valid_mask"):
            np.testing.assert_array_equal(getattr(fitted, name), getattr(own, name))
        assert fitted.indicator_ is None and fitted.n_features_in_ == own.n_features_in_ == 6
        probe = L[:5].copy()
        np.testing.assert_array_equal(fitted.transform(probe), own.transform(probe))
