// What the sources of the KavoForecaster module share: small conversions, the
// residual regressors as linear maps, the recursion runner, and the class
// definitions each source contributes to the module.
#pragma once

#include <kvx/kernels/trend_residual.hpp>
#include <kvx/runtime.hpp>

#include <optional>
#include <vector>

namespace kavo {

using namespace kvx;
namespace K = kvx::kernels;

// ---------------------------------------------------------------------------
// Small conversions

// A float64 copy of any array-like, flattened in row order.
struct Flat {
    object owner;
    View v;
    const double *p() const { return v.f64(); }
    int64_t n() const { return v.size(); }
};
Flat flat(handle obj);

// A new float64 array of the given shape holding a copy of `data`.
object to_array(const double *data, std::vector<Py_ssize_t> shape);
object float_list(const std::vector<double> &values);
std::vector<double> list_values(handle seq);
// a[:, cols]
object columns_of(handle a, handle cols);
// A one-column list naming the signal column, "Singal".
object signal_column();
bool exact_type(handle obj, handle cls);
object count(int64_t n);

// ---------------------------------------------------------------------------
// Residual regressors as linear maps

// A residual regressor as the linear map b + w . row of its input rows.
struct Linear {
    std::vector<double> w;
    double b = 0.0;
};

// The linear map of `model` over rows of `cols` values, when it is one: a
// fitted LinearRegression, or either wrapper around one. Anything else is
// asked through its predict.
std::optional<Linear> linear_form(const Globals &g, handle model, int64_t cols);

// Runs a batch of recursive forecasts (see K::Recursion) with the residual
// regressor `model`; the result holds rows x steps forecasts.
std::vector<double> run_recursion(const Globals &g, handle model, const K::Recursion &rc,
                                  std::vector<double> lag_state);

// ---------------------------------------------------------------------------
// Forecaster state read by fitting and forecasting

// Fitted: fitting has set the starting lags of forecasts.
bool is_fitted(handle self);
// scikit-learn's NotFittedError before fitting.
void require_fitted(handle self);
bool has_exogenous(handle self);
// X as an array after the package's shared checks: a table of numbers that holds
// the target and feature columns when the forecaster has feature columns.
object checked_rows(const Globals &g, handle self, handle X);
int64_t lag_count(handle self);
// Trend model values at the times first, first + 1, ..., first + count - 1.
std::vector<double> trend_at(const Globals &g, handle self, int64_t first, int64_t count);

// ---------------------------------------------------------------------------
// Class definitions, in module order

// MeanEstimator, PolyEstimator, TrendEstimator, FourierTermEstimator and the
// two residual regressors.
void define_components(handle m, const Globals &g);

// KavoForecaster's method bodies.
void pre_fit_initialize(const Globals &g, handle self);
void add_artificial_time_column(const Globals &g, handle self);
object fit(const Globals &g, handle self, handle X, handle y);
void store_exogenous_mean(const Globals &g, handle self, handle X, handle exogenous_cols);
object update_multiple_observations(const Globals &g, handle self, handle newX,
                                    handle pred_horizon);
void update_single_observation(const Globals &g, handle self, handle newX);
object prepare_predict_X(const Globals &g, handle self, handle newX);
object predict(const Globals &g, handle self, handle X, handle supporting_features,
               handle prediction_win, handle prediction_type);
object predict_interval(const Globals &g, handle self, handle X, handle prediction_win,
                        handle percentile);

}  // namespace kavo
