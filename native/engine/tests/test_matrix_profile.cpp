// Matrix profiles against a brute-force profile, discords, motifs and FLUSS.
#include <kvx/core/errors.hpp>
#include <kvx/ml/matrix_profile.hpp>

#include "check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace kvx;
using namespace kvx::ml;

namespace {

// z-normalised Euclidean distance, straight from the definition (two passes per window).
double znorm_dist(const std::vector<double> &t, std::size_t i, std::size_t j, std::size_t m) {
    auto stats = [&](std::size_t s, double &mu, double &sd, bool &flat) {
        mu = 0.0;
        for (std::size_t k = 0; k < m; ++k) mu += t[s + k];
        mu /= static_cast<double>(m);
        double v = 0.0;
        flat = true;
        for (std::size_t k = 0; k < m; ++k) {
            v += (t[s + k] - mu) * (t[s + k] - mu);
            flat = flat && t[s + k] == t[s];
        }
        sd = std::sqrt(v / static_cast<double>(m));
    };
    double mi, si, mj, sj;
    bool fi, fj;
    stats(i, mi, si, fi);
    stats(j, mj, sj, fj);
    if (fi || fj) return (fi && fj) ? 0.0 : std::sqrt(static_cast<double>(m));
    double d = 0.0;
    for (std::size_t k = 0; k < m; ++k) {
        const double e = (t[i + k] - mi) / si - (t[j + k] - mj) / sj;
        d += e * e;
    }
    return std::sqrt(d);
}

MatrixProfile brute(const std::vector<double> &t, std::size_t m) {
    const std::size_t l = t.size() - m + 1, zone = (m + 3) / 4;
    MatrixProfile mp{std::vector<double>(l, INFINITY), std::vector<std::int64_t>(l, -1)};
    for (std::size_t i = 0; i < l; ++i)
        for (std::size_t j = 0; j < l; ++j) {
            if ((i > j ? i - j : j - i) <= zone) continue;
            const double d = znorm_dist(t, i, j, m);
            if (d < mp.profile[i]) {
                mp.profile[i] = d;
                mp.index[i] = static_cast<std::int64_t>(j);
            }
        }
    return mp;
}

std::vector<double> random_walk(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> N(0.0, 1.0);
    std::vector<double> t(n);
    double x = 100.0;  // an offset, so that centring matters
    for (auto &v : t) v = (x += N(rng));
    return t;
}

double max_diff(const std::vector<double> &a, const std::vector<double> &b) {
    double d = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isinf(a[i]) && std::isinf(b[i])) continue;
        d = std::max(d, std::fabs(a[i] - b[i]));
    }
    return d;
}

// Index agreement where the brute-force neighbour is not a near tie.
bool same_neighbours(const MatrixProfile &got, const MatrixProfile &want, const std::vector<double> &t, std::size_t m) {
    for (std::size_t i = 0; i < want.index.size(); ++i) {
        if (got.index[i] == want.index[i]) continue;
        if (got.index[i] < 0) return false;
        const double d = znorm_dist(t, i, static_cast<std::size_t>(got.index[i]), m);
        if (std::fabs(d - want.profile[i]) > 1e-8) return false;
    }
    return true;
}

void check_exact_algorithms() {
    const std::size_t m = 20;
    struct Case {
        const char *name;
        std::vector<double> t;
    };
    std::vector<Case> cases{{"random walk", random_walk(300, 1)}, {"walk with flat stretches", random_walk(300, 2)}};
    // flat stretches longer than m: constant subsequences at distance 0 from each other
    std::fill(cases[1].t.begin() + 40, cases[1].t.begin() + 70, 3.0);
    std::fill(cases[1].t.begin() + 200, cases[1].t.begin() + 225, -1.0);
    for (const auto &c : cases) {
        const auto want = brute(c.t, m);
        const MatrixProfile got[] = {
            stomp(c.t, m),
            stomp(c.t, m, 3),
            stamp(c.t, m, 1.0),
            stamp(c.t, m, 1.0, 4),
            scrimp_plus_plus(c.t, m, 0.25, -1.0),
            scrimp_plus_plus(c.t, m, 1.0, -1.0, 7),
        };
        for (const auto &g : got) {
            CHECK(g.profile.size() == want.profile.size());
            CHECK(max_diff(g.profile, want.profile) < 1e-8);
            CHECK(same_neighbours(g, want, c.t, m));
            if (max_diff(g.profile, want.profile) >= 1e-8) std::fprintf(stderr, "  case: %s\n", c.name);
        }
    }
}

void check_threads_and_sampling() {
    const auto t = random_walk(2000, 3);
    const std::size_t m = 50;
    const auto one = stomp(t, m, 1), four = stomp(t, m, 4);
    CHECK(max_diff(one.profile, four.profile) < 1e-12);

    // sampled STAMP: the same answer for any thread count, an upper bound of the exact profile,
    // and a different sample with another seed
    const auto s1 = stamp(t, m, 0.2, 1), s3 = stamp(t, m, 0.2, 3), other = stamp(t, m, 0.2, 1, 99);
    CHECK(s1.profile == s3.profile && s1.index == s3.index);
    CHECK(s1.profile != other.profile);
    bool upper = true;
    for (std::size_t i = 0; i < one.profile.size(); ++i) upper = upper && s1.profile[i] >= one.profile[i] - 1e-9;
    CHECK(upper);

    // SCRIMP++ stopped right after PreSCRIMP: exact distances for the pairs it saw, so an upper bound
    const auto pre = scrimp_plus_plus(t, m, 0.25, 0.0);
    bool bound = true, any_close = false;
    for (std::size_t i = 0; i < one.profile.size(); ++i) {
        bound = bound && pre.profile[i] >= one.profile[i] - 1e-9;
        any_close = any_close || std::fabs(pre.profile[i] - one.profile[i]) < 1e-9;
    }
    CHECK(bound && any_close);

    // a time limit that has passed at the first check still returns a usable profile: exact
    // values for the pairs seen, -1 and +inf for windows that saw none
    const auto quick = scrimp_plus_plus(t, m, 0.25, 1e-9);
    bool sane = true;
    for (std::size_t i = 0; i < quick.profile.size(); ++i)
        sane = sane && (quick.index[i] < 0 ? std::isinf(quick.profile[i]) : quick.profile[i] >= one.profile[i] - 1e-9);
    CHECK(sane);
}

void check_join() {
    // b holds a copy of a's window at 30 (scaled and shifted): that window's distance is 0
    auto a = random_walk(200, 4), b = random_walk(150, 5);
    for (std::size_t k = 0; k < 16; ++k) b[70 + k] = 3.0 * a[30 + k] - 7.0;
    const auto j = stamp_join(a, b, 16, 1.0);
    CHECK(j.profile.size() == 200 - 16 + 1);
    CHECK(j.index[30] == 70);
    CHECK_NEAR(j.profile[30], 0.0, 1e-6);
    // every value equals the brute-force minimum over b's windows
    double worst = 0.0;
    for (std::size_t i = 0; i < j.profile.size(); i += 17) {
        double best = INFINITY;
        for (std::size_t s = 0; s + 16 <= b.size(); ++s) {
            std::vector<double> pair(a.begin() + static_cast<long>(i), a.begin() + static_cast<long>(i) + 16);
            pair.insert(pair.end(), b.begin() + static_cast<long>(s), b.begin() + static_cast<long>(s) + 16);
            best = std::min(best, znorm_dist(pair, 0, 16, 16));
        }
        worst = std::max(worst, std::fabs(best - j.profile[i]));
    }
    CHECK(worst < 1e-8);
    // a sampled join samples b's windows, so every window of a still gets a neighbour
    const auto sampled = stamp_join(a, b, 16, 0.1, 2);
    bool finite = true, above = true;
    for (std::size_t i = 0; i < sampled.profile.size(); ++i) {
        finite = finite && std::isfinite(sampled.profile[i]) && sampled.index[i] >= 0;
        above = above && sampled.profile[i] >= j.profile[i] - 1e-9;
    }
    CHECK(finite && above);
}

void check_mass() {
    const auto t = random_walk(120, 6);
    std::vector<double> q(t.begin() + 10, t.begin() + 30);
    const auto d = mass(q, t);
    CHECK(d.size() == 101);
    CHECK_NEAR(d[10], 0.0, 1e-7);
    for (std::size_t j = 0; j < d.size(); j += 9) CHECK_NEAR(d[j], znorm_dist(t, 10, j, 20), 1e-8);
    const auto dots = sliding_dot_product(std::vector<double>{1.0, 2.0}, std::vector<double>{1.0, 0.0, 3.0});
    CHECK(dots.size() == 2);
    CHECK_NEAR(dots[0], 1.0, 1e-12);
    CHECK_NEAR(dots[1], 6.0, 1e-12);
}

// A sine background with noise; a pattern planted twice (motif) and a spike (discord).
void check_planted_motif_and_discord() {
    std::mt19937_64 rng(8);
    std::normal_distribution<double> N(0.0, 0.3);
    std::vector<double> t(1200);
    for (auto &v : t) v = N(rng);
    const std::size_t m = 50;
    for (std::size_t k = 0; k < m; ++k) {
        const double shape = std::sin(0.25 * static_cast<double>(k)) * std::exp(0.04 * static_cast<double>(k));
        t[200 + k] = 4.0 * shape;
        t[800 + k] = 4.0 * shape + 0.01 * N(rng);
    }
    const auto mp = stomp(t, m);
    const auto mot = motifs(t, mp.profile, mp.index, 2, 2.0, -1, -1.0);
    CHECK(!mot.members.empty());
    if (!mot.members.empty()) {
        auto first = mot.members[0];
        std::sort(first.begin(), first.end());
        CHECK(first.size() >= 2);
        CHECK(std::count(first.begin(), first.end(), 200) == 1 && std::count(first.begin(), first.end(), 800) == 1);
        CHECK(mot.distances[0] == std::min(mp.profile[200], mp.profile[800]));
    }

    // a periodic series with one broken period
    std::vector<double> s(1000);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::sin(2.0 * M_PI * static_cast<double>(i) / 40.0) + N(rng) * 0.05;
    for (std::size_t i = 610; i < 630; ++i) s[i] = 0.5;
    const auto sp = stomp(s, 40);
    const auto disc = discords(sp.profile, s.size(), -1.0, 3);
    CHECK(disc.size() == 3);
    CHECK(disc[0].index >= 570 && disc[0].index <= 630);
    CHECK(disc[0].value >= disc[1].value && disc[1].value >= disc[2].value);
    // the others lie outside the first one's zone (ceil(40 / 2) = 20)
    for (std::size_t k = 1; k < disc.size(); ++k)
        CHECK((disc[k].index > disc[0].index ? disc[k].index - disc[0].index : disc[0].index - disc[k].index) > 20);
}

void check_discord_and_motif_fixtures() {
    // n = 10, profile of 7 values: m = 4. Zone 1: pick 1 (5.0), 3 (4.0), skip 4 (next to 3), pick 5.
    const std::vector<double> mp{1.0, 5.0, 2.0, 4.0, 3.0, 0.5, INFINITY};
    const auto d = discords(mp, 10, 1.0, 3);
    CHECK(d.size() == 3);
    if (d.size() == 3) {
        CHECK(d[0].index == 1 && d[0].value == 5.0);
        CHECK(d[1].index == 3 && d[2].index == 5 && d[2].value == 0.5);
    }
    CHECK(discords(mp, 10, 1.0, 10).size() == 3);  // runs out: fewer than k
    CHECK(discords(mp, 10, 0.0, 0).empty());
    CHECK(discords(mp, 10, 0.0, 10).size() == 6);  // the infinite value is never a discord

    // n_neighbors limits the members after the seed; max_motifs 0 gives nothing
    std::vector<double> t(400);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = std::sin(2.0 * M_PI * static_cast<double>(i) / 25.0);
    t[123] += 0.1;  // no exact ties
    const auto mpr = stomp(t, 25);
    const auto one = motifs(t, mpr.profile, mpr.index, 1, 2.0, 1, -1.0);
    CHECK(one.members.size() == 1 && one.members[0].size() == 2);
    const auto many = motifs(t, mpr.profile, mpr.index, 1, 1e9, -1, -1.0);
    // every other period start is a member, each 25 apart at least by the zone ceil(25 / 2)
    CHECK(many.members.size() == 1 && many.members[0].size() >= 10);
    CHECK(motifs(t, mpr.profile, mpr.index, 0, 2.0, -1, -1.0).members.empty());

    // an exact copy (distance 0, up to rounding) still makes a motif of the pair
    auto copy = random_walk(300, 11);
    std::copy(copy.begin() + 20, copy.begin() + 50, copy.begin() + 200);
    const auto mc = stomp(copy, 30);
    const auto pair = motifs(copy, mc.profile, mc.index, 1, 2.0, -1, -1.0);
    CHECK(pair.members.size() == 1 && pair.members[0].size() == 2);
    if (!pair.members.empty()) {
        auto got = pair.members[0];
        std::sort(got.begin(), got.end());
        CHECK(got == (std::vector<std::int64_t>{20, 200}));
        CHECK(pair.distances[0] < 1e-6);
    }
}

void check_fluss() {
    // hand fixture, L = 6: arcs 0-2, 1-3, 5-4, 2-0; no arc at 3 (-1)
    const std::vector<std::int64_t> idx{2, 3, 0, -1, 5, 4};
    const auto c = fluss(idx, -1);
    // crossing counts: i0 2, i1 3, i2 1, i3 0, i4 2, i5 0; ideal 2 i (6 - i) / 6
    const double want[] = {1.0, std::min(1.0, 3.0 / (10.0 / 6.0)), 1.0 / (16.0 / 6.0), 0.0, 2.0 / (16.0 / 6.0), 0.0};
    for (std::size_t i = 0; i < 6; ++i) CHECK_NEAR(c[i], want[i], 1e-12);
    // end correction: m = 1 sets the first and last 5 to 1
    const auto e = fluss(std::vector<std::int64_t>(12, -1), 1);
    CHECK(e[4] == 1.0 && e[5] == 0.0 && e[6] == 0.0 && e[7] == 1.0);

    // a regime change: sine then a saw tooth; the curve's minimum lies near the change
    std::mt19937_64 rng(9);
    std::normal_distribution<double> N(0.0, 0.05);
    std::vector<double> t(2000);
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double ph = static_cast<double>(i % 50) / 50.0;
        t[i] = (i < 1000 ? std::sin(2.0 * M_PI * ph) : 2.0 * ph - 1.0) + N(rng);
    }
    const auto mp = stomp(t, 50);
    const auto cac = fluss(mp.index, 50);
    const auto at = static_cast<std::size_t>(std::min_element(cac.begin(), cac.end()) - cac.begin());
    CHECK(at >= 950 && at <= 1050);
}

void check_errors() {
    auto t = random_walk(300, 10);
    auto nan3 = t;
    nan3[5] = nan3[50] = nan3[90] = NAN;
    try {
        stomp(nan3, 20);
        CHECK(false);
    } catch (const ArgumentError &e) {
        CHECK(std::string(e.what()) == "stomp: series holds 3 NaN values; fill them first");
    }
    auto inf = t;
    inf[7] = INFINITY;
    CHECK_THROWS(ArgumentError, stomp(inf, 20));
    CHECK_THROWS(ArgumentError, stamp(nan3, 20, 1.0));
    CHECK_THROWS(ArgumentError, scrimp_plus_plus(nan3, 20, 0.25, -1));
    CHECK_THROWS(ArgumentError, motifs(nan3, std::vector<double>(281, 1.0), std::vector<std::int64_t>(281, 0), 1, 2, -1, -1));
    for (std::int64_t m : {3, 151, 0, -5}) {
        CHECK_THROWS(ArgumentError, stomp(t, m));
        CHECK_THROWS(ArgumentError, stamp(t, m, 0.5));
        CHECK_THROWS(ArgumentError, scrimp_plus_plus(t, m, 0.25, -1));
    }
    CHECK(stomp(t, 150).profile.size() == 151);  // m = n / 2 is allowed
    CHECK_THROWS(ArgumentError, stamp(t, 20, 0.0));
    CHECK_THROWS(ArgumentError, stamp(t, 20, NAN));
    CHECK_THROWS(ArgumentError, stamp_join(t, std::vector<double>(10, 1.0), 20, 1.0));
    CHECK_THROWS(ArgumentError, scrimp_plus_plus(t, 20, 0.0, -1));
    CHECK_THROWS(ArgumentError, discords(std::vector<double>(10, 1.0), 20, 1.0, -1));
    CHECK_THROWS(ArgumentError, discords(std::vector<double>(30, 1.0), 20, 1.0, 2));
    CHECK_THROWS(ArgumentError, motifs(t, std::vector<double>(281, 1.0), std::vector<std::int64_t>(280, 0), 1, 2, -1, -1));
    CHECK_THROWS(ArgumentError, motifs(t, std::vector<double>(281, 1.0), std::vector<std::int64_t>(281, 0), -1, 2, -1, -1));
    CHECK_THROWS(ArgumentError, fluss(std::vector<std::int64_t>{1, 5, 0}, -1));
    CHECK_THROWS(ArgumentError, fluss(std::vector<std::int64_t>{1, -2, 0}, -1));
}

}  // namespace

int main() {
    check_exact_algorithms();
    check_threads_and_sampling();
    check_join();
    check_mass();
    check_planted_motif_and_discord();
    check_discord_and_motif_fixtures();
    check_fluss();
    check_errors();
    CHECK_MAIN_END();
}
