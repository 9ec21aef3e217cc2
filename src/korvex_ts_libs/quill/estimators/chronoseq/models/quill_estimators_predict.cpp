// Prediction of QuillTimeSeriesEstimator: the core prediction over sliding
// windows (value transform, transform pass, regressor, inverse transforms,
// null padding), the forecast entry point with its input assembly, the
// recursive forecast and the multi-step sliding-window prediction.
#include "quill_estimators_parts.hpp"

#include <cmath>
#include <cstring>

namespace quill {

// ---------------------------------------------------------------------------
// Shared helpers

object max_lookback_of(const Globals &g, handle self) {
    // Objects restored from an older state have no look-ahead list and kept
    // the look-back as a plain row count.
    if (is_none(self.attr("look_ahead_fcolumns"))) return self.attr("lookback_win");
    return g["get_max_lookback"](self.attr("lookback_win"));
}

int64_t n_targets(handle self) { return (int64_t)length(self.attr("target_columns")); }

object reshape_to_targets(handle arr, handle self) {
    return numpy().attr("asarray")(arr).attr("reshape")(py_int(-1), py_int(n_targets(self)));
}

object zeros(const Globals &g, int64_t rows, int64_t cols) {
    return np_of(g).attr("zeros")(nb::make_tuple(rows, cols));
}

object concat_rows(const Globals &g, handle a, handle b) {
    return np_of(g).attr("concatenate")(nb::make_tuple(a, b));
}

object last_rows(handle X, int64_t n) {
    return slice(X, std::max<int64_t>(0, n_rows(X) - n), std::nullopt);
}

object new_target_row(const Globals &g, handle self, handle pred, int64_t cols) {
    object np = np_of(g);
    object row = zeros(g, 1, cols);
    np.attr("put")(row, self.attr("target_columns"),
                   np.attr("asarray")(pred, "dtype"_a = np.attr("float64")));
    return row;
}

// ---------------------------------------------------------------------------
// Core prediction

namespace {

// One row per input row, the rows without a prediction first (None).
object null_padded(const Globals &g, handle y_pred, int64_t n_in, int64_t num_predictions) {
    object np = np_of(g);
    const int64_t n_pred = n_rows(y_pred);
    int64_t pad_rows;
    object part = nb::borrow(y_pred);
    if (num_predictions > 0) {
        pad_rows = std::max<int64_t>(0, n_in - num_predictions);
        part = slice(y_pred, std::max<int64_t>(0, n_pred - num_predictions), std::nullopt);
    } else {
        pad_rows = std::max<int64_t>(0, n_in - n_pred);
    }
    nb::list shape;
    shape.append(py_int(pad_rows + n_rows(part)));
    if (ndim(y_pred) >= 2) shape.append(item(y_pred.attr("shape"), 1));
    object out = np.attr("empty")(builtin("tuple")(shape), "dtype"_a = builtin("object"));
    set_item(out, builtin("slice")(py_int(pad_rows), none()), part);
    return out;
}

}  // namespace

object core_predict(const Globals &g, handle self, handle X, int64_t num_predictions) {
    check_fitted(g, self);
    object np = np_of(g);
    const int64_t n_in = n_rows(X);
    object Xv = self.attr("_input_data_transformation")(X);
    object steps = call_steps(g, self);
    object Xt = item(transform_pass(steps, Xv, none()), 0);
    if (truthy(self.attr("multivariate_column_encoding")))
        Xt = self.attr("_multi_variate_col_encoder")(Xt);
    object y_pred = self.attr("estimator").attr("predict")(Xt);
    const int64_t pred_win = to_int64(self.attr("pred_win"));
    object first = item(steps, 0);
    const bool target_step = is_instance(first, g["TargetTransformer"]);
    if (pred_win == 1) {
        y_pred = reshape_to_targets(y_pred, self);
        if (target_step) y_pred = reshape_to_targets(first.attr("inverse_transform")(y_pred), self);
    } else if (target_step) {
        y_pred = first.attr("inverse_transform")(y_pred);
        bool regroup = is_per_target_step(g, first);
        if (!regroup && !is_none(self.attr("look_ahead_fcolumns")))
            regroup = is_instance(first, g["LocalizedFlattenX"]) ||
                      is_instance(first, g["DifferenceFlattenX"]);
        if (regroup) y_pred = regroup_rows(g, self, y_pred);
    }
    y_pred = self.attr("_output_data_transformation")(np.attr("asarray")(y_pred));
    y_pred = infinities_to_nan(y_pred);
    if (pred_win != 1) return y_pred;
    return null_padded(g, y_pred, n_in, num_predictions);
}

object predict_sliding_window(handle self, handle X) {
    return reshape_to_targets(self.attr("_predict")(X), self);
}

// ---------------------------------------------------------------------------
// Forecast

object add_exogenous(const Globals &g, handle self, handle X, handle exogenous) {
    object np = np_of(g);
    object ex = nb::borrow(exogenous);
    if (ndim(ex) == 1) ex = ex.attr("reshape")(n_rows(ex), 1);
    const int64_t pred_win = to_int64(self.attr("pred_win"));
    object la = self.attr("look_ahead_fcolumns");
    check_assert(n_rows(ex) == pred_win,
                 "number of rows in exogenous cols should match with pred win.");
    check_assert(n_cols(ex) == (int64_t)length(la), "exogenous cols not in proper format.");
    object block = np.attr("full")(nb::make_tuple(pred_win, n_cols(X)), np.attr("nan"));
    int64_t i = 0;
    for (handle c : la) {
        set_item(block, nb::make_tuple(all_rows(), c), item(ex, nb::make_tuple(all_rows(), py_int(i))));
        ++i;
    }
    return np.attr("vstack")(nb::make_tuple(X, block));
}

object recursive_predict(const Globals &g, handle self, handle X_in) {
    object X = nb::borrow(X_in);
    const int64_t max_lb = to_int64(g["get_max_lookback"](self.attr("lookback_win")));
    // Inside the recursive multi-step sliding-window prediction: one step.
    if (has_attr_safe(self, "is_recursive_multi_step_sliding") &&
        eq(self.attr("is_recursive_multi_step_sliding"), nb::bool_(true)))
        return slice(self.attr("predict_sliding_window")(X), max_lb, std::nullopt);
    const int64_t steps = to_int64(self.attr("multistep_prediction_win"));
    if (auto fast = linear_recursive_forecast(g, self, X, max_lb, steps)) return *fast;
    const int64_t pred_win = to_int64(self.attr("pred_win"));
    nb::list preds;
    for (int64_t s = 0; s < steps; ++s) {
        object pred = slice(self.attr("predict_sliding_window")(X), max_lb, std::nullopt);
        const int64_t cols = n_cols(X);
        X = slice(X, 1, max_lb);
        X = concat_rows(g, X, new_target_row(g, self, pred, cols));
        X = concat_rows(g, X, zeros(g, pred_win, cols));
        preds.append(pred);
    }
    object np = np_of(g);
    if (length(preds) == 0) return np.attr("empty")(nb::make_tuple(0, n_targets(self)));
    return reshape_to_targets(np.attr("concatenate")(preds).attr("ravel")(), self);
}

namespace {

// Whether the ndarray X holds float64 values in the machine's byte order in
// one dimension, or in two with at least one column (read from its buffer).
bool plain_f64_table(handle X) {
    Py_buffer buf;
    if (PyObject_GetBuffer(X.ptr(), &buf, PyBUF_STRIDES | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return false;
    }
    const bool ok = buf.format && std::strcmp(buf.format, "d") == 0 &&
                    (buf.ndim == 1 || (buf.ndim == 2 && buf.shape[1] >= 1));
    PyBuffer_Release(&buf);
    return ok;
}

}  // namespace

// Plain float64 tables as they are, anything else through the array check.
object checked_table(const Globals &g, handle X_in) {
    object np = np_of(g);
    object X = nb::borrow(X_in);
    // A matrix object is taken as the plain array it holds, as the array
    // check of older releases did (newer ones refuse it).
    if (is_instance(X, np.attr("matrix"))) X = np.attr("asarray")(X);
    // A plain float64 table of one or two dimensions is taken as it is,
    // exactly what the array check would hand back; subclasses (masked
    // arrays and the like) go through the check.
    const bool ready = Py_IS_TYPE(X.ptr(), (PyTypeObject *)np.attr("ndarray").ptr()) &&
                       plain_f64_table(X);
    if (!ready) {
        g["check_table"](X, "one_dimensional"_a = none());
        X = g["check_array"](X, "dtype"_a = np.attr("float64"), "ensure_all_finite"_a = false,
                             "ensure_2d"_a = false, "ensure_min_samples"_a = 0);
    }
    // A one-dimensional table gets the array check's own error.
    if (ndim(X) != 2)
        g["check_array"](X, "dtype"_a = np.attr("float64"), "ensure_all_finite"_a = false,
                         "ensure_min_samples"_a = 0);
    // X is a float64 array here: its values are scanned in place.
    View v = view(X);
    const double *x = v.f64();
    const Py_ssize_t n = v.size();
    for (Py_ssize_t i = 0; i < n; ++i)
        if (std::isnan(x[i])) raise_message(g, Exception(), "KORVEXTSLIBS0067E");
    return X;
}

namespace {

// The last look-back rows of X, followed by the future rows: the look-ahead
// values (given, or the stored means) or zero placeholders.
object forecast_input(const Globals &g, handle self, handle X_in, handle support,
                      int64_t max_lb) {
    object np = np_of(g);
    object X = nb::borrow(X_in);
    const int64_t pred_win = to_int64(self.attr("pred_win"));
    const bool recursive = str_eq(self.attr("multistep_prediction_strategy"), "recursive");
    const int64_t msw = to_int64(self.attr("multistep_prediction_win"));
    object la = self.attr("look_ahead_fcolumns");
    if (!is_none(la) && length(la) > 0) {
        X = self.attr("_add_exogenous_to_X")(
            X, !is_none(support) ? nb::borrow(support) : object(self.attr("look_ahead_mean")));
        X = np.attr("array")(last_rows(X, max_lb + pred_win));
        set_item(X, np.attr("isnan")(X), nb::float_(0.0));
        return X;
    }
    X = last_rows(X, max_lb);
    if (pred_win > 0) {
        // A one-shot forecast of a multi-step window needs the whole horizon
        // as placeholder rows to form the final window.
        int64_t P = recursive ? pred_win : msw;
        if (!recursive && msw == 1 && pred_win > 1) P = pred_win;
        X = concat_rows(g, X, zeros(g, P, n_cols(X)));
    }
    return X;
}

}  // namespace

object predict(const Globals &g, handle self, handle X_in, handle supporting_features,
               handle prediction_type) {
    check_fitted(g, self);
    object np = np_of(g);
    object X = nb::borrow(X_in), support = nb::borrow(supporting_features);
    if (is_instance(support, np.attr("matrix")))
        support = np.attr("squeeze")(np.attr("asarray")(support));
    object max_lb_obj = max_lookback_of(g, self);
    const int64_t max_lb = to_int64(max_lb_obj);
    if (!is_none(X)) X = checked_table(g, X);
    const int64_t pred_win = to_int64(self.attr("pred_win"));
    if (!is_none(prediction_type)) {
        object lower = prediction_type.attr("lower")();
        object score = g["Score"];
        if (eq(lower, score.attr("PREDICT_SLIDING_WINDOW"))) {
            if (pred_win == 1) return self.attr("predict_sliding_window")(X);
            if (pred_win > 1) return self.attr("predict_multi_step_sliding_window")(X);
            raise_message(g, Exception(), "KORVEXTSLIBS0046E", {nb::borrow(prediction_type)});
        }
        if (!eq(lower, score.attr("PREDICT_FORECAST")))
            raise_message(g, Exception(), "KORVEXTSLIBS0046E", {nb::borrow(prediction_type)});
    }
    if (auto fast = direct_linear_forecast(g, self, X, max_lb)) return *fast;
    if (truthy(self.attr("store_lookback_history")))
        X = self.attr("_add_lookback_history_to_X")(X);
    else if (is_none(X))
        raise_message(g, TypeError(), "KORVEXTSLIBS1405E");
    const int64_t rows = n_rows(X);
    if (rows - max_lb < 0)
        raise_message(g, Exception(), "KORVEXTSLIBS0047E",
                      {builtin("format")(max_lb_obj), builtin("format")(py_int(rows))});
    X = forecast_input(g, self, X, support, max_lb);
    const bool recursive = str_eq(self.attr("multistep_prediction_strategy"), "recursive");
    const int64_t msw = to_int64(self.attr("multistep_prediction_win"));
    if (msw == 1) {
        object y_pred = self.attr("predict_sliding_window")(X);
        if (pred_win > 1) return last_rows(y_pred, pred_win);
        return slice(y_pred, pred_win == 0 ? max_lb - 1 : max_lb, std::nullopt);
    }
    if (pred_win == 1 && recursive) return self.attr("_recursive_predict_helper")(X);
    return reshape_to_targets(self.attr("predict_multi_step_sliding_window")(X), self);
}

// ---------------------------------------------------------------------------
// Multi-step sliding-window prediction

object recursive_multi_step(const Globals &g, handle self, handle X) {
    object max_lb_obj = max_lookback_of(g, self);
    const int64_t max_lb = to_int64(max_lb_obj);
    if (n_rows(X) != max_lb)
        raise_message(g, Exception(), "KORVEXTSLIBS0048E",
                      {nb::str(max_lb_obj), nb::str(py_int(n_rows(X)))});
    if (to_int64(self.attr("pred_win")) != 1) raise_message(g, Exception(), "KORVEXTSLIBS0049E");
    const int64_t msw = to_int64(self.attr("multistep_prediction_win"));
    if (msw == 1) return self.attr("predict")(X);
    if (!eq(builtin("list")(self.attr("feature_columns")),
            builtin("list")(self.attr("target_columns"))))
        raise_message(g, Exception(), "KORVEXTSLIBS0050E");
    object np = np_of(g);
    if (msw < 1) return np.attr("empty")(nb::make_tuple(0, n_targets(self)));
    object tmp = np.attr("array")(X);
    nb::list all;
    for (int64_t s = 0; s < msw; ++s) {
        object step = self.attr("predict")(tmp);
        object row = new_target_row(g, self, step, n_cols(tmp));
        tmp = concat_rows(g, slice(tmp, 1, std::nullopt), row);
        all.append(step);
    }
    return np.attr("concatenate")(all, "axis"_a = 0);
}

object parallel_multi_step_sliding_window(const Globals &g, handle self, handle X) {
    const int64_t max_lb = to_int64(max_lookback_of(g, self));
    const int64_t msw = to_int64(self.attr("multistep_prediction_win"));
    const int64_t rows = n_rows(X);
    object job = g["delayed"](self.attr("predit_recursive_multi_step"));
    nb::list jobs;
    for (int64_t i = max_lb; i <= rows - msw; ++i) jobs.append(job(slice(X, i - max_lb, i)));
    // One job per window in worker processes; a single-processor machine
    // runs the jobs in this process.
    int64_t n_jobs = to_int64(g["cpu_count"]()) - 1;
    n_jobs = std::max<int64_t>(1, std::min<int64_t>(n_jobs, (int64_t)length(jobs)));
    object results = g["Parallel"]("n_jobs"_a = n_jobs)(jobs);
    nb::list vectors;
    object np = np_of(g);
    for (handle r : results) vectors.append(np.attr("asarray")(r).attr("ravel")());
    return g["pd"].attr("DataFrame")(vectors).attr("to_numpy")();
}

object multioutput_multi_step_sliding_window(handle self, handle X) {
    return reshape_to_targets(self.attr("_predict")(X), self);
}

object predict_multi_step_sliding_window(const Globals &g, handle self, handle X) {
    const int64_t max_lb = to_int64(max_lookback_of(g, self));
    object strategy = self.attr("multistep_prediction_strategy");
    if (max_lb > 0 && str_eq(strategy, "recursive")) {
        // The jobs run on a per-call copy that is marked as inside this
        // prediction (one step per recursive forecast); the estimator itself
        // stays unmarked for other callers.
        object worker = g["copy"].attr("copy")(self);
        worker.attr("is_recursive_multi_step_sliding") = nb::bool_(true);
        self.attr("is_recursive_multi_step_sliding") = nb::bool_(false);
        object res = worker.attr("_use_parallel_version_of_multi_step_sliding_window")(X);
        return reshape_to_targets(res, self);
    }
    if (max_lb > 0 && str_eq(strategy, "multioutput"))
        return self.attr("_use_multioutput_version_of_multi_step_sliding_window")(X);
    raise_message(g, Exception(), "KORVEXTSLIBS0051E");
}

}  // namespace quill
