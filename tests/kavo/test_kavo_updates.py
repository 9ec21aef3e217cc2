"""Roll-forward updates: sliding-window forecasts over new rows and single appends."""

import copy

import numpy as np
import pytest

from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import KavoForecaster
from kavo_cases import seasonal

RNG = np.random.default_rng(11)
NOISY = seasonal(100) + RNG.normal(scale=0.3, size=100)
NEW = seasonal(8, start=100) + RNG.normal(scale=0.3, size=8)


@pytest.fixture(params=["Linear", "Difference", "GeneralizedMean"])
def fitted(request):
    return KavoForecaster(residual=request.param, lookback_win=5).fit(NOISY.reshape(-1, 1))


def one_step_by_forecast(f, new):
    return np.array([f.predict(new[:j].reshape(-1, 1), prediction_win=1)[0]
                     for j in range(len(new))])


def test_one_step_sliding_forecasts_each_new_row_from_the_rows_before_it(fitted):
    got = fitted.update_multiple_observations(NEW.reshape(-1, 1))
    assert got.shape == (8,)
    np.testing.assert_allclose(got, one_step_by_forecast(fitted, NEW), rtol=1e-10)
    np.testing.assert_array_equal(fitted.predict_sliding_window(NEW.reshape(-1, 1)), got)


@pytest.mark.parametrize("h", [2, 3, 8])
def test_multi_step_rows_are_forecast_paths(fitted, h):
    got = fitted.update_multiple_observations(NEW.reshape(-1, 1), pred_horizon=h)
    assert got.shape == (8 - h + 1, h)
    for j in range(len(got)):
        np.testing.assert_allclose(
            got[j], fitted.predict(NEW[:j].reshape(-1, 1), prediction_win=h), rtol=1e-10)
    one = fitted.update_multiple_observations(NEW.reshape(-1, 1))
    np.testing.assert_allclose(got[:, 0], one[: 8 - h + 1])
    np.testing.assert_array_equal(fitted.predict_multi_step_sliding_window(NEW.reshape(-1, 1), h), got)


@pytest.mark.parametrize("rows, h, shape", [(5, 9, (0, 9)), (0, 1, (0,)), (0, 4, (0, 4))])
def test_empty_results(fitted, rows, h, shape):
    assert fitted.update_multiple_observations(NEW[:rows].reshape(-1, 1), pred_horizon=h).shape == shape


def test_bad_horizon_and_missing_rows_are_refused(fitted):
    with pytest.raises(ValueError):
        fitted.update_multiple_observations(NEW.reshape(-1, 1), pred_horizon=0)
    with pytest.raises(ValueError):
        fitted.update_multiple_observations(None)


def test_lookback_one_uses_the_residual_alone():
    f = KavoForecaster(lookback_win=1).fit(NOISY.reshape(-1, 1))
    np.testing.assert_allclose(f.predict_sliding_window(NEW.reshape(-1, 1)),
                               one_step_by_forecast(f, NEW), rtol=1e-10)


def test_default_columns_and_no_columns_agree():
    a = KavoForecaster(lookback_win=4).fit(NOISY.reshape(-1, 1))
    b = KavoForecaster(feature_columns=None, lookback_win=4).fit(NOISY)
    for h in (1, 3):
        np.testing.assert_allclose(a.update_multiple_observations(NEW.reshape(-1, 1), h),
                                   b.update_multiple_observations(NEW.reshape(-1, 1), h))


def test_missing_value_in_new_rows_gives_missing_forecasts_in_place():
    f = KavoForecaster(lookback_win=3).fit(NOISY.reshape(-1, 1))
    new = NEW.copy()
    new[2] = np.nan
    got = f.predict_sliding_window(new.reshape(-1, 1))
    assert got.shape == (8,)
    assert np.isnan(got[3:6]).all()  # rows whose look-back holds the gap
    np.testing.assert_allclose(got[[0, 1, 2, 6, 7]],
                               one_step_by_forecast(f, NEW)[[0, 1, 2]].tolist() +
                               [f.predict(new[:j].reshape(-1, 1), prediction_win=1)[0]
                                for j in (6, 7)])


EXO = RNG.normal(size=(108, 2))


@pytest.fixture
def exo_fitted():
    X = np.c_[np.r_[NOISY, NEW] + 0.8 * EXO[:, 0] - 0.5 * EXO[:, 1], EXO]
    f = KavoForecaster(feature_columns=[0, 1, 2], lookback_win=3, prediction_win=4).fit(X[:100])
    return f, X[100:]


def test_exogenous_sliding_windows_line_up_with_their_rows(exo_fitted):
    f, new = exo_fitted
    one = f.update_multiple_observations(new)
    assert one.shape == (8,)
    for j in range(8):
        expected = f.predict(new[:j], supporting_features=new[j:j + 1, 1:], prediction_win=1)
        assert one[j] == pytest.approx(expected[0], rel=1e-10)
    three = f.update_multiple_observations(new, pred_horizon=3)
    assert three.shape == (6, 3)
    for j in range(6):
        expected = f.predict(new[:j], supporting_features=new[j:j + 3, 1:], prediction_win=3)
        np.testing.assert_allclose(three[j], expected, rtol=1e-10)


def test_sliding_updates_write_nothing(exo_fitted):
    f, new = exo_fitted
    before = copy.deepcopy(f.__dict__)
    f.update_multiple_observations(new, pred_horizon=2)
    f.predict(new, prediction_type="sliding")
    assert f.__dict__.keys() == before.keys()
    assert f.X.equals(before["X"]) and f.eX_.equals(before["eX_"])
    assert f.predict_lookup == before["predict_lookup"] and f.maxT == before["maxT"]


def test_single_update_appends_and_moves_the_forecast_origin(fitted):
    expected = fitted.predict(NEW[:3].reshape(-1, 1))
    expected_band = fitted.predict_interval(NEW[:3].reshape(-1, 1))
    for value, form in zip(NEW[:3], ([1.0], np.ones((1, 1)), 1.0)):
        fitted.update_single_observation(np.asarray(form) * value)
    assert len(fitted.X) == 103 and list(fitted.X.columns) == ["Singal"]
    assert fitted.maxT == 102
    np.testing.assert_allclose(fitted.predict(), expected, rtol=1e-10)
    np.testing.assert_allclose(fitted.predict_interval(), expected_band, rtol=1e-10)
    # A refit on the longer series starts where the updates left off.
    refit = KavoForecaster(residual=fitted.residual, lookback_win=5).fit(fitted.X.to_numpy())
    assert refit.maxT == fitted.maxT and len(refit.predict_lookup) == len(fitted.predict_lookup)


@pytest.mark.parametrize("bad, error", [([1.0, 2.0], "KORVEXTSLIBS0041E"), ([], "KORVEXTSLIBS0041E"),
                                        ([[1.0, 2.0]], None)])
def test_single_update_refusals_change_nothing(fitted, bad, error):
    X, maxT, lookup = fitted.X.copy(), fitted.maxT, list(fitted.predict_lookup)
    with pytest.raises(Exception, match=error) as info:
        fitted.update_single_observation(bad)
    if error:
        assert type(info.value) is Exception
    assert fitted.X.equals(X) and fitted.maxT == maxT and fitted.predict_lookup == lookup


def test_single_update_keeps_exogenous_rows_aligned(exo_fitted):
    f, new = exo_fitted
    f.update_single_observation([new[0, 0]])
    assert len(f.eX_) == len(f.X) == 101
    rest = new[1:]
    got = f.update_multiple_observations(rest)
    for j in range(len(rest)):
        expected = f.predict(rest[:j], supporting_features=rest[j:j + 1, 1:], prediction_win=1)
        assert got[j] == pytest.approx(expected[0], rel=1e-10)
