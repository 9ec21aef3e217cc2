"""The windowed regressor's shortcuts for a known pipeline (a plain mean
imputer fitted from column means and applied in the kernel, a plain linear
model rolled in the kernel) give what the general path gives, and every other
pipeline takes the general path."""

import numpy as np
import pytest
from sklearn.impute import SimpleImputer
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler

from korvex_ts_libs.sklearn.compact_lag_shapers import SmallDataWindowTransformer
from korvex_ts_libs.sklearn.lagged_goal_estimators import (
    KorvexWindowTransformedTargetRegressor as Regressor,
)


class GeneralImputer(SimpleImputer):
    """The same imputer under another class: no shortcut applies to it."""


class GeneralRidge(Ridge):
    """The same model under another class: rolled step by step."""


class ShiftedRidge(Ridge):
    def predict(self, X):
        return super().predict(X) + 1.0


RNG = np.random.default_rng(11)
T = np.arange(120.0)
TABLE = np.column_stack([np.sin(T / 5) + 0.03 * T + RNG.normal(0, 0.1, 120),
                         np.cos(T / 7) + RNG.normal(0, 0.1, 120)])


def regressor(imputer, estimator, middle=(), features=(0, 1), lookback=5, horizon=4):
    pipe = make_pipeline(SmallDataWindowTransformer(lookback_window=lookback), imputer,
                         *middle, estimator)
    return Regressor(feature_columns=list(features), target_columns=list(features),
                     lookback_window=lookback, prediction_horizon=horizon, regressor=pipe)


@pytest.mark.parametrize("features, middle, imputer_kw, estimator", [
    ((0, 1), (), {}, Ridge(alpha=0.5)),                        # both shortcuts
    ((0,), (), {}, LinearRegression()),
    ((0, 1), (StandardScaler(),), {}, Ridge()),                # a step after the imputer
    ((0, 1), (), {"strategy": "median"}, Ridge()),            # not a mean imputer
    ((0,), (), {"add_indicator": True}, Ridge()),
    ((0,), (), {"strategy": "constant", "fill_value": 0.0}, Ridge()),
])
def test_shortcuts_match_the_general_path(features, middle, imputer_kw, estimator):
    fast = regressor(SimpleImputer(**imputer_kw), estimator, middle, features).fit(TABLE[:100])
    general = regressor(GeneralImputer(**imputer_kw), GeneralRidge(**{
        k: v for k, v in estimator.get_params().items() if k in Ridge().get_params()})
        if isinstance(estimator, Ridge) else estimator, middle, features).fit(TABLE[:100])
    fitted_imputer = fast.regressor_.steps[1][1]
    np.testing.assert_allclose(np.asarray(fitted_imputer.statistics_, float),
                               np.asarray(general.regressor_.steps[1][1].statistics_, float),
                               rtol=1e-12)
    np.testing.assert_allclose(fast.regressor_.steps[-1][1].coef_,
                               general.regressor_.steps[-1][1].coef_, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(fast.forecasts_, general.forecasts_, rtol=1e-10)
    # Row-wise prediction rolls windows that reach before the cached rows: their
    # gaps are filled with the imputer's means.
    new = TABLE[100:110]
    np.testing.assert_allclose(fast.predict(new, prediction_type="rowwise"),
                               general.predict(new, prediction_type="rowwise"), rtol=1e-10)
    np.testing.assert_allclose(fast.predict(new), general.predict(new), rtol=1e-10)


def test_fitted_imputer_is_the_one_fitting_on_the_windows_gives():
    r = regressor(SimpleImputer(), Ridge()).fit(TABLE)
    windows = SmallDataWindowTransformer(lookback_window=5).transform(TABLE)[:-1]
    direct = SimpleImputer().fit(windows)
    imputer = r.regressor_.steps[1][1]
    np.testing.assert_allclose(imputer.statistics_, direct.statistics_, rtol=1e-13)
    assert imputer.n_features_in_ == direct.n_features_in_ == 10
    np.testing.assert_array_equal(imputer.transform(windows[4:7]), windows[4:7])


def test_model_with_its_own_prediction_is_rolled_with_it():
    r = regressor(SimpleImputer(), ShiftedRidge(), features=(0,), horizon=3).fit(TABLE[:, :1])
    rows = TABLE[:, :1].copy()
    expected = []
    for _ in range(3):
        nxt = np.ravel(r.regressor_.predict(rows))[-1]
        expected.append(nxt)
        rows = np.vstack([rows, [[nxt]]])
    np.testing.assert_allclose(r.forecasts_.ravel(), expected, rtol=1e-10)


@pytest.mark.parametrize("imputer", [SimpleImputer, GeneralImputer])
def test_infinite_values_fail_as_on_the_general_path(imputer):
    table = TABLE.copy()
    table[50, 0] = np.inf
    with pytest.raises(ValueError, match="infinity"):
        regressor(imputer(), Ridge()).fit(table)
    r = regressor(imputer(), Ridge()).fit(TABLE[:100])
    new = TABLE[100:103].copy()
    new[1, 1] = -np.inf
    with pytest.raises(ValueError, match="infinity"):
        r.predict(new)


def test_fitting_leaves_the_callers_table_alone():
    table = TABLE.copy()
    r = regressor(SimpleImputer(), Ridge()).fit(table)
    np.testing.assert_array_equal(table, TABLE)
    before = r.predict(TABLE[100:104])
    table[:] = 0.0
    np.testing.assert_array_equal(r.predict(TABLE[100:104]), before)


def fitted_pair(estimator, table=TABLE[:100], features=(0, 1)):
    """The model fitted by the regressor, and the same model class fitted by
    scikit-learn itself on the rows the regressor learns from."""
    r = regressor(SimpleImputer(), estimator, features=features).fit(table[:, list(features)])
    windows = SmallDataWindowTransformer(lookback_window=5).transform(table[:, list(features)])
    filled = SimpleImputer().fit_transform(windows[:-1])
    targets = np.ascontiguousarray(table[1:, list(features)])   # the layout the regressor passes
    reference = GeneralRidge(**estimator.get_params()).fit(filled, targets)
    return r.regressor_.steps[-1][1], reference


@pytest.mark.parametrize("features, kw", [
    ((0, 1), {"alpha": 0.5}),                    # two targets
    ((0,), {"alpha": 2}),                        # one target, an integer penalty
    ((0,), {"alpha": 0.0, "solver": "cholesky"}),
    ((0, 1), {"fit_intercept": False, "tol": 1e-3, "random_state": 3}),
])
def test_plain_ridge_fits_as_scikit_learn_does(features, kw):
    ours, reference = fitted_pair(Ridge(**kw), features=features)
    # The same fitted attributes, in the same order, of the same kinds.
    assert list(vars(ours)) == list(vars(reference))
    assert ours.n_iter_ is None and ours.solver_ == "cholesky" == reference.solver_
    assert ours.n_features_in_ == reference.n_features_in_
    for name in ("coef_", "intercept_"):
        a, b = getattr(ours, name), getattr(reference, name)
        assert type(a) is type(b) and np.shape(a) == np.shape(b)
        if isinstance(a, np.ndarray):
            assert a.flags.c_contiguous == b.flags.c_contiguous
        np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-12)


@pytest.mark.parametrize("kw", [
    {"solver": "svd"},
    {"solver": "lsqr"},
    {"positive": True},
    {"alpha": np.array([1.0])},
    {"max_iter": 10},
])
def test_other_ridge_settings_are_fitted_by_scikit_learn(kw):
    ours, reference = fitted_pair(Ridge(**kw), features=(0,))
    np.testing.assert_array_equal(ours.coef_, reference.coef_)
    np.testing.assert_array_equal(ours.intercept_, reference.intercept_)


def test_ill_conditioned_and_invalid_settings_go_to_scikit_learn():
    # Two identical columns without a penalty: scikit-learn's own solver
    # decides (it falls back to its SVD solver), bit for bit.
    table = np.column_stack([TABLE[:100, 0], TABLE[:100, 0]])
    ours, reference = fitted_pair(Ridge(alpha=0.0), table=table)
    np.testing.assert_array_equal(ours.coef_, reference.coef_)
    with pytest.raises(ValueError, match="alpha"):
        regressor(SimpleImputer(), Ridge(alpha=-1.0)).fit(TABLE)

