"""Benchmark: the statistical forecaster (korvex_ts_libs.meridex.meridex_forecasters).

Prints
- per target column, fit + predict time and MASE on real series, rolling origin (three
  origins, horizon h), for the forecaster's model families against peers of the same
  family: the one Holt-Winters model against the single-model peers (statsforecast's
  HoltWinters, statsmodels' ExponentialSmoothing), ARIMA against AutoARIMA, BATS against
  AutoTBATS, and the automatic selection against AutoETS (which searches many model forms,
  so it stands only beside the automatic family); the geometric mean of MASE over the
  series, and the ratio of the times (goal: <= 1.0x the peer's time, MASE at or below it).
  Outputs differ (each fits its own parameters), so MASE is the quality measure. One
  thread everywhere (the BLAS limited through threadpoolctl; the peers' numba code runs
  one fit on one thread); every method runs once on a short series before timing;
- prediction on a fitted forecaster, which copies its models for every call that brings
  new rows, against the engine's own forecast of the same ticks (goal: <= 2x).

Real series: data/co2_monthly.csv and the datasets shipped inside statsmodels; nothing is
downloaded. Peers are optional (a missing one is skipped); `make bench` installs them into
the benchmark environment. Run from the repository root:
    PYTHONPATH=src .venv/bin/python bench/bench_meridex.py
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
    """family -> [(peer name, fn)]."""
    found = {}
    try:
        from statsforecast.models import AutoARIMA, AutoETS, AutoTBATS, HoltWinters
    except ImportError:
        print("statsforecast not installed: its peers are skipped")
    else:
        found.setdefault("Holt-Winters", []).append((
            "statsforecast HoltWinters",
            lambda y, m, h: HoltWinters(season_length=max(m, 1), error_type="A").fit(y).predict(h)["mean"]))
        found["ARIMA"] = [("statsforecast AutoARIMA",
                           lambda y, m, h: AutoARIMA(season_length=max(m, 1)).fit(y).predict(h)["mean"])]
        found["BATS"] = [("statsforecast AutoTBATS",
                          lambda y, m, h: AutoTBATS(season_length=max(m, 1), use_trend=None,
                                                    use_damped_trend=None).fit(y).predict(h)["mean"])]
        found["automatic"] = [("statsforecast AutoETS",
                               lambda y, m, h: AutoETS(season_length=max(m, 1)).fit(y).predict(h)["mean"])]
    try:
        from statsmodels.tsa.holtwinters import ExponentialSmoothing
    except ImportError:
        print("statsmodels not installed: its peer is skipped")
    else:
        def sm_hw(y, m, h):
            if m > 1 and len(y) >= 2 * m:
                fit = ExponentialSmoothing(y, trend="add", seasonal="add", seasonal_periods=m).fit()
            else:
                fit = ExponentialSmoothing(y, trend="add").fit()
            return fit.forecast(h)

        found.setdefault("Holt-Winters", []).append(("statsmodels ExponentialSmoothing", sm_hw))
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
    for fn in list(FAMILIES.values()) + [fn for found in rivals.values() for _, fn in found]:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            fn(warm, 12, 12)
    print(f"\n{'series':<30}{'family':<14}{'ours MASE':>10}{'ms':>9}   peers (MASE, ms)")
    summary = {}  # family -> {"ours": [...], "t_ours": [...], peer name: [(MASE, s) or None]}
    for name, (y, m, h) in series.items():
        for family, fn in FAMILIES.items():
            score, seconds = evaluate(fn, y, m, h)
            row = summary.setdefault(family, {"ours": [], "t_ours": []})
            row["ours"].append(score)
            row["t_ours"].append(seconds)
            line = f"{name:<30}{family:<14}{score:>10.3f}{1000 * seconds:>9.1f}"
            for peer, peer_fn in rivals.get(family, []):
                try:
                    p_score, p_seconds = evaluate(peer_fn, y, m, h)
                    row.setdefault(peer, []).append((p_score, p_seconds))
                    line += f"   {peer} {p_score:.3f}, {1000 * p_seconds:.1f}"
                except Exception as exc:  # a peer failing on a series is reported
                    row.setdefault(peer, []).append(None)
                    line += f"   {peer} failed: {type(exc).__name__}"
            print(line)
    print(f"\n{'family':<14}{'peer':<34}{'gmean MASE ours':>16}{'peer':>8}{'time ours/peer':>16}")
    for family, row in summary.items():
        gm = math.exp(np.mean(np.log(row["ours"])))
        found = rivals.get(family, [])
        if not found:
            print(f"{family:<14}{'-':<34}{gm:>16.3f}")
        for peer, _ in found:
            ok = [i for i, r in enumerate(row[peer]) if r is not None]
            go = math.exp(np.mean([math.log(row["ours"][i]) for i in ok]))
            gp = math.exp(np.mean([math.log(row[peer][i][0]) for i in ok]))
            ratio = sum(row["t_ours"][i] for i in ok) / sum(row[peer][i][1] for i in ok)
            print(f"{family:<14}{peer:<34}{go:>16.3f}{gp:>8.3f}{ratio:>15.2f}x"
                  + ("" if len(ok) == len(row["ours"]) else f"  ({len(ok)} series)"))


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
    from threadpoolctl import threadpool_limits

    with threadpool_limits(1):
        accuracy()
        prediction_overhead()


if __name__ == "__main__":
    main()
