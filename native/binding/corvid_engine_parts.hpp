// What the sources of the binding module korvex_ts_libs.deps.corvid._engine share:
// the handle types Python sees, argument coercion and the conversion of sequences.
//
// Handles are plain nanobind classes around engine objects held in shared_ptr. A model
// handle carries a mutex shared with every handle of the same engine model (a detector
// and the wrapper of its model share one): mutating calls take it, and long
// computations run on copied inputs with the interpreter lock released.
#pragma once

#include <kvx/runtime.hpp>

#include <kvx/forecasting/anomaly.hpp>
#include <kvx/forecasting/model.hpp>
#include <kvx/forecasting/online_interpolate.hpp>
#include <kvx/forecasting/season_selector.hpp>
#include <kvx/forecasting/var.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace corvid {

namespace nb = nanobind;
using nb::handle;
using nb::object;

// ---------------------------------------------------------------------------
// Argument coercion. `who` names the class (or call), `param` the parameter.

// int, bool, __index__; a float is truncated (NaN and infinities: ValueError).
std::int64_t int_arg(handle v, const char *who, const char *param);
// The same, but a float in (0, 1) stays a fraction (sizes of the first batch).
double size_arg(handle v, const char *who, const char *param);
// Any real number.
double real_arg(handle v, const char *who, const char *param);
// The value's truth.
bool bool_arg(handle v);
// A tick: int (or __index__) as is, a float truncated.
std::int64_t tick_arg(handle v, const char *who);
// True for a scalar (int, float, bool, __index__) rather than a sequence.
bool is_scalar(handle v);

std::vector<double> doubles_of(handle seq, const char *who, const char *param);
std::vector<std::int64_t> ticks_of(handle seq, const char *who);
// Rows of equal length, row-major; cols = the row length (0 for no rows).
std::vector<double> matrix_of(handle rows, const char *who, const char *param, std::size_t &n_rows,
                              std::size_t &n_cols);
// A new float64 numpy array holding the values.
object array_of(const double *data, std::size_t n);

// Runs fn holding `mu`: under the interpreter lock when the mutex is free, else the lock is
// released while waiting.
template <typename F> decltype(auto) with_lock(std::mutex &mu, F &&fn) {
    std::unique_lock<std::mutex> lk(mu, std::try_to_lock);
    if (!lk.owns_lock()) {
        nb::gil_scoped_release release;
        lk.lock();
    }
    return fn();
}

// Runs fn holding `mu` with the interpreter lock released (long computations on copies).
template <typename F> void released_with_lock(std::mutex &mu, F &&fn) {
    nb::gil_scoped_release release;
    std::lock_guard<std::mutex> lk(mu);
    fn();
}

// ---------------------------------------------------------------------------
// Handles

struct ForecastAlgorithmHandle {
    std::shared_ptr<const kvx::ForecastAlgorithm> impl;
};
struct ExogenousAlgorithmHandle {
    std::shared_ptr<const kvx::ExogenousAlgorithm> impl;
};

struct ForecastModelHandle {
    std::shared_ptr<kvx::ForecastModel> impl;
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
};
struct ExogenousModelHandle {
    std::shared_ptr<kvx::ExogenousModel> impl;
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
};
struct VarModelHandle {
    std::shared_ptr<kvx::forecasting::VarModel> impl;
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
};

struct SeasonSelectorHandle {
    kvx::FFTSeasonSelector impl;
};

struct OnlineInterpolatorHandle {
    std::shared_ptr<const kvx::OnlineInterpolator> impl;
};
struct AnomalyDetectorHandle {
    std::shared_ptr<kvx::AnomalyDetector> impl;
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
};

// A blob restored into the handle of its family.
object restore_any(nb::bytes blob);

// ---------------------------------------------------------------------------
// Series handles of the analytics. A series handle is the package's series data (ticks and
// value columns); a multi-series handle maps keys to series data. The package's wrappers
// (holding `_j_ts` / `_j_mts`) are unwrapped.

object series_data(handle series, const char *who);
// The series' one value column as float64 (ValueError when it has another number).
std::vector<double> series_values(handle data, const char *who);
// The ticks as float64.
std::vector<double> series_ticks(handle data);
// The observation values as Python objects: the items of the one value column, or one list
// per row when there are several.
nb::list series_items(handle data);
// The (key, series data) pairs of a multi-series, in key order.
std::vector<std::pair<object, object>> multi_series(handle mts, const char *who);

// Registration, one function per source.
void bind_models(nb::module_ &m);
void bind_support(nb::module_ &m);
void bind_matrix_profiles(nb::module_ &m);
void bind_sequence_matching(nb::module_ &m);
void bind_term_weights(nb::module_ &m);
void bind_shape_clustering(nb::module_ &m);

}  // namespace corvid
