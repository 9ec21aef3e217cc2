// Small statistics helpers over raw arrays.
#pragma once

#include <cstddef>
#include <vector>

namespace kvx {

double mean(const double *x, std::size_t n);
// Sample variance (n - 1 in the denominator); 0 for fewer than two values.
double variance(const double *x, std::size_t n);

// Standard normal distribution.
double normal_cdf(double z);
// Inverse of normal_cdf for p in (0, 1); +-inf at the ends, NaN outside.
double normal_quantile(double p);

// The q-quantile (0 <= q <= 1) of the values, linear between order statistics; the values
// are reordered. NaN for no values.
double quantile_inplace(std::vector<double> &v, double q);

// Least-squares line y = intercept + slope * x.
struct LineFit {
    double intercept = 0.0;
    double slope = 0.0;
};
LineFit fit_line(const double *x, const double *y, std::size_t n);

// Replaces non-finite values by linear interpolation between finite neighbours, holding the
// end values outward. Returns the number of finite values found; with none, nothing changes.
std::size_t fill_linear_hold(double *v, std::size_t n);

// Count of finite values.
std::size_t count_finite(const double *v, std::size_t n);

}  // namespace kvx
