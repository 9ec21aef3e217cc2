"""A fitted forecaster shared between threads gives every thread its own forecasts."""
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

from estimator_helpers import LinearEnsemble, flatten_estimator

FAST = dict(total_execution_time=1, execution_time_per_pipeline=0.5, n_leaders_for_ensemble=2,
            n_estimators_for_pred_interval=5)
THREADS, CALLS = 8, 25


def series_table(rows=70):
    t = np.arange(rows, dtype=float)
    return np.column_stack([40 + 0.4 * t + 4 * np.sin(2 * np.pi * t / 12),
                            30 + 0.2 * t + 2 * np.cos(2 * np.pi * t / 6),
                            3 + np.sin(t / 4)])


def per_target(qe, lt, cls, pred_win):
    step = getattr(lt, cls)(feature_col_index=[0, 1], target_col_index=[0, 1], lookback_win=6,
                            pred_win=pred_win)
    return qe.QuillTimeSeriesEstimator([("w", step), ("r", LinearEnsemble())], [0, 1], [0, 1],
                                       lookback_win=6, pred_win=pred_win)


def run_shared(call, inputs):
    """Each thread makes CALLS calls, cycling through the inputs from its own offset."""
    def worker(k):
        return [(i % len(inputs), call(inputs[i % len(inputs)])) for i in range(k, k + CALLS)]

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)                # switch threads as often as possible
    try:
        with ThreadPoolExecutor(THREADS) as pool:
            return [r for rs in pool.map(worker, range(THREADS)) for r in rs]
    finally:
        sys.setswitchinterval(interval)


@pytest.mark.parametrize("make", [
    lambda qe, lt: qe.DifferenceFlattenAutoEnsembler([0, 1], [0, 1], 6, 1, **FAST),
    lambda qe, lt: qe.DifferenceFlattenAutoEnsembler([0, 1, 2], [0, 1], 6, 2, **FAST),
    lambda qe, lt: per_target(qe, lt, "NormalizedFlatten", 2),
    lambda qe, lt: per_target(qe, lt, "DifferenceNormalizedFlatten", 1),
    # recursive intervals count their steps: the count belongs to one call
    lambda qe, lt: flatten_estimator(qe, lt, features=[0, 1], targets=[0, 1], lookback=6,
                                     regressor=LinearEnsemble(),
                                     multistep_prediction_strategy="recursive",
                                     multistep_prediction_win=3),
], ids=["difference", "difference-exogenous", "normalized", "difference-normalized",
        "recursive"])
def test_threads_sharing_a_fitted_forecaster_get_their_own_forecasts(qe, lt, make):
    table = series_table()
    est = make(qe, lt).fit(table)
    # inputs whose last windows differ, so that mixed-up statistics show
    inputs = [table[: 30 + 5 * k] for k in range(8)]
    expected = [np.asarray(est.predict(X), float) for X in inputs]
    for i, got in run_shared(lambda X: np.asarray(est.predict(X), float), inputs):
        np.testing.assert_array_equal(got, expected[i])
    if isinstance(est.estimator, LinearEnsemble):
        # recursive intervals start from one look-back window
        rows = 6 if est.multistep_prediction_strategy == "recursive" else 12
        inputs = [X[-rows:] for X in inputs]
        expected = [est.predict_proba(X) for X in inputs]
        for i, got in run_shared(est.predict_proba, inputs):
            np.testing.assert_array_equal(got, expected[i])
