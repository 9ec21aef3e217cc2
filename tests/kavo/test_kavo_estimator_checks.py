"""scikit-learn's estimator checks on the trend-to-residual forecaster and its
trend models and residual regressors. Each waived check is listed with the
reason it does not apply."""

import warnings

import pytest
from sklearn.utils.estimator_checks import check_estimator

from korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster import (
    FourierTermEstimator,
    GeneralizedDifferenceRegressor,
    GeneralizedMeanRegressor,
    KavoForecaster,
    MeanEstimator,
    PolyEstimator,
    TrendEstimator,
)

LIST_DEFAULTS = ("the column parameters default to one-element lists, the signature of the "
                 "time-series estimator protocol")
SPARSE = "series tables and time indices are dense; sparse input is not supported"
OWN_TEXTS = ("malformed tables fail with the component's own catalogued errors, not with "
             "scikit-learn's validation texts")
NO_VALIDATION = "x only gives the row count (and the level without y): it is not validated"
ONE_COLUMN = "x is one column of time values; the checks' multi-column tables are no time index"
IN_PLACE = ("the inner regressor is fitted in place: the caller's object is the fitted one, "
            "which the forecaster reads")

COMMON = {
    "check_parameters_default_constructible": LIST_DEFAULTS,
    "check_estimator_sparse_tag": SPARSE,
    "check_estimator_sparse_array": SPARSE,
    "check_estimator_sparse_matrix": SPARSE,
}

WAIVED = {
    KavoForecaster: {
        **COMMON,
        "check_no_attributes_set_in_init":
            "the constructor also sets the working look-back i_lookback_win, read by the "
            "multivariate forecaster",
        "check_dont_overwrite_parameters":
            "fit keeps its state under the public names that callers and stored objects use "
            "(X, trend_model, residual_model, maxT, ...)",
        "check_n_features_in_after_fitting":
            "predict reads new rows of the series by column index; it does not compare their "
            "width with fit's",
        "check_methods_sample_order_invariance":
            "predict forecasts the steps after the given rows, not one value per row",
        "check_methods_subset_invariance":
            "predict forecasts the steps after the given rows, not one value per row",
        "check_fit1d": "the input is a table addressed by column index",
        "check_fit2d_predict1d": "the input is a table addressed by column index",
        "check_fit2d_1sample":
            "too short a series fails on the look-back check (KORVEXTSLIBS0308E)",
        "check_estimators_empty_data_messages":
            "a table without columns fails on the target column index",
        "check_estimators_nan_inf":
            "missing values are part of a series: the residual stage leaves incomplete rows out",
    },
    TrendEstimator: {
        "check_parameters_default_constructible": LIST_DEFAULTS,
        "check_estimators_overwrite_params": IN_PLACE,
        "check_estimator_sparse_tag": "the inner LinearRegression takes sparse tables",
        "check_fit2d_predict1d":
            "a vector fails on the feature count, not with scikit-learn's reshape text",
    },
    PolyEstimator: {
        **COMMON,
        "check_dont_overwrite_parameters":
            "fit stores the polynomial as base_model, the name the forecaster reads",
        **{name: ONE_COLUMN for name in [
            "check_complex_data", "check_dict_unchanged", "check_dtype_object",
            "check_estimators_dtypes", "check_estimators_empty_data_messages",
            "check_estimators_fit_returns_self", "check_estimators_nan_inf",
            "check_estimators_overwrite_params", "check_estimators_pickle",
            "check_f_contiguous_array_estimator", "check_fit1d", "check_fit2d_1sample",
            "check_fit2d_predict1d", "check_fit_check_is_fitted", "check_fit_idempotent",
            "check_fit_score_takes_y", "check_methods_sample_order_invariance",
            "check_methods_subset_invariance", "check_n_features_in",
            "check_n_features_in_after_fitting", "check_pipeline_consistency",
            "check_positive_only_tag_during_fit", "check_readonly_memmap_input",
            "check_requires_y_none"]},
    },
    MeanEstimator: {
        **COMMON,
        "check_dont_overwrite_parameters":
            "fit stores the level as z, the name the forecaster reads",
        **{name: NO_VALIDATION for name in [
            "check_complex_data", "check_dtype_object", "check_estimators_empty_data_messages",
            "check_estimators_nan_inf", "check_fit1d", "check_fit2d_predict1d"]},
    },
    GeneralizedDifferenceRegressor: {
        **COMMON,
        "check_estimators_overwrite_params": IN_PLACE,
        **{name: OWN_TEXTS for name in [
            "check_complex_data", "check_estimators_empty_data_messages", "check_fit2d_1feature",
            "check_fit2d_predict1d", "check_requires_y_none"]},
    },
    GeneralizedMeanRegressor: {
        **COMMON,
        "check_estimators_overwrite_params": IN_PLACE,
        "check_estimators_empty_data_messages": OWN_TEXTS,
        "check_fit2d_predict1d": OWN_TEXTS,
    },
    FourierTermEstimator: {
        **COMMON,
        **{name: "fit reads neither x nor y: the harmonics follow from the parameters alone"
           for name in ["check_complex_data", "check_dtype_object",
                        "check_estimators_empty_data_messages", "check_estimators_nan_inf",
                        "check_fit1d", "check_n_features_in",
                        "check_n_features_in_after_fitting"]},
        "check_fit2d_predict1d": "a vector of time values is valid input of predict",
        "check_methods_sample_order_invariance":
            "predict returns the terms along the last axis, not one row per sample",
        "check_methods_subset_invariance":
            "predict returns the terms along the last axis, not one row per sample",
    },
}



@pytest.mark.parametrize("estimator", [
    KavoForecaster(lookback_win=2), TrendEstimator(), PolyEstimator(), MeanEstimator(),
    GeneralizedDifferenceRegressor(), GeneralizedMeanRegressor(), FourierTermEstimator(period=4),
], ids=lambda estimator: type(estimator).__name__)
def test_scikit_learn_estimator_checks(estimator):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = check_estimator(estimator, expected_failed_checks=WAIVED[type(estimator)],
                                  on_fail=None)
    failed = {r["check_name"]: r["exception"] for r in results if r["status"] == "failed"}
    assert not failed, failed
    # A waiver that no longer applies is dropped from the list.
    still_failing = {r["check_name"] for r in results if r["status"] == "xfail"
                     and r["exception"] is not None}
    assert set(WAIVED[type(estimator)]) == still_failing
