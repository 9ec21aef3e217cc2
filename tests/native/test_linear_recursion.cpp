// The recursive forecast of an affine map over a rolling window.
#include <kvx/kernels/linear_recursion.hpp>

#include <cmath>
#include <limits>
#include <vector>

#include "check.hpp"

using namespace kvx::kernels;

// Two lags of one column: y_t = 1 + 0.5 y_{t-1} + 0.25 y_{t-2}, the newest
// row last in the window; a second, unread column gets zeros in new rows.
static void two_lag_recursion() {
    std::vector<double> window = {4.0, 7.0, 8.0, 5.0};  // rows (4, 7), (8, 5)
    const int64_t slot_row[] = {0, 1}, slot_col[] = {0, 0}, targets[] = {0};
    const double coef[] = {0.25, 0.5}, intercept[] = {1.0};
    LinearRecursion m;
    m.rows = 2;
    m.cols = 2;
    m.n_features = 2;
    m.slot_row = slot_row;
    m.slot_col = slot_col;
    m.coef = coef;
    m.intercept = intercept;
    m.n_targets = 1;
    m.target_cols = targets;
    double out[3];
    CHECK(linear_recursion(m, window.data(), 3, out) == 3);
    double a = 4.0, b = 8.0;
    for (double got : out) {
        const double next = 1.0 + 0.5 * b + 0.25 * a;
        CHECK_NEAR(got, next, 1e-15);
        a = b;
        b = next;
    }
}

// The log scheme: the map works on transformed values, predictions come back
// in the original scale; a non-finite cell anywhere stops before the step.
static void transformed_and_stopping() {
    const int64_t slot_row[] = {0}, slot_col[] = {0}, targets[] = {0}, idx[] = {0};
    const double coef[] = {1.0}, intercept[] = {0.0}, means[] = {0.0};
    LinearRecursion m;
    m.rows = 1;
    m.cols = 2;
    m.n_features = 1;
    m.slot_row = slot_row;
    m.slot_col = slot_col;
    m.coef = coef;
    m.intercept = intercept;
    m.n_targets = 1;
    m.target_cols = targets;
    m.transformed = true;
    m.scheme = ValueScheme::Log;
    m.n_idx = 1;
    m.idx = idx;
    m.forward_means = means;
    m.inverse_means = means;
    std::vector<double> window = {5.0, 0.0};
    forward_transform(window.data(), 1, 2, idx, 1, ValueScheme::Log, means);
    double out[2];
    CHECK(linear_recursion(m, window.data(), 2, out) == 2);
    CHECK_NEAR(out[0], 5.0, 1e-12);  // identity map: the value persists
    CHECK_NEAR(out[1], 5.0, 1e-12);
    std::vector<double> bad = {1.0, std::numeric_limits<double>::infinity()};
    CHECK(linear_recursion(m, bad.data(), 2, out) == 0);
}

int main() {
    two_lag_recursion();
    transformed_and_stopping();
    return kvx_failures() == 0 ? 0 : 1;
}
