/*
 * Applies invertible value transforms to selected columns of a row-major table and undoes them on
 * predictions. column_means supplies per-column means for the mean-based schemes.
 * forward_transform maps the chosen columns in place, and inverse_transform maps flat predictions
 * back, pairing the j-th value of each group of k with means[j]. The other helpers count rows with
 * non-positive values, turn infinities into NaN, and reshape targets: append_target_code adds a
 * one-hot position within each block of T rows, and regroup_target_rows transposes each block.
 */
#include "kvx/kernels/value_transforms.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "require.hpp"

namespace kvx::kernels {

// Sign-symmetric log1p: defined for every real value, maps 0 to 0 and keeps the sign.
double signed_log(double x) { return x >= 0 ? std::log1p(x) : -std::log1p(-x); }

// Inverts signed_log. Testing the sign of x works because signed_log keeps the sign.
double inv_signed_log(double x) { return x >= 0 ? std::expm1(x) : -std::expm1(-x); }

namespace {

void require_columns(int64_t rows, int64_t cols, const int64_t *idx, int64_t n_idx) {
    require(rows >= 0 && cols >= 0 && n_idx >= 0, "value transforms: a size is negative");
    for (int64_t j = 0; j < n_idx; ++j)
        require(idx[j] >= 0 && idx[j] < cols, "value transforms: a column lies outside the table");
}

}  // namespace

int64_t count_rows_with_nonpositive(const double *X, int64_t rows, int64_t cols) {
    int64_t count = 0;
    for (int64_t r = 0; r < rows; ++r) {
        const double *row = X + r * cols;
        for (int64_t c = 0; c < cols; ++c) {
            // NaN compares false, so a row of NaN and positive values is not counted.
            if (row[c] <= 0) {
                ++count;
                break;
            }
        }
    }
    return count;
}

void column_means(const double *X, int64_t rows, int64_t cols, const int64_t *idx, int64_t n_idx,
                  bool zero_as_one, double *means) {
    require_columns(rows, cols, idx, n_idx);
    std::fill(means, means + n_idx, 0.0);
    for (int64_t r = 0; r < rows; ++r) {
        const double *row = X + r * cols;
        for (int64_t j = 0; j < n_idx; ++j) means[j] += row[idx[j]];
    }
    for (int64_t j = 0; j < n_idx; ++j) {
        // With zero rows every mean is NaN.
        means[j] = rows > 0 ? means[j] / (double)rows : std::nan("");
        // A zero mean becomes 1, so a later division by that mean divides by 1 instead of 0.
        if (zero_as_one && means[j] == 0.0) means[j] = 1.0;
    }
}

namespace {

// The float64 values nearest to +-0.99999999.
constexpr double kFisherBound = 0.99999999;

inline double forward_value(double v, ValueScheme s, double mean) {
    switch (s) {
    case ValueScheme::Log: return signed_log(v);
    case ValueScheme::MeanDivision: return v / mean;
    case ValueScheme::MeanSubtraction: return v - mean;
    case ValueScheme::MeanDivisionLog: return signed_log(v / mean);
    case ValueScheme::MeanSubtractionLog: return signed_log(v - mean);
    case ValueScheme::Sqrt: return std::sqrt(v);
    // v = -1 divides by zero here.
    case ValueScheme::Reciprocal: return 1.0 / (v + 1.0);
    case ValueScheme::Anscombe: return 2.0 * std::sqrt(v + 0.375);
    case ValueScheme::Fisher: {
        // NaN passes through the clip unchanged, as with a plain min/max clip.
        double c = std::isnan(v) ? v : std::min(std::max(v, -kFisherBound), kFisherBound);
        return std::atanh(c);
    }
    }
    // Any scheme not listed in the switch leaves the value unchanged.
    return v;
}

inline double inverse_value(double w, ValueScheme s, double mean) {
    switch (s) {
    case ValueScheme::Log: return inv_signed_log(w);
    case ValueScheme::MeanDivision: return w * mean;
    case ValueScheme::MeanSubtraction: return w + mean;
    case ValueScheme::MeanDivisionLog: return inv_signed_log(w) * mean;
    case ValueScheme::MeanSubtractionLog: return inv_signed_log(w) + mean;
    case ValueScheme::Sqrt: return w * w;
    case ValueScheme::Reciprocal: return 1.0 / w - 1.0;
    case ValueScheme::Anscombe: return w * w / 4.0 - 0.375;
    case ValueScheme::Fisher: return std::tanh(w);
    }
    return w;
}

}  // namespace

void forward_transform(double *X, int64_t rows, int64_t cols, const int64_t *idx, int64_t n_idx,
                       ValueScheme scheme, const double *means) {
    require_columns(rows, cols, idx, n_idx);
    // Schemes without a mean get 0 passed in, and their formulas ignore it.
    const bool with_mean = is_mean_scheme(scheme);
    for (int64_t r = 0; r < rows; ++r) {
        double *row = X + r * cols;
        for (int64_t j = 0; j < n_idx; ++j) {
            double &v = row[idx[j]];
            v = forward_value(v, scheme, with_mean ? means[j] : 0.0);
        }
    }
}

void inverse_transform(double *y, int64_t n, ValueScheme scheme, const double *means, int64_t k) {
    require(n >= 0 && k >= 1, "inverse_transform: needs n >= 0 values of k >= 1 columns");
    const bool with_mean = is_mean_scheme(scheme);
    // means is not read for schemes without a mean. With k=1, means[0] applies to every value.
    if (!with_mean || k == 1) {
        const double m = with_mean ? means[0] : 0.0;
        for (int64_t i = 0; i < n; ++i) y[i] = inverse_value(y[i], scheme, m);
        return;
    }
    // y is read as consecutive groups of k values, and a trailing partial group uses the leading
    // means.
    for (int64_t i = 0; i < n; i += k)
        for (int64_t j = 0; j < k && i + j < n; ++j)
            y[i + j] = inverse_value(y[i + j], scheme, means[j]);
}

void infinities_to_nan(double *y, int64_t n) {
    const double nan = std::nan("");
    for (int64_t i = 0; i < n; ++i)
        if (std::isinf(y[i])) y[i] = nan;
}

void append_target_code(const double *Xt, int64_t rows, int64_t cols, int64_t T, double *out) {
    require(rows >= 0 && cols >= 0 && T >= 0, "append_target_code: a size is negative");
    const int64_t width = cols + T;
    // Only rows in complete blocks of T get a one-hot: rows=7 and T=3 give complete=6, so row 6
    // keeps all zeros.
    const int64_t complete = T > 0 ? (rows / T) * T : 0;
    for (int64_t r = 0; r < rows; ++r) {
        double *dst = out + r * width;
        if (cols > 0) std::memcpy(dst, Xt + r * cols, sizeof(double) * (size_t)cols);
        std::fill(dst + cols, dst + width, 0.0);
        // Row r sets code column r % T.
        if (r < complete) dst[cols + r % T] = 1.0;
    }
}

void regroup_target_rows(const double *y, int64_t rows, int64_t k, int64_t T, double *out) {
    require(rows >= 0 && k >= 0 && T >= 1, "regroup_target_rows: needs rows, k >= 0 and T >= 1");
    // Trailing rows past the last full block of T are ignored.
    const int64_t W = rows / T;
    for (int64_t w = 0; w < W; ++w) {
        double *dst = out + w * k * T;
        for (int64_t t = 0; t < T; ++t) {
            const double *src = y + (w * T + t) * k;
            // Each T-by-k block is written transposed as k rows of T, so dst[s*T+t] takes column s
            // of row t.
            for (int64_t s = 0; s < k; ++s) dst[s * T + t] = src[s];
        }
    }
}

}  // namespace kvx::kernels
