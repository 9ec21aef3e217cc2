"""The automatic regressors: search within a budget, blending, intervals."""
import pickle
import time

import numpy as np
import pytest
from sklearn.base import BaseEstimator, RegressorMixin, clone
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression, Ridge
from sklearn.svm import SVR

from korvex_ts_libs.quill.estimators.regression.auto_blend_learner import (
    EnsembleRegressor,
    QuillEnsemble,
)
from korvex_ts_libs.quill.joint_optimizers.auto import base_auto
from korvex_ts_libs.quill.joint_optimizers.auto.base_auto import QuillAuto
from korvex_ts_libs.quill.joint_optimizers.auto.lagfit_search import AutoRegression
from korvex_ts_libs.quill.joint_optimizers.cv.chronoseq_splits import TimeSeriesTrainTestSplit
from korvex_ts_libs.quill.joint_optimizers.utils import regression_dag

REGRESSORS = [
    pytest.param(lambda **kw: EnsembleRegressor(**kw), id="ensemble"),
    pytest.param(lambda **kw: EnsembleRegressor(n_leaders_for_ensemble=3, ensemble_type="stacked",
                                                n_estimators_for_pred_interval=30, **kw),
                 id="stacked"),
    pytest.param(lambda **kw: AutoRegression(**kw), id="auto"),
]


class SlowLinear(RegressorMixin, BaseEstimator):
    """An exact linear model whose fit takes `delay` seconds."""

    def __init__(self, delay=0.3):
        self.delay = delay

    def fit(self, X, y):
        time.sleep(self.delay)
        self.model_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return self.model_.predict(X)


#: one validation split: keeps the tests with deliberately slow candidates short
ONE_SPLIT = TimeSeriesTrainTestSplit(n_test_size=90)


def mse(a, b):
    return float(np.mean((np.asarray(a) - np.asarray(b)) ** 2))


@pytest.mark.parametrize("make", REGRESSORS)
def test_beats_mean_baseline_one_step(make, sine_windows):
    X, Y, Xn, Yn = sine_windows
    reg = make().fit(X, Y[:, 0])
    pred = reg.predict(Xn)
    assert pred.shape == (100,)
    assert mse(pred, Yn[:, 0]) < 0.2 * mse(Y[:, 0].mean(), Yn[:, 0])


@pytest.mark.parametrize("make", REGRESSORS)
def test_multi_output_shapes_and_intervals(make, sine_windows):
    X, Y, Xn, Yn = sine_windows
    reg = make().fit(X, Y)
    pred = reg.predict(Xn)
    assert pred.shape == (100, 3)
    assert mse(pred, Yn) < 0.3 * mse(Y.mean(axis=0), Yn)
    bounds = reg.predict_proba(Xn)
    assert bounds.shape == (3, 100, 2)
    lower, upper = np.transpose(bounds)  # the caller reverses the axes: (2, rows, outputs)
    assert np.all(lower <= pred) and np.all(pred <= upper)
    inside = (lower <= Yn) & (Yn <= upper)
    assert 0.8 <= inside.mean() <= 1.0


@pytest.mark.parametrize("y_shape, pred_shape, proba_shape", [
    ((300,), (100,), (100, 2)),
    ((300, 1), (100, 1), (100, 2)),
    ((300, 2), (100, 2), (2, 100, 2)),
])
def test_output_shapes_follow_target(sine_windows, y_shape, pred_shape, proba_shape):
    X, Y, Xn, _ = sine_windows
    y = Y[:, :y_shape[1]] if len(y_shape) == 2 else Y[:, 0]
    reg = EnsembleRegressor(total_execution_time=0).fit(X, y)
    assert reg.predict(Xn).shape == pred_shape
    assert reg.predict_proba(Xn).shape == proba_shape


def test_one_output_interval_coverage(sine_windows):
    X, Y, Xn, Yn = sine_windows
    reg = EnsembleRegressor(n_estimators_for_pred_interval=30).fit(X, Y[:, 0])
    bounds = reg.predict_proba(Xn)
    assert np.all(bounds[:, 0] <= bounds[:, 1])
    assert 0.8 <= np.mean((bounds[:, 0] <= Yn[:, 0]) & (Yn[:, 0] <= bounds[:, 1])) <= 1.0
    # a lower coverage gives narrower intervals
    narrow = clone(reg).set_params(interval_coverage=0.5).fit(X, Y[:, 0]).predict_proba(Xn)
    assert np.all(np.diff(narrow, axis=1) < np.diff(bounds, axis=1))


def test_params_clone_and_pickle_round_trip(sine_windows):
    X, Y, Xn, _ = sine_windows
    stages = regression_dag.get_multi_output_tiny_dag(2)
    params = dict(total_execution_time=600, execution_time_per_pipeline=60,
                  execution_platform="spark_node_random_search", n_leaders_for_ensemble=2,
                  n_estimators_for_pred_interval=7, max_samples_for_pred_interval=0.5,
                  ensemble_type="voting", stages=stages)
    reg = EnsembleRegressor(**params)
    got = reg.get_params()
    assert {k: got[k] for k in params} == params and got["stages"] is stages
    reg.fit(X, Y)
    restored = pickle.loads(pickle.dumps(reg))
    np.testing.assert_array_equal(restored.predict(Xn), reg.predict(Xn))
    np.testing.assert_array_equal(restored.predict_proba(Xn), reg.predict_proba(Xn))
    twin = clone(reg)
    assert not hasattr(twin, "ensemble_")
    np.testing.assert_array_equal(twin.fit(X, Y).predict_proba(Xn), reg.predict_proba(Xn))
    assert reg.set_params(n_leaders_for_ensemble=1) is reg and reg.n_leaders_for_ensemble == 1


def test_auto_regression_keeps_one_model(sine_windows):
    X, Y, _, _ = sine_windows
    reg = AutoRegression(total_execution_time=None).fit(X, Y[:, 0])
    assert isinstance(reg.ensemble_, QuillEnsemble) and len(reg.ensemble_.models) == 1
    scores = [t["score"] for t in reg.leaderboard_]
    assert reg.ensemble_.names == [reg.leaderboard_[int(np.nanargmin(scores))]["name"]]
    assert "n_leaders_for_ensemble" not in reg.get_params()


@pytest.mark.parametrize("ensemble_type", ["voting", "stacked"])
def test_blend_of_leaders(sine_windows, ensemble_type):
    X, Y, _, _ = sine_windows
    reg = EnsembleRegressor(n_leaders_for_ensemble=3, ensemble_type=ensemble_type,
                            stages=regression_dag.tiny_reg_dag, total_execution_time=None)
    reg.fit(X, Y)
    weights = reg.ensemble_.weights
    assert 1 <= len(reg.ensemble_.models) <= 3 and weights.shape == (len(reg.ensemble_.models), 3)
    assert np.all(weights >= 0) and np.all(weights.sum(axis=1) > 0)  # voteless members dropped
    np.testing.assert_allclose(weights.sum(axis=0), 1.0)
    ranked = sorted(reg.leaderboard_, key=lambda t: t["score"])
    assert set(reg.ensemble_.names) <= {t["name"] for t in ranked[:3]}
    if ensemble_type == "voting":  # per output, shares of the first r selection rounds
        for column in weights.T:
            assert any(np.allclose(column * r, np.round(column * r))
                       for r in range(1, base_auto.ENSEMBLE_ROUNDS + 1))


def test_voting_gives_a_useless_leader_no_vote():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((200, 4))
    y = X @ np.array([1.0, -2.0, 0.5, 0.0]) + 0.05 * rng.standard_normal(200)
    reg = EnsembleRegressor(stages=["ridge", Junk()], n_leaders_for_ensemble=2,
                            total_execution_time=None).fit(X, y)
    assert reg.ensemble_.names == ["ridge"]
    np.testing.assert_allclose(reg.ensemble_.weights, 1.0)
    # a member that helps keeps a share: two halves of the truth
    halves = EnsembleRegressor(stages=[Half(0), Half(1)], n_leaders_for_ensemble=2,
                               total_execution_time=None).fit(X, y)
    np.testing.assert_allclose(halves.ensemble_.weights[:, 0], 0.5)


class Junk(RegressorMixin, BaseEstimator):
    """Predicts noise."""

    def fit(self, X, y):
        self.n_features_in_ = X.shape[1]
        return self

    def predict(self, X):
        return np.random.default_rng(0).standard_normal(len(X)) * 5


class Half(RegressorMixin, BaseEstimator):
    """A linear model biased up (side 0) or down (side 1) by the same amount."""

    def __init__(self, side=0):
        self.side = side

    def fit(self, X, y):
        self.model_ = LinearRegression().fit(X, y)
        return self

    def predict(self, X):
        return self.model_.predict(X) + (1.0 if self.side == 0 else -1.0)


def test_total_budget_limits_candidate_count(sine_windows):
    X, Y, _, _ = sine_windows
    stages = [SlowLinear(0.3), "ridge", "knn"]
    assert EnsembleRegressor(stages=stages, total_execution_time=0.1, cv=ONE_SPLIT,
                             execution_time_per_pipeline=None).fit(X, Y).n_candidates_tried_ == 1
    assert EnsembleRegressor(stages=["ridge", "knn", "extra_trees"], total_execution_time=0
                             ).fit(X, Y).n_candidates_tried_ == 1
    assert EnsembleRegressor(stages=["ridge", "knn", "extra_trees"], total_execution_time=None
                             ).fit(X, Y).n_candidates_tried_ == 3


def test_candidate_over_its_time_limit_is_not_kept(sine_windows):
    X, Y, _, _ = sine_windows
    y = X @ np.array([0.5, -1.0, 2.0, 0.0, 1.0])  # exactly linear: the slow model is best
    stages = [SlowLinear(0.3), "knn"]
    fast_only = AutoRegression(stages=stages, execution_time_per_pipeline=0.1,
                               total_execution_time=None, cv=ONE_SPLIT).fit(X, y)
    assert fast_only.ensemble_.names == ["knn"]
    unlimited = AutoRegression(stages=stages, execution_time_per_pipeline=None,
                               total_execution_time=None, cv=ONE_SPLIT).fit(X, y)
    assert unlimited.ensemble_.names == ["SlowLinear"]
    # when nothing finishes in time the best candidate is still kept
    none_in_time = AutoRegression(stages=stages, execution_time_per_pipeline=0,
                                  total_execution_time=None, cv=ONE_SPLIT).fit(X, y)
    assert none_in_time.ensemble_.names == ["SlowLinear"]


def test_per_output_candidate_skipped_by_projected_time(sine_windows):
    X, Y, _, _ = sine_windows
    Y4 = np.column_stack([Y, Y[:, 0]])
    # one slow model per output: 4 x 0.06 s projected against a 0.1 s limit
    reg = EnsembleRegressor(stages=[SlowLinear(0.06), "ridge"], execution_time_per_pipeline=0.1,
                            total_execution_time=None).fit(X, Y4)
    assert reg.leaderboard_[0]["error"].startswith("skipped")
    assert reg.ensemble_.names == ["ridge"]
    # the last chance to fit anything is never skipped
    alone = EnsembleRegressor(stages=[SlowLinear(0.06)], execution_time_per_pipeline=0.1).fit(X, Y4)
    assert alone.ensemble_.names == ["SlowLinear"]


def test_tiny_budget_is_fast_on_a_few_hundred_rows(sine_windows):
    X, Y, Xn, _ = sine_windows
    start = time.perf_counter()
    EnsembleRegressor(total_execution_time=0.01).fit(X, Y).predict_proba(Xn)
    assert time.perf_counter() - start < 5  # generous: typically a few hundredths


def test_given_split_sets_the_holdout(sine_windows):
    X, Y, _, _ = sine_windows
    reg = EnsembleRegressor(cv=TimeSeriesTrainTestSplit(n_test_size=40),
                            total_execution_time=0).fit(X, Y[:, 0])
    assert reg.residuals_.shape == (40, 1)
    default = EnsembleRegressor(total_execution_time=0).fit(X, Y[:, 0])
    assert default.residuals_.shape == (150, 1)  # the newest half, in rolling-origin blocks


@pytest.mark.parametrize("n_rows", [1, 2])
def test_too_short_for_a_holdout_still_fits(n_rows):
    X = np.arange(n_rows * 2, dtype=float).reshape(n_rows, 2)
    y = X.sum(axis=1)
    reg = EnsembleRegressor(n_leaders_for_ensemble=3).fit(X, y)
    assert reg.n_candidates_tried_ == 1
    bounds = reg.predict_proba(X)
    assert bounds.shape == (n_rows, 2) and np.all(bounds[:, 0] <= bounds[:, 1])


def test_estimator_stages_and_unfit_candidates(sine_windows):
    X, Y, Xn, _ = sine_windows
    reg = EnsembleRegressor(stages=[Ridge(), SVR()], n_leaders_for_ensemble=2,
                            total_execution_time=None).fit(X, Y)
    assert sorted(reg.ensemble_.names) == ["Ridge", "SVR"]
    assert reg.predict(Xn).shape == (100, 3)
    # models that cannot take missing values are skipped
    Xm = X.copy()
    Xm[::7, 1] = np.nan
    reg = AutoRegression(stages=["ridge", "hist_gbm"], total_execution_time=None).fit(Xm, Y[:, 0])
    assert reg.ensemble_.names == ["hist_gbm"]
    assert reg.leaderboard_[0]["error"]
    with pytest.raises(RuntimeError, match="no candidate"):
        AutoRegression(stages=["ridge", "knn"]).fit(Xm, Y[:, 0])


@pytest.mark.parametrize("change, fit_args, error", [
    ({}, "nan_y", ValueError),
    ({}, "short_y", ValueError),
    ({}, "flat_X", ValueError),
    ({}, "none_y", ValueError),
    ({"ensemble_type": "bagging"}, "ok", ValueError),
    ({"n_leaders_for_ensemble": 0}, "ok", ValueError),
    ({"n_estimators_for_pred_interval": 0}, "ok", ValueError),
    ({"max_samples_for_pred_interval": 1.5}, "ok", ValueError),
    ({"max_samples_for_pred_interval": 0.0}, "ok", ValueError),
    ({"stages": []}, "ok", ValueError),
    ({"stages": ["no_such_model"]}, "ok", ValueError),
    ({"stages": 5}, "ok", TypeError),
    ({"total_execution_time": "2"}, "ok", TypeError),
    ({"cv": 3}, "ok", TypeError),
])
def test_bad_input_is_refused(sine_windows, change, fit_args, error):
    X, Y, _, _ = sine_windows
    y = Y[:, 0].copy()
    args = {"ok": (X, y), "short_y": (X, y[:-1]), "flat_X": (X[:, 0], y),
            "none_y": (X, None)}
    if fit_args == "nan_y":
        y[3] = np.nan
        args["nan_y"] = (X, y)
    with pytest.raises(error):
        EnsembleRegressor(**change).fit(*args[fit_args])


def test_prediction_checks(sine_windows):
    X, Y, _, _ = sine_windows
    with pytest.raises(NotFittedError):
        EnsembleRegressor().predict(X)
    reg = EnsembleRegressor(total_execution_time=0).fit(X, Y[:, 0])
    with pytest.raises(ValueError, match="features"):
        reg.predict(X[:, :4])
    with pytest.raises(ValueError):
        reg.predict_proba(None)


def test_max_samples_as_count_and_seed(sine_windows):
    X, Y, Xn, _ = sine_windows
    a = EnsembleRegressor(total_execution_time=0, max_samples_for_pred_interval=20,
                          n_estimators_for_pred_interval=10).fit(X, Y[:, 0])
    b = clone(a).set_params(random_state=1).fit(X, Y[:, 0])
    np.testing.assert_array_equal(a.predict(Xn), b.predict(Xn))  # ridge: no randomness
    assert not np.array_equal(a.predict_proba(Xn), b.predict_proba(Xn))


def test_base_class_is_shared():
    assert issubclass(EnsembleRegressor, QuillAuto) and issubclass(AutoRegression, QuillAuto)
    assert not issubclass(AutoRegression, EnsembleRegressor)


def test_interval_holds_the_point_prediction_on_a_trend():
    # Trees fitted before the newest rows underpredict a trend on the holdout, so
    # all holdout residuals are positive; the refitted blend must still lie inside
    # its own interval.
    t = np.arange(400, dtype=float)
    X = np.column_stack([t, np.sin(t / 5)])
    y = 0.5 * t + np.sin(t / 5)
    est = EnsembleRegressor(stages=regression_dag.tiny_reg_dag, total_execution_time=30,
                            n_leaders_for_ensemble=3).fit(X, y)
    bounds = est.predict_proba(X[-50:])
    point = est.predict(X[-50:])
    assert np.all(bounds[:, 0] <= point) and np.all(point <= bounds[:, 1])
