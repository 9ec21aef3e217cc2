"""Benchmark: the statistical forecaster (korvex_ts_libs.meridex.meridex_forecasters).

Prints
- per target column, fit + predict time and MASE on real series, rolling origin (three
  origins, horizon h), for the forecaster's model families against statsforecast models of
  the same families (Holt-Winters / ETS, ARIMA, BATS-like TBATS); the geometric mean of
  MASE over the series, and the ratio of the median times (goal: <= 1.0x the peer's time,
  MASE at or below it);
- prediction on a fitted forecaster, which copies its models for every call that brings
  new rows, against the engine's own forecast of the same ticks (goal: <= 2x).

Real series: data/co2_monthly.csv and the datasets shipped inside statsmodels; nothing is
downloaded. Peers are optional (a missing one is skipped). Install them outside the
project's environment and run with
    PYTHONPATH=src:/path/peers .venv/bin/python bench/bench_meridex.py
"""
import importlib.util
import math
import os
import sys
import time
import types
import warnings

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_GAPFILL = "korvex_ts_libs.utils.gapfill_assist"
if importlib.util.find_spec(_GAPFILL) is None:  # until the gap-filling helpers are built
    sys.modules[_GAPFILL] = types.ModuleType(_GAPFILL)

from korvex_ts_libs.meridex.meridex_forecasters import MeridexForecaster  # noqa: E402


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
    out["sunspots (yearly)"] = (ds.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(float), 11, 11)
    elnino = ds.elnino.load_pandas().data.drop(columns=["YEAR"]).to_numpy(float).ravel()
    out["elnino (monthly)"] = (elnino, 12, 24)
    out["nile (yearly)"] = (ds.nile.load_pandas().data["volume"].to_numpy(float), 1, 10)
    out["macrodata realgdp (quarterly)"] = (
        ds.macrodata.load_pandas().data["realgdp"].to_numpy(float), 4, 8)
    out["macrodata cpi (quarterly)"] = (ds.macrodata.load_pandas().data["cpi"].to_numpy(float), 4, 8)
    return out


def mase(forecast, actual, train, m):
    lag = m if m > 1 and len(train) > m else 1
    scale = np.mean(np.abs(train[lag:] - train[:-lag]))
    return float(np.mean(np.abs(np.asarray(forecast) - actual)) / scale)


def ours(**options):
    def run(train, m, h):
        f = MeridexForecaster(log_transform=False, prediction_horizon=h, **options)
        return f.fit(train.reshape(-1, 1)).predict()[:, 0]
    return run


FAMILIES = {
    "Holt-Winters": ours(algorithm="hw", min_training_data=0.99),
    "ARIMA": ours(algorithm="arima", use_full_error_history=True, force_model=False, min_training_data=-1),
    "BATS": ours(algorithm="bats", training_sample_size=0.25, box_cox_transform=False),
    "automatic": ours(algorithm="autoforecaster"),
}


def peers():
    found = {}
    try:
        from statsforecast.models import AutoARIMA, AutoETS, AutoTBATS
    except ImportError:
        print("statsforecast not installed: no peers")
        return found
    found["Holt-Winters"] = ("statsforecast AutoETS",
                             lambda y, m, h: AutoETS(season_length=max(m, 1)).fit(y).predict(h)["mean"])
    found["ARIMA"] = ("statsforecast AutoARIMA",
                      lambda y, m, h: AutoARIMA(season_length=max(m, 1)).fit(y).predict(h)["mean"])
    found["BATS"] = ("statsforecast AutoTBATS",
                     lambda y, m, h: AutoTBATS(season_length=max(m, 1), use_trend=None,
                                               use_damped_trend=None).fit(y).predict(h)["mean"])
    found["automatic"] = ("statsforecast AutoETS",
                          lambda y, m, h: AutoETS(season_length=max(m, 1)).fit(y).predict(h)["mean"])
    return found


def evaluate(fn, y, m, h):
    scores, spent = [], []
    for origin in (len(y) - 3 * h, len(y) - 2 * h, len(y) - h):
        train, test = y[:origin], y[origin:origin + h]
        start = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            forecast = np.asarray(fn(train, m, h), dtype=float)
        spent.append(time.perf_counter() - start)
        scores.append(mase(forecast, test, train, m))
    return float(np.mean(scores)), float(np.median(spent))


def accuracy():
    series = real_series()
    rivals = peers()
    warm = series["co2 monthly (data/)"][0][:120]
    for fn in list(FAMILIES.values()) + [fn for _, fn in rivals.values()]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fn(warm, 12, 12)
    print(f"\n{'series':<30}{'family':<14}{'ours MASE':>10}{'ms':>9}{'peer MASE':>11}{'ms':>9}")
    summary = {}
    for name, (y, m, h) in series.items():
        for family, fn in FAMILIES.items():
            score, seconds = evaluate(fn, y, m, h)
            row = summary.setdefault(family, {"ours": [], "t_ours": [], "peer": [], "t_peer": []})
            row["ours"].append(score)
            row["t_ours"].append(seconds)
            line = f"{name:<30}{family:<14}{score:>10.3f}{1000 * seconds:>9.1f}"
            if family in rivals:
                try:
                    p_score, p_seconds = evaluate(rivals[family][1], y, m, h)
                    row["peer"].append(p_score)
                    row["t_peer"].append(p_seconds)
                    line += f"{p_score:>11.3f}{1000 * p_seconds:>9.1f}"
                except Exception as exc:  # a peer failing on a series is reported
                    line += f"   peer failed: {type(exc).__name__}"
            print(line)
    print(f"\n{'family':<14}{'peer':<26}{'gmean MASE ours':>16}{'peer':>8}{'time ours/peer':>16}")
    for family, row in summary.items():
        gm = math.exp(np.mean(np.log(row["ours"])))
        if row["peer"] and len(row["peer"]) == len(row["ours"]):
            gp = math.exp(np.mean(np.log(row["peer"])))
            ratio = sum(row["t_ours"]) / sum(row["t_peer"])
            print(f"{family:<14}{rivals[family][0]:<26}{gm:>16.3f}{gp:>8.3f}{ratio:>15.2f}x")
        else:
            print(f"{family:<14}{'-':<26}{gm:>16.3f}")


def best_of(fn, repeat=7, number=200):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        for _ in range(number):
            fn()
        times.append((time.perf_counter() - start) / number)
    return min(times)


def prediction_overhead():
    y = real_series()["co2 monthly (data/)"][0]
    h = 24
    X = y[:-12].reshape(-1, 1)
    rows = y[-12:].reshape(-1, 1)
    f = MeridexForecaster(algorithm="hw", min_training_data=0.99, log_transform=False,
                          prediction_horizon=h).fit(X)
    handle = f.model[0]._j_fm
    last, step = handle.last_time_updated, handle.average_interval

    def engine_forecast():
        return [handle.forecast_at(last + step * k) for k in range(1, h + 1)]

    def engine_update_forecast():
        c = handle.copy()
        for k, v in enumerate(rows[:, 0].tolist()):
            c.update_model(last + 1 + k, v)
        return [c.forecast_at(last + 12 + step * k) for k in range(1, h + 1)]

    t_engine = best_of(engine_forecast)
    t_predict = best_of(lambda: f.predict())
    t_engine_rows = best_of(engine_update_forecast)
    t_predict_rows = best_of(lambda: f.predict(rows))
    print(f"\nprediction on a fitted forecaster (co2, horizon {h}):")
    print(f"  after the training data: predict {1e6 * t_predict:8.1f} us, engine {1e6 * t_engine:8.1f} us"
          f"  ({t_predict / t_engine:.2f}x)")
    print(f"  after 12 new rows:       predict {1e6 * t_predict_rows:8.1f} us, engine copy+update+forecast "
          f"{1e6 * t_engine_rows:8.1f} us  ({t_predict_rows / t_engine_rows:.2f}x)")


def main():
    accuracy()
    prediction_overhead()


if __name__ == "__main__":
    main()
