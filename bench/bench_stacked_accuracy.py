"""Multi-step accuracy speed: compute_prediction_accuracy against numpy.

A holdout of 50k time points and 4 series is forecast with a horizon of 48
from every starting point (about 2.4M stacked predictions per series). The
averaging over stacked forecasts is timed through compute_prediction_accuracy
(metrics replaced by a no-op, so only the alignment is measured) and against a
vectorised numpy version (np.add.at into per-time-point sums and counts).
Prints the best of several runs and the ratio.
"""
import time

import numpy as np

import korvex_ts_libs.utils.fit_toolkit as fit_toolkit

N, SERIES, PH = 50_000, 4, 48
REPEATS = 5


class _NoMetrics:
    @classmethod
    def compute_metrics(cls, y_true, y_pred, verbose=False):
        return (0.0, 0.0, 0.0, 0.0)


def best(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def numpy_average(stacked, h):
    k = len(stacked) // h
    rows = stacked.reshape(k, h)
    t = (np.arange(k)[:, None] + np.arange(h)[None, :]).ravel()
    vals = rows.ravel()
    ok = ~np.isnan(vals)
    sums = np.zeros(k + h - 1)
    counts = np.zeros(k + h - 1)
    np.add.at(sums, t[ok], vals[ok])
    np.add.at(counts, t[ok], 1)
    with np.errstate(invalid="ignore"):
        return sums / counts


def main():
    rng = np.random.default_rng(0)
    y = rng.normal(size=(N, SERIES))
    k = N - PH + 1
    y_pred = rng.normal(size=(k * PH, SERIES))
    y_pred[rng.random(y_pred.shape) < 0.01] = np.nan

    fit_toolkit.MeridexUtils = _NoMetrics
    ours = fit_toolkit.compute_prediction_accuracy(y, y_pred, PH)[4]
    ref = np.column_stack([numpy_average(y_pred[:, s], PH) for s in range(SERIES)])
    np.testing.assert_allclose(ours, ref, rtol=1e-12, equal_nan=True)

    t_ours = best(lambda: fit_toolkit.compute_prediction_accuracy(y, y_pred, PH))
    t_np = best(lambda: [numpy_average(y_pred[:, s], PH) for s in range(SERIES)])
    print("compute_prediction_accuracy (alignment only): %.4f s" % t_ours)
    print("numpy np.add.at reference:                     %.4f s" % t_np)
    print("ratio numpy / ours: %.1fx" % (t_np / t_ours))


if __name__ == "__main__":
    main()
