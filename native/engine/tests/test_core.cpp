#include "check.hpp"

#include <kvx/core/error_metrics.hpp>
#include <kvx/core/fft.hpp>
#include <kvx/core/optim.hpp>
#include <kvx/core/stats.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace kvx;

int main() {
    // Error metrics on a hand-worked fixture: e = (1, -2, 0, 1), y = (2, 4, 0, -5).
    {
        const double y[] = {2, 4, 0, -5}, yhat[] = {1, 6, 0, -6};
        struct Case {
            ErrorMetric metric;
            double want;
        };
        const Case cases[] = {
            {ErrorMetric::MAE, 1.0},
            {ErrorMetric::MSE, 1.5},
            {ErrorMetric::RMSE, std::sqrt(1.5)},
            {ErrorMetric::NRMSE, std::sqrt(1.5) / 9.0},
            {ErrorMetric::MAPE, 100.0 * (0.5 + 0.5 + 0.2) / 3.0},  // y = 0 left out
            {ErrorMetric::MAPES, 100.0 * 4.0 / 11.0},
            {ErrorMetric::SMAPE, 100.0 * (2.0 / 3 + 4.0 / 10 + 0.0 + 2.0 / 11) / 4.0},  // 0/0 term is 0
            {ErrorMetric::MASE, 1.0 / ((2.0 + 4.0 + 5.0) / 3.0)},                       // naive lag 1
        };
        for (const auto &c : cases) CHECK_NEAR(error_metric(c.metric, y, yhat, 4, 1), c.want, 1e-12);
        // Non-finite pairs are left out; no pair at all gives NaN.
        const double y2[] = {2, NAN, 4}, f2[] = {1, 3, INFINITY};
        CHECK_NEAR(error_metric(ErrorMetric::MAE, y2, f2, 3), 1.0, 1e-12);
        CHECK(std::isnan(error_metric(ErrorMetric::MAE, y2 + 1, f2 + 1, 2)));
        // MASE with a seasonal lag: the naive forecast repeats the value two steps back.
        const double ys[] = {1, 5, 2, 7, 4}, fs[] = {1, 5, 2, 7, 5};
        CHECK_NEAR(error_metric(ErrorMetric::MASE, ys, fs, 5, 2), 0.2 / ((1.0 + 2.0 + 2.0) / 3.0), 1e-12);
    }
    // Normal quantiles against known values, and the inverse of the CDF.
    {
        CHECK_NEAR(normal_quantile(0.975), 1.959963984540054, 1e-9);
        CHECK_NEAR(normal_quantile(0.5), 0.0, 1e-12);
        CHECK_NEAR(normal_quantile(1e-10), -6.361340902404056, 1e-7);
        for (double p : {0.001, 0.2, 0.7, 0.999}) CHECK_NEAR(normal_cdf(normal_quantile(p)), p, 1e-12);
        CHECK(std::isinf(normal_quantile(1.0)) && std::isnan(normal_quantile(1.5)));
    }
    // Linear filling of non-finite values, ends held.
    {
        std::vector<double> v = {NAN, 2, NAN, NAN, 8, INFINITY};
        CHECK(fill_linear_hold(v.data(), v.size()) == 2);
        const std::vector<double> want = {2, 2, 4, 6, 8, 8};
        CHECK(v == want);
        std::vector<double> q = {5, 1, 4, 2, 3};
        CHECK_NEAR(quantile_inplace(q, 0.5), 3.0, 1e-12);
        CHECK_NEAR(quantile_inplace(q, 0.9), 4.6, 1e-12);
    }
    // Bounded Nelder-Mead: the Rosenbrock minimum inside the box, and a minimum on its edge.
    {
        auto rosen = [](const double *x) { return 100 * std::pow(x[1] - x[0] * x[0], 2) + std::pow(1 - x[0], 2); };
        NelderMeadOptions opt;
        opt.max_evals = 4000;
        auto r = nelder_mead(rosen, {-1.0, 2.0}, {-2.0, -2.0}, {2.0, 3.0}, opt);
        CHECK_NEAR(r.x[0], 1.0, 1e-3);
        CHECK_NEAR(r.x[1], 1.0, 2e-3);
        int outside = 0;
        auto shifted = [&](const double *x) {
            outside += (x[0] < 0.0 || x[0] > 1.0) ? 1 : 0;
            return (x[0] - 3.0) * (x[0] - 3.0);
        };
        auto e = nelder_mead(shifted, {0.5}, {0.0}, {1.0});
        CHECK_NEAR(e.x[0], 1.0, 1e-6);
        CHECK(outside == 0);  // never evaluated outside the box
    }
    // FFT autocorrelation equals the direct sums.
    {
        std::mt19937 rng(3);
        std::normal_distribution<double> eps;
        std::vector<double> x(101);
        for (auto &v : x) v = eps(rng);
        const auto r = autocorrelation(x.data(), x.size(), 10);
        const double m = mean(x.data(), x.size());
        double c0 = 0;
        for (double v : x) c0 += (v - m) * (v - m);
        for (std::size_t lag = 0; lag <= 10; ++lag) {
            double c = 0;
            for (std::size_t i = lag; i < x.size(); ++i) c += (x[i] - m) * (x[i - lag] - m);
            CHECK_NEAR(r[lag], c / c0, 1e-10);
        }
        CHECK(next_pow2(1000) == 1024 && next_pow2(1024) == 1024);
    }
    CHECK_MAIN_END();
}
