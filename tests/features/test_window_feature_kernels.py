"""Native window features against the reference definitions they reproduce."""
import numpy as np
import pandas as pd
import pytest

from window_feature_helpers import reference_row

AGGREGATIONS = ["mean", "max", "min", "median", "sum", "std", "var", "skew", "kurt"]
MAPPED = ["rate_of_change", "sum_of_change", "absoluate_sum_of_change", "trend_slop",
          "abs_energy", "mean_abs_change", "mean_change", "mean_second_derivate_central",
          "count_above_mean", "count_below_mean", "last_location_of_maximum",
          "first_location_of_maximum", "corr_coefficient", "wavelet_feature_haar",
          "fft_coefficient_real", "quantile_25", "quantile_75", "quantile_range", "identity"]
# Features whose reference runs another algorithm (Fourier transform, compiled
# moments, interpolation) agree to rounding; all others give the same bits.
ROUNDED = {"skew", "kurt", "fft_coefficient_real", "quantile_25", "quantile_75",
           "quantile_range"}


def windows(seed):
    """Window tables of many lengths, scales and gap patterns, two columns each."""
    rng = np.random.default_rng(seed)
    for length in [1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 64, 129, 300]:
        for kind in ["normal", "gaps", "offset", "ties", "constant", "empty", "one"]:
            x = rng.normal(size=(length, 2)) * rng.uniform(0.1, 100)
            if kind == "gaps":
                x[rng.random(size=x.shape) < 0.3] = np.nan
            elif kind == "offset":
                x = 1e8 + x * 1e-3
            elif kind == "ties":
                x = rng.integers(-3, 4, size=x.shape).astype(float)
            elif kind == "constant":
                x[:] = 0.1
            elif kind == "empty":
                x[:] = np.nan
            elif kind == "one":
                x[:] = np.nan
                x[rng.integers(length)] = 2.5
            yield f"{kind}-{length}", pd.DataFrame(x)


def split(names, length):
    """Slices of one window column's row, by feature name."""
    widths = {"identity": length, "wavelet_feature_haar": 2 * ((length + 1) // 2),
              "fft_coefficient_real": length // 2 + 1}
    out, at = {}, 0
    for name in names:
        w = widths.get(name, 1)
        out.setdefault(name, []).append(slice(at, at + w))
        at += w
    return out, at


@pytest.mark.parametrize("seed", [0, 1])
def test_native_engine_matches_reference(lt, fm, seed):
    t = lt.customTimeSeriesFeatures([0, 1], [0], MAPPED, AGGREGATIONS, n_jobs=1)
    for label, df in windows(seed):
        row = t._apply_transformer_func(df, func_list=MAPPED, pd_func_list=AGGREGATIONS)
        got = row.to_numpy(dtype=float).ravel()
        want = reference_row(fm, df, MAPPED, AGGREGATIONS)
        assert got.shape == want.shape, label
        parts, width = split(MAPPED + AGGREGATIONS, len(df))
        for c in range(2):
            g, w = got[c * width:(c + 1) * width], want[c * width:(c + 1) * width]
            scale = np.nanmax(np.abs(df[c].to_numpy()), initial=1.0)
            for name, slices in parts.items():
                for s in slices:
                    if name in ROUNDED:
                        np.testing.assert_allclose(g[s], w[s], rtol=1e-9, atol=1e-11 * scale * len(df),
                                                   err_msg=f"{label} column {c} {name}")
                    else:
                        np.testing.assert_array_equal(g[s], w[s], err_msg=f"{label} column {c} {name}")


def test_native_engine_names_and_table_match_job_path(lt, fm, monkeypatch):
    t = lt.customTimeSeriesFeatures([0, 1], [0], MAPPED, AGGREGATIONS, n_jobs=1)
    df = pd.DataFrame(np.random.default_rng(3).normal(size=(9, 2)), columns=[0, "x"])
    df.iloc[2, 0] = np.nan
    native = t._apply_transformer_func(df, func_list=MAPPED, pd_func_list=AGGREGATIONS)
    original = lt.mapper
    monkeypatch.setattr(lt, "mapper", lambda name: original(name))
    ref = t._apply_transformer_func(df, func_list=MAPPED, pd_func_list=AGGREGATIONS)
    assert list(native.columns) == list(ref.columns)
    assert list(native.index) == list(ref.index) == [0]
    np.testing.assert_allclose(native.to_numpy(dtype=float), ref.to_numpy(dtype=float),
                               rtol=1e-9, atol=1e-12)
    assert native.columns[0] == "c0_rate_of_change" and "cx_identity_8" in native.columns


@pytest.mark.parametrize("cls_name", ["SummaryStatistics", "AdvancedSummaryStatistics",
                                      "WaveletFeatures", "FFTFeatures", "HigherOrderStatistics",
                                      "TimeSeriesFeatureUnion"])
def test_transform_native_matches_job_path(lt, series_table, monkeypatch, cls_name):
    cls = getattr(lt, cls_name)
    t = cls([0, 2], [1], lookback_win=9, pred_win=2, n_jobs=1).fit(series_table)
    Xt, yt = t.transform(series_table)
    dim = t._output_data_dim
    original = lt.mapper
    monkeypatch.setattr(lt, "mapper", lambda name: original(name))
    Xj, yj = t.transform(series_table)
    assert Xt.shape == Xj.shape and Xt.dtype == np.float64
    np.testing.assert_allclose(Xt, Xj, rtol=1e-9, atol=1e-10)
    np.testing.assert_array_equal(yt, yj)
    assert t._output_data_dim == dim


def test_transform_takes_native_path(lt, fm, series_table, monkeypatch):
    # The native path never calls the reference functions.
    def refuse(x):
        raise AssertionError("reference function called")
    monkeypatch.setitem(fm._FUNCTIONS, "trend_slop", refuse)
    t = lt.AdvancedSummaryStatistics([0], [1], lookback_win=5, n_jobs=1).fit(series_table)
    t.transform(series_table)


def test_unknown_custom_feature_takes_job_path(lt, fm, series_table, monkeypatch):
    monkeypatch.setitem(fm._FUNCTIONS, "last_value", lambda x: float(np.asarray(x)[-1]))
    t = lt.customTimeSeriesFeatures([0, 1], [2], ["last_value", "mean_change"], ["mean"],
                                    lookback_win=4, n_jobs=1).fit(series_table)
    Xt, _ = t.transform(series_table)
    windows = np.lib.stride_tricks.sliding_window_view(series_table[:-1, :2], 4, axis=0)
    np.testing.assert_array_equal(Xt[:, 0], windows[:, 0, -1])
    np.testing.assert_array_equal(Xt[:, 3], windows[:, 1, -1])
    np.testing.assert_allclose(Xt[:, 2], windows[:, 0].mean(axis=1))
