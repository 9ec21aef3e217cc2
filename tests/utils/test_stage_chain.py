"""TSPipeline: column bookkeeping, re-targeting, restoring stored pipelines, and
the future exogenous block built at prediction."""
import copy
import logging
import pickle
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator, clone
from sklearn.exceptions import NotFittedError

from korvex_ts_libs.utils import stage_chain
from korvex_ts_libs.utils.messages.messages import Messages
from korvex_ts_libs.utils.score import Score
from korvex_ts_libs.utils.stage_chain import TSPipeline

LOGGER = "korvex_ts_libs.utils.stage_chain"
NAN = np.nan


class RecordingForecaster(BaseEstimator):
    """Final step that returns what predict was given."""

    def fit(self, X, y=None):
        self.fitted_ = True
        return self

    def predict(self, X=None, **kwargs):
        return {"X": X, **kwargs}


class RecordingEnsembler(RecordingForecaster):
    """Final step named like an ensembler, with or without look-ahead columns."""

    def __init__(self, future=False):
        self.future = future

    @property
    def is_future_exogenous_pipeline_(self):
        return self.future


class Retargetable(BaseEstimator):
    def __init__(self):
        self.calls = []

    def _adjust_indices(self, target_columns, feature_columns):
        self.calls.append((target_columns, feature_columns))


class NotCallable(BaseEstimator):
    _adjust_indices = 5


class Final(BaseEstimator):
    """A final estimator with the column attributes restoration reads."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def messages(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and r.levelno == level]


def exogenous_pipeline(final=None, horizon=3):
    return TSPipeline([("model", final or RecordingForecaster())], feature_columns=[0, 1, 2],
                      target_columns=[0], prediction_horizon=horizon)


TABLE = np.array([[1.0, 2.0, 3.0], [4.0, 6.0, 8.0], [5.0, 7.0, 9.0]])


@pytest.fixture
def fitted():
    """Targets [0], exogenous columns [1, 2], horizon 3, last row [5, 7, 9]."""
    return exogenous_pipeline().fit(TABLE)


# ---------------------------------------------------------------------------
# columns


@pytest.mark.parametrize("features,targets,exogenous,indices", [
    (-1, [2, 0], False, []),
    ([0, 1, 2], [0], True, [1, 2]),
    ([3, 0, 3, 1], [0], True, [3, 3, 1]),
    ([1, 0], [0, 1, 1], False, []),
    ([-1], [0], True, [-1]),
    # features inside the targets: no exogenous column, so not exogenous
    ([0], [0, 1], False, []),
    ([], [0], False, []),
])
def test_exogenous_flag_and_indices(features, targets, exogenous, indices):
    p = TSPipeline([("model", RecordingForecaster())], features, targets)
    assert p.is_exogenous_pipeline_ is exogenous
    assert p._get_exogenous_indices() == indices
    if features == -1:
        assert p.feature_columns is p.target_columns
    # every kind fits and predicts; only an exogenous one builds a block
    out = p.fit(np.arange(12.0).reshape(3, 4)).predict()
    if exogenous:
        assert out["supporting_features"].shape == (1, len(indices))
    else:
        assert "supporting_features" not in out


def test_defaults_are_shared_lists_and_bad_columns_fail():
    a = TSPipeline([("model", RecordingForecaster())])
    b = TSPipeline([("model", RecordingForecaster())])
    assert a.feature_columns == [] and a.feature_columns is b.feature_columns
    assert a.target_columns is b.target_columns and a.feature_columns is not a.target_columns
    assert (a.prediction_horizon, a.exogenous_state_, a.future_exogenous_cache_) == (1, None, None)
    assert not a.is_exogenous_pipeline_
    assert a.default_exogenous_model_ is not b.default_exogenous_model_
    assert a.default_exogenous_model_.default_value == 0
    with pytest.raises(TypeError):
        TSPipeline([("model", RecordingForecaster())], [0], 3)


def test_parameters_clone_and_repr_with_an_exogenous_state():
    state = np.array([7.0, 9.0])
    p = TSPipeline([("model", RecordingForecaster())], [0, 1, 2], [0], 3, state, verbose=False)
    params = p.get_params(deep=False)
    assert params["exogenous_state"] is state and params["prediction_horizon"] == 3
    assert p.get_params()["model"] is p.steps[0][1]           # the deep listing names the steps
    twin = clone(p)
    np.testing.assert_array_equal(twin.exogenous_state_, state)
    assert twin.is_exogenous_pipeline_ and twin._get_exogenous_indices() == [1, 2]
    assert "TSPipeline(" in repr(p) and "exogenous_state" in repr(p)
    twin.set_params(prediction_horizon=5)
    assert twin.prediction_horizon == 5 and p.prediction_horizon == 3


def test_adjust_indices_retargets_every_step_that_can():
    step = Retargetable()
    p = TSPipeline([("a", step), ("b", NotCallable()), ("c", "passthrough"),
                    ("model", RecordingForecaster())], -1, [0])
    targets, features = [1], [1, 4]
    p._adjust_indices(targets, features)
    assert p.target_columns is targets and p.feature_columns is features
    assert step.calls[0][0] is targets and step.calls[0][1] is features
    assert not p.is_exogenous_pipeline_
    p._adjust_indices()
    assert p.target_columns == [] and step.calls[1] == (p.target_columns, p.feature_columns)
    assert p.target_columns is not p.feature_columns


def test_adjust_indices_refuses_an_exogenous_pipeline():
    p = exogenous_pipeline()
    with pytest.raises(RuntimeError, match="Should not call adjust_indices on an exogenous pipeline"):
        p._adjust_indices([1], [1])
    assert p.target_columns == [0] and p.feature_columns == [0, 1, 2]


# ---------------------------------------------------------------------------
# restoring stored pipelines


def stored_without(pipeline, *names):
    """The pipeline as an older version stored it: without the given attributes."""
    for name in names:
        delattr(pipeline, name)
    return pickle.dumps(pipeline)


SETTINGS = ("is_exogenous_pipeline_", "feature_columns", "target_columns", "prediction_horizon")


@pytest.mark.parametrize("final,missing,features,horizon,warned", [
    (Final(target_column_indices=[3], pred_win=5), SETTINGS, [3], 5, False),
    (Final(target_columns=[2], prediction_horizon=4), SETTINGS, [2], 4, False),
    (Final(), SETTINGS, [], 1, True),
    (Final(target_column_indices=[3], pred_win=5), SETTINGS[:3], [3], 7, False),
])
def test_restoring_infers_missing_settings(caplog, final, missing, features, horizon, warned):
    p = TSPipeline([("model", final)], [0], [0], prediction_horizon=7)
    caplog.set_level(logging.INFO, logger=LOGGER)
    restored = pickle.loads(stored_without(p, *missing, "exogenous_state_"))
    assert restored.is_exogenous_pipeline_ is False
    assert restored.feature_columns == features and restored.prediction_horizon == horizon
    assert (restored.feature_columns is restored.target_columns) is not warned
    assert restored.exogenous_state_ is None
    assert messages(caplog, logging.WARNING) == (["Encounter an issue inferring parameters"]
                                                  if warned else [])
    infos = messages(caplog, logging.INFO)
    assert infos[0] == "Inferring parameters" and "'is_exogenous_pipeline_': False" in infos[1]


def test_restoring_a_complete_state_changes_nothing(caplog):
    p = exogenous_pipeline().fit(TABLE)
    caplog.set_level(logging.INFO, logger=LOGGER)
    restored = pickle.loads(pickle.dumps(p))
    assert restored.is_exogenous_pipeline_ and restored.feature_columns == [0, 1, 2]
    np.testing.assert_array_equal(restored.exogenous_state_, [7, 9])
    assert caplog.records == []


def test_saved_file_without_column_settings_loads_and_predicts(tmp_path):
    """An older stored pipeline: no column settings, no parameter exogenous_state, no
    imputer; Score reads the settings from its final estimator."""
    from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import KavoForecaster
    series = np.sin(np.arange(60) / 3.0)[:, None] + np.arange(60)[:, None] * 0.1
    model = KavoForecaster(target_columns=[0], feature_columns=[0], prediction_win=2,
                           lookback_win=4)
    p = TSPipeline([("kavo", model)], [0], [0], 2).fit(series)
    for name in SETTINGS + ("exogenous_state", "default_exogenous_model_",
                            "future_exogenous_cache_"):
        delattr(p, name)
    path = str(tmp_path / "pipeline")
    Score.save(p, path)
    restored = Score.load(path)
    assert restored.target_columns == [0] and restored.prediction_horizon == 2
    assert restored.get_params(deep=False)["exogenous_state"] is None
    assert np.asarray(restored.predict()).shape == (2,)


def test_restored_exogenous_pipeline_gets_its_imputer_back(fitted):
    restored = pickle.loads(stored_without(fitted, "default_exogenous_model_",
                                           "future_exogenous_cache_"))
    out = restored.predict()["supporting_features"]
    np.testing.assert_array_equal(out, [[7, 9]] * 3)


# ---------------------------------------------------------------------------
# exogenous state


def test_fit_keeps_the_last_exogenous_row(fitted):
    assert fitted.exogenous_state_.shape == (2,)
    np.testing.assert_array_equal(fitted.exogenous_state_, [7, 9])
    assert fitted.steps[-1][1].fitted_


@pytest.mark.parametrize("table,state", [
    ([[1, 6, 3], [2, NAN, 4], [5, NAN, 9]], [6, 9]),     # gap filled from above
    ([[1, NAN, 3], [2, NAN, 4], [5, NAN, 9]], [0, 9]),   # never observed: 0
])
def test_fit_fills_gaps_of_the_last_row(table, state):
    p = exogenous_pipeline().fit(np.array(table, dtype=float))
    np.testing.assert_array_equal(p.exogenous_state_, state)


def test_fit_and_predict_take_data_frames_and_leave_them_alone():
    frame = pd.DataFrame(TABLE, columns=["y", "a", "b"])
    before = frame.copy()
    p = exogenous_pipeline().fit(frame)
    np.testing.assert_array_equal(p.exogenous_state_, [7, 9])
    new = pd.DataFrame([[1.0, 1.0, NAN]], columns=["y", "a", "b"])
    out = p.predict(new)["supporting_features"]
    np.testing.assert_array_equal(out, [[1, 9]] * 3)
    pd.testing.assert_frame_equal(frame, before)


class LeavesGaps(BaseEstimator):
    def transform(self, X):
        return np.asarray(X, dtype=float)


def test_state_error_leaves_the_former_state(fitted):
    fitted.default_exogenous_model_ = LeavesGaps()
    with pytest.raises(ValueError, match="Unable to properly save state for exogenous features"):
        fitted.fit(np.array([[1.0, NAN, 2.0]]))
    np.testing.assert_array_equal(fitted.exogenous_state_, [7, 9])


def test_non_exogenous_fit_keeps_the_constructed_state():
    p = TSPipeline([("model", RecordingForecaster())], [0], [0], exogenous_state="kept").fit(TABLE)
    assert p.exogenous_state_ == "kept"


# ---------------------------------------------------------------------------
# future exogenous block


@pytest.mark.parametrize("kwargs,block", [
    ({}, [[7, 9]] * 3),
    ({"supporting_features": None}, [[7, 9]] * 3),
    ({"supporting_features": np.empty((0, 2))}, [[7, 9]] * 3),
    ({"supporting_features": np.empty((4, 0))}, [[7, 9]] * 3),
    ({"supporting_features": [[8, NAN]]}, [[8, 9]] * 3),
    ({"supporting_features": [[1, NAN], [NAN, 4]]}, [[1, 9], [1, 4], [1, 4]]),
    ({"supporting_features": [[np.inf, NAN]]}, [[np.inf, 9]] * 3),
    ({"X": np.array([[0, 3, 5], [1, 1, 2]])}, [[1, 2]] * 3),
    ({"X": np.array([[0, 3, 5], [1, 1, NAN]]), "supporting_features": [[NAN, 0]]},
     [[1, 0]] * 3),
])
def test_future_block(caplog, fitted, kwargs, block):
    caplog.set_level(logging.INFO, logger=LOGGER)
    out = fitted.predict(**kwargs)
    np.testing.assert_array_equal(out["supporting_features"], block)
    assert out["supporting_features"] is fitted.future_exogenous_cache_
    assert out["supporting_features"].dtype == np.float64
    assert messages(caplog, logging.WARNING) == []
    infos = messages(caplog, logging.INFO)
    assert infos[0].startswith("Future exogenous in: [[") and infos[0].endswith(" dtype: float64")
    assert infos[1].startswith("Future exogenous out: ")


def test_long_future_values_are_cut_to_the_horizon(caplog, fitted):
    given = np.arange(10.0).reshape(5, 2)
    out = fitted.predict(supporting_features=given)["supporting_features"]
    np.testing.assert_array_equal(out, given[:3])
    assert messages(caplog, logging.WARNING) == [
        "Using the first 3 rows of provided future exogenous."]


@pytest.mark.parametrize("given,warned", [
    (np.ones((2, 3)), False),
    (np.ones((5, 3)), True),       # cut first, then refused
])
def test_wrong_column_count_is_refused(caplog, fitted, given, warned):
    fitted.predict()
    cache = fitted.future_exogenous_cache_
    with pytest.raises(ValueError, match=r"^Provided future exogenous value must be None or have "
                                         r"2 columns\.$"):
        fitted.predict(supporting_features=given)
    assert fitted.future_exogenous_cache_ is cache
    assert bool(messages(caplog, logging.WARNING)) is warned


def test_one_dimensional_future_values_are_refused(fitted):
    with pytest.raises(ValueError, match="2D array"):
        fitted.predict(supporting_features=np.array([1.0, 2.0]))


def test_caller_values_are_not_written_into(fitted):
    given = np.array([[8.0, NAN]])
    given.flags.writeable = False
    fitted.predict(supporting_features=given)
    assert np.isnan(given[0, 1])


def test_exogenous_pipeline_without_state_is_not_fitted():
    with pytest.raises(NotFittedError, match="exogenous_state"):
        exogenous_pipeline()._get_future_exogenous(None, None)
    p = TSPipeline([("model", RecordingForecaster().fit(TABLE))], [0, 1], [0],
                   exogenous_state=np.array([4.0]))
    np.testing.assert_array_equal(p.predict()["supporting_features"], [[4.0]])


@pytest.mark.parametrize("final,given,warning", [
    (RecordingEnsembler(future=False), True, "KORVEXTSLIBS0010W"),
    (RecordingEnsembler(future=False), False, None),
    (RecordingEnsembler(future=True), True, None),
    (RecordingForecaster(), True, None),
])
def test_ensembler_without_look_ahead_columns_warns(caplog, final, given, warning):
    p = exogenous_pipeline(final).fit(TABLE)
    out = p.predict(**({"supporting_features": [[1, 2]]} if given else {}))
    expected = [Messages.get_message(message_id=warning)] if warning else []
    assert messages(caplog, logging.WARNING) == expected
    assert out["supporting_features"].shape == (3, 2)        # the block is passed in every case


def test_non_exogenous_pipeline_passes_future_values_unchanged(caplog):
    p = TSPipeline([("model", RecordingForecaster())], [0], [0]).fit(TABLE)
    given = [[1, 2]]
    out = p.predict(TABLE, supporting_features=given, other=3)
    assert out["supporting_features"] is given and out["other"] == 3
    assert messages(caplog, logging.WARNING) == [
        Messages.get_message(message_id="KORVEXTSLIBS0011W")]
    assert p.future_exogenous_cache_ is None
    assert "supporting_features" not in p.predict(TABLE)


def test_concurrent_predictions_get_their_own_blocks(fitted):
    def run(value):
        out = fitted.predict(supporting_features=[[value, NAN]])["supporting_features"]
        return np.array_equal(out, [[value, 9]] * 3)

    with ThreadPoolExecutor(4) as pool:
        assert all(pool.map(run, [float(v) for v in range(200)]))


def test_module_logger_has_no_level():
    assert stage_chain.logger.name == LOGGER and stage_chain.logger.level == logging.NOTSET


# ---------------------------------------------------------------------------
# with the library's forecasters, on monthly CO2 (targets [0], month wave [1])


@pytest.fixture(scope="module")
def co2_table():
    from pathlib import Path
    path = Path(__file__).resolve().parents[2] / "data" / "co2_monthly.csv"
    co2 = pd.read_csv(path, comment="#")["co2"].to_numpy()
    month_wave = np.sin(2 * np.pi * np.arange(len(co2)) / 12)
    return np.column_stack([co2, month_wave])


def ensembler(features, **extra):
    from korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators import (
        FlattenAutoEnsembler)
    return FlattenAutoEnsembler(features, [0], 12, 3, dag_granularity="tiny",
                                total_execution_time=1, execution_time_per_pipeline=0.5,
                                n_leaders_for_ensemble=2, n_jobs=1, **extra)


def kavo(features):
    from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import KavoForecaster
    return KavoForecaster(feature_columns=features, target_columns=[0], prediction_win=3,
                          lookback_win=12)


# The ensembler forecasts after the rows it is given; the trend-to-residual
# forecaster after its training series (new rows would extend that series).
@pytest.mark.parametrize("make_final,features,rows", [
    (lambda: ensembler([0]), [0], 24),
    (lambda: ensembler([0, 1], look_ahead_fcolumns=[1], store_lookback_history=True), [0, 1], 24),
    (lambda: kavo([0]), [0], 0),
    (lambda: kavo([0, 1]), [0, 1], 0),
])
def test_forecasts_with_library_forecasters(co2_table, make_final, features, rows):
    from korvex_ts_libs.transforms.imputers import previous
    train, future = co2_table[:-3].copy(), co2_table[-3:]
    train[[100, 101, 250], 0] = NAN               # gaps the fill step closes
    p = TSPipeline([("fill", previous()), ("model", make_final())], features, [0], 3).fit(train)
    assert p.is_exogenous_pipeline_ is (features == [0, 1])
    forecast = np.ravel(p.predict(train[-rows:] if rows else None))
    assert forecast.shape == (3,) and np.all(np.abs(forecast - future[:, 0]) < 3)
    if p.is_exogenous_pipeline_:
        # without rows or values the block repeats the last month's wave value
        np.testing.assert_array_equal(np.ravel(p.predict()), np.ravel(
            p.predict(supporting_features=np.tile(train[-1, 1:], (3, 1)))))
        known = np.ravel(p.predict(supporting_features=future[:, 1:]))
        assert np.all(np.abs(known - future[:, 0]) < 3)
        np.testing.assert_array_equal(p.future_exogenous_cache_, future[:, 1:])


@pytest.mark.parametrize("columns, text", [
    (dict(target_columns=3), "KORVEXTSLIBS1403E: target_columns must be a list"),
    (dict(target_columns=[1], feature_columns=None), "KORVEXTSLIBS1403E: feature_columns"),
])
def test_column_lists_that_are_not_lists_are_named(columns, text):
    with pytest.raises(TypeError, match="^" + text):
        stage_chain.TSPipeline(steps=[("est", BaseEstimator())], **columns)
