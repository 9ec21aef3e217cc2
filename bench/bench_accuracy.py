"""Forecast accuracy on real series: the flatten auto-ensembler and the
trend-to-residual forecaster against statistical forecasters.

Panel: 13 real series that ship offline, monthly (12-step hold-out),
quarterly (8 steps) and annual (6 steps):

* data/co2_monthly.csv (Mauna Loa CO2, 526 months);
* from statsmodels' bundled data sets: El Nino sea surface temperature
  (732 months), euro-area electrical equipment orders (257 months), six US
  macro series (real GDP, real consumption, real investment, CPI, M1,
  unemployment; 203 quarters each), Danish log real money (55 quarters),
  German inflation (107 quarters), yearly sunspots (309 years) and the Nile
  flow (100 years).

Each series is cut into training values and the final hold-out; every
method is fitted on the training values with default settings and forecasts
the whole hold-out at once. Methods:

* FlattenAutoEnsembler, recursive (one-step windows, forecast fed back) and
  multi-output (one window model for the whole horizon), default settings
  (2 s budget), look-back 2 seasons (10 values for annual series);
* KavoForecaster with default settings;
* statsforecast's AutoETS, AutoARIMA, AutoTheta and SeasonalNaive with the
  season length given (the peers; skipped with a message when missing).

With --origins K every series is also forecast from K - 1 earlier origins,
each one horizon before the next (a steadier comparison than one origin).
With --kavo-lookbacks KavoForecaster also runs with fixed look-backs of one,
two and three seasons beside its detected one ("auto").

Scores: MASE (hold-out MAE over the in-sample MAE of the seasonal naive
forecast) and sMAPE (percent) per series; geometric-mean MASE and mean sMAPE
over the panel; time is the median of REPEATS runs of fit + forecast after one
warm-up run (the peers compile on first use), the methods interleaved.

Run from the repository root (peers installed for the benchmark only):
    .venv/bin/python bench/bench_accuracy.py [--repeats N] [--methods a,b]
"""
import argparse
import os
import statistics
import sys
import time
import warnings

import numpy as np

from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import KavoForecaster
from korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators import FlattenAutoEnsembler

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HORIZON = {12: 12, 4: 8, 1: 6}
LABELS = {"FAE recursive": "FAE-rec", "FAE multi-output": "FAE-mo", "AutoETS": "ETS",
          "AutoARIMA": "ARIMA", "AutoTheta": "Theta", "SeasonalNaive": "SNaive"}


def load_panel():
    """[(name, season, values)] of the panel; statsmodels' series are skipped
    with a message when statsmodels is missing."""
    values = np.genfromtxt(os.path.join(ROOT, "data", "co2_monthly.csv"), delimiter=",",
                           comments="#", skip_header=2, usecols=1)
    panel = [("co2 monthly", 12, values[np.isfinite(values)])]
    try:
        from statsmodels import datasets as sd
        from statsmodels.datasets import elec_equip
    except Exception as exc:  # noqa: BLE001 - any failure means the data are unavailable
        print(f"statsmodels is not available ({exc}); only the CO2 series is used")
        return panel
    elnino = sd.elnino.load_pandas().data.iloc[:, 1:].to_numpy(dtype=float).ravel()
    panel.append(("elnino sst", 12, elnino))
    panel.append(("elec equip", 12, elec_equip.load().data.iloc[:, 0].to_numpy(dtype=float)))
    macro = sd.macrodata.load_pandas().data
    for col in ("realgdp", "realcons", "realinv", "cpi", "m1", "unemp"):
        panel.append((f"us {col}", 4, macro[col].to_numpy(dtype=float)))
    panel.append(("danish lrm", 4, sd.danish_data.load_pandas().data["lrm"].to_numpy(dtype=float)))
    panel.append(("german infl", 4,
                  sd.interest_inflation.load_pandas().data["Dp"].to_numpy(dtype=float)))
    panel.append(("sunspots", 1, sd.sunspots.load_pandas().data["SUNACTIVITY"].to_numpy(float)))
    panel.append(("nile", 1, sd.nile.load_pandas().data["volume"].to_numpy(dtype=float)))
    return panel


def mase(train, actual, forecast, season):
    scale = np.mean(np.abs(train[season:] - train[:-season]))
    return float(np.mean(np.abs(actual - forecast)) / scale)


def smape(actual, forecast):
    return float(100.0 * np.mean(2.0 * np.abs(forecast - actual) /
                                 (np.abs(actual) + np.abs(forecast))))


def lookback(season):
    return 2 * season if season > 1 else 10


def fae(strategy):
    def run(train, season, h):
        lb = lookback(season)
        pred_win = 1 if strategy == "recursive" else h
        model = FlattenAutoEnsembler([0], [0], lb, pred_win, multistep_prediction_strategy=strategy,
                                     multistep_prediction_win=h)
        model.fit(train.reshape(-1, 1))
        return np.asarray(model.predict(train[-lb:].reshape(-1, 1)), dtype=float).ravel()[:h]
    return run


def kavo(train, season, h):
    return np.asarray(KavoForecaster(prediction_win=h).fit(train.reshape(-1, 1)).predict(),
                      dtype=float).ravel()[:h]


def kavo_fixed(seasons):
    """KavoForecaster with a fixed look-back of `seasons` seasons (5 values per
    season for annual series) instead of the detected period."""
    def run(train, season, h):
        lb = seasons * (season if season > 1 else 5)
        model = KavoForecaster(prediction_win=h, lookback_win=lb)
        return np.asarray(model.fit(train.reshape(-1, 1)).predict(), dtype=float).ravel()[:h]
    return run


def peer(name):
    from statsforecast import models

    def run(train, season, h):
        model = getattr(models, name)(season_length=season)
        return np.asarray(model.forecast(y=train, h=h)["mean"], dtype=float)
    return run


def methods():
    table = {"FAE recursive": fae("recursive"), "FAE multi-output": fae("multioutput"),
             "Kavo": kavo}
    try:
        import statsforecast  # noqa: F401
        for name in ("AutoETS", "AutoARIMA", "AutoTheta", "SeasonalNaive"):
            table[name] = peer(name)
    except Exception as exc:  # noqa: BLE001
        print(f"statsforecast is not available ({exc.__class__.__name__}: {exc}); peers skipped")
    return table


def cases(panel, origins):
    """(label, season, training values, hold-out) per series and origin: the
    newest origin holds out the last h values, each earlier one h values more."""
    for name, season, values in panel:
        h = HORIZON[season]
        for k in range(origins):
            end = len(values) - k * h
            label = name if origins == 1 else f"{name} -{k}h"
            yield label, season, values[:end - h], values[end - h:end]


def evaluate(panel, table, repeats, origins=1):
    """{method: [(mase, smape, seconds)] per case}; prints per-case rows."""
    results = {m: [] for m in table}
    for name, season, train, actual in cases(panel, origins):
        h = len(actual)
        values = np.concatenate([train, actual])
        times = {m: [] for m in table}
        forecasts = {}
        for m, fn in table.items():  # warm-up
            forecasts[m] = fn(train, season, h)
        for _ in range(repeats):
            for m, fn in table.items():
                t0 = time.perf_counter()
                again = fn(train, season, h)
                times[m].append(time.perf_counter() - t0)
                if not np.allclose(again, forecasts[m], rtol=1e-9, atol=1e-9):
                    print(f"  note: {m} gave a different forecast on a repeat run of {name}")
        line = [f"{name:<17} n={len(values):<4}"]
        for m in table:
            r = (mase(train, actual, forecasts[m], season), smape(actual, forecasts[m]),
                 statistics.median(times[m]))
            results[m].append(r)
            line.append(f"{LABELS.get(m, m)} {r[0]:.3f}")
        print("  ".join(line), flush=True)
    return results


def summary(results):
    print(f"\n{'method':<18} {'gmean MASE':>10} {'median MASE':>11} {'mean sMAPE':>10} "
          f"{'total s':>8}")
    for m, rows in results.items():
        arr = np.array(rows)
        print(f"{m:<18} {np.exp(np.mean(np.log(arr[:, 0]))):10.3f} {np.median(arr[:, 0]):11.3f} "
              f"{arr[:, 1].mean():10.3f} {arr[:, 2].sum():8.3f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--methods", default="")
    parser.add_argument("--origins", type=int, default=1,
                        help="forecast origins per series, each one horizon earlier")
    parser.add_argument("--kavo-lookbacks", action="store_true",
                        help="also run Kavo with fixed look-backs of 1, 2 and 3 seasons")
    args = parser.parse_args()
    warnings.filterwarnings("ignore")
    os.environ.setdefault("NIXTLA_ID_AS_COL", "1")
    table = methods()
    if args.kavo_lookbacks:
        for k in (1, 2, 3):
            table[f"Kavo lb {k} season{'s' if k > 1 else ''}"] = kavo_fixed(k)
    if args.methods:
        keep = args.methods.split(",")
        table = {m: f for m, f in table.items() if any(k.lower() in m.lower() for k in keep)}
    results = evaluate(load_panel(), table, args.repeats, args.origins)
    summary(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
