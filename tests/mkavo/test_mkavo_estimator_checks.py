"""scikit-learn's estimator checks on the multivariate trend-to-residual
forecaster. Each waived check is listed with the reason it does not apply."""

import warnings

from sklearn.utils.estimator_checks import check_estimator

from korvex_ts_libs.quill.estimators.chronoseq.models.MKavoForecaster import MKavoForecaster

FORECAST = "predict forecasts the steps after the given rows, not one value per row"
WAIVED = {
    "check_parameters_default_constructible":
        "target_columns defaults to [0], the signature of the time-series estimator protocol",
    "check_no_attributes_set_in_init":
        "the constructor sets the look-back state, the per-target model list and base_model, "
        "which stored objects and the pipeline introspection read",
    "check_dont_overwrite_parameters":
        "fit keeps the per-target models under the public name trained_models",
    "check_methods_sample_order_invariance": FORECAST,
    "check_methods_subset_invariance": FORECAST,
    "check_fit2d_predict1d": "a vector fails at the column selection, as for any table",
    "check_fit2d_1sample": "one row is too short a series for the look-back",
    "check_estimators_nan_inf": "missing values are part of a series at fit",
    "check_do_not_raise_errors_in_init_or_set_params":
        "the constructor validates lookback_win and computes the job count from target_columns",
    "check_set_params": "lookback_win is validated when it is set",
    "check_n_features_in_after_fitting":
        "predict reads new rows by column index; it does not compare their width with fit's",
}


def test_scikit_learn_estimator_checks():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        results = check_estimator(MKavoForecaster(lookback_win=2, prediction_win=3),
                                  expected_failed_checks=WAIVED, on_fail=None)
    failed = {r["check_name"]: r["exception"] for r in results if r["status"] == "failed"}
    assert not failed, failed
    still_failing = {r["check_name"] for r in results
                     if r["status"] == "xfail" and r["exception"] is not None}
    assert set(WAIVED) == still_failing, set(WAIVED) ^ still_failing
