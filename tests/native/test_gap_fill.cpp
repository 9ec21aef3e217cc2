#include "check.hpp"

#include <kvx/kernels/gap_fill.hpp>

#include <cmath>
#include <vector>

using namespace kvx::kernels;

namespace {
const double N = NAN;

bool same(const std::vector<double> &a, const std::vector<double> &b, double tol = 1e-9) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) != std::isnan(b[i])) return false;
        if (!std::isnan(a[i]) && std::fabs(a[i] - b[i]) > tol) return false;
    }
    return true;
}

// Values of f at 0 .. n-1 with the listed positions missing.
template <typename F> std::vector<double> sampled(F f, size_t n, std::vector<size_t> gaps) {
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = f(double(i));
    for (size_t g : gaps) v[g] = N;
    return v;
}
}  // namespace

int main() {
    FillWork w;
    // Linear over a table of two columns: leading gap kept, trailing gap takes
    // the last value, a column without known values left alone.
    std::vector<double> t = {N, 10, 1, N, N, N, 3, 40, N, N};
    fill_linear(t.data(), 5, 2);
    CHECK(same(t, {N, 10, 1, 20, 2, 30, 3, 40, 3, 40}));
    std::vector<double> empty = {N, N};
    fill_linear(empty.data(), 2, 1);
    CHECK(same(empty, {N, N}));

    // Splines reproduce polynomials of their degree between the outer known values.
    auto cube = [](double x) { return x * x * x - 2 * x; };
    std::vector<double> c = sampled(cube, 10, {2, 5, 6, 9});
    CHECK(fill_spline(c.data(), 10, 1, 3, w));
    std::vector<double> want = sampled(cube, 10, {9});
    CHECK(same(c, want, 1e-9));
    auto square = [](double x) { return 0.5 * x * x + 1; };
    std::vector<double> q = sampled(square, 8, {0, 3, 4});
    CHECK(fill_spline(q.data(), 8, 1, 2, w));
    CHECK(same(q, sampled(square, 8, {0}), 1e-9));
    auto fifth = [](double x) { return 1e-3 * std::pow(x, 5); };
    std::vector<double> p5 = sampled(fifth, 12, {1, 6, 7});
    CHECK(fill_spline(p5.data(), 12, 1, 5, w));
    CHECK(same(p5, sampled(fifth, 12, {}), 1e-7));
    std::vector<double> lin = {1, N, 3, N};
    CHECK(fill_spline(lin.data(), 4, 1, 1, w) && same(lin, {1, 2, 3, N}));
    // Too few known values, an unoffered order, or nothing to do.
    std::vector<double> few = {1, N, 2, N, 3};
    CHECK(!fill_spline(few.data(), 5, 1, 3, w) && same(few, {1, N, 2, N, 3}));
    CHECK(!fill_spline(few.data(), 5, 1, 4, w));
    std::vector<double> none = {N, N};
    CHECK(fill_spline(none.data(), 2, 1, 3, w) && fill_akima(none.data(), 2, 1, w));

    // Akima: straight lines stay straight; two points join linearly; one point fails.
    std::vector<double> a = sampled([](double x) { return 3 * x + 1; }, 9, {1, 4, 5, 8});
    CHECK(fill_akima(a.data(), 9, 1, w));
    CHECK(same(a, sampled([](double x) { return 3 * x + 1; }, 9, {8})));
    std::vector<double> two = {0, N, N, 3};
    CHECK(fill_akima(two.data(), 4, 1, w) && same(two, {0, 1, 2, 3}));
    std::vector<double> one = {N, 5, N};
    CHECK(!fill_akima(one.data(), 3, 1, w));

    // Edge fills: forward, then backward, then zero, per column.
    std::vector<double> e = {N, N, 1, N, N, N, 2, N, N, N};
    fill_edges(e.data(), 5, 2);
    CHECK(same(e, {1, 0, 1, 0, 1, 0, 2, 0, 2, 0}));
    // A cubic spline column of a strided table matches its own column alone.
    std::vector<double> pair = {0, 5, N, 6, 8, N, 27, 8, N, 9, 125, N};
    std::vector<double> alone = {0, N, 8, 27, N, 125};
    CHECK(fill_spline(pair.data(), 6, 2, 3, w) && fill_spline(alone.data(), 6, 1, 3, w));
    CHECK(same({pair[0], pair[2], pair[4], pair[6], pair[8], pair[10]}, alone) && pair[1] == 5);
    CHECK_NEAR(alone[1], 1.0, 1e-9);

    // Barycentric: the quadratic through (0, 1), (2, 3), (3, 4) and more points of a
    // line is the line; before the first known value nothing is written.
    std::vector<double> bary = {N, 1, N, 3, 4, N, N};
    size_t unstable = 0;
    CHECK(fill_barycentric(bary.data(), 7, 1, w, unstable));
    CHECK(std::isnan(bary[0]));
    for (size_t i = 1; i < 7; ++i) CHECK_NEAR(bary[i], double(i), 1e-12);
    // 48 known values around a gap of 20: refused at the gap's middle, nothing written.
    std::vector<double> wide(68);
    for (size_t i = 0; i < 68; ++i) wide[i] = i >= 24 && i < 44 ? N : std::cos(double(i) / 3.0);
    std::vector<double> kept = wide;
    CHECK(!fill_barycentric(wide.data(), 68, 1, w, unstable) && unstable == 32);
    CHECK(same(wide, kept));

    // Scores.
    std::vector<double> truth = {1, 2, 3, 4}, filled = {1, 5, 3, 2};
    std::vector<size_t> cells = {1, 3};
    CHECK_NEAR(mean_abs_error_at(truth.data(), filled.data(), cells.data(), 2), 2.5, 1e-12);
    CHECK(std::isnan(mean_abs_error_at(truth.data(), filled.data(), cells.data(), 0)));
    std::vector<double> now = {0, 2}, first = {0, 0};  // one column, variance 1
    CHECK_NEAR(fill_distance(now.data(), first.data(), 2, 1, 1), 4.0 / (1 + 1e-6) / (1 + 1e-6), 1e-9);
    return kvx_failures() == 0 ? 0 : 1;
}
