// Fitting and prediction of the multivariate trend-to-residual forecaster.
//
// The per-target model at position k of `trained_models` belongs to entry k of
// `target_columns` and always sees its target column followed by the exogenous
// columns. A call stores nothing on the forecaster but `ret_ans`, the per-target
// results of the last sliding-window prediction, assigned once that call's
// answer is assembled; so a fitted forecaster may serve predictions from several
// threads at once, each call returning its own answer.
#include "MKavoForecaster_parts.hpp"

namespace mkavo {

using namespace nb::literals;

object exogenous_cols(handle self) {
    object targets = self.attr("target_columns");
    nb::list out;
    for (handle f : self.attr("feature_columns"))
        if (!PySequence_Contains(targets.ptr(), f.ptr())) out.append(f);
    return out;
}

namespace {

object exogenous_or_none(handle self) {
    if (is_none(self.attr("feature_columns"))) return nb::list();
    return exogenous_cols(self);
}

object np_of() { return numpy(); }

// Per-target forecaster built from the current settings: its target in column
// 0, the exogenous series in columns 1..n.
object new_model(const Globals &g, handle self, Py_ssize_t n_exogenous) {
    nb::list features;
    for (Py_ssize_t i = 0; i <= n_exogenous; ++i) features.append(nb::int_(i));
    object look = self.attr("lookback_window_");
    if (truthy(self.attr("is_auto_lookback_win_"))) look = nb::str("auto");
    return g["KavoForecaster"]("trend"_a = self.attr("trend"),
                               "target_columns"_a = list_of({nb::int_(0)}),
                               "feature_columns"_a = features, "residual"_a = self.attr("residual"),
                               "lookback_win"_a = look,
                               "prediction_win"_a = self.attr("prediction_win"));
}

// The models in hand fit the current configuration: one per target, each
// with the settings a new one would get.
bool models_match(handle self, const std::vector<object> &fresh) {
    object models = self.attr("trained_models");
    if (length(models) != (Py_ssize_t)fresh.size()) return false;
    const char *keys[] = {"trend", "residual", "lookback_win", "prediction_win",
                          "feature_columns", "target_columns"};
    for (size_t k = 0; k < fresh.size(); ++k) {
        object have = item(models, (int64_t)k);
        for (const char *key : keys)
            if (!eq(have.attr(key), fresh[k].attr(key))) return false;
    }
    return true;
}

// X as a float64 table, after the package's shared check has refused what is not
// a table of numbers. A training table (two dimensions required) must also hold
// every listed column; at prediction a missing column is reported per target
// (KORVEXTSLIBS0055E).
object as_table(const Globals &g, handle self, handle X, bool ensure_2d) {
    g["check_table"](X, "one_dimensional"_a = none());
    object table = g["check_array"](X, "dtype"_a = np_of().attr("float64"),
                                    "ensure_all_finite"_a = false, "ensure_2d"_a = ensure_2d,
                                    "ensure_min_samples"_a = 0);
    if (ensure_2d) {
        object width = item(table.attr("shape"), 1);
        g["check_columns"](self.attr("target_columns"), width, "target_columns");
        if (!is_none(self.attr("feature_columns")))
            g["check_columns"](self.attr("feature_columns"), width, "feature_columns");
    }
    return table;
}

object joined(handle self, const std::vector<object> &parts) {
    nb::list cols;
    for (const object &p : parts) cols.append(np_of().attr("asarray")(p).attr("reshape")(-1, 1));
    object out = np_of().attr("hstack")(cols);
    return out.attr("reshape")(-1, length(self.attr("target_columns")));
}

object predict_kwargs(handle self, handle supporting) {
    nb::dict kw;
    if (!is_none(self.attr("feature_columns"))) kw["supporting_features"] = supporting;
    return kw;
}

object run_parallel(const Globals &g, handle self, handle tasks) {
    return g["Parallel"]("n_jobs"_a = self.attr("n_jobs"))(tasks);
}

// NaN only counts in the columns the per-target models read.
void check_missing(const Globals &g, handle self, handle X) {
    object np = np_of();
    object used = nb::borrow(X);
    if (length(X.attr("shape")) == 2) {
        nb::list cols;
        for (handle t : self.attr("target_columns")) cols.append(t);
        for (handle e : exogenous_or_none(self)) cols.append(e);
        Py_ssize_t width = nb::cast<Py_ssize_t>(X.attr("shape")[1]);
        bool inside = true;
        for (handle c : cols) {
            int64_t i = to_int64(c);
            inside = inside && i < width && i >= -width;
        }
        if (inside) used = columns_of(X, cols);
    }
    if (to_int64(np.attr("count_nonzero")(np.attr("isnan")(used))) > 0)
        raise_message(g, Exception(), "KORVEXTSLIBS0067E");
}

}  // namespace

object column_list(handle target, handle exogenous) {
    nb::list cols;
    cols.append(target);
    for (handle e : exogenous) cols.append(e);
    return cols;
}

object columns_of(handle X, handle cols) {
    return item(X, nb::make_tuple(builtin("slice")(none()), cols));
}

void require_fitted(const Globals &g, handle self) {
    Py_ssize_t models = length(self.attr("trained_models"));
    if (models == 0)
        raise(g["NotFittedError"],
              "This MKavoForecaster instance is not fitted yet. Call 'fit' with appropriate "
              "arguments before using this estimator.");
    Py_ssize_t targets = length(self.attr("target_columns"));
    if (models != targets)
        raise_message(g, g["NotFittedError"], "KORVEXTSLIBS0441E",
                      {nb::int_(models), nb::int_(targets)});
}

void raise_with_context(const Globals &g, handle kind, const char *id,
                        std::vector<object> fill_ins, handle caught) {
    object exc = kind(message(g, id, std::move(fill_ins)));
    PyException_SetContext(exc.ptr(), nb::borrow(caught).release().ptr());
    PyErr_SetObject(kind.ptr(), exc.ptr());
    throw nb::python_error();
}

// ---------------------------------------------------------------------------
// Fitting

object fit_single_model(handle self, handle X, handle idx, handle cols) {
    object model = item(self.attr("trained_models"), idx);
    model.attr("fit")(columns_of(X, cols));
    return model;
}

void sequential_fit(const Globals &, handle self, handle X) {
    object exo = exogenous_or_none(self);
    object models = self.attr("trained_models");
    int64_t k = 0;
    for (handle t : self.attr("target_columns"))
        item(models, k++).attr("fit")(columns_of(X, column_list(t, exo)));
}

void parallel_fit(const Globals &g, handle self, handle X) {
    object exo = exogenous_or_none(self);
    object body = g["delayed"](g["_run_model"]);
    object models = self.attr("trained_models");
    nb::list tasks;
    int64_t k = 0;
    // A task carries an unfitted copy of its model and its own columns only.
    for (handle t : self.attr("target_columns"))
        tasks.append(body(g["clone"](item(models, k++)), "fit", columns_of(X, column_list(t, exo))));
    // The list is replaced only once every task has succeeded.
    self.attr("trained_models") = builtin("list")(run_parallel(g, self, tasks));
}

object fit(const Globals &g, handle self, handle X_in) {
    object X = as_table(g, self, X_in, true);
    Py_ssize_t T = length(self.attr("target_columns"));
    if (T == 0) raise_message(g, ValueError(), "KORVEXTSLIBS0440E");
    if (!is_none(self.attr("feature_columns"))) self.attr("_check_meta_data")();
    Py_ssize_t n_exo = length(exogenous_or_none(self));
    std::vector<object> fresh;
    for (Py_ssize_t k = 0; k < T; ++k) fresh.push_back(new_model(g, self, n_exo));
    // Models built for another configuration (other targets, settings changed
    // through set_params or _adjust_indices) are replaced.
    if (!models_match(self, fresh)) self.attr("trained_models") = list_of(fresh);
    if (to_int64(self.attr("n_jobs")) > 1)
        parallel_fit(g, self, X);
    else
        sequential_fit(g, self, X);
    self.attr("n_features_in_") = X.attr("shape")[1];
    return nb::borrow(self);
}

// ---------------------------------------------------------------------------
// Forecasts

object predict_one(handle self, handle X, handle idx, handle cols, handle supporting) {
    object model = item(self.attr("trained_models"), idx);
    nb::dict kw = nb::borrow<nb::dict>(predict_kwargs(self, supporting));
    if (is_none(X)) return model.attr("predict")(**kw);
    return model.attr("predict")("X"_a = columns_of(X, cols), **kw);
}

object sequential_predict(const Globals &g, handle self, handle X, handle supporting) {
    object exo = exogenous_or_none(self);
    std::vector<object> parts;
    int64_t k = 0;
    for (handle t : self.attr("target_columns")) {
        object idx = nb::int_(k++);
        if (is_none(X)) {
            parts.push_back(predict_one(self, X, idx, column_list(t, exo), supporting));
            continue;
        }
        try {
            parts.push_back(predict_one(self, X, idx, column_list(t, exo), supporting));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
            // Before fit there is no model to look up: a NotFittedError, which
            // is an Exception too, carries the text.
            const bool unfitted = length(self.attr("trained_models")) == 0;
            raise_with_context(g, unfitted ? g["NotFittedError"] : nb::borrow(Exception()),
                               "KORVEXTSLIBS0055E", {nb::str(e.value())}, e.value());
        }
    }
    return joined(self, parts);
}

object parallel_predict(const Globals &g, handle self, handle X, handle supporting) {
    object exo = exogenous_or_none(self);
    object body = g["delayed"](g["_run_model"]);
    object models = self.attr("trained_models");
    nb::dict kw = nb::borrow<nb::dict>(predict_kwargs(self, supporting));
    nb::list tasks;
    int64_t k = 0;
    for (handle t : self.attr("target_columns")) {
        object model = item(models, k++);
        if (is_none(X))
            tasks.append(body(model, "predict", **kw));
        else
            tasks.append(body(model, "predict", "X"_a = columns_of(X, column_list(t, exo)), **kw));
    }
    std::vector<object> parts;
    for (handle p : run_parallel(g, self, tasks)) parts.push_back(nb::borrow(p));
    return joined(self, parts);
}

object predict(const Globals &g, handle self, handle X_in, handle supporting, handle type) {
    // The forecast of given rows in the calling process reports a missing
    // model per target (KORVEXTSLIBS0055E); every other road is refused here.
    const bool sequential_rows = !is_none(X_in) && to_int64(self.attr("n_jobs")) <= 1 &&
                                 (is_none(type) || (is_str(type) && eq(type.attr("lower")(),
                                                      g["Score"].attr("PREDICT_FORECAST"))));
    if (!sequential_rows || length(self.attr("trained_models")) > 0) require_fitted(g, self);
    object X = nb::borrow(X_in);
    if (!is_none(X)) {
        X = as_table(g, self, X, false);
        check_missing(g, self, X);
    }
    if (!is_none(type)) {
        object lower = type.attr("lower")();
        if (eq(lower, g["Score"].attr("PREDICT_SLIDING_WINDOW"))) {
            object win = self.attr("prediction_win");
            if (eq(win, nb::int_(1))) return self.attr("predict_sliding_window")(X);
            if (lt(nb::int_(1), win)) return self.attr("predict_multi_step_sliding_window")(X, win);
            raise_message(g, Exception(), "KORVEXTSLIBS0046E", {nb::borrow(type)});
        }
        if (!eq(lower, g["Score"].attr("PREDICT_FORECAST")))
            raise_message(g, Exception(), "KORVEXTSLIBS0046E", {nb::borrow(type)});
    }
    if (to_int64(self.attr("n_jobs")) > 1) return parallel_predict(g, self, X, supporting);
    return sequential_predict(g, self, X, supporting);
}

// ---------------------------------------------------------------------------
// Sliding windows (always through joblib, also with one job)

namespace {

object sliding_results(const Globals &g, handle self, handle X, const char *method,
                       handle win) {
    require_fitted(g, self);
    if (is_none(X)) raise_message(g, ValueError(), "KORVEXTSLIBS0442E");
    object exo = exogenous_or_none(self);
    object body = g["delayed"](g["_run_model"]);
    object models = self.attr("trained_models");
    nb::list tasks;
    int64_t k = 0;
    for (handle t : self.attr("target_columns")) {
        object cols = columns_of(X, column_list(t, exo));
        object model = item(models, k++);
        if (is_none(win))
            tasks.append(body(model, method, cols));
        else
            tasks.append(body(model, method, cols, win));
    }
    return builtin("list")(run_parallel(g, self, tasks));
}

}  // namespace

// One column per target, one row per row of X. `ret_ans` is given the
// per-target results of this call once the answer is assembled.
object parallel_predict_sliding_window(const Globals &g, handle self, handle X) {
    object parts = sliding_results(g, self, X, "predict_sliding_window", none());
    nb::list cols;
    for (handle p : parts) cols.append(np_of().attr("asarray")(p).attr("reshape")(-1));
    object out = np_of().attr("column_stack")(cols);
    self.attr("ret_ans") = parts;
    return out;
}

// One row per window; the targets of step 1, then those of step 2, and so on:
// element [r, k * T + t] is target t's forecast k + 1 steps after window r.
object parallel_predict_multi_step_sliding_window(const Globals &g, handle self, handle X,
                                                  handle win) {
    if (!lt(nb::int_(1), win)) raise_message(g, ValueError(), "KORVEXTSLIBS0443E", {nb::borrow(win)});
    object parts = sliding_results(g, self, X, "predict_multi_step_sliding_window", win);
    nb::list blocks;
    for (handle p : parts)
        blocks.append(np_of().attr("asarray")(p, "dtype"_a = np_of().attr("float64"))
                          .attr("reshape")(-1, win));
    object stacked = np_of().attr("stack")(blocks, "axis"_a = -1);
    object shape = stacked.attr("shape");
    const int64_t width = to_int64(shape[1]) * to_int64(shape[2]);
    object out = stacked.attr("reshape")(shape[0], nb::int_(width));
    self.attr("ret_ans") = parts;
    return out;
}

object predict_sliding_window(handle self, handle X) {
    return self.attr("_parallel_predict_sliding_window")(X).attr("reshape")(
        -1, length(self.attr("trained_models")));
}

// (m, P * T) -> P consecutive rows per window, one column per target.
object predict_multi_step_sliding_window(handle self, handle X, handle win) {
    return self.attr("_parallel_predict_multi_step_sliding_window")(X, win).attr("reshape")(
        -1, length(self.attr("trained_models")));
}

// ---------------------------------------------------------------------------
// Intervals

object predict_proba_one(handle self, handle X, handle idx, handle cols) {
    object model = item(self.attr("trained_models"), idx);
    if (is_none(X)) return model.attr("predict_interval")();
    return model.attr("predict_interval")(columns_of(X, cols));
}

object predict_proba(const Globals &g, handle self, handle X, bool parallel) {
    require_fitted(g, self);
    object exo = exogenous_or_none(self);
    nb::list parts;
    int64_t k = 0;
    if (parallel) {
        object body = g["delayed"](g["_run_model"]);
        object models = self.attr("trained_models");
        nb::list tasks;
        for (handle t : self.attr("target_columns")) {
            object model = item(models, k++);
            if (is_none(X))
                tasks.append(body(model, "predict_interval"));
            else
                tasks.append(body(model, "predict_interval", columns_of(X, column_list(t, exo))));
        }
        parts = nb::borrow<nb::list>(builtin("list")(run_parallel(g, self, tasks)));
    } else {
        for (handle t : self.attr("target_columns"))
            parts.append(predict_proba_one(self, X, nb::int_(k++), column_list(t, exo)));
    }
    nb::list shaped;
    for (handle p : parts) shaped.append(np_of().attr("asarray")(p).attr("reshape")(-1, 2));
    return np_of().attr("stack")(shaped, "axis"_a = 1);
}

}  // namespace mkavo
