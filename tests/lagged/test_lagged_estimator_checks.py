"""scikit-learn's estimator checks on the windowed transformed-target
regressor. Each waived check is listed with the reason it does not apply.

The row-levelling transformers return the window pair (inputs, targets) from
transform, the library's transformer convention, so scikit-learn's transformer
checks, which expect one array, do not apply to them."""

import warnings

import pytest
from sklearn.utils.estimator_checks import check_estimator

from korvex_ts_libs.sklearn.lagged_goal_estimators import (
    KorvexWindowTransformedTargetRegressor,
)

FORECAST = ("predict forecasts the horizon after the given rows (appended to the kept "
            "training rows), not one value per row")
TARGETS = "the targets are the target columns of X; y is ignored unless use_target_columns_ is off"
WAIVED = {
    "check_no_attributes_set_in_init":
        "the constructor sets the state that the time-series estimator protocol reads "
        "(cached rows, forecast, imputer, debug switch) and the base class's func/inverse_func",
    "check_estimators_overwrite_params":
        "fit fills unspecified column lists with every column of the table",
    "check_dont_overwrite_parameters":
        "fit fills unspecified column lists with every column of the table",
    "check_do_not_raise_errors_in_init_or_set_params":
        "the constructor checks time_column and the row-mean-centred configuration",
    "check_fit_score_takes_y": FORECAST,
    "check_pipeline_consistency": FORECAST,
    "check_regressors_train": TARGETS,
    "check_regressor_multioutput": FORECAST,
    "check_supervised_y_no_nan": TARGETS,
    "check_methods_sample_order_invariance": FORECAST,
    "check_methods_subset_invariance": FORECAST,
    "check_fit2d_1sample": "one row has no next value to learn (KORVEXTSLIBS0447E)",
    "check_fit2d_predict1d": "new rows are a table in the layout of the training table",
    "check_estimators_nan_inf": "infinite values pass prediction; only missing values are refused",
    "check_n_features_in_after_fitting":
        "new rows are joined to the kept training rows, which reports a width mismatch",
}


def test_scikit_learn_estimator_checks():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = check_estimator(
            KorvexWindowTransformedTargetRegressor(lookback_window=2, prediction_horizon=1),
            expected_failed_checks=WAIVED, on_fail=None)
    failed = {r["check_name"]: r["exception"] for r in results if r["status"] == "failed"}
    assert not failed, failed
    still_failing = {r["check_name"] for r in results
                     if r["status"] == "xfail" and r["exception"] is not None}
    assert set(WAIVED) == still_failing, set(WAIVED) ^ still_failing
