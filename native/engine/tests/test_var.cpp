// VAR: coefficient recovery, order choice, history window, blob round trip.
#include "check.hpp"

#include <kvx/forecasting/var.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace kvx;
using namespace kvx::forecasting;

namespace {

void test_recovers_var1() {
    Eigen::Matrix2d A;
    A << 0.5, 0.2, -0.3, 0.4;
    const Eigen::Vector2d c(1.0, -2.0);
    std::mt19937_64 rng(8);
    std::normal_distribution<double> N(0, 1);
    const int n = 2000;
    std::vector<double> data;
    std::vector<std::int64_t> ticks;
    Eigen::Vector2d y = Eigen::Vector2d::Zero();
    for (int t = 0; t < n; ++t) {
        y = c + A * y + Eigen::Vector2d(N(rng), N(rng));
        data.push_back(y[0]);
        data.push_back(y[1]);
        ticks.push_back(t);
    }
    VarModel m;
    m.update(ticks, data.data(), n, 2);
    CHECK(m.initialized());
    CHECK(m.order() == 1);
    // Row 1 + j of the coefficients is lag-1 input j; column i is equation i.
    const Eigen::MatrixXd B = m.coefficients();
    for (int i = 0; i < 2; ++i) {
        CHECK_NEAR(B(0, i), c[i], 0.15);
        for (int j = 0; j < 2; ++j) CHECK_NEAR(B(1 + j, i), A(i, j), 0.05);
    }
    // Long-run forecasts approach the process mean (I - A)^-1 c.
    const Eigen::Vector2d mu = (Eigen::Matrix2d::Identity() - A).inverse() * c;
    const Eigen::MatrixXd f = m.forecast_ahead(60);
    CHECK(f.rows() == 60 && f.cols() == 2);
    CHECK((f.row(59).transpose() - mu).cwiseAbs().maxCoeff() < 0.3);

    // Round trip, then identical forecasts after the same new rows.
    const auto blob = to_blob(m);
    auto r = deserialize_model(blob);
    auto &v = dynamic_cast<VarModel &>(*r);
    CHECK(to_blob(v) == blob);
    const std::vector<std::int64_t> more{n, n + 1, 5};
    const std::vector<double> rows{1.0, 2.0, NAN, 1.0, 3.0, 3.0};
    m.update(more, rows.data(), 3, 2);
    v.update(more, rows.data(), 3, 2);
    CHECK(m.forecast_ahead(3) == v.forecast_ahead(3));
    CHECK(m.skipped_updates() == 1 && m.last_tick() == n + 1);
}

void test_window_and_errors() {
    // With a short history the fit follows only the recent regime.
    std::vector<double> data;
    std::vector<std::int64_t> ticks;
    for (int t = 0; t < 400; ++t) {
        const double level = t < 300 ? 0.0 : 50.0;
        data.push_back(level + std::sin(t * 0.7));
        data.push_back(level + std::cos(t * 0.3));
        ticks.push_back(t);
    }
    VarModel m(80);
    m.update(ticks, data.data(), 400, 2);
    CHECK(std::fabs(m.forecast_ahead(1)(0, 0) - 50.0) < 3.0);
    VarModel small;
    CHECK(small.forecast_ahead(2).rows() == 0);
    small.update(std::span(ticks.data(), 3), data.data(), 3, 2);
    CHECK(!small.initialized());
    CHECK_THROWS(ArgumentError, small.update(std::span(ticks.data() + 3, 2), data.data(), 2, 3));
    CHECK_THROWS(ArgumentError, small.update(std::span(ticks.data() + 3, 2), data.data(), 3, 2));
}

}  // namespace

int main() {
    test_recovers_var1();
    test_window_and_errors();
    CHECK_MAIN_END();
}
