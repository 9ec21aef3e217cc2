/*
 * Checks the window feature kernels against hand-computed values: name lookup, output widths,
 * single windows through the run helper, missing values, constant and strided windows, and
 * pairwise summation. run sizes its buffer from the summed feature_width values and fills it with
 * -999, so a cell the kernel leaves unwritten fails its check. window_features writes each
 * window's features side by side in the listed order, each taking its feature_width cells.
 */
#include "check.hpp"

#include <kvx/kernels/window_features.hpp>

#include <cmath>
#include <vector>

using namespace kvx::kernels;
using F = WindowFeature;

static std::vector<double> run(const std::vector<double> &w, const std::vector<F> &features) {
    int64_t width = 0;
    for (F f : features) width += feature_width(f, int64_t(w.size()));
    std::vector<double> out(size_t(width), -999.0);
    // One window covering the whole vector: a single window, its length, a start distance equal to
    // that length, and unit element stride.
    WindowSet ws{w.data(), 1, int64_t(w.size()), int64_t(w.size()), 1};
    window_features(ws, features, out.data(), width);
    return out;
}

int main() {
    // Names: aggregations and mapped features are separate namespaces.
    F f;
    CHECK(aggregation_from_name("kurt", f) && f == F::Kurt);
    CHECK(!aggregation_from_name("trend_slop", f));
    CHECK(mapped_feature_from_name("absoluate_sum_of_change", f) && f == F::AbsSumOfChange);
    CHECK(!mapped_feature_from_name("mean", f));

    CHECK(feature_width(F::Identity, 7) == 7);
    CHECK(feature_width(F::WaveletHaar, 7) == 8);
    CHECK(feature_width(F::FFTReal, 7) == 4);
    CHECK(feature_width(F::Skew, 7) == 1);

    // A small window with hand-computed features.
    auto r = run({1, 3, 2, 6}, {F::Mean, F::Median, F::Var, F::TrendSlope, F::CountAboveMean,
                                F::CountBelowMean, F::MeanSecondDerivativeCentral, F::Quantile25,
                                F::FFTReal});
    CHECK(r[0] == 3.0 && r[1] == 2.5);
    // Deviations from 3 are -2, 0, -1 and 3; their squares sum to 14, divided by n - 1 = 3.
    CHECK_NEAR(r[2], 14.0 / 3.0, 1e-15);
    // Times 0 to 3 center on 1.5; the cross products sum to 7 and the squared time deviations to
    // 5, giving 7 / 5.
    CHECK_NEAR(r[3], 1.4, 1e-15);
    CHECK(r[4] == 1.0 && r[5] == 2.0);
    // The central second differences are -3 and 5; halving them and averaging gives 0.5.
    CHECK_NEAR(r[6], 0.5, 1e-15);
    CHECK_NEAR(r[7], 1.75, 1e-15);
    // FFTReal takes three cells for length 4: the sum 12, then 1 - 2 = -1, then 1 - 3 + 2 - 6 =
    // -6.
    CHECK_NEAR(r[8], 12.0, 1e-12);
    CHECK_NEAR(r[9], -1.0, 1e-12);
    CHECK_NEAR(r[10], -6.0, 1e-12);

    // Missing values: skipped by aggregations, spoil the Fourier coefficients.
    const double nan = std::nan("");
    auto g = run({nan, 1, nan, 3, 2, nan, 6}, {F::Sum, F::Std, F::FirstLocationOfMaximum,
                                                F::FFTReal});
    CHECK(g[0] == 12.0);
    CHECK_NEAR(g[1], std::sqrt(14.0 / 3.0), 1e-15);
    // The maximum 6 sits at index 6, divided by the full length 7 with the NaN slots included.
    CHECK_NEAR(g[2], 6.0 / 7.0, 1e-15);
    for (int k = 3; k < 7; ++k) CHECK(std::isnan(g[k]));
    auto e = run({nan, nan, nan, nan}, {F::Sum, F::Mean, F::Skew, F::AbsEnergy, F::CountAboveMean});
    CHECK(e[0] == 0.0 && std::isnan(e[1]) && std::isnan(e[2]) && e[3] == 0.0 && e[4] == 0.0);

    // A constant window has no skew and no values off its mean.
    auto c = run({0.1, 0.1, 0.1, 0.1, 0.1}, {F::Skew, F::Kurt, F::CountAboveMean,
                                             F::CountBelowMean});
    CHECK(std::isnan(c[0]) && std::isnan(c[1]) && c[2] == 0.0 && c[3] == 0.0);

    // Strided windows: two columns interleaved, three windows of length 4.
    std::vector<double> table;
    for (int w = 0; w < 3; ++w)
        for (int t = 0; t < 4; ++t) {
            table.push_back(w * 10 + t);
            table.push_back(-1.0);
        }
    std::vector<double> out(3 * 2, 0.0);
    WindowSet ws{table.data(), 3, 4, 8, 2};
    window_features(ws, std::vector<F>{F::Max, F::MeanChange}, out.data(), 2);
    // Rows narrower than the features would overlap.
    CHECK(rejects([&] { window_features(ws, std::vector<F>{F::Max, F::Min}, out.data(), 1); }));
    CHECK(out[0] == 3 && out[1] == 1 && out[2] == 13 && out[4] == 23 && out[5] == 1);

    // numpy's pairwise summation: 0.1 added 1000 times.
    std::vector<double> tenths(1000, 0.1);
    double seq = 0.0;
    for (double x : tenths) seq += x;
    CHECK(std::fabs(pairwise_sum(tenths.data(), 1000) - 100.0) < std::fabs(seq - 100.0));
    return kvx_failures() ? 1 : 0;
}
