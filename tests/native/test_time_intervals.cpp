#include "check.hpp"

#include <kvx/kernels/time_intervals.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using namespace kvx::kernels;

namespace {

// The two decisions made in exact integer arithmetic, for whole-number
// intervals k (the mean m = S / n, s^2 = D / (n (n - 1)) with D = n sum(k^2) - S^2):
// m == 0 is S == 0, and 100 s / m > t is, for m > 0, 10000 D n > t^2 S^2 (n - 1).
struct Exact {
    bool zero_mean;
    bool irregular;
};

Exact exact(const std::vector<int64_t> &k, int64_t t) {
    const __int128 n = __int128(k.size());
    __int128 S = 0, Q = 0;
    for (int64_t v : k) {
        S += v;
        Q += __int128(v) * v;
    }
    const __int128 D = n * Q - S * S;
    return {S == 0, n >= 2 && S > 0 && 10000 * D * n > __int128(t) * t * S * S * (n - 1)};
}

}  // namespace

int main() {
    // Interval spread: settled far from the threshold, open near it or when the sum cancels.
    std::vector<double> even = {5, 5, 5};
    IntervalSpread s = interval_spread(even.data(), even.size(), 20.0);
    CHECK(s.settled && !s.zero_mean && s.mean == 5 && s.deviation == 0);
    std::vector<double> irregular = {1, 2};
    s = interval_spread(irregular.data(), irregular.size(), 20.0);
    CHECK(s.settled && s.mean == 1.5);
    CHECK_NEAR(100.0 * s.deviation / s.mean, 47.140452079103168, 1e-12);
    std::vector<double> boundary = {8, 10, 12};
    CHECK(!interval_spread(boundary.data(), boundary.size(), 20.0).settled);
    std::vector<double> zeros = {0, 0};
    s = interval_spread(zeros.data(), zeros.size(), 20.0);
    CHECK(s.settled && s.zero_mean);
    std::vector<double> cancelled = {1e9, -1e9, 1e-9};
    CHECK(!interval_spread(cancelled.data(), cancelled.size(), 20.0).settled);
    CHECK(!interval_spread(nullptr, 0, 20.0).settled);

    // Seeded random interval lists (regular with jitter, near the threshold,
    // cancelling, out of order), scaled by powers of two so the doubles stay
    // exact: a settled result decides both tests as exact arithmetic does.
    std::mt19937_64 rng(27);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    int settled = 0;
    const int cases = 20000;
    for (int c = 0; c < cases; ++c) {
        const size_t n = size_t(pick(1, 64));
        const int64_t base = pick(0, 3) ? pick(1, 1 << 20) : 0;
        const int64_t jitter = std::max<int64_t>(0, base / pick(1, 12)) + pick(0, 2);
        std::vector<int64_t> k(n);
        for (auto &v : k) v = base + pick(-jitter, jitter);
        if (pick(0, 9) == 0) k[size_t(pick(0, int64_t(n) - 1))] = -pick(0, 1 << 28);  // out of order
        if (pick(0, 19) == 0 && n >= 3) k = {8 * base, 10 * base, 12 * base};      // ratio exactly 20
        const double scale = std::ldexp(1.0, int(pick(-30, 30)));
        std::vector<double> x(k.size());
        for (size_t i = 0; i < k.size(); ++i) x[i] = double(k[i]) * scale;
        const int64_t t = pick(0, 3) ? 20 : pick(1, 200);
        const IntervalSpread got = interval_spread(x.data(), x.size(), double(t));
        if (!got.settled) continue;
        ++settled;
        const Exact want = exact(k, t);
        CHECK(got.zero_mean == want.zero_mean);
        if (!got.zero_mean) {
            const bool irregular_ = x.size() >= 2 && 100.0 * got.deviation / got.mean > double(t);
            if (irregular_ != want.irregular)
                std::fprintf(stderr, "case %d: the ratio test differs from exact arithmetic\n", c);
            CHECK(irregular_ == want.irregular);
        }
    }
    CHECK(settled > cases / 2);
    return kvx_failures() == 0 ? 0 : 1;
}
