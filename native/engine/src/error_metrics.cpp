/*
 * Accumulates forecast-error sums pair by pair and turns them into one chosen metric; pairs with a
 * non-finite actual or forecast are skipped entirely. The range and naive-error scale that NRMSE
 * and MASE need come from the actuals alone, and error_metric chains accumulation, scaling and the
 * metric choice over two arrays.
 */
#include <kvx/core/error_metrics.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvx {

void MetricAccumulator::add(double y, double yhat) {
    if (!std::isfinite(y) || !std::isfinite(yhat)) return;
    const double e = y - yhat, ae = std::fabs(e);
    sum_abs += ae;
    sum_sq += e * e;
    sum_abs_y += std::fabs(y);
    // MAPE skips zero actuals, so its count can fall below count: actuals 0 and 2, each missed by
    // 1, give MAPE 50.
    if (y != 0.0) {
        sum_ape += ae / std::fabs(y);
        count_ape += 1.0;
    }
    const double den = std::fabs(y) + std::fabs(yhat);
    // Two zeros add nothing to the SMAPE sum but are still counted, which lowers the mean.
    if (den > 0.0) sum_smape += 2.0 * ae / den;
    count += 1.0;
}

MetricScale metric_scale(const double *y, std::size_t n, std::size_t lag) {
    MetricScale s;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isfinite(y[i])) {
            lo = std::min(lo, y[i]);
            hi = std::max(hi, y[i]);
        }
    // With no finite value, hi stays below lo and the range is 0.
    s.range = hi >= lo ? hi - lo : 0.0;
    // A lag of 0 would difference each value with itself, so it becomes 1.
    if (lag == 0) lag = 1;
    double sum = 0.0, cnt = 0.0;
    for (std::size_t i = lag; i < n; ++i)
        if (std::isfinite(y[i]) && std::isfinite(y[i - lag])) {
            sum += std::fabs(y[i] - y[i - lag]);
            cnt += 1.0;
        }
    s.naive_mae = cnt > 0 ? sum / cnt : 0.0;
    return s;
}

double metric_value(ErrorMetric metric, const MetricAccumulator &a, const MetricScale &s) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    // With no counted pair, every metric is NaN.
    if (a.count <= 0) return nan;
    switch (metric) {
    case ErrorMetric::MAE: return a.sum_abs / a.count;
    case ErrorMetric::MSE: return a.sum_sq / a.count;
    case ErrorMetric::RMSE: return std::sqrt(a.sum_sq / a.count);
    // A zero denominator gives NaN, not infinity, here and for MAPE, MAPES and MASE.
    case ErrorMetric::NRMSE: return s.range > 0 ? std::sqrt(a.sum_sq / a.count) / s.range : nan;
    case ErrorMetric::MAPE: return a.count_ape > 0 ? 100.0 * a.sum_ape / a.count_ape : nan;
    case ErrorMetric::MAPES: return a.sum_abs_y > 0 ? 100.0 * a.sum_abs / a.sum_abs_y : nan;
    case ErrorMetric::SMAPE: return 100.0 * a.sum_smape / a.count;
    case ErrorMetric::MASE: return s.naive_mae > 0 ? (a.sum_abs / a.count) / s.naive_mae : nan;
    }
    return nan;
}

double error_metric(ErrorMetric metric, const double *y, const double *yhat, std::size_t n, std::size_t lag) {
    MetricAccumulator a;
    for (std::size_t i = 0; i < n; ++i) a.add(y[i], yhat[i]);
    return metric_value(metric, a, metric_scale(y, n, lag));
}

}  // namespace kvx
