#include "kvx/kernels/time_intervals.hpp"

#include <cmath>

namespace kvx::kernels {

namespace {

// Neumaier's compensated sum.
struct Sum {
    double sum = 0, carry = 0;
    void add(double v) {
        double t = sum + v;
        carry += std::fabs(sum) >= std::fabs(v) ? (sum - t) + v : (v - t) + sum;
        sum = t;
    }
    double value() const { return sum + carry; }
};

}  // namespace

IntervalSpread interval_spread(const double *x, size_t n, double threshold) {
    IntervalSpread out;
    if (n == 0) return out;  // nothing settled: no intervals to judge
    Sum total, magnitude;
    for (size_t i = 0; i < n; ++i) {
        total.add(x[i]);
        magnitude.add(std::fabs(x[i]));
    }
    const double S = total.value(), A = magnitude.value();
    if (A == 0) {
        out.zero_mean = true;
        out.settled = true;
        return out;
    }
    out.mean = S / double(n);
    // The compensated sum is within a few units of rounding of |S| plus a
    // negligible multiple of A; a sum far above that has the exact sign.
    if (!(std::fabs(S) > 1e-6 * A)) return out;
    if (n < 2) {
        out.settled = true;
        return out;
    }
    Sum squares;
    for (size_t i = 0; i < n; ++i) {
        double d = x[i] - out.mean;
        squares.add(d * d);
    }
    out.deviation = std::sqrt(squares.value() / double(n - 1));
    double ratio = 100.0 * out.deviation / out.mean;
    // Relative errors of a few 1e-10 at most: a margin of 1e-7 relative decides.
    out.settled =
        std::isfinite(ratio) && std::fabs(ratio - threshold) > 1e-7 * std::fabs(threshold);
    return out;
}

}  // namespace kvx::kernels
