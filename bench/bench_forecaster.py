"""Benchmark: the flatten auto-ensembler against a recursive peer forecaster.

On the Mauna Loa CO2 record (data/co2_monthly.csv), forecasting the last 12
months, side by side in one run:

* this library's FlattenAutoEnsembler, as one multi-output window model
  (pred_win 12) and as a recursive one-step model (pred_win 1, 12 steps),
* skforecast's ForecasterRecursive with the same regressor (skipped with a
  message when skforecast is not installed),
* a seasonal-naive baseline (the last observed season repeated).

Two regressors are used: the auto-ensemble regressor with a fixed small time
budget (the forecaster's own), and a plain ridge regression, which shows the
forecasting framework's own cost. For this library the time spent inside the
regressor's fit/predict is measured, so that the overhead outside it (value
transforms, windows, prediction assembly) can be read as a share of the total.

Run from the repository root:  .venv/bin/python bench/bench_forecaster.py
"""
import os
import time
import warnings

import numpy as np
import pandas as pd
from sklearn.linear_model import Ridge

from korvex_ts_libs.quill.estimators.chronoseq.models.quill_estimators import (
    FlattenAutoEnsembler, QuillTimeSeriesEstimator)
from korvex_ts_libs.quill.estimators.regression.auto_blend_learner import EnsembleRegressor
from korvex_ts_libs.quill.transformers.preprocessing.lag_tensors import Flatten

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SEASON, LOOKBACK = 12, 24
BUDGET = dict(total_execution_time=10, execution_time_per_pipeline=3, n_leaders_for_ensemble=1,
              n_estimators_for_pred_interval=30, max_samples_for_pred_interval=1.0,
              ensemble_type="voting")
RIDGE_REPEATS = 20

try:
    from skforecast.recursive import ForecasterRecursive
except Exception as exc:  # noqa: BLE001 - any failure means the peer is unavailable
    ForecasterRecursive = None
    PEER_MISSING = f"skforecast is not available ({exc.__class__.__name__}: {exc}); peer skipped"


def smape(actual, forecast):
    actual, forecast = np.asarray(actual, float), np.asarray(forecast, float)
    return 100.0 * np.mean(2.0 * np.abs(forecast - actual) / (np.abs(actual) + np.abs(forecast)))


class RegressorClock:
    """Accumulates the time spent in one regressor object's fit and predict."""

    def __init__(self, regressor):
        self.seconds = 0.0
        for name in ("fit", "predict"):
            original = getattr(regressor, name)
            setattr(regressor, name, self._timed(original))

    def _timed(self, method):
        def call(*args, **kwargs):
            start = time.perf_counter()
            try:
                return method(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start
        return call


def run_ours(model, train, repeats=1):
    clock = RegressorClock(model.steps[-1][1])
    fit_s = predict_s = 0.0
    for _ in range(repeats):
        start = time.perf_counter()
        model.fit(train.reshape(-1, 1))
        fit_s += time.perf_counter() - start
        start = time.perf_counter()
        forecast = np.asarray(model.predict(train[-LOOKBACK:].reshape(-1, 1)), dtype=float)[:, 0]
        predict_s += time.perf_counter() - start
    return fit_s / repeats, predict_s / repeats, clock.seconds / repeats, forecast


def run_peer(regressor, train, repeats=1):
    series = pd.Series(train, index=pd.RangeIndex(len(train)))
    fit_s = predict_s = 0.0
    for _ in range(repeats):
        peer = ForecasterRecursive(regressor, lags=LOOKBACK)
        start = time.perf_counter()
        peer.fit(y=series)
        fit_s += time.perf_counter() - start
        start = time.perf_counter()
        forecast = peer.predict(steps=SEASON).to_numpy(dtype=float)
        predict_s += time.perf_counter() - start
    return fit_s / repeats, predict_s / repeats, forecast


def flatten_ridge():
    step = Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=LOOKBACK,
                   pred_win=SEASON)
    return QuillTimeSeriesEstimator(
        steps=[("Flatten", step), ("ridge", Ridge(alpha=1.0))], feature_columns=[0],
        target_columns=[0], lookback_win=LOOKBACK, pred_win=SEASON,
        multistep_prediction_strategy="multioutput", multistep_prediction_win=SEASON)


def report(title, rows, actual):
    print(f"\n== {title}")
    print(f"{'forecaster':<34} {'fit s':>9} {'predict s':>10} {'total s':>9} {'sMAPE %':>8}")
    for name, fit_s, pred_s, forecast in rows:
        print(f"{name:<34} {fit_s:9.4f} {pred_s:10.4f} {fit_s + pred_s:9.4f} "
              f"{smape(actual, forecast):8.3f}")


def main():
    warnings.filterwarnings("ignore")
    frame = pd.read_csv(os.path.join(ROOT, "data", "co2_monthly.csv"), comment="#")
    series = frame["co2"].to_numpy(dtype=float)
    train, actual = series[:-SEASON], series[-SEASON:]
    naive = train[-SEASON:]
    print(f"Mauna Loa CO2: {len(train)} training months, {SEASON}-month holdout, "
          f"look-back {LOOKBACK}")
    if ForecasterRecursive is None:
        print(PEER_MISSING)

    # -- auto-ensemble regressor -------------------------------------------------
    configs = [
        ("FlattenAutoEnsembler multi-output", dict(pred_win=SEASON,
                                                   multistep_prediction_strategy="multioutput")),
        ("FlattenAutoEnsembler recursive", dict(pred_win=1,
                                                multistep_prediction_strategy="recursive")),
    ]
    rows, ours = [], []
    for name, config in configs:
        model = FlattenAutoEnsembler([0], [0], LOOKBACK, config["pred_win"],
                                     multistep_prediction_strategy=config["multistep_prediction_strategy"],
                                     multistep_prediction_win=SEASON, **BUDGET)
        fit_s, pred_s, reg_s, forecast = run_ours(model, train)
        rows.append((name, fit_s, pred_s, forecast))
        ours.append((name, fit_s + pred_s, reg_s, forecast))
    peer = None
    if ForecasterRecursive is not None:
        p_fit, p_pred, p_fc = run_peer(EnsembleRegressor(**BUDGET), train)
        rows.append(("skforecast ForecasterRecursive", p_fit, p_pred, p_fc))
        peer = (p_fit + p_pred, p_fc)
    rows.append(("seasonal naive", 0.0, 0.0, naive))
    report("regressor: auto-ensemble (EnsembleRegressor, same options)", rows, actual)
    for name, total, reg_s, forecast in ours:
        line = (f"{name}: time inside the regressor {reg_s:.4f} s of {total:.4f} s, overhead "
                f"outside it {100 * (total - reg_s) / total:.2f} %")
        if peer:
            line += (f"; fit+predict ours / peer {total / peer[0]:.3f}, sMAPE ours / peer "
                     f"{smape(actual, forecast) / smape(actual, peer[1]):.3f}")
        print(line)

    # -- plain ridge: the forecasting framework's own cost --------------------------
    r_fit, r_pred, r_reg, r_fc = run_ours(flatten_ridge(), train, RIDGE_REPEATS)
    rows = [("QuillTimeSeriesEstimator + Ridge", r_fit, r_pred, r_fc)]
    if ForecasterRecursive is not None:
        pr_fit, pr_pred, pr_fc = run_peer(Ridge(alpha=1.0), train, RIDGE_REPEATS)
        rows.append(("skforecast ForecasterRecursive", pr_fit, pr_pred, pr_fc))
    rows.append(("seasonal naive", 0.0, 0.0, naive))
    report(f"regressor: Ridge (mean of {RIDGE_REPEATS} runs)", rows, actual)
    total = r_fit + r_pred
    print(f"time inside the regressor {r_reg:.4f} s of {total:.4f} s: overhead outside it "
          f"{100 * (total - r_reg) / total:.2f} %")
    if ForecasterRecursive is not None:
        print(f"ratio fit+predict ours / peer: {total / (pr_fit + pr_pred):.3f}; "
              f"sMAPE ours / peer: {smape(actual, r_fc) / smape(actual, pr_fc):.3f}")


if __name__ == "__main__":
    main()
