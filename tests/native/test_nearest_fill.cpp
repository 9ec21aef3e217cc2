#include "check.hpp"

#include <kvx/kernels/nearest_fill.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

using namespace kvx::kernels;

int main() {
    const double N = NAN;
    // Donors of 2 columns; the query row (0, ?) is nearest to rows 0 (0.1) and
    // 1 (0.3): k = 2 takes their mean of column 1. Row (?, ?) shares no known
    // cell with any donor: the column means. Row (?, 9) has only row 3 knowing
    // column 0 among... every donor knows column 0: k = 2 nearest by column 1.
    const std::vector<double> donors = {0.1, 10, 0.3, 20, 5, 30, 9, N, 4, 40};
    {
        std::vector<double> q = {0, N, N, N, N, 38};
        CHECK(nearest_fill(donors.data(), 5, q.data(), 3, 2, 2));
        CHECK_NEAR(q[1], 15.0, 1e-12);
        CHECK_NEAR(q[2], (0.1 + 0.3 + 5 + 9 + 4) / 5, 1e-12);
        CHECK_NEAR(q[3], 25.0, 1e-12);
        CHECK_NEAR(q[4], (5 + 4) / 2.0, 1e-12);  // rows 2 (30) and 4 (40) are nearest to 38
        CHECK(q[0] == 0 && q[5] == 38);          // known cells keep their values
    }
    // More neighbours than donors that know the column: all of them, and the
    // distance scales by the share of common cells (row 3 knows column 0 only).
    {
        std::vector<double> q = {8.5, N};
        CHECK(nearest_fill(donors.data(), 5, q.data(), 1, 2, 10));
        CHECK_NEAR(q[1], 25.0, 1e-12);
    }
    // A tie between the k-th nearest and the next one, and a column without a
    // known donor value, are refused.
    {
        const std::vector<double> tied = {1, 10, -1, 20, 3, 30};
        std::vector<double> q = {0, N};
        CHECK(!nearest_fill(tied.data(), 3, q.data(), 1, 2, 1));
        const std::vector<double> empty = {1, N, 2, N};
        std::vector<double> r = {0, N};
        CHECK(!nearest_fill(empty.data(), 2, r.data(), 1, 2, 1));
    }
    // A table filled from itself (each distance computed once for both rows)
    // gives what the same rows give as separate queries.
    {
        std::mt19937 rng(4);
        std::normal_distribution<double> z;
        std::uniform_real_distribution<double> u;
        const size_t n = 60, d = 6;
        std::vector<double> t(n * d);
        for (double &v : t) v = u(rng) < 0.2 ? N : z(rng);
        std::vector<double> own = t, reversed(n * d);
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < d; ++c) reversed[(n - 1 - i) * d + c] = t[i * d + c];
        CHECK(nearest_fill(t.data(), n, own.data(), n, d, 3));
        CHECK(nearest_fill(t.data(), n, reversed.data(), n, d, 3));
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < d; ++c) CHECK(own[i * d + c] == reversed[(n - 1 - i) * d + c]);
    }
    // Rows wider than one word of presence bits: the common cells are
    // counted across words, as a direct count over the columns gives.
    {
        std::mt19937 rng(7);
        std::normal_distribution<double> z;
        std::uniform_real_distribution<double> u;
        const size_t nf = 40, nq = 8, d = 70, k = 3;
        std::vector<double> t(nf * d), q(nq * d);
        for (double &v : t) v = u(rng) < 0.3 ? N : z(rng);
        for (double &v : q) v = u(rng) < 0.3 ? N : z(rng);
        std::vector<double> got = q;
        CHECK(nearest_fill(t.data(), nf, got.data(), nq, d, k));
        for (size_t r = 0; r < nq; ++r)
            for (size_t c = 0; c < d; ++c) {
                if (!std::isnan(q[r * d + c])) continue;
                std::vector<std::pair<double, size_t>> near;
                for (size_t j = 0; j < nf; ++j) {
                    if (std::isnan(t[j * d + c])) continue;
                    double sum = 0, common = 0;
                    for (size_t e = 0; e < d; ++e) {
                        const double a = q[r * d + e], b = t[j * d + e];
                        if (std::isnan(a) || std::isnan(b)) continue;
                        sum += (a - b) * (a - b);
                        common += 1;
                    }
                    near.emplace_back(common > 0 ? double(d) / common * sum : INFINITY, j);
                }
                std::sort(near.begin(), near.end());
                double mean = 0;
                for (size_t i = 0; i < k; ++i) mean += t[near[i].second * d + c] / double(k);
                CHECK_NEAR(got[r * d + c], mean, 1e-12);
            }
    }
    CHECK_MAIN_END();
}
