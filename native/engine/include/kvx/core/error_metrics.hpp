// Error metrics over one-step forecasts. Pairs with a non-finite value are left out.
//
//   MAE   mean |e|                    MSE   mean e^2            RMSE  sqrt(MSE)
//   NRMSE RMSE / (max y - min y)      MAPE  100 mean |e / y| over y != 0
//   MAPES 100 sum|e| / sum|y|         SMAPE 100 mean 2|e| / (|y| + |yhat|), 0 where both are 0
//   MASE  MAE / in-sample MAE of the seasonal naive forecast (lag m, or 1)
#pragma once

#include <kvx/core/types.hpp>

#include <cstddef>

namespace kvx {

// Running sums from which every metric follows.
struct MetricAccumulator {
    double sum_abs = 0.0, sum_sq = 0.0, sum_ape = 0.0, sum_abs_y = 0.0, sum_smape = 0.0;
    double count = 0.0, count_ape = 0.0;

    void add(double y, double yhat);
    void clear() { *this = MetricAccumulator{}; }
};

// Scale terms that depend on the actual values only.
struct MetricScale {
    double range = 0.0;      // max y - min y
    double naive_mae = 0.0;  // in-sample MAE of the seasonal naive forecast
};

MetricScale metric_scale(const double *y, std::size_t n, std::size_t lag);

// The metric's value; NaN when no pair was added or its normaliser is zero.
double metric_value(ErrorMetric metric, const MetricAccumulator &acc, const MetricScale &scale);

// One-shot form over two arrays (lag for MASE).
double error_metric(ErrorMetric metric, const double *y, const double *yhat, std::size_t n, std::size_t lag = 1);

}  // namespace kvx
