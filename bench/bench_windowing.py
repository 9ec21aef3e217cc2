"""Windowing speed: Flatten and the target variants against numpy and a plain copy.

A table of 200k rows x 8 columns is cut into look-back windows of 24 rows with
6 future steps. Each transformer is timed against
- numpy: sliding_window_view + copy producing the same arrays; for Flatten's
  feature windows numpy's best form, one strided view of the raveled table
  (`sliding_window_view(X.ravel(), L*C)[::C].copy()`), and
- memcpy: np.copyto of the same number of output bytes into a newly allocated
  array (the floor for any method that returns new output arrays).
Prints the best of several runs and the ratios, then the cost of one call on
small tables: 200 rows (still copying a quarter of a megabyte of windows) and a
30-row, 2-column table, where the per-call work of the interpreter dominates.
"""
import sys
import time

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

from korvex_ts_libs.quill.transformers.preprocessing.lag_tensors import (
    Flatten, LocalizedFlatten, NormalizedFlatten)

ROWS, COLS, LOOKBACK, PRED_WIN = 200_000, 8, 24, 6
REPEATS = 7
TINY_CALLS = 20_000


def best(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def per_call(fn):
    """Median seconds of one call over TINY_CALLS calls, after a warm-up."""
    for _ in range(200):
        fn()
    times = []
    for _ in range(TINY_CALLS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    times.sort()
    return times[len(times) // 2]


def numpy_flatten(X, feats, targets):
    n = X.shape[0] - LOOKBACK - PRED_WIN + 1
    C = X.shape[1]
    if list(feats) == list(range(C)):  # every column: windows are slices of the raveled table
        Xt = sliding_window_view(X.ravel(), LOOKBACK * C)[::C][:n].copy()
    else:
        w = sliding_window_view(X[:, feats], LOOKBACK, axis=0)[:n]      # (n, F, L)
        Xt = w.transpose(0, 2, 1).reshape(n, -1).copy()                 # row-major per window
    t = sliding_window_view(X[LOOKBACK:, targets], PRED_WIN, axis=0)[:n]  # (n, T, H)
    yt = t.transpose(0, 2, 1).reshape(n, -1).copy()
    return Xt, yt


def numpy_normalized(X, cols):
    n = X.shape[0] - LOOKBACK - PRED_WIN + 1
    w = sliding_window_view(X[:, cols], LOOKBACK, axis=0)[:n]           # (n, C, L)
    raw = w.reshape(-1, LOOKBACK)
    mean = raw.mean(axis=1, keepdims=True)
    std = raw.std(axis=1, keepdims=True)
    std[std == 0] = 1.0
    Xt = (raw - mean) / std
    t = sliding_window_view(X[LOOKBACK:, cols], PRED_WIN, axis=0)[:n].reshape(-1, PRED_WIN)
    yt = (t - mean) / std
    return Xt, yt


def numpy_localized(X, cols):
    n = X.shape[0] - LOOKBACK - PRED_WIN + 1
    Xt = sliding_window_view(X[:, cols], LOOKBACK, axis=0)[:n].reshape(-1, LOOKBACK).copy()
    yt = sliding_window_view(X[LOOKBACK:, cols], PRED_WIN, axis=0)[:n].reshape(-1, PRED_WIN).copy()
    return Xt, yt


def memcpy_floor(arrays):
    srcs = [np.random.default_rng(1).random(a.shape) for a in arrays]

    def run():
        for s in srcs:
            np.copyto(np.empty_like(s), s)
    return best(run)


def report(name, ours, theirs, floor, nbytes):
    print(f"{name:<20} ours {ours * 1e3:8.1f} ms   numpy {theirs * 1e3:8.1f} ms   "
          f"memcpy {floor * 1e3:8.1f} ms   ours/numpy {ours / theirs:5.2f}   "
          f"ours/memcpy {ours / floor:5.2f}   ({nbytes / 2**20:.0f} MiB out)")


def main():
    rng = np.random.default_rng(0)
    X = rng.standard_normal((ROWS, COLS)).cumsum(axis=0)
    feats = list(range(COLS))
    targets = [0, 1]

    flat = Flatten(feature_col_index=feats, target_col_index=targets,
                   lookback_win=LOOKBACK, pred_win=PRED_WIN).fit(X)
    Xt, yt = flat.transform(X)
    ref = numpy_flatten(X, feats, targets)
    assert np.array_equal(Xt, ref[0]) and np.array_equal(yt, ref[1]), "Flatten differs from numpy"
    report("Flatten", best(lambda: flat.transform(X)),
           best(lambda: numpy_flatten(X, feats, targets)),
           memcpy_floor([Xt, yt]), Xt.nbytes + yt.nbytes)

    norm = NormalizedFlatten(feature_col_index=feats, target_col_index=feats,
                             lookback_win=LOOKBACK, pred_win=PRED_WIN).fit(X)
    Xn, yn = norm.transform(X)
    refn = numpy_normalized(X, feats)
    assert np.allclose(Xn, refn[0]) and np.allclose(yn, refn[1]), "NormalizedFlatten differs"
    report("NormalizedFlatten", best(lambda: norm.transform(X)),
           best(lambda: numpy_normalized(X, feats)),
           memcpy_floor([Xn, yn]), Xn.nbytes + yn.nbytes)

    loc = LocalizedFlatten(feature_col_index=feats, target_col_index=feats,
                           lookback_win=LOOKBACK, pred_win=PRED_WIN).fit(X)
    Xl, yl = loc.transform(X)
    refl = numpy_localized(X, feats)
    assert np.array_equal(Xl, refl[0]) and np.array_equal(yl, refl[1]), "LocalizedFlatten differs"
    report("LocalizedFlatten", best(lambda: loc.transform(X)),
           best(lambda: numpy_localized(X, feats)),
           memcpy_floor([Xl, yl]), Xl.nbytes + yl.nbytes)

    small = X[:200]
    t_small = best(lambda: flat.transform(small))
    print(f"Flatten on 200 rows (output copy included): {t_small * 1e6:.0f} us")
    tiny = X[:30, :2]
    tiny_flat = Flatten(feature_col_index=[0, 1], target_col_index=[0], lookback_win=3,
                        pred_win=1).fit(tiny)
    print(f"per-call overhead (Flatten on 30 rows x 2 columns, look-back 3, median of "
          f"{TINY_CALLS} calls): {per_call(lambda: tiny_flat.transform(tiny)) * 1e6:.1f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
