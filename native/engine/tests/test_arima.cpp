// ARIMA/ARMA: likelihood against closed forms, order and coefficient recovery,
// differencing choice, online models (blob round trip, batch = single updates).
#include "check.hpp"

#include <kvx/forecasting/arima.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace kvx;
using namespace kvx::forecasting;

namespace {

Vec simulate_arma(const std::vector<double> &phi, const std::vector<double> &theta, double mean, int n,
                  unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> N(0.0, 1.0);
    std::vector<double> x(n + 200, 0.0), e(n + 200, 0.0);
    for (int t = 0; t < n + 200; ++t) {
        e[t] = N(rng);
        double v = e[t];
        for (std::size_t i = 0; i < phi.size(); ++i)
            if (t > static_cast<int>(i)) v += phi[i] * x[t - 1 - i];
        for (std::size_t j = 0; j < theta.size(); ++j)
            if (t > static_cast<int>(j)) v += theta[j] * e[t - 1 - j];
        x[t] = v;
    }
    Vec y(n);
    for (int t = 0; t < n; ++t) y[t] = x[t + 200] + mean;
    return y;
}

// Exact Gaussian log-likelihood with the variance concentrated out, from the
// full autocovariance matrix (psi-weight expansion).
double dense_loglik(const Vec &w, const Vec &phi, const Vec &theta, double mu) {
    const int n = static_cast<int>(w.size()), L = 20000;
    std::vector<double> psi(L, 0.0);
    psi[0] = 1.0;
    for (int j = 1; j < L; ++j) {
        double v = j <= theta.size() ? theta[j - 1] : 0.0;
        for (int i = 1; i <= phi.size() && i <= j; ++i) v += phi[i - 1] * psi[j - i];
        psi[j] = v;
    }
    Eigen::MatrixXd G(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            double s = 0.0;
            for (int k = 0; k + std::abs(i - j) < L; ++k) s += psi[k] * psi[k + std::abs(i - j)];
            G(i, j) = s;
        }
    const Vec z = w.array() - mu;
    Eigen::LLT<Eigen::MatrixXd> llt(G);
    const double q = z.dot(llt.solve(z));
    const double logdet = 2.0 * llt.matrixL().toDenseMatrix().diagonal().array().log().sum();
    const double s2 = q / n;
    return -0.5 * (n * std::log(2 * M_PI * s2) + logdet + n);
}

void test_likelihood_references() {
    // AR(1) in closed form: (1 - phi^2) z0^2 + sum (z_t - phi z_{t-1})^2.
    Vec w(5);
    w << 0.3, -0.2, 1.1, 0.5, -0.7;
    const double phi = 0.6, mu = 0.1;
    double ss = (1 - phi * phi) * (w[0] - mu) * (w[0] - mu);
    for (int t = 1; t < 5; ++t) ss += std::pow((w[t] - mu) - phi * (w[t - 1] - mu), 2);
    const double ref = -0.5 * (5 * std::log(2 * M_PI * ss / 5) - std::log(1 - phi * phi) + 5);
    Vec ph(1);
    ph << phi;
    CHECK_NEAR(kalman_loglik(w, ph, Vec(), mu), ref, 1e-8);

    // ARMA(1,1) and ARMA(2,3) against the dense covariance form, with a gap.
    std::mt19937_64 rng(3);
    std::normal_distribution<double> N(0, 1);
    Vec x(30);
    for (auto &v : x) v = N(rng) + 0.2;
    struct Case { std::vector<double> phi, theta; };
    for (const Case &c : {Case{{0.5}, {0.4}}, Case{{0.5, -0.3}, {0.4, 0.2, -0.3}}}) {
        const Vec p = Eigen::Map<const Vec>(c.phi.data(), c.phi.size());
        const Vec t = Eigen::Map<const Vec>(c.theta.data(), c.theta.size());
        CHECK_NEAR(kalman_loglik(x, p, t, 0.2), dense_loglik(x, p, t, 0.2), 1e-8);
    }

    // CSS of an AR(1) is the plain sum of conditional residuals.
    int count = 0;
    const double css = arma_css(w, ph, Vec(), mu, &count);
    CHECK(count == 4);
    CHECK_NEAR(css, ss - (1 - phi * phi) * (w[0] - mu) * (w[0] - mu), 1e-12);
}

void test_reparameterisation() {
    // Any unconstrained vector maps to a stationary polynomial, and back.
    Vec u(4);
    u << 2.5, -1.0, 0.3, 4.0;
    const Vec phi = pacf_to_ar(u);
    Eigen::MatrixXd C = Eigen::MatrixXd::Zero(4, 4);
    C.row(0) = phi.transpose();
    for (int i = 1; i < 4; ++i) C(i, i - 1) = 1;
    CHECK(C.eigenvalues().cwiseAbs().maxCoeff() < 1.0);
    Vec small(2);
    small << 0.5, -0.3;
    CHECK((pacf_to_ar(ar_to_pacf(small)) - small).cwiseAbs().maxCoeff() < 1e-12);
}

void test_order_recovery() {
    struct Case {
        std::vector<double> phi, theta;
        double mean;
        unsigned seed;
    };
    for (const Case &c : {Case{{0.5, -0.3}, {}, 0.0, 3}, Case{{}, {0.6}, 3.0, 7}}) {
        const Vec y = simulate_arma(c.phi, c.theta, c.mean, 1000, c.seed);
        const ArimaFit f = auto_arima(y, OrderBounds{});
        CHECK(f.order.d == 0);
        CHECK(f.order.p == static_cast<int>(c.phi.size()));
        CHECK(f.order.q == static_cast<int>(c.theta.size()));
        if (f.order.p != static_cast<int>(c.phi.size()) || f.order.q != static_cast<int>(c.theta.size())) continue;
        const ArimaFit g = fit_arima(y, f.order, true);
        CHECK(g.std_errors.size() == static_cast<Eigen::Index>(c.phi.size() + c.theta.size()));
        for (std::size_t i = 0; i < c.phi.size(); ++i) CHECK(std::fabs(g.phi[i] - c.phi[i]) < 3 * g.std_errors[i]);
        for (std::size_t j = 0; j < c.theta.size(); ++j)
            CHECK(std::fabs(g.theta[j] - c.theta[j]) < 3 * g.std_errors[c.phi.size() + j]);
        if (c.mean != 0.0) CHECK(f.order.constant && std::fabs(f.mean - c.mean) < 0.2);
    }
}

void test_differencing() {
    std::mt19937_64 rng(11);
    std::normal_distribution<double> N(0, 1);
    Vec walk(500), noise(500), twice(500);
    double s = 0, v = 0, s2 = 0;
    for (int t = 0; t < 500; ++t) {
        s += N(rng);
        walk[t] = s;
        noise[t] = N(rng);
        v += N(rng);
        s2 += v;
        twice[t] = s2;
    }
    CHECK(kpss_ndiffs(walk) == 1);
    CHECK(kpss_ndiffs(noise) == 0);
    CHECK(kpss_ndiffs(twice) == 2);
    CHECK(auto_arima(walk, OrderBounds{}).order.d == 1);
}

std::vector<std::int64_t> ticks(int from, int n) {
    std::vector<std::int64_t> t(n);
    for (int i = 0; i < n; ++i) t[i] = from + i;
    return t;
}

void test_model() {
    const Vec y = simulate_arma({0.7}, {}, 10.0, 300, 5);
    std::vector<double> ys(y.data(), y.data() + y.size());
    RegularARIMAAlgorithm algo(1, true, false, -1, 0, -1, -1, 0, -1);

    // Not initialised before enough data (fewer than kAutoMinTraining values): NaN.
    auto small = algo.make_model();
    small->update_batch(ticks(0, 9), std::span(ys.data(), 9));
    CHECK(!small->initialized());
    CHECK(std::isnan(small->forecast_at(std::int64_t{10})));
    // An automatic size trains a short first batch with order bounds that fit it, and so do
    // user bounds that leave room: 14 to 33 values are enough.
    RegularARIMAAlgorithm bounded(1, true, false, -1, 0, 2, -1, 0, 2);
    for (std::size_t n : {14u, 20u, 30u, 33u})
        for (const RegularARIMAAlgorithm *a : std::initializer_list<const RegularARIMAAlgorithm *>{&algo, &bounded}) {
            auto short_model = a->make_model();
            short_model->update_batch(ticks(0, static_cast<int>(n)), std::span(ys.data(), n));
            CHECK(short_model->initialized());
            CHECK(std::isfinite(short_model->forecast(1)) && std::isfinite(short_model->forecast(12)));
        }

    // A training size too small for a mean and a variance (4 values) leaves the model
    // uninitialised, as 2 or 3 do: it never trains a zero-mean model on levels near 10. ARMA
    // alike; 5 values train and forecast near the level.
    const RegularARIMAAlgorithm arima4(1, true, false, 4, 0, -1, -1, 0, -1), arima5(1, true, false, 5, 0, -1, -1, 0, -1);
    const RegularARMAAlgorithm arma4(4, 0, 5, 0, 5);
    for (std::size_t n : {4u, 5u, 11u, 12u, 20u}) {
        for (const ForecastAlgorithm *a : std::initializer_list<const ForecastAlgorithm *>{&arima4, &arma4}) {
            auto four = a->make_model();
            four->update_batch(ticks(0, static_cast<int>(n)), std::span(ys.data(), n));
            // It trains once twice the failed size is held (12 values).
            CHECK(four->initialized() == (n >= 12));
            CHECK(!four->initialized() ? std::isnan(four->forecast(1)) : std::fabs(four->forecast(1) - 10.0) < 5.0);
        }
        auto five = arima5.make_model();
        five->update_batch(ticks(0, static_cast<int>(n)), std::span(ys.data(), n));
        CHECK(five->initialized() == (n >= 5));
        if (n >= 5) CHECK(std::fabs(five->forecast(1) - 10.0) < 5.0);
    }

    // Batch feeding after training equals step-by-step feeding.
    auto a = algo.make_model();
    auto b = algo.make_model();
    a->update_batch(ticks(0, 200), std::span(ys.data(), 200));
    b->update_batch(ticks(0, 200), std::span(ys.data(), 200));
    CHECK(a->initialized());
    a->update_batch(ticks(200, 100), std::span(ys.data() + 200, 100));
    for (int i = 200; i < 300; ++i) b->update(i, ys[i]);
    for (std::int64_t t : {299, 300, 305, 350}) CHECK(a->forecast_at(t) == b->forecast_at(t));
    CHECK(a->error_history().size() == 100);
    // The forecast reverts towards the mean; the last-tick value is the one-step prediction.
    CHECK(std::fabs(a->forecast_at(std::int64_t{600}) - 10.0) < 1.0);
    CHECK(std::isnan(a->forecast_at(std::int64_t{10})));

    // A missing value is a step propagated by the model's own prediction.
    auto c = a->clone();
    const double f2 = c->forecast_at(std::int64_t{301});
    c->update(300, std::nan(""));
    CHECK_NEAR(c->forecast_at(std::int64_t{301}), f2, 1e-12);

    // Blob round trip: identical bytes and identical forecasts, also after more updates.
    const auto blob = to_blob(*a);
    auto r = deserialize_forecast_model(blob);
    CHECK(to_blob(*r) == blob);
    r->update(300, 11.0);
    a->update(300, 11.0);
    for (std::int64_t t : {300, 301, 320}) CHECK(r->forecast_at(t) == a->forecast_at(t));

    // reset then retrain equals a fresh model.
    a->reset();
    CHECK(!a->initialized());
    a->update_batch(ticks(0, 200), std::span(ys.data(), 200));
    auto fresh = algo.make_model();
    fresh->update_batch(ticks(0, 200), std::span(ys.data(), 200));
    CHECK(a->forecast_at(std::int64_t{210}) == fresh->forecast_at(std::int64_t{210}));
}

void test_models_variants() {
    // Random walk with drift: ARIMA picks d = 1 and forecasts the drift.
    std::vector<double> ys(300);
    std::mt19937_64 rng(2);
    std::normal_distribution<double> N(0, 0.1);
    double s = 0;
    for (auto &v : ys) v = (s += 1.0 + N(rng));
    auto m = RegularARIMAAlgorithm(1, true, false, -1, 0, -1, -1, 0, -1).make_model();
    m->update_batch(ticks(0, 300), ys);
    CHECK(static_cast<ArimaModel &>(*m).fit().order.d >= 1);
    CHECK(std::fabs(m->forecast_at(std::int64_t{309}) - (ys.back() + 10.0)) < 1.0);

    // Forced order and fixed training size; ARMA never differences.
    auto f = RegularARIMAAlgorithm(1, true, true, 100, 0, 2, 0, 0, 1).make_model();
    f->update_batch(ticks(0, 300), ys);
    const auto &fit = static_cast<ArimaModel &>(*f).fit();
    CHECK(fit.order.p == 2 && fit.order.q == 1 && fit.order.d == 0);
    CHECK(f->error_history().size() == 200);
    auto arma = RegularARMAAlgorithm(0.5, 0, 2, 0, 2).make_model();
    arma->update_batch(ticks(0, 300), ys);
    CHECK(static_cast<ArimaModel &>(*arma).fit().order.d == 0);
    CHECK(static_cast<ArimaModel &>(*arma).fit().order.constant);
    CHECK(static_cast<ArimaModel &>(*arma).training_size() == 150);

    CHECK_THROWS(ArgumentError, RegularARIMAAlgorithm(1, true, false, -1, 3, 2, -1, 0, -1));

    // Gaps inside the training block are left out of the fit, not fatal: the fit with
    // gaps stays close to the fit without them, and forecasts are finite.
    const Vec z = simulate_arma({0.6}, {}, 5.0, 400, 17);
    std::vector<double> full(z.data(), z.data() + z.size()), gappy = full;
    for (int t : {3, 50, 51, 52, 200, 399}) gappy[t] = std::nan("");
    gappy[120] = -INFINITY;
    auto g = RegularARMAAlgorithm(-1, 1, 1, 0, 0).make_model();
    auto h = RegularARMAAlgorithm(-1, 1, 1, 0, 0).make_model();
    g->update_batch(ticks(0, 400), gappy);
    h->update_batch(ticks(0, 400), full);
    CHECK(g->initialized());
    CHECK_NEAR(static_cast<ArimaModel &>(*g).fit().phi[0], static_cast<ArimaModel &>(*h).fit().phi[0], 0.05);
    CHECK(std::isfinite(g->forecast_at(std::int64_t{405})));
}

void test_far_horizon_closed_form() {
    // The closed-form tail equals stepping the recursion all the way.
    std::mt19937_64 rng(21);
    std::normal_distribution<double> N(0, 1);
    Vec y(300);
    double x = 0, lvl = 0, slope = 0;
    for (int t = 0; t < 300; ++t) {
        x = 0.5 * x + N(rng);
        slope += 0.01 * x;
        lvl += 0.3 + x;
        y[t] = lvl;
    }
    for (const ArimaOrder &o : {ArimaOrder{2, 0, 1, true}, ArimaOrder{1, 1, 1, true}, ArimaOrder{1, 2, 0, false}}) {
        ArimaFilter f(fit_arima(y, o));
        for (Eigen::Index t = 0; t < y.size(); ++t) f.update(y[t]);
        std::vector<double> path;
        f.forecast_path(400, path);
        for (std::int64_t h : {1, 7, 150, 400}) CHECK_NEAR(f.forecast(h), path[h - 1], 1e-9 * (1 + std::fabs(path[h - 1])));
    }
}

}  // namespace

int main() {
    test_far_horizon_closed_form();
    test_likelihood_references();
    test_reparameterisation();
    test_order_recovery();
    test_differencing();
    test_model();
    test_models_variants();
    CHECK_MAIN_END();
}
