#include "check.hpp"

#include <kvx/kernels/window_roll.hpp>

#include <cmath>
#include <limits>
#include <vector>

using namespace kvx::kernels;

int main() {
    // Two window rows of two blocks; block = (target, exogenous).
    const std::vector<double> R = {1, 10, 2, 20,   // row 0: times 0, 1
                                   2, 20, 3, 30};  // row 1: times 1, 2
    const std::vector<double> pred = {2.5, 3.5};
    const int64_t tpos[] = {0}, epos[] = {1};
    const double future[] = {40};
    std::vector<double> out(8);
    roll_window_rows(R.data(), 2, 4, 2, pred.data(), 1, tpos, 1, epos, 1, future, out.data());
    const double want[] = {2, 20, 2.5, 30, 3, 30, 3.5, 40};
    for (int i = 0; i < 8; ++i) CHECK(out[i] == want[i]);

    // Two targets in swapped positions, no exogenous column: predictions go
    // to the target positions in the given order.
    const std::vector<double> R2 = {1, 2, 3, 4};
    const std::vector<double> p2 = {7, 8};
    const int64_t t2[] = {1, 0};
    std::vector<double> o2(4);
    roll_window_rows(R2.data(), 1, 4, 2, p2.data(), 2, t2, 2, nullptr, 0, nullptr, o2.data());
    CHECK(o2[0] == 3 && o2[1] == 4 && o2[2] == 8 && o2[3] == 7);

    // A position that is neither target nor exogenous stays NaN.
    const int64_t t3[] = {0};
    std::vector<double> o3(4);
    roll_window_rows(R2.data(), 1, 4, 2, p2.data(), 2, t3, 1, nullptr, 0, nullptr, o3.data());
    CHECK(o3[2] == 7 && std::isnan(o3[3]));

    // The linear roll equals predicting and rolling step by step: a model
    // that predicts the mean of the window's two target values. Three steps
    // take h x n_exo future values, one row for each step but the last.
    const std::vector<double> coef = {0.5, 0, 0.5, 0};
    const double icpt[] = {1};
    const double future3[] = {40, 50, 60};
    std::vector<double> work(2 * 8), lin(2 * 3);
    roll_linear(R.data(), 2, 4, 2, coef.data(), icpt, 1, tpos, 1, epos, 1, future3, 3,
                work.data(), lin.data());
    CHECK(lin[0] == 2.5 && lin[3] == 3.5);        // step 1 of both rows
    CHECK(lin[1] == 0.5 * 2 + 0.5 * 2.5 + 1);      // row 0, step 2
    CHECK(lin[4] == 0.5 * 3 + 0.5 * 3.5 + 1);      // row 1, step 2
    CHECK(lin[2] == 0.5 * 2.5 + 0.5 * lin[1] + 1); // row 0, step 3

    // A model that predicts the newest exogenous value: the last row reads the
    // future rows step by step, each other row the newer row's value.
    const std::vector<double> newest_exo = {0, 0, 0, 1};
    const double zero[] = {0};
    roll_linear(R.data(), 2, 4, 2, newest_exo.data(), zero, 1, tpos, 1, epos, 1, future3, 3,
                work.data(), lin.data());
    CHECK((lin == std::vector<double>{20, 30, 40, 30, 40, 50}));

    const double nan = std::nan("");

    // Column means of finite rows; an infinite or NaN value, or sums that
    // overflow, report not finite.
    const std::vector<double> M = {1, 10, 2, 20, 6, 60};
    double means[2];
    CHECK(column_means(M.data(), 3, 2, means) && means[0] == 3 && means[1] == 30);
    const double inf = std::numeric_limits<double>::infinity();
    const double big = std::numeric_limits<double>::max();
    const std::vector<double> bad[] = {{1, inf, 2, 3}, {1, 2, nan, 3}, {big, 1, big, 1}};
    for (const auto &b : bad) CHECK(!column_means(b.data(), 2, 2, means));

    // Missing values take their column's fill value; an infinite value or a
    // fill value that is not finite refuses the fill.
    const std::vector<double> gaps = {nan, 1, 2, nan};
    const double fill[] = {7, 8};
    std::vector<double> filled(4);
    CHECK(fill_missing(gaps.data(), 2, 2, fill, filled.data()));
    CHECK(filled[0] == 7 && filled[1] == 1 && filled[2] == 2 && filled[3] == 8);
    const std::vector<double> with_inf = {nan, inf, 2, 3};
    CHECK(!fill_missing(with_inf.data(), 2, 2, fill, filled.data()));
    const double nan_fill[] = {7, nan};
    CHECK(!fill_missing(M.data(), 2, 2, nan_fill, filled.data()));
    return kvx_failures() ? 1 : 0;
}
