"""Search graphs and the time-ordered split."""
import pickle

import numpy as np
import pytest
from sklearn.ensemble import HistGradientBoostingRegressor
from sklearn.linear_model import Ridge
from sklearn.model_selection import cross_val_score
from sklearn.multioutput import MultiOutputRegressor, RegressorChain
from threadpoolctl import threadpool_limits

from korvex_ts_libs.quill.joint_optimizers.cv.chronoseq_splits import TimeSeriesTrainTestSplit
from korvex_ts_libs.quill.joint_optimizers.utils import regression_dag as dags
from korvex_ts_libs.quill.joint_optimizers.utils.regression_dag import RegressionStage

GRAPHS = ["xgb_dag", "lgbm_dag", "tiny_reg_dag", "flat_reg_dag", "multi_output_flat_dag",
          "multi_output_tiny_dag", "regression_chain_flat_dag", "regression_chain_tiny_dag",
          "mimo_flat_dag", "complete_mino_flat_dag", "xgboost_multi_dag", "lgbm_multi_dag"]


@pytest.mark.parametrize("name", GRAPHS)
def test_graphs_are_lists_of_stages(name):
    graph = getattr(dags, name)
    assert isinstance(graph, list) and graph
    assert all(isinstance(stage, RegressionStage) for stage in graph)
    assert pickle.loads(pickle.dumps(graph)) == graph


@pytest.mark.parametrize("getter, args, strategy", [
    ("get_flat_dag", (), "native"),
    ("get_multi_output_tiny_dag", (3,), "multioutput"),
    ("get_multi_output_flat_dag", (-1,), "multioutput"),
    ("get_xgboost_multi_dag", (2,), "multioutput"),
    ("get_lgbm_multi_dag", (2,), "multioutput"),
])
def test_getters(getter, args, strategy):
    graph = getattr(dags, getter)(*args)
    assert graph and all(stage.strategy == strategy for stage in graph)
    if args:
        assert all(stage.n_jobs == args[0] for stage in graph)
    assert graph is not getattr(dags, getter)(*args)  # a new list each call


def test_every_stage_builds_and_fits_both_target_kinds():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((60, 3))
    Y = np.column_stack([X @ [1.0, 2.0, 0.0], X[:, 2] ** 2])
    stages = {stage for name in GRAPHS for stage in getattr(dags, name)}
    with threadpool_limits(limits=1):  # native thread pools only slow tiny fits down
        _fit_all(stages, X, Y)


def _fit_all(stages, X, Y):
    for stage in stages:
        for y in (Y[:, 0], Y):
            n_out = 1 if y.ndim == 1 else 2
            model = stage.build(n_out, random_state=0, n_rows=len(X)).fit(X, y)
            assert np.asarray(model.predict(X)).shape == y.shape, stage


@pytest.mark.parametrize("stage, n_out, kind", [
    (RegressionStage("hist_gbm", "native"), 2, MultiOutputRegressor),   # no joint form
    (RegressionStage("ridge", "multioutput"), 2, MultiOutputRegressor),
    (RegressionStage("ridge", "chain"), 2, RegressorChain),
    (RegressionStage("ridge", "chain"), 1, None),
])
def test_output_strategies(stage, n_out, kind):
    model = stage.build(n_out)
    if kind is None:
        assert not isinstance(model, (MultiOutputRegressor, RegressorChain))
    else:
        assert isinstance(model, kind)


def test_boosting_graphs_use_histogram_gradient_boosting():
    for name in ("xgb_dag", "lgbm_dag"):
        (stage,) = getattr(dags, name)
        assert isinstance(stage.build(1), HistGradientBoostingRegressor)


@pytest.mark.parametrize("model, strategy", [("boosting", "native"), ("ridge", "bagged")])
def test_unknown_stage_is_refused(model, strategy):
    with pytest.raises(ValueError):
        RegressionStage(model, strategy)


@pytest.mark.parametrize("n_rows, size, n_train", [(10, 3, 7), (10, 0, 10), (1, 0, 1), (0, 0, 0)])
def test_split_takes_the_newest_rows(n_rows, size, n_train):
    X = np.zeros((n_rows, 2))
    split = TimeSeriesTrainTestSplit(n_test_size=size)
    (train, test), = list(split.split(X))
    np.testing.assert_array_equal(train, np.arange(n_train))
    np.testing.assert_array_equal(test, np.arange(n_train, n_rows))
    assert split.get_n_splits() == 1


@pytest.mark.parametrize("size", [10, 11, -1, 2.5, None, True])
def test_split_refuses_bad_sizes(size):
    with pytest.raises(ValueError):
        list(TimeSeriesTrainTestSplit(n_test_size=size).split(np.zeros((10, 1))))


def test_split_works_as_a_scikit_learn_splitter():
    X = np.arange(40, dtype=float).reshape(20, 2)
    scores = cross_val_score(Ridge(), X, X.sum(axis=1), cv=TimeSeriesTrainTestSplit(n_test_size=5))
    assert scores.shape == (1,)
