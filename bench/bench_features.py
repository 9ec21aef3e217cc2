"""Window feature extraction: the native window features against peer libraries.

Cuts one series table into look-back windows and times, on the same windows:

- TimeSeriesFeatureUnion.transform on the native path (one process);
- the same transformer on the per-window job path: in-process with the
  reference definitions of the feature-function map (n_jobs 1), and in joblib
  worker processes (n_jobs = processors - 1);
- tsfresh's extract_features with the features it shares with the union
  (single process), when tsfresh is installed;
- a customTimeSeriesFeatures holding the features tsfel shares, against
  tsfel's extractor with those features (single process), when tsfel is
  installed.

Prints the times and the ratios native / peer (the goal is at most 0.05 of
tsfresh's time). Not a test; run it as

    .venv/bin/python bench/bench_features.py [--rows 1200] [--lookback 24]
"""
import argparse
import os
import time
import warnings
from multiprocessing import cpu_count

import numpy as np
import pandas as pd

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "2")
warnings.filterwarnings("ignore")


def timed(fn, repeat=1):
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def make_table(rows, seed=0):
    rng = np.random.default_rng(seed)
    t = np.arange(rows, dtype=float)
    return np.column_stack([
        0.01 * t + np.sin(t / 7) + rng.normal(scale=0.3, size=rows),
        rng.normal(size=rows).cumsum(),
        rng.normal(size=rows),
    ])


def windows_of(X, cols, lookback):
    """The look-back windows of the base windowing: (windows, lookback, columns)."""
    view = np.lib.stride_tricks.sliding_window_view(X[:-1, cols], lookback, axis=0)
    return np.ascontiguousarray(view.transpose(0, 2, 1))


def tsfresh_settings(lookback):
    return {
        "mean": None, "maximum": None, "minimum": None, "median": None, "sum_values": None,
        "standard_deviation": None, "variance": None, "skewness": None, "kurtosis": None,
        "quantile": [{"q": 0.25}, {"q": 0.75}],
        "absolute_sum_of_changes": None, "abs_energy": None, "mean_abs_change": None,
        "mean_change": None, "mean_second_derivative_central": None,
        "count_above_mean": None, "count_below_mean": None,
        "last_location_of_maximum": None, "first_location_of_maximum": None,
        "linear_trend": [{"attr": "slope"}], "autocorrelation": [{"lag": 1}],
        "fft_coefficient": [{"coeff": k, "attr": "real"} for k in range(lookback // 2 + 1)],
    }


# tsfel features and the window features that compute the same quantity.
TSFEL_SHARED = {
    "statistical": {"Absolute energy": "abs_energy", "Interquartile range": "quantile_range",
                    "Kurtosis": "kurt", "Max": "max", "Mean": "mean", "Median": "median",
                    "Min": "min", "Skewness": "skew", "Standard deviation": "std",
                    "Variance": "var"},
    "temporal": {"Mean absolute diff": "mean_abs_change", "Mean diff": "mean_change",
                 "Slope": "trend_slop", "Sum absolute diff": "absoluate_sum_of_change"},
}
AGGREGATIONS = {"kurt", "max", "mean", "median", "min", "skew", "std", "var"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1200)
    parser.add_argument("--lookback", type=int, default=24)
    args = parser.parse_args()

    from korvex_ts_libs.quill.transformers.preprocessing import lag_tensors as lt

    X = make_table(args.rows)
    cols, L = [0, 1], args.lookback
    blocks = windows_of(X, cols, L)
    n_windows = len(blocks)
    print(f"{n_windows} windows of {L} rows x {len(cols)} columns")

    union = lt.TimeSeriesFeatureUnion(cols, [2], lookback_win=L, n_jobs=1).fit(X)
    t_native, (Xt, _) = timed(lambda: union.transform(X), repeat=5)
    print(f"native union ({Xt.shape[1]} features): {t_native * 1e3:9.2f} ms")

    results = {}
    original = lt.mapper
    lt.mapper = lambda name: original(name)  # not the package map: per-window job path
    try:
        t_ref, (Xr, _) = timed(lambda: union.transform(X))
        results["job path, reference definitions, n_jobs=1"] = t_ref
        assert np.allclose(Xr, Xt, rtol=1e-9, atol=1e-9, equal_nan=True)
        workers = max(1, cpu_count() - 1)
        union.n_jobs = workers
        t_jobs, (Xj, _) = timed(lambda: union.transform(X))
        results[f"job path, n_jobs={workers} worker processes"] = t_jobs
        assert np.allclose(Xj, Xt, rtol=1e-9, atol=1e-9, equal_nan=True)
    finally:
        lt.mapper = original
        union.n_jobs = 1

    try:
        from tsfresh import extract_features
    except ImportError:
        print("tsfresh is not installed: skipped (pip install tsfresh)")
    else:
        ids = np.repeat(np.arange(n_windows), L)
        long = pd.DataFrame({"id": ids, "time": np.tile(np.arange(L), n_windows)})
        for j, c in enumerate(cols):
            long[f"c{c}"] = blocks[:, :, j].ravel()
        t_fresh, feats = timed(lambda: extract_features(
            long, column_id="id", column_sort="time",
            default_fc_parameters=tsfresh_settings(L), n_jobs=0, disable_progressbar=True))
        results[f"tsfresh, same features ({feats.shape[1]}), one process"] = t_fresh

    try:
        import tsfel
    except ImportError:
        print("tsfel is not installed: skipped (pip install tsfel)")
    else:
        cfg = tsfel.get_features_by_domain()
        for domain in cfg:
            for name in cfg[domain]:
                cfg[domain][name]["use"] = "yes" if name in TSFEL_SHARED.get(domain, {}) else "no"
        ours = [n for d in TSFEL_SHARED.values() for n in d.values()]
        shared = lt.customTimeSeriesFeatures(
            cols, [2], [n for n in ours if n not in AGGREGATIONS],
            [n for n in ours if n in AGGREGATIONS], lookback_win=L, n_jobs=1).fit(X)
        t_shared, (Xs, _) = timed(lambda: shared.transform(X), repeat=5)
        frames = [pd.DataFrame(b) for b in blocks]
        t_fel, feats = timed(lambda: tsfel.time_series_features_extractor(
            cfg, frames, fs=None, verbose=0, n_jobs=None))
        print(f"native, tsfel's shared features ({Xs.shape[1]}): {t_shared * 1e3:9.2f} ms")
        results[f"tsfel, same features ({feats.shape[1]}), one process"] = (t_fel, t_shared)

    print()
    print(f"{'peer':58s} {'time':>10s} {'native/peer':>12s}")
    for name, t in results.items():
        ours = t_native
        if isinstance(t, tuple):
            t, ours = t
        print(f"{name:58s} {t:9.3f}s {ours / t:12.5f}")


if __name__ == "__main__":
    main()
