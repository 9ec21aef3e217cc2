"""Holdout split speed: make_holdout_split against a pandas + dateutil baseline.

A table of 1M rows (text time stamps one minute apart, given newest first, a
target and a feature column) is split with a 20 % holdout and the "XL" size
tier. The baseline does the same steps in Python the plain way: the time
stamps mapped through dateutil's free-form parser, duplicates, sorting, the
interval regularity with the statistics module, the size cut and the arrays.
Time parsing dominates the baseline. Two stamp forms are timed: naive
"YYYY-MM-DD HH:MM:SS" and the same with a "Z" zone. pandas' vectorised
to_datetime is shown for scale only (its rules differ from dateutil's).
Prints the best of several runs of make_holdout_split, one baseline run, and
the ratios; the results of both are checked to be equal.
"""
import statistics
import sys
import time
from datetime import datetime

import numpy as np
import pandas as pd
from dateutil.parser import isoparse, parse

from korvex_ts_libs.utils.split_bench import make_holdout_split

ROWS, TEST_SIZE, REPEATS, TARGET = 1_000_000, 0.2, 3, 0.2
DEFAULT = datetime(2000, 1, 1)


def table(zone):
    stamps = pd.date_range("2020-01-01", periods=ROWS, freq="min").strftime("%Y-%m-%d %H:%M:%S")
    rng = np.random.default_rng(0)
    df = pd.DataFrame({"t": stamps + zone, "y": rng.random(ROWS), "x": rng.random(ROWS)})
    return df.iloc[::-1].reset_index(drop=True)


def baseline(dataset, warn):
    df = dataset.copy()
    col = df["t"]
    try:
        df["t"] = col.map(lambda v: parse(str(v).strip('"'), fuzzy=False, default=DEFAULT))
    except Exception:
        df["t"] = col.map(lambda v: isoparse(str(v).strip('"')))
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


def best(fn):
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def once(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    worst = 0.0
    print(f"make_holdout_split, {ROWS} rows, text time stamps, test_size {TEST_SIZE}, tier XL")
    for zone in ["", "Z"]:
        df = table(zone)
        ours = lambda: make_holdout_split(df, "y", test_size=TEST_SIZE, feature_columns=["x"],
                                          timestamp_column="t", tshirt_size="XL", warn_msg=[])
        t_ours = best(ours)
        t_base, expected = once(lambda: baseline(df, []))
        for a, b in zip(ours(), expected):
            np.testing.assert_array_equal(a, b)
        t_vec = best(lambda: pd.to_datetime(df["t"], format="ISO8601"))
        ratio = t_ours / t_base
        worst = max(worst, ratio)
        label = repr(df["t"].iloc[0])
        print(f"  stamps like {label}: ours {t_ours:.3f} s, pandas + dateutil {t_base:.2f} s, "
              f"ratio {ratio:.4f} (target <= {TARGET}); pd.to_datetime alone {t_vec:.3f} s")
    if worst > TARGET:
        sys.exit(f"ratio {worst:.3f} above the target {TARGET}")


if __name__ == "__main__":
    main()
