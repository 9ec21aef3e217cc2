// What the sources of the statistical forecaster module share.
#pragma once

#include <kvx/runtime.hpp>

#include <string>

namespace meridexfc {

using namespace kvx;

// Runs `fn`; an ordinary error (an Exception, or a C++ error) is stored in
// `error` and false returned. Interruptions and exit requests propagate.
template <typename F> bool attempt(F &&fn, object &error) {
    try {
        fn();
        return true;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        error = nb::borrow(e.value());
        return false;
    } catch (std::exception &e) {
        error = nb::str(e.what());
        return false;
    }
}

// The interpreter's arithmetic on two objects (PyNumber_Add, ...).
inline object binary(PyObject *(*op)(PyObject *, PyObject *), handle a, handle b) {
    PyObject *r = op(a.ptr(), b.ptr());
    if (!r) rethrow();
    return nb::steal(r);
}
inline object mul(handle a, handle b) { return binary(PyNumber_Multiply, a, b); }
inline object true_div(handle a, handle b) { return binary(PyNumber_TrueDivide, a, b); }

// A new dict with the entries of a mapping.
inline nb::dict copy_dict(handle mapping) { return nb::borrow<nb::dict>(builtin("dict")(mapping)); }

// The engine model a package wrapper forwards to (its `_j_fm`); any other
// model object stands for itself.
inline object inner_model(handle model) {
    PyObject *inner = PyObject_GetAttrString(model.ptr(), "_j_fm");
    if (inner) return nb::steal(inner);
    PyErr_Clear();
    return nb::borrow(model);
}

// -1 (any number equal to it) and not a sequence.
bool is_unset(handle v);
// The time-stamp column named by `ts_icol_loc`: -1 (none), an empty sequence
// (none), a sequence (its first entry) or a bare column number.
int64_t ts_column(handle v);
// Whether `ts_icol_loc` names a time-stamp column at all ([-1] names column -1).
bool has_ts_column(handle v);
// -1, or a one-dimensional sequence of whole numbers; otherwise a TypeError
// naming the parameter.
void check_column_list(const Globals &g, const char *name, handle value);
// True when the lower-cased algorithm is one of the exogenous family.
bool is_exogenous_name(const Globals &g, handle algorithm);
std::string lower(handle text);
// The module logger's warning, with the error's description appended.
void warn(const Globals &g, const char *text, handle error = handle());

// Model factory: a new untrained model for the options in `kw`; the sizes the
// factory derives by default are recorded in `record`.
object build_model(const Globals &g, handle self, nb::dict kw, nb::dict record);
object get_model_id(handle algorithm_name, nb::dict params);
object get_estimators(const Globals &g, handle log_transform, handle target_column_indices,
                      handle time_column_index, handle prediction_horizon, handle lookback_win);

// Fitting
object fit(const Globals &g, handle self, handle X, handle y, handle reset_model);
void hw_multiplicative(const Globals &g, handle self, int64_t col, handle vals, nb::dict args);
object exogenous_matrix(const Globals &g, handle self, handle X, handle columns, handle ts_col,
                        bool future);

// Prediction. `copies` are the working copies of this call (None: path without updates only).
object forecast_history(const Globals &g, handle self, handle X, handle horizon, handle ts_col_loc,
                        handle supporting, handle ph_offset, handle copies, bool validated = false);
object predict(const Globals &g, handle self, handle X, handle horizon, handle ts_col_loc,
               handle prediction_type, handle supporting);
object sliding_window(const Globals &g, handle self, handle X, handle horizon, handle ts_col_loc,
                      bool multi_step);
// Validated X of a forecast request and the updated copies, for continued training.
object forecast_with_copies(const Globals &g, handle self, handle X, object &copies);
void fill_missing_attributes(handle self);

// Model state
object get_models_copy(const Globals &g, handle self);
object get_last_updated(const Globals &g, handle self, handle models);
object get_train_interval(const Globals &g, handle self);
object get_train_size(handle self);
bool is_prediction_valid(const Globals &g, handle true_value, handle predicted_value);
object get_state(handle self);
void set_state(const Globals &g, handle self, handle state);

}  // namespace meridexfc
