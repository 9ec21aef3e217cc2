#include "check.hpp"

#include <kvx/forecasting/holt_winters.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace kvx;

namespace {

const double kPattern[12] = {3, 5, 9, 4, -2, -6, -8, -5, 0, 2, 1, -3};  // sums to 0

double additive(std::int64_t t) { return 50.0 + 0.5 * static_cast<double>(t) + kPattern[t % 12]; }
double multiplicative(std::int64_t t) { return 100.0 * (1.0 + kPattern[t % 12] / 20.0); }  // ratios average 1

std::vector<std::int64_t> ticks(std::int64_t n, std::int64_t start = 0, std::int64_t step = 1) {
    std::vector<std::int64_t> t(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) t[static_cast<std::size_t>(i)] = start + i * step;
    return t;
}

std::vector<double> values(std::int64_t n, double (*f)(std::int64_t), double noise = 0.0, unsigned seed = 1) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> eps(0.0, 1.0);
    std::vector<double> y(static_cast<std::size_t>(n));
    for (std::int64_t i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] = f(i) + noise * eps(rng);
    return y;
}

std::unique_ptr<ForecastModel> seasonal_model(bool mult, bool damped = false, std::int64_t held_out = 0) {
    return HWSAlgorithmBuilder()
        .setSamplesPerSeason(12)
        .setTrainingSeasonCount(4)
        .setMultiplicative(mult)
        .setDamped(damped)
        .setNumHeldOut(held_out)
        .setForcedInitialization(true)
        .build()
        ->make_model();
}

}  // namespace

int main() {
    // Noise-free seasonal series are forecast exactly, tick spacing of 10.
    struct Exact {
        const char *name;
        bool mult;
        double (*f)(std::int64_t);
    };
    for (const Exact &c : {Exact{"additive", false, additive}, Exact{"multiplicative", true, multiplicative}}) {
        auto m = seasonal_model(c.mult);
        m->update_batch(ticks(60, 0, 10), values(60, c.f));
        CHECK(m->initialized());
        CHECK(m->average_interval() == 10.0);
        for (std::int64_t h = 1; h <= 30; ++h) {
            const double got = m->forecast_at(static_cast<std::int64_t>(590 + 10 * h));
            if (std::fabs(got - c.f(59 + h)) > 1e-7) std::fprintf(stderr, "%s h=%lld: %g vs %g\n", c.name, (long long)h, got, c.f(59 + h));
            CHECK_NEAR(got, c.f(59 + h), 1e-7);
        }
        // At the last tick: the in-sample one-step value; before it: NaN; half a step: h = 1.
        CHECK_NEAR(m->forecast_at(std::int64_t{590}), c.f(59), 1e-7);
        CHECK(std::isnan(m->forecast_at(std::int64_t{580})));
        CHECK_NEAR(m->forecast_at(593.0), c.f(60), 1e-7);
        CHECK_NEAR(m->forecast_at(596.0), c.f(60), 1e-7);
    }
    // Missing values inside the training block (after the two seasons that set the initial
    // state) are missing steps, left out of the fit: forecasts stay exact.
    {
        auto m = seasonal_model(false);
        auto y = values(60, additive);
        for (std::size_t i : {30u, 31u, 45u}) y[i] = NAN;
        m->update_batch(ticks(60), y);
        CHECK(m->initialized());
        for (std::int64_t h = 1; h <= 12; ++h) CHECK_NEAR(m->forecast(h), additive(59 + h), 1e-6);
    }
    // Noisy series: every variant fits, held-out error reported, forecasts stay near truth.
    for (bool mult : {false, true})
        for (bool damped : {false, true}) {
            auto m = seasonal_model(mult, damped, 6);
            m->update_batch(ticks(48), values(48, mult ? multiplicative : additive, 0.5, 7));
            CHECK(m->initialized());
            auto &hw = static_cast<HoltWintersModel &>(*m);
            CHECK(std::isfinite(hw.held_out_error()));
            CHECK(hw.state().phi == 1.0 || damped);
            // A damped configuration keeps its damping or drops the trend altogether.
            CHECK((hw.state().phi >= 0.8 && hw.state().phi <= 0.98) || !damped || hw.state().beta == 0.0);
            const double truth = mult ? multiplicative(50) : additive(50);
            CHECK(std::fabs(m->forecast_at(std::int64_t{50}) - truth) < 3.0);
        }

    // Every training metric gives a fitted model, damped or not (a damped seasonal model
    // scores forecasts up to a season ahead, the others one step ahead), with missing values
    // in the block too.
    for (ErrorMetric metric : kAllErrorMetrics)
        for (bool damped : {false, true})
            for (bool gaps : {false, true}) {
                auto m = HWSAlgorithmBuilder().setSamplesPerSeason(12).setTrainingSeasonCount(3)
                             .setTrainingErrorMetric(metric).setDamped(damped).build()->make_model();
                auto y = values(36, additive, 0.3, 3);
                if (gaps) y[25] = y[30] = NAN;
                m->update_batch(ticks(36), y);
                CHECK(m->initialized());
                CHECK(std::fabs(m->forecast(5) - additive(40)) < 3.0);
            }
    // A damped seasonal fit on a long block (its season-ahead objective thins the forecast
    // origins there, stepping them across every phase of the season) forecasts the next
    // season of a noisy trend near the truth, as on a short block.
    for (std::int64_t n : {240, 3000}) {
        auto m = HWSAlgorithmBuilder().setSamplesPerSeason(12).setTrainingSampleCount(n).setDamped(true).build()
                     ->make_model();
        m->update_batch(ticks(n), values(n, additive, 0.5, 9));
        CHECK(m->initialized());
        for (std::int64_t h = 1; h <= 12; ++h) {
            CHECK(std::fabs(m->forecast(h) - additive(n - 1 + h)) < 1.5);
        }
    }

    // The trend is chosen by AICc among the configured trend, a damped one and none: a seasonal
    // series without a trend (noisy, level 50) fits with none, so its forecasts stay flat apart
    // from the season, damped configuration or not; a trending one keeps a trend, and a damped
    // configuration never ends undamped.
    {
        auto flat = [](std::int64_t t) { return 50.0 + kPattern[t % 12]; };
        struct Case {
            double (*f)(std::int64_t);
            bool damped, trend;
        };
        for (const Case &c : {Case{+flat, false, false}, Case{additive, false, true}, Case{+flat, true, false},
                              Case{additive, true, true}}) {
            auto m = seasonal_model(false, c.damped);
            m->update_batch(ticks(48), values(48, c.f, 1.0, 3));
            CHECK(m->initialized());
            const auto &st = static_cast<HoltWintersModel &>(*m).state();
            CHECK((st.beta == 0.0 && st.trend == 0.0 && st.phi == 1.0) == !c.trend);
            if (c.damped && c.trend) CHECK(st.phi < 1.0);
            if (!c.trend) CHECK_NEAR(m->forecast(1), m->forecast(13), 1e-12);
        }
        // A trend that levels off (no season, undamped configuration): the damped candidate
        // explains it best, so the forecasts flatten instead of running on along the slope.
        {
            auto m = HWSAlgorithmBuilder().setForcedInitialization(true).build()->make_model();
            std::mt19937 rng(11);
            std::normal_distribution<double> eps(0.0, 0.5);
            std::vector<double> y(120);
            for (std::size_t i = 0; i < y.size(); ++i)
                y[i] = 100.0 * (1.0 - std::exp(-static_cast<double>(i) / 25.0)) + eps(rng);
            m->update_batch(ticks(120), y);
            CHECK(m->initialized());
            const auto &st = static_cast<HoltWintersModel &>(*m).state();
            CHECK(st.phi < 1.0 || st.beta == 0.0);
            CHECK(m->forecast(60) < 105.0);
        }
        // Non-seasonal: a noisy level drops the trend, a noisy line keeps it.
        for (bool sloped : {false, true}) {
            auto m = HWSAlgorithmBuilder().setTrainingSampleCount(60).setForcedInitialization(true).build()->make_model();
            std::mt19937 rng(5);
            std::normal_distribution<double> eps(0.0, 1.0);
            std::vector<double> y(60);
            for (std::size_t i = 0; i < y.size(); ++i) y[i] = 20.0 + (sloped ? 0.8 * static_cast<double>(i) : 0.0) + eps(rng);
            m->update_batch(ticks(60), y);
            const auto &st = static_cast<HoltWintersModel &>(*m).state();
            CHECK((st.trend != 0.0) == sloped);
        }
        // A cycle without a season (period 10, noisy): a trend fitted to one-step errors
        // follows every swing, and carried on it leaves the cycle's range within a few steps.
        // The shapes are compared on their forecasts over several steps, so the forecasts
        // stay inside the range the series swings in.
        for (unsigned seed : {2u, 7u, 13u}) {
            auto m = HWSAlgorithmBuilder().setForcedInitialization(true).build()->make_model();
            std::mt19937 rng(seed);
            std::normal_distribution<double> eps(0.0, 3.0);
            std::vector<double> y(96);
            for (std::size_t i = 0; i < y.size(); ++i)
                y[i] = 100.0 + 40.0 * std::sin(2.0 * 3.141592653589793 * static_cast<double>(i) / 10.0) + eps(rng);
            m->update_batch(ticks(96), y);
            CHECK(m->initialized());
            for (std::int64_t h = 1; h <= 10; ++h) {
                CHECK(m->forecast(h) > 50.0);
                CHECK(m->forecast(h) < 150.0);
            }
        }
    }
    // The training block: not full yet without forced initialisation, then trained once full.
    {
        auto m = HWSAlgorithmBuilder().setSamplesPerSeason(12).setTrainingSeasonCount(3).build()->make_model();
        const auto y = values(50, additive);
        m->update_batch(ticks(20), std::vector<double>(y.begin(), y.begin() + 20));
        CHECK(!m->initialized());
        CHECK(std::isnan(m->forecast_at(std::int64_t{25})));
        for (std::int64_t t = 20; t < 50; ++t) m->update(t, y[static_cast<std::size_t>(t)]);
        CHECK(m->initialized());
        CHECK_NEAR(m->forecast_at(std::int64_t{55}), additive(55), 1e-7);
    }
    // Forced initialisation on a short first batch: non-seasonal Holt. A first batch under 3
    // values stays uninitialised, and later batches wait for the full block.
    {
        auto m = seasonal_model(false);
        m->update_batch(ticks(10), std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
        CHECK(m->initialized());
        CHECK(static_cast<HoltWintersModel &>(*m).state().seasonal == SeasonalType::None);
        CHECK_NEAR(m->forecast_at(std::int64_t{12}), 13.0, 1e-6);  // a line is forecast exactly

        auto s = seasonal_model(false);
        const auto y = values(48, additive);
        s->update_batch(ticks(2), std::vector<double>(y.begin(), y.begin() + 2));
        CHECK(!s->initialized());
        for (std::int64_t t = 2; t < 47; ++t) s->update(t, y[static_cast<std::size_t>(t)]);
        CHECK(!s->initialized());
        s->update(47, y[47]);
        CHECK(s->initialized());
        CHECK(static_cast<HoltWintersModel &>(*s).state().m == 12);
    }
    // A block without 3 finite values is dropped; the next full block trains.
    {
        auto m = HWSAlgorithmBuilder().setSamplesPerSeason(0).setTrainingSampleCount(10).build()->make_model();
        std::vector<double> y(25, NAN);
        for (std::size_t i = 10; i < 25; ++i) y[i] = 2.0 * static_cast<double>(i);
        m->update_batch(ticks(25), y);
        CHECK(m->initialized());
        CHECK_NEAR(m->forecast_at(std::int64_t{26}), 52.0, 1e-6);
    }
    // Multiplicative needs a positive block.
    {
        auto m = seasonal_model(true);
        auto y = values(48, multiplicative);
        y[5] = -1.0;
        m->update_batch(ticks(48), y);
        CHECK(!m->initialized());
        m->reset();
        m->update_batch(ticks(48), values(48, multiplicative));
        CHECK(m->initialized());
    }
    // Initial state by decomposition: exact on a noise-free trend plus season whatever the
    // number of seasons used; on noisy values four seasons estimate the indices better than two.
    {
        const auto clean = values(48, additive);
        for (std::size_t k : {2u, 3u, 4u}) {
            const HoltWintersState st = hw_initial_state(clean.data(), 48, 12, SeasonalType::Additive, k);
            CHECK_NEAR(st.trend, 0.5, 1e-9);
            CHECK_NEAR(st.level + st.trend + st.season[0], additive(0), 1e-9);
            for (std::size_t i = 0; i < 12; ++i) CHECK_NEAR(st.season[i], kPattern[i], 1e-9);
        }
        const auto noisy = values(48, additive, 2.0, 31);
        double err2 = 0.0, err4 = 0.0;
        const HoltWintersState s2 = hw_initial_state(noisy.data(), 48, 12, SeasonalType::Additive, 2);
        const HoltWintersState s4 = hw_initial_state(noisy.data(), 48, 12, SeasonalType::Additive, 4);
        for (std::size_t i = 0; i < 12; ++i) {
            err2 += std::pow(s2.season[i] - kPattern[i], 2);
            err4 += std::pow(s4.season[i] - kPattern[i], 2);
        }
        CHECK(err4 < err2);
    }
    // The season found by the selector on a 120-sample block.
    {
        auto m = HWSAlgorithmBuilder().setPeriodPicker(FFTSeasonSelector(0.0, 0)).setMaxSamplesPerSeason(0)
                     .setTrainingSeasonCount(0).setTrainingSampleCount(120).setForcedInitialization(true)
                     .build()->make_model();
        m->update_batch(ticks(150), values(150, additive, 0.2, 11));
        CHECK(m->initialized());
        CHECK(static_cast<HoltWintersModel &>(*m).state().m == 12);
        // A first batch shorter than the block: forced initialisation detects on what it has.
        m->reset();
        m->update_batch(ticks(60), values(60, additive, 0.2, 11));
        CHECK(m->initialized());
        CHECK(static_cast<HoltWintersModel &>(*m).state().m == 12);
    }

    // Fed one value at a time, a selector-driven model finds its season and trains.
    {
        auto m = HWSAlgorithmBuilder().setPeriodPicker(FFTSeasonSelector(0.0, 0)).setTrainingSeasonCount(3)
                     .build()->make_model();
        const auto y = values(200, additive, 0.2, 12);
        std::int64_t t = 0;
        for (; t < 200 && !m->initialized(); ++t) m->update(t, y[static_cast<std::size_t>(t)]);
        CHECK(m->initialized());
        CHECK(static_cast<HoltWintersModel &>(*m).state().m == 12);
        CHECK(t < 120);
    }
    // Skipped ticks are counted; a missing value propagates the state; errors recorded.
    {
        auto m = seasonal_model(false);
        m->update_batch(ticks(48), values(48, additive));
        const auto before = m->error_history().size();
        m->update(47, 1e6);  // not above the last tick
        m->update(10, 1e6);
        CHECK(m->skipped_updates() == 2);
        m->update(48, NAN);
        CHECK(m->last_tick() == 48);
        CHECK(m->error_history().size() == before);
        CHECK_NEAR(m->forecast_at(std::int64_t{49}), additive(49), 1e-7);
        m->update(49, -INFINITY);  // as a log transform of 0 would send
        CHECK_NEAR(m->forecast_at(std::int64_t{50}), additive(50), 1e-7);
    }
    // A short error history covers the last L errors; a full one all errors after the
    // 24-sample training block, in constant memory.
    for (bool full : {false, true}) {
        auto m = HWSAlgorithmBuilder().setSamplesPerSeason(12).setErrorHorizonLength(5).setUseFullErrorHistory(full)
                     .build()->make_model();
        m->update_batch(ticks(60), values(60, additive, 0.5, 2));
        CHECK(m->error_history().size() == (full ? 36u : 5u));
        CHECK(m->error_history().values().size() == 5);
        const double before = m->error_history().rmse();
        m->update(60, 1000.0);
        CHECK(m->error_history().values().back() > 500.0);
        CHECK(m->error_history().rmse() > before);
        const auto v = m->error_history().values();
        double ss = 0.0;
        for (double e : v) ss += e * e;
        if (!full) CHECK_NEAR(m->error_history().rmse(), std::sqrt(ss / 5.0), 1e-9);
    }

    const auto y = values(100, additive, 0.4, 5);
    const auto t = ticks(100);
    // After training, batch feeding and one-by-one feeding give the same state.
    {
        auto a = seasonal_model(false, true);
        auto b = seasonal_model(false, true);
        a->update_batch(std::span(t).first(48), std::span(y).first(48));
        a->update_batch(std::span(t).subspan(48), std::span(y).subspan(48));
        b->update_batch(std::span(t).first(48), std::span(y).first(48));
        for (std::size_t i = 48; i < 100; ++i) b->update(t[i], y[i]);
        CHECK(to_blob(*a) == to_blob(*b));
    }
    // The values of the first batch beyond a short block refine the parameters: fitted on all
    // 240 values, the one-step errors after the two-season block are smaller than with the
    // parameters of the block alone (which a batch of only the block keeps).
    {
        auto model = [] {
            return HWSAlgorithmBuilder().setSamplesPerSeason(12).setUseFullErrorHistory(true).build()->make_model();
        };
        const auto yy = values(240, additive, 1.0, 21);
        const auto tt = ticks(240);
        auto whole = model(), block_only = model();
        whole->update_batch(tt, yy);
        block_only->update_batch(std::span(tt).first(24), std::span(yy).first(24));
        block_only->update_batch(std::span(tt).subspan(24), std::span(yy).subspan(24));
        CHECK(whole->error_history().size() == 216 && block_only->error_history().size() == 216);
        CHECK(whole->error_history().rmse() < block_only->error_history().rmse());
        CHECK(whole->error_history().rmse() < 1.5);
    }
    // reset then retrain equals a fresh model; a clone is independent of its source.
    {
        auto a = seasonal_model(true);
        a->update_batch(t, values(100, multiplicative, 1.0, 9));
        a->reset();
        CHECK(!a->initialized() && a->last_tick() == -1 && a->error_history().size() == 0);
        a->update_batch(t, y);
        auto fresh = seasonal_model(true);
        fresh->update_batch(t, y);
        CHECK(to_blob(*a) == to_blob(*fresh));

        auto c = a->clone();
        const auto before = to_blob(*a);
        c->update(100, 1e3);
        CHECK(to_blob(*a) == before);
        CHECK(to_blob(*c) != before);
    }
    // Blob round trip: same bytes, bit-identical forecasts, for trained and untrained models.
    {
        std::vector<std::unique_ptr<ForecastModel>> models;
        models.push_back(seasonal_model(false, true));
        models.back()->update_batch(t, y);
        models.push_back(seasonal_model(false));
        models.back()->update_batch(ticks(20), std::vector<double>(y.begin(), y.begin() + 20));
        models.push_back(seasonal_model(false));
        for (const auto &m : models) {
            const auto blob = to_blob(*m);
            auto back = deserialize_forecast_model(blob);
            CHECK(to_blob(*back) == blob);
            CHECK(back->initialized() == m->initialized());
            for (std::int64_t h : {99, 100, 101, 137}) {
                const double f1 = m->forecast_at(h), f2 = back->forecast_at(h);
                CHECK((std::isnan(f1) && std::isnan(f2)) || f1 == f2);
            }
            // The restored model goes on learning as the original does.
            back->update(200, 7.0);
            m->update(200, 7.0);
            CHECK(to_blob(*back) == to_blob(*m));
        }
    }
    // Forecastable parameters: the Schur-Cohn test against the largest modulus among the
    // eigenvalues of the discount matrix other than its structural 1 (computed beforehand).
    struct Stability {
        std::int64_t m;
        double alpha, beta, gamma, phi;
        bool trend, stable;
    };
    for (const Stability &c : {
             Stability{12, 0.2, 0.05, 0.1, 1.0, true, true},         // 0.9933
             Stability{4, 0.9, 0.9, 0.9, 1.0, true, true},           // 0.9924
             Stability{24, 0.088, 0.509, 0.685, 0.91, true, false},  // 1.0025
             Stability{48, 0.985, 0.9999, 0.99985, 1.0, true, false},  // 1.00016
             Stability{48, 0.3, 0.2, 0.9, 1.0, true, false},         // 1.0031
             Stability{48, 0.004, 0.836, 0.922, 0.97, true, true},   // 0.9950
             Stability{169, 0.1, 0.1, 0.1, 1.0, true, false},        // 1.00018
             Stability{169, 0.01, 0.01, 0.01, 1.0, true, true},      // 0.99994
             Stability{365, 1e-4, 1e-4, 1e-4, 0.98, true, true},     // 0.9999997
             Stability{24, 0.9999, 0.0, 0.9999, 1.0, false, true},   // 0.99999986
             Stability{0, 0.5, 0.9, 0.0, 0.9, true, true},           // Holt: 0.6708
         })
        CHECK(hw_forecastable(c.m, c.alpha, c.beta, c.gamma, c.phi, c.trend) == c.stable);
    // A long season (48 half-hours a day, two lower days a week, little noise): a one-step fit
    // that follows every step (alpha, beta, gamma near 1) is not forecastable, so the fitted
    // parameters are, and the next day's forecasts stay near the values seen, in one batch, on
    // a two-season block fed value by value, and with a season count of 0 (the first batch,
    // two seasons at least) fed value by value.
    {
        const std::int64_t n = 2259;
        std::mt19937 rng(5);
        std::normal_distribution<double> eps(0.0, 10.0);
        std::vector<double> y(static_cast<std::size_t>(n));
        for (std::int64_t t = 0; t < n; ++t) {
            const double day = static_cast<double>(t % 48);
            const double profile = 6000.0 * std::sin(M_PI * std::clamp(day - 12.0, 0.0, 30.0) / 30.0) +
                                   2000.0 * std::sin(2.0 * M_PI * day / 48.0);
            const bool weekday = (t / 48) % 7 < 5;
            y[static_cast<std::size_t>(t)] = 25000.0 + (weekday ? profile : 0.6 * profile - 2500.0) + eps(rng);
        }
        const auto [lo, hi] = std::minmax_element(y.begin(), y.end());
        const double margin = (*hi - *lo) / 4.0;
        for (std::int64_t seasons : {2, 0}) {
            for (bool one_by_one : {false, true}) {
                auto m = HWSAlgorithmBuilder().setSamplesPerSeason(48).setTrainingSeasonCount(seasons)
                             .setForcedInitialization(true).build()->make_model();
                if (one_by_one)
                    for (std::int64_t t = 0; t < n; ++t) m->update(t, y[static_cast<std::size_t>(t)]);
                else
                    m->update_batch(ticks(n), y);
                CHECK(m->initialized());
                const auto &st = static_cast<HoltWintersModel &>(*m).state();
                CHECK(st.m == 48);
                CHECK(hw_forecastable(st.m, st.alpha, st.beta, st.gamma, st.phi, st.beta > 0.0));
                for (std::int64_t h = 1; h <= 48; ++h) {
                    CHECK(m->forecast(h) > *lo - margin);
                    CHECK(m->forecast(h) < *hi + margin);
                }
            }
        }
    }
    // Builder refuses settings that cannot work.
    CHECK_THROWS(ArgumentError, HWSAlgorithmBuilder().setNumHeldOut(-1).build());
    CHECK_THROWS(ArgumentError, seasonal_model(false)->update_batch(ticks(3), std::vector<double>{1.0, 2.0}));
    CHECK_MAIN_END();
}
