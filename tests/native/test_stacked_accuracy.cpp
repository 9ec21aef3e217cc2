#include "check.hpp"

#include <kvx/kernels/stacked_accuracy.hpp>

#include <cmath>
#include <limits>
#include <vector>

using namespace kvx::kernels;

int main() {
    const double nan = std::numeric_limits<double>::quiet_NaN();

    // Four forecasts of three steps over six time points.
    std::vector<double> pred = {1.1, 2.1, 3.1, 2.2, 3.2, 4.2, 3.3, 4.3, 5.3, 4.4, 5.4, 6.4};
    std::vector<double> out(6);
    stacked_average(pred.data(), 4, 3, out.data());
    const double expected[] = {1.1, 2.15, 3.2, 4.3, 5.35, 6.4};
    for (int t = 0; t < 6; ++t) CHECK_NEAR(out[t], expected[t], 1e-12);

    // NaN values drop out of their time point; an all-NaN point is NaN.
    std::vector<double> gaps = {1, nan, nan, 3};
    std::vector<double> avg(3);
    stacked_average(gaps.data(), 2, 2, avg.data());
    CHECK(avg[0] == 1 && std::isnan(avg[1]) && avg[2] == 3);

    // Horizon 1 leaves the values unchanged; no forecasts writes nothing.
    std::vector<double> one = {4, 5, 6}, same(3);
    stacked_average(one.data(), 3, 1, same.data());
    CHECK(same == one);
    stacked_average(nullptr, 0, 3, nullptr);

    // Windows of a 4 x 2 table.
    std::vector<int> table = {1, 2, 3, 4, 5, 6, 7, 8};
    CHECK(window_row_count(4, 2, 1) == 3 && window_row_count(4, 2, 2) == 2);
    CHECK(window_row_count(4, 5, 1) == 0 && window_row_count(4, 2, 0) == 0);
    std::vector<int> win(2 * 4);
    ground_truth_windows(reinterpret_cast<const char *>(table.data()), 4, 2, sizeof(int), 2, 2,
                         reinterpret_cast<char *>(win.data()));
    CHECK((win == std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
    std::vector<int> full(3 * 4);
    ground_truth_windows(reinterpret_cast<const char *>(table.data()), 4, 2, sizeof(int), 2, 1,
                         reinterpret_cast<char *>(full.data()));
    CHECK((full == std::vector<int>{1, 2, 3, 4, 3, 4, 5, 6, 5, 6, 7, 8}));
    return kvx_failures() ? 1 : 0;
}
