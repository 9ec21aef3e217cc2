// Dynamic selection: picks the candidate that fits the data, round trip, batch = single.
#include "check.hpp"

#include <kvx/forecasting/arima.hpp>
#include <kvx/forecasting/bats.hpp>
#include <kvx/forecasting/dynamic_selection.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace kvx;
using namespace kvx::forecasting;

namespace {

std::vector<std::int64_t> ticks(int from, int n) {
    std::vector<std::int64_t> t(n);
    for (int i = 0; i < n; ++i) t[i] = from + i;
    return t;
}

void test_selects_and_round_trips() {
    // A clean additive season: a Holt-Winters or BATS candidate wins, not ARIMA.
    std::vector<double> y(300);
    for (int t = 0; t < 300; ++t) y[t] = 20.0 + 4.0 * std::sin(2 * M_PI * t / 12.0);
    RegularDynamicSelectionAlgorithm algo(20, 120);
    auto a = algo.make_model();
    auto b = algo.make_model();
    CHECK(std::isnan(a->forecast_at(std::int64_t{5})));
    a->update_batch(ticks(0, 150), std::span(y.data(), 150));
    b->update_batch(ticks(0, 150), std::span(y.data(), 150));
    CHECK(a->initialized());
    const auto blob = to_blob(*a);
    auto r = deserialize_forecast_model(blob);
    CHECK(to_blob(*r) == blob);
    a->update_batch(ticks(150, 150), std::span(y.data() + 150, 150));
    for (int t = 150; t < 300; ++t) {
        b->update(t, y[t]);
        r->update(t, y[t]);
    }
    const auto &d = static_cast<DynamicSelectionModel &>(*a);
    CHECK(d.selected() != 3);
    for (std::int64_t t : {300, 305}) {
        CHECK(a->forecast_at(t) == b->forecast_at(t));
        CHECK(a->forecast_at(t) == r->forecast_at(t));
        CHECK(std::fabs(a->forecast_at(t) - (20.0 + 4.0 * std::sin(2 * M_PI * t / 12.0))) < 0.5);
    }
}

void test_selects_arima_on_ar_data() {
    // An AR(2) with a damped pseudo-cycle around a level: a model with ARMA
    // dynamics (ARIMA, or BATS with ARMA errors) beats every Holt-Winters candidate.
    std::mt19937_64 rng(5);
    std::normal_distribution<double> N(0, 1);
    std::vector<double> y(400);
    double x1 = 0, x2 = 0;
    for (auto &v : y) {
        const double x = 1.0 * x1 - 0.5 * x2 + N(rng);
        x2 = x1;
        x1 = x;
        v = 100.0 + x;
    }
    // Candidates trained on part of the batch (one-step errors on the rest exist) and on the
    // whole batch (no one-step errors at all: the multi-step validation over the end of the
    // batch must decide, not the candidate order).
    for (double train : {200.0, 0.0}) {
        auto m = RegularDynamicSelectionAlgorithm(100, train).make_model();
        m->update_batch(ticks(0, 400), y);
        const auto &d = static_cast<DynamicSelectionModel &>(*m);
        CHECK(d.selected() >= 3);
        // The ranking survives a blob round trip.
        auto r = deserialize_forecast_model(to_blob(*m));
        CHECK(static_cast<DynamicSelectionModel &>(*r).selected() == d.selected());
    }
    // A first batch too short to validate: one-step errors rank, and single values that
    // follow never start a validation.
    {
        auto m = RegularDynamicSelectionAlgorithm(10, 0).make_model();
        for (int t = 0; t < 60; ++t) m->update(t, y[static_cast<std::size_t>(t)]);
        CHECK(m->initialized());
        CHECK(static_cast<DynamicSelectionModel &>(*m).selected() >= 0);
    }
}

void test_threaded_fits_match_lone_fits() {
    // The first batch's fits run side by side: each candidate must come out exactly as if it
    // had been fitted alone, and two fits of the same batch must agree to the byte.
    std::mt19937_64 rng(11);
    std::normal_distribution<double> N(0, 1);
    std::vector<double> y(240);
    for (int t = 0; t < 240; ++t) y[t] = 50.0 + 0.05 * t + 3.0 * std::sin(2 * M_PI * t / 12.0) + N(rng);
    auto a = RegularDynamicSelectionAlgorithm(24, 0).make_model();
    auto b = RegularDynamicSelectionAlgorithm(24, 0).make_model();
    a->update_batch(ticks(0, 240), y);
    b->update_batch(ticks(0, 240), y);
    CHECK(to_blob(*a) == to_blob(*b));
    const auto &d = static_cast<DynamicSelectionModel &>(*a);
    auto arima = RegularARIMAAlgorithm(24, false, false, 0, 0, 3, -1, 0, 3).make_model();  // orders up to 3
    arima->update_batch(ticks(0, 240), y);
    CHECK(to_blob(d.candidate(3)) == to_blob(*arima));
    BatsModel bats(0, false, 24, false);
    bats.update_batch(ticks(0, 240), y);
    CHECK(to_blob(d.candidate(4)) == to_blob(bats));
}

}  // namespace

void test_short_seasonal_batch() {
    // Four seasons of a noisy monthly pattern on a slow trend. The validation candidates keep
    // the season detected on the whole batch and two seasons before their origin (detected
    // again on the shorter part it was missed, Holt-Winters validated without a season and a
    // non-seasonal ARIMA won), so the forecast follows the pattern.
    const double pattern[12] = {3, 5, 9, 4, -2, -6, -8, -5, 0, 2, 1, -3};
    const int n = 48;
    double total = 0.0;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        std::mt19937_64 rng(seed);
        std::normal_distribution<double> N(0, 1);
        std::vector<double> y(n);
        for (int t = 0; t < n; ++t) y[t] = 50.0 + 0.1 * t + pattern[t % 12] + N(rng);
        auto m = RegularDynamicSelectionAlgorithm(20, 0).make_model();
        m->update_batch(ticks(0, n), std::span(y.data(), static_cast<std::size_t>(n)));
        CHECK(m->initialized());
        for (int t = n; t < n + 12; ++t)
            total += std::fabs(m->forecast_at(std::int64_t{t}) - (50.0 + 0.1 * t + pattern[t % 12]));
    }
    // Mean absolute error over the 12 steps and 8 series: the noise is 1, the pattern's
    // mean absolute deviation 4.
    CHECK(total / (8 * 12) < 1.5);
}

int main() {
    test_short_seasonal_batch();
    test_threaded_fits_match_lone_fits();
    test_selects_and_round_trips();
    test_selects_arima_on_ar_data();
    CHECK_MAIN_END();
}
