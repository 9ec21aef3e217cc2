"""Benchmark: the time-series engine's own timings, and Holt-Winters against a peer.

Runs the engine's timing program (built with the C++ tests, at build/native/engine/
engine_bench; KVX_BUILD names another build folder), which times a Holt-Winters fit
(n = 10k, m = 24), a model copy, the season selector (n = 100k) and series filling,
and writes its series and 48-step forecasts. The same one-model fits by the single-model
peers, on the same series: statsmodels' ExponentialSmoothing and statsforecast's
HoltWinters (additive and multiplicative; it has no damped form), each warmed up by one fit
first, then the median of five; the time ratio engine/peer and the sMAPE of both are
printed (outputs differ: each fits its own parameters). One thread everywhere: the engine
program runs on one, the peers' BLAS is limited to one through threadpoolctl and
statsforecast's numba code runs a fit on one. A missing peer is skipped with a message.

Run from the repository root:  .venv/bin/python bench/bench_engine.py
"""
import os
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BINARY = os.path.join(ROOT, os.environ.get("KVX_BUILD", "build"), "native", "engine", "engine_bench")
N, M, HORIZON = 10000, 24, 48


def smape(forecast, actual):
    return float(np.mean(200.0 * np.abs(forecast - actual) / (np.abs(forecast) + np.abs(actual))))


def main():
    if not os.path.exists(BINARY):
        sys.exit(f"engine timing program not built: {BINARY} (configure with -DKVX_NATIVE_TESTS=ON)")
    with tempfile.TemporaryDirectory() as tmp:
        run = subprocess.run([BINARY, tmp], capture_output=True, text=True, check=True)
        print(run.stdout, end="")
        times = {}
        for line in run.stdout.splitlines():
            if line.startswith("hw fit"):
                parts = line.split()
                name = " ".join(parts[4:parts.index("ms") - 1])
                times[name] = float(parts[parts.index("ms") - 1])
        y = np.loadtxt(os.path.join(tmp, "engine_hw_series.csv"), skiprows=1)
        rows = np.genfromtxt(os.path.join(tmp, "engine_hw_forecasts.csv"), delimiter=",", skip_header=1,
                             dtype=None, encoding="utf-8")
    engine = {}
    for variant, h, f in rows:
        engine.setdefault(variant, []).append(f)
    train, test = y[:N], y[N:N + HORIZON]
    fill_peers(run.stdout)
    from threadpoolctl import threadpool_limits

    with threadpool_limits(1):
        rows = [(name, peer) + timed(fit, train) for name, peer, fit in hw_peers()]
    print(f"\n{'variant':<18}{'peer':<34}{'engine ms':>10}{'peer ms':>10}{'engine/peer':>12}"
          f"{'sMAPE engine':>14}{'sMAPE peer':>12}")
    for name, peer, peer_ms, forecast in rows:
        ours = smape(np.asarray(engine[name]), test)
        print(f"{name:<18}{peer:<34}{times[name]:>10.1f}{peer_ms:>10.1f}"
              f"{times[name] / peer_ms:>12.3f}{ours:>13.3f}%{smape(forecast, test):>11.3f}%")


def hw_peers():
    """(variant, peer, fit(train) -> 48-step forecast) for every installed single-model peer."""
    found = []
    try:
        from statsmodels.tsa.holtwinters import ExponentialSmoothing
    except ImportError:
        print("statsmodels not installed: its peer is skipped")
    else:
        settings = {"additive": dict(trend="add", seasonal="add"),
                    "additive damped": dict(trend="add", seasonal="add", damped_trend=True),
                    "multiplicative": dict(trend="add", seasonal="mul")}
        for name, kw in settings.items():
            found.append((name, "statsmodels ExponentialSmoothing",
                          lambda train, kw=kw: ExponentialSmoothing(
                              train, seasonal_periods=M, **kw).fit().forecast(HORIZON)))
    try:
        from statsforecast.models import HoltWinters
    except ImportError:
        print("statsforecast not installed: its peer is skipped")
    else:
        for name, error in (("additive", "A"), ("multiplicative", "M")):
            found.append((name, "statsforecast HoltWinters",
                          lambda train, error=error: HoltWinters(
                              season_length=M, error_type=error).fit(train).predict(HORIZON)["mean"]))
    return found


def timed(fit, train):
    """(median ms of five fits after a warm-up fit, the forecast)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        forecast = fit(train)
        spent = []
        for _ in range(5):
            start = time.perf_counter()
            forecast = fit(train)
            spent.append(1000.0 * (time.perf_counter() - start))
    return float(np.median(spent)), np.asarray(forecast, dtype=float)


def fill_peers(output):
    """pandas on the fill workload of the timing program (1M values, every fifth missing)."""
    try:
        import pandas as pd
    except ImportError:
        print("pandas not installed: fill comparison skipped")
        return
    ours = {}
    for line in output.splitlines():
        if line.startswith("fill "):
            parts = line.split()
            ours[parts[1]] = float(parts[-2])
    i = np.arange(1_000_000, dtype=float)
    values = np.sin(0.01 * i)
    values[2::5] = np.nan
    series = pd.Series(values, index=i)
    peers = {"linear": lambda: series.interpolate(method="index", limit_direction="both"),
             "prev": lambda: series.ffill()}
    print(f"\n{'fill':<10}{'engine ms':>11}{'pandas ms':>11}{'ratio':>8}")
    for name, call in peers.items():
        spent = []
        for _ in range(5):
            start = time.perf_counter()
            call()
            spent.append(1000.0 * (time.perf_counter() - start))
        peer_ms = float(np.median(spent))
        print(f"{name:<10}{ours[name]:>11.1f}{peer_ms:>11.1f}{peer_ms / ours[name]:>7.1f}x")


if __name__ == "__main__":
    main()
