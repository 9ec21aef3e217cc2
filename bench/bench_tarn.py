"""Overhead of the operator layer against calling the wrapped class directly.

Series: data/co2_monthly.csv (Mauna Loa CO2, monthly). For each forecaster
operator the benchmark times fit + predict of the wrapped class called
directly, and the same work through the operator: configuring it with
hyperparameters (checked against the schema), building the adapter, fitting
and predicting. Both sides build, fit and predict the same model on the same
data: the wrapped class is called with the very keywords the operator's
adapter hands it (an adapter passes every hyperparameter, its own defaults
included, and those may differ from the wrapped class's defaults, which would
change the work itself). After WARMUP rounds the two paths run as interleaved
pairs (their order alternating, so load on the machine and cache state hit both
alike) for at least MIN_REPEATS rounds and about BUDGET seconds per case. The
overhead is the median of the paired differences (operator minus direct) as a
percentage of the median direct time; the target is at most 5 %. Best rounds
are shown beside it. One BLAS thread (threadpoolctl).
"""
import os
import statistics
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

MIN_REPEATS = 15
WARMUP = 5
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


def paired_times(direct_fn, operator_fn):
    """Times of both paths, round by round; returns (direct, operator) lists."""
    for _ in range(WARMUP):
        direct_fn()
        operator_fn()
    direct, through = [], []
    began = time.perf_counter()
    while len(direct) < MIN_REPEATS or time.perf_counter() - began < BUDGET:
        if len(direct) % 2:
            through.append(_once(operator_fn))
            direct.append(_once(direct_fn))
        else:
            direct.append(_once(direct_fn))
            through.append(_once(operator_fn))
    return direct, through


def main():
    series = load_series()
    worst = 0.0
    print(f"series: {len(series)} months; medians of paired, interleaved rounds")
    print(f"{'operator':42s} {'direct ms':>10s} {'operator ms':>12s} {'overhead %':>11s}")
    with threadpool_limits(1):
        for name, cls, op, params in cases():
            same = dict(op(**params).impl._hyperparams)  # what the adapter passes on
            direct, through = paired_times(
                lambda: cls(**same).fit(series, series).predict(series),
                lambda: op(**params).fit(series, series).predict(series))
            direct_med = statistics.median(direct)
            extra = statistics.median(t - d for d, t in zip(direct, through))
            overhead = 100.0 * extra / direct_med
            worst = max(worst, overhead)
            best = 100.0 * (min(through) - min(direct)) / min(direct)
            print(f"{name:42s} {1e3 * direct_med:10.3f} {1e3 * (direct_med + extra):12.3f} "
                  f"{overhead:11.2f}  ({1e6 * extra:.1f} us; best rounds {best:.2f} %, "
                  f"{len(direct)} rounds)")
    print(f"worst overhead {worst:.2f} % (target <= {TARGET} %)")
    return 0 if worst <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
