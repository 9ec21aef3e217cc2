// Timings (median of repeated runs) of the statistical models: automatic ARIMA fit
// n = 1000, BATS n = 2000 with two seasons, dynamic selection n = 2000, the exogenous-input
// family n = 1000 with three inputs, VAR n = 1000 with three series, one ARIMA update, and
// an ARIMA model copy through its blob.
#include <kvx/forecasting/arima.hpp>
#include <kvx/forecasting/arimax.hpp>
#include <kvx/forecasting/bats.hpp>
#include <kvx/forecasting/dynamic_selection.hpp>
#include <kvx/forecasting/var.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <random>
#include <vector>

using namespace kvx;
using namespace kvx::forecasting;

namespace {

// Returns the element at reps/2 of the sorted times in milliseconds, and `reps` must be positive.
double median_ms(const std::function<void()> &f, int reps) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        const auto a = std::chrono::steady_clock::now();
        f();
        t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// Ticks 0 to n−1, one per value.
std::vector<std::int64_t> ticks(std::size_t n) {
    std::vector<std::int64_t> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::int64_t>(i);
    return t;
}

}  // namespace

int main() {
    std::mt19937_64 rng(1);
    std::normal_distribution<double> N(0.0, 1.0);

    // `x` is an AR(1) process with coefficient 0.6, and each value is the running sum of `x`.
    std::vector<double> arima_y(1000);
    double x = 0, s = 0;
    for (auto &v : arima_y) {
        x = 0.6 * x + N(rng);
        v = (s += x);
    }
    const auto t1k = ticks(1000);
    std::printf("auto ARIMA fit n=1000: %.1f ms\n", median_ms([&] {
                    // The same constructor arguments are used below for the update and copy
                    // timings.
                    auto m = RegularARIMAAlgorithm(1, true, false, -1, 0, -1, -1, 0, -1).make_model();
                    m->update_batch(t1k, arima_y);
                }, 5));

    std::vector<double> seas(2000);
    // Two seasons of period 24 and 168 plus standard normal noise, shared by the BATS and dynamic
    // selection runs.
    for (std::size_t t = 0; t < seas.size(); ++t)
        seas[t] = 100 + 10 * std::sin(2 * M_PI * t / 24.0) + 5 * std::sin(2 * M_PI * t / 168.0) + N(rng);
    const auto t2k = ticks(2000);
    std::printf("BATS fit n=2000, periods 24 and 168: %.1f ms\n", median_ms([&] {
                    auto m = BATSAlgorithm(0, false).make_model();
                    m->update_batch(t2k, seas);
                }, 3));
    std::printf("dynamic selection fit n=2000: %.1f ms\n", median_ms([&] {
                    auto m = RegularDynamicSelectionAlgorithm(10, -1).make_model();
                    m->update_batch(t2k, seas);
                }, 3));

    // `X` is a row-major 1000 × 3 matrix, with row t at 3t to 3t+2: two random walks and a sine.
    // `y` is linear in them plus AR(1) noise with coefficient 0.5.
    std::vector<double> X(3000), y(1000);
    double a = 0, b = 0, c = 0, e = 0;
    for (std::size_t t = 0; t < 1000; ++t) {
        a += N(rng), b += N(rng), c = std::sin(0.1 * t);
        e = 0.5 * e + N(rng);
        X[3 * t] = a, X[3 * t + 1] = b, X[3 * t + 2] = c;
        y[t] = 1 + 2 * a - b + 3 * c + e;
    }
    const char *names[] = {"ARIMAX", "ARIMAX-PALR", "ARIMAX-RAR", "ARIMAX-RSAR", "DMLR"};
    // The variant index 0 to 4 is cast to ArimaxVariant, and the same index picks the printed name
    // from `names`.
    for (int v = 0; v < 5; ++v)
        std::printf("%s fit n=1000, k=3: %.1f ms\n", names[v], median_ms([&] {
                        auto m = ArimaxAlgorithm(static_cast<ArimaxVariant>(v), true, true).make_model();
                        m->update(y, X.data(), 1000, 3);
                    }, 5));
    std::printf("VAR fit n=1000, k=3: %.2f ms\n", median_ms([&] {
                    // The VAR fit treats the three columns of `X` as the series, and `y` is not
                    // used.
                    VarModel m;
                    m.update(t1k, X.data(), 1000, 3);
                }, 5));

    auto m = RegularARIMAAlgorithm(1, true, false, -1, 0, -1, -1, 0, -1).make_model();
    m->update_batch(t1k, arima_y);
    // 200000 updates per timed run, with ticks continuing from the last fitted tick. `tick` is
    // captured by reference, so it keeps rising across the three runs and the model keeps growing.
    // Values cycle through the 1000 ARIMA values.
    const int steps = 200000;
    std::int64_t tick = m->last_tick();
    const double upd = median_ms([&] {
        for (int i = 0; i < steps; ++i) m->update(++tick, arima_y[i % 1000]);
    }, 3);
    // The skipped-update count is printed only when it is nonzero.
    if (m->skipped_updates() != 0) std::printf("(skipped %lld)\n", static_cast<long long>(m->skipped_updates()));
    std::printf("ARIMA update: %.3f us per value\n", upd * 1000.0 / steps);
    const double copy = median_ms([&] {
        // 10000 serialise-and-restore round trips per run, so microseconds per copy =
        // 1000·ms/10000.
        for (int i = 0; i < 10000; ++i) (void)deserialize_forecast_model(to_blob(*m));
    }, 3);
    std::printf("ARIMA blob round trip: %.2f us\n", copy * 1000.0 / 10000);
}
