"""Windowed transformed-target regressor against recursive reduction
forecasters with the same regressor and lags.

Series: data/co2_monthly.csv (Mauna Loa CO2, 526 months) and a synthetic
random walk with a season of ROWS values. Every method forecasts HORIZON steps
after the series with a one-step Ridge regression on the last LAGS values,
fed its own predictions (the recursive strategy):

* KorvexWindowTransformedTargetRegressor with the pipeline
  SmallDataWindowTransformer(LAGS) -> SimpleImputer -> Ridge;
* skforecast's ForecasterRecursive(Ridge, lags=LAGS);
* sktime's make_reduction(Ridge, window_length=LAGS, strategy="recursive").

Every method does the same work: a Ridge fit on the lag rows and a recursive
forecast. The windowed regressor learns from every row with a known next value,
its first LAGS - 1 rows with the lags that reach before the series filled by the
imputer; the peers leave those rows out, so the work differs by LAGS - 1 rows of
the fit and the forecasts differ (on the short, trending CO2 series by about a
tenth of its standard deviation). Our forecast must equal a direct scikit-learn
fit on our rows, rolled forward, to TOLERANCE times the series' standard
deviation (the run stops otherwise); the peers' difference is printed. Time is the median of REPEATS interleaved runs of fit + forecast
(one warm-up run each first); the ratio is ours over the peer's (the goal is
0.7 or less).

Run from the repository root with the peers on the path:
    PYTHONPATH=src:/work/wt/benchpeers:/work/wt/mkavo-peers .venv/bin/python \
        bench/bench_window_regressor.py
"""
import os
import time
import warnings

import numpy as np
from sklearn.impute import SimpleImputer
from sklearn.linear_model import Ridge
from sklearn.pipeline import make_pipeline
from threadpoolctl import threadpool_limits

from korvex_ts_libs.sklearn.compact_lag_shapers import SmallDataWindowTransformer
from korvex_ts_libs.sklearn.lagged_goal_estimators import KorvexWindowTransformedTargetRegressor

LAGS, HORIZON, ROWS, REPEATS = 12, 24, 20000, 31
TOLERANCE = 1e-9
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "co2_monthly.csv")


def interleaved(runs):
    """Median seconds of each named run and its forecast, the runs taking turns."""
    out = {name: np.asarray(fn(), float).ravel() for name, fn in runs.items()}  # warm-up
    times = {name: [] for name in runs}
    for _ in range(REPEATS):
        for name, fn in runs.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: (float(np.median(t)), out[name]) for name, t in times.items()}


def ours(y):
    r = KorvexWindowTransformedTargetRegressor(
        feature_columns=[0], target_columns=[0], lookback_window=LAGS,
        prediction_horizon=HORIZON,
        regressor=make_pipeline(SmallDataWindowTransformer(lookback_window=LAGS),
                                SimpleImputer(), Ridge(alpha=1.0)))
    return r.fit(y.reshape(-1, 1)).predict()


def reference(y):
    """The regressor's rows fitted by scikit-learn directly, rolled forward."""
    window = SmallDataWindowTransformer(lookback_window=LAGS)
    model = make_pipeline(SimpleImputer(), Ridge(alpha=1.0))
    model.fit(window.transform(y.reshape(-1, 1))[:-1], y[1:])
    path = list(y[-LAGS - 1:])
    for _ in range(HORIZON):
        last = window.transform(np.asarray(path).reshape(-1, 1))[-1:]
        path.append(float(model.predict(last)[0]))
    return np.asarray(path[LAGS + 1:])


def skforecast_run(y):
    import pandas as pd
    from skforecast.recursive import ForecasterRecursive
    f = ForecasterRecursive(Ridge(alpha=1.0), lags=LAGS)
    f.fit(y=pd.Series(y))
    return f.predict(steps=HORIZON).to_numpy()


def sktime_run(y):
    import pandas as pd
    from sktime.forecasting.compose import make_reduction
    f = make_reduction(Ridge(alpha=1.0), window_length=LAGS, strategy="recursive")
    f.fit(pd.Series(y))
    return f.predict(fh=np.arange(1, HORIZON + 1)).to_numpy()


def series():
    co2 = np.genfromtxt(DATA, delimiter=",", comments="#", skip_header=2, usecols=1)
    rng = np.random.default_rng(0)
    t = np.arange(ROWS)
    walk = np.cumsum(rng.normal(size=ROWS)) + 5 * np.sin(2 * np.pi * t / 12)
    return [("co2 monthly", co2[np.isfinite(co2)]), (f"random walk {ROWS}", walk)]


def main():
    peers = {"skforecast": skforecast_run, "sktime": sktime_run}
    with threadpool_limits(1), warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, y in series():
            runs = {"ours": lambda: ours(y)}
            for peer, run in peers.items():
                try:
                    run(y)
                except ImportError as e:
                    print(f"  {peer} is missing ({e}): skipped")
                    continue
                runs[peer] = lambda run=run: run(y)
            res = interleaved(runs)
            t_ours, f_ours = res.pop("ours")
            print(f"{name}: windowed regressor {t_ours * 1000:.2f} ms")
            if not np.max(np.abs(reference(y) - f_ours)) / np.std(y) <= TOLERANCE:
                raise SystemExit("the windowed regressor's forecast differs from its reference")
            for peer, (t_peer, f_peer) in res.items():
                diff = np.max(np.abs(f_peer - f_ours)) / np.std(y)
                print(f"  {peer:10s} {t_peer * 1000:8.2f} ms   ratio {t_ours / t_peer:.2f}   "
                      f"largest forecast difference {diff:.2e} x std")


if __name__ == "__main__":
    main()
