"""Fitting: column roles, ticks, derived sizes, the log transform and training."""
import logging

import numpy as np
import pytest

from fakes import FakeModel, fake_corvid


def test_fit_three_targets(mf, seasonal):
    f = mf.MeridexForecaster(error_history_length=10)
    assert f.fit(seasonal) is f
    assert f.is_fitted_ and f.n_targets_ == 3 and f._totalsamples == 120
    assert f._timestamps == list(range(120)) and len(f.model) == 3
    # the caller's options stay as given; what fitting derived is kept apart, and every
    # fit sets both error lengths to 2 whatever the caller gave
    assert f.all_args == {"algorithm": "hw", "algorithm_type": "additive", "error_history_length": 10}
    assert f.fit_args_["error_history_length"] == 2 and f.fit_args_["error_horizon_length"] == 2


def test_every_build_sees_error_lengths_of_two(mf, monkeypatch):
    corvid, builds = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    mf.MeridexForecaster(error_history_length=10).fit(np.arange(1.0, 41.0).reshape(20, 2))
    assert [b[1]["error_history_length"] for b in builds] == [2, 2]


@pytest.mark.parametrize("kwargs, n_targets, n_models, ticks", [
    (dict(ts_icol_loc=[0]), 2, 2, [10, 20, 30, 41]),
    (dict(ts_icol_loc=[]), 3, 3, [0, 1, 2, 3]),
    (dict(target_column_indices=[2, 0]), 2, 2, [0, 1, 2, 3]),
    (dict(target_column_indices=[]), 0, 0, [0, 1, 2, 3]),
])
def test_column_roles(mf, monkeypatch, kwargs, n_targets, n_models, ticks):
    corvid, builds = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    X = np.array([[10.0, 1, 2], [20.5, 3, 4], [30.9, 5, 6], [41.0, 7, 8]])
    f = mf.MeridexForecaster(**kwargs).fit(X)
    assert (f.n_targets_, len(f.model), f._timestamps) == (n_targets, n_models, ticks)
    assert f.is_fitted_


def test_targets_in_column_order(mf, monkeypatch):
    corvid, _ = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    X = np.array([[1.0, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12]])
    f = mf.MeridexForecaster(target_column_indices=[2, 0], log_transformed=False).fit(X)
    assert [m.updates[0][1] for m in f.model] == [[1.0, 4, 7, 10], [3.0, 6, 9, 12]]


@pytest.mark.parametrize("X, ts, error, text", [
    ([[1.0, 2], [3, 4]], [5], RuntimeError, "time-stamp column 5"),
    ([[1.0, 2], [3, 4]], [-1], RuntimeError, "time-stamp column -1"),
    ([[1.0, 2], [np.nan, 4]], [0], ValueError, "KORVEXTSLIBS1205E.*holds nan at row 1"),
    ([[1.0, 2], [np.inf, 4]], [0], ValueError, "KORVEXTSLIBS1205E.*holds inf at row 1"),
    ([[1.0, np.nan], [2, np.inf]], -1, ValueError, "KORVEXTSLIBS1206E.*column 1 holds no finite"),
    ([[1.0, 2], [3, 4]], dict(target_column_indices=3), TypeError,
     "KORVEXTSLIBS1204E: target_column_indices must be -1 or a list.*got 3"),
    ([[1.0, 2], [3, 4]], dict(target_column_indices=[0], feature_column_indices="1"), TypeError,
     "KORVEXTSLIBS1204E: feature_column_indices"),
    ([[1.0, 2], [3, 4]], dict(target_column_indices=[0.0]), TypeError, "got \\[0.0\\]"),
])
def test_refused_tables(mf, monkeypatch, X, ts, error, text):
    corvid, builds = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    kwargs = ts if isinstance(ts, dict) else dict(ts_icol_loc=ts)
    with pytest.raises(error, match=text):
        mf.MeridexForecaster(**kwargs).fit(np.array(X))
    assert builds == []


@pytest.mark.parametrize("stamps, ticks, row", [
    ([1.0, 1.5, 2.0, 3.0], [1, 1, 2, 3], 1),      # 1.5 is cut onto the tick before
    ([3.0, 2.0, 1.0, 0.0], [3, 2, 1, 0], 1),      # decreasing
    ([0.0, 1.0, 2.0, 1.0], [0, 1, 2, 1], 3),      # one step back
    ([-0.5, 0.7, 10.7, 11.0], [0, 0, 10, 11], 1),  # both cut to 0
])
def test_ticks_are_kept_in_row_order_with_a_warning(mf, monkeypatch, stamps, ticks, row):
    # Ticks that repeat or go back are neither sorted nor refused: the models get
    # the rows in the order given, and the caller is told about the first such row.
    corvid, builds = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    X = np.c_[stamps, [1.0, 2.0, 3.0, 4.0]]
    with pytest.warns(UserWarning) as caught:
        f = mf.MeridexForecaster(ts_icol_loc=[0], log_transformed=False).fit(X)
    texts = [str(w.message) for w in caught]
    assert len(texts) == 1 and texts[0].startswith("KORVEXTSLIBS0502W: ") and f"row {row} " in texts[0]
    assert f._timestamps == ticks and f.is_fitted_
    assert f.model[0].updates[0] == (ticks, [1.0, 2.0, 3.0, 4.0])


def test_increasing_ticks_give_no_warning(mf, monkeypatch):
    import warnings
    corvid, _ = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        mf.MeridexForecaster(ts_icol_loc=[0], log_transformed=False).fit(
            np.c_[[0.0, 2.5, 3.0, 7.0], [1.0, 2.0, 3.0, 4.0]])


def test_column_lists_are_checked_where_they_are_used(mf):
    mf.MeridexForecaster(target_column_indices=3)          # stored as given
    with pytest.raises(TypeError, match="KORVEXTSLIBS1204E: feature_column_indices"):
        mf.MeridexForecaster(target_column_indices=[0], feature_column_indices=3)
    f = mf.MeridexForecaster(target_column_indices=np.array([0]),
                             feature_column_indices=(np.int64(1), 2))
    assert f.exog_column_indices == [1, 2]


@pytest.mark.parametrize("cells, log_after, missing", [
    ({(1, 0): np.nan}, False, 1),                  # a missing step: the transform goes off
    ({(1, 0): np.nan, (2, 1): np.nan}, False, 2),
    ({(3, 1): np.inf}, True, 1),                   # ln(inf + 2) is still a missing step
    ({(0, 2): np.nan}, True, 1),                   # an exogenous gap: rows left out there
])
def test_missing_steps_are_trained_with_a_warning(mf, monkeypatch, cells, log_after, missing):
    corvid, builds = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    X = np.arange(1.0, 25.0).reshape(8, 3)
    for cell, value in cells.items():
        X[cell] = value
    given = X.copy()
    f = mf.MeridexForecaster(target_column_indices=[0, 1], feature_column_indices=[2])
    with pytest.warns(UserWarning, match=f"KORVEXTSLIBS1202W: The table holds {missing} missing"):
        f.fit(X)
    np.testing.assert_array_equal(X, given)
    assert f.is_fitted_ and len(builds) == 2 and f.log_transformed is log_after
    for j, model in enumerate(f.model):
        want = X[:, j] if not log_after else np.log(X[:, j] + 2)
        np.testing.assert_array_equal(np.asarray(model.updates[0][1], float), want)


def test_a_switched_off_log_transform_is_said(mf, monkeypatch):
    corvid, _ = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    X = np.arange(1.0, 9.0).reshape(8, 1)
    X[4] = np.nan
    with pytest.warns(UserWarning, match="KORVEXTSLIBS1203W: The log transform is switched off"):
        f = mf.MeridexForecaster().fit(X)
    assert f.log_transformed is False


def test_real_models_train_over_missing_steps(mf, seasonal):
    X = seasonal[:100].copy()
    X[[10, 11, 50], 0] = np.nan
    with pytest.warns(UserWarning, match="KORVEXTSLIBS1202W"):
        f = mf.MeridexForecaster().fit(X)
    out = f.predict(prediction_horizon=4)
    assert f.is_fitted_ and np.all(np.isfinite(out))
    assert np.abs(out - seasonal[100:104]).mean() < 2.0


@pytest.mark.parametrize("low, stays_on", [(-1.9, True), (-2.0, False), (-3.0, False)])
def test_log_transform_domain(mf, monkeypatch, low, stays_on):
    corvid, _ = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    X = np.array([[1.0], [low], [3.0], [4.0], [5.0], [6.0], [7.0], [8.0]])
    f = mf.MeridexForecaster().fit(X)
    assert f.log_transformed is stays_on
    trained = f.model[0].updates[0][1]
    assert np.all(np.isfinite(trained))
    assert trained == pytest.approx(np.log(X[:, 0] + 2) if stays_on else X[:, 0])
    # the switch belongs to that data: the next new fit on positive values transforms again
    assert f.fit(np.abs(X) + 1, _reset_model=True).log_transformed is True


def test_failed_build_keeps_positions(mf, monkeypatch, caplog):
    def make(name, kwargs):
        if len(builds) == 2:
            raise RuntimeError("no engine for this column")
        return FakeModel(name, kwargs)
    corvid, builds = fake_corvid(make)
    monkeypatch.setattr(mf, "corvid", corvid)
    f = mf.MeridexForecaster()
    with caplog.at_level(logging.WARNING), pytest.raises(Exception, match=r"^Failed to Fit Model\.hw_additive$"):
        f.fit(np.arange(1.0, 13.0).reshape(4, 3))
    assert "Failed to instantiate Model." in caplog.text
    # column 2 keeps its own model and was never trained on column 1's values
    assert f.model[1] is None and f.model[2].updates == []
    assert not hasattr(f, "is_fitted_")


def test_fit_failure_keeps_its_cause(mf, monkeypatch):
    corvid, _ = fake_corvid(lambda n, k: FakeModel(n, k, fail=ValueError("bad batch")))
    monkeypatch.setattr(mf, "corvid", corvid)
    with pytest.raises(Exception, match="Failed to Fit Model") as info:
        mf.MeridexForecaster().fit(np.ones((8, 1)))
    assert isinstance(info.value.__cause__, ValueError)


def test_failed_refit_leaves_unfitted(mf, monkeypatch, seasonal):
    f = mf.MeridexForecaster().fit(seasonal)
    old = f.model
    corvid, _ = fake_corvid(lambda n, k: FakeModel(n, k, fail=RuntimeError("broken")))
    monkeypatch.setattr(mf, "corvid", corvid)
    with pytest.raises(Exception, match="Failed to Fit Model"):
        f.fit(seasonal, _reset_model=True)
    assert not hasattr(f, "is_fitted_") and f.model is not old
    with pytest.raises(Exception, match="not fitted"):
        f.predict()


def test_second_fit_with_reset_refits(mf, seasonal):
    f = mf.MeridexForecaster().fit(seasonal[:60])
    f.fit(seasonal, _reset_model=True)
    assert f._totalsamples == 120 and f.model[0].last_time_updated == 119


@pytest.mark.parametrize("kwargs", [{}, {"_reset_model": False}])
def test_a_second_fit_continues_training(mf, seasonal, kwargs):
    f = mf.MeridexForecaster().fit(seasonal[:100])
    fitted = f.model
    assert f.fit(seasonal[100:], **kwargs) is f
    assert f.model is f.model_update_predict and f.model is not fitted
    assert f.model[0].last_time_updated == 119 and fitted[0].last_time_updated == 99
    assert f._totalsamples == 100


@pytest.mark.parametrize("rows, trials", [(50, [None]), (100, [100, 75, 50, 25, -1])])
def test_arima_retries(mf, monkeypatch, rows, trials):
    corvid, builds = fake_corvid(lambda n, k: FakeModel(n, k, initialized=False))
    monkeypatch.setattr(mf, "corvid", corvid)
    f = mf.MeridexForecaster(algorithm="arima", log_transformed=False)
    # A model that no trial could train is reported at fit, never left for predict to find.
    with pytest.raises(ValueError, match=f"arima model of the target at position 0 could not be trained on {rows} rows"):
        f.fit(np.arange(float(rows)).reshape(-1, 1))
    sizes = [k.get("min_training_data") for _, k in builds[1:]] or [None]
    assert sizes == trials and not hasattr(f, "is_fitted_")
    assert "min_training_data" not in f.all_args


@pytest.mark.parametrize("options, rows", [
    (dict(algorithm="arima"), 30),
    (dict(algorithm="arima", min_training_data=-1), 20),
    (dict(algorithm="arima", use_full_error_history=True, force_model=False, min_training_data=-1), 33),
    (dict(algorithm="arma"), 25),
    (dict(), 30),
])
def test_short_series_fit_or_say_so(mf, options, rows):
    # The real engine on short series: fit either trains a model that forecasts numbers, or
    # raises; it never returns an unfitted forecaster or one whose forecasts are NaN.
    y = 10.0 + np.sin(np.arange(rows) / 2.0) + 0.05 * np.arange(rows)
    f = mf.MeridexForecaster(prediction_horizon=3, log_transform=False, **options).fit(y.reshape(-1, 1))
    assert f.is_fitted_
    assert np.isfinite(np.asarray(f.predict(), dtype=float)).all()
    tiny = mf.MeridexForecaster(algorithm="arima", min_training_data=-1, log_transform=False)
    with pytest.raises(ValueError, match="could not be trained on 6 rows"):
        tiny.fit(y[:6].reshape(-1, 1))
    assert not hasattr(tiny, "is_fitted_")


@pytest.mark.parametrize("algorithm", ["arima", "arma"])
@pytest.mark.parametrize("log_transform", [True, False])
def test_five_rows_are_too_few_for_arima(mf, algorithm, log_transform):
    # Five rows give a training size of 4: too few for a mean and a variance, so the model
    # stays untrained and fit says so (it used to report itself trained and forecast 0).
    f = mf.MeridexForecaster(algorithm, log_transform=log_transform)
    with pytest.raises(ValueError, match=f"{algorithm} model of the target at position 0 could not be trained on 5 rows"):
        f.fit(np.array([[50.0], [52.0], [49.0], [51.0], [50.0]]))
    assert not hasattr(f, "is_fitted_")
    six = mf.MeridexForecaster(algorithm, prediction_horizon=2, log_transform=log_transform)
    assert np.abs(six.fit(np.array([[50.0], [52.0], [49.0], [51.0], [50.0], [51.0]])).predict() - 50.5).max() < 2


def test_interruption_is_not_swallowed(mf, monkeypatch):
    corvid, builds = fake_corvid(lambda n, k: FakeModel(n, k, fail=KeyboardInterrupt()))
    monkeypatch.setattr(mf, "corvid", corvid)
    with pytest.raises(KeyboardInterrupt):
        mf.MeridexForecaster(algorithm="arima").fit(np.arange(100.0).reshape(-1, 1))
    assert len(builds) == 2  # the build of fitting and the first trial: no further trials


def test_hw_multiplicative_search(mf, monkeypatch, caplog):
    # every trial initialises but misses the last value: seven fractions, then a reset
    corvid, builds = fake_corvid(lambda n, k: FakeModel(n, k, value=-50.0))
    monkeypatch.setattr(mf, "corvid", corvid)
    f = mf.MeridexForecaster(algorithm_type="multiplicative", log_transformed=False)
    with caplog.at_level(logging.WARNING):
        f.fit(np.arange(1.0, 101.0).reshape(-1, 1))
    assert [k["number_of_samples"] for _, k in builds[1:]] == [100, 90, 80, 70, 50, 40, 30]
    assert f.model[0].resets == 1 and "Failed to train/update HW Multiplicative Model." in caplog.text
    assert f.fit_args_["min_training_data"] == 0.3 and "min_training_data" not in f.all_args


def test_exogenous_training_and_matrix(mf, monkeypatch):
    corvid, _ = fake_corvid()
    monkeypatch.setattr(mf, "corvid", corvid)
    X = np.array([[1.0, 10, 100, 7], [2, 20, 200, 8]])
    f = mf.MeridexForecaster(algorithm="arimax", target_column_indices=[0],
                             feature_column_indices=[3, 1], log_transformed=False).fit(X)
    assert f.model[0].updates == [([1.0, 2.0], [[10.0, 7.0], [20.0, 8.0]])]
    assert f.last_exogenous_values == [20.0, 8.0] and f.is_exogenous_pipeline_
    assert f._get_exogenous_matrix(X, [3, 1], -1) == [[7.0, 10.0], [8.0, 20.0]]
    assert f._get_exogenous_matrix(X, [3], 3) == [] and f._get_exogenous_matrix(X, [], -1) == []
    assert f._get_exogenous_matrix(X, [9], -1, future_exog=True) == [[1.0, 10.0], [2.0, 20.0]]


def test_real_models_fit_every_algorithm(mf, co2):
    X = co2[-200:].reshape(-1, 1)
    for algorithm in ["hw", "arima", "arma", "bats", "autoforecaster", "arimax"]:
        f = mf.MeridexForecaster(algorithm=algorithm).fit(X)
        assert f.is_fitted_, algorithm
        assert np.all(np.abs(f.predict(prediction_horizon=3) - co2[-1]) < 10), algorithm


@pytest.mark.parametrize("options", [dict(), dict(algorithm_type="multiplicative")])
def test_default_season_is_detected(mf, options):
    # No season given: the model finds the 12-step season of the training rows and repeats it,
    # where a season fixed at a quarter of the rows (30 here) would forecast the wrong shape.
    t = np.arange(132.0)
    truth = 100.0 + 0.1 * t + 10.0 * np.sin(2 * np.pi * t / 12)
    y = truth + np.random.default_rng(4).normal(0.0, 0.5, t.size)
    f = mf.MeridexForecaster(prediction_horizon=12, log_transform=False, **options).fit(y[:120].reshape(-1, 1))
    forecast = np.asarray(f.predict(), dtype=float)[:, 0]
    assert np.abs(forecast - truth[120:]).mean() < 1.5
    assert "samples_per_season" not in f.all_args
