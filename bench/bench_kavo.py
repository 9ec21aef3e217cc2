"""Trend-to-residual forecaster against a trend + autoregression baseline.

Series: data/co2_monthly.csv (Mauna Loa CO2, monthly, 526 months). The last
HOLDOUT months are held out. Each method is fitted on the rest and
- forecasts the whole holdout from the end of the training data (multi-step),
- forecasts every holdout month one step ahead from the months before it
  (sliding window, no refit).
Accuracy is the symmetric MAPE (percent) on the holdout; time is the best of
several runs of fit + both forecasts. Both methods run with one BLAS thread
(threadpoolctl): the problems are small, and a loaded machine otherwise
measures thread contention rather than the methods.

Baseline: statsmodels AutoReg with a constant and a linear time trend and the
same number of lags as the forecaster's look-back (a joint trend + AR fit,
which is what the forecaster's two stages approximate). statsmodels is needed
by this benchmark only; without it the baseline is skipped with a message.
"""
import os
import sys
import time

import numpy as np
from threadpoolctl import threadpool_limits

from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import KavoForecaster

HOLDOUT = 24
REPEATS = 7
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "co2_monthly.csv")


def load_series():
    values = np.genfromtxt(DATA, delimiter=",", comments="#", skip_header=2, usecols=1)
    return values[np.isfinite(values)]


def smape(actual, forecast):
    actual, forecast = np.asarray(actual, float), np.asarray(forecast, float)
    return 100.0 * np.mean(2.0 * np.abs(forecast - actual) / (np.abs(actual) + np.abs(forecast)))


def best_time(fn):
    times, result = [], None
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def run_kavo(train, test, **params):
    def run():
        f = KavoForecaster(prediction_win=len(test), **params).fit(train.reshape(-1, 1))
        multi = f.predict()
        one = f.predict_sliding_window(test.reshape(-1, 1))
        return f, multi, one
    return best_time(run)


def run_autoreg(train, test, lags):
    from statsmodels.tsa.ar_model import AutoReg

    full = np.r_[train, test]

    def run():
        res = AutoReg(train, lags=lags, trend="ct").fit()
        multi = res.predict(start=len(train), end=len(full) - 1)
        # One step ahead over the holdout with the training coefficients.
        one = AutoReg(full, lags=lags, trend="ct").predict(res.params, start=len(train),
                                                           end=len(full) - 1)
        return res, multi, one
    return best_time(run)


def main():
    y = load_series()
    train, test = y[:-HOLDOUT], y[-HOLDOUT:]
    print(f"series: co2_monthly, {len(y)} months; holdout {HOLDOUT}; best of {REPEATS} runs")
    print(f"{'method':44s} {'time ms':>8s} {'sMAPE multi':>12s} {'sMAPE 1-step':>13s}")
    rows = {}
    for label, params in [
        ("KavoForecaster Linear/Linear, auto look-back", {}),
        ("KavoForecaster Poly/Linear, auto look-back", {"trend": "Poly"}),
        ("KavoForecaster Linear/Difference, auto", {"residual": "Difference"}),
        ("KavoForecaster Linear/Linear, look-back 24", {"lookback_win": 24}),
    ]:
        secs, (f, multi, one) = run_kavo(train, test, **params)
        rows[label] = (secs, f.i_lookback_win)
        print(f"{label:44s} {secs * 1e3:8.2f} {smape(test, multi):12.4f} {smape(test, one):13.4f}")
    lookback = rows["KavoForecaster Linear/Linear, auto look-back"][1]
    try:
        import statsmodels  # noqa: F401
    except ImportError:
        print("statsmodels is not installed: baseline skipped "
              "(pip install statsmodels into the venv to compare)")
        return 0
    for lags in sorted({lookback, 24}):
        label = f"statsmodels AutoReg trend=ct, lags {lags}"
        secs, (_, multi, one) = run_autoreg(train, test, lags)
        print(f"{label:44s} {secs * 1e3:8.2f} {smape(test, multi):12.4f} {smape(test, one):13.4f}")
        kavo = rows["KavoForecaster Linear/Linear, auto look-back" if lags == lookback
                    else "KavoForecaster Linear/Linear, look-back 24"][0]
        print(f"{'':44s} time ratio Kavo / AutoReg: {kavo / secs:.2f}")
    return 0


if __name__ == "__main__":
    with threadpool_limits(1):
        sys.exit(main())
