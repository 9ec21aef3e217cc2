"""KavoForecaster and its components: input forms, fitted state and look-back
limits."""

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError
from sklearn.utils.validation import check_is_fitted

from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import (
    GeneralizedDifferenceRegressor,
    GeneralizedMeanRegressor,
    KavoForecaster,
    MeanEstimator,
    PolyEstimator,
    TrendEstimator,
)
from kavo_cases import seasonal

SERIES = seasonal(120)
NEW = SERIES[100:110].reshape(-1, 1)

FRAMES = {
    "default names": lambda a: pd.DataFrame(a),
    "string names": lambda a: pd.DataFrame(a, columns=["y"]),
    "dates": lambda a: pd.DataFrame(a, columns=["y"],
                                    index=pd.date_range("2020-01-01", periods=len(a))),
    "list of lists": lambda a: a.tolist(),
}

CALLS = {
    "predict": lambda f, X: f.predict(X),
    "predict_interval": lambda f, X: f.predict_interval(X),
    "sliding": lambda f, X: f.predict_sliding_window(X),
    "multi-step sliding": lambda f, X: f.predict_multi_step_sliding_window(X, 3),
}


@pytest.fixture(scope="module", params=[None, [0]], ids=["signal only", "feature columns"])
def fitted(request):
    return KavoForecaster(lookback_win=12, feature_columns=request.param).fit(
        SERIES[:100].reshape(-1, 1))


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
@pytest.mark.parametrize("frame", FRAMES.values(), ids=FRAMES.keys())
def test_new_rows_in_any_table_form_forecast_as_the_array(fitted, frame, call):
    expected = call(fitted, NEW)
    got = call(fitted, frame(NEW))
    assert not np.isnan(got).any()
    np.testing.assert_allclose(got, expected)


@pytest.mark.parametrize("frame", FRAMES.values(), ids=FRAMES.keys())
def test_fit_on_any_table_form(frame):
    table = SERIES[:100].reshape(-1, 1)
    expected = KavoForecaster(lookback_win=12, feature_columns=None).fit(table).predict()
    got = KavoForecaster(lookback_win=12, feature_columns=None).fit(frame(table)).predict()
    np.testing.assert_allclose(got, expected)


def test_components_take_a_list_of_lists():
    x = np.c_[np.arange(12.0), np.arange(12.0) ** 0.5]
    y = 3.0 * x[:, 0] - x[:, 1]
    for model in (TrendEstimator(), GeneralizedDifferenceRegressor(), GeneralizedMeanRegressor()):
        np.testing.assert_allclose(model.fit(x.tolist(), y.tolist()).predict(x.tolist()),
                                   type(model)().fit(x, y).predict(x))


@pytest.mark.parametrize("call", [
    lambda f: f.predict(),
    lambda f: f.predict(NEW),
    lambda f: f.predict_interval(),
    lambda f: f.predict_sliding_window(NEW),
    lambda f: f.update_multiple_observations(NEW),
    lambda f: f.update_single_observation([1.0]),
], ids=["predict", "predict new rows", "interval", "sliding", "multiple", "single"])
def test_forecasts_before_fit_raise_not_fitted(call):
    with pytest.raises(NotFittedError):
        call(KavoForecaster())


@pytest.mark.parametrize("make, x", [
    (lambda: KavoForecaster(lookback_win=3), SERIES[:40].reshape(-1, 1)),
    (lambda: KavoForecaster(lookback_win=3, feature_columns=None), SERIES[:40].reshape(-1, 1)),
    (TrendEstimator, np.arange(10.0).reshape(-1, 1)),
    (PolyEstimator, np.arange(10.0).reshape(-1, 1)),
    (MeanEstimator, np.arange(10.0).reshape(-1, 1)),
    (GeneralizedDifferenceRegressor, np.c_[np.arange(10.0), np.ones(10)]),
    (GeneralizedMeanRegressor, np.c_[np.arange(10.0), np.ones(10)]),
])
def test_fitted_state_is_seen_by_check_is_fitted(make, x):
    model = make()
    with pytest.raises(NotFittedError):
        check_is_fitted(model)
    model.fit(x, np.arange(len(x), dtype=float))
    check_is_fitted(model)
    assert model.n_features_in_ == x.shape[1]


@pytest.mark.parametrize("lookback, rows", [(10**6, 60), (2**62, 60), (10**30, 60), (60, 60),
                                            (1, 1), (0, 1), (5, 0)])
def test_lookback_that_leaves_no_training_row_fails_first(lookback, rows):
    f = KavoForecaster(lookback_win=lookback, feature_columns=None)
    with pytest.raises(ValueError, match="KORVEXTSLIBS0308E") as info:
        f.fit(SERIES[:rows].reshape(-1, 1))
    assert str(lookback) in str(info.value)
    assert not hasattr(f, "X")  # nothing was built


def test_longest_lookback_that_leaves_a_training_row_fits():
    f = KavoForecaster(lookback_win=59, feature_columns=None).fit(SERIES[:60].reshape(-1, 1))
    assert len(f.predict_lookup) == 59 and np.isfinite(f.predict()).all()


@pytest.mark.parametrize("call", [lambda f, X: f.predict(X), lambda f, X: f.predict_interval(X)],
                         ids=["predict", "predict_interval"])
@pytest.mark.parametrize("row, value, newest", [(-1, np.nan, 1), (-10, np.inf, 10),
                                                (-3, -np.inf, 3)])
def test_non_finite_value_the_forecast_starts_from_is_refused(fitted, call, row, value, newest):
    bad = NEW.copy()
    bad[row, 0] = value
    with pytest.raises(ValueError, match=f"KORVEXTSLIBS1340E: The forecast starts from the "
                                         f"newest 12 target values, and value {newest} of them"):
        call(fitted, bad)


def test_missing_values_the_forecast_does_not_read_are_accepted(fitted):
    # 20 new rows and 12 lags: a gap among the 8 oldest rows is not read.
    rows = SERIES[100:120].reshape(-1, 1).copy()
    expected = fitted.predict(rows)
    rows[3, 0] = np.nan
    np.testing.assert_allclose(fitted.predict(rows), expected)
    assert np.isfinite(fitted.predict_interval(rows)).all()


TABLE = np.column_stack([np.arange(60.0), SERIES[:60], SERIES[:60] * 2])


@pytest.mark.parametrize("call", ["fit", "predict"])
@pytest.mark.parametrize("X, kind, message_id", [
    ({"a": [1, 2]}, TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    (3.0, TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    ("abc", TypeError, "KORVEXTSLIBS1400E: X must be a table"),
    (TABLE.reshape(60, 3, 1), ValueError, "KORVEXTSLIBS1401E: X must have"),
    (pd.DataFrame(TABLE).assign(**{"2": "x"}), ValueError, "KORVEXTSLIBS1402E: X must hold"),
    (TABLE[:, :1], ValueError, "KORVEXTSLIBS1404E: target_columns names column 1"),
    (TABLE[:, 1], ValueError, "KORVEXTSLIBS1404E: target_columns names column 1"),
])
def test_what_is_not_a_table_with_the_columns_is_refused(call, X, kind, message_id):
    model = KavoForecaster(target_columns=[1], feature_columns=[0, 1, 2], lookback_win=4)
    if call == "predict":
        model.fit(TABLE)
    with pytest.raises(kind, match="^" + message_id):
        getattr(model, call)(X)


@pytest.mark.parametrize("columns, kind", [(1, TypeError), ([9], IndexError), ([1.0], TypeError)])
def test_column_lists_are_checked_against_the_table(columns, kind):
    with pytest.raises(kind, match="^KORVEXTSLIBS140[34]E: target_columns "):
        KavoForecaster(target_columns=columns, feature_columns=[0], lookback_win=4).fit(TABLE)


@pytest.mark.parametrize("lookback", [2.5, "bogus", None, 4.0])
def test_lookback_that_is_not_auto_or_a_whole_number_is_a_clear_type_error(lookback):
    with pytest.raises(TypeError, match="^KORVEXTSLIBS1411E: lookback_win must be 'auto' or a whole"):
        KavoForecaster(lookback_win=lookback).fit(SERIES)
