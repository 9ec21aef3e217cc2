// Enumerations shared by the engine's models and analytics.
#pragma once

#include <cstdint>
#include <string_view>

namespace kvx {

// Model kinds as written in the blob header; values never change once released.
enum class ModelKind : std::uint16_t {
    HoltWinters = 1,
    Arima = 2,
    Arma = 3,
    Bats = 4,
    DynamicSelection = 5,
    Arimax = 6,
    ArimaxPalr = 7,
    ArimaxRar = 8,
    ArimaxRsar = 9,
    Dmlr = 10,
    Var = 11,
    BoundedDetector = 20,
    WindowedKnnDetector = 21,
    WindowedResidualDetector = 22,
    ResidualDetector = 23,
};

enum class SeasonalType : std::uint8_t { None = 0, Additive = 1, Multiplicative = 2 };

enum class TrendType : std::uint8_t { None = 0, Linear = 1, Damped = 2 };

// Training and accuracy metrics over one-step errors.
enum class ErrorMetric : std::uint8_t { MAE = 0, MAPE, MAPES, MASE, MSE, NRMSE, RMSE, SMAPE };

inline constexpr ErrorMetric kAllErrorMetrics[] = {ErrorMetric::MAE,   ErrorMetric::MAPE,
                                                   ErrorMetric::MAPES, ErrorMetric::MASE,
                                                   ErrorMetric::MSE,   ErrorMetric::NRMSE,
                                                   ErrorMetric::RMSE,  ErrorMetric::SMAPE};

constexpr std::string_view error_metric_name(ErrorMetric m) {
    switch (m) {
    case ErrorMetric::MAE: return "MAE";
    case ErrorMetric::MAPE: return "MAPE";
    case ErrorMetric::MAPES: return "MAPES";
    case ErrorMetric::MASE: return "MASE";
    case ErrorMetric::MSE: return "MSE";
    case ErrorMetric::NRMSE: return "NRMSE";
    case ErrorMetric::RMSE: return "RMSE";
    case ErrorMetric::SMAPE: return "SMAPE";
    }
    return "?";
}

// k-Shape centroid initialisation.
enum class InitStrategy : std::uint8_t { Random = 0, Zero = 1, PlusPlus = 2 };

// Differencing of the exogenous-input models: Levels regresses y on X in levels with an
// ARMA error; DifferenceAll regresses the differences; DifferenceEta lets the regression
// error take one more difference; DifferenceAllAndEta does both.
enum class DiffMode : std::uint8_t { Levels = 0, DifferenceAll = 1, DifferenceEta = 2, DifferenceAllAndEta = 3 };

}  // namespace kvx
