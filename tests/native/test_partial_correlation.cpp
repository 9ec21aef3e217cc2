/*
 * Checks the partial-correlation kernels against fixed numbers: the two-sided Student t tail, the
 * correlation of two columns with and without conditioning columns, its p-value, the singular and
 * degenerate inputs, and the lagged design builder. Each section stands alone, and failures are
 * only counted, so main returns 1 when any CHECK failed.
 */
#include "check.hpp"

#include <kvx/kernels/partial_correlation.hpp>

#include <cmath>
#include <limits>
#include <vector>

using namespace kvx::kernels;

int main() {
    // Two-sided t p-values against an independent reference.
    struct Case { double t, df, p; };
    // The cases span few and many degrees of freedom, a statistic near zero, a far tail and a
    // negative statistic. Because the test is two-sided, the negative one must match the tail of
    // its absolute value.
    const Case cases[] = {{2.0, 10, 0.07338803477074037},      {0.5, 3, 0.651447964848151},
                          {8.0, 50, 1.6632966028321368e-10},   {1e-3, 1000, 0.9992023150184528},
                          {-30, 5, 7.718648620496053e-07}};
    for (const Case &c : cases) CHECK_NEAR(student_t_two_sided(c.t, c.df), c.p, 1e-13);
    // The edges are exact: t = 0 gives 1, infinite t gives 0, and zero degrees of freedom give
    // NaN.
    CHECK(student_t_two_sided(0, 4) == 1.0);
    CHECK(student_t_two_sided(INFINITY, 4) == 0.0);
    CHECK(std::isnan(student_t_two_sided(1, 0)));

    // Six rows, three columns: correlation of 0 and 1, then given column 2.
    const std::vector<double> d = {1, 2, 0, 2, 1, 1, 3, 5, 0, 4, 3, 1, 5, 6, 2, 6, 4, 2};
    // With no conditioning columns the list is nullptr with count 0, and k comes back 0.
    PartialCorrelation plain = partial_correlation(d.data(), 6, 3, 0, 1, nullptr, 0);
    CHECK_NEAR(plain.r, 0.6571428571428573, 1e-14);
    CHECK(plain.n == 6 && plain.k == 0 && !plain.singular);
    const int64_t two[] = {2};
    PartialCorrelation given = partial_correlation(d.data(), 6, 3, 0, 1, two, 1);
    CHECK_NEAR(given.r, 0.6984984452838907, 1e-14);
    // Six rows less two less one conditioning column leave 3 degrees of freedom, so the p-value
    // must equal the t tail of r sqrt(3 / (1 - r^2)).
    double t = given.r * std::sqrt(3 / (1 - given.r * given.r));
    CHECK_NEAR(partial_correlation_pvalue(given), student_t_two_sided(t, 3), 1e-15);

    // A NaN drops its row; a constant column or a conditioning copy is singular;
    // b an exact function of a is r = 1 and p = 0.
    std::vector<double> gap = d;
    // Only row 0 holds the NaN, so one row drops and n falls from 6 to 5.
    gap[0] = std::numeric_limits<double>::quiet_NaN();
    CHECK(partial_correlation(gap.data(), 6, 3, 0, 1, nullptr, 0).n == 5);
    const std::vector<double> flat = {1, 5, 2, 5, 3, 5, 4, 5};
    CHECK(partial_correlation(flat.data(), 4, 2, 0, 1, nullptr, 0).singular);
    const std::vector<double> copy = {1, 1, 2, 2, 2, 1, 5, 5, 9, 4, 4, 3};
    const int64_t zero[] = {0};
    // Columns 0 and 1 both read 1, 2, 5, 4, so nothing of column 1 is left once column 0 is taken
    // out.
    CHECK(partial_correlation(copy.data(), 4, 3, 1, 2, zero, 1).singular);
    // Column 1 is 2a + 1 of column 0.
    const std::vector<double> line = {1, 3, 2, 5, 3, 7, 5, 11};
    PartialCorrelation exact = partial_correlation(line.data(), 4, 2, 0, 1, nullptr, 0);
    CHECK_NEAR(exact.r, 1.0, 1e-15);
    CHECK(partial_correlation_pvalue(exact) == 0.0);

    // Lagged design at lag 2 with one conditioning series: rows t = 2, 3, 4.
    std::vector<double> s(5 * 3);
    // Each value encodes its own column and time: 10 * column + time.
    for (int t2 = 0; t2 < 5; ++t2)
        for (int c = 0; c < 3; ++c) s[t2 * 3 + c] = 10 * c + t2;
    // One conditioning series at lag 2 gives 6 columns.
    CHECK(lagged_design_columns(1, 2) == 6);
    std::vector<double> out(3 * 6);
    const int64_t z[] = {2};
    // Only t = 2, 3, 4 have two earlier rows, so three rows come out. Traced from want, row t = 2
    // holds series 0 at t - 2 (0), series 1 at t, t - 1, t - 2 (12, 11, 10), then series 2 at t -
    // 1, t - 2 (21, 20).
    lagged_design(s.data(), 5, 3, 0, 1, z, 1, 2, out.data());
    const std::vector<double> want = {0, 12, 11, 10, 21, 20,  //
                                      1, 13, 12, 11, 22, 21,  //
                                      2, 14, 13, 12, 23, 22};
    CHECK(out == want);
    return kvx_failures() ? 1 : 0;
}
