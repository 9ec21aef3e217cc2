// Engine timings (median of repeated runs) for the goals of the engine notes:
// Holt-Winters fit n = 10k, m = 24; model copy; season selector n = 100k; fill n = 1M.
// With a directory argument it also writes the Holt-Winters series and the engine's
// forecasts there as CSV, for the Python benchmark to compare with peer libraries.
#include <kvx/forecasting/holt_winters.hpp>
#include <kvx/forecasting/season_selector.hpp>
#include <kvx/series/fill.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace kvx;

namespace {

// Same as a median timer in seconds, but reports milliseconds. It returns the element at reps/2 of
// the sorted times, and `reps` must be positive.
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

// A trend of 0.01 per step plus a sine of period m and a cosine of period m/2, on a base of 100,
// with standard normal noise. With m = 24 the harmonics repeat every 24 and 12 steps.
std::vector<double> seasonal_series(std::size_t n, std::size_t m, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> eps(0.0, 1.0);
    std::vector<double> y(n);
    for (std::size_t t = 0; t < n; ++t)
        y[t] = 100.0 + 0.01 * static_cast<double>(t) +
               10.0 * std::sin(2 * M_PI * static_cast<double>(t) / static_cast<double>(m)) +
               4.0 * std::cos(4 * M_PI * static_cast<double>(t) / static_cast<double>(m)) + eps(rng);
    return y;
}

}  // namespace

int main(int argc, char **argv) {
    const std::size_t n = 10000, m = 24, horizon = 48;
    // The series is generated `horizon` values longer than the training span. The last 48 values
    // are never fitted and serve as actuals for sMAPE.
    const auto y = seasonal_series(n + horizon, m, 1);
    std::vector<std::int64_t> ticks(n);
    for (std::size_t i = 0; i < n; ++i) ticks[i] = static_cast<std::int64_t>(i);
    const std::span<const double> train(y.data(), n);

    struct Variant {
        const char *name;
        bool mult, damped;
    };
    std::string csv = "variant,h,forecast\n";
    for (const Variant v : {Variant{"additive", false, false}, Variant{"additive damped", false, true},
                            Variant{"multiplicative", true, false}}) {
        const auto algo = HWSAlgorithmBuilder().setSamplesPerSeason(m).setTrainingSampleCount(n)
                              .setMultiplicative(v.mult).setDamped(v.damped).build();
        std::unique_ptr<ForecastModel> model;
        // Each timed run builds a fresh model, so the time includes `make_model`. The model kept
        // afterwards is the one from the last run, and it is used for the forecasts.
        const double ms = median_ms([&] {
            model = algo->make_model();
            model->update_batch(ticks, train);
        }, 5);
        double smape = 0.0;
        for (std::size_t h = 1; h <= horizon; ++h) {
            const double f = model->forecast(static_cast<std::int64_t>(h)), a = y[n + h - 1];
            // This is the symmetric percentage error, averaged over 48 steps. For example, f = 110
            // and a = 100 adds 200·10/210 / 48 ≈ 0.198 percentage points.
            smape += 200.0 * std::fabs(f - a) / (std::fabs(f) + std::fabs(a)) / horizon;
            csv += std::string(v.name) + "," + std::to_string(h) + "," + std::to_string(f) + "\n";
        }
        std::printf("hw fit n=%zu m=%zu %-16s %8.2f ms   sMAPE(48) %.3f %%\n", n, m, v.name, ms, smape);
    }

    {
        // This model is built with only the samples per season set, unlike the three variants
        // above.
        auto model = HWSAlgorithmBuilder().setSamplesPerSeason(m).build()->make_model();
        model->update_batch(ticks, train);
        const int reps = 2000;
        const double clone_ms = median_ms([&] {
            // 2000 copies per timed run, so the per-copy time in microseconds is 1000·ms/reps.
            for (int i = 0; i < reps; ++i) { auto c = model->clone(); (void)c; }
        }, 5);
        const double blob_ms = median_ms([&] {
            for (int i = 0; i < reps; ++i) { auto c = deserialize_forecast_model(to_blob(*model)); (void)c; }
        }, 5);
        std::printf("hw copy (clone)                       %8.2f us\n", 1000.0 * clone_ms / reps);
        std::printf("hw copy (blob round trip, %zu bytes) %8.2f us\n", to_blob(*model).size(), 1000.0 * blob_ms / reps);
    }
    {
        const auto z = seasonal_series(100000, 24, 2);
        // The selector is built with the arguments 0.0 and 0, as in the binding's
        // `sub_season_percent_delta` and `max_season_length`.
        const FFTSeasonSelector sel(0.0, 0);
        std::int64_t found = 0;
        const double ms = median_ms([&] { found = sel.season_length(z); }, 5);
        std::printf("season selector n=100000              %8.2f ms   (found %lld)\n", ms, static_cast<long long>(found));
    }
    {
        const std::size_t fn = 1000000;
        std::vector<double> ft(fn), fv(fn), out(fn);
        for (std::size_t i = 0; i < fn; ++i) {
            ft[i] = static_cast<double>(i);
            // Every fifth value, where i % 5 == 2, is NaN, so each fill has 200000 gaps of one
            // cell.
            fv[i] = i % 5 == 2 ? NAN : std::sin(0.01 * static_cast<double>(i));
        }
        for (FillKind k : {FillKind::Linear, FillKind::Cubic, FillKind::Prev}) {
            // The output goes to a separate buffer, so `fv` keeps its NaNs across repeated runs
            // and kinds.
            const double ms = median_ms([&] { fill_missing({k, 0.0}, ft.data(), fv.data(), fn, out.data()); }, 5);
            std::printf("fill %-8s n=1000000               %8.2f ms\n", fill_kind_name(k).data(), ms);
        }
    }
    // With a directory argument, two CSV files are written there: forecasts per variant and step,
    // and the whole series including the held-out tail.
    if (argc > 1) {
        std::ofstream(std::string(argv[1]) + "/engine_hw_forecasts.csv") << csv;
        std::string series = "y\n";
        for (double v : y) series += std::to_string(v) + "\n";
        std::ofstream(std::string(argv[1]) + "/engine_hw_series.csv") << series;
    }
    return 0;
}
