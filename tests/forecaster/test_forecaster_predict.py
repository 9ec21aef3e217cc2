"""Forecasts, sliding windows, model copies, stored state and shared use."""
import io
import pickle
import threading

import numpy as np
import pytest
from sklearn.exceptions import NotFittedError

from fakes import fake_corvid, FakeModel


@pytest.fixture(scope="module")
def fitted(mf, seasonal):
    return mf.MeridexForecaster().fit(seasonal[:100])


def test_forecast_after_training_data(fitted, seasonal):
    out = fitted.predict(prediction_horizon=4)
    assert out.shape == (4, 3) and np.all(np.isfinite(out))
    assert np.abs(out - seasonal[100:104]).mean() < 2.0
    assert fitted.predict().shape == (1, 3)
    assert fitted.predict(prediction_horizon=0).shape == (0, 3)


def test_rows_go_into_copies_only(fitted, seasonal):
    before = fitted.predict(prediction_horizon=2)
    after_rows = fitted.predict(seasonal[100:110], prediction_horizon=2)
    again = fitted.predict(seasonal[100:110], prediction_horizon=2)
    np.testing.assert_array_equal(after_rows, again)
    np.testing.assert_array_equal(fitted.predict(prediction_horizon=2), before)
    assert fitted.model[0].last_time_updated == 99
    assert np.abs(after_rows - seasonal[110:112]).mean() < 2.0


@pytest.mark.parametrize("rows, horizon, kind, shape", [
    (5, -1, "Sliding_Window", (5, 3)),
    (5, 1, "sliding_window", (5, 3)),
    (0, 1, "sliding_window", (1, 3)),
    (6, 3, "sliding_window", (12, 3)),
    (2, 3, "sliding_window", (3, 3)),
    (4, 2, "rowwise", (2, 3)),
])
def test_prediction_modes(fitted, seasonal, rows, horizon, kind, shape):
    X = seasonal[100:100 + rows]
    assert fitted.predict(X, prediction_horizon=horizon, prediction_type=kind).shape == shape


def test_sliding_window_ignores_last_rows(fitted, seasonal):
    X = seasonal[100:106].copy()
    one = fitted.predict_sliding_window(X)
    multi = fitted.predict_multi_step_sliding_window(X, prediction_horizon=3)
    X[-1] += 50.0
    np.testing.assert_array_equal(fitted.predict_sliding_window(X), one)
    X[3:] += 50.0
    np.testing.assert_array_equal(fitted.predict_multi_step_sliding_window(X, prediction_horizon=3), multi)
    np.testing.assert_array_equal(multi[:3], fitted.predict(prediction_horizon=3))
    np.testing.assert_array_equal(fitted.predict_multi_step_sliding_window(seasonal[100:105], 1),
                                  fitted.predict_sliding_window(seasonal[100:105]))


def test_missing_values_are_refused_and_infinite_ones_pass(fitted, seasonal):
    X = seasonal[100:104].copy()
    X[2, 1] = np.nan
    for kind in ["forecast", "sliding_window"]:
        with pytest.raises(Exception, match="missing values"):
            fitted.predict(X, prediction_type=kind)
    X[2, 1] = np.inf            # a missing step for the models
    out = fitted.predict(X, prediction_horizon=2)
    assert out.shape == (2, 3) and np.all(np.isfinite(out))
    assert fitted.predict(X, prediction_type="sliding_window").shape == (4, 3)


@pytest.mark.parametrize("call", [
    lambda f: f.predict(prediction_horizon=-5),
    lambda f: f.predict(np.ones((3, 3)), prediction_horizon=-2),
    lambda f: f.predict(np.ones((3, 3)), prediction_horizon=-5, prediction_type="sliding_window"),
    lambda f: f.predict_sliding_window(np.ones((3, 3)), prediction_horizon=-3),
])
def test_a_negative_horizon_other_than_minus_one_is_refused(fitted, call):
    with pytest.raises(ValueError, match="KORVEXTSLIBS1207E.*not -[2-5]"):
        call(fitted)


@pytest.mark.parametrize("call", [
    lambda f: f.predict(prediction_horizon=10**10),
    lambda f: f.predict(np.ones((3, 3)), prediction_horizon=10**12),
    lambda f: f.predict_multi_step_sliding_window(np.ones((5, 3)), prediction_horizon=10**9),
])
def test_a_horizon_beyond_memory_is_refused_before_any_work(fitted, call):
    with pytest.raises(ValueError, match="KORVEXTSLIBS1208E.*more than half of this machine"):
        call(fitted)


def test_the_constructor_horizon_stands_for_minus_one(mf, seasonal):
    f = mf.MeridexForecaster(prediction_horizon=3).fit(seasonal[:100])
    np.testing.assert_array_equal(f.predict(), f.predict(prediction_horizon=3))
    f.prediction_horizon = -4
    with pytest.raises(ValueError, match="KORVEXTSLIBS1207E.*not -4"):
        f.predict()


def test_log_domain_at_prediction(fitted, seasonal):
    X = seasonal[100:102].copy()
    X[1, 0] = -2.0
    with pytest.raises(Warning, match="above -2"):
        fitted.predict(X)


def test_not_fitted(mf, capsys):
    f = mf.MeridexForecaster()
    with pytest.raises(NotFittedError, match="not fitted"):
        f.predict()
    assert f.get_models_copy() is None and "No model defined" in capsys.readouterr().out


def test_forecast_failures_propagate(mf, monkeypatch):
    class Failing(FakeModel):
        def forecast_at(self, tick):
            if tick > 3:
                raise RuntimeError("engine failure")
            return float("inf")
    corvid, _ = fake_corvid(lambda n, k: Failing(n, k))
    monkeypatch.setattr(mf, "corvid", corvid)
    f = mf.MeridexForecaster(log_transformed=False).fit(np.arange(1.0, 9.0).reshape(-1, 1)[:3].repeat(3, 0))
    f.model[0].last_time_updated, f.model[0].average_interval = 1, 1.0
    out = f.predict(prediction_horizon=2)
    assert np.isinf(out).all()  # a non-finite forecast is reported as it is, not as 0
    with pytest.raises(RuntimeError, match="engine failure"):
        f.predict(prediction_horizon=3)


def test_exogenous_forecasts(mf, monkeypatch):
    corvid, _ = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    X = np.array([[1.0, 10], [2, 20], [3, 30], [4, 40]])
    f = mf.MeridexForecaster(algorithm="arimax", target_column_indices=[0], feature_column_indices=[1],
                             log_transformed=False).fit(X)
    # step counts follow the rows given (or ph_offset); the model itself is never updated
    assert f.predict(prediction_horizon=2).ravel().tolist() == [1.0, 2.0]
    assert f.predict(X[:3], prediction_horizon=2).ravel().tolist() == [4.0, 5.0]
    assert f.predict_multi_step_sliding_window(X, prediction_horizon=3).ravel().tolist() == [1, 2, 3, 2, 3, 4]
    assert len(f.model[0].updates) == 1


def test_state_keeps_an_unbuilt_position(mf, seasonal):
    f = mf.MeridexForecaster().fit(seasonal[:60])
    f.model[1] = None
    restored = pickle.loads(pickle.dumps(f))
    assert restored.model[1] is None and restored.model[0].last_time_updated == 59


def test_pickle_round_trip(fitted, seasonal):
    state = fitted.__getstate__()
    assert len(state["model_dumps"]) == 3 and state["mdts_context"] is None
    assert all(d[:4] == b"KVXM" for d in state["model_dumps"])
    assert fitted.model_dumps == state["model_dumps"]
    restored = pickle.loads(pickle.dumps(fitted))
    assert restored.mdts_context is None
    np.testing.assert_array_equal(restored.predict(seasonal[100:104], prediction_horizon=3),
                                  fitted.predict(seasonal[100:104], prediction_horizon=3))


class _Trap:
    hit = False

    def __reduce__(self):
        return (_spring, ())


def _spring():
    _Trap.hit = True
    return "sprung"


def test_restore_never_unpickles_stored_bytes(mf, fitted):
    state = fitted.__getstate__()
    state["model_dumps"] = [pickle.dumps(_Trap())]
    f = mf.MeridexForecaster.__new__(mf.MeridexForecaster)
    with pytest.raises(Exception, match="magic|blob"):
        f.__setstate__(state)
    assert _Trap.hit is False


def test_restore_fills_older_state(mf):
    state = mf.MeridexForecaster().__getstate__()
    for key in ["is_exogenous_pipeline_", "feature_column_indices", "difference_all_data", "diff_eta",
                "disable_difference"]:
        del state[key]
    f = mf.MeridexForecaster.__new__(mf.MeridexForecaster)
    f.__setstate__(state)
    assert (f.is_exogenous_pipeline_, f.feature_column_indices, f.difference_all_data, f.diff_eta,
            f.disable_difference, f.model) == (False, [], True, True, False, [])


def test_model_readings(mf, fitted):
    assert fitted.get_last_updated() == 99 and fitted.get_train_interval() == 1.0
    copies = fitted.get_models_copy()
    copies[0].update_model(100, 15.0)
    assert fitted.get_last_updated(copies) == 99  # the last model in the list decides
    assert fitted.model[0].last_time_updated == 99
    f = mf.MeridexForecaster(algorithm="arimax")
    f._timestamps = [0, 1, 2, 5]
    assert (f.get_last_updated(), f.get_train_interval()) == (5, 3)
    assert pickle.loads(pickle.dumps(fitted)).get_train_size() == 100


@pytest.mark.parametrize("truth, pred, valid", [(100.0, 100.0, True), (0.0, 0.0, True), (1.0, -1.0, False),
                                                (1.0, 3.0, False), (100.0, 160.0, True)])
def test_prediction_validity(fitted, truth, pred, valid):
    assert fitted.is_prediction_valid(truth, pred) is valid


def test_shared_between_threads(fitted, seasonal):
    requests = [seasonal[100:100 + k] for k in range(1, 9)]
    expected = [fitted.predict(X, prediction_horizon=3) for X in requests]
    results, errors = {}, []

    def work(t):
        try:
            for _ in range(20):
                for i, X in enumerate(requests):
                    out = fitted.predict(X, prediction_horizon=3)
                    if not np.array_equal(out, expected[i]):
                        results[t] = i
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and results == {}


def test_presets_forecast(mf, co2):
    X = co2[-120:].reshape(-1, 1)
    for p in mf.MeridexForecaster.get_estimators():
        assert p.fit(X).predict().shape == (1, 1)
    ids = [p.model_id for p in mf.MeridexForecaster.get_estimators()]
    assert ids == [None] * 4


@pytest.mark.parametrize("options", [
    {}, {"algorithm": "hw", "samples_per_season": 48}, {"algorithm": "hw", "samples_per_season": 48, "log_transform": False}])
def test_a_long_season_forecasts_within_the_values_seen(mf, half_hourly_demand, options):
    y = half_hourly_demand
    forecast = mf.MeridexForecaster(prediction_horizon=48, **options).fit(y.reshape(-1, 1)).predict()
    margin = (y.max() - y.min()) / 4
    assert forecast.shape == (48, 1)
    assert y.min() - margin < forecast.min() and forecast.max() < y.max() + margin


# Stored state with damaged model blobs or blobs of the wrong type, restored
# (and predicted from) in a child process whose memory is capped: a ValueError
# or TypeError, never a crash, a memory failure or another kind.
DAMAGED_STATE = """
    import json
    import numpy as np
    from fuzzing import cap_memory, damaged_copies, outcome
    from korvex_ts_libs.meridex import meridex_forecasters as mf

    t = np.arange(120.0)
    X = np.column_stack([10 + 0.05 * t + 2 * np.sin(2 * np.pi * t / 12),
                         20 + 3 * np.cos(2 * np.pi * t / 12)])
    state = mf.MeridexForecaster().fit(X[:100]).__getstate__()
    dumps = state["model_dumps"]
    cases = [[raw] + dumps[1:] for raw in damaged_copies(dumps[0], 300, seed=1)]
    cases += [None, 5, "text", [5], ["text"], [b""], {"a": 1}, [dumps[0]] * 5]
    cap_memory()
    seen = {}
    for model_dumps in cases:
        f = mf.MeridexForecaster.__new__(mf.MeridexForecaster)
        def restore_and_predict():
            f.__setstate__(dict(state, model_dumps=model_dumps))
            f.predict(X[100:104], prediction_horizon=3)
        got = outcome(restore_and_predict)
        seen[got] = seen.get(got, 0) + 1
    print(json.dumps(seen))
"""


def test_damaged_model_blobs_fail_clearly_within_bounded_memory(capped_run):
    seen = capped_run(DAMAGED_STATE)
    assert set(seen) <= {"ok", "ValueError", "TypeError"}, seen
    assert seen["ValueError"] > 250
