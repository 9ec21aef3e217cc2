"""The predictive imputer: plain and lag-window modes, iterations, the fit
lifecycle, restored states and its errors."""
import pickle

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression

from korvex_ts_libs.quill.imputers import learned_gapfill as lg
from korvex_ts_libs.quill.imputers.interpolators import PreMLImputer
from korvex_ts_libs.quill.imputers.learned_gapfill import PredictiveImputer

nan = np.nan


@pytest.fixture
def linked():
    """Three columns, the third the sum of the other two, with gaps."""
    rng = np.random.default_rng(5)
    X = rng.normal(size=(60, 3))
    X[:, 2] = X[:, 0] + X[:, 1]
    M = X.copy()
    M[rng.random(M.shape) < 0.1] = nan
    return X, M


class Recorder(LinearRegression):
    fits = 0

    def fit(self, X, y):
        type(self).fits += 1
        return super().fit(X, y)


def test_plain_mode_predicts_gaps_from_the_other_columns(linked):
    X, M = linked
    before = M.copy()
    imp = PredictiveImputer(base_model=LinearRegression()).fit(M)
    out = imp.transform(M)
    np.testing.assert_array_equal(M, before)
    gaps = np.isnan(M)
    base_error = np.abs(SimpleImputer().fit_transform(M)[gaps] - X[gaps]).mean()
    assert np.abs(out[gaps] - X[gaps]).mean() < 0.5 * base_error
    np.testing.assert_array_equal(out[~gaps], M[~gaps])
    assert len(imp.estimators_) == 3 and imp.most_by_nan.shape == (3,)
    counts = np.isnan(M).sum(axis=0)
    assert list(counts[imp.most_by_nan]) == sorted(counts, reverse=True)


def test_lag_window_mode_rebuilds_the_table():
    t = np.arange(120, dtype=float)
    X = np.c_[np.sin(t / 5), np.cos(t / 7)]
    M = X.copy()
    M[[10, 11, 40, 77, 100], 0] = nan
    M[[20, 55, 56], 1] = nan
    imp = PredictiveImputer(order=4, base_imputer=PreMLImputer(), max_iter=2).fit(M)
    assert len(imp.estimators_) == 8
    scores = imp._base_imputer.options_score
    out = imp.transform(M[5:])
    assert imp._base_imputer.options_score is scores  # transforms fill through copies
    out = np.vstack([imp.transform(M[:5 + 4])[:5], out])
    assert out.shape == M.shape
    gaps = np.isnan(M)
    assert np.abs(out[gaps] - X[gaps]).mean() < 0.05


@pytest.mark.parametrize("max_iter, tol, runs", [(1, 1e-3, 1), (5, 0.0, 5), (5, -1.0, 5)])
def test_iteration_count(linked, max_iter, tol, runs):
    imp = PredictiveImputer(base_model=LinearRegression(), max_iter=max_iter, tol=tol).fit(linked[1])
    assert len(imp.gamma_) == runs


def test_table_without_gaps_stops_after_two_iterations_with_fitted_models():
    X = np.random.default_rng(0).normal(size=(20, 3))
    Recorder.fits = 0
    imp = PredictiveImputer(base_model=Recorder()).fit(X)
    assert imp.gamma_ == [0.0, 0.0] and Recorder.fits == 6
    np.testing.assert_array_equal(imp.transform(X), X)
    # A gap later, in a column that had none at fit, is filled by its model.
    Y = X.copy()
    Y[3, 1] = nan
    assert not np.isnan(imp.transform(Y)).any()


def test_skip_fit_marker_none_and_unfitted(linked):
    imp = PredictiveImputer()
    assert imp.fit(linked[1], skip_fit=True) is imp and not hasattr(imp, "estimators_")
    assert imp.transform(None) is None
    with pytest.raises(AttributeError):
        imp.transform(linked[1])
    X = np.array([[1.0, 2, 3], [2, -1, 6], [3, 6, 9], [4, 8, -1], [5, 10, 15], [6, 12, 18]])
    before = X.copy()
    out = PredictiveImputer(missing_values=-1, base_model=LinearRegression()).fit(X).transform(X)
    np.testing.assert_array_equal(X, before)
    np.testing.assert_allclose(out[[1, 3], [1, 2]], [4, 12], atol=1e-6)


def test_short_tables_in_lag_window_mode(linked):
    imp = PredictiveImputer(order=5, base_imputer=PreMLImputer(), max_iter=1,
                            base_model=LinearRegression()).fit(linked[0])
    short = np.ones((4, 3))
    np.testing.assert_array_equal(imp.transform(short), short)
    short[1, 1] = nan
    with pytest.raises(Exception, match="KORVEXTSLIBS0057E"):
        imp.transform(short)
    assert imp.transform(linked[1][:5]).shape == (5, 3)


@pytest.mark.parametrize("params, message", [
    ({"max_iter": 0}, "KORVEXTSLIBS0323E"),
    ({"max_iter": 1.5}, "KORVEXTSLIBS0323E"),
    ({"base_imputer": PreMLImputer()}, "KORVEXTSLIBS0325E"),
    ({"base_imputer": PreMLImputer(), "order": 0}, "KORVEXTSLIBS0325E"),
    ({"base_imputer": PreMLImputer(), "order": 99}, "KORVEXTSLIBS0322E"),
])
def test_bad_settings_are_refused_at_fit(linked, params, message):
    with pytest.raises(ValueError, match=message):
        PredictiveImputer(**params).fit(linked[1])


def test_columns_must_match_the_fit(linked):
    imp = PredictiveImputer(base_model=LinearRegression()).fit(linked[1])
    with pytest.raises(ValueError, match="KORVEXTSLIBS0327E"):
        imp.transform(linked[1][:, :2])


def test_a_column_the_base_imputer_drops_is_a_clear_error(linked):
    empty = linked[1].copy()
    empty[:, 1] = nan  # no known value: the default SimpleImputer drops the column
    with pytest.raises(ValueError, match="KORVEXTSLIBS1256E.*2 columns of a table of 3"):
        PredictiveImputer(base_model=LinearRegression()).fit(empty)


def test_shared_defaults_are_never_fitted_and_old_states_get_private_copies(linked):
    default_base = PredictiveImputer().base_imputer
    a = PredictiveImputer(max_iter=1).fit(linked[1])
    assert a.base_imputer is default_base and not hasattr(default_base, "statistics_")
    assert a._base_imputer is not default_base
    state = dict(a.__getstate__())
    del state["_base_imputer"], state["_base_model"]
    b = PredictiveImputer.__new__(PredictiveImputer)
    b.__setstate__(state)
    assert b._base_imputer is not default_base and type(b._base_imputer) is SimpleImputer
    restored = pickle.loads(pickle.dumps(a))
    np.testing.assert_allclose(restored.transform(linked[1]), a.transform(linked[1]))
    assert set(clone(a).get_params(deep=False)) == {"time_column", "missing_values", "enable_fillna", "order",
                                          "max_iter", "tol", "base_imputer", "base_model"}
    assert lg.PredictiveImputer.__init__.__defaults__[-1].get_params()["n_estimators"] == 10


def test_the_base_is_scikit_learns_imputer_base():
    from sklearn.impute._base import _BaseImputer

    from korvex_ts_libs.transforms import imputers as cat
    assert PredictiveImputer.__bases__ == (_BaseImputer,) and lg._BaseImputer is _BaseImputer
    assert isinstance(cat.predictive(), _BaseImputer)
