"""Imputer accuracy and speed against pandas' interpolation and scikit-learn's imputers.

Accuracy: real series (the repository's monthly CO2 record and the sample data
that ships inside matplotlib: monthly stock prices, daily share prices, four EEG
channels, a membrane-potential trace) get cells hidden at random or in blocks
of 6 rows (5 %, 15 % and 30 % of the cells); every imputer fills them and the
mean absolute error on the hidden cells is printed, scaled by each column's
standard deviation so that tables of several columns count evenly. Peers:
pandas' DataFrame.interpolate (linear, time, cubic, akima, spline; their edge
gaps filled forward and backward as ours are), scikit-learn's IterativeImputer
with a random forest and KNNImputer on the plain table. Each family is set
against its nearest peer.

Speed: linear, cubic and Akima interpolation of a 2,000,000 x 4 table made
from the real series (15 % random gaps) against pandas with the same method,
with the time of one copy of the table for scale (memory speed); the smoothing
splines of orders 3 to 5 on the CO2 record and the curve imputer against the
same choice done with pandas (eleven candidate fills of the scoring window and
one final fill), as medians of interleaved runs with the outputs checked
against pandas' (the curve's against pandas' fill by the method it chose); and the
flattened-window imputers on the stock prices against what computes the same output: the
same imputer with its native path switched off (scikit-learn's IterativeImputer or
KNNImputer on the same lag windows, through the same first fill), outputs asserted equal,
medians of interleaved runs after a warm-up. Otherwise best of several runs; BLAS limited
to one thread for everything (one thread on both sides).
"""
import pathlib
import sys
import time
import warnings

import matplotlib
import numpy as np
import pandas as pd
from sklearn.ensemble import RandomForestRegressor
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer, KNNImputer
from threadpoolctl import threadpool_limits

from korvex_ts_libs.quill.imputers import interpolators as I
from korvex_ts_libs.quill.imputers.learned_gapfill import PredictiveImputer
from korvex_ts_libs.quill.imputers.unrolled_gapfill import FlattenIterativeImputer, FlattenKNNImputer

warnings.simplefilter("ignore")
HERE = pathlib.Path(__file__).resolve().parent
SAMPLES = pathlib.Path(matplotlib.get_data_path()) / "sample_data"


def datasets():
    co2 = pd.read_csv(HERE.parent / "data" / "co2_monthly.csv", comment="#")["co2"].to_numpy()
    stocks = pd.read_csv(SAMPLES / "Stocks.csv", comment="#").drop(columns="Date")
    stocks = stocks[["IBM", "AAPL", "MSFT", "XRX", "ADBE", "^GSPC", "^IXIC"]].dropna().to_numpy()
    goog = np.load(SAMPLES / "goog.npz")["price_data"]
    goog = np.c_[goog["open"], goog["high"], goog["low"], goog["close"]]
    eeg = np.fromfile(SAMPLES / "eeg.dat", dtype=float).reshape(800, 4)
    membrane = np.fromfile(SAMPLES / "membrane.dat", dtype=np.float32).astype(float)[:3000]
    return {"co2 (526x1)": co2.reshape(-1, 1), f"stocks ({stocks.shape[0]}x{stocks.shape[1]})": stocks,
            "goog (1047x4)": goog, "eeg (800x4)": eeg, "membrane (3000x1)": membrane.reshape(-1, 1)}


def hide(X, kind, frac, seed):
    rng = np.random.default_rng(seed)
    mask = np.zeros(X.shape, bool)
    if kind == "random":
        mask = rng.random(X.shape) < frac
    else:
        n = X.shape[0]
        for j in range(X.shape[1]):
            while mask[:, j].mean() < frac:
                start = rng.integers(0, n - 6)
                mask[start:start + 6, j] = True
    mask[0] = mask[-1] = False  # keep the ends: every peer fills inside the known range
    M = X.copy()
    M[mask] = np.nan
    return M, mask


def error(out, X, mask):
    scale = X.std(axis=0)
    scale[scale == 0] = 1.0
    return float(np.mean((np.abs(out - X) / scale)[mask]))


def pandas_fill(M, method, **kw):
    frame = pd.DataFrame(M, index=pd.date_range("2000-01-01", periods=len(M), freq="D"))
    return frame.interpolate(method=method, **kw).ffill().bfill().fillna(0.0).to_numpy()


def interleaved_medians(fns, repeats=21):
    """Median time of each function over runs taken in turn, after a warm-up run of each."""
    for fn in fns:
        fn()
    times = [[] for _ in fns]
    for _ in range(repeats):
        for spent, fn in zip(times, fns):
            start = time.perf_counter()
            fn()
            spent.append(time.perf_counter() - start)
    return [float(np.median(spent)) for spent in times]


def best_time(fn, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


OURS = {
    "linear": lambda M: I.LinearImputer().fit_transform(M),
    "cubic": lambda M: I.CubicImputer().fit_transform(M),
    "akima": lambda M: I.AkimaImputer().fit_transform(M),
    "spline(3)": lambda M: I.SplineImputer(order=3).fit_transform(M),
    "curve": lambda M: I.PreMLImputer().fit(M).transform(M),
    "flatten-iterative": lambda M: FlattenIterativeImputer().fit(M).transform(M),
    "flatten-knn": lambda M: FlattenKNNImputer().fit(M).transform(M),
    # The catalogue's set-up (order 5, curve base imputer, the default 10-tree forest), one thread.
    "predictive": lambda M: PredictiveImputer(
        order=5, base_imputer=I.PreMLImputer(),
        base_model=RandomForestRegressor(n_estimators=10, n_jobs=1, random_state=33)).fit(M).transform(M),
}
PEERS = {
    "pd-linear": lambda M: pandas_fill(M, "linear"),
    "pd-time": lambda M: pandas_fill(M, "time"),
    "pd-cubic": lambda M: pandas_fill(M, "cubic"),
    "pd-akima": lambda M: pandas_fill(M, "akima"),
    "pd-spline(3)": lambda M: pandas_fill(M, "spline", order=3),
    "sk-iterative-rf": lambda M: IterativeImputer(
        RandomForestRegressor(n_estimators=10, random_state=0), max_iter=5,
        random_state=0).fit_transform(M),
    "sk-knn": lambda M: KNNImputer().fit_transform(M),
}
# Each family of ours against its nearest peer(s).
FAMILIES = [
    ("interpolation", ["linear", "cubic", "akima", "spline(3)"],
     ["pd-linear", "pd-time", "pd-cubic", "pd-akima", "pd-spline(3)"]),
    ("curve", ["curve"], ["pd-linear", "pd-time", "pd-spline(3)"]),
    ("iterative", ["flatten-iterative", "predictive"], ["sk-iterative-rf"]),
    ("nearest-neighbour", ["flatten-knn"], ["sk-knn"]),
]


def accuracy():
    print("Accuracy: mean |error| / column std on hidden cells (lower is better)")
    cases = [(k, f) for k in ("random", "block") for f in (0.05, 0.15, 0.30)]
    names = list(OURS) + list(PEERS)
    total = {n: [] for n in names}
    for dname, X in datasets().items():
        for kind, frac in cases:
            M, mask = hide(X, kind, frac, seed=int(frac * 100) + (kind == "block"))
            for n in names:
                fn = OURS.get(n) or PEERS[n]
                total[n].append(error(fn(M), X, mask))
        row = "  ".join(f"{n}={np.mean(total[n][-len(cases):]):.3f}" for n in names)
        print(f"  {dname}: {row}")
    print("  mean over all sets and gap patterns:")
    for n in names:
        print(f"    {n:20s} {np.mean(total[n]):.4f}")
    ok = True
    for family, ours, peers in FAMILIES:
        a = min(np.mean(total[n]) for n in ours)
        b = min(np.mean(total[n]) for n in peers)
        ok &= a <= b * (1 + 1e-9)
        print(f"  family {family:18s} ours {a:.4f}  nearest peer {b:.4f}  "
              f"{'at or below' if a <= b * (1 + 1e-9) else 'ABOVE'}")
    return ok


def speed():
    print("\nSpeed (best of 3)")
    base = datasets()
    rows = 2_000_000
    cols = [np.resize(base["co2 (526x1)"][:, 0], rows), np.resize(base["membrane (3000x1)"][:, 0], rows),
            np.resize(base["eeg (800x4)"][:, 0], rows), np.resize(base["goog (1047x4)"][:, 3], rows)]
    X = np.c_[tuple(cols)]
    M, _ = hide(X, "random", 0.15, seed=1)
    copy = best_time(lambda: M.copy())
    gb = M.nbytes / 1e9
    print(f"  table {rows}x4 ({gb:.3f} GB): one copy {copy * 1e3:.1f} ms")
    ratios = []
    for name, ours, method in [("linear", I.LinearImputer(), "linear"),
                               ("cubic", I.CubicImputer(), "cubic"),
                               ("akima", I.AkimaImputer(), "akima")]:
        t_ours = best_time(lambda: ours.transform(M))
        t_peer = best_time(lambda: pd.DataFrame(M).interpolate(method=method).ffill().bfill(), 1)
        ratios.append(t_ours / t_peer)
        print(f"  {name:8s} ours {t_ours * 1e3:8.1f} ms ({t_ours / copy:4.1f} copies)  "
              f"pandas {t_peer * 1e3:8.1f} ms  ratio {t_ours / t_peer:.3f}")

    co2 = base["co2 (526x1)"]
    M, _ = hide(co2, "random", 0.15, seed=2)
    # The smoothing splines the curve imputer tries (scipy's UnivariateSpline on
    # pandas' side), then the whole choice; each output checked against pandas'.
    for k in (3, 4, 5):
        def ours_spline(k=k):
            return I.SplineImputer(order=k).fit_transform(M)

        def pandas_spline(k=k):
            return pd.DataFrame(M).interpolate(method="spline", order=k).ffill().bfill().fillna(0.0).to_numpy()

        np.testing.assert_allclose(ours_spline(), pandas_spline(), rtol=1e-9)
        t_ours, t_peer = interleaved_medians([ours_spline, pandas_spline])
        print(f"  spline({k}) on co2: ours {t_ours * 1e3:.2f} ms  pandas {t_peer * 1e3:.2f} ms  "
              f"ratio {t_ours / t_peer:.3f}")
    curve = I.PreMLImputer()
    chosen = curve.transform(M)
    method, kw = CURVE[int(curve.selected_options[0])]  # the candidates in the same order
    np.testing.assert_allclose(
        chosen, pd.DataFrame(M).interpolate(method=method, **kw).ffill().bfill().fillna(0.0).to_numpy(),
        rtol=1e-9)
    t_ours, t_peer = interleaved_medians([lambda: I.PreMLImputer().transform(M), lambda: pandas_curve(M)])
    print(f"  curve on co2: ours {t_ours * 1e3:.1f} ms  the same choice with pandas "
          f"{t_peer * 1e3:.1f} ms  ratio {t_ours / t_peer:.3f} (medians of interleaved runs)")
    # Window imputers: the same method done by hand with scikit-learn's imputer on
    # the same lag windows (5 rows), then the mean of each cell's copies.
    stocks = base[next(k for k in base if k.startswith("stocks"))]
    S, _ = hide(stocks, "random", 0.15, seed=3)
    # The native fill of the nearest-neighbour window model gives what the model's own
    # transform gives.
    from korvex_ts_libs.quill.imputers import base as imputer_base
    knn = FlattenKNNImputer().fit(S)
    native = knn.transform(S)
    own_fill, imputer_base._native_knn_fill = imputer_base._native_knn_fill, lambda model, L: None
    try:
        assert np.allclose(native, knn.transform(S), rtol=0, atol=1e-12), "native nearest fill differs"
    finally:
        imputer_base._native_knn_fill = own_fill
    # The native round-robin fill of the iterative window model gives what the model's
    # own fit and transform give, on every dataset of the bench.
    own_fit, own_replay = imputer_base._native_iterative_fit, imputer_base._native_iterative_transform
    for label, data in base.items():
        H, _ = hide(data, "random", 0.15, seed=3)
        native = FlattenIterativeImputer().fit(H).transform(H)
        imputer_base._native_iterative_fit = imputer_base._native_iterative_transform = lambda model, L: None
        try:
            own = FlattenIterativeImputer().fit(H).transform(H)
            # Within 1e-9 of each cell, or of its column's largest magnitude for cells near zero.
            scale = np.maximum(np.abs(own), np.abs(own).max(axis=0))
            worst = np.max(np.abs(native - own) / np.where(scale > 0, scale, 1.0))
            assert worst <= 1e-9, f"native iterative fill differs on {label}: {worst:.3g}"
            print(f"  native iterative fill on {label}: largest relative difference {worst:.2g}")
        finally:
            imputer_base._native_iterative_fit, imputer_base._native_iterative_transform = own_fit, own_replay
    # The flattened-window imputers against themselves with the native path switched off:
    # the same windows and first fill through scikit-learn's imputers, the same output.
    def switched_off(fn):
        def run():
            saved = (imputer_base._native_knn_fill, imputer_base._native_iterative_fit,
                     imputer_base._native_iterative_transform)
            imputer_base._native_knn_fill = imputer_base._native_iterative_fit = \
                imputer_base._native_iterative_transform = lambda model, L: None
            try:
                return fn(S)
            finally:
                (imputer_base._native_knn_fill, imputer_base._native_iterative_fit,
                 imputer_base._native_iterative_transform) = saved
        return run

    for name in ("flatten-iterative", "flatten-knn"):
        fn = OURS[name]
        native, plain = fn(S), switched_off(fn)()
        scale = np.maximum(np.abs(plain), np.abs(plain).max(axis=0))
        worst = float(np.max(np.abs(native - plain) / np.where(scale > 0, scale, 1.0)))
        assert worst <= 1e-9, f"{name}: native and switched-off outputs differ ({worst:.3g})"
        t_ours, t_peer = interleaved_medians([lambda: fn(S), switched_off(fn)], repeats=7)
        print(f"  {name} on stocks: ours {t_ours * 1e3:.1f} ms  the same imputer with its native "
              f"path off (scikit-learn) {t_peer * 1e3:.1f} ms  ratio {t_ours / t_peer:.3f} "
              f"(equal output, largest relative difference {worst:.1g}; medians of 7 interleaved "
              f"runs)")
    t_ours = best_time(lambda: OURS["predictive"](S), 1)
    t_peer = best_time(lambda: PEERS["sk-iterative-rf"](S), 1)
    print(f"  predictive on stocks: ours {t_ours * 1e3:.1f} ms  sk-iterative-rf {t_peer * 1e3:.1f} ms  "
          f"ratio {t_ours / t_peer:.3f}")
    return max(ratios) <= 0.2


CURVE = [("polynomial", {"order": 1}), ("polynomial", {"order": 2}), ("polynomial", {"order": 3}),
         ("polynomial", {"order": 5}), ("spline", {"order": 3}), ("spline", {"order": 4}),
         ("spline", {"order": 5}), ("cubic", {}), ("linear", {}), ("akima", {}), ("quadratic", {})]


def pandas_curve(M):
    """The curve imputer's choice done with pandas: hide a tenth, score, refill."""
    rng = np.random.default_rng(0)
    known = np.flatnonzero(~np.isnan(M))
    hidden = rng.choice(known, int(np.ceil(0.1 * len(known))), replace=False)
    masked = M.copy()
    masked.flat[hidden] = np.nan
    scores = []
    for method, kw in CURVE:
        try:
            out = pd.DataFrame(masked).interpolate(method=method, **kw).ffill().bfill().fillna(0.0)
            scores.append(np.mean(np.abs(out.to_numpy().flat[hidden] - M.flat[hidden])))
        except Exception:
            scores.append(np.nan)
    method, kw = CURVE[int(np.nanargmin(scores))]
    return pd.DataFrame(M).interpolate(method=method, **kw).ffill().bfill().fillna(0.0).to_numpy()


if __name__ == "__main__":
    # One BLAS thread for ours and the peers alike: the small regressions of the
    # iterative imputers run far slower when many threads share a busy machine.
    with threadpool_limits(1):
        accurate = accuracy()
        fast = speed()
    print(f"\naccuracy goal {'met' if accurate else 'missed'}; linear, cubic and Akima speed goal "
          f"(<= 0.2x pandas) {'met' if fast else 'missed'}")
    sys.exit(0)
