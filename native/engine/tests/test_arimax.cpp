// Exogenous-input models: coefficient recovery, forecasts with a given row,
// rows left out of estimation, argument errors, blob round trip.
#include "check.hpp"

#include <kvx/forecasting/arimax.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace kvx;
using namespace kvx::forecasting;

namespace {

// y = 2 + 1.5 x1 - 0.8 x2 + AR(1) noise, inputs as random walks.
struct Data {
    std::vector<double> y, X;
};

Data make_data(int n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> N(0, 1);
    Data d;
    double x1 = 0, x2 = 0, e = 0;
    for (int t = 0; t < n; ++t) {
        x1 += N(rng);
        x2 += N(rng);
        e = 0.5 * e + 0.3 * N(rng);
        d.y.push_back(2.0 + 1.5 * x1 - 0.8 * x2 + e);
        d.X.push_back(x1);
        d.X.push_back(x2);
    }
    return d;
}

void test_variants_recover_the_regression() {
    const Data d = make_data(400, 4);
    struct Case {
        ArimaxVariant v;
        bool levels;
        double tol;
    };
    for (const Case &c : {Case{ArimaxVariant::Arimax, true, 0.05}, Case{ArimaxVariant::Arimax, false, 0.05},
                          Case{ArimaxVariant::Dmlr, true, 0.1}, Case{ArimaxVariant::Palr, false, 0.3},
                          Case{ArimaxVariant::Rar, false, 0.2}, Case{ArimaxVariant::Rsar, false, 0.2}}) {
        ArimaxAlgorithm algo = c.levels ? ArimaxAlgorithm(c.v, true) : ArimaxAlgorithm(c.v, true, true);
        auto m = algo.make_model();
        m->update(std::span(d.y.data(), 399), d.X.data(), 399, 2);
        CHECK(m->initialized());
        auto &am = static_cast<ArimaxModel &>(*m);
        const auto &b = am.coefficients();
        const int L = am.lags();
        CHECK_NEAR(b[1 + L], 1.5, c.tol);
        CHECK_NEAR(b[2 + L], -0.8, c.tol);
        // The next value from its known inputs.
        const std::vector<double> row{d.X[2 * 399], d.X[2 * 399 + 1]};
        CHECK(std::fabs(m->forecast_ahead(1, row) - d.y[399]) < 1.5);
    }
}

void test_rows_errors_and_round_trip() {
    Data d = make_data(200, 9);
    auto m = ArimaxAlgorithm(ArimaxVariant::Arimax, true, true).make_model();
    CHECK(std::isnan(m->forecast_ahead(1, std::nullopt)));
    m->update(std::span(d.y.data(), 8), d.X.data(), 8, 2);
    CHECK(!m->initialized());
    // Non-finite rows are left out: the fit equals one on data where they hold other values.
    Data e = d;
    e.y[50] = std::nan("");
    e.X[2 * 70] = INFINITY;
    auto a = ArimaxAlgorithm(ArimaxVariant::Arimax, false).make_model();
    auto b = ArimaxAlgorithm(ArimaxVariant::Arimax, false).make_model();
    a->update(e.y, e.X.data(), 200, 2);
    Data f = e;
    f.y[50] = 1e6;
    f.X[2 * 70] = -1e6;
    // Rows 50 and 70 of f are excluded by marking them non-finite again through another value.
    f.y[70] = std::nan("");
    f.X[2 * 50 + 1] = std::nan("");
    b->update(f.y, f.X.data(), 200, 2);
    const auto &ca = static_cast<ArimaxModel &>(*a).coefficients();
    const auto &cb = static_cast<ArimaxModel &>(*b).coefficients();
    CHECK(ca == cb);

    const std::vector<double> row{1.0, 2.0}, bad{1.0};
    CHECK_THROWS(ArgumentError, a->forecast_ahead(3, std::span<const double>(bad)));
    CHECK_THROWS(ArgumentError, a->update(std::span(d.y.data(), 3), d.X.data(), 3, 1));
    CHECK_THROWS(ArgumentError, a->update(std::span(d.y.data(), 3), d.X.data(), 2, 2));

    // Round trip, and identical state after further rows fed one call each or in one call.
    for (ArimaxVariant v : {ArimaxVariant::Arimax, ArimaxVariant::Palr, ArimaxVariant::Rar, ArimaxVariant::Rsar,
                            ArimaxVariant::Dmlr}) {
        auto m1 = ArimaxAlgorithm(v, true, true).make_model();
        m1->update(std::span(d.y.data(), 150), d.X.data(), 150, 2);
        const auto blob = to_blob(*m1);
        auto m2 = deserialize_exogenous_model(blob);
        CHECK(to_blob(*m2) == blob);
        m1->update(std::span(d.y.data() + 150, 50), d.X.data() + 300, 50, 2);
        for (int i = 150; i < 200; ++i) m2->update(std::span(d.y.data() + i, 1), d.X.data() + 2 * i, 1, 2);
        CHECK(m1->forecast_ahead(4, row) == m2->forecast_ahead(4, row));
        CHECK(m1->forecast_ahead(1, std::nullopt) == m2->forecast_ahead(1, std::nullopt));
        CHECK(std::isfinite(m1->forecast_ahead(4, row)));
        CHECK(m1->last_tick() == 199);
    }
}

void test_no_inputs() {
    // k = 0: an ARIMA on the target alone; differencing follows the trend.
    std::vector<double> y(100);
    for (int t = 0; t < 100; ++t) y[t] = 3.0 * t + std::sin(t);
    auto m = ArimaxAlgorithm(ArimaxVariant::Arimax, true, true).make_model();
    m->update(y, nullptr, 0, 0);
    CHECK(m->initialized());
    CHECK(std::fabs(m->forecast_ahead(10, std::nullopt) - 3.0 * 109) < 3.0);
}

}  // namespace

int main() {
    test_variants_recover_the_regression();
    test_rows_errors_and_round_trip();
    test_no_inputs();
    CHECK_MAIN_END();
}
