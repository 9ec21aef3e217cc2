// Named features of look-back windows, computed for many windows in one pass.
//
// Each feature reproduces the reference definition of the feature-function map
// (korvex_ts_libs.quill.transformers.feature_engineering.timeseries.function_map)
// or the pandas aggregation of the same name:
//
// - pandas aggregations (mean, max, min, median, sum, std, var, skew, kurt)
//   leave missing values out; std and var use divisor n - 1; skew and kurt are
//   the bias-corrected sample estimates (excess kurtosis) and need 3 and 4
//   values and a non-zero spread. Sums follow numpy's pairwise summation, so
//   mean, sum, var and std give the same bits as pandas.
// - mapped features work on the window's non-missing values in order, except
//   identity, wavelet_feature_haar and fft_coefficient_real, which keep every
//   position (a missing value spoils the coefficients it enters; the FFT of a
//   window with a missing value is missing throughout), and the two locations
//   of the maximum, which count positions in the whole window.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kvx::kernels {

enum class WindowFeature : int {
    // pandas aggregations
    Mean, Max, Min, Median, Sum, Std, Var, Skew, Kurt,
    // mapped features
    Identity, RateOfChange, SumOfChange, AbsSumOfChange, TrendSlope, AbsEnergy, MeanAbsChange,
    MeanChange, MeanSecondDerivativeCentral, CountAboveMean, CountBelowMean,
    LastLocationOfMaximum, FirstLocationOfMaximum, CorrCoefficient, WaveletHaar, FFTReal,
    Quantile25, Quantile75, QuantileRange,
};

// The aggregation of a pandas aggregation name; false for any other name.
bool aggregation_from_name(std::string_view name, WindowFeature &out);
// The mapped feature of a feature-map name; false for any other name.
bool mapped_feature_from_name(std::string_view name, WindowFeature &out);

// Number of values the feature gives for a window of `length` values.
int64_t feature_width(WindowFeature f, int64_t length);

// n_windows windows of `length` values each (both >= 0): value t of window w
// is data[w * window_stride + t * step].
struct WindowSet {
    const double *data;
    int64_t n_windows;
    int64_t length;
    int64_t window_stride;
    int64_t step;
};

// Writes, for every window w, the features in order (each feature_width values)
// to out[w * out_stride + 0 ...]. The rows of several windows must not
// overlap: out_stride is at least the total width (else std::invalid_argument).
void window_features(const WindowSet &windows, std::span<const WindowFeature> features,
                     double *out, int64_t out_stride);

// numpy's pairwise summation of a contiguous float64 array.
double pairwise_sum(const double *a, int64_t n);

}  // namespace kvx::kernels
