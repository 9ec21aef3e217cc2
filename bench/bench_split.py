"""Holdout split speed: make_holdout_split against two pandas baselines of the same steps.

A table of 1M rows (text time stamps one minute apart, given newest first, a
target and a feature column) is split with a 20 % holdout and the "XL" size
tier. Both baselines do the same steps: the time stamps parsed, duplicates,
sorting, the interval regularity, the size cut and the arrays.
- Per row, the plain way: every stamp through dateutil's free-form parser (the
  split's own method: any form dateutil reads), the intervals with the
  statistics module; time parsing dominates.
- Vectorised, pandas' and numpy's best form: pandas' ISO 8601 parser
  (`pd.to_datetime(..., format="ISO8601")`, which reads only ISO 8601 stamps,
  as these are), a stable sort and the intervals by np.diff.
Two stamp forms are timed: naive "YYYY-MM-DD HH:MM:SS" and the same with a "Z"
zone. The results of all three are checked to be equal. One thread throughout
(the split and pandas' parser run on one). make_holdout_split and the
vectorised baseline are timed as medians of interleaved runs after a warm-up;
the per-row baseline, which takes seconds, once. Both ratios are printed; the
target (<= 0.2) is for the per-row baseline.
"""
import statistics
import sys
import time
from datetime import datetime

import numpy as np
import pandas as pd
from dateutil.parser import isoparse, parse

from korvex_ts_libs.utils.split_bench import make_holdout_split

ROWS, TEST_SIZE, REPEATS, TARGET = 1_000_000, 0.2, 5, 0.2
DEFAULT = datetime(2000, 1, 1)


def table(zone):
    stamps = pd.date_range("2020-01-01", periods=ROWS, freq="min").strftime("%Y-%m-%d %H:%M:%S")
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"t": stamps + zone, "y": rng.random(ROWS), "x": rng.random(ROWS)})
    return df.iloc[::-1].reset_index(drop=True)


def per_row(col):
    try:
        return col.map(lambda v: parse(str(v).strip('"'), fuzzy=False, default=DEFAULT))
    except Exception:
        return col.map(lambda v: isoparse(str(v).strip('"')))


def vectorised(dataset, warn):
    t = pd.to_datetime(dataset["t"], format="ISO8601")
    if t.duplicated().any():
        raise ValueError("repeated time stamps")
    stamps = pd.DatetimeIndex(t).asi8
    order = np.argsort(stamps, kind="stable")
    intervals = np.diff(stamps[order]).astype(np.float64)
    m, s = intervals.mean(), intervals.std(ddof=1)
    if m == 0:
        raise ValueError("zero mean interval")
    if 100.0 * s / m > 20.0:
        warn.append("irregular")
    holdout = int(len(dataset) * TEST_SIZE)
    order = order[-1_000_000:]
    X = dataset[["x", "y"]].to_numpy(np.float64)[order]
    y = dataset[["y"]].to_numpy(np.float64)[order]
    n = len(X) - holdout
    return X[:n], X[n:], y[:n], y[n:], np.arange(n), np.arange(n, len(X)), np.arange(n), \
        np.arange(n, len(X))


def baseline(dataset, warn):
    df = dataset.copy()
    df["t"] = per_row(df["t"])
    if df["t"].duplicated().any():
        raise ValueError("repeated time stamps")
    df = df.sort_values(by="t")
    values = df["t"].to_list()
    intervals = [(b - a).total_seconds() for a, b in zip(values, values[1:])]
    m, s = statistics.mean(intervals), statistics.stdev(intervals)
    if m == 0:
        raise ValueError("zero mean interval")
    if 100.0 * s / m > 20.0:
        warn.append("irregular")
    holdout = int(len(dataset) * TEST_SIZE)
    if len(df) > 1_000_000:
        df = df.tail(1_000_000)
    X = np.array(df[["x", "y"]]).astype(np.float64)
    y = np.array(df[["y"]]).astype(np.float64)
    n = len(X) - holdout
    return X[:n], X[n:], y[:n], y[n:], np.arange(n), np.arange(n, len(X)), np.arange(n), \
        np.arange(n, len(X))


def interleaved(fns, rounds=REPEATS):
    """Median seconds of each function over interleaved runs, after a warm-up run of each."""
    for fn in fns:
        fn()
    times = [[] for _ in fns]
    for _ in range(rounds):
        for spent, fn in zip(times, fns):
            t0 = time.perf_counter()
            fn()
            spent.append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def once(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    worst = 0.0
    print(f"make_holdout_split, {ROWS} rows, text time stamps, test_size {TEST_SIZE}, tier XL; "
          f"one thread each")
    for zone in ["", "Z"]:
        df = table(zone)
        ours = lambda: make_holdout_split(df, "y", test_size=TEST_SIZE, feature_columns=["x"],
                                          timestamp_column="t", tshirt_size="XL", warn_msg=[])
        fast = lambda: vectorised(df, [])
        t_ours, t_fast = interleaved([ours, fast])
        t_base, expected = once(lambda: baseline(df, []))
        for a, b, c in zip(ours(), expected, fast()):
            np.testing.assert_array_equal(a, b)
            np.testing.assert_array_equal(c, b)
        ratio = t_ours / t_base
        worst = max(worst, ratio)
        label = repr(df["t"].iloc[0])
        print(f"  stamps like {label}: ours {t_ours:.3f} s")
        print(f"    per-row parsing (dateutil, the split's method) {t_base:.2f} s: ratio "
              f"{ratio:.4f} (target <= {TARGET})")
        print(f"    pandas' vectorised ISO 8601 parser {t_fast:.3f} s: ratio {t_ours / t_fast:.3f} "
              f"(equal output)")
    if worst > TARGET:
        sys.exit(f"ratio {worst:.3f} above the target {TARGET}")


if __name__ == "__main__":
    main()
