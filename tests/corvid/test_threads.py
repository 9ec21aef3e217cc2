"""Threads sharing models: the copy path and concurrent use of one model."""
import pickle
import threading

import numpy as np

from korvex_ts_libs.deps.corvid.data_structures.forecasting.ForecastingModel import ForecastingModel


def fitted_hw(ctx, tree, y):
    algorithm = (tree.forecasting.algorithms.HW.HWSAlgorithmBuilder().setSamplesPerSeason(12)
                 .setForcedInitialization(True).build())
    model = ForecastingModel(ctx, algorithm)
    model.update_model(list(range(len(y))), list(y))
    return model


def step_copy(model, steps, value):
    # What the forecaster does per prediction: copy by pickling, step the copy, forecast.
    copy = pickle.loads(pickle.dumps(model))
    out = []
    for h in range(steps):
        tick = copy.last_time_updated + 1
        out.append(copy.forecast_at(tick))
        copy.update_model(tick, value + h)
    return out


def run_threads(n, target):
    errors, threads = [], []

    def guarded(i):
        try:
            target(i)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    for i in range(n):
        threads.append(threading.Thread(target=guarded, args=(i,)))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []


def test_threads_copy_one_shared_model(ctx, tree, seasonal):
    shared = fitted_hw(ctx, tree, seasonal(240))
    blob = shared._j_fm.to_blob()
    expected = {i: step_copy(shared, 20, float(i)) for i in range(8)}
    results = {}

    def work(i):
        for _ in range(20):
            got = step_copy(shared, 20, float(i))
            assert got == expected[i]
        results[i] = got

    run_threads(8, work)
    assert results == expected
    assert shared._j_fm.to_blob() == blob  # copies never touch the original


def test_one_model_updated_while_others_read(ctx, tree, seasonal):
    y = seasonal(2000)
    model = fitted_hw(ctx, tree, y[:240])
    serial = fitted_hw(ctx, tree, y[:240])
    serial.update_model(list(range(240, 2000)), list(y[240:]))
    stop = threading.Event()

    def work(i):
        if i == 0:
            for start in range(240, 2000, 40):
                model.update_model(list(range(start, start + 40)), list(y[start:start + 40]))
            stop.set()
        else:
            while not stop.is_set():
                tick = model.last_time_updated + 3
                value = model.forecast_at(tick)
                # NaN only when the writer has absorbed the tick meanwhile (a past tick).
                assert np.isfinite(value) or model.last_time_updated >= tick
                pickle.loads(pickle.dumps(model))

    run_threads(4, work)
    assert model._j_fm.to_blob() == serial._j_fm.to_blob()
