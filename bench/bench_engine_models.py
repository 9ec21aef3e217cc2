"""Benchmark: engine models through the Python package against statistical peers.

Prints, through the real context of korvex_ts_libs.deps.corvid:
- model copy: pickle round trip of a fitted seasonal Holt-Winters wrapper (goal <= 20 us),
- one-observation update time,
- fit + forecast time and MASE on real series, rolling origin (three origins, horizon h),
  against statsforecast (HoltWinters, AutoETS, AutoARIMA, AutoTBATS) and statsmodels
  (ExponentialSmoothing); then the like-for-like time ratios: the engine's one Holt-Winters
  model against the single-model peers (statsforecast's HoltWinters, statsmodels'
  ExponentialSmoothing), and AutoETS, which searches many model forms, only beside the
  engine's automatic selection. Outputs differ (each fits its own parameters), so MASE is
  reported beside each time. Everything on one thread (the BLAS limited through
  threadpoolctl; the peers' numba code runs one fit on one thread); every method is run
  once on a short series before timing, so compiling is not timed;
- season detection: a confusion table over known-period real series, white noise and
  random walks.

Real series: data/co2_monthly.csv and the datasets shipped inside statsmodels (co2,
sunspots, elnino, nile, macrodata); nothing is downloaded. Peers are optional: a missing
one is skipped with a message. Install them outside the project's environment, e.g.
    pip install --target /path/peers -c <(tools/deps.py constraints) statsforecast statsmodels
and run with PYTHONPATH=src:/path/peers.

Run from the repository root:  PYTHONPATH=src .venv/bin/python bench/bench_engine_models.py
"""
import math
import os
import pickle
import time
import warnings

import numpy as np

from korvex_ts_libs.deps.corvid import _get_context
from korvex_ts_libs.deps.corvid.data_structures.forecasting.ForecastingModel import ForecastingModel

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CTX = _get_context()
TREE = CTX.packages.chronoseq


# ---------------------------------------------------------------------------
# Series

def real_series():
    """name -> (values, season length, horizon)."""
    out = {}
    co2 = np.genfromtxt(os.path.join(ROOT, "data", "co2_monthly.csv"), delimiter=",", skip_header=2,
                        usecols=1)
    out["co2 monthly (data/)"] = (co2, 12, 24)
    try:
        import statsmodels.datasets as ds
    except ImportError:
        print("statsmodels not installed: only data/co2_monthly.csv is used")
        return out
    weekly = ds.co2.load_pandas().data["co2"]
    monthly = weekly.resample("MS").mean().interpolate().to_numpy()
    out["co2 (statsmodels, monthly)"] = (monthly, 12, 24)
    out["sunspots (yearly)"] = (ds.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(float), 11, 11)
    elnino = ds.elnino.load_pandas().data.drop(columns=["YEAR"]).to_numpy(float).ravel()
    out["elnino (monthly)"] = (elnino, 12, 24)
    out["nile (yearly)"] = (ds.nile.load_pandas().data["volume"].to_numpy(float), 1, 10)
    out["macrodata realgdp (quarterly)"] = (
        ds.macrodata.load_pandas().data["realgdp"].to_numpy(float), 4, 8)
    return out


def mase(forecast, actual, train, m):
    lag = m if m > 1 and len(train) > m else 1
    scale = np.mean(np.abs(train[lag:] - train[:-lag]))
    return float(np.mean(np.abs(np.asarray(forecast) - actual)) / scale)


# ---------------------------------------------------------------------------
# Forecasters: name -> fit_forecast(train, m, h) -> h values

def engine_model(algorithm, train):
    model = ForecastingModel(CTX, algorithm)
    model.update_model(list(range(len(train))), train.tolist())
    return model


def engine_forecast(model, h):
    last = model.last_time_updated
    return [model.forecast_at(last + k) for k in range(1, h + 1)]


def engine_hw(train, m, h):
    builder = TREE.forecasting.algorithms.HW.HWSAlgorithmBuilder()
    builder.setSamplesPerSeason(m if m > 1 else 0).setTrainingSampleCount(len(train))
    builder.setForcedInitialization(True)
    return engine_forecast(engine_model(builder.build(), train), h)


def engine_hw_damped(train, m, h):
    builder = TREE.forecasting.algorithms.HW.HWSAlgorithmBuilder()
    builder.setSamplesPerSeason(m if m > 1 else 0).setTrainingSampleCount(len(train))
    builder.setForcedInitialization(True).setDamped(True)
    return engine_forecast(engine_model(builder.build(), train), h)


def engine_arima(train, m, h):
    algorithm = TREE.forecasting.algorithms.arima.RegularARIMAAlgorithm(
        1, True, False, -1, 0, -1, -1, 0, -1)
    return engine_forecast(engine_model(algorithm, train), h)


def engine_bats(train, m, h):
    return engine_forecast(engine_model(TREE.forecasting.algorithms.BATS.BATSAlgorithm(0, False), train), h)


def engine_auto(train, m, h):
    algorithm = TREE.forecasting.algorithms.selecting.RegularDynamicSelectionAlgorithm(10, -1)
    return engine_forecast(engine_model(algorithm, train), h)


# As the forecaster calls the models: Holt-Winters with the detected season and a training
# sample count of max(8, 2 x season) (a quarter of the series, 8..200, without a season),
# dynamic selection with the BATS training size.

def forecaster_sizes(train):
    found = sorted(CTX.packages.chronoseq.forecasting.util.RegularFFTPeriodPicker(0.0, 0)
                   .getMultiSeasonLength(2, train))
    per = found[-1] if found else -1
    n = len(train)
    samples = max(2 * int(per), 8) if per != -1 else min(max(int(n * 0.25), 8), 200)
    cap = 1000 if len(found) >= 2 else 2200
    bats = n if n <= cap else max(min(2 * per if 2 * per < n else per, min(n, cap + int(n / math.log(n)))), cap)
    return samples, max(bats, 8)


def engine_hw_forecaster(train, m, h):
    samples, _ = forecaster_sizes(train)
    builder = TREE.forecasting.algorithms.HW.HWSAlgorithmBuilder()
    builder.setPeriodPicker(TREE.forecasting.util.RegularFFTPeriodPicker(0.0, 0))
    builder.setTrainingSampleCount(samples).setForcedInitialization(True)
    return engine_forecast(engine_model(builder.build(), train), h)


def engine_auto_forecaster(train, m, h):
    _, bats = forecaster_sizes(train)
    algorithm = TREE.forecasting.algorithms.selecting.RegularDynamicSelectionAlgorithm(2, bats)
    return engine_forecast(engine_model(algorithm, train), h)


def peers():
    found = {}
    try:
        from statsforecast.models import AutoARIMA, AutoETS, HoltWinters

        def sf_ets(train, m, h):
            return AutoETS(season_length=max(m, 1)).fit(train).predict(h)["mean"]

        def sf_arima(train, m, h):
            return AutoARIMA(season_length=max(m, 1)).fit(train).predict(h)["mean"]

        def sf_hw(train, m, h):
            return HoltWinters(season_length=max(m, 1), error_type="A").fit(train).predict(h)["mean"]

        def sf_arima_plain(train, m, h):
            # The engine's ARIMA has no seasonal part: this is its like-for-like peer.
            return AutoARIMA(season_length=1).fit(train).predict(h)["mean"]

        found["statsforecast AutoETS"] = sf_ets
        found["statsforecast HoltWinters"] = sf_hw
        found["statsforecast AutoARIMA"] = sf_arima
        found["statsforecast AutoARIMA (m=1)"] = sf_arima_plain
    except ImportError:
        print("statsforecast not installed: skipped")
    try:
        from statsforecast.models import AutoTBATS

        def sf_tbats(train, m, h):
            return AutoTBATS(season_length=max(m, 1), use_boxcox=False).fit(train).predict(h)["mean"]

        found["statsforecast AutoTBATS"] = sf_tbats
    except ImportError:
        print("statsforecast not installed: skipped")
    try:
        from statsmodels.tsa.holtwinters import ExponentialSmoothing

        def sm_hw(train, m, h):
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                if m > 1:
                    fit = ExponentialSmoothing(train, trend="add", seasonal="add",
                                               seasonal_periods=m).fit()
                else:
                    fit = ExponentialSmoothing(train, trend="add").fit()
            return fit.forecast(h)

        found["statsmodels HW"] = sm_hw
    except ImportError:
        print("statsmodels not installed: skipped")
    return found


# ---------------------------------------------------------------------------
# Sections

def copy_and_update():
    t = np.arange(2000)
    y = 50 + 0.01 * t + 5 * np.sin(2 * np.pi * t / 24) + np.random.default_rng(0).standard_normal(2000)
    builder = TREE.forecasting.algorithms.HW.HWSAlgorithmBuilder().setSamplesPerSeason(24)
    model = engine_model(builder.setForcedInitialization(True).build(), y)
    n = 20000
    spent = []
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(n):
            pickle.loads(pickle.dumps(model))
        spent.append((time.perf_counter() - start) / n * 1e6)
    blob = len(model._j_fm.to_blob())
    print(f"model copy, pickle round trip of a seasonal HW wrapper (m = 24, {blob}-byte blob): "
          f"{np.median(spent):.2f} us (goal <= 20 us)")
    spent = []
    handle = model._j_fm
    for _ in range(5):
        start = time.perf_counter()
        for _ in range(n):
            handle.copy()
        spent.append((time.perf_counter() - start) / n * 1e6)
    print(f"model copy, handle.copy() (no blob): {np.median(spent):.2f} us")
    copy = pickle.loads(pickle.dumps(model))
    last = copy.last_time_updated
    spent = []
    for r in range(5):
        start = time.perf_counter()
        for k in range(n):
            copy.update_model(last + 1 + r * n + k, 50.0)
        spent.append((time.perf_counter() - start) / n * 1e6)
    print(f"one-observation update through the wrapper: {np.median(spent):.3f} us")
    spent = []
    last = copy.last_time_updated
    for r in range(5):
        start = time.perf_counter()
        for k in range(n):
            copy.forecast_at(last + 1 + k % 24)
        spent.append((time.perf_counter() - start) / n * 1e6)
    print(f"forecast_at through the wrapper: {np.median(spent):.3f} us")


def accuracy():
    series = real_series()
    methods = {"engine HW": engine_hw, "engine HW damped": engine_hw_damped,
               "engine ARIMA (auto)": engine_arima, "engine BATS": engine_bats,
               "engine auto": engine_auto, "engine HW (forecaster sizes)": engine_hw_forecaster,
               "engine auto (forecaster sizes)": engine_auto_forecaster}
    methods.update(peers())
    # Warm-up (JIT compilation of peers) outside the timings.
    warm = series["co2 monthly (data/)"][0][:120]
    for fn in methods.values():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fn(warm, 12, 12)
    print(f"\n{'series':<32}{'method':<26}{'MASE':>8}{'fit+forecast ms':>17}")
    totals = {}
    per_series = {}  # method -> series -> (MASE, median ms)
    for name, (y, m, h) in series.items():
        for method, fn in methods.items():
            scores, spent = [], []
            for origin in (len(y) - 3 * h, len(y) - 2 * h, len(y) - h):
                train, test = y[:origin], y[origin:origin + h]
                start = time.perf_counter()
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    try:
                        forecast = np.asarray(fn(train, m, h), dtype=float)
                    except Exception as e:  # a peer failing on a series is reported, not fatal
                        print(f"{name:<32}{method:<26} failed: {type(e).__name__}: {e}")
                        break
                spent.append(1000 * (time.perf_counter() - start))
                scores.append(mase(forecast, test, train, m))
            else:
                score = float(np.mean(scores))
                totals.setdefault(method, []).append(score)
                per_series.setdefault(method, {})[name] = (score, float(np.median(spent)))
                print(f"{name:<32}{method:<26}{score:>8.3f}{np.median(spent):>17.1f}")
    print("\nMASE over the series, geometric and arithmetic mean (lower is better):")
    for method, scores in sorted(totals.items(), key=lambda kv: np.mean(np.log(kv[1]))):
        print(f"  {method:<32}{math.exp(np.mean(np.log(scores))):>8.3f}{np.mean(scores):>8.3f}"
              f"  ({len(scores)} series)")
    print("\nLike for like: time of fit + forecast summed over the series both ran, one thread "
          "each; geometric mean MASE beside")
    for ours, peer in LIKE_FOR_LIKE:
        if ours not in per_series or peer not in per_series:
            continue
        common = [n for n in per_series[ours] if n in per_series[peer]]
        t_ours = sum(per_series[ours][n][1] for n in common)
        t_peer = sum(per_series[peer][n][1] for n in common)
        g = lambda m: math.exp(np.mean([math.log(per_series[m][n][0]) for n in common]))
        print(f"  {ours:<20} vs {peer:<28} time ratio {t_ours / t_peer:6.3f}   MASE "
              f"{g(ours):.3f} vs {g(peer):.3f}   ({len(common)} series)")


# One model against single-model peers; the automatic selection against the peer that
# searches many model forms.
LIKE_FOR_LIKE = [("engine HW", "statsforecast HoltWinters"), ("engine HW", "statsmodels HW"),
                 ("engine auto", "statsforecast AutoETS")]


def season_detection():
    selector = TREE.forecasting.util.RegularFFTPeriodPicker(5.0, 0)
    rng = np.random.default_rng(11)
    cases = []  # (class, expected period or -1, values)
    for name, (y, m, _) in real_series().items():
        if m > 1:
            cases.append((f"real, known period ({name})", m, y))
    for period in (7, 12, 24, 52):
        for _ in range(25):
            n = period * 10
            t = np.arange(n)
            y = np.sin(2 * np.pi * t / period + rng.uniform(0, 6)) + 0.5 * rng.standard_normal(n)
            cases.append((f"noisy sinusoid, period {period}", period, y))
    for _ in range(100):
        cases.append(("white noise", -1, rng.standard_normal(int(rng.integers(50, 2000)))))
    for _ in range(100):
        cases.append(("random walk", -1, rng.standard_normal(int(rng.integers(50, 2000))).cumsum()))
    table = {}
    spent = []
    for label, expected, y in cases:
        start = time.perf_counter()
        found = selector.getSeasonLength(y)
        spent.append(time.perf_counter() - start)
        if expected == -1:
            outcome = "none" if found == -1 else "a period"
        else:
            close = abs(found - expected) <= max(1, round(0.1 * expected))
            outcome = "right period" if close else ("none" if found == -1 else "wrong period")
        row = table.setdefault(label, {})
        row[outcome] = row.get(outcome, 0) + 1
        if label.startswith("real"):
            row["found"] = found
    print(f"\n{'season detection':<58}{'right':>7}{'wrong':>7}{'none':>6}{'a period':>10}")
    for label, row in table.items():
        extra = f"  (found {row['found']})" if "found" in row else ""
        print(f"{label:<58}{row.get('right period', 0):>7}{row.get('wrong period', 0):>7}"
              f"{row.get('none', 0):>6}{row.get('a period', 0):>10}{extra}")
    print(f"selector time per series: median {1e3 * np.median(spent):.3f} ms")


def main():
    from threadpoolctl import threadpool_limits

    with threadpool_limits(1):
        copy_and_update()
        accuracy()
        season_detection()


if __name__ == "__main__":
    main()
