// Regularity of time-stamp intervals: the mean m of n intervals x and their
// sample standard deviation s = sqrt(sum((x - m)^2) / (n - 1)), summed with
// compensation, and whether those double results settle the two tests a
// caller makes on them: m == 0 and 100 * s / m > threshold.
//
// The results are close to, not always equal to, the correctly rounded
// values of exact arithmetic. A test is `settled` only when it comes out the
// same for every value within a wide margin of the computed ones (the sum is
// not cancelled to near zero, and the ratio is not near the threshold);
// otherwise the caller decides with exact arithmetic.
#pragma once

#include <cstddef>

namespace kvx::kernels {

struct IntervalSpread {
    double mean = 0;        // m
    double deviation = 0;   // s (0 for fewer than two intervals)
    bool zero_mean = false; // every interval is exactly 0 (so m == 0 exactly)
    bool settled = false;   // the m == 0 and ratio tests are decided by these values
};

// Spread of n finite intervals (n == 0 settles nothing). `threshold` is the
// ratio bound in percent.
IntervalSpread interval_spread(const double *x, size_t n, double threshold);

}  // namespace kvx::kernels
