"""Overhead of the operator layer against calling the wrapped class directly.

Series: data/co2_monthly.csv (Mauna Loa CO2, monthly). For each forecaster
operator the benchmark times fit + predict of the wrapped class called
directly, and the same work through the operator: configuring it with
hyperparameters (checked against the schema), building the adapter, fitting
and predicting. The overhead is the extra time as a percentage of the direct
fit + predict; the target is at most 5 %. The two paths run alternately
(so load on the machine hits both alike) for at least MIN_REPEATS rounds and
about BUDGET seconds per case; times are the best round of each path (as in
the other benchmarks: the least disturbed run), medians shown beside them; one
BLAS thread (threadpoolctl).
"""
import os
import statistics
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

MIN_REPEATS = 15
BUDGET = 3.0
TARGET = 5.0
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "co2_monthly.csv")


def load_series():
    values = np.genfromtxt(DATA, delimiter=",", comments="#", skip_header=2, usecols=1)
    return values[np.isfinite(values)].reshape(-1, 1)


def cases():
    from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import KavoForecaster
    from korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators import FlattenAutoEnsembler
    from korvex_ts_libs.sklearn.lagged_goal_estimators import KorvexWindowTransformedTargetRegressor
    from korvex_ts_libs.tarn import kavo_forecaster, unroll_blender
    from korvex_ts_libs.tarn import korvex_window_transformed_target_regressor as kwttr
    flat = dict(feature_columns=[0], target_columns=[0], lookback_win=8, pred_win=2,
                dag_granularity="tiny", total_execution_time=1, n_jobs=1)
    window = dict(feature_columns=[0], target_columns=[0], lookback_window=12, prediction_horizon=3)
    found = []
    try:
        from korvex_ts_libs.meridex.meridex_forecasters import MeridexForecaster
        from korvex_ts_libs.tarn import meridex_forecaster
        found.append(("MeridexForecaster", MeridexForecaster, meridex_forecaster.MeridexForecaster,
                      dict(algorithm="hw", samples_per_season=12, prediction_horizon=12)))
    except ImportError:
        print("MeridexForecaster: the statistical forecaster is not built here; skipped")
    return found + [
        ("KavoForecaster", KavoForecaster, kavo_forecaster.KavoForecaster, dict(prediction_win=12)),
        ("FlattenAutoEnsembler", FlattenAutoEnsembler, unroll_blender.FlattenAutoEnsembler, flat),
        ("KorvexWindowTransformedTargetRegressor", KorvexWindowTransformedTargetRegressor,
         kwttr.KorvexWindowTransformedTargetRegressor, window),
    ]


def _once(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def median_times(direct_fn, operator_fn):
    direct, through = [], []
    began = time.perf_counter()
    while len(direct) < MIN_REPEATS or time.perf_counter() - began < BUDGET:
        direct.append(_once(direct_fn))
        through.append(_once(operator_fn))
    return (min(direct), min(through), statistics.median(direct), statistics.median(through),
            len(direct))


def main():
    series = load_series()
    worst = 0.0
    print(f"series: {len(series)} months; best of alternating rounds")
    print(f"{'operator':42s} {'direct ms':>10s} {'operator ms':>12s} {'overhead %':>11s}")
    with threadpool_limits(1):
        for name, cls, op, params in cases():
            direct, through, direct_med, through_med, rounds = median_times(
                lambda: cls(**params).fit(series, series).predict(series),
                lambda: op(**params).fit(series, series).predict(series))
            overhead = 100.0 * (through - direct) / direct
            worst = max(worst, overhead)
            median_overhead = 100.0 * (through_med - direct_med) / direct_med
            print(f"{name:42s} {1e3 * direct:10.2f} {1e3 * through:12.2f} {overhead:11.2f}"
                  f"  (median {median_overhead:.2f} %, {rounds} rounds)")
    print(f"worst overhead {worst:.2f} % (target <= {TARGET} %)")
    return 0 if worst <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
