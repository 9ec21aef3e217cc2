// Fitting and the prediction modes of the windowed transformed-target
// regressor. Nothing a prediction computes is stored on the regressor, so a
// fitted regressor may serve predictions from several threads at once.
#include "lagged_goal_estimators_parts.hpp"

#include <kvx/kernels/linear_fit.hpp>
#include <kvx/kernels/window_roll.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace lagged {

using namespace nb::literals;

namespace {

// The table as float64; a float64 ndarray of two dimensions and at least one
// column passes scikit-learn's check unchanged, so it is taken as it is.
object table(const Globals &g, handle X, bool ensure_2d) {
    if (plain_table(X) && to_int64(X.attr("shape")[1]) > 0) return nb::borrow(X);
    g["check_table"](X, "one_dimensional"_a = none());
    return g["check_array"](X, "dtype"_a = numpy().attr("float64"), "ensure_all_finite"_a = false,
                            "ensure_2d"_a = ensure_2d, "ensure_min_samples"_a = 0);
}

object last_rows(handle X, handle count) {
    return item(X, builtin("slice")(-nb::borrow(count), none()));
}

object copy_of(handle a) { return numpy().attr("array")(a, "copy"_a = true); }

// A real number as scikit-learn's parameter check takes it (an int or a
// float, not a bool), finite and >= 0.
bool plain_nonnegative(handle v) {
    if (PyBool_Check(v.ptr()) || !(PyLong_CheckExact(v.ptr()) || PyFloat_CheckExact(v.ptr())))
        return false;
    const double x = PyFloat_AsDouble(v.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return std::isfinite(x) && x >= 0.0;
}

// Fits a scikit-learn Ridge (the class itself, its fit not replaced on the
// object) the way its Cholesky solver does, which is the solver it picks for
// dense rows: the same centred normal equations, solved in the linear-fit
// kernel, and the same fitted attributes. Only parameters that leave that
// path unchanged qualify (one penalty, no positivity constraint, a valid
// setting of everything else); Xr is a plain float64 table and yr a float64
// array of one or two dimensions with as many rows. Returns false, having
// set nothing, for anything else or when the kernel declines the system (a
// value that is not finite, fewer rows than columns, a matrix that is not
// well conditioned); the caller then fits the model itself.
bool fit_plain_ridge(handle model, handle Xr, handle yr) {
    object lm = nb::steal(PyImport_GetModule(nb::str("sklearn.linear_model").ptr()));
    if (!lm.is_valid()) {
        if (PyErr_Occurred()) rethrow();
        return false;
    }
    if (!builtin("type")(model).is(lm.attr("Ridge"))) return false;
    object own = model.attr("__dict__");
    if (nb::borrow<nb::dict>(own).contains("fit")) return false;
    object solver = model.attr("solver"), intercept = model.attr("fit_intercept");
    object state = model.attr("random_state");
    if (!is_str(solver) || !(eq(solver, nb::str("auto")) || eq(solver, nb::str("cholesky"))) ||
        !model.attr("positive").is(nb::bool_(false)) || !is_none(model.attr("max_iter")) ||
        !PyBool_Check(intercept.ptr()) || !PyBool_Check(model.attr("copy_X").ptr()) ||
        !plain_nonnegative(model.attr("alpha")) || !plain_nonnegative(model.attr("tol")) ||
        !(is_none(state) || (PyLong_CheckExact(state.ptr()) && !PyBool_Check(state.ptr()))))
        return false;
    object np = numpy();
    if (!builtin("type")(yr).is(np.attr("ndarray")) || !eq(yr.attr("dtype"), np.attr("float64")))
        return false;
    const int64_t y_dims = to_int64(yr.attr("ndim"));
    if (y_dims != 1 && y_dims != 2) return false;
    View xv = view(Xr), yv = view(yr);
    const int64_t rows = xv.shape[0], cols = xv.shape[1];
    const int64_t targets = y_dims == 1 ? 1 : yv.shape[1];
    if (yv.shape[0] != rows || targets < 1) return false;

    kvx::kernels::RidgeProblem p;
    p.X = xv.f64();
    p.rows = rows;
    p.cols = cols;
    p.Y = yv.f64();
    p.targets = targets;
    p.alpha = PyFloat_AsDouble(model.attr("alpha").ptr());
    p.intercept = intercept.is(nb::bool_(true));
    // coef_ of several targets is the transpose of a (features x targets) table.
    auto [coef, cv] = empty_f64({(Py_ssize_t)cols, (Py_ssize_t)targets});
    auto [icpt, iv] = empty_f64({(Py_ssize_t)targets});
    std::vector<double> x_mean((size_t)cols), y_mean((size_t)targets);
    bool done = false;
    without_gil([&] {
        done = kvx::kernels::ridge_fit(p, cv.f64(), x_mean.data(), y_mean.data(), iv.f64());
    });
    if (!done) return false;
    if (has_attr_safe(model, "feature_names_in_")) del_attr(model, "feature_names_in_");
    model.attr("n_features_in_") = nb::int_(cols);
    model.attr("coef_") = targets == 1 ? object(coef.attr("reshape")(cols)) : object(coef.attr("T"));
    model.attr("n_iter_") = none();
    model.attr("solver_") = nb::str("cholesky");
    if (!p.intercept)
        model.attr("intercept_") = nb::float_(0.0);
    else if (y_dims == 1)
        model.attr("intercept_") = np.attr("float64")(nb::float_(iv.f64()[0]));
    else
        model.attr("intercept_") = icpt;
    return true;
}

// Fits steps 1 onwards on the window rows Xr when step 1 is a plain mean
// imputer. On finite rows the imputer's means are the column means, which
// fitting it on that one row of means gives exactly, and its transform would
// leave Xr unchanged, so the later steps learn from Xr itself; rows with gaps
// (the first windows reach before the table) are filled by the imputer first.
// A last step that is a plain Ridge is then fitted in the kernel. Returns
// false, having fitted nothing, when step 1 is not such an imputer.
bool fit_after_mean_imputer(const Globals &g, handle steps, handle Xr, handle yr) {
    const int64_t count = length(steps);
    if (count < 3 || !plain_mean_imputer(g, item(item(steps, 1), 1)) || !plain_table(Xr))
        return false;
    View xv = view(Xr);
    const int64_t rows = xv.shape[0], cols = xv.shape[1];
    if (rows == 0) return false;
    object imputer = item(item(steps, 1), 1);
    auto [means, mv] = empty_f64({1, (Py_ssize_t)cols});
    bool finite = false;
    without_gil([&] { finite = kvx::kernels::column_means(xv.f64(), rows, cols, mv.f64()); });
    object filled = nb::borrow(Xr);
    if (finite)
        imputer.attr("fit")(means);
    else
        filled = imputer.attr("fit_transform")(Xr);
    object last = item(item(steps, count - 1), 1);
    if (count == 3 && !is_none(last) && !is_str(last)) {
        if (!plain_table(filled) || !fit_plain_ridge(last, filled, yr)) last.attr("fit")(filled, yr);
    }
    else
        g["Pipeline"](item(steps, builtin("slice")(nb::int_(2), none()))).attr("fit")(filled, yr);
    return true;
}

// The target check of the base class. A float64 table of finite values with at
// least one row and one column passes it unchanged, so it is taken as it is.
object checked_target(const Globals &g, handle Y) {
    if (plain_table(Y)) {
        View yv = view(Y);
        const int64_t rows = yv.shape[0], cols = yv.shape[1];
        bool finite = false;
        if (rows > 0 && cols > 0) {
            std::vector<double> means(cols);
            without_gil([&] { finite = kvx::kernels::column_means(yv.f64(), rows, cols, means.data()); });
        }
        if (finite) return nb::borrow(Y);
    }
    return g["check_array"](Y, "dtype"_a = "numeric");
}

// The base class's fitted state, without a made-up target: the pipeline
// learns from rows 0 .. n-2 and their next values. The rows stay in sequence,
// so the window transformer sees the table as it is.
void fit_pipeline(const Globals &g, handle self, handle Xin, handle y, bool centred) {
    object Y = as_2d(y);
    self.attr("_training_dim") = y.attr("ndim");
    // The target check of the base class; the function transformer that
    // warns when the functions are not inverse of each other is built only
    // when that check is asked for.
    object target = self.attr("func")(checked_target(g, Y));
    object ft = none();
    if (truthy(self.attr("check_inverse"))) {
        ft = g["FunctionTransformer"]("func"_a = self.attr("func"),
                                      "inverse_func"_a = self.attr("inverse_func"),
                                      "validate"_a = false, "check_inverse"_a = true);
        ft.attr("set_output")("transform"_a = "default");
        ft.attr("fit")(Y);
    }
    self.attr("transformer_") = ft;
    object reg = self.attr("regressor");
    object fitted = is_none(reg) ? g["LinearRegression"]() : g["clone"](reg);
    if (centred) {
        fitted.attr("fit")(Xin, target);
        self.attr("regressor_") = fitted;
        return;
    }
    int64_t n = nb::cast<int64_t>(Xin.attr("shape")[0]);
    if (n < 2) raise_message(g, ValueError(), "KORVEXTSLIBS0447E", {nb::int_(n)});
    if (!has_attr(fitted, "steps") || length(fitted.attr("steps")) < 2) {
        object head = builtin("slice")(none(), nb::int_(-1));
        fitted.attr("fit")(item(Xin, head), item(target, head));
        self.attr("regressor_") = fitted;
        return;
    }
    // The window transformer sees the whole table in order; every row but the
    // last (its next value is unknown) is what the later steps learn from,
    // the first ones with the gaps of a look-back that reaches before the table.
    object steps = fitted.attr("steps");
    object first = item(item(steps, 0), 1);
    object windows = has_attr(first, "fit_transform") ? first.attr("fit_transform")(Xin)
                                                      : first.attr("fit")(Xin).attr("transform")(Xin);
    object rows = builtin("slice")(none(), nb::int_(-1));
    object Xr = item(windows, rows), yr = item(target, rows);
    if (!fit_after_mean_imputer(g, steps, Xr, yr))
        g["Pipeline"](item(steps, builtin("slice")(nb::int_(1), none())))
            .attr("fit")(Xr, yr);
    self.attr("regressor_") = fitted;
}

// The largest magnitude among the finite values of the arrays.
double largest_finite(std::initializer_list<handle> arrays) {
    double largest = 0.0;
    for (handle a : arrays) {
        View v = view(as_f64(a));
        const double *p = v.f64();
        for (Py_ssize_t i = 0, n = v.size(); i < n; ++i)
            if (std::isfinite(p[i])) largest = std::max(largest, std::fabs(p[i]));
    }
    return largest;
}

// Fits the window pipeline. A failure on a table whose values are so large
// that sums of their squares over the rows overflow is reported as such (the
// pipeline itself would name infinities or NaN that the table does not hold).
void fit_pipeline_checked(const Globals &g, handle self, handle Xin, handle y, bool centred) {
    try {
        fit_pipeline(g, self, Xin, y, centred);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_ArithmeticError)) throw;
        const double rows = std::max<double>(1.0, nb::cast<double>(item(Xin.attr("shape"), 0)));
        const double safe = std::sqrt(std::numeric_limits<double>::max() / rows);
        const double largest = largest_finite({Xin, y});
        if (!(largest > safe)) throw;
        auto fmt = [](double v) {
            return nb::str("{:.3g}").attr("format")(nb::float_(v));
        };
        object exc = ValueError()(message(
            g, "KORVEXTSLIBS0455E", {fmt(largest), fmt(safe), nb::str(e.value())}));
        PyException_SetCause(exc.ptr(), nb::borrow(e.value()).release().ptr());
        PyException_SetContext(exc.ptr(), nb::borrow(e.value()).release().ptr());
        PyErr_SetObject(ValueError().ptr(), exc.ptr());
        throw nb::python_error();
    }
}

// NaN counts only in the columns the model reads.
void check_missing(const Globals &g, handle self, handle X) {
    object np = numpy();
    object used = nb::borrow(X);
    if (to_int64(X.attr("ndim")) == 2) {
        object f = self.attr("feature_columns");
        int64_t width = nb::cast<int64_t>(X.attr("shape")[1]);
        bool inside = truthy(f);
        if (inside)
            for (handle c : f) inside = inside && to_int64(c) < width && to_int64(c) >= -width;
        if (inside) used = input_columns(self, X);
    }
    if (to_int64(np.attr("count_nonzero")(np.attr("isnan")(used))) > 0)
        raise_message(g, Exception(), "KORVEXTSLIBS0067E");
}

}  // namespace

object fit(const Globals &g, handle self, handle X_in, handle y_in) {
    // A time column set after construction is left out of the columns that
    // fit fills in.
    check_row_mean_center(self);
    object h = self.attr("prediction_horizon");
    if (!is_instance(h, g["numbers"].attr("Integral")) || lt(h, nb::int_(1)))
        raise_message(g, ValueError(), "KORVEXTSLIBS0452E", {h});
    object X = table(g, X_in, true);
    self.attr("_check_features_targets")(X);
    object width = X.attr("shape")[1];
    g["check_columns"](self.attr("feature_columns"), width, "feature_columns");
    g["check_columns"](self.attr("target_columns"), width, "target_columns");
    object L = self.attr("lookback_window");
    int64_t n = nb::cast<int64_t>(X.attr("shape")[0]);
    // The raw look-back rows, copied: later changes to the caller's table do
    // not reach the regressor.
    object cached = lt(L, nb::int_(n)) ? copy_of(last_rows(X, L)) : copy_of(X);
    object y = nb::borrow(y_in);
    if (!has_attr(self, "use_target_columns_") || truthy(self.attr("use_target_columns_")))
        y = output_columns(self, X);
    object Xin = input_columns(self, X);
    bool centred = truthy(self.attr("row_mean_center"));
    if (centred) {
        object window = g["WindowTransformerMTS"]("lookback_window"_a = L);
        object rs = has_attr(self, "random_state") ? object(self.attr("random_state")) : none();
        object centre = g["StandardRowMeanCenterMTS"]("lookback_window"_a = L, "random_state"_a = rs);
        auto [Xw, yw] = unpack<2>(window.attr("fit_transform")(Xin, y));
        auto [Xc, yc] = unpack<2>(centre.attr("fit_transform")(Xw, yw));
        Xin = Xc;
        y = yc;
    }
    fit_pipeline_checked(g, self, Xin, y, centred);
    Positions p = positions(self);
    if (is_exogenous(self) && !p.exogenous.empty()) {
        object imputer = g["SimpleImputer"]();
        imputer.attr("fit")(
            item(Xin, nb::make_tuple(builtin("slice")(none()), int_list(p.exogenous))));
        self.attr("exogenous_imputer") = imputer;
    } else {
        self.attr("exogenous_imputer") = none();
    }
    self.attr("cached_last_window_train_set_") = cached;
    object rows = predict_rowwise_2d(g, self, cached, none());
    object last = item(rows, builtin("slice")(nb::int_(-1), none()));
    self.attr("forecasts_") = last.attr("reshape")(-1, length(self.attr("target_columns")));
    return nb::borrow(self);
}

object predict(const Globals &g, handle self, handle X_in, handle type, handle supporting) {
    if (!has_attr(self, "debug")) self.attr("debug") = nb::bool_(false);
    require_fitted(g, self);
    bool has_future = !is_none(supporting) && check_future_exogenous(g, self, supporting);
    object X = nb::borrow(X_in);
    if (!is_none(X)) {
        X = table(g, X, false);
        check_missing(g, self, X);
    }
    object mode = is_none(type) ? object(self.attr("estimator_prediction_type")) : nb::borrow(type);
    const char *names[] = {"forecast", "rowwise", "rowwise_2d"};
    for (const char *name : names) {
        if (!is_str(mode) || !eq(mode, nb::str(name))) continue;
        object method = self.attr(("predict_" + std::string(name)).c_str());
        if (has_future) return method("X"_a = X, "supporting_features"_a = supporting);
        return method("X"_a = X);
    }
    raise_message(g, ValueError(), "KORVEXTSLIBS0011E", {builtin("set")(list_of({mode}))});
}

object predict_forecast(const Globals &g, handle self, handle X, handle supporting) {
    require_fitted(g, self);
    bool has_future = !is_none(supporting) && check_future_exogenous(g, self, supporting);
    if (is_none(X) && (is_none(supporting) || !is_exogenous(self)))
        return copy_of(self.attr("forecasts_"));
    object count, Xnew;
    try {
        count = has_attr(self, "target_columns")
                    ? object(nb::int_(length(self.attr("target_columns"))))
                    : object(X.attr("shape")[1]);
        object cached = self.attr("cached_last_window_train_set_");
        Xnew = is_none(X) ? cached
                          : numpy().attr("concatenate")(nb::make_tuple(cached, X), "axis"_a = 0);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        object exc = Exception()(message(g, "KORVEXTSLIBS0055E", {nb::str(e.value())}));
        PyException_SetContext(exc.ptr(), nb::borrow(e.value()).release().ptr());
        PyErr_SetObject(Exception().ptr(), exc.ptr());
        throw nb::python_error();
    }
    Xnew = last_rows(Xnew, self.attr("lookback_window"));
    object rows = has_future ? predict_rowwise_2d(g, self, Xnew, supporting)
                             : predict_rowwise_2d(g, self, Xnew, none());
    return item(rows, builtin("slice")(nb::int_(-1), none())).attr("reshape")(-1, count);
}

object predict_rowwise(const Globals &g, handle self, handle X, handle supporting) {
    require_fitted(g, self);
    bool has_future = !is_none(supporting) && check_future_exogenous(g, self, supporting);
    if (is_none(X)) raise_message(g, ValueError(), "KORVEXTSLIBS0012E");
    object cached = self.attr("cached_last_window_train_set_");
    object rows = as_2d(X);
    if (!eq(rows.attr("shape")[1], cached.attr("shape")[1]))
        raise_message(g, ValueError(), "KORVEXTSLIBS0445E",
                      {cached.attr("shape")[1], rows.attr("shape")[1]});
    object series = has_attr(self, "target_columns")
                        ? object(nb::int_(length(self.attr("target_columns"))))
                        : object(rows.attr("shape")[1]);
    object Xnew = numpy().attr("concatenate")(nb::make_tuple(cached, rows), "axis"_a = 0);
    object y = predict_rowwise_2d(g, self, Xnew, has_future ? supporting : handle(none()));
    y = item(y, builtin("slice")(cached.attr("shape")[0], none()));
    return y.attr("reshape")(y.attr("shape")[0], -1, series);
}

object predict_rowwise_2d(const Globals &g, handle self, handle X_in, handle supporting) {
    require_fitted(g, self);
    bool has_future = !is_none(supporting) && check_future_exogenous(g, self, supporting);
    object X = input_columns(self, as_f64(X_in));
    if (truthy(self.attr("row_mean_center"))) {
        object steps = fitted_steps(self);
        if (length(steps) != 1) raise_message(g, ValueError(), "KORVEXTSLIBS0013E");
        object window = g["WindowTransformerMTS"]("lookback_window"_a = self.attr("lookback_window"));
        auto [Xw, unused] = unpack<2>(window.attr("fit_transform")(X));
        return predict_rolling_recursive(g, self, Xw, item(item(steps, -1), -1),
                                         self.attr("prediction_horizon"));
    }
    if (is_exogenous(self))
        return predict_rolling_exog(g, self, X, has_future ? supporting : handle(none()));
    return predict_rolling(g, self, X, none());
}

}  // namespace lagged
