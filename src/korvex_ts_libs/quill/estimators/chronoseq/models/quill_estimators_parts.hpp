// What the sources of the auto-ensemble estimator module share: small helpers
// on interpreter objects, the value-transform scheme names, and the method
// bodies of QuillTimeSeriesEstimator that quill_estimators.cpp registers.
//
// quill_estimators_setup.cpp       construction, transformer chain, parameters
// quill_estimators_transforms.cpp  value transforms and window-row layouts
// quill_estimators_fit.cpp         look-back history, fitting, scoring
// quill_estimators_predict.cpp     core, forecast and sliding-window prediction
// quill_estimators_linear.cpp      the recursive forecast of affine regressors
// quill_estimators_intervals.cpp   prediction intervals
// quill_estimators_ensemblers.cpp  the three flatten auto-ensemblers
#pragma once

#include <kvx/runtime.hpp>
#include <kvx/kernels/value_transforms.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quill {

using namespace kvx;
using namespace nb::literals;
namespace K = kvx::kernels;

inline constexpr const char *kBaseName = "QuillTimeSeriesEstimator";

// ---------------------------------------------------------------------------
// Small helpers

// o[start:stop]; a missing bound is given as std::nullopt.
inline object slice(handle o, std::optional<int64_t> start, std::optional<int64_t> stop) {
    object a = start ? py_int(*start) : none();
    object b = stop ? py_int(*stop) : none();
    object s = nb::steal(PySlice_New(a.ptr(), b.ptr(), nullptr));
    if (!s.is_valid()) rethrow();
    return item(o, s);
}

// The whole-axis slice `:`.
inline object all_rows() {
    object s = nb::steal(PySlice_New(nullptr, nullptr, nullptr));
    if (!s.is_valid()) rethrow();
    return s;
}

inline int64_t n_rows(handle X) { return to_int64(item(X.attr("shape"), 0)); }
inline int64_t n_cols(handle X) { return to_int64(item(X.attr("shape"), 1)); }
inline int64_t ndim(handle X) { return to_int64(X.attr("ndim")); }

inline bool str_eq(handle o, const char *text) {
    return is_str(o) && nb::cast<std::string>(o) == text;
}

// The interpreter's assertions: skipped when it runs with -O.
inline void check_assert(bool ok, const char *text) {
    if (ok) return;
    if (to_int64(import("sys").attr("flags").attr("optimize")) == 0)
        raise(PyExc_AssertionError, text);
}

inline object np_of(const Globals &g) { return g["np"]; }

// Whether self's class is the base estimator class itself.
inline bool is_base_estimator(const Globals &g, handle self) {
    return Py_IS_TYPE(self.ptr(), (PyTypeObject *)g[kBaseName].ptr());
}

// Reads attributes of an object whose exact class is known: from the
// object's own dictionary first, which is what plain attribute access gives
// for names that no class of the object defines as a data descriptor (true of
// the state names the hot paths read, on the classes they are used with), and
// without the walk over the classes that a cold attribute look-up makes.
// Names missing from the dictionary, and every name of an object built as not
// exact, are read the ordinary way.
class StateReader {
public:
    StateReader(handle obj, bool exact);
    object operator()(const char *name) const;
    // hasattr, with any ordinary error counted as absence.
    bool has(const char *name) const;
    // Whether the object's own dictionary holds `name` (false without one).
    bool own(const char *name) const;
    // Sets the attribute: straight into the dictionary of an exact object.
    void set(const char *name, handle value) const;

private:
    PyObject *find(const char *name) const;
    handle obj_;
    object dict_, own_dict_;
};

// Whether self.<name> is the base class's own method: neither the object,
// a subclass nor an assignment to the base class replaces it, so a call may
// go straight to its body.
bool own_method(const Globals &g, handle self, const char *name);
// Remembers the base class's methods as registered (at module start-up).
void remember_own_methods(handle base);
// Whether the base class still holds the method registered under `name`.
bool base_method_untouched(handle base, const char *name);

inline bool is_ndarray(handle obj) { return is_instance(obj, numpy().attr("ndarray")); }

// A new C-contiguous float64 copy of `obj`.
inline object f64_copy(handle obj) {
    object np = numpy();
    return np.attr("array")(obj, "dtype"_a = np.attr("float64"), "order"_a = "C", "copy"_a = true);
}

// ---------------------------------------------------------------------------
// Shared domain helpers (quill_estimators_predict.cpp)

// Rows one window needs: get_max_lookback(lookback_win), or lookback_win
// itself for objects restored from a state without look-ahead columns.
object max_lookback_of(const Globals &g, handle self);
int64_t n_targets(handle self);
// arr as an array with one column per target column.
object reshape_to_targets(handle arr, handle self);
object zeros(const Globals &g, int64_t rows, int64_t cols);
object concat_rows(const Globals &g, handle a, handle b);
object last_rows(handle X, int64_t n);
// A new zero row with the values of `pred` at the target columns.
object new_target_row(const Globals &g, handle self, handle pred, int64_t cols);

// ---------------------------------------------------------------------------
// Value transforms and window rows (quill_estimators_transforms.cpp)

// Forward transform of a series table; `refit` learns the column means of
// the mean schemes from this table, otherwise the means of fit are reused.
object forward_values(const Globals &g, handle self, handle X, bool refit);
// Inverse transform of target values (predictions, targets or bounds).
object inverse_values(const Globals &g, handle self, handle y);
// Predictions on per-target-column rows regrouped to one step-major row per window.
object regroup_rows(const Globals &g, handle self, handle y_pred);
// Whether the step emits one window row per target column.
bool is_per_target_step(const Globals &g, handle step);
// Window rows with the one-hot code of their target column appended.
object encode_target_rows(const Globals &g, handle self, handle Xt);
object infinities_to_nan(handle y);

// The value transform a prediction applies to a table of `cols` columns,
// ready for the kernels: the scheme, the transformed columns, their stored
// means and the means of the target columns. std::nullopt when the forward
// transform would learn or check anything from the table itself (an "auto"
// scheme not yet resolved, means of other columns, a column outside the table).
struct ValuePlan {
    bool transformed = false;
    K::ValueScheme scheme = K::ValueScheme::Log;
    std::vector<int64_t> idx;
    std::vector<double> forward_means, inverse_means;
};
std::optional<ValuePlan> prediction_value_plan(handle self, int64_t cols);

// The recursive forecast of a one-step Flatten model whose regressor is an
// affine map, run in the linear-recursion kernel; std::nullopt when the model
// or the table is not one the kernel reproduces exactly (the caller then
// predicts step by step).
std::optional<object> linear_recursive_forecast(const Globals &g, handle self, handle X,
                                                int64_t max_lb, int64_t steps);
// The forecast predict gives for X (a checked table, or None) when its road
// ends in that kernel forecast, computed straight from X and the stored
// look-back rows; std::nullopt when predict has to take its general road.
std::optional<object> direct_linear_forecast(const Globals &g, handle self, handle X,
                                             int64_t max_lb);

// ---------------------------------------------------------------------------
// Transformer chain (quill_estimators_setup.cpp)

// The transform pass over `steps`: the pair (Xt, yt).
object transform_pass(handle steps, handle X, handle y);
// Per-call copies of the fitted transformer steps: the target transformers
// keep statistics from transform to inverse_transform on themselves, so each
// prediction call transforms and inverts with its own copies and a fitted
// estimator can be shared between threads. Other steps are shared as they are.
object call_steps(const Globals &g, handle self);

// ---------------------------------------------------------------------------
// Method bodies of QuillTimeSeriesEstimator

// construction and protocol (setup)
void init(const Globals &g, handle self, handle steps, handle feature_columns,
          handle target_columns, handle look_ahead_fcolumns, handle lookback_win, handle pred_win,
          handle time_column, handle init_time_optimization, handle data_transformation_scheme,
          handle multistep_prediction_strategy, handle multistep_prediction_win,
          handle multivariate_column_encoding, handle store_lookback_history, nb::dict kwarg);
object get_named_steps(handle steps);
void adjust_indices(const Globals &g, handle self, handle target_columns, handle feature_columns);
object reset_fc_cols_and_lookback(handle feature_columns, handle target_columns,
                                  handle lookback_win);
bool is_exogenous_pipeline(handle self);
bool is_future_exogenous_pipeline(handle self);
bool is_fitted(handle self);
// check_is_fitted(self), answered natively for a fitted estimator of the
// base class itself.
void check_fitted(const Globals &g, handle self);
void validate_steps(const Globals &g, handle steps);
object data_fit_transform(handle self, handle X, handle y);
void init_transformer_and_estimator(const Globals &g, handle self);
object get_params(ClassRef cls, handle self, handle deep);
object set_params(const Globals &g, handle self, nb::dict params);
object text_form(handle self);

// look-back history, fitting, scoring (fit)
void store_lookback_history(const Globals &g, handle self, handle X);
object add_lookback_history(const Globals &g, handle self, handle X);
object display_transformations(const Globals &g, handle self, handle X, handle y);
object fit(const Globals &g, handle self, handle X, handle y);
object score(const Globals &g, handle self, handle X, handle y, handle sample_weight);
object sklearn_tags(ClassRef cls, handle self);

// prediction (predict)
object core_predict(const Globals &g, handle self, handle X, int64_t num_predictions);
// X as a two-dimensional float64 array for prediction; missing values refused.
object checked_table(const Globals &g, handle X);
object predict_sliding_window(handle self, handle X);
object add_exogenous(const Globals &g, handle self, handle X, handle exogenous);
object recursive_predict(const Globals &g, handle self, handle X);
object predict(const Globals &g, handle self, handle X, handle supporting_features,
               handle prediction_type);
object recursive_multi_step(const Globals &g, handle self, handle X);
object parallel_multi_step_sliding_window(const Globals &g, handle self, handle X);
object multioutput_multi_step_sliding_window(handle self, handle X);
object predict_multi_step_sliding_window(const Globals &g, handle self, handle X);

// prediction intervals (intervals)
object recursive_predict_proba(const Globals &g, handle self, handle X);
object predict_proba(const Globals &g, handle self, handle X);

// The three flatten auto-ensemblers (ensemblers)
void define_ensemblers(handle m, const Globals &g);

}  // namespace quill
