// Trend-to-residual kernels: least squares, lag tables, the residual design
// and the recursive forecast loop.
#include <kvx/kernels/trend_residual.hpp>

#include <cmath>
#include <limits>
#include <vector>

#include "check.hpp"

using namespace kvx::kernels;

static const double kNaN = std::numeric_limits<double>::quiet_NaN();

static void least_squares() {
    // A line through exact points; coefficients highest power first.
    const double t[] = {0, 1, 2, 3}, y[] = {1, 3, 5, 7};
    double line[2];
    polyfit(t, y, 4, 1, line);
    CHECK_NEAR(line[0], 2.0, 1e-12);
    CHECK_NEAR(line[1], 1.0, 1e-12);
    // One distinct point for two coefficients: the minimum-norm solution of
    // the system whose columns (t^1, t^0) are scaled to unit norm, sqrt(8) and
    // sqrt(2): equal scaled coefficients 5/sqrt(2), so (5/4, 5/2).
    const double t1[] = {2, 2}, y1[] = {5, 5};
    double c[2];
    polyfit(t1, y1, 2, 1, c);
    CHECK_NEAR(c[0], 1.25, 1e-12);
    CHECK_NEAR(c[1], 2.5, 1e-12);
    CHECK(spread(y, 4, 4) != spread(y, 4, 4));   // no degree of freedom left: NaN
    CHECK_NEAR(spread(y, 4, 0), std::sqrt(84.0 / 4.0), 1e-12);
}

static void lags_and_design() {
    const double x[] = {1, 2, 3};
    std::vector<double> lt(3 * 2);
    lag_table(x, 3, 2, lt.data());
    CHECK(lt[0] == 1 && std::isnan(lt[1]) && lt[2] == 2 && lt[3] == 1 && lt[5] == 2);

    // Residuals with a gap: rows touching the NaN are skipped.
    const double res[] = {0.5, kNaN, 1.0, 2.0, 3.0};
    const double exo[] = {10, 11, 12, 13, 14};   // one exogenous column
    std::vector<double> design(4 * 2), target(4);
    const int64_t m = residual_design(res, 5, 1, exo, 1, design.data(), target.data());
    CHECK(m == 2);
    CHECK(design[0] == 1.0 && design[1] == 13 && target[0] == 2.0);
    CHECK(design[2] == 2.0 && design[3] == 14 && target[1] == 3.0);
}

static void recursion() {
    // Two lags, no exogenous columns, a flat trend of 10: the residual
    // regressor halves the newest lag, so the forecasts halve towards the trend.
    const double res[] = {0.0, 4.0, 8.0};
    const double trend[] = {10, 10, 10, 10, 10, 10};
    Recursion rc;
    rc.rows = 1;
    rc.lags = 2;
    rc.steps = 3;
    rc.trend = trend;
    std::vector<double> lag_state(2), out(3);
    origin_lags(res, 3, 2, rc, lag_state.data());
    CHECK(lag_state[0] == 8.0 && lag_state[1] == 4.0);
    const double w[] = {0.5, 0.0};
    linear_recursion(lag_state.data(), rc, w, 0.0, out.data());
    CHECK(out[0] == 14.0 && out[1] == 12.0 && out[2] == 11.0);

    // A missing lag makes the row invalid: its forecasts are NaN throughout.
    std::vector<double> gap_state(2), gap_out(3);
    origin_lags(res, 3, 0, rc, gap_state.data());   // res[-1] does not exist
    CHECK(std::isnan(gap_state[1]));
    linear_recursion(gap_state.data(), rc, w, 0.0, gap_out.data());
    CHECK(std::isnan(gap_out[0]) && std::isnan(gap_out[2]));
}

int main() {
    least_squares();
    lags_and_design();
    recursion();
    CHECK(rejects([] { lag_table(nullptr, 3, -1, nullptr); }));
    return kvx_failures() == 0 ? 0 : 1;
}
