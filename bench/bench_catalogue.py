"""Best-imputer search over the full candidate catalogue on 3,000-row tables.

Tables: the membrane-potential trace that ships inside matplotlib, as one
column of 3,000 values and as three columns (its first 9,000 values cut into
three consecutive stretches), and a 3,000 x 3 table of seasonal series with
trend and noise. A tenth of the cells is hidden (half at random, half in
blocks of 6 rows) and kept as the truth.

For each table `search_best_imputer` runs once over the seventeen imputers of
`KorvexTSImputer.get_default_imputer_list()`: its time is printed, and the
chosen imputer's error on the hidden cells (mean absolute error over each
column's standard deviation) is set against the error of the best single
candidate chosen in hindsight (every candidate fitted on the same masked table
and scored on the hidden cells; its fit-and-fill time is printed beside it). A ratio of 1.00 means the search picked the
candidate that was best in hindsight.

With --blas-threads N the numeric libraries' thread pools are limited to N
threads for the run (on a busy machine their many threads contend on the small
matrices of the window decompositions).

Run from the repository root:
    .venv/bin/python bench/bench_catalogue.py [--blas-threads N]
"""
import argparse
import contextlib
import pathlib
import time
import warnings

import matplotlib
import numpy as np
from threadpoolctl import threadpool_limits

from korvex_ts_libs.transforms.imputers import KorvexTSImputer
from korvex_ts_libs.utils.gapfill_assist import search_best_imputer

warnings.simplefilter("ignore")
SAMPLES = pathlib.Path(matplotlib.get_data_path()) / "sample_data"
ROWS = 3000


def tables():
    membrane = np.fromfile(SAMPLES / "membrane.dat", dtype=np.float32).astype(float)
    rng = np.random.default_rng(7)
    t = np.arange(ROWS)
    seasonal = np.c_[np.sin(2 * np.pi * t / 24) + t / 500 + 0.1 * rng.normal(size=ROWS),
                     2 * np.cos(2 * np.pi * t / 168) + 0.2 * rng.normal(size=ROWS),
                     np.cumsum(rng.normal(size=ROWS)) * 0.1]
    return {"membrane (3000x1)": membrane[:ROWS].reshape(-1, 1),
            "membrane (3000x3)": membrane[:3 * ROWS].reshape(3, ROWS).T.copy(),
            "seasonal (3000x3)": seasonal}


def hide(X, seed=0):
    rng = np.random.default_rng(seed)
    hidden = rng.random(X.shape) < 0.05
    n, m = X.shape
    for _ in range(int(0.05 * n * m / 6)):
        r, c = rng.integers(0, n - 6), rng.integers(0, m)
        hidden[r:r + 6, c] = True
    hidden[0] = False  # keep the first row known
    masked = X.copy()
    masked[hidden] = np.nan
    return masked, hidden


def error(filled, truth, hidden):
    filled = np.asarray(filled, dtype=float)
    scale = truth.std(axis=0)
    per_column = [np.abs(filled[hidden[:, j], j] - truth[hidden[:, j], j]).mean() / scale[j]
                  for j in range(truth.shape[1]) if hidden[:, j].any()]
    return float(np.mean(per_column))


def main():
    print(f"{'table':20s} {'search s':>9s} {'chosen':>16s} {'err':>8s} "
          f"{'hindsight best':>16s} {'err':>8s} {'ratio':>6s}")
    for name, truth in tables().items():
        masked, hidden = hide(truth)
        candidates = KorvexTSImputer.get_default_imputer_list()
        start = time.perf_counter()
        best, _, _ = search_best_imputer(masked, candidates)
        seconds = time.perf_counter() - start
        chosen_err = error(best.transform(masked.copy()), truth, hidden)

        errors, times = {}, {}
        for imputer in KorvexTSImputer.get_default_imputer_list():
            tick = time.perf_counter()
            try:
                errors[type(imputer).__name__] = error(imputer.fit_transform(masked.copy()), truth,
                                                       hidden)
            except Exception as exc:  # a candidate that cannot fill this table
                errors[type(imputer).__name__] = float("nan")
                print(f"  {type(imputer).__name__} failed: {exc!r}"[:120])
            times[type(imputer).__name__] = time.perf_counter() - tick
        hindsight = min((e, n) for n, e in errors.items() if np.isfinite(e))
        print(f"{name:20s} {seconds:9.2f} {type(best).__name__:>16s} {chosen_err:8.4f} "
              f"{hindsight[1]:>16s} {hindsight[0]:8.4f} {chosen_err / hindsight[0]:6.2f}")
        ranked = sorted(errors.items(), key=lambda kv: (not np.isfinite(kv[1]), kv[1]))
        print("  hindsight errors (fit + fill seconds): "
              + ", ".join(f"{n} {e:.3f} ({times[n]:.2f})" for n, e in ranked))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--blas-threads", type=int, default=None)
    args = parser.parse_args()
    limit = threadpool_limits(args.blas_threads) if args.blas_threads else contextlib.nullcontext()
    with limit:
        main()
