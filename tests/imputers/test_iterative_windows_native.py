"""The native round-robin fill of the default iterative window model: the same
table and fitted sequence as the imputer's own fit, the replay of that sequence
on new tables, and stepping aside for every other model or case."""
import warnings

import numpy as np
import pytest
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer
from sklearn.linear_model import BayesianRidge

from korvex_ts_libs.quill.imputers import base
from korvex_ts_libs.quill.imputers import unrolled_gapfill as ug
from korvex_ts_libs.quill.imputers.iterative_fill_plus import ExtendedIterativeImputer

nan = np.nan


def _holes(X, share, seed):
    X = X.copy()
    X[np.random.default_rng(seed).random(X.shape) < share] = nan
    return X


def _mixed(n, p, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=(n, p)) @ rng.normal(size=(p, p)) + rng.normal(size=p) * 10


def _windows(n, seed):
    """Centred lag windows of two drifting waves: strongly related columns."""
    t = np.arange(n, dtype=float)
    M = _holes(np.c_[np.sin(t / 5) + 0.02 * t, np.cos(t / 7) * 3 + 0.01 * t], 0.12, seed)
    L = base._lag_matrix(M, 4)
    return base._shift_windows(L, base._window_levels(L, 2, 4), 2, 4, -1)


def _fit_both(X):
    with warnings.catch_warnings(record=True) as own_warnings:
        warnings.simplefilter("always")
        own = ExtendedIterativeImputer(random_state=1).fit(X)
    with warnings.catch_warnings(record=True) as native_warnings:
        warnings.simplefilter("always")
        native = base._native_iterative_fit(ExtendedIterativeImputer(random_state=1), X)
    assert [str(w.message) for w in native_warnings] == [str(w.message) for w in own_warnings]
    return own, native


@pytest.mark.parametrize("X", [
    _holes(_mixed(60, 5, 0), 0.2, 1),      # stops on its own before the round limit
    _holes(_mixed(40, 3, 2), 0.3, 3),
    _holes(_mixed(50, 4, 4), 0.05, 5),
    _windows(120, 6),                       # related columns: ill-conditioned regressions
    _windows(90, 7),
], ids=["mixed-5", "mixed-3", "few-gaps", "windows-120", "windows-90"])
def test_native_fit_matches_the_imputer(X):
    own, native = _fit_both(X)
    assert native is not None
    # The fitted state: same attributes in the same order, same rounds and sequence.
    assert list(vars(native)) == list(vars(own))
    assert native.n_iter_ == own.n_iter_ and native.imputation_sequence_ == []
    assert len(native.new_imputation_sequence_) == len(own.new_imputation_sequence_)
    np.testing.assert_array_equal(native.initial_imputer_.statistics_, own.initial_imputer_.statistics_)
    filled = own.transform(X)
    scale = np.max(np.abs(filled))
    for a, b in zip(own.new_imputation_sequence_, native.new_imputation_sequence_):
        assert list(a) == list(b) and a["feat_idx"] == b["feat_idx"]
        np.testing.assert_array_equal(a["neighbor_feat_idx"], b["neighbor_feat_idx"])
        ea, eb = a["estimator"], b["estimator"]
        assert type(eb) is BayesianRidge and list(vars(eb)) == list(vars(ea))
        assert eb.n_iter_ == ea.n_iter_ and eb.sigma_.shape == ea.sigma_.shape
        rows = filled[:, b["neighbor_feat_idx"]]
        np.testing.assert_allclose(eb.predict(rows), ea.predict(rows), rtol=0, atol=1e-9 * scale)
    # The fill of the training table, and of a new table, natively and by the imputer.
    np.testing.assert_allclose(base._native_iterative_transform(native, X), filled, rtol=0, atol=1e-9 * scale)
    other = _holes(np.where(np.isnan(X), np.nanmean(X, axis=0), X)[::-1], 0.25, 9)
    np.testing.assert_allclose(base._native_iterative_transform(native, other), own.transform(other),
                               rtol=0, atol=1e-9 * scale)
    np.testing.assert_allclose(native.transform(other), own.transform(other), rtol=0, atol=1e-9 * scale)


@pytest.mark.parametrize("model", [
    IterativeImputer(random_state=1),
    ExtendedIterativeImputer(random_state=1, max_iter=5),
    ExtendedIterativeImputer(random_state=1, estimator=BayesianRidge()),
    ExtendedIterativeImputer(random_state=1, sample_posterior=True),
    ExtendedIterativeImputer(random_state=1, imputation_order="descending"),
    ExtendedIterativeImputer(random_state=1, min_value=0.0),
    ExtendedIterativeImputer(random_state=1, add_indicator=True),
    type("Own", (ExtendedIterativeImputer,), {})(random_state=1),
])
def test_other_models_are_left_to_themselves(model):
    X = _holes(_mixed(40, 3, 2), 0.3, 3)
    assert base._native_iterative_fit(model, X) is None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model.fit(X)
    assert base._native_iterative_transform(model, X) is None


@pytest.mark.parametrize("X", [
    np.c_[[1.0, nan, 3.0, 4.0, 5.0]],                                       # one column
    np.c_[[1.0, 2.0, 3.0, 4.0, 5.0], [nan] * 5],                            # a column never known
    np.c_[[1.0, 2.0, nan], [2.0, nan, 6.0], [1.0, 1.0, 2.0], [0.0, 3.0, 1.0]],  # too few rows
    np.c_[[1.0, 2.0, 3.0, nan, np.inf, 6.0], [2.0, 4.0, 6.0, 8.0, 10.0, 12.0]],  # not finite
    np.c_[[0.0] * 6, [0.0, nan, 0.0, 0.0, 0.0, 0.0]],                       # undecided stop
])
def test_cases_the_kernel_does_not_settle_are_left_to_the_imputer(X):
    assert base._native_iterative_fit(ExtendedIterativeImputer(random_state=1), X) is None


def test_flatten_iterative_imputer_fills_as_without_the_native_path(monkeypatch):
    t = np.arange(160, dtype=float)
    X = np.c_[np.sin(t / 6) + 0.01 * t, np.sin(t / 6 + 1) * 2, np.cos(t / 9)]
    M = _holes(X, 0.12, 11)
    later = _holes(X[100:130] + 0.1, 0.2, 12)
    imp = ug.FlattenIterativeImputer(order=3).fit(M)
    native = (imp.transform(M), imp.transform(later))
    monkeypatch.setattr(base, "_native_iterative_fit", lambda model, L: None)
    monkeypatch.setattr(base, "_native_iterative_transform", lambda model, L: None)
    own = ug.FlattenIterativeImputer(order=3).fit(M)
    for got, want in zip(native, (own.transform(M), own.transform(later))):
        np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12)


def test_a_replaced_method_of_the_imputer_is_respected(monkeypatch):
    # A patched step of the imputer's fill takes the native path out of play.
    X = _holes(_mixed(40, 3, 2), 0.3, 3)
    fitted = ExtendedIterativeImputer(random_state=1).fit(X)
    own_step = IterativeImputer._impute_one_feature

    def step(self, *args, **kwargs):
        return own_step(self, *args, **kwargs)

    monkeypatch.setattr(IterativeImputer, "_impute_one_feature", step)
    assert base._native_iterative_fit(ExtendedIterativeImputer(random_state=1), X) is None
    assert base._native_iterative_transform(fitted, X) is None
