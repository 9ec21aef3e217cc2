"""Trend models and residual regressors of the trend-to-residual forecaster."""

import numpy as np
import pytest
from sklearn.base import clone
from sklearn.linear_model import LinearRegression

from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import (
    FourierTermEstimator,
    GeneralizedDifferenceRegressor,
    GeneralizedMeanRegressor,
    MeanEstimator,
    PolyEstimator,
    TrendEstimator,
)
from kavo_cases import Recorder

T10 = np.arange(10).reshape(-1, 1)


@pytest.mark.parametrize(
    "make, signal, future",
    [
        (lambda: TrendEstimator(), lambda t: 3.0 - 0.5 * t, [[10], [57]]),
        (lambda: PolyEstimator(degree=2), lambda t: 1 + 2 * t + 3 * t**2, [[10], [-4]]),
        (lambda: PolyEstimator(degree=3), lambda t: 0.5 * t**3 - t, [[12]]),
        (lambda: MeanEstimator(), lambda t: 7.25 + 0 * t, [[10], [99], [3]]),
    ],
    ids=["line", "quadratic", "cubic", "constant"],
)
def test_trend_model_reproduces_its_own_shape(make, signal, future):
    model = make()
    assert model.fit(T10, signal(T10.ravel().astype(float))) is model
    x = np.array(future)
    got = np.asarray(model.predict(x))
    assert got.shape == (len(x),)
    np.testing.assert_allclose(got, signal(x.ravel().astype(float)), rtol=1e-9, atol=1e-9)


def test_mean_estimator_level_is_the_signal_mean_not_the_time_mean():
    model = MeanEstimator().fit(T10, np.full(10, 42.0))
    assert model.z == pytest.approx(42.0)  # the time index alone would give 4.5
    # Missing values are left out; without a signal the level is the mean of x.
    assert MeanEstimator().fit(T10, [1.0, np.nan, 3.0]).z == pytest.approx(2.0)
    assert MeanEstimator().fit(T10).z == pytest.approx(4.5)


def test_poly_estimator_rejects_missing_values_and_mismatched_lengths():
    with pytest.raises(ValueError, match="missing"):
        PolyEstimator().fit(T10, np.r_[np.ones(9), np.nan])
    with pytest.raises(ValueError, match="time values"):
        PolyEstimator().fit(T10, np.ones(9))
    assert isinstance(PolyEstimator().fit(T10, np.arange(10.0)).base_model, np.poly1d)


@pytest.mark.parametrize(
    "cls, attr", [(TrendEstimator, "base_model"), (GeneralizedDifferenceRegressor, "model"),
                  (GeneralizedMeanRegressor, "model")])
def test_default_inner_model_is_not_shared_between_instances(cls, attr):
    shared = cls.__init__.__signature__.parameters[attr].default
    a, b = cls(), cls()
    # each instance built without the regressor has one of its own
    assert type(getattr(a, attr)) is LinearRegression
    assert getattr(a, attr) is not shared and getattr(a, attr) is not getattr(b, attr)
    x = np.c_[np.arange(20.0), np.arange(20.0) ** 0.5]
    a.fit(x, 2.0 * x[:, 0])
    b.fit(x, -3.0 * x[:, 0] + 1.0)
    assert not hasattr(shared, "coef_")  # the class default itself is never fitted
    assert not np.allclose(a.predict(x), b.predict(x))
    alone = cls(**{attr: LinearRegression()}).fit(x, 2.0 * x[:, 0])
    np.testing.assert_allclose(a.predict(x), alone.predict(x))
    assert type(getattr(clone(a), attr)) is LinearRegression


@pytest.mark.parametrize("cls, attr, x", [
    (TrendEstimator, "base_model", T10),
    (GeneralizedDifferenceRegressor, "model", np.c_[np.arange(10.0), np.zeros(10)]),
    (GeneralizedMeanRegressor, "model", T10.astype(float)),
])
def test_caller_given_inner_model_is_fitted_in_place(cls, attr, x):
    inner = LinearRegression()
    model = cls(**{attr: inner})
    assert model.fit(x, 2.0 * np.arange(10.0)) is model
    assert getattr(model, attr) is inner and hasattr(inner, "coef_")
    assert not hasattr(model, attr + "_")
    x30 = np.c_[30.0, 0.0] if x.shape[1] == 2 else np.array([[30.0]])
    np.testing.assert_allclose(model.predict(x30), [60.0], atol=1e-9)


def test_difference_regressor_feeds_differences_and_adds_first_column_back():
    model = GeneralizedDifferenceRegressor(model=Recorder()).fit(np.array([[3.0, 1.0, 0.0]]), [6.0])
    np.testing.assert_array_equal(model.model.x, [[2.0, 1.0]])
    np.testing.assert_array_equal(model.model.y, [3.0])
    x = np.array([[3.0, 1.0, 0.0], [5.0, 5.0, 1.0]])
    before = x.copy()
    np.testing.assert_array_equal(model.predict(x), [3.0, 5.0])
    np.testing.assert_array_equal(x, before)


def test_difference_regressor_continues_a_steadily_rising_residual():
    res = 0.7 * np.arange(30.0)
    lags = np.c_[res[2:-1], res[1:-2], res[:-3]]
    model = GeneralizedDifferenceRegressor().fit(lags, res[3:])
    np.testing.assert_allclose(model.predict([[res[-1], res[-2], res[-3]]]), [res[-1] + 0.7])


def test_mean_regressor_appends_the_row_mean():
    model = GeneralizedMeanRegressor(model=Recorder()).fit(np.array([[1.0, 2.0, 3.0]]), [0.0])
    np.testing.assert_array_equal(model.model.x, [[1.0, 2.0, 3.0, 2.0]])
    model = GeneralizedMeanRegressor(model=Recorder()).fit(np.array([[4.0], [6.0]]), [0.0, 1.0])
    np.testing.assert_array_equal(model.model.x, [[4.0, 4.0], [6.0, 6.0]])


@pytest.mark.parametrize("cls", [GeneralizedDifferenceRegressor, GeneralizedMeanRegressor])
def test_residual_regressors_give_one_value_per_row(cls):
    x = np.random.default_rng(0).normal(size=(15, 3))
    model = cls().fit(x, x @ [1.0, -2.0, 0.5])
    assert np.asarray(model.predict(x[:1])).shape == (1,)
    assert np.asarray(model.predict(x)).shape == (15,)


def test_difference_regressor_needs_two_columns():
    with pytest.raises(ValueError):
        GeneralizedDifferenceRegressor().fit(np.ones((5, 1)), np.ones(5))


@pytest.mark.parametrize(
    "period, terms, used, p, names",
    [
        (2, 3, 2, [0.5, 1.0], ["Four_S2-0", "Four_C2-0", "Four_S2-1", "Four_C2-1"]),
        (12, 12, 12, np.arange(1, 13) / 12, None),
        (12.0, 1, 1, [1 / 12], ["Four_S12.0-0", "Four_C12.0-0"]),
    ],
)
def test_fourier_terms_fit(period, terms, used, p, names):
    model = FourierTermEstimator(period, terms=terms).fit()
    assert model.terms == used  # a larger terms is lowered to period, and stays lowered
    np.testing.assert_allclose(model.p_, p)
    assert model.p_.dtype == np.float64
    assert model.total_dims_ == 2 * used
    assert len(model.feature_names_) == 2 * used
    if names:
        assert model.feature_names_ == names
    assert clone(model).get_params()["terms"] == used


def test_fourier_terms_values_and_shapes():
    model = FourierTermEstimator(period=12).fit()
    assert model.feature_names_[:2] == ["Four_S12-0", "Four_C12-0"]
    np.testing.assert_allclose(
        model.predict(np.array([0.0, 3.0])),
        [[0, 1, 0, 1, 0, 1], [1, 0, 0, -1, -1, 0]],
        atol=1e-12,
    )
    assert model.predict(np.arange(5.0).reshape(-1, 1)).shape == (1, 5, 6)
    with pytest.raises(TypeError):
        FourierTermEstimator()


@pytest.mark.parametrize("cls", [MeanEstimator, PolyEstimator, FourierTermEstimator])
def test_predict_before_fit_fails(cls):
    model = cls(12) if cls is FourierTermEstimator else cls()
    with pytest.raises(AttributeError):
        model.predict(T10)


def test_component_column_defaults_are_distinct_shared_lists():
    params = TrendEstimator.__init__.__signature__.parameters
    defaults = [params[n].default for n in ("time_column", "feature_columns", "target_columns")]
    assert all(d == [0] for d in defaults)
    assert len({id(d) for d in defaults}) == 3
    assert TrendEstimator().feature_columns is TrendEstimator().feature_columns


@pytest.mark.parametrize("cls, attr, x", [
    (TrendEstimator, "base_model", T10.astype(float)),
    (GeneralizedDifferenceRegressor, "model", np.c_[np.arange(10.0), np.zeros(10)]),
    (GeneralizedMeanRegressor, "model", T10.astype(float)),
])
def test_objects_stored_with_a_fitted_copy_still_predict(cls, attr, x):
    # Objects stored by a version that fitted a copy of the parameter hold the
    # copy under the parameter's name and "_"; a new fit drops it.
    fresh = cls().fit(x, 2.0 * np.arange(10.0))
    state = dict(fresh.__getstate__())
    state[attr + "_"], state[attr] = getattr(fresh, attr), LinearRegression()
    old = cls.__new__(cls)
    old.__setstate__(state)
    np.testing.assert_allclose(old.predict(x), fresh.predict(x))
    old.fit(x, 3.0 * np.arange(10.0))
    assert not hasattr(old, attr + "_")
    np.testing.assert_allclose(old.predict(x), 1.5 * fresh.predict(x), atol=1e-9)
