#include "check.hpp"

#include <kvx/kernels/iterative_fill.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace kvx::kernels;

int main() {
    const double N = NAN;
    // Three columns tied by c2 = 2 c0 - c1 + 1 with a little noise: the missing
    // cells of c2 come back near the relation, known cells stay as given, and
    // the column with the fewest gaps is visited first.
    std::mt19937 rng(7);
    std::normal_distribution<double> z(0.0, 1.0);
    const size_t n = 80, p = 3;
    std::vector<double> X(n * p), truth(n * p);
    for (size_t r = 0; r < n; ++r) {
        double a = z(rng), b = z(rng);
        truth[r * p] = a, truth[r * p + 1] = b, truth[r * p + 2] = 2 * a - b + 1 + 1e-3 * z(rng);
    }
    X = truth;
    for (size_t r = 0; r < n; r += 4) X[r * p + 2] = N;
    X[5 * p] = N;
    IterativeFill fit;
    CHECK(iterative_fill(X.data(), n, p, fit));
    CHECK(fit.rounds >= 1 && fit.steps.size() == fit.rounds * p);
    CHECK(fit.steps[0].feature == 1 && fit.steps[1].feature == 0 && fit.steps[2].feature == 2);
    double worst = 0.0;
    for (size_t r = 0; r < n; r += 4) worst = std::fmax(worst, std::fabs(X[r * p + 2] - truth[r * p + 2]));
    CHECK(worst < 0.02);
    CHECK(X[1 * p + 2] == truth[1 * p + 2] && X[5 * p + 1] == truth[5 * p + 1]);
    // Each recorded regression: intercept from the means, symmetric covariance.
    for (const RidgeStep &s : fit.steps) {
        CHECK(s.coef.size() == p - 1 && s.x_mean.size() == p - 1 && s.sigma.size() == (p - 1) * (p - 1));
        CHECK(s.alpha > 0 && s.lambda > 0 && s.passes >= 1);
        CHECK_NEAR(s.sigma[1], s.sigma[2], 1e-12 * std::fabs(s.sigma[0]));
    }
    // Replaying the regressions from the mean fill gives the same table.
    {
        std::vector<double> Y = truth;
        std::vector<unsigned char> mask(n * p, 0);
        for (size_t r = 0; r < n; r += 4) mask[r * p + 2] = 1;
        mask[5 * p] = 1;
        for (size_t c = 0; c < p; ++c) {
            double total = 0;
            size_t known = 0;
            for (size_t r = 0; r < n; ++r)
                if (!mask[r * p + c]) total += truth[r * p + c], ++known;
            for (size_t r = 0; r < n; ++r)
                if (mask[r * p + c]) Y[r * p + c] = total / double(known);
        }
        std::vector<size_t> features;
        std::vector<double> coefs, intercepts;
        for (const RidgeStep &s : fit.steps) {
            features.push_back(s.feature);
            coefs.insert(coefs.end(), s.coef.begin(), s.coef.end());
            intercepts.push_back(s.intercept);
        }
        iterative_replay(Y.data(), mask.data(), n, p, features.data(), coefs.data(), intercepts.data(),
                         features.size());
        for (size_t i = 0; i < n * p; ++i) CHECK_NEAR(Y[i], X[i], 1e-12 * (1 + std::fabs(X[i])));
    }
    // Cases left to another route: one column, a column with no known cell, a
    // column known in no more rows than there are other columns, a non-finite
    // cell, and a table whose known cells are all zero (an undecided stop).
    {
        std::vector<double> one = {1, N, 3};
        CHECK(!iterative_fill(one.data(), 3, 1, fit));
        std::vector<double> empty = {1, N, 2, N, 3, N, 4, N};
        CHECK(!iterative_fill(empty.data(), 4, 2, fit));
        std::vector<double> thin = {1, 2, 3, N, 4, N, 5, N};
        CHECK(!iterative_fill(thin.data(), 4, 2, fit));
        std::vector<double> inf = {1, 2, INFINITY, N, 4, 5, 6, 7};
        CHECK(!iterative_fill(inf.data(), 4, 2, fit));
        std::vector<double> zeros = {0, 0, 0, N, 0, 0, 0, 0};
        CHECK(!iterative_fill(zeros.data(), 4, 2, fit));
    }
    return kvx_failures() == 0 ? 0 : 1;
}
