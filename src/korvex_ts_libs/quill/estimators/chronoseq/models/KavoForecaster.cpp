// Trend-to-residual forecaster: a trend model fitted on an artificial time
// index (the row position) and a regression of the next trend residual on the
// latest residuals (and the next values of exogenous columns). Forecasts add
// the trend at the future time to the recursively predicted residual.
//
// The component models are small estimators defined here first; the
// forecaster only calls their fit(x, y) and predict(x). When the residual
// regressor is a fitted linear map (a plain LinearRegression, or one of the
// two wrappers around one), recursive and sliding-window forecasts run
// entirely in the kernel; any other regressor is asked once per step.
#include <kvx/kernels/trend_residual.hpp>
#include <kvx/runtime.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

using namespace kvx;
using namespace nb::literals;
namespace K = kvx::kernels;

namespace {

const char *kForecasterDoc =
    "Trend-to-Residual Multi-Step Singal Predictor.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "        trend : (string, default = Linear) It can be Linear, Mean, Poly.\n"
    "        residual : (string, default = Linear) It can be Linear, Difference.\n"
    "        lookback_win : (int or string, default = auto) Look-back window for the model.\n"
    "        prediction_win : (int, optional, default = 12) Look-ahead window for the model.\n";

// ---------------------------------------------------------------------------
// Small conversions


// A float64 copy of any array-like, flattened in row order.
struct Flat {
    object owner;
    View v;
    const double *p() const { return v.f64(); }
    int64_t n() const { return v.size(); }
};

Flat flat(handle obj) {
    Flat f;
    f.owner = numpy().attr("ravel")(as_f64(obj));
    f.v = view(f.owner);
    return f;
}

object to_array(const double *data, std::vector<Py_ssize_t> shape) {
    auto [arr, v] = empty_f64(std::move(shape));
    if (v.size() > 0) std::memcpy(v.f64(), data, sizeof(double) * v.size());
    return arr;
}

object float_list(const std::vector<double> &values) {
    nb::list l;
    for (double v : values) l.append(nb::float_(v));
    return l;
}

std::vector<double> list_values(handle seq) {
    std::vector<double> out;
    for (handle v : nb::iter(seq)) out.push_back(to_double(v));
    return out;
}

object all_rows() { return builtin("slice")(nb::none()); }

// a[:, cols]
object columns_of(handle a, handle cols) { return a[nb::make_tuple(all_rows(), cols)]; }

bool exact_type(handle obj, handle cls) { return (PyObject *)Py_TYPE(obj.ptr()) == cls.ptr(); }

object zero_list() { return list_of({nb::int_(0)}); }

// The three column parameters every component model stores; each default is
// a list of its own, made once here.
std::vector<Param> column_params() {
    return {arg("time_column", zero_list()), arg("feature_columns", zero_list()),
            arg("target_columns", zero_list())};
}

void store_column_params(Args &a, size_t first) {
    a[0].attr("time_column") = a[first];
    a[0].attr("feature_columns") = a[first + 1];
    a[0].attr("target_columns") = a[first + 2];
}

// An inner regressor left at its shared class default is replaced by an own
// copy before it is first fitted, so that estimators never share learnt state.
object own_model(const Globals &g, handle self, const char *attr, handle shared_default) {
    object model = self.attr(attr);
    if (model.ptr() == shared_default.ptr()) {
        model = g["clone"](shared_default);
        self.attr(attr) = model;
    }
    return model;
}

// ---------------------------------------------------------------------------
// Residual regressors as linear maps

// A residual regressor as the linear map b + w . row of its input rows.
struct Linear {
    std::vector<double> w;
    double b = 0.0;
};

// Weights of a fitted plain LinearRegression with one output.
std::optional<Linear> fitted_linear(const Globals &g, handle lr) {
    if (!exact_type(lr, g["LinearRegression"])) return std::nullopt;
    if (!has_attr_safe(lr, "coef_") || !has_attr_safe(lr, "intercept_")) return std::nullopt;
    object coef = numpy().attr("asarray")(lr.attr("coef_"), "dtype"_a = numpy().attr("float64"));
    if (length(coef.attr("shape")) != 1) return std::nullopt;
    Flat icpt = flat(lr.attr("intercept_"));
    if (icpt.n() != 1) return std::nullopt;
    Flat c = flat(coef);
    return Linear{std::vector<double>(c.p(), c.p() + c.n()), icpt.p()[0]};
}

// The linear map of `model` over rows of `cols` values, when it is one: a
// fitted LinearRegression, or either wrapper around one. Anything else is
// asked through its predict.
std::optional<Linear> linear_form(const Globals &g, handle model, int64_t cols) {
    if (exact_type(model, g["LinearRegression"])) {
        auto f = fitted_linear(g, model);
        if (!f || (int64_t)f->w.size() != cols) return std::nullopt;
        return f;
    }
    if (exact_type(model, g["GeneralizedDifferenceRegressor"]) && cols >= 2) {
        // b + sum_j a_j (c_j - c_{j+1}) + c_0
        object inner = model.attr("model");
        auto f = fitted_linear(g, inner);
        if (!f || (int64_t)f->w.size() != cols - 1) return std::nullopt;
        Linear L{std::vector<double>(cols, 0.0), f->b};
        L.w[0] = 1.0;
        for (int64_t j = 0; j + 1 < cols; ++j) {
            L.w[j] += f->w[j];
            L.w[j + 1] -= f->w[j];
        }
        return L;
    }
    if (exact_type(model, g["GeneralizedMeanRegressor"]) && cols >= 1) {
        // b + sum_j a_j c_j + a_m mean(c)
        object inner = model.attr("model");
        auto f = fitted_linear(g, inner);
        if (!f || (int64_t)f->w.size() != cols + 1) return std::nullopt;
        Linear L{std::vector<double>(cols), f->b};
        for (int64_t j = 0; j < cols; ++j) L.w[j] = f->w[j] + f->w[cols] / double(cols);
        return L;
    }
    return std::nullopt;
}

// Runs a batch of recursive forecasts (see K::Recursion) with the residual
// regressor `model`; out holds rows x steps forecasts.
std::vector<double> run_recursion(const Globals &g, handle model, const K::Recursion &rc,
                                  std::vector<double> lag_state) {
    const int64_t cols = rc.lags + rc.k;
    std::vector<double> out(rc.rows * rc.steps);
    if (rc.rows == 0 || rc.steps <= 0) return out;
    if (auto lin = linear_form(g, model, cols)) {
        without_gil([&] { K::linear_recursion(lag_state.data(), rc, lin->w.data(), lin->b, out.data()); });
        return out;
    }
    std::vector<uint8_t> valid(rc.rows, 1);
    for (int64_t s = 0; s < rc.steps; ++s) {
        auto [input, iv] = empty_f64({(Py_ssize_t)rc.rows, (Py_ssize_t)cols});
        K::recursion_input(lag_state.data(), rc, s, iv.f64(), valid.data());
        Flat pred = flat(model.attr("predict")(input));
        if (pred.n() != rc.rows)
            raise(ValueError(), "the residual model returned " + std::to_string(pred.n()) +
                                    " predictions for " + std::to_string(rc.rows) + " rows");
        K::recursion_advance(lag_state.data(), rc, s, pred.p(), valid.data(), out.data());
    }
    return out;
}

// ---------------------------------------------------------------------------
// Forecaster helpers

bool has_exogenous(handle self) { return !is_none(self.attr("feature_columns")); }

// New observations of the target as a one-column frame "Singal".
object new_signal(const Globals &g, handle self, handle newX) {
    nb::list name;
    name.append(nb::str("Singal"));
    if (has_exogenous(self)) {
        object rows = columns_of(numpy().attr("asarray")(newX), self.attr("target_columns"));
        return g["pd"].attr("DataFrame")(rows, "columns"_a = name);
    }
    return g["pd"].attr("DataFrame")(newX, "columns"_a = name);
}

// Trend model values at the times first, first + 1, ..., first + count - 1.
std::vector<double> trend_at(handle self, int64_t first, int64_t count) {
    object np = numpy();
    object times = np.attr("arange")(first, first + count).attr("reshape")(-1, 1);
    Flat t = flat(self.attr("trend_model").attr("predict")(times));
    if (t.n() != count)
        raise(ValueError(), "the trend model returned " + std::to_string(t.n()) +
                                " values for " + std::to_string(count) + " times");
    return std::vector<double>(t.p(), t.p() + t.n());
}

// Stored signal followed by new observations (none when newX is None).
std::vector<double> joined_signal(const Globals &g, handle self, handle newX) {
    object X = self.attr("X");
    Flat stored = flat(X["Singal"]);
    std::vector<double> s(stored.p(), stored.p() + stored.n());
    if (!is_none(newX)) {
        Flat extra = flat(new_signal(g, self, newX)["Singal"]);
        s.insert(s.end(), extra.p(), extra.p() + extra.n());
    }
    return s;
}

int64_t lag_count(handle self) { return length(self.attr("X_col")); }

// Future exogenous values of a forecast: `steps` rows of k values, from the
// caller's rows or, without them, from the stored means.
std::vector<double> future_exogenous(handle self, handle supporting, int64_t steps, int64_t k) {
    std::vector<double> out(steps * k);
    if (!is_none(supporting)) {
        object a = numpy().attr("asarray")(supporting, "dtype"_a = numpy().attr("float64"));
        if (length(a.attr("shape")) == 1) a = a.attr("reshape")(-1, 1);
        View v = view(a);
        if (v.shape.size() != 2)
            raise(ValueError(), "supporting_features must be a table: one row per step, one "
                                "column per exogenous column");
        if (v.shape[0] < steps)
            raise(IndexError(), "supporting_features holds " + std::to_string(v.shape[0]) +
                                    " rows of future exogenous values; the forecast needs " +
                                    std::to_string(steps));
        if (v.shape[1] != k)
            raise(ValueError(), "supporting_features has " + std::to_string(v.shape[1]) +
                                    " columns; the model has " + std::to_string(k) +
                                    " exogenous columns");
        std::memcpy(out.data(), v.f64(), sizeof(double) * steps * k);
        return out;
    }
    object mean = numpy().attr("asarray")(self.attr("exo_mean"), "dtype"_a = numpy().attr("float64"));
    View v = view(mean);
    int64_t rows = v.shape.empty() ? 0 : v.shape[0];
    if (v.size() != rows * k)
        raise(ValueError(), "the stored exogenous means do not match the " + std::to_string(k) +
                                " exogenous columns of the model");
    // The stored means cover the horizon in force at fitting, one row per step.
    if (rows < steps)
        raise(IndexError(), "the stored exogenous means cover " + std::to_string(rows) +
                                " forecast steps; the forecast needs " + std::to_string(steps) +
                                ": pass supporting_features or refit with a longer prediction_win");
    std::memcpy(out.data(), v.f64(), sizeof(double) * steps * k);
    return out;
}

int64_t exogenous_count(handle self) {
    if (!has_exogenous(self)) return 0;
    return length(self.attr("exo_cols"));
}

// Recursive forecast of `steps` values after time T from the lag vector `lags`.
// With `trend_out` given, the result holds the predicted residuals alone and
// the trend values of the steps go to `trend_out`.
std::vector<double> forecast_path(const Globals &g, handle self, int64_t T,
                                  const std::vector<double> &lags, handle supporting,
                                  int64_t steps, std::vector<double> *trend_out = nullptr) {
    if (steps <= 0) return {};
    int64_t k = exogenous_count(self);
    std::vector<double> exo = k > 0 ? future_exogenous(self, supporting, steps, k)
                                    : std::vector<double>();
    std::vector<double> trend = trend_at(self, T + 1, steps);
    if (trend_out) {
        // The recursion adds a zero trend, which leaves the residuals exact.
        *trend_out = trend;
        std::fill(trend.begin(), trend.end(), 0.0);
    }
    K::Recursion rc;
    rc.rows = 1;
    rc.lags = (int64_t)lags.size();
    rc.k = k;
    rc.steps = steps;
    rc.exo = exo.data();
    rc.trend = trend.data();
    return run_recursion(g, self.attr("residual_model"), rc, lags);
}

// Starting point (T, lag vector) of a forecast: the end of the stored series,
// or of the stored series followed by newX.
std::pair<int64_t, std::vector<double>> start_point(handle self, handle newX) {
    if (is_none(newX))
        return {to_int64(self.attr("maxT")), list_values(self.attr("predict_lookup"))};
    nb::tuple p = nb::borrow<nb::tuple>(self.attr("_prepare_predict_X")(newX));
    return {to_int64(p[0]), list_values(p[1])};
}

}  // namespace

KVX_MODULE(KavoForecaster, "korvex_ts_libs.quill.estimators.chronoseq.models.KavoForecaster") {
    Globals g(m);
    import_as(m, "pandas", "pd");
    import_as(m, "numpy", "np");
    import_from(m, "scipy", {"stats"});
    import_from(m, "sklearn.linear_model", {"LinearRegression"});
    import_from(m, "sklearn.base", {"BaseEstimator", "clone"});
    import_from(m, "korvex_ts_libs.quill.estimators.chronoseq.models.base",
                {"QuillTimeSeriesForecaster"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});

    // ---- MeanEstimator: a constant level -----------------------------------
    Class(m, "MeanEstimator", {g["BaseEstimator"]}, "Constant trend: the mean level of the signal.")
        .def("__init__", column_params(),
             [](Args &a) -> object {
                 store_column_params(a, 1);
                 return none();
             })
        .def("fit", {arg("x"), arg_none("y")},
             [](Args &a) -> object {
                 // The level is the mean of the signal's present values; without
                 // a signal, of x.
                 Flat v = flat(is_none(a[2]) ? a[1] : a[2]);
                 double level = std::numeric_limits<double>::quiet_NaN();
                 if (v.n() > 0) K::nan_column_means(v.p(), v.n(), 1, &level);
                 a[0].attr("z") = nb::float_(level);
                 return a[0];
             })
        .def("predict", {arg("x")},
             [](Args &a) -> object {
                 object z = a[0].attr("z");
                 return numpy().attr("zeros")(length(a[1])) + z;
             })
        .finish();

    // ---- PolyEstimator: a least-squares polynomial -------------------------
    {
        auto params = column_params();
        params.push_back(arg("degree", 2));
        Class(m, "PolyEstimator", {g["BaseEstimator"]}, "Polynomial trend of the time index.")
            .def("__init__", params,
                 [](Args &a) -> object {
                     store_column_params(a, 1);
                     a[0].attr("degree") = a[4];
                     return none();
                 })
            .def("fit", {arg("x"), arg("y")},
                 [g](Args &a) -> object {
                     Flat t = flat(a[1]), y = flat(a[2]);
                     int64_t degree = to_int64(a[0].attr("degree"));
                     if (degree < 0) raise(ValueError(), "degree must be at least 0");
                     if (t.n() == 0) raise(ValueError(), "cannot fit a polynomial on no values");
                     if (t.n() != y.n())
                         raise(ValueError(), "x holds " + std::to_string(t.n()) +
                                                 " time values but y holds " +
                                                 std::to_string(y.n()));
                     for (int64_t i = 0; i < t.n(); ++i)
                         if (!std::isfinite(t.p()[i]) || !std::isfinite(y.p()[i]))
                             raise(ValueError(), "cannot fit a polynomial through missing or "
                                                 "infinite values");
                     std::vector<double> coef(degree + 1);
                     without_gil([&] { K::polyfit(t.p(), y.p(), t.n(), degree, coef.data()); });
                     a[0].attr("base_model") =
                         g["np"].attr("poly1d")(to_array(coef.data(), {(Py_ssize_t)coef.size()}));
                     return a[0];
                 })
            .def("predict", {arg("x")},
                 [](Args &a) -> object {
                     Flat t = flat(a[1]);
                     return a[0].attr("base_model")(t.owner);
                 })
            .finish();
    }

    // ---- TrendEstimator: a wrapped regressor, by default a straight line ---
    {
        object default_model = g["LinearRegression"]();
        auto params = column_params();
        params.push_back(arg("base_model", default_model));
        Class(m, "TrendEstimator", {g["BaseEstimator"]}, "Trend given by a regressor of the time index.")
            .def("__init__", params,
                 [](Args &a) -> object {
                     store_column_params(a, 1);
                     a[0].attr("base_model") = a[4];
                     return none();
                 })
            .def("fit", {arg("x"), arg("y")},
                 [g, default_model](Args &a) -> object {
                     own_model(g, a[0], "base_model", default_model).attr("fit")(a[1], a[2]);
                     return a[0];
                 })
            .def("predict", {arg("x")},
                 [](Args &a) -> object { return a[0].attr("base_model").attr("predict")(a[1]); })
            .finish();
    }

    // ---- FourierTermEstimator: sine and cosine terms of the time value -----
    {
        std::vector<Param> params{arg("period")};
        for (auto &p : column_params()) params.push_back(p);
        params.push_back(arg("terms", 3));
        Class(m, "FourierTermEstimator", {g["BaseEstimator"]},
              "Fourier terms (sine and cosine pairs) of a time value for a cycle length.")
            .def("__init__", params,
                 [](Args &a) -> object {
                     a[0].attr("period") = a[1];
                     store_column_params(a, 2);
                     a[0].attr("terms") = a[5];
                     return none();
                 })
            .def("fit", {arg_none("x"), arg_none("y")},
                 [g](Args &a) -> object {
                     handle self = a[0];
                     object period = self.attr("period"), terms = self.attr("terms");
                     // No more harmonics than the period has steps; the parameter
                     // itself stays as given.
                     object used = lt(period, terms) ? period : terms;
                     self.attr("terms_") = used;
                     object np = g["np"];
                     self.attr("p_") = ((np.attr("arange")(used) + nb::int_(1)) / period)
                                           .attr("astype")(np.attr("float64"));
                     self.attr("total_dims_") = nb::int_(2) * builtin("len")(self.attr("p_"));
                     self.attr("feature_names_") = self.attr("_get_feature_names")();
                     return nb::borrow(self);
                 })
            .def("_get_feature_names", {},
                 [](Args &a) -> object {
                     handle self = a[0];
                     int64_t dims = to_int64(self.attr("total_dims_"));
                     std::string period = to_str(self.attr("period"));
                     nb::list names;
                     for (int64_t i = 0; i < dims; ++i)
                         names.append(nb::str(("Four_" + std::string(i % 2 == 0 ? "S" : "C") +
                                               period + "-" + std::to_string(i / 2))
                                                  .c_str()));
                     return names;
                 })
            .def("predict", {arg("x")},
                 [g](Args &a) -> object {
                     object x = as_f64(a[1]);
                     View xv = view(x);
                     Flat freq = flat(a[0].attr("p_"));
                     std::vector<Py_ssize_t> shape{(Py_ssize_t)(2 * freq.n())};
                     for (auto s : xv.shape) shape.push_back(s);
                     auto [out, ov] = empty_f64(shape);
                     without_gil([&] {
                         K::fourier_terms(xv.f64(), xv.size(), freq.p(), freq.n(), ov.f64());
                     });
                     return out.attr("T");
                 })
            .finish();
    }

    // ---- Residual regressors wrapping an inner model ------------------------
    {
        object default_model = g["LinearRegression"]();
        auto params = column_params();
        params.push_back(arg("model", default_model));
        Class(m, "GeneralizedDifferenceRegressor", {g["BaseEstimator"]},
              "Regresses the change from the first column on the differences of neighbouring "
              "columns.")
            .def("__init__", params,
                 [](Args &a) -> object {
                     store_column_params(a, 1);
                     a[0].attr("model") = a[4];
                     return none();
                 })
            .def("fit", {arg("x"), arg("y")},
                 [g, default_model](Args &a) -> object {
                     object x = as_f64(a[1]);
                     View xv = view(x);
                     if (xv.shape.size() != 2 || xv.shape[1] < 1)
                         raise(ValueError(), "x must be a two-dimensional array with at least one column");
                     int64_t rows = xv.shape[0], cols = xv.shape[1];
                     Flat y = flat(a[2]);
                     if (y.n() != rows)
                         raise(ValueError(), "x has " + std::to_string(rows) + " rows but y has " +
                                                 std::to_string(y.n()) + " values");
                     auto [feat, fv] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)(cols - 1)});
                     auto [target, tv] = empty_f64({(Py_ssize_t)rows});
                     without_gil([&] {
                         K::column_differences(xv.f64(), rows, cols, fv.f64());
                         for (int64_t r = 0; r < rows; ++r)
                             tv.f64()[r] = y.p()[r] - xv.f64()[r * cols];
                     });
                     own_model(g, a[0], "model", default_model).attr("fit")(feat, target);
                     return a[0];
                 })
            .def("predict", {arg("x")},
                 [](Args &a) -> object {
                     object x = as_f64(a[1]);
                     View xv = view(x);
                     if (xv.shape.size() != 2 || xv.shape[1] < 1)
                         raise(ValueError(), "x must be a two-dimensional array with at least one column");
                     int64_t rows = xv.shape[0], cols = xv.shape[1];
                     auto [feat, fv] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)(cols - 1)});
                     K::column_differences(xv.f64(), rows, cols, fv.f64());
                     Flat p = flat(a[0].attr("model").attr("predict")(feat));
                     if (p.n() != rows) raise(ValueError(), "the inner model returned a wrong count");
                     auto [out, ov] = empty_f64({(Py_ssize_t)rows});
                     for (int64_t r = 0; r < rows; ++r) ov.f64()[r] = p.p()[r] + xv.f64()[r * cols];
                     return out;
                 })
            .finish();
    }
    {
        object default_model = g["LinearRegression"]();
        auto params = column_params();
        params.push_back(arg("model", default_model));
        auto with_mean = [](handle x_in) -> object {
            object x = as_f64(x_in);
            View xv = view(x);
            if (xv.shape.size() != 2) raise(ValueError(), "x must be a two-dimensional array");
            int64_t rows = xv.shape[0], cols = xv.shape[1];
            auto [feat, fv] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)(cols + 1)});
            without_gil([&] { K::append_row_mean(xv.f64(), rows, cols, fv.f64()); });
            return feat;
        };
        Class(m, "GeneralizedMeanRegressor", {g["BaseEstimator"]},
              "Regresses on the columns and their row mean.")
            .def("__init__", params,
                 [](Args &a) -> object {
                     store_column_params(a, 1);
                     a[0].attr("model") = a[4];
                     return none();
                 })
            .def("fit", {arg("x"), arg("y")},
                 [g, default_model, with_mean](Args &a) -> object {
                     object feat = with_mean(a[1]);
                     own_model(g, a[0], "model", default_model).attr("fit")(feat, a[2]);
                     return a[0];
                 })
            .def("predict", {arg("x")},
                 [with_mean](Args &a) -> object {
                     return a[0].attr("model").attr("predict")(with_mean(a[1]));
                 })
            .finish();
    }

    // ---- KavoForecaster -----------------------------------------------------
    Class(m, "KavoForecaster", {g["BaseEstimator"], g["QuillTimeSeriesForecaster"]}, kForecasterDoc)
        .def("__init__",
             {arg("time_column", -1), arg("feature_columns", zero_list()),
              arg("target_columns", zero_list()), arg("trend", "Linear"),
              arg("residual", "Linear"), arg("lookback_win", "auto"), arg("prediction_win", 12)},
             [](Args &a) -> object {
                 handle self = a[0];
                 self.attr("time_column") = a[1];
                 self.attr("feature_columns") = a[2];
                 self.attr("target_columns") = a[3];
                 self.attr("trend") = a[4];
                 self.attr("residual") = a[5];
                 self.attr("lookback_win") = a[6];
                 self.attr("prediction_win") = a[7];
                 self.attr("i_lookback_win") = eq(a[6], nb::str("auto")) ? object(nb::str("auto")) : a[6];
                 return none();
             })
        .def("_pre_fit_initialize", {},
             [g](Args &a) -> object {
                 handle self = a[0];
                 self.attr("i_lookback_win") = self.attr("lookback_win");
                 object trend = self.attr("trend");
                 if (eq(trend, nb::str("Linear")))
                     self.attr("trend_model") =
                         g["TrendEstimator"]("base_model"_a = g["LinearRegression"]());
                 else if (eq(trend, nb::str("Poly")))
                     self.attr("trend_model") = g["PolyEstimator"]("degree"_a = 2);
                 else if (eq(trend, nb::str("Mean")))
                     self.attr("trend_model") = g["MeanEstimator"]();
                 else
                     raise_message(g, Exception(), "KORVEXTSLIBS0038E");
                 object residual = self.attr("residual");
                 if (eq(residual, nb::str("Linear")))
                     self.attr("residual_model") = g["LinearRegression"]();
                 else if (eq(residual, nb::str("Difference")))
                     self.attr("residual_model") = g["GeneralizedDifferenceRegressor"]();
                 else if (eq(residual, nb::str("GeneralizedMean")))
                     self.attr("residual_model") = g["GeneralizedMeanRegressor"]();
                 else
                     raise_message(g, Exception(), "KORVEXTSLIBS0039E");
                 return none();
             })
        .restore_defaults({{"feature_columns", none()},
                           {"target_columns", none()},
                           {"time_column", nb::int_(-1)}})
        .def("_add_artifical_time_column", {},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object X = self.attr("X");
                 X["row_number"] = g["np"].attr("arange")(0, length(X));
                 X["time"] = X["row_number"].attr("copy")();
                 self.attr("maxT") = X["time"].attr("max")();
                 self.attr("minT") = X["time"].attr("min")();
                 self.attr("deltaT") = nb::int_(1);
                 return none();
             })
        .def("fit", {arg("X"), arg_none("y")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object np = g["np"], pd = g["pd"];
                 self.attr("_pre_fit_initialize")();
                 bool is_exo = has_exogenous(self);
                 object Xa = np.attr("asarray")(a[1]);
                 object target_columns = self.attr("target_columns");

                 // Look-back: detected from the target series when "auto".
                 if (eq(self.attr("i_lookback_win"), nb::str("auto"))) {
                     object guess_period =
                         import("korvex_ts_libs.quill.estimators.chronoseq.models.period_detection")
                             .attr("guess_period");
                     object values = is_exo ? columns_of(Xa, target_columns).attr("flatten")()
                                            : Xa.attr("flatten")();
                     object period = guess_period(values);
                     self.attr("i_lookback_win") = eq(period, nb::int_(0)) ? object(nb::int_(5)) : period;
                 }

                 nb::list singal;
                 singal.append(nb::str("Singal"));
                 object exo_cols;
                 if (is_exo) {
                     exo_cols = builtin("sorted")(
                         builtin("set")(self.attr("feature_columns")).attr("difference")(target_columns));
                     self.attr("exo_cols") = exo_cols;
                     if (length(exo_cols) > 0)
                         self.attr("_store_exogenous_mean")(Xa, "exogenous_cols"_a = exo_cols);
                     self.attr("X") = pd.attr("DataFrame")(columns_of(Xa, target_columns),
                                                           "columns"_a = singal);
                 } else {
                     self.attr("X") = pd.attr("DataFrame")(Xa, "columns"_a = singal);
                 }
                 object X = self.attr("X");
                 self.attr("data_shape") = X.attr("shape");
                 self.attr("_add_artifical_time_column")();
                 const int64_t n = length(X);

                 int64_t k = 0;
                 object exo_values;
                 if (is_exo) {
                     nb::list names;
                     for (handle c : exo_cols) names.append(nb::str(("e_" + to_str(c)).c_str()));
                     self.attr("eX_idx_") = builtin("list")(exo_cols);
                     self.attr("eX_name_") = names;
                     exo_values = columns_of(Xa, exo_cols);
                     self.attr("eX_") = pd.attr("DataFrame")(exo_values, "columns"_a = names);
                     k = length(exo_cols);
                 }

                 // Trend stage on the time index.
                 object T = X["time"].attr("to_numpy")().attr("reshape")(-1, 1);
                 object trend_model = self.attr("trend_model");
                 trend_model.attr("fit")(T, X["Singal"]);
                 Flat trend = flat(trend_model.attr("predict")(T));
                 Flat signal = flat(X["Singal"]);
                 if (trend.n() != n)
                     raise(ValueError(), "the trend model returned " + std::to_string(trend.n()) +
                                             " values for " + std::to_string(n) + " rows");
                 std::vector<double> res(n);
                 for (int64_t i = 0; i < n; ++i) res[i] = signal.p()[i] - trend.p()[i];
                 self.attr("trend_res_stdev") = nb::float_(K::spread(res.data(), n, 2));

                 // Lags of the residual: the residual itself and L - 1 earlier ones.
                 int64_t L = to_int64(self.attr("i_lookback_win"));
                 int64_t lags = std::max<int64_t>(L, 1);
                 nb::list x_col;
                 x_col.append(nb::str("Trend_Res"));
                 for (int64_t i = 1; i < lags; ++i)
                     x_col.append(nb::str(("Trend_Res_" + std::to_string(i)).c_str()));
                 self.attr("X_col") = x_col;

                 // Residual training rows: lags and next-step exogenous values
                 // against the next residual, complete rows only.
                 const int64_t cols = lags + k;
                 std::vector<double> exo;
                 if (k > 0) {
                     Flat e = flat(exo_values);
                     exo.assign(e.p(), e.p() + e.n());
                 }
                 std::vector<double> design(std::max<int64_t>(n, 1) * cols), target(std::max<int64_t>(n, 1));
                 int64_t rows = 0;
                 without_gil([&] {
                     rows = K::residual_design(res.data(), n, lags, exo.data(), k, design.data(),
                                               target.data());
                     K::zero_guards(design.data(), target.data(), rows, cols);
                 });
                 object D = to_array(design.data(), {(Py_ssize_t)rows, (Py_ssize_t)cols});
                 object t = to_array(target.data(), {(Py_ssize_t)rows});

                 if (is_exo) {
                     // Keep the working table beside the exogenous one for
                     // inspection: trend, residual, its lags and the next residual.
                     const int64_t width = lags + 2;
                     std::vector<double> table(n * lags), block(n * width);
                     K::lag_table(res.data(), n, lags, table.data());
                     for (int64_t r = 0; r < n; ++r) {
                         double *row = block.data() + r * width;
                         row[0] = trend.p()[r];
                         std::memcpy(row + 1, table.data() + r * lags, sizeof(double) * lags);
                         row[lags + 1] = r + 1 < n ? res[r + 1]
                                                   : std::numeric_limits<double>::quiet_NaN();
                     }
                     nb::list names;
                     names.append(nb::str("Trend"));
                     for (handle c : x_col) names.append(c);
                     names.append(nb::str("Trend_Res_y"));
                     object derived = pd.attr("DataFrame")(
                         to_array(block.data(), {(Py_ssize_t)n, (Py_ssize_t)width}),
                         "columns"_a = names, "index"_a = X.attr("index"));
                     X = pd.attr("concat")(nb::make_tuple(X, derived), "axis"_a = 1);
                     self.attr("X") = X;
                     object eX = self.attr("eX_");
                     nb::list mdl;
                     for (handle e : self.attr("eX_name_")) {
                         nb::str xy((to_str(e) + "_xy").c_str());
                         eX[xy] = eX[e].attr("shift")(-1);
                         mdl.append(xy);
                     }
                     self.attr("mdl_eX_name_") = mdl;
                     self.attr("jointX_eX") = pd.attr("concat")(nb::make_tuple(X, eX), "axis"_a = 1);
                 }

                 // Residual stage.
                 object residual_model = self.attr("residual_model");
                 residual_model.attr("fit")(D, t);
                 Flat fitted = flat(residual_model.attr("predict")(D));
                 if (fitted.n() != rows)
                     raise(ValueError(), "the residual model returned a wrong number of predictions");
                 std::vector<double> err(rows);
                 for (int64_t r = 0; r < rows; ++r) err[r] = target[r] - fitted.p()[r];
                 self.attr("res_res_stdev") = nb::float_(K::spread(err.data(), rows, 2));

                 // Lags of the last training row: where forecasts start.
                 std::vector<double> lookup(lags);
                 K::Recursion rc;
                 rc.rows = 1;
                 rc.lags = lags;
                 K::origin_lags(res.data(), n, n - 1, rc, lookup.data());
                 self.attr("predict_lookup") = float_list(lookup);

                 self.attr("X") = X[singal].attr("copy")();
                 return nb::borrow(self);
             })
        .def("update_multiple_observations", {arg("newX"), arg("pred_horizon", 1)},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object newX = a[1];
                 int64_t h = to_int64(a[2]);
                 if (h < 1) raise(ValueError(), "pred_horizon must be at least 1");
                 if (is_none(newX)) raise(ValueError(), "newX holds no observations (None)");
                 const int64_t N = length(self.attr("X"));
                 std::vector<double> s = joined_signal(g, self, newX);
                 const int64_t M = (int64_t)s.size(), n = M - N;
                 std::vector<double> trend = trend_at(self, 0, M);
                 std::vector<double> res(M);
                 for (int64_t i = 0; i < M; ++i) res[i] = s[i] - trend[i];

                 // Exogenous rows by time index: the stored ones, then the new ones.
                 int64_t k = has_exogenous(self) ? length(self.attr("eX_idx_")) : 0;
                 std::vector<double> exo(M * k, std::numeric_limits<double>::quiet_NaN());
                 if (k > 0) {
                     object stored = self.attr("eX_")[self.attr("eX_name_")].attr("to_numpy")(
                         "dtype"_a = numpy().attr("float64"));
                     Flat sv = flat(stored);
                     int64_t keep = std::min<int64_t>(N, sv.n() / k);
                     std::memcpy(exo.data(), sv.p(), sizeof(double) * keep * k);
                     Flat nv = flat(columns_of(numpy().attr("asarray")(newX), self.attr("eX_idx_")));
                     if (nv.n() != n * k) raise(ValueError(), "newX lacks exogenous columns");
                     std::memcpy(exo.data() + N * k, nv.p(), sizeof(double) * n * k);
                 }

                 // One origin per forecast path: the row before each new row
                 // whose h targets all lie among the new rows.
                 const int64_t paths = h == 1 ? n : std::max<int64_t>(0, n - h + 1);
                 K::Recursion rc;
                 rc.rows = paths;
                 rc.lags = lag_count(self);
                 rc.k = k;
                 rc.steps = h;
                 rc.exo = exo.data();
                 rc.exo_first = N;
                 rc.trend = trend.data();
                 rc.trend_first = N;
                 std::vector<double> lag_state(paths * rc.lags);
                 K::origin_lags(res.data(), M, N - 1, rc, lag_state.data());
                 std::vector<double> out = run_recursion(g, self.attr("residual_model"), rc, lag_state);
                 if (h == 1) return to_array(out.data(), {(Py_ssize_t)paths});
                 return to_array(out.data(), {(Py_ssize_t)paths, (Py_ssize_t)h});
             })
        .def("update_single_observation", {arg("newX")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object np = g["np"], pd = g["pd"];
                 object values = np.attr("asarray")(a[1]);
                 if (to_int64(values.attr("ndim")) == 0) values = values.attr("reshape")(1);
                 nb::list singal;
                 singal.append(nb::str("Singal"));
                 object row = pd.attr("DataFrame")(values, "columns"_a = singal);
                 nb::tuple shape = nb::borrow<nb::tuple>(row.attr("shape"));
                 object fitted_shape = self.attr("data_shape");
                 if (!eq(shape[1], fitted_shape[nb::int_(1)]))
                     raise_message(g, Exception(), "KORVEXTSLIBS0040E");
                 if (!eq(shape[0], nb::int_(1))) raise_message(g, Exception(), "KORVEXTSLIBS0041E");

                 object X = self.attr("X");
                 const int64_t t = length(X);
                 double value = to_double(row["Singal"].attr("iloc")[nb::int_(0)]);
                 double residual = value - trend_at(self, t, 1)[0];
                 std::vector<double> lookup = list_values(self.attr("predict_lookup"));

                 self.attr("X") = pd.attr("concat")(nb::make_tuple(X[singal], row),
                                                    "ignore_index"_a = true);
                 self.attr("maxT") = np.attr("int64")(t);
                 // The new residual becomes the newest lag of later forecasts.
                 if (!lookup.empty()) {
                     lookup.pop_back();
                     lookup.insert(lookup.begin(), residual);
                 }
                 self.attr("predict_lookup") = float_list(lookup);
                 // Exogenous rows stay aligned with the signal by time index; the
                 // new row's exogenous values are unknown.
                 if (has_exogenous(self) && has_attr_safe(self, "eX_")) {
                     object eX = self.attr("eX_");
                     self.attr("eX_") = eX.attr("reindex")(pd.attr("RangeIndex")(length(eX) + 1));
                 }
                 return none();
             })
        .def("_prepare_predict_X", {arg("newX")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 std::vector<double> s = joined_signal(g, self, a[1]);
                 const int64_t M = (int64_t)s.size();
                 std::vector<double> trend = trend_at(self, 0, M);
                 const int64_t lags = std::min<int64_t>(lag_count(self), M);
                 std::vector<double> lag(lags);
                 for (int64_t i = 0; i < lags; ++i) lag[i] = s[M - 1 - i] - trend[M - 1 - i];
                 return nb::make_tuple(nb::int_(M - 1), float_list(lag));
             })
        .def("_store_exogenous_mean", {arg("X"), arg("exogenous_cols")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object np = g["np"];
                 object L = self.attr("i_lookback_win");
                 object recent = np.attr("asarray")(a[1])[builtin("slice")(nb::int_(0) - L, none())];
                 object block = as_f64(columns_of(recent, a[2]));
                 View bv = view(block);
                 int64_t rows = bv.shape[0], k = bv.shape.size() > 1 ? bv.shape[1] : 1;
                 std::vector<double> means(k);
                 K::nan_column_means(bv.f64(), rows, k, means.data());
                 object row = to_array(means.data(), {1, (Py_ssize_t)k});
                 self.attr("exo_mean") =
                     np.attr("tile")(row, nb::make_tuple(self.attr("prediction_win"), 1));
                 return none();
             })
        .def("predict",
             {arg_none("X"), arg_none("supporting_features"), arg_none("prediction_win"),
              arg("prediction_type", "forecast")},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object horizon = is_none(a[3]) ? self.attr("prediction_win") : a[3];
                 if (has_exogenous(self) && PyUnicode_Check(a[4].ptr()) &&
                     eq(a[4], nb::str("sliding")))
                     return self.attr("update_multiple_observations")(a[1], "pred_horizon"_a = horizon);
                 auto [T, lags] = start_point(self, a[1]);
                 int64_t steps = std::max<int64_t>(0, to_int64(horizon));
                 std::vector<double> out = forecast_path(g, self, T, lags, a[2], steps);
                 return to_array(out.data(), {(Py_ssize_t)out.size()});
             })
        .def("predict_sliding_window", {arg("X")},
             [](Args &a) -> object {
                 return a[0].attr("update_multiple_observations")(a[1], "pred_horizon"_a = 1);
             })
        .def("predict_multi_step_sliding_window", {arg("X"), arg("prediction_win")},
             [](Args &a) -> object {
                 return a[0].attr("update_multiple_observations")(a[1], "pred_horizon"_a = a[2]);
             })
        .def("predict_interval", {arg_none("X"), arg_none("prediction_win"), arg("percentile", 95)},
             [g](Args &a) -> object {
                 handle self = a[0];
                 object horizon = is_none(a[2]) ? self.attr("prediction_win") : a[2];
                 int64_t steps = std::max<int64_t>(0, to_int64(horizon));
                 object prob = nb::float_(1.0) -
                               (nb::int_(100) - a[3]) * nb::float_(0.01) / nb::int_(2);
                 double zval = to_double(g["stats"].attr("norm").attr("ppf")(prob));
                 const double res_half = zval * to_double(self.attr("res_res_stdev"));
                 const double trend_half = zval * to_double(self.attr("trend_res_stdev"));
                 auto [T, lags] = start_point(self, a[1]);
                 std::vector<double> trend;
                 std::vector<double> r = forecast_path(g, self, T, lags, none(), steps, &trend);
                 std::vector<double> bounds(2 * steps);
                 for (int64_t s = 0; s < steps; ++s) {
                     bounds[2 * s] = (r[s] - res_half) + (trend[s] - trend_half);
                     bounds[2 * s + 1] = (r[s] + res_half) + (trend[s] + trend_half);
                 }
                 return to_array(bounds.data(), {(Py_ssize_t)steps, 2});
             })
        .finish();
}
