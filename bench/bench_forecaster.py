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
forecasting framework's own cost. A linear regressor's recursive forecast runs in a kernel (no
predict call per step). The ridge comparison is like for like: a
recursive one-step window model against the recursive peer with the same lags
and the same ridge, the two forecasts asserted equal, one warm-up run, then
the median of RIDGE_REPEATS runs with the two forecasters interleaved. The
multi-output window model is reported on its own (the peer has no such mode). For this library the time spent inside the
regressor's fit/predict is measured, so that the overhead outside it (value
transforms, windows, prediction assembly) can be read as a share of the total.

Run from the repository root:  .venv/bin/python bench/bench_forecaster.py
"""
import os
import statistics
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
RIDGE_REPEATS = 21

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


def flatten_ridge(strategy):
    pred_win = 1 if strategy == "recursive" else SEASON
    step = Flatten(feature_col_index=[0], target_col_index=[0], lookback_win=LOOKBACK,
                   pred_win=pred_win)
    return QuillTimeSeriesEstimator(
        steps=[("Flatten", step), ("ridge", Ridge(alpha=1.0))], feature_columns=[0],
        target_columns=[0], lookback_win=LOOKBACK, pred_win=pred_win,
        multistep_prediction_strategy=strategy, multistep_prediction_win=SEASON)


def interleaved_ridge(train):
    """Median fit and predict seconds of ours (recursive) and the peer's, runs
    interleaved after one warm-up each; the forecasts must agree."""
    series = pd.Series(train, index=pd.RangeIndex(len(train)))
    ours_t, peer_t = [], []
    ours_fc = peer_fc = None
    for rep in range(RIDGE_REPEATS + 1):
        model = flatten_ridge("recursive")
        clock = RegressorClock(model.steps[-1][1])
        t0 = time.perf_counter()
        model.fit(train.reshape(-1, 1))
        t1 = time.perf_counter()
        ours_fc = np.asarray(model.predict(train[-LOOKBACK:].reshape(-1, 1)), dtype=float)[:, 0]
        t2 = time.perf_counter()
        peer = ForecasterRecursive(Ridge(alpha=1.0), lags=LOOKBACK)
        t3 = time.perf_counter()
        peer.fit(y=series)
        t4 = time.perf_counter()
        peer_fc = peer.predict(steps=SEASON).to_numpy(dtype=float)
        t5 = time.perf_counter()
        if rep:  # the first run is the warm-up
            ours_t.append((t1 - t0, t2 - t1, clock.seconds))
            peer_t.append((t4 - t3, t5 - t4))
    np.testing.assert_allclose(ours_fc, peer_fc, rtol=1e-9, atol=1e-9)

    def median(rows):
        return tuple(statistics.median(r[k] for r in rows) for k in range(len(rows[0])))
    return median(ours_t), median(peer_t), ours_fc, peer_fc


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
    if ForecasterRecursive is not None:
        (o_fit, o_pred, o_reg), (p_fit, p_pred), o_fc, p_fc = interleaved_ridge(train)
        rows = [("recursive QuillTimeSeriesEstimator", o_fit, o_pred, o_fc),
                ("skforecast ForecasterRecursive", p_fit, p_pred, p_fc)]
        report(f"regressor: Ridge, recursive against recursive (median of {RIDGE_REPEATS} "
               "interleaved runs, forecasts asserted equal)", rows, actual)
        print(f"ratio fit+predict ours / peer: {(o_fit + o_pred) / (p_fit + p_pred):.3f}; "
              f"time inside the regressor {o_reg:.4f} s of {o_fit + o_pred:.4f} s, overhead "
              f"outside it {100 * (o_fit + o_pred - o_reg) / (o_fit + o_pred):.2f} %")
    m_fit, m_pred, m_reg, m_fc = run_ours(flatten_ridge("multioutput"), train, RIDGE_REPEATS)
    report(f"regressor: Ridge, multi-output window model (mean of {RIDGE_REPEATS} runs)",
           [("multi-output QuillTimeSeriesEstimator", m_fit, m_pred, m_fc),
            ("seasonal naive", 0.0, 0.0, naive)], actual)
    total = m_fit + m_pred
    print(f"time inside the regressor {m_reg:.4f} s of {total:.4f} s: overhead outside it "
          f"{100 * (total - m_reg) / total:.2f} %")


if __name__ == "__main__":
    main()
