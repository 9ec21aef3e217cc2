// k-Shape: shape-based distance, clustering of shifted and scaled shape classes, explore.
#include <kvx/core/errors.hpp>
#include <kvx/ml/kshape.hpp>

#include "check.hpp"

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace kvx;
using namespace kvx::ml;

namespace {

// Adjusted Rand index of two labelings.
double adjusted_rand(const std::vector<int> &a, const std::vector<int> &b) {
    // Counts each joint label pair and each labeling's class sizes. Labels are compared as values,
    // so the two labelings need not use the same numbering. a and b are read at the same indices,
    // so they must have equal length.
    std::map<std::pair<int, int>, double> nij;
    std::map<int, double> ai, bj;
    for (std::size_t i = 0; i < a.size(); ++i) {
        nij[{a[i], b[i]}] += 1;
        ai[a[i]] += 1;
        bj[b[i]] += 1;
    }
    // c2(x) is x choose 2, the number of unordered pairs among x items; for example, c2(4) = 6.
    auto c2 = [](double x) { return x * (x - 1) / 2; };
    double sij = 0, sa = 0, sb = 0;
    for (auto &[k, v] : nij) sij += c2(v);
    for (auto &[k, v] : ai) sa += c2(v);
    for (auto &[k, v] : bj) sb += c2(v);
    // This is the pair agreement expected from random labelings that keep the same class sizes.
    const double expected = sa * sb / c2(static_cast<double>(a.size()));
    const double maxi = (sa + sb) / 2;
    // If both labelings put everything in one cluster, then sa = sb = sij = c2(n), and so expected
    // = maxi. The ratio would then be 0/0, so the score is fixed at 1.
    return maxi == expected ? 1.0 : (sij - expected) / (maxi - expected);
}

// u is the position along the series, moved by the shift and so possibly outside [0, 1). Any cls
// other than 0 or 1 gives the sine.
double shape(int cls, double u) {
    switch (cls) {
    case 0: return std::exp(-80.0 * (u - 0.5) * (u - 0.5));     // bump
    case 1: return u < 0.5 ? 0.0 : 1.0;                        // step
    default: return std::sin(2.0 * M_PI * 4.0 * u);           // four periods
    }
}

// `per` series of each of three shapes, shifted by up to 15 of 100 samples, scaled, offset, noisy.
void make_classes(std::size_t per, unsigned seed, std::vector<std::vector<double>> &x, std::vector<int> &truth) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> N(0.0, 1.0);
    std::uniform_real_distribution<double> U(0.0, 1.0);
    x.clear();
    truth.clear();
    for (std::size_t i = 0; i < 3 * per; ++i) {
        // Classes cycle 0, 1, 2, so training series c has class c for c < 3. The prediction check
        // in check_clusters relies on this.
        const int cls = static_cast<int>(i % 3);
        // floor(U * 20) - 10 gives an integer shift from -10 to 9. scale lies in [0.5, 4.5), and
        // off is normal with standard deviation 10.
        const double shift = std::floor(U(rng) * 20.0) - 10.0, scale = 0.5 + 4.0 * U(rng), off = 10.0 * N(rng);
        std::vector<double> s(100);
        for (std::size_t t = 0; t < s.size(); ++t)
            s[t] = off + scale * (shape(cls, (static_cast<double>(t) - shift) / 100.0) + 0.03 * N(rng));
        x.push_back(std::move(s));
        truth.push_back(cls);
    }
}

void check_sbd() {
    const std::vector<double> x{0, 1, 0, 0}, y{0, 0, 1, 0}, z{0, 0, 0, 0};
    // y is x moved one sample right, so one shift matches it exactly.
    CHECK_NEAR(sbd(x, y), 0.0, 1e-12);  // a shift costs nothing
    const auto al = sbd_align(x, y);
    CHECK(al == x);
    // Against the all-zero series the distance is 1, and between two zero series it is 0; zero
    // norms must not yield NaN.
    CHECK_NEAR(sbd(x, z), 1.0, 1e-12);
    CHECK_NEAR(sbd(z, z), 0.0, 1e-12);
    // hand value: x = (1, 2), y = (2, 1): correlations at shifts -1, 0, 1 are 1, 4, 4; norms 5
    CHECK_NEAR(sbd(std::vector<double>{1, 2}, std::vector<double>{2, 1}), 1.0 - 4.0 / 5.0, 1e-12);
    // a sign flip is a different shape
    const std::vector<double> w{1, 2, 3, 4, 5}, nw{-1, -2, -3, -4, -5};
    // Every overlap of w with -w has a negative dot product, so the best normalised correlation is
    // negative and the distance exceeds 1.
    CHECK(sbd(w, nw) > 1.0);
    CHECK_THROWS(ArgumentError, sbd(x, std::vector<double>{1, 2}));
}

void check_clusters() {
    std::vector<std::vector<double>> x;
    std::vector<int> truth;
    make_classes(20, 1, x, truth);
    struct Case {
        bool eigen;
        InitStrategy init;
    };
    // Every pairing of the eigen flag with the three init strategies must recover the three
    // classes exactly.
    const Case cases[] = {{true, InitStrategy::PlusPlus}, {true, InitStrategy::Random}, {true, InitStrategy::Zero},
                          {false, InitStrategy::PlusPlus}, {false, InitStrategy::Random}, {false, InitStrategy::Zero}};
    for (const auto &c : cases) {
        const auto m = kshape_run(x, 3, 5, c.eigen, c.init);
        const double ari = adjusted_rand(m.labels, truth);
        CHECK(ari == 1.0);
        // The ARI is printed only on failure, since CHECK alone does not show it.
        if (ari != 1.0) std::fprintf(stderr, "  eigen %d init %d: ARI %.3f\n", c.eigen, static_cast<int>(c.init), ari);
        CHECK(m.k == 3 && m.centroids.rows() == 3 && m.centroids.cols() == 100);
        // kshape_run leaves scores empty; kshape_explore fills them.
        CHECK(m.scores.empty());
        // centroids are z-normalised
        CHECK_NEAR(m.centroids.row(0).mean(), 0.0, 1e-9);
        CHECK_NEAR(m.centroids.row(0).squaredNorm() / 100.0, 1.0, 1e-9);
        // inertia is the sum of squared distances of the members to their centroids
        double inertia = 0.0;
        // Inertia is recomputed independently. Each series is z-normalised with population
        // variance (dividing by 100), its SBD to its assigned centroid is squared, and the results
        // are summed.
        for (std::size_t s = 0; s < x.size(); ++s) {
            std::vector<double> cen(100), zs(100);
            for (int t = 0; t < 100; ++t) cen[static_cast<std::size_t>(t)] = m.centroids(m.labels[s], t);
            double mu = 0, sd = 0;
            for (double v : x[s]) mu += v / 100.0;
            for (double v : x[s]) sd += (v - mu) * (v - mu) / 100.0;
            for (std::size_t t = 0; t < 100; ++t) zs[t] = (x[s][t] - mu) / std::sqrt(sd);
            const double d = sbd(cen, zs);
            inertia += d * d;
        }
        CHECK_NEAR(m.inertia, inertia, 1e-9);
    }
    // same seed, same answer; predict puts fresh series with their class
    const auto a = kshape_run(x, 3, 3, true, InitStrategy::PlusPlus, 5), b = kshape_run(x, 3, 3, true, InitStrategy::PlusPlus, 5);
    CHECK(a.labels == b.labels && a.centroids == b.centroids);
    std::vector<std::vector<double>> fresh;
    std::vector<int> fresh_truth;
    // A different generator seed gives unseen series of the same three shapes.
    make_classes(4, 2, fresh, fresh_truth);
    std::vector<int> predicted;
    for (const auto &s : fresh) predicted.push_back(a.predict(s));
    // map each true class to the label the model gave the training members of that class
    bool all = true;
    // Since training series c has class c, a.labels[c] is the label the model gave class c.
    for (std::size_t i = 0; i < fresh.size(); ++i) all = all && predicted[i] == a.labels[static_cast<std::size_t>(fresh_truth[i])];
    CHECK(all);
    // A length-99 series against 100-column centroids is rejected.
    CHECK_THROWS(ArgumentError, a.predict(std::vector<double>(99, 1.0)));
}

void check_explore() {
    std::vector<std::vector<double>> x;
    std::vector<int> truth;
    make_classes(12, 3, x, truth);
    // the range given high end first, as callers pass it
    const auto m = kshape_explore(x, 3, 5, 2, true, InitStrategy::PlusPlus);
    CHECK(m.k == 3);
    CHECK(adjusted_rand(m.labels, truth) == 1.0);
    // There is one score for each k from 2 to 5, stored in ascending k even though the range was
    // passed reversed.
    CHECK(m.scores.size() == 4);
    if (m.scores.size() == 4) {
        CHECK(m.scores[0].first == 2 && m.scores[3].first == 5);
        // Index 1 holds k = 3, so every other k must score strictly below it, which makes 3 the
        // chosen k.
        for (const auto &[k, s] : m.scores) CHECK(k == 3 || s < m.scores[1].second);
    }
    const auto one = kshape_explore(x, 1, 1, 1, false, InitStrategy::Zero);
    // With only k = 1 explored, the single recorded score is 0.
    CHECK(one.k == 1 && one.scores.size() == 1 && one.scores[0].second == 0.0);
}

void check_errors() {
    std::vector<std::vector<double>> x{{1, 2, 3, 4}, {4, 3, 2, 1}, {1, 3, 2, 4}};
    // k must lie between 1 and the number of series, which is 3 here.
    for (int k : {0, -1, 4}) CHECK_THROWS(ArgumentError, kshape_run(x, k, 1, true, InitStrategy::PlusPlus));
    CHECK_THROWS(ArgumentError, kshape_run(x, 2, 0, true, InitStrategy::PlusPlus));
    // A range reaching k = 4 exceeds the three series.
    CHECK_THROWS(ArgumentError, kshape_explore(x, 1, 2, 4, true, InitStrategy::PlusPlus));
    CHECK_THROWS(ArgumentError, kshape_run({}, 1, 1, true, InitStrategy::PlusPlus));
    auto uneven = x;
    uneven[1].push_back(0.0);
    CHECK_THROWS(ArgumentError, kshape_run(uneven, 2, 1, true, InitStrategy::PlusPlus));
    auto nan = x;
    // Series 2 gets two NaNs; the message must report both the series index and the count.
    nan[2][1] = NAN;
    nan[2][3] = NAN;
    try {
        kshape_run(nan, 2, 1, true, InitStrategy::PlusPlus);
        CHECK(false);
    } catch (const ArgumentError &e) {
        CHECK(std::string(e.what()) == "k-shape: series 2 holds 2 NaN values; fill them first");
    }
    // k equal to the number of series, and constant series (all zeros after normalising), still work
    std::vector<std::vector<double>> flat{{2, 2, 2, 2}, {1, 2, 3, 4}, {5, 5, 5, 5}};
    // k equals the series count, and two series are constant and become all zeros after
    // normalising; labels and a finite inertia must still come out.
    const auto m = kshape_run(flat, 3, 2, true, InitStrategy::Random);
    CHECK(m.labels.size() == 3 && std::isfinite(m.inertia));
}

}  // namespace

int main() {
    check_sbd();
    check_clusters();
    check_explore();
    check_errors();
    CHECK_MAIN_END();
}
