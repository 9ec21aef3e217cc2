#include "check.hpp"

#include <kvx/kernels/windows.hpp>

#include <vector>

using namespace kvx::kernels;

int main() {
    // Table of 6 rows x 2 columns, row t = (10t, 10t + 1).
    std::vector<double> X;
    for (int t = 0; t < 6; ++t) {
        X.push_back(10.0 * t);
        X.push_back(10.0 * t + 1);
    }
    // Look-back of 2 rows over both columns: two contiguous rows form one run.
    auto runs = make_runs({-2, -2, -1, -1}, {0, 1, 0, 1}, 2);
    CHECK(runs.size() == 1 && runs[0].src == -4 && runs[0].len == 4);
    std::vector<double> out(4 * 4);
    gather_windows(reinterpret_cast<const char *>(X.data()), 2, sizeof(double), 2, 4, runs,
                   reinterpret_cast<char *>(out.data()));
    const double first[] = {0, 1, 10, 11};
    const double last[] = {30, 31, 40, 41};
    for (int k = 0; k < 4; ++k) {
        CHECK(out[k] == first[k]);
        CHECK(out[12 + k] == last[k]);
    }
    // Lags in listed order, repeated lag repeated, one column: no merging.
    auto lags = make_runs({-1, -3, -1}, {1, 1, 1}, 2);
    CHECK(lags.size() == 3);
    std::vector<double> lagged(3);
    gather_windows(reinterpret_cast<const char *>(X.data()), 2, sizeof(double), 3, 1, lags,
                   reinterpret_cast<char *>(lagged.data()));
    CHECK(lagged[0] == 21 && lagged[1] == 1 && lagged[2] == 21);

    // Row statistics: population deviation, exact zero stored as one.
    std::vector<double> rows = {3, 5, 5, 5};
    std::vector<double> mean(2), sd(2);
    row_mean_std(rows.data(), 2, 2, mean.data(), sd.data());
    CHECK(mean[0] == 4 && sd[0] == 1 && mean[1] == 5 && sd[1] == 1);
    standardize_rows(rows.data(), 2, 2, mean.data(), sd.data());
    CHECK(rows[0] == -1 && rows[1] == 1 && rows[2] == 0);
    unstandardize_rows(rows.data(), 2, 2, mean.data(), sd.data());
    CHECK(rows[0] == 3 && rows[3] == 5);

    std::vector<double> diffs(3);
    std::vector<double> series = {1, 2, 4, 7};
    row_differences(series.data(), 1, 4, diffs.data());
    CHECK(diffs[0] == 1 && diffs[1] == 2 && diffs[2] == 3);
    return kvx_failures() == 0 ? 0 : 1;
}
