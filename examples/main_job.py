"""Main job: forecast the last season of the Mauna Loa CO2 record.

Fits a FlattenAutoEnsembler on the monthly CO2 means up to the last 12 months,
forecasts those 12 months with prediction intervals, prints forecast against
actual with the sMAPE, and draws history, forecast and interval band to a PNG.

Run from the repository root:  .venv/bin/python examples/main_job.py
"""
import os
import sys
import time

import numpy as np
import pandas as pd

import matplotlib
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators import (  # noqa: E402
    FlattenAutoEnsembler)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DATA = os.path.join(ROOT, "data", "co2_monthly.csv")
PLOT = os.path.join(ROOT, "build", "main_job_forecast.png")
SEASON = 12
LOOKBACK = 24


def smape(actual, forecast):
    actual, forecast = np.asarray(actual, float), np.asarray(forecast, float)
    return 100.0 * np.mean(2.0 * np.abs(forecast - actual) / (np.abs(actual) + np.abs(forecast)))


def main():
    frame = pd.read_csv(DATA, comment="#", parse_dates=["month"])
    series = frame["co2"].to_numpy(dtype=float)
    months = frame["month"]
    train, actual = series[:-SEASON], series[-SEASON:]
    print(f"Mauna Loa CO2, {len(series)} monthly means {months.iloc[0]:%Y-%m}..{months.iloc[-1]:%Y-%m};"
          f" training on {len(train)}, forecasting the last {SEASON} months")

    model = FlattenAutoEnsembler(
        feature_columns=[0], target_columns=[0], lookback_win=LOOKBACK, pred_win=SEASON,
        multistep_prediction_strategy="multioutput", multistep_prediction_win=SEASON,
        # A small search budget; the single best candidate is kept (blending in
        # tree models, which cannot follow the trend past the training range,
        # would pull the forecast down).
        total_execution_time=20, execution_time_per_pipeline=5, n_leaders_for_ensemble=1,
        store_lookback_history=True)
    start = time.perf_counter()
    model.fit(train.reshape(-1, 1))
    fit_s = time.perf_counter() - start

    start = time.perf_counter()
    forecast = np.asarray(model.predict(), dtype=float)[:, 0]     # from the stored history
    predict_s = time.perf_counter() - start
    # Intervals come as (horizon step, window, lower/upper); the last window of
    # the table is the forecast after its last row.
    bounds = np.asarray(model.predict_proba(train[-LOOKBACK:].reshape(-1, 1)), dtype=float)
    lower, upper = bounds[:, -1, 0], bounds[:, -1, 1]

    print(f"fit {fit_s:.1f} s, forecast {predict_s * 1000:.1f} ms, regressor: "
          f"{model.estimator.ensemble_!r}"[:120])
    print(f"{'month':>8} {'actual':>9} {'forecast':>9} {'lower':>9} {'upper':>9}")
    for i in range(SEASON):
        month = months.iloc[len(train) + i]
        print(f"{month:%Y-%m} {actual[i]:9.2f} {forecast[i]:9.2f} {lower[i]:9.2f} {upper[i]:9.2f}")
    inside = np.mean((actual >= lower) & (actual <= upper))
    print(f"sMAPE {smape(actual, forecast):.3f} %, actual inside the interval for "
          f"{inside * 100:.0f} % of the months")

    os.makedirs(os.path.dirname(PLOT), exist_ok=True)
    shown = 10 * SEASON
    fig, ax = plt.subplots(figsize=(10, 4.5))
    hist_months = months.iloc[len(train) - shown:len(train)]
    future = months.iloc[len(train):]
    ax.plot(hist_months, train[-shown:], color="0.3", lw=1.2, label="history")
    ax.plot(future, actual, color="black", lw=1.2, ls="--", label="actual")
    ax.fill_between(future, lower, upper, color="tab:blue", alpha=0.25, label="prediction interval")
    ax.plot(future, forecast, color="tab:blue", lw=1.8, label="forecast")
    ax.set_title("Mauna Loa CO2: forecast of the last 12 months")
    ax.set_ylabel("CO2 (ppm)")
    ax.legend(loc="upper left")
    fig.tight_layout()
    fig.savefig(PLOT, dpi=110)
    print(f"plot written to {PLOT}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
