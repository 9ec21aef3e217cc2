"""Anchored ridge candidates and the deterministic core of the default graph."""
import numpy as np
import pytest

from korvex_ts_libs.quill.estimators.regression.auto_blend_learner import EnsembleRegressor
from korvex_ts_libs.quill.joint_optimizers.auto.base_auto import affine_map
from korvex_ts_libs.quill.joint_optimizers.utils import regression_dag
from korvex_ts_libs.quill.joint_optimizers.utils.anchored_linear import (
    AnchoredRidge,
    IteratedAnchoredRidge,
)



@pytest.fixture(scope="module")
def trend_windows():
    """A seasonal series on a rising trend: windows of 12 values, 3 steps ahead;
    the last 40 rows lie above every training level."""
    rng = np.random.default_rng(5)
    t = np.arange(300)
    series = 0.5 * t + 3 * np.sin(2 * np.pi * t / 12) + 0.2 * rng.standard_normal(len(t))
    n = len(series) - 14
    X = np.stack([series[i:i + 12] for i in range(n)])
    Y = np.stack([series[i + 12:i + 15] for i in range(n)])
    return X[:-40], Y[:-40], X[-40:], Y[-40:]


@pytest.mark.parametrize("params", [{}, {"scaled": True}, {"slopes": False},
                                    {"slopes": False, "offset": False}])
def test_prediction_follows_a_shifted_window(trend_windows, params):
    X, Y, Xn, _ = trend_windows
    model = AnchoredRidge(**params).fit(X, Y)
    np.testing.assert_allclose(model.predict(Xn + 1000.0), model.predict(Xn) + 1000.0, atol=1e-6)
    assert model.predict(Xn).shape == (40, 3) and model.fit(X, Y[:, 0]).predict(Xn).shape == (40,)


def test_anchor_is_the_closest_column(trend_windows):
    X, Y, _, _ = trend_windows
    # without trend the value one season back is the closest column to each step
    t = np.arange(200)
    series = 5 * np.sin(2 * np.pi * t / 12) + np.cos(t)
    Xs = np.stack([series[i:i + 12] for i in range(185)])
    Ys = np.stack([series[i + 12:i + 15] for i in range(185)])
    np.testing.assert_array_equal(AnchoredRidge().fit(Xs, Ys).anchors_, [0, 1, 2])
    assert list(AnchoredRidge().fit(X, Y).anchors_) == [11, 11, 11]  # trend: the latest value


@pytest.mark.parametrize("stage", ["ridge_anchored", "ridge", "linear"])
def test_affine_members_fold_to_the_same_predictions(trend_windows, stage):
    X, Y, Xn, _ = trend_windows
    model = regression_dag.RegressionStage(stage).build(3, n_rows=len(X)).fit(X, Y)
    coef, intercept = affine_map(model, 3)
    np.testing.assert_allclose(Xn @ coef + intercept, model.predict(Xn), rtol=1e-9, atol=1e-7)
    assert affine_map(regression_dag.RegressionStage("knn").build(3).fit(X, Y), 3) is None


def test_linear_map_of_a_linear_blend(trend_windows):
    X, Y, Xn, _ = trend_windows
    reg = EnsembleRegressor(stages=["ridge_anchored", "ridge", "linear", "drift"],
                            n_leaders_for_ensemble=4).fit(X, Y[:, 0])
    coef, intercept = reg.linear_map()
    np.testing.assert_allclose(Xn @ coef[:, 0] + intercept[0], reg.predict(Xn), rtol=1e-12)
    knn = EnsembleRegressor(stages=["knn"]).fit(X, Y[:, 0])
    assert knn.linear_map() is None


def test_default_graph_is_a_deterministic_core(trend_windows):
    X, Y, Xn, _ = trend_windows
    assert all(stage.core for stage in regression_dag.default_reg_dag)
    preds = [EnsembleRegressor(total_execution_time=budget, execution_time_per_pipeline=budget,
                               n_leaders_for_ensemble=5).fit(X, Y).predict(Xn)
             for budget in (0, None)]
    np.testing.assert_array_equal(preds[0], preds[1])
    # a non-core stage after the core is left out once the budget is spent
    stages = regression_dag.default_reg_dag + [regression_dag.RegressionStage("extra_trees")]
    assert EnsembleRegressor(stages=stages, total_execution_time=0).fit(X, Y).n_candidates_tried_ \
        == len(regression_dag.default_reg_dag)


def test_missing_feature_values_take_the_training_mean(trend_windows):
    X, Y, Xn, _ = trend_windows
    Xm, Xnm = X.copy(), Xn.copy()
    Xm[3, 2] = Xnm[5, 7] = np.nan
    model = AnchoredRidge().fit(Xm, Y)
    filled = Xnm.copy()
    filled[5, 7] = np.nanmean(Xm[:, 7])
    np.testing.assert_allclose(model.predict(Xnm), model.predict(filled))
    # the default regressor still fits and predicts such tables
    reg = EnsembleRegressor(n_leaders_for_ensemble=5).fit(Xm, Y)
    pred = reg.predict(Xnm)
    assert np.isfinite(pred).all()
    np.testing.assert_allclose(pred[:5], reg.predict(Xn[:5]), rtol=1e-9)
    with pytest.raises(ValueError, match="infinite"):
        AnchoredRidge().fit(np.where(np.isnan(Xm), np.inf, Xm), Y)


def test_iterated_ridge_equals_feeding_the_one_step_model_back(trend_windows):
    X, Y, Xn, _ = trend_windows
    iterated = IteratedAnchoredRidge().fit(X, Y)
    # the one-step model learns from every window of the series, the two newest
    # (whose 3-step targets run past the data) included
    extra = [np.concatenate([X[-1, j:], Y[-1, :j]]) for j in (1, 2)]
    step = AnchoredRidge().fit(np.vstack([X] + extra), np.concatenate([Y[:, 0], Y[-1, 1:]]))
    rows, manual = Xn.copy(), []
    for _ in range(3):
        manual.append(step.predict(rows))
        rows = np.column_stack([rows[:, 1:], manual[-1]])
    np.testing.assert_allclose(iterated.predict(Xn), np.column_stack(manual), rtol=1e-10)


@pytest.mark.parametrize("case", ["one output", "shuffled rows", "two series"])
def test_iterated_ridge_refuses_rows_that_are_not_windows_of_one_series(trend_windows, case):
    X, Y, _, _ = trend_windows
    if case == "one output":
        args = (X, Y[:, 0])
    elif case == "shuffled rows":
        order = np.random.default_rng(0).permutation(len(X))
        args = (X[order], Y[order])
    else:
        args = (np.column_stack([X, X]), Y)
    with pytest.raises(ValueError):
        IteratedAnchoredRidge().fit(*args)
