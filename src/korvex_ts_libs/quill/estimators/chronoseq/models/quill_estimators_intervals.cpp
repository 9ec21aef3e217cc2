// Prediction intervals of QuillTimeSeriesEstimator: the lower and upper
// bounds of the auto-ensemble regressor over the sliding windows of a table,
// mapped back through the inverse transforms, and their recursive form that
// feeds the point forecast back for several steps.
#include "quill_estimators_parts.hpp"

namespace quill {

object recursive_predict_proba(const Globals &g, handle self, handle X_in) {
    object np = np_of(g);
    object X = nb::borrow(X_in);
    const int64_t max_lb = to_int64(max_lookback_of(g, self));
    object predictions = reshape_to_targets(self.attr("predict")(X), self);
    const int64_t msw = to_int64(self.attr("multistep_prediction_win"));
    object probs;
    for (int64_t s = 0; s < msw; ++s) {
        if (s == 0) {
            probs = self.attr("predict_proba")(X);
            continue;
        }
        if (!(to_int64(self.attr("recursive_cnt")) > 0)) continue;
        object pred = item(predictions, s - 1);
        const int64_t cols = n_cols(X);
        X = slice(X, 1, max_lb);
        X = concat_rows(g, X, new_target_row(g, self, pred, cols));
        probs = np.attr("concatenate")(nb::make_tuple(probs, self.attr("predict_proba")(X)));
    }
    if (!probs.is_valid()) return np.attr("empty")(nb::make_tuple(0, n_targets(self), 2));
    return probs;
}

namespace {

// Placeholder rows after X for one interval call; false when the recursive
// strategy takes over the whole call (the outermost recursive call).
struct Placeholders {
    bool recursive_call = false;
    int64_t rows = 0;
};

Placeholders interval_placeholders(handle self, int64_t pred_win) {
    Placeholders p;
    if (str_eq(self.attr("multistep_prediction_strategy"), "recursive")) {
        if (has_attr_safe(self, "recursive_cnt")) {
            self.attr("recursive_cnt") = self.attr("recursive_cnt") - py_int(1);
            p.rows = pred_win;
        } else {
            p.recursive_call = true;
        }
        return p;
    }
    // As in predict: a multi-step window with the default prediction window
    // needs the whole horizon of placeholders.
    p.rows = to_int64(self.attr("multistep_prediction_win"));
    if (p.rows == 1 && pred_win > 1) p.rows = pred_win;
    return p;
}

// The recursive interval forecast. Its step counter lives on a per-call copy
// of the estimator, which the nested calls run on; the estimator itself
// never holds it, so other callers are not mistaken for nested calls.
object run_recursive_intervals(const Globals &g, handle self, handle X) {
    object worker = g["copy"].attr("copy")(self);
    worker.attr("recursive_cnt") = worker.attr("multistep_prediction_win");
    return worker.attr("_recursive_predict_proba_helper")(X);
}

// Bounds of the regressor mapped back to the series scale: (lower, upper).
std::pair<object, object> bounds_to_series(const Globals &g, handle self, handle est, handle Xt,
                                           handle first, int64_t pred_win) {
    object np = np_of(g);
    object bounds = np.attr("transpose")(est.attr("predict_proba")(Xt));
    object lower = item(bounds, 0), upper = item(bounds, 1);
    const bool target_step = is_instance(first, g["TargetTransformer"]);
    if (pred_win > 1 && target_step) {
        lower = first.attr("inverse_transform")(lower);
        upper = first.attr("inverse_transform")(upper);
        if (is_per_target_step(g, first)) {
            lower = self.attr("_transformer_helper")(lower);
            upper = self.attr("_transformer_helper")(upper);
        }
    } else if (pred_win <= 1) {
        if (n_targets(self) == 1 && ndim(lower) == 1) {
            lower = lower.attr("reshape")(-1, 1);
            upper = upper.attr("reshape")(-1, 1);
        }
        if (target_step) {
            lower = reshape_to_targets(first.attr("inverse_transform")(lower), self);
            upper = reshape_to_targets(first.attr("inverse_transform")(upper), self);
        }
    }
    return {self.attr("_output_data_transformation")(lower),
            self.attr("_output_data_transformation")(upper)};
}

}  // namespace

object predict_proba(const Globals &g, handle self, handle X_in) {
    g["check_is_fitted"](self);
    object np = np_of(g);
    object X = checked_table(g, X_in);
    object est = self.attr("estimator");
    if (!is_instance(est, g["EnsembleRegressor"])) raise_message(g, Exception(), "KORVEXTSLIBS0053E");
    const int64_t pred_win = to_int64(self.attr("pred_win"));
    if (pred_win > 0) {
        Placeholders p = interval_placeholders(self, pred_win);
        if (p.recursive_call) return run_recursive_intervals(g, self, X);
        X = concat_rows(g, X, zeros(g, p.rows, n_cols(X)));
    }
    X = self.attr("_input_data_transformation")(X);
    object steps = call_steps(g, self);
    object Xt = item(transform_pass(steps, X, none()), 0);
    // The regressor sees the window rows in the layout it was fitted on.
    if (truthy(self.attr("multivariate_column_encoding")))
        Xt = self.attr("_multi_variate_col_encoder")(Xt);
    try {
        auto [lower, upper] = bounds_to_series(g, self, est, Xt, item(steps, 0), pred_win);
        nb::list pair;
        pair.append(lower);
        pair.append(upper);
        return np.attr("transpose")(np.attr("array")(pair));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_message(g, Exception(), "KORVEXTSLIBS0052E");
    }
}

}  // namespace quill
