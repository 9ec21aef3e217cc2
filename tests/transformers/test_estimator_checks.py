"""scikit-learn's common estimator checks on every transformer of the windowing module.

Each waived check is listed with the reason it cannot pass; a waived check that
starts passing, and any check failing without a waiver, fails the test.
"""
import warnings

import pytest
from sklearn.utils import get_tags
from sklearn.utils.estimator_checks import check_estimator

FEATURES = dict(lookback_win=4, n_jobs=1)
WINDOWS = dict(lookback_win=2)

# class name -> constructor arguments that fit scikit-learn's small test tables
CASES = {
    "TimeTensorTransformer": (([0], [0]), {}),
    "Flatten": (([0], [0]), {}),
    "WaveletFeatures": (([0], [0]), FEATURES),
    "FFTFeatures": (([0], [0]), FEATURES),
    "SummaryStatistics": (([0], [0]), FEATURES),
    "AdvancedSummaryStatistics": (([0], [0]), FEATURES),
    "HigherOrderStatistics": (([0], [0]), FEATURES),
    "TimeSeriesFeatureUnion": (([0], [0]), FEATURES),
    "customTimeSeriesFeatures": (([0], [0], ["mean_change"], ["mean"]), FEATURES),
    "RandomTimeTensorTransformer": (([0], [0]), dict(lookback_win=2, random_state=0)),
    "RandomTimeSeriesFeatures": (([0], [0]), dict(lookback_win=4, random_state=0, n_jobs=1)),
    "NormalizedFlatten": (([0], [0]), WINDOWS),
    "DifferenceFlatten": (([0], [0]), WINDOWS),
    "DifferenceFlattenX": (([0, 1], [0]), WINDOWS),
    "DifferenceNormalizedFlatten": (([0], [0]), WINDOWS),
    "LocalizedFlatten": (([0], [0]), WINDOWS),
    "LocalizedFlattenX": (([0, 1], [0]), WINDOWS),
    "NormalizedFlattenX": (([0, 1], [0]), WINDOWS),
}

FEATURE_CLASSES = {"WaveletFeatures", "FFTFeatures", "SummaryStatistics",
                   "AdvancedSummaryStatistics", "HigherOrderStatistics",
                   "TimeSeriesFeatureUnion", "customTimeSeriesFeatures",
                   "RandomTimeSeriesFeatures"}

SHORT_TABLE = ("a table shorter than one window (look-back plus pred_win rows) raises the "
               "generic exception KORVEXTSLIBS0029E, before validation")
WINDOW_PAIR = ("transform returns the window pair (Xt, yt) (three blocks for the base class) "
               "with one row per window, not one per input row")

STACKED = ("the check stacks the transform result, a tuple of arrays of different shapes, "
           "into one array")
# with these arguments Xt and yt have the same shape
SAME_SHAPES = {"Flatten", "DifferenceFlatten", "DifferenceNormalizedFlatten"}

# (check, reason, classes it applies to: None for every class)
WAIVERS = [
    ("check_do_not_raise_errors_in_init_or_set_params",
     "the constructors take the length of feature_col_index for the shape pairs they set, so "
     "a value without a length fails there with the interpreter's TypeError", None),
    ("check_n_features_in_after_fitting",
     "another column count than at fit raises the catalogued value error KORVEXTSLIBS0032E, "
     "not scikit-learn's text", None),
    ("check_estimators_empty_data_messages", SHORT_TABLE, None),
    ("check_fit2d_1sample", SHORT_TABLE, None),
    ("check_methods_subset_invariance",
     "a window needs look-back plus pred_win consecutive rows; one-row batches cut none", None),
    ("check_methods_sample_order_invariance",
     "windows are cut from consecutive rows, so the result depends on the row order", None),
    ("check_transformer_general", WINDOW_PAIR, None),
    ("check_transformer_data_not_an_array", WINDOW_PAIR, None),
    *[(check, STACKED, set(CASES) - SAME_SHAPES)
      for check in ("check_estimators_pickle", "check_pipeline_consistency",
                    "check_fit_idempotent")],
    ("check_dtype_object",
     "fit keeps the element type (dtype=None), so an object table is converted, and a "
     "non-number refused, when transform converts it", set(CASES) - {"RandomTimeSeriesFeatures"}),
    ("check_parameters_default_constructible",
     "look_ahead_fcol_index defaults to one shared empty list, kept with the constructor",
     {"TimeTensorTransformer", "Flatten", "DifferenceFlattenX", "LocalizedFlattenX"}),
    ("check_no_attributes_set_in_init",
     "the window feature constructors set lookback_win_min and pred_win_min, which the window "
     "check reads", FEATURE_CLASSES),
    ("check_fit2d_predict1d",
     "the window check on the shape comes first: a one-dimensional input of 3 values is "
     "shorter than one window of look-back 4 (KORVEXTSLIBS0029E)", FEATURE_CLASSES),
    ("check_dict_unchanged",
     "transform records the feature width in _output_data_dim (window features) or keeps the "
     "statistics of the call for inverse_transform (target variants)",
     FEATURE_CLASSES | {"NormalizedFlatten", "DifferenceFlatten", "DifferenceNormalizedFlatten"}),
    ("check_dont_overwrite_parameters",
     "the first fit draws the feature bundle into func_list and pd_func_list",
     {"RandomTimeSeriesFeatures"}),
]


def waivers_of(name):
    return {check: reason for check, reason, classes in WAIVERS
            if classes is None or name in classes}


@pytest.mark.parametrize("name", sorted(CASES))
def test_scikit_learn_checks(lt, name):
    args, kwargs = CASES[name]
    estimator = getattr(lt, name)(*args, **kwargs)
    tags = get_tags(estimator)
    assert tags.transformer_tags is not None and not tags.target_tags.required
    waived = waivers_of(name)
    results = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        check_estimator(estimator, expected_failed_checks=waived, on_fail=None,
                        callback=lambda **result: results.append(result))
    failed = {r["check_name"] for r in results if r["status"] == "failed"}
    assert failed == set(), [(r["check_name"], repr(r["exception"])) for r in results
                             if r["status"] == "failed"]
    failing = {r["check_name"] for r in results if r["status"] == "xfail"}
    assert failing == set(waived), ("waivers out of date", set(waived) - failing)


def test_n_features_in_follows_fit(lt):
    import numpy as np
    X = np.arange(30.0).reshape(10, 3)
    assert lt.Flatten([0], [1]).fit(X).n_features_in_ == 3
    assert lt.DifferenceFlattenX([0, 1], [0], lookback_win=2).fit(X).n_features_in_ == 3
    assert lt.RandomTimeSeriesFeatures([0], [1], lookback_win=4, random_state=0,
                                       n_jobs=1).fit(X).n_features_in_ == 3
    assert get_tags(lt.RandomTimeTensorTransformer([0], [1])).non_deterministic
    assert not get_tags(lt.RandomTimeTensorTransformer([0], [1], random_state=0)).non_deterministic
