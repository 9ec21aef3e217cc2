"""Multivariate trend-to-residual forecaster: parallel per-target fitting, and
accuracy on a real multivariate data set.

Speed. A table of TARGETS random-walk-plus-season series of ROWS rows (look-back
"auto", so every per-target fit runs the period detection); the forecaster is
fitted with n_jobs=1 (in the calling process) and with n_jobs=8 (joblib's
process workers, warmed up by one run first). Time is the best of REPEATS
fits; the speed-up is sequential / parallel.

Accuracy. statsmodels' bundled US macro data set (203 quarters): the eight
positive level series realgdp, realcons, realinv, realgovt, realdpi, cpi, m1
and pop, forecast as one table of eight target columns. The last HOLDOUT
quarters are held out from ORIGINS successive origins (each one horizon before
the next). The forecaster (defaults: linear trend, linear residual, look-back
"auto") against statsforecast's AutoETS per column with season length 4.
Scores: MASE (hold-out MAE over the in-sample MAE of the seasonal naive
forecast) per series and origin, geometric mean over all of them, and mean
sMAPE (percent).

Run from the repository root with the peers on the path:
    PYTHONPATH=src:/work/wt/benchpeers .venv/bin/python bench/bench_mkavo.py
"""
import sys
import time
import warnings

import numpy as np

from korvex_ts_libs.quill.estimators.chronoseq.models.MKavoForecaster import MKavoForecaster

TARGETS, ROWS, REPEATS = 16, 20000, 3
HOLDOUT, ORIGINS, SEASON = 8, 3, 4
COLUMNS = ["realgdp", "realcons", "realinv", "realgovt", "realdpi", "cpi", "m1", "pop"]


def best(fn, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def speed():
    rng = np.random.default_rng(0)
    t = np.arange(ROWS)[:, None]
    table = np.cumsum(rng.normal(size=(ROWS, TARGETS)), axis=0) + 5 * np.sin(
        2 * np.pi * t / (6 + np.arange(TARGETS)))
    targets = list(range(TARGETS))
    seq = MKavoForecaster(target_columns=targets, n_jobs=1)
    par = MKavoForecaster(target_columns=targets, n_jobs=8)
    par.fit(table)  # starts the workers
    t_seq = best(lambda: seq.fit(table))
    t_par = best(lambda: par.fit(table))
    assert np.allclose(seq.predict(), par.predict())
    print(f"per-target fitting, {TARGETS} targets x {ROWS} rows, look-back auto")
    print(f"  sequential {t_seq:.2f} s   parallel (8 jobs) {t_par:.2f} s   "
          f"speed-up {t_seq / t_par:.2f}x")


def mase(train, actual, forecast):
    scale = np.mean(np.abs(train[SEASON:] - train[:-SEASON]))
    return np.mean(np.abs(actual - forecast)) / scale


def smape(actual, forecast):
    return 100 * np.mean(2 * np.abs(forecast - actual) / (np.abs(actual) + np.abs(forecast)))


def accuracy():
    try:
        import statsmodels.api as sm
    except ImportError:
        print("statsmodels is missing: the accuracy comparison is skipped")
        return
    data = sm.datasets.macrodata.load_pandas().data[COLUMNS].to_numpy(float)
    try:
        from statsforecast.models import AutoETS
    except ImportError:
        AutoETS = None
        print("statsforecast is missing: AutoETS is skipped")
    scores = {"MKavoForecaster": ([], [], 0.0), "AutoETS": ([], [], 0.0)}
    for o in range(ORIGINS):
        end = len(data) - (ORIGINS - o) * HOLDOUT + HOLDOUT
        train, test = data[:end - HOLDOUT], data[end - HOLDOUT:end]
        t0 = time.perf_counter()
        f = MKavoForecaster(target_columns=list(range(len(COLUMNS))), prediction_win=HOLDOUT,
                            n_jobs=1).fit(train).predict()
        m, s, t = scores["MKavoForecaster"]
        scores["MKavoForecaster"] = (m, s, t + time.perf_counter() - t0)
        for j in range(len(COLUMNS)):
            m.append(mase(train[:, j], test[:, j], f[:, j]))
            s.append(smape(test[:, j], f[:, j]))
        if AutoETS is None:
            continue
        t0 = time.perf_counter()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            e = np.column_stack([AutoETS(season_length=SEASON).fit(train[:, j]).predict(HOLDOUT)["mean"]
                                 for j in range(len(COLUMNS))])
        m, s, t = scores["AutoETS"]
        scores["AutoETS"] = (m, s, t + time.perf_counter() - t0)
        for j in range(len(COLUMNS)):
            m.append(mase(train[:, j], test[:, j], e[:, j]))
            s.append(smape(test[:, j], e[:, j]))
    print(f"US macro data, {len(COLUMNS)} series, {ORIGINS} origins, horizon {HOLDOUT} quarters")
    for name, (m, s, t) in scores.items():
        if m:
            print(f"  {name:16s} gmean MASE {np.exp(np.mean(np.log(m))):.4f}   "
                  f"mean sMAPE {np.mean(s):.2f} %   fit+forecast {t:.2f} s")


if __name__ == "__main__":
    if "--accuracy" not in sys.argv[1:]:
        speed()
    accuracy()
