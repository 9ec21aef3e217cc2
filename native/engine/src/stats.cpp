/*
 * Numeric helpers over raw arrays: mean, sample variance, the standard normal CDF and its inverse,
 * an interpolated quantile, a least-squares line, and filling of non-finite gaps.
 */
#include <kvx/core/stats.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvx {

double mean(const double *x, std::size_t n) {
    // An empty array has no mean, so it gives NaN.
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += x[i];
    return s / static_cast<double>(n);
}

double variance(const double *x, std::size_t n) {
    // The divisor is n - 1, so fewer than two values give 0 rather than a division by zero.
    if (n < 2) return 0.0;
    const double m = mean(x, n);
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += (x[i] - m) * (x[i] - m);
    return s / static_cast<double>(n - 1);
}

// erfc keeps precision for the far lower tail, where 1 + erf would cancel.
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::sqrt(2.0)); }

double normal_quantile(double p) {
    // The negated test also sends NaN to NaN.
    if (!(p >= 0.0 && p <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
    if (p == 0.0) return -std::numeric_limits<double>::infinity();
    if (p == 1.0) return std::numeric_limits<double>::infinity();
    // Rational approximation (relative error about 1e-9), then one Halley step.
    static constexpr double a[] = {-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
                                   1.383577518672690e+02,  -3.066479806614716e+01, 2.506628277459239e+00};
    static constexpr double b[] = {-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
                                   6.680131188771972e+01,  -1.328068155288572e+01};
    static constexpr double c[] = {-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
                                   -2.549732539343734e+00, 4.374664141464968e+00,  2.938163982698783e+00};
    static constexpr double d[] = {7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
                                   3.754408661907416e+00};
    double x;
    // Below 0.02425 the lower-tail form in q = sqrt(-2 ln p) is used, and the mirrored form is
    // used above 1 - 0.02425.
    if (p < 0.02425) {
        const double q = std::sqrt(-2 * std::log(p));
        x = (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    } else if (p <= 1 - 0.02425) {
        const double q = p - 0.5, r = q * q;
        x = (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q /
            (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1);
    } else {
        // log1p(-p) keeps precision when p is close to 1.
        const double q = std::sqrt(-2 * std::log1p(-p));
        x = -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) /
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1);
    }
    const double e = normal_cdf(x) - p;
    // u is the error divided by the normal density at x; the next line applies the Halley
    // correction.
    const double u = e * std::sqrt(2 * M_PI) * std::exp(x * x / 2);
    return x - u / (1 + x * u / 2);
}

// Linear interpolation between the order statistics at position q * (n - 1). It reorders v.
// Example: {4, 1, 3, 2} with q 0.5 gives pos 1.5, a = 2, b = 3 and a result of 2.5.
double quantile_inplace(std::vector<double> &v, double q) {
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    q = std::clamp(q, 0.0, 1.0);
    const double pos = q * static_cast<double>(v.size() - 1);
    const auto lo = static_cast<std::size_t>(std::floor(pos));
    std::nth_element(v.begin(), v.begin() + lo, v.end());
    const double a = v[lo];
    if (lo + 1 >= v.size()) return a;
    // After nth_element every value past lo is at least a, so the smallest of them is the next
    // order statistic.
    const double b = *std::min_element(v.begin() + lo + 1, v.end());
    return a + (pos - static_cast<double>(lo)) * (b - a);
}

LineFit fit_line(const double *x, const double *y, std::size_t n) {
    LineFit f;
    if (n == 0) return f;
    const double mx = mean(x, n), my = mean(y, n);
    double sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        sxx += (x[i] - mx) * (x[i] - mx);
        sxy += (x[i] - mx) * (y[i] - my);
    }
    // When all x are equal the slope is 0 and the intercept is the mean of y.
    f.slope = sxx > 0.0 ? sxy / sxx : 0.0;
    f.intercept = my - f.slope * mx;
    return f;
}

std::size_t count_finite(const double *v, std::size_t n) {
    std::size_t c = 0;
    for (std::size_t i = 0; i < n; ++i) c += std::isfinite(v[i]) ? 1 : 0;
    return c;
}

// Fills non-finite entries in place: leading ones with the first finite value, inner ones on a
// straight line, and trailing ones with the last finite value. Returns the finite count. Example:
// {NaN, 2, NaN, 6, NaN} becomes {2, 2, 4, 6, 6} and 2 is returned. An array with no finite value
// is left unchanged.
std::size_t fill_linear_hold(double *v, std::size_t n) {
    std::size_t finite = 0;
    std::size_t prev = n;  // index of the last finite value seen
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(v[i])) continue;
        ++finite;
        if (prev == n) {
            for (std::size_t j = 0; j < i; ++j) v[j] = v[i];
        } else if (i > prev + 1) {
            const double step = (v[i] - v[prev]) / static_cast<double>(i - prev);
            for (std::size_t j = prev + 1; j < i; ++j) v[j] = v[prev] + step * static_cast<double>(j - prev);
        }
        prev = i;
    }
    if (prev != n)
        for (std::size_t j = prev + 1; j < n; ++j) v[j] = v[prev];
    return finite;
}

}  // namespace kvx
