// The recursive forecast of a one-step Flatten model whose regressor is an
// affine map (a plain scikit-learn linear model, or the ensemble regressor
// when its whole blend is linear): the steps run in the linear-recursion
// kernel instead of one full prediction call per step. Anything the kernel
// does not reproduce exactly falls back to the step-by-step forecast.
#include "quill_estimators_parts.hpp"

#include <kvx/kernels/linear_recursion.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quill {

namespace {

struct AffineMap {
    std::vector<double> coef;       // outputs x features, row-major
    std::vector<double> intercept;  // outputs
    int64_t outputs = 0, features = 0;
};

// scikit-learn's linear models whose predict is X @ coef_.T + intercept_;
// only these exact classes (a subclass may predict otherwise).
bool is_plain_linear_model(handle est) {
    PyTypeObject *type = Py_TYPE(est.ptr());
    // A class of that module exists only once the module is loaded; its
    // classes are compared by name first (a heap type's tp_name is its own).
    const char *own = type->tp_name;
    const char *match = nullptr;
    for (const char *name : {"LinearRegression", "Ridge", "RidgeCV", "Lasso", "LassoCV",
                             "ElasticNet", "ElasticNetCV"})
        if (std::strcmp(own, name) == 0) match = name;
    if (!match) return false;
    object lm = nb::steal(PyImport_GetModule(nb::str("sklearn.linear_model").ptr()));
    if (!lm.is_valid()) {
        if (PyErr_Occurred()) rethrow();
        return false;
    }
    return lm.attr(match).is((PyObject *)type);
}

// coef (outputs x features, or features for one output) and intercept
// (outputs values, or one for all) as an AffineMap; std::nullopt for shapes
// predict would not broadcast the same way.
// A C-contiguous float64 view of `a`: a float64 ndarray as it is, anything
// else through numpy's conversion.
View f64_view(handle a) {
    if (is_ndarray(a)) {
        View v = view(a);
        if (v.format == "d") return v;
    }
    return view(as_f64(a));
}

std::optional<AffineMap> make_map(handle coef_in, handle intercept_in, bool features_first) {
    View cv = f64_view(coef_in), bv = f64_view(intercept_in);
    AffineMap m;
    if (cv.shape.size() == 1) {
        m.outputs = 1;
        m.features = cv.shape[0];
    } else if (cv.shape.size() == 2) {
        m.outputs = features_first ? cv.shape[1] : cv.shape[0];
        m.features = features_first ? cv.shape[0] : cv.shape[1];
    } else {
        return std::nullopt;
    }
    m.coef.resize((size_t)(m.outputs * m.features));
    for (int64_t t = 0; t < m.outputs; ++t)
        for (int64_t j = 0; j < m.features; ++j)
            m.coef[(size_t)(t * m.features + j)] =
                cv.f64()[features_first && cv.shape.size() == 2 ? j * m.outputs + t
                                                                : t * m.features + j];
    const Py_ssize_t n_b = bv.size();
    if (n_b != 1 && n_b != m.outputs) return std::nullopt;
    for (int64_t t = 0; t < m.outputs; ++t) m.intercept.push_back(bv.f64()[n_b == 1 ? 0 : t]);
    return m;
}

std::optional<AffineMap> affine_map(const Globals &g, handle est) {
    handle type = (PyObject *)Py_TYPE(est.ptr());
    if (type.is(g["EnsembleRegressor"])) {
        object lm = est.attr("linear_map")();
        if (is_none(lm)) return std::nullopt;
        auto [coef, intercept] = unpack<2>(lm);
        // The ensemble's map is features x outputs.
        return make_map(coef, intercept, true);
    }
    if (!is_plain_linear_model(est)) return std::nullopt;
    StateReader model(est, true);
    if (!model.has("coef_") || !model.has("intercept_")) return std::nullopt;
    auto m = make_map(model("coef_"), model("intercept_"), false);
    if (m && model.has("n_features_in_") && to_int64(model("n_features_in_")) != m->features)
        return std::nullopt;
    return m;
}

// Where each value of the window row comes from, as (window row, column):
// the Flatten step cuts its row from a table whose cells hold their own
// position (row * cols + col), so the layout is exactly the step's own.
struct Layout {
    std::vector<int64_t> row, col;
};

std::optional<Layout> probed_layout(handle step, int64_t rows, int64_t cols) {
    auto [probe, pv] = empty_f64({(Py_ssize_t)(rows + 1), (Py_ssize_t)cols});
    for (int64_t i = 0; i < (rows + 1) * cols; ++i) pv.f64()[i] = (double)i;
    object xt;
    try {
        xt = item(transform_pass(nb::make_tuple(step), probe, none()), 0);
    } catch (nb::python_error &) {
        return std::nullopt;  // the step-by-step forecast reports it
    }
    if (!is_ndarray(xt) || ndim(xt) != 2 || n_rows(xt) != 1) return std::nullopt;
    object values = as_f64(xt);
    View v = view(values);
    Layout out;
    for (Py_ssize_t j = 0; j < v.size(); ++j) {
        const double x = v.f64()[j];
        if (!(x >= 0.0) || x >= (double)(rows * cols) || x != std::floor(x)) return std::nullopt;
        const int64_t k = (int64_t)x;
        out.row.push_back(k / cols);
        out.col.push_back(k % cols);
    }
    return out;
}

// The layout of a Flatten step over the whole window (one look-back for all
// features, nothing skipped, no look-ahead columns) is row-major over the
// window rows and the feature columns; any other setting is probed.
std::optional<Layout> window_layout(handle step, int64_t rows, int64_t cols) {
    StateReader st(step, true);  // an exact Flatten
    object lookback = st("lookback_win");
    const bool whole_window =
        PyLong_CheckExact(lookback.ptr()) && to_int64(lookback) == rows &&
        st.has("skip_observation") && eq(st("skip_observation"), py_int(0)) &&
        eq(st("pred_win"), py_int(1)) && length(st("look_ahead_fcol_index")) == 0 &&
        st.has("n_features_") && eq(st("n_features_"), py_int(cols));
    if (!whole_window) return probed_layout(step, rows, cols);
    std::vector<int64_t> features;
    for (handle f : st("feature_col_index")) {
        if (!PyLong_CheckExact(f.ptr())) return probed_layout(step, rows, cols);
        int64_t c = to_int64(f);
        if (c < 0) c += cols;
        if (c < 0 || c >= cols) return std::nullopt;
        features.push_back(c);
    }
    Layout out;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t c : features) {
            out.row.push_back(r);
            out.col.push_back(c);
        }
    return out;
}

// The methods a step-by-step forecast goes through are the estimator's own:
// neither a subclass nor the object itself replaces them.
bool own_prediction_methods(const Globals &g, handle self, const StateReader &state,
                            std::initializer_list<const char *> names) {
    object base = g[kBaseName];
    handle type = (PyObject *)Py_TYPE(self.ptr());
    for (const char *name : names) {
        if (state.own(name) || !base_method_untouched(base, name)) return false;
        if (!type.is(base) && !type.attr(name).is(base.attr(name))) return false;
    }
    return true;
}

constexpr std::initializer_list<const char *> kStepByStepMethods = {
    "predict_sliding_window", "_predict", "_input_data_transformation",
    "_output_data_transformation"};

}  // namespace

namespace {

// The forecast of `steps` steps from the look-back rows `window` (max_lb x
// cols, the table's own scale, row-major), when the model is one the kernel
// reproduces exactly; the window is consumed.
std::optional<object> forecast_from_window(const Globals &g, handle self,
                                           const StateReader &state, std::vector<double> window,
                                           int64_t max_lb, int64_t cols, int64_t steps) {
    if (steps < 1 || max_lb < 1 || cols < 1 || to_int64(state("pred_win")) != 1)
        return std::nullopt;
    if (truthy(state("multivariate_column_encoding"))) return std::nullopt;
    object la = state("look_ahead_fcolumns");
    if (!is_none(la) && length(la) > 0) return std::nullopt;
    // Unfitted: the step-by-step forecast reports it.
    if (!own_prediction_methods(g, self, state, kStepByStepMethods) || !state.has("transformer_steps") ||
        is_none(state("transformer_steps")) || !state.has("estimator"))
        return std::nullopt;
    object chain = state("transformer_steps");
    if (length(chain) != 1) return std::nullopt;
    object step = item(chain, 0);
    if (!Py_IS_TYPE(step.ptr(), (PyTypeObject *)g["Flatten"].ptr())) return std::nullopt;

    auto map = affine_map(g, state("estimator"));
    object target_columns = state("target_columns");
    const int64_t T = (int64_t)length(target_columns);
    if (!map || map->outputs != T || T < 1) return std::nullopt;
    std::vector<int64_t> targets;
    for (handle t : target_columns) {
        int64_t c = to_int64(t);
        if (c < 0) c += cols;
        if (c < 0 || c >= cols) return std::nullopt;
        targets.push_back(c);
    }
    auto plan = prediction_value_plan(self, cols);
    if (!plan) return std::nullopt;
    auto layout = window_layout(step, max_lb, cols);
    if (!layout || (int64_t)layout->row.size() != map->features) return std::nullopt;

    // The step-by-step forecast also checks its placeholder row of zeros.
    if (plan->transformed) {
        std::vector<double> zero_row((size_t)cols, 0.0);
        K::forward_transform(zero_row.data(), 1, cols, plan->idx.data(), (int64_t)plan->idx.size(),
                             plan->scheme, plan->forward_means.data());
        for (double v : zero_row)
            if (!std::isfinite(v)) return std::nullopt;
    }
    K::LinearRecursion m;
    m.rows = max_lb;
    m.cols = cols;
    m.n_features = map->features;
    m.slot_row = layout->row.data();
    m.slot_col = layout->col.data();
    m.coef = map->coef.data();
    m.intercept = map->intercept.data();
    m.n_targets = T;
    m.target_cols = targets.data();
    m.transformed = plan->transformed;
    m.scheme = plan->scheme;
    m.n_idx = (int64_t)plan->idx.size();
    m.idx = plan->idx.data();
    m.forward_means = plan->forward_means.data();
    m.inverse_means = plan->inverse_means.data();
    auto [out, ov] = empty_f64({(Py_ssize_t)steps, (Py_ssize_t)T});
    int64_t done = 0;
    without_gil([&] {
        if (m.transformed)
            K::forward_transform(window.data(), max_lb, cols, m.idx, m.n_idx, m.scheme,
                                 m.forward_means);
        done = K::linear_recursion(m, window.data(), steps, ov.f64());
    });
    if (done < steps) return std::nullopt;
    // The step-by-step forecast returns its values in an object array.
    return out.attr("astype")(builtin("object"));
}

// A plain float64 table of two dimensions (C-contiguous or not).
bool is_f64_table(const Globals &g, handle X) {
    object np = np_of(g);
    return Py_IS_TYPE(X.ptr(), (PyTypeObject *)np.attr("ndarray").ptr()) && ndim(X) == 2 &&
           eq(X.attr("dtype"), np.attr("float64"));
}

// Appends the last `count` rows of the float64 table T to `out`.
void append_last_rows(std::vector<double> &out, handle T, int64_t count) {
    if (count <= 0) return;
    View v = view(T);
    const int64_t rows = v.shape[0], cols = v.shape[1];
    const double *from = v.f64() + (rows - count) * cols;
    out.insert(out.end(), from, from + count * cols);
}

}  // namespace

std::optional<object> linear_recursive_forecast(const Globals &g, handle self, handle X,
                                                int64_t max_lb, int64_t steps) {
    if (max_lb < 1 || !is_f64_table(g, X) || n_rows(X) != max_lb + 1) return std::nullopt;
    const int64_t cols = n_cols(X);
    if (cols < 1) return std::nullopt;
    // The window: the look-back rows of X.
    std::vector<double> window;
    window.reserve((size_t)(max_lb * cols));
    View xv = view(X);
    window.assign(xv.f64(), xv.f64() + max_lb * cols);
    StateReader state(self, Py_IS_TYPE(self.ptr(), (PyTypeObject *)g[kBaseName].ptr()));
    return forecast_from_window(g, self, state, std::move(window), max_lb, cols, steps);
}

std::optional<object> direct_linear_forecast(const Globals &g, handle self, handle X,
                                             int64_t max_lb) {
    // The road predict takes to the recursive forecast: the stored look-back
    // rows joined to X, the last max_lb rows of that, the recursive helper.
    // Each method on it is the estimator's own and the marking of the
    // multi-step sliding-window prediction is absent.
    const bool exact = Py_IS_TYPE(self.ptr(), (PyTypeObject *)g[kBaseName].ptr());
    StateReader state(self, exact);
    if (!own_prediction_methods(g, self, state,
                                {"_add_lookback_history_to_X", "_recursive_predict_helper"}))
        return std::nullopt;
    // The base class itself defines no such marking; only the object can hold it.
    const bool marked = exact ? state.own("is_recursive_multi_step_sliding")
                              : has_attr_safe(self, "is_recursive_multi_step_sliding");
    if (marked && eq(state("is_recursive_multi_step_sliding"), nb::bool_(true)))
        return std::nullopt;
    if (max_lb < 1 || to_int64(state("pred_win")) != 1 ||
        !str_eq(state("multistep_prediction_strategy"), "recursive"))
        return std::nullopt;
    const int64_t steps = to_int64(state("multistep_prediction_win"));
    object la = state("look_ahead_fcolumns");
    if (steps < 2 || is_none(la) || length(la) != 0) return std::nullopt;
    object lookback = state("lookback_win");
    if (!PyLong_CheckExact(lookback.ptr()) || to_int64(lookback) != max_lb) return std::nullopt;

    // The rows: the stored look-back rows, then X; both plain float64 tables
    // of the same width (anything else takes the general road, which reports
    // what it refuses).
    object history = none();
    if (truthy(state("store_lookback_history"))) {
        history = state("lookback_data_X");
        if (!is_f64_table(g, history)) return std::nullopt;
    }
    if (is_none(history) && is_none(X)) return std::nullopt;
    const int64_t cols = is_none(history) ? n_cols(X) : n_cols(history);
    if (!is_none(X) && (!is_f64_table(g, X) || n_cols(X) != cols)) return std::nullopt;
    const int64_t from_x = is_none(X) ? 0 : std::min<int64_t>(n_rows(X), max_lb);
    const int64_t from_history = is_none(history) ? 0 : std::min<int64_t>(n_rows(history), max_lb - from_x);
    if (from_x + from_history != max_lb) return std::nullopt;
    std::vector<double> window;
    window.reserve((size_t)(max_lb * cols));
    if (from_history > 0) append_last_rows(window, history, from_history);
    if (from_x > 0) append_last_rows(window, X, from_x);
    return forecast_from_window(g, self, state, std::move(window), max_lb, cols, steps);
}

}  // namespace quill
