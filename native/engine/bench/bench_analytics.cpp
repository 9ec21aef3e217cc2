// Timings (median of repeated runs) of the analytics: STOMP n = 50k, m = 100 on one and
// on four threads, STAMP and SCRIMP++ on n = 10k, and k-Shape on 1000 series of 256 values
// with k = 5 and 10 runs.
#include <kvx/ml/kshape.hpp>
#include <kvx/ml/matrix_profile.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

using namespace kvx;
using namespace kvx::ml;

namespace {

// Runs `f` `reps` times and sorts the wall times. It returns the element at index reps/2: with 3
// runs that is the second smallest, and with an even count the upper of the two middle times.
// `reps` must be positive.
double median_s(const std::function<void()> &f, int reps) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// A Gaussian random walk in which each value is the running sum of standard normal steps. The
// fixed seed makes every run time the same data.
std::vector<double> walk(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> N(0.0, 1.0);
    std::vector<double> t(n);
    double x = 0.0;
    for (auto &v : t) v = (x += N(rng));
    return t;
}

}  // namespace

int main() {
    const auto t50k = walk(50000, 1);
    // The same call on one and on four threads, so the two lines compare thread scaling.
    std::printf("STOMP n=50000 m=100, 1 thread: %.2f s\n", median_s([&] { stomp(t50k, 100, 1); }, 3));
    std::printf("STOMP n=50000 m=100, 4 threads: %.2f s\n", median_s([&] { stomp(t50k, 100, 4); }, 3));
    const auto t10k = walk(10000, 2);
    // No thread count is passed here, so `stomp` runs with its default.
    std::printf("STOMP n=10000 m=100: %.3f s\n", median_s([&] { stomp(t10k, 100); }, 3));
    // The two STAMP runs differ only in the sampling fraction, 1.0 against 0.2.
    std::printf("STAMP n=10000 m=100 sampling 1.0: %.3f s\n", median_s([&] { stamp(t10k, 100, 1.0); }, 3));
    std::printf("STAMP n=10000 m=100 sampling 0.2: %.3f s\n", median_s([&] { stamp(t10k, 100, 0.2); }, 3));
    std::printf("SCRIMP++ n=10000 m=100 to completion: %.3f s\n",
                median_s([&] { scrimp_plus_plus(t10k, 100, 0.25, -1.0); }, 3));

    std::mt19937_64 rng(3);
    std::normal_distribution<double> N(0.0, 1.0);
    std::vector<std::vector<double>> series(1000, std::vector<double>(256));
    for (std::size_t s = 0; s < series.size(); ++s) {
        // Each series gets a random phase shift of 0 to 39 samples. So series of one shape are
        // offset copies, not identical.
        const double shift = static_cast<double>(rng() % 40);
        for (std::size_t i = 0; i < 256; ++i) {
            const double u = (static_cast<double>(i) + shift) / 256.0;
            double v = 0.0;
            // `s % 5` picks one of five shapes, giving 200 series of each among the 1000. Normal
            // noise with sd 0.1 is added to each value.
            switch (s % 5) {
            case 0: v = std::sin(6.283 * 2 * u); break;
            case 1: v = u < 0.5 ? 1.0 : -1.0; break;
            case 2: v = std::fmod(4 * u, 1.0); break;
            case 3: v = std::exp(-40 * (u - 0.5) * (u - 0.5)); break;
            case 4: v = std::sin(6.283 * 5 * u) * u; break;
            }
            series[s][i] = v + 0.1 * N(rng);
        }
    }
    // The two k-Shape timings differ only in the boolean passed to `kshape_run`, true for eigen
    // centroids and false for mean centroids.
    std::printf("k-Shape 1000 x 256, k=5, 10 runs, eigen centroids: %.2f s\n",
                median_s([&] { kshape_run(series, 5, 10, true, InitStrategy::PlusPlus); }, 3));
    std::printf("k-Shape 1000 x 256, k=5, 10 runs, mean centroids: %.2f s\n",
                median_s([&] { kshape_run(series, 5, 10, false, InitStrategy::PlusPlus); }, 3));
    return 0;
}
