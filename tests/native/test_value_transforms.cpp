// Value transforms, target code block and regrouping kernels.
#include <kvx/kernels/value_transforms.hpp>

#include <cmath>
#include <vector>

#include "check.hpp"

using namespace kvx::kernels;

// The expected value equals ln(1 + 3) = ln 4; a negative input gives the same magnitude with its
// sign, and zero maps to exactly zero.
static void signed_logarithm() {
    CHECK_NEAR(signed_log(3.0), 1.3862943611198906, 1e-15);
    CHECK_NEAR(signed_log(-3.0), -1.3862943611198906, 1e-15);
    CHECK(signed_log(0.0) == 0.0);
    // The tolerance grows with the input, so at x = 700 the round trip may be off by about 7e-10.
    for (double x : {-50.0, -1.5, -1e-9, 0.0, 1e-9, 2.0, 700.0})
        CHECK_NEAR(inv_signed_log(signed_log(x)), x, 1e-12 * (1 + std::fabs(x)));
}

static void round_trips() {
    // three columns, the middle one untouched
    const std::vector<double> base = {0.2, 9.0, 0.5, 0.4, 9.0, 0.9, 0.7, 9.0, 0.1};
    // Only columns 0 and 2 are transformed; column 1 holds 9.0 in every row, so any write to it
    // shows up exactly.
    const int64_t idx[] = {0, 2};
    for (ValueScheme s : {ValueScheme::Log, ValueScheme::MeanDivision, ValueScheme::MeanSubtraction,
                          ValueScheme::MeanDivisionLog, ValueScheme::MeanSubtractionLog,
                          ValueScheme::Sqrt, ValueScheme::Reciprocal, ValueScheme::Anscombe,
                          ValueScheme::Fisher}) {
        std::vector<double> X = base;
        double means[2];
        // Means come from the untransformed table and are reused by the inverse; the flag tells
        // column_means whether the scheme divides, which decides how a zero mean is handled.
        column_means(X.data(), 3, 3, idx, 2, is_division_scheme(s), means);
        forward_transform(X.data(), 3, 3, idx, 2, s, means);
        for (int r = 0; r < 3; ++r) CHECK(X[r * 3 + 1] == 9.0);
        // targets in row-major order: two values per row, one per transformed column
        std::vector<double> y = {X[0], X[2], X[3], X[5], X[6], X[8]};
        // The six values cycle through the two means in column order, so the targets must keep
        // that interleaving to come back to the inputs.
        inverse_transform(y.data(), 6, s, means, 2);
        const double expected[] = {0.2, 0.5, 0.4, 0.9, 0.7, 0.1};
        for (int i = 0; i < 6; ++i) CHECK_NEAR(y[i], expected[i], 1e-12);
    }
}

static void means_and_counts() {
    const std::vector<double> X = {0.0, 1.0, 0.0, 3.0};
    const int64_t idx[] = {0, 1};
    double means[2];
    column_means(X.data(), 2, 2, idx, 2, true, means);
    CHECK(means[0] == 1.0 && means[1] == 2.0);     // a zero mean divides by 1
    const double nan = std::nan("");
    const std::vector<double> T = {1.0, nan, 2.0, -1.0, 3.0, 0.0};
    // Rows are (1, NaN), (2, -1) and (3, 0): the last two hold a value at or below zero, while the
    // NaN alone does not count.
    CHECK(count_rows_with_nonpositive(T.data(), 3, 2) == 2);
    std::vector<double> inf = {1.0, INFINITY, -INFINITY};
    infinities_to_nan(inf.data(), 3);
    CHECK(inf[0] == 1.0 && std::isnan(inf[1]) && std::isnan(inf[2]));
}

static void code_block_and_regrouping() {
    const std::vector<double> Xt = {1, 2, 3, 4, 5};   // five rows of one column, T = 2
    std::vector<double> out(5 * 3);
    append_target_code(Xt.data(), 5, 1, 2, out.data());
    // Rows cycle through one-hot codes of length T, 1 0 then 0 1; the fifth row, left over after
    // two full pairs, gets zeros.
    const double expected[] = {1, 1, 0, 2, 0, 1, 3, 1, 0, 4, 0, 1, 5, 0, 0};
    for (int i = 0; i < 15; ++i) CHECK(out[i] == expected[i]);
    // 4 rows of 3 steps, T = 2: out[w, s*T + t] = y[w*T + t, s]
    std::vector<double> y(12);
    for (int i = 0; i < 12; ++i) y[i] = i;
    std::vector<double> g(2 * 6);
    regroup_target_rows(y.data(), 4, 3, 2, g.data());
    // For example g[1] is step 0 of target row 1, which is y[1 * 3 + 0] = 3.
    const double want[] = {0, 3, 1, 4, 2, 5, 6, 9, 7, 10, 8, 11};
    for (int i = 0; i < 12; ++i) CHECK(g[i] == want[i]);
}

int main() {
    signed_logarithm();
    round_trips();
    means_and_counts();
    code_block_and_regrouping();
    return kvx_failures() == 0 ? 0 : 1;
}
