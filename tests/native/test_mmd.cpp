#include "check.hpp"

#include <kvx/kernels/mmd.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

using namespace kvx::kernels;

namespace {

// Direct double sum of the definition, as a reference.
double mmd2(const std::vector<double> &a, const std::vector<double> &b, std::size_t dim,
            double g) {
    auto k = [&](const std::vector<double> &p, const std::vector<double> &q) {
        std::size_t n = p.size() / dim, m = q.size() / dim;
        double s = 0;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < m; ++j) {
                double d = 0;
                for (std::size_t c = 0; c < dim; ++c)
                    d += (p[i * dim + c] - q[j * dim + c]) * (p[i * dim + c] - q[j * dim + c]);
                s += std::exp(-g * d);
            }
        return s / double(n * m);
    };
    return k(a, a) + k(b, b) - 2 * k(a, b);
}

}  // namespace

int main() {
    // Two points in one dimension: K(A,A) = 1, K(B,B) = 1, K(A,B) = exp(-g).
    std::vector<double> a = {0.0}, b = {1.0};
    double g[2] = {0.1, 0.5}, m[2];
    rbf_kernel_means({a.data(), 1}, {b.data(), 1}, 1, g, 2, m);
    CHECK_NEAR(m[0], std::exp(-0.1), 1e-15);
    CHECK_NEAR(m[1], std::exp(-0.5), 1e-15);

    // Three x sets against two y sets of other sizes, width 2, on 1 and 3 threads.
    std::vector<double> x0 = {0, 0, 1, 0, 0, 1}, x1 = {2, 2, 3, 1}, x2 = {0, 0, 1, 0, 0, 1};
    std::vector<double> y0 = {0, 0, 1, 0, 0, 1}, y1 = {5, 5, 4, 4, 6, 5, 5, 6};
    SampleSet xs[3] = {{x0.data(), 3}, {x1.data(), 2}, {x2.data(), 3}};
    SampleSet ys[2] = {{y0.data(), 3}, {y1.data(), 4}};
    std::vector<double> out1(2 * 3 * 2), out3(2 * 3 * 2), xw(2 * 3), xw3(2 * 3);
    rbf_mmd(xs, 3, ys, 2, 2, g, 2, xw.data(), false, 1, out1.data());
    rbf_mmd(xs, 3, ys, 2, 2, g, 2, xw3.data(), false, 3, out3.data());
    CHECK(out1 == out3 && xw == xw3);
    const std::vector<double> *xv[3] = {&x0, &x1, &x2}, *yv[2] = {&y0, &y1};
    for (std::size_t G = 0; G < 2; ++G)
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 2; ++j)
                CHECK_NEAR(out1[(G * 3 + i) * 2 + j], mmd2(*xv[i], *yv[j], 2, g[G]), 1e-14);
    // Identical sets (in other buffers) give exactly 0.
    CHECK(out1[0] == 0.0 && out1[(1 * 3 + 2) * 2 + 0] == 0.0);
    // Given within-set terms are used as they are.
    std::vector<double> again(out1.size());
    rbf_mmd(xs, 3, ys, 2, 2, g, 2, xw.data(), true, 2, again.data());
    CHECK(again == out1);
    xw[0] += 1.0;
    rbf_mmd(xs, 3, ys, 2, 2, g, 2, xw.data(), true, 2, again.data());
    CHECK_NEAR(again[0], 1.0, 1e-15);
    // More threads than work items.
    rbf_mmd(xs, 1, ys, 1, 2, g, 1, xw.data(), false, 16, again.data());
    CHECK(again[0] == 0.0);

    // Sets larger than a block and many small ones (runs of sets blocked
    // together), against the definition; identical sets give exactly 0 there too.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> normal(0.0, 0.4);
    const std::size_t D = 5;
    std::vector<std::vector<double>> big;
    for (std::size_t rows : {300, 7, 1, 40, 513, 9, 9, 260}) {
        big.emplace_back(rows * D);
        for (double &v : big.back()) v = normal(rng);
    }
    std::vector<SampleSet> bx, by;
    for (std::size_t s = 0; s < 3; ++s) bx.push_back({big[s].data(), big[s].size() / D});
    for (std::size_t s = 0; s < big.size(); ++s) by.push_back({big[s].data(), big[s].size() / D});
    std::vector<double> bo(2 * 3 * by.size()), bo4(bo.size()), bw(2 * 3);
    rbf_mmd(bx.data(), 3, by.data(), by.size(), D, g, 2, bw.data(), false, 1, bo.data());
    rbf_mmd(bx.data(), 3, by.data(), by.size(), D, g, 2, bw.data(), false, 4, bo4.data());
    CHECK(bo == bo4);
    for (std::size_t G = 0; G < 2; ++G)
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < by.size(); ++j) {
                double v = bo[(G * 3 + i) * by.size() + j];
                CHECK_NEAR(v, mmd2(big[i], big[j], D, g[G]), 1e-12);
                if (i == j) CHECK(v == 0.0);
            }

    // A NaN or an infinite value never looks close: every pair of its set is NaN.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {nan, inf, -inf}) {
        std::vector<double> dx = x0, dy = y1;
        dx[3] = bad;
        dy[0] = bad;
        SampleSet ds[2] = {{dx.data(), 3}, {x0.data(), 3}};
        SampleSet dys[3] = {{y0.data(), 3}, {dy.data(), 4}, {dx.data(), 3}};
        std::vector<double> o(2 * 2 * 3), w(2 * 2);
        rbf_mmd(ds, 2, dys, 3, 2, g, 2, w.data(), false, 2, o.data());
        for (std::size_t G = 0; G < 2; ++G) {
            CHECK(std::isnan(w[G * 2]) && w[G * 2 + 1] == w[G * 2 + 1]);
            for (std::size_t j = 0; j < 3; ++j) CHECK(std::isnan(o[(G * 2 + 0) * 3 + j]));
            CHECK(o[(G * 2 + 1) * 3 + 0] == 0.0);
            CHECK(std::isnan(o[(G * 2 + 1) * 3 + 1]) && std::isnan(o[(G * 2 + 1) * 3 + 2]));
        }
        double m1[2];
        rbf_kernel_means({dx.data(), 3}, {x0.data(), 3}, 2, g, 2, m1);
        CHECK(std::isnan(m1[0]) && std::isnan(m1[1]));
    }

    // Finite sets too large to square: finite results, the same kernel values.
    // At +-1e200 unequal rows have kernel value 0 for any gamma > 0, so
    // K(H, H) = 1/2, K(I, I) = 1, K(H, I) = 1/2 and the squared MMD is 1/2;
    // the ordinary sets of the same call keep their results bit for bit.
    {
        const double big = 1e200;
        std::vector<double> h = {big, -big, -big, big}, i1 = {big, -big};
        double gh[3] = {0.5, 1e300, 0.0}, mh[3];
        rbf_kernel_means({h.data(), 2}, {i1.data(), 1}, 2, gh, 3, mh);
        CHECK(mh[0] == 0.5 && mh[1] == 0.5 && mh[2] == 1.0);
        SampleSet hx[2] = {{x0.data(), 3}, {h.data(), 2}};
        SampleSet hy[3] = {{y0.data(), 3}, {i1.data(), 1}, {h.data(), 2}};
        std::vector<double> ho(3 * 2 * 3), hw(3 * 2);
        rbf_mmd(hx, 2, hy, 3, 2, gh, 3, hw.data(), false, 2, ho.data());
        for (std::size_t G = 0; G < 3; ++G) {
            CHECK_NEAR(ho[(G * 2 + 1) * 3 + 1], G < 2 ? 0.5 : 0.0, 1e-15);
            CHECK(ho[(G * 2 + 1) * 3 + 2] == 0.0 && ho[(G * 2 + 0) * 3 + 0] == 0.0);
            CHECK(std::isfinite(ho[(G * 2 + 0) * 3 + 1]) && std::isfinite(ho[(G * 2 + 1) * 3 + 0]));
        }
        std::vector<double> plain(3), pw(3);
        rbf_mmd(xs, 1, ys + 1, 1, 2, gh, 3, pw.data(), false, 1, plain.data());
        SampleSet with_big[2] = {{y1.data(), 4}, {h.data(), 2}};
        std::vector<double> mixed(3 * 2), mw(3);
        rbf_mmd(xs, 1, with_big, 2, 2, gh, 3, mw.data(), false, 1, mixed.data());
        for (std::size_t G = 0; G < 3; ++G) CHECK(mixed[G * 2] == plain[G] && mw[G] == pw[G]);
    }
    return kvx_failures() == 0 ? 0 : 1;
}
