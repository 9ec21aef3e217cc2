#include "check.hpp"

#include <kvx/kernels/linear_fit.hpp>

#include <cmath>
#include <limits>
#include <vector>

using namespace kvx::kernels;

namespace {

bool close(double a, double b, double tol = 1e-12) { return std::fabs(a - b) <= tol; }

RidgeProblem problem(const std::vector<double> &X, int64_t rows, int64_t cols,
                     const std::vector<double> &Y, int64_t targets, double alpha) {
    RidgeProblem p;
    p.X = X.data();
    p.rows = rows;
    p.cols = cols;
    p.Y = Y.data();
    p.targets = targets;
    p.alpha = alpha;
    return p;
}

}  // namespace

int main() {
    // y = 2 x + 1 exactly, no penalty: the line itself.
    const std::vector<double> X1 = {1, 2, 3, 4}, Y1 = {3, 5, 7, 9};
    double coef[4], xm[2], ym[2], b[2];
    CHECK(ridge_fit(problem(X1, 4, 1, Y1, 1, 0.0), coef, xm, ym, b));
    CHECK(close(coef[0], 2.0) && close(b[0], 1.0) && xm[0] == 2.5 && ym[0] == 6.0);

    // With a penalty: coef = Sxy / (Sxx + alpha) on centred values
    // (Sxx = 5, Sxy = 10), intercept through the means.
    CHECK(ridge_fit(problem(X1, 4, 1, Y1, 1, 5.0), coef, xm, ym, b));
    CHECK(close(coef[0], 1.0) && close(b[0], 6.0 - 2.5));

    // Two targets and no intercept: coef = Sxy / (Sxx + alpha) on raw values
    // (Sxx = 30, Sxy = 70 and -30); coef is features x targets.
    const std::vector<double> Y2 = {3, -1, 5, -2, 7, -3, 9, -4};
    RidgeProblem p2 = problem(X1, 4, 1, Y2, 2, 10.0);
    p2.intercept = false;
    CHECK(ridge_fit(p2, coef, xm, ym, b));
    CHECK(close(coef[0], 70.0 / 40.0) && close(coef[1], -30.0 / 40.0));
    CHECK(b[0] == 0.0 && b[1] == 0.0 && xm[0] == 0.0 && ym[1] == 0.0);

    // Refused: fewer rows than columns, a value that is not finite, two equal
    // columns without a penalty (singular), a condition number above the cap.
    const std::vector<double> wide = {1, 2, 3, 4, 5, 6}, y3 = {1, 2};
    CHECK(!ridge_fit(problem(wide, 2, 3, y3, 1, 1.0), coef, xm, ym, b));
    std::vector<double> bad = X1;
    bad[2] = std::numeric_limits<double>::quiet_NaN();
    CHECK(!ridge_fit(problem(bad, 4, 1, Y1, 1, 1.0), coef, xm, ym, b));
    CHECK(!ridge_fit(problem(X1, 4, 1, Y1, 1, -1.0), coef, xm, ym, b));
    const std::vector<double> twin = {1, 1, 2, 2, 3, 3, 4, 4};
    CHECK(!ridge_fit(problem(twin, 4, 2, Y1, 1, 0.0), coef, xm, ym, b));
    RidgeProblem capped = problem(twin, 4, 2, Y1, 1, 1e-3);
    CHECK(ridge_fit(capped, coef, xm, ym, b));  // condition about 1e4
    capped.max_condition = 100.0;
    CHECK(!ridge_fit(capped, coef, xm, ym, b));

    // More rows than one block: the same answer as the closed form.
    const int64_t n = 1000;
    std::vector<double> Xn(n), Yn(n);
    for (int64_t i = 0; i < n; ++i) {
        Xn[i] = (double)(i % 17);
        Yn[i] = 0.5 * Xn[i] - 3.0;
    }
    CHECK(ridge_fit(problem(Xn, n, 1, Yn, 1, 0.0), coef, xm, ym, b));
    CHECK(close(coef[0], 0.5, 1e-12) && close(b[0], -3.0, 1e-11));
    return kvx_failures() ? 1 : 0;
}
