#include "check.hpp"

#include <kvx/kernels/time_intervals.hpp>

#include <vector>

using namespace kvx::kernels;

int main() {
    // Interval spread: settled far from the threshold, open near it or when the sum cancels.
    std::vector<double> even = {5, 5, 5};
    IntervalSpread s = interval_spread(even.data(), even.size(), 20.0);
    CHECK(s.settled && !s.zero_mean && s.mean == 5 && s.deviation == 0);
    std::vector<double> irregular = {1, 2};
    s = interval_spread(irregular.data(), irregular.size(), 20.0);
    CHECK(s.settled && s.mean == 1.5);
    CHECK_NEAR(100.0 * s.deviation / s.mean, 47.140452079103168, 1e-12);
    std::vector<double> boundary = {8, 10, 12};
    CHECK(!interval_spread(boundary.data(), boundary.size(), 20.0).settled);
    std::vector<double> zeros = {0, 0};
    s = interval_spread(zeros.data(), zeros.size(), 20.0);
    CHECK(s.settled && s.zero_mean);
    std::vector<double> cancelled = {1e9, -1e9, 1e-9};
    CHECK(!interval_spread(cancelled.data(), cancelled.size(), 20.0).settled);
    CHECK(!interval_spread(nullptr, 0, 20.0).settled);
    return kvx_failures() == 0 ? 0 : 1;
}
