// BATS: noise-free seasonal series forecast closely, Box-Cox choice, blob round
// trip and batch = single updates.
#include "check.hpp"

#include <kvx/forecasting/bats.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace kvx;
using namespace kvx::forecasting;

namespace {

// Returns n consecutive integer ticks starting at from, so a tick equals its sample index; for
// example, ticks(150, 50) gives ticks 150 to 199 for y[150] to y[199].
std::vector<std::int64_t> ticks(int from, int n) {
    std::vector<std::int64_t> t(n);
    for (int i = 0; i < n; ++i) t[i] = from + i;
    return t;
}

// The trend rises 0.1 per step, with cycles of period 12 and 4. Because 4 divides 12, the sum
// repeats every 12 steps, which is why the first detected period is checked against 12.
double seasonal(int t) { return 50.0 + 0.1 * t + 5.0 * std::sin(2 * M_PI * t / 12.0) + 2.0 * std::cos(2 * M_PI * t / 4.0); }

void test_noise_free_season() {
    std::vector<double> y(240);
    for (int t = 0; t < 240; ++t) y[t] = seasonal(t);
    auto m = BATSAlgorithm(0, false).make_model();
    m->update_batch(ticks(0, 240), y);
    CHECK(m->initialized());
    const auto &s = static_cast<BatsModel &>(*m).state();
    CHECK(!s.periods.empty() && s.periods[0] == 12);
    double worst = 0.0;
    // Training ends at tick 239, so h from 1 to 24 covers ticks 240 to 263, two full periods;
    // worst keeps the largest absolute error.
    for (int h = 1; h <= 24; ++h) worst = std::max(worst, std::fabs(m->forecast_at(std::int64_t{239 + h}) - seasonal(239 + h)));
    CHECK(worst < 0.5);
}

void test_box_cox_and_state() {
    // Multiplicative growth: Guerrero picks a strong transform.
    std::vector<double> y(200);
    std::mt19937_64 rng(1);
    std::normal_distribution<double> N(0, 0.02);
    // The amplitude grows by exp(0.01 t), and the noise multiplies by a lognormal factor with a
    // spread of 0.02.
    for (int t = 0; t < 200; ++t) y[t] = std::exp(0.01 * t) * (10.0 + 3.0 * std::sin(2 * M_PI * t / 10.0)) * std::exp(N(rng));
    CHECK(guerrero_lambda(y, 10) < 0.5);
    CHECK_NEAR(inv_boxcox(boxcox(3.7, 0.3), 0.3), 3.7, 1e-12);

    auto a = BATSAlgorithm(150, true).make_model();
    auto b = BATSAlgorithm(150, true).make_model();
    // a and b see the same first 150 values; only the way the remaining 50 arrive differs.
    a->update_batch(ticks(0, 150), std::span(y.data(), 150));
    b->update_batch(ticks(0, 150), std::span(y.data(), 150));
    CHECK(static_cast<BatsModel &>(*a).state().boxcox);
    const auto blob = to_blob(*a);
    auto r = deserialize_forecast_model(blob);
    CHECK(to_blob(*r) == blob);
    a->update_batch(ticks(150, 50), std::span(y.data() + 150, 50));
    for (int t = 150; t < 200; ++t) {
        b->update(t, y[t]);
        r->update(t, y[t]);
    }
    for (std::int64_t t : {199, 200, 210}) {
        // The comparison is exact, not approximate: batch, single and restored updates must give
        // bit-identical forecasts.
        CHECK(a->forecast_at(t) == b->forecast_at(t));
        CHECK(a->forecast_at(t) == r->forecast_at(t));
    }
    CHECK(std::fabs(a->forecast_at(std::int64_t{200}) / y[199] - 1.0) < 0.3);
}

void test_far_horizon_closed_form() {
    // A damped trend with ARMA errors: the closed-form tail equals stepping the state.
    BatsState s;
    s.trend = true;
    s.phi = 0.9;
    s.alpha = 0.3;
    s.beta = 0.1;
    s.level = 10.0;
    s.slope = 0.5;
    s.periods = {5};
    s.gamma = {0.1};
    s.season = {{1.0, -1.0, 0.5, -0.5, 0.0}};
    s.pos = {2};
    s.ar = {0.6};
    s.ma = {0.3};
    s.dlags = {0.8};
    s.elags = {0.4};
    for (std::int64_t h : {1, 2, 3, 40, 200}) {
        BatsState c = s;
        // h - 1 steps with NaN values advance the copy, so its predict() gives the h-step value;
        // for h = 1 the unchanged state is used.
        for (std::int64_t i = 1; i < h; ++i) c.step(std::nan(""));
        // The tolerance is relative: 1e-9 times (1 + |forecast|).
        CHECK_NEAR(bats_forecast(s, h), c.predict(), 1e-9 * (1 + std::fabs(c.predict())));
    }
}

}  // namespace

int main() {
    test_far_horizon_closed_form();
    test_noise_free_season();
    test_box_cox_and_state();
    CHECK_MAIN_END();
}
