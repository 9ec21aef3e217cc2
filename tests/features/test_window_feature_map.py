"""The reference definitions of the feature-function map."""
import numpy as np
import pandas as pd
import pytest

R2 = np.sqrt(2.0)
W = [1.0, 3.0, 2.0, 6.0]
# The same values with gaps: valid values at positions 1, 3, 4 and 6 of 7.
W_GAPS = [np.nan, 1.0, np.nan, 3.0, 2.0, np.nan, 6.0]

CASES = [
    # name, window, expected
    ("rate_of_change", W, 5.0),
    ("sum_of_change", W, 5.0),
    ("absoluate_sum_of_change", W, 7.0),
    ("trend_slop", W, 1.4),
    ("abs_energy", W, 50.0),
    ("mean_abs_change", W, 7 / 3),
    ("mean_change", W, 5 / 3),
    ("mean_second_derivate_central", W, 0.5),
    ("count_above_mean", W, 1),
    ("count_below_mean", W, 2),  # the value equal to the mean counts on neither side
    ("first_location_of_maximum", [5.0, 1.0, 5.0, 2.0], 0.0),
    ("last_location_of_maximum", [5.0, 1.0, 5.0, 2.0], 0.5),
    ("corr_coefficient", W, -1 / np.sqrt(2 * 78 / 9)),
    ("wavelet_feature_haar", W, [2 * R2, 4 * R2, -R2, -2 * R2]),
    ("wavelet_feature_haar", [1.0, 3.0, 5.0], [2 * R2, 5 * R2, -R2, 0.0]),  # odd: last value repeated
    ("fft_coefficient_real", W, [12.0, -1.0, -6.0]),
    ("quantile_25", W, 1.75),
    ("quantile_75", W, 3.75),
    ("quantile_range", W, 2.0),
    ("identity", W, W),
    # gaps: features of the non-missing values; positions count in the whole window
    ("rate_of_change", W_GAPS, 5.0),
    ("absoluate_sum_of_change", W_GAPS, 7.0),
    ("trend_slop", W_GAPS, 12 / 13),
    ("count_above_mean", W_GAPS, 1),
    ("quantile_25", W_GAPS, 1.75),
    ("first_location_of_maximum", W_GAPS, 6 / 7),
    ("fft_coefficient_real", W_GAPS, [np.nan] * 4),
    ("wavelet_feature_haar", [1.0, np.nan, 2.0, 4.0], [np.nan, 6 / R2, np.nan, -2 / R2]),
    ("identity", W_GAPS, W_GAPS),
    # too few values
    ("rate_of_change", [0.0, 1.0, 2.0, 3.0], np.nan),
    ("trend_slop", [np.nan, 2.0, np.nan, np.nan], np.nan),
    ("mean_second_derivate_central", [1.0, np.nan, 2.0, np.nan], np.nan),
    ("corr_coefficient", [4.0, 4.0, 4.0, 4.0], np.nan),
    ("abs_energy", [np.nan] * 4, 0.0),
    ("sum_of_change", [np.nan] * 4, 0.0),
    ("count_below_mean", [np.nan] * 4, 0),
    ("last_location_of_maximum", [np.nan] * 4, np.nan),
    ("quantile_75", [np.nan] * 4, np.nan),
]


@pytest.mark.parametrize("name,window,expected", CASES)
def test_feature_values(fm, name, window, expected):
    got = fm.mapper(name)(pd.Series(window))
    np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(expected, dtype=float),
                               rtol=1e-12, atol=1e-12)


def test_constant_window_has_its_value_as_mean(fm):
    window = pd.Series([0.1] * 7)
    assert fm.mapper("count_above_mean")(window) == 0
    assert fm.mapper("count_below_mean")(window) == 0
    assert fm.mapper("trend_slop")(window) == 0.0


def test_every_list_name_is_mapped(lt, fm):
    for name in lt.FUNC_LIST_UNION + ["identity"]:
        assert callable(fm.mapper(name))
    for name in lt.PD_FUNC_LIST_UNION:
        pd.Series([1.0, 2.0, 4.0, 8.0]).agg(name)


@pytest.mark.parametrize("name", ["trend_slope", "absolute_sum_of_change", "", None, "mean"])
def test_unknown_names_are_refused(fm, name):
    with pytest.raises(ValueError, match="unknown window feature"):
        fm.mapper(name)


def test_random_featureset_contract(fm):
    aggs, mapped = fm.get_random_featureset(8, random_state=5)
    assert len(aggs) + len(mapped) == 8
    assert set(aggs) <= set(fm.AGGREGATIONS)
    assert "identity" not in mapped
    for name in mapped:
        fm.mapper(name)
    assert len(set(aggs + mapped)) == 8
    mapped.append("identity")  # the caller extends the second list in place


def test_random_featureset_is_seedable(fm):
    assert fm.get_random_featureset(6, random_state=3) == fm.get_random_featureset(6, random_state=3)
    draws = {tuple(map(tuple, fm.get_random_featureset(6, random_state=s))) for s in range(10)}
    assert len(draws) > 1
    rs1, rs2 = np.random.RandomState(9), np.random.RandomState(9)
    assert fm.get_random_featureset(4, rs1) == fm.get_random_featureset(4, rs2)
    np.random.seed(4)
    first = fm.get_random_featureset(4)
    np.random.seed(4)
    assert fm.get_random_featureset(4) == first


@pytest.mark.parametrize("count,kind", [(-1, ValueError), (28, ValueError), (2.5, TypeError),
                                        ("3", TypeError), (True, TypeError)])
def test_random_featureset_refuses_bad_counts(fm, count, kind):
    with pytest.raises(kind, match="n_random_features"):
        fm.get_random_featureset(count)


def test_random_featureset_edges(fm):
    assert fm.get_random_featureset(0) == ([], [])
    aggs, mapped = fm.get_random_featureset(27, random_state=0)
    assert sorted(aggs) == sorted(fm.AGGREGATIONS) and len(mapped) == 18
