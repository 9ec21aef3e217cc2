#include "check.hpp"

#include <kvx/forecasting/season_selector.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace kvx;

namespace {

std::vector<double> series(std::size_t n, double noise, unsigned seed, std::vector<std::pair<double, double>> waves,
                           double slope = 0.0) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> eps(0.0, 1.0);
    std::vector<double> y(n);
    for (std::size_t t = 0; t < n; ++t) {
        double v = 10.0 + slope * static_cast<double>(t) + noise * eps(rng);
        for (auto [period, amp] : waves) v += amp * std::sin(2 * M_PI * static_cast<double>(t) / period);
        y[t] = v;
    }
    return y;
}

// A random walk, plus a period-12 sine of the given amplitude.
std::vector<double> walk(std::size_t n, double amplitude, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> eps(0.0, 1.0);
    std::vector<double> y(n);
    double w = 0.0;
    for (std::size_t t = 0; t < n; ++t) {
        w += 0.5 * eps(rng);
        y[t] = w + amplitude * std::sin(2 * M_PI * static_cast<double>(t) / 12.0) + eps(rng);
    }
    return y;
}

}  // namespace

int main() {
    const FFTSeasonSelector sel(0.0, 0);
    struct Case {
        const char *name;
        std::vector<double> y;
        std::vector<std::int64_t> want;  // multi_season_length(2, y)
    };
    std::vector<Case> cases = {
        {"period 12 with trend", series(240, 0.3, 1, {{12, 2.0}}, 0.05), {12}},
        {"periods 24 and 7", series(24 * 30, 0.3, 2, {{24, 3.0}, {7, 1.5}}), {24, 7}},
        // Two seasons from a few cycles of the longer one: neither season's correlation may
        // pull the other's lag off, and a day within a week is a season of its own.
        {"periods 24 and 7, 240 values", series(240, 0.3, 11, {{24, 3.0}, {7, 1.5}}), {24, 7}},
        {"periods 24 and 7, 480 values", series(480, 0.3, 12, {{24, 3.0}, {7, 1.5}}), {24, 7}},
        {"periods 168 and 24, 504 values", series(504, 0.3, 13, {{168, 3.0}, {24, 1.5}}), {168, 24}},
        // A yearly pattern with two highs: its half-year harmonic is the strongest peak, yet
        // the season is the year.
        {"period 12 under a stronger harmonic 6", series(240, 0.3, 17, {{12, 1.5}, {6, 3.0}}), {12}},
        {"white noise, 240 values", series(240, 1.0, 14, {}), {}},
        // A short series shows a wave of 25 samples only 2.4 times: no season is named from
        // under three cycles (a model repeating it would forecast a wave never seen whole).
        {"2.4 cycles in 60 values", series(60, 0.3, 18, {{25, 2.0}}), {}},
        {"period 12, 36 values", series(36, 0.3, 19, {{12, 2.0}}), {12}},
        {"random walk, 240 values", walk(240, 0.0, 15), {}},
        {"random walk, 504 values", walk(504, 0.0, 16), {}},
        {"white noise", series(500, 1.0, 3, {}), {}},
        // A random walk's spectrum falls with frequency: no peak of it is a season.
        {"random walk", walk(1000, 0.0, 8), {}},
        {"period 12 on a random walk", walk(1000, 3.0, 9), {12}},
        {"seven values", series(7, 0.0, 4, {{3, 1.0}}), {}},
    };
    for (const auto &c : cases) {
        const auto got = sel.multi_season_length(2, c.y);
        if (got != c.want) {
            std::fprintf(stderr, "case %s: got", c.name);
            for (auto g : got) std::fprintf(stderr, " %lld", static_cast<long long>(g));
            std::fprintf(stderr, "\n");
        }
        CHECK(got == c.want);
        CHECK(sel.season_length(c.y) == (c.want.empty() ? -1 : c.want.front()));
    }
    // Non-finite values are filled first; fewer than 8 finite values give -1.
    auto gappy = series(240, 0.3, 5, {{12, 2.0}});
    for (std::size_t t = 0; t < gappy.size(); t += 17) gappy[t] = NAN;
    gappy[100] = INFINITY;
    CHECK(sel.season_length(gappy) == 12);
    std::vector<double> sparse(100, NAN);
    for (int t = 0; t < 7; ++t) sparse[static_cast<std::size_t>(t) * 10] = t % 2;
    CHECK(sel.season_length(sparse) == -1);
    // A maximum below the true period hides it.
    CHECK(FFTSeasonSelector(0.0, 10).season_length(series(240, 0.0, 6, {{12, 2.0}})) != 12);
    // Asking for no seasons gives none.
    CHECK(sel.multi_season_length(0, cases[1].y).empty());
    CHECK_MAIN_END();
}
