// The component models of the trend-to-residual forecaster: trend models
// fitted on a time index (a constant level, a least-squares polynomial, a
// wrapped regressor, Fourier terms) and residual regressors that wrap an inner
// model (on neighbouring differences, or with the row mean appended). The
// forecaster only calls their fit(x, y) and predict(x).
#include "KavoForecaster_parts.hpp"

#include <cmath>
#include <limits>
#include <string>

namespace kavo {

using namespace nb::literals;

namespace {

object zero_list() { return list_of({nb::int_(0)}); }

// The three column parameters every component model stores; each default is
// a list of its own, made once here.
std::vector<Param> column_params() {
    return {arg("time_column", zero_list()), arg("feature_columns", zero_list()),
            arg("target_columns", zero_list())};
}

// `before`, the three column parameters, then `after`: a constructor's
// parameters in declaration order.
template <typename... P> std::vector<Param> with_columns(std::vector<Param> before, P... after) {
    for (auto &p : column_params()) before.push_back(p);
    (before.push_back(after), ...);
    return before;
}

// The inner regressor `param` is fitted in place: the object the caller gave
// is the fitted one. An object stored by a version that fitted a copy kept the
// copy as `fitted`; that stale copy is dropped.
object fit_inner(handle self, const char *param, const char *fitted, handle x, handle y) {
    object model = self.attr(param);
    model.attr("fit")(x, y);
    if (has_attr_safe(self, fitted)) del_attr(self, fitted);
    return model;
}

// The fitted inner regressor: the parameter itself, or the fitted copy of an
// object stored by a version that kept one.
object fitted_inner(handle self, const char *param, const char *fitted) {
    if (has_attr(self, fitted)) return self.attr(fitted);
    return self.attr(param);
}

// __init__ of a component with an inner regressor `name` after the three
// column parameters: every argument is stored as given, except that an
// instance built without the regressor gets a LinearRegression of its own, so
// fitting one instance never changes another. The signature's default object
// itself is never stored nor fitted.
void init_with_inner(Class &c, const Globals &g, const char *name, const char *doc) {
    object shared = g["LinearRegression"]();
    c.def("__init__", with_columns({}, arg(name, shared)),
          [g, shared, name](handle self, handle time_column, handle feature_columns,
                            handle target_columns, handle model) {
              self.attr("time_column") = time_column;
              self.attr("feature_columns") = feature_columns;
              self.attr("target_columns") = target_columns;
              set_attr(self, name, model.is(shared) ? object(g["clone"](model)) : nb::borrow(model));
          },
          doc);
}

// Number of input columns of x: its second dimension, 1 for a vector.
object feature_count(handle x) {
    object shape = numpy().attr("shape")(x);
    return length(shape) >= 2 ? object(item(shape, 1)) : object(nb::int_(1));
}

// The column count of x at predict must be the one seen by fit (objects
// stored before the count was kept are not checked).
void check_feature_count(handle self, handle x) {
    if (!has_attr(self, "n_features_in_")) return;
    object expected = self.attr("n_features_in_"), got = feature_count(x);
    if (!eq(expected, got))
        raise(ValueError(), "X has " + to_str(got) + " features, but " +
                                to_str(nb::handle((PyObject *)Py_TYPE(self.ptr())).attr("__name__")) +
                                " is expecting " + to_str(expected) + " features as input.");
}

// scikit-learn tags of a component fitted on x and y: whether y is required.
// The components have no score method, so they do not claim the regressor
// estimator type.
object component_tags(handle cls, handle self, bool target_required) {
    object tags = super_(cls, self).attr("__sklearn_tags__")();
    tags.attr("target_tags").attr("required") = nb::bool_(target_required);
    return tags;
}

// scikit-learn's NotFittedError unless `self` has the fitted attribute.
void require(handle self, const char *fitted) {
    import("sklearn.utils.validation")
        .attr("check_is_fitted")(self, "attributes"_a = list_of({nb::str(fitted)}));
}

// x as a float64 table of at least `min_cols` columns.
object as_table(const Globals &g, handle x_in, int64_t min_cols, View &xv) {
    object x = as_f64(x_in);
    xv = view(x);
    if (xv.shape.size() != 2 || xv.shape[1] < min_cols)
        raise_message(g, ValueError(), min_cols > 0 ? "KORVEXTSLIBS0304E" : "KORVEXTSLIBS0305E");
    return x;
}

// ---- MeanEstimator ----------------------------------------------------------

object mean_fit(handle self, handle x, handle y) {
    // The level is the mean of the signal's present values; without a signal,
    // of x.
    Flat v = flat(is_none(y) ? x : y);
    double level = std::numeric_limits<double>::quiet_NaN();
    if (v.n() > 0) K::nan_column_means(v.p(), v.n(), 1, &level);
    self.attr("z") = nb::float_(level);
    self.attr("n_features_in_") = feature_count(x);
    return nb::borrow(self);
}

object mean_predict(handle self, handle x) {
    require(self, "z");
    check_feature_count(self, x);
    object z = self.attr("z");
    return numpy().attr("zeros")(length(x)) + z;
}

// ---- PolyEstimator ----------------------------------------------------------

object poly_fit(const Globals &g, handle self, handle x, handle y_in) {
    Flat t = flat(x), y = flat(y_in);
    object degree_obj = self.attr("degree");
    int64_t degree = to_int64(degree_obj);
    if (degree < 0) raise_message(g, ValueError(), "KORVEXTSLIBS0300E", {degree_obj});
    if (t.n() == 0) raise_message(g, ValueError(), "KORVEXTSLIBS0301E");
    if (t.n() != y.n()) raise_message(g, ValueError(), "KORVEXTSLIBS0302E", {count(t.n()), count(y.n())});
    for (int64_t i = 0; i < t.n(); ++i)
        if (!std::isfinite(t.p()[i]) || !std::isfinite(y.p()[i]))
            raise_message(g, ValueError(), "KORVEXTSLIBS0303E");
    std::vector<double> coef(degree + 1);
    without_gil([&] { K::polyfit(t.p(), y.p(), t.n(), degree, coef.data()); });
    self.attr("base_model") =
        g["np"].attr("poly1d")(to_array(coef.data(), {(Py_ssize_t)coef.size()}));
    self.attr("n_features_in_") = feature_count(x);
    return nb::borrow(self);
}

object poly_predict(handle self, handle x) {
    require(self, "base_model");
    return self.attr("base_model")(flat(x).owner);
}

// ---- FourierTermEstimator ---------------------------------------------------

object fourier_fit(const Globals &g, handle self) {
    object period = self.attr("period"), terms = self.attr("terms");
    // No more harmonics than the period has steps: a larger `terms` is lowered
    // to `period`, and stays lowered.
    object used = lt(period, terms) ? period : terms;
    if (!used.is(terms)) self.attr("terms") = used;
    object np = g["np"];
    self.attr("p_") =
        ((np.attr("arange")(used) + nb::int_(1)) / period).attr("astype")(np.attr("float64"));
    self.attr("total_dims_") = nb::int_(2) * builtin("len")(self.attr("p_"));
    self.attr("feature_names_") = self.attr("_get_feature_names")();
    return nb::borrow(self);
}

object fourier_feature_names(handle self) {
    int64_t dims = to_int64(self.attr("total_dims_"));
    std::string period = to_str(self.attr("period"));
    nb::list names;
    for (int64_t i = 0; i < dims; ++i)
        names.append(nb::str(("Four_" + std::string(i % 2 == 0 ? "S" : "C") + period + "-" +
                              std::to_string(i / 2))
                                 .c_str()));
    return names;
}

object fourier_predict(handle self, handle x_in) {
    require(self, "p_");
    object x = as_f64(x_in);
    View xv = view(x);
    Flat freq = flat(self.attr("p_"));
    std::vector<Py_ssize_t> shape{(Py_ssize_t)(2 * freq.n())};
    for (auto s : xv.shape) shape.push_back(s);
    auto [out, ov] = empty_f64(shape);
    without_gil([&] { K::fourier_terms(xv.f64(), xv.size(), freq.p(), freq.n(), ov.f64()); });
    return out.attr("T");
}

// ---- GeneralizedDifferenceRegressor -----------------------------------------

// The differences of neighbouring columns of x, rows x (cols - 1).
object differences(const View &xv) {
    int64_t rows = xv.shape[0], cols = xv.shape[1];
    auto [feat, fv] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)(cols - 1)});
    without_gil([&] { K::column_differences(xv.f64(), rows, cols, fv.f64()); });
    return feat;
}

object difference_fit(const Globals &g, handle self, handle x_in, handle y_in) {
    View xv;
    object x = as_table(g, x_in, 1, xv);
    int64_t rows = xv.shape[0], cols = xv.shape[1];
    Flat y = flat(y_in);
    if (y.n() != rows) raise_message(g, ValueError(), "KORVEXTSLIBS0307E", {count(rows), count(y.n())});
    object feat = differences(xv);
    auto [target, tv] = empty_f64({(Py_ssize_t)rows});
    for (int64_t r = 0; r < rows; ++r) tv.f64()[r] = y.p()[r] - xv.f64()[r * cols];
    fit_inner(self, "model", "model_", feat, target);
    self.attr("n_features_in_") = count(cols);
    return nb::borrow(self);
}

object difference_predict(const Globals &g, handle self, handle x_in) {
    check_feature_count(self, x_in);
    View xv;
    object x = as_table(g, x_in, 1, xv);
    int64_t rows = xv.shape[0], cols = xv.shape[1];
    Flat p = flat(fitted_inner(self, "model", "model_").attr("predict")(differences(xv)));
    if (p.n() != rows) raise_message(g, ValueError(), "KORVEXTSLIBS0306E", {count(p.n()), count(rows)});
    auto [out, ov] = empty_f64({(Py_ssize_t)rows});
    for (int64_t r = 0; r < rows; ++r) ov.f64()[r] = p.p()[r] + xv.f64()[r * cols];
    return out;
}

// ---- GeneralizedMeanRegressor -----------------------------------------------

// x with its row mean appended as a last column.
object with_mean(const Globals &g, handle x_in) {
    View xv;
    object x = as_table(g, x_in, 0, xv);
    int64_t rows = xv.shape[0], cols = xv.shape[1];
    auto [feat, fv] = empty_f64({(Py_ssize_t)rows, (Py_ssize_t)(cols + 1)});
    without_gil([&] { K::append_row_mean(xv.f64(), rows, cols, fv.f64()); });
    return feat;
}

object mean_regressor_fit(const Globals &g, handle self, handle x, handle y) {
    object feat = with_mean(g, x);
    fit_inner(self, "model", "model_", feat, y);
    self.attr("n_features_in_") = item(feat.attr("shape"), 1) - nb::int_(1);
    return nb::borrow(self);
}

object mean_regressor_predict(const Globals &g, handle self, handle x) {
    check_feature_count(self, x);
    return fitted_inner(self, "model", "model_").attr("predict")(with_mean(g, x));
}

// ---- TrendEstimator ---------------------------------------------------------

object trend_fit(handle self, handle x, handle y) {
    fit_inner(self, "base_model", "base_model_", x, y);
    self.attr("n_features_in_") = feature_count(x);
    return nb::borrow(self);
}

object trend_predict(handle self, handle x) {
    check_feature_count(self, x);
    return fitted_inner(self, "base_model", "base_model_").attr("predict")(x);
}

// ---------------------------------------------------------------------------
// Documentation

#define KAVO_TIME_PARAMS                                                                     \
    "time_column, feature_columns, target_columns : list of int, default=[0]\n"             \
    "    Column parameters kept for the time-series estimator protocol; fitting and\n"      \
    "    prediction do not read them.\n"

const char *const kMeanDoc =
    "Constant trend: the mean level of the signal.\n\n"
    "Parameters\n----------\n" KAVO_TIME_PARAMS;
const char *const kMeanFitDoc =
    "Learn the level: the mean of the present values of `y` (of `x` without `y`).\n\n"
    "Parameters\n----------\n"
    "x : array-like\n    Time index.\n"
    "y : array-like, optional\n    Signal values; missing values are left out.\n\n"
    "Returns\n-------\nself\n";
const char *const kMeanPredictDoc =
    "The level, once per row of `x`.\n\n"
    "Parameters\n----------\n"
    "x : array-like\n    Time index.\n\n"
    "Returns\n-------\nndarray of shape (len(x),)\n";

const char *const kPolyDoc =
    "Polynomial trend of the time index.\n\n"
    "Parameters\n----------\n" KAVO_TIME_PARAMS
    "degree : int, default=2\n    Degree of the least-squares polynomial.\n";
const char *const kPolyFitDoc =
    "Fit the least-squares polynomial of `y` on the time values `x`.\n\n"
    "Parameters\n----------\n"
    "x : array-like\n    Time values.\n"
    "y : array-like\n    Signal values, one per time value.\n\n"
    "Returns\n-------\nself\n\n"
    "Raises\n------\nValueError\n"
    "    For a negative degree, no values, different lengths, or missing or\n"
    "    infinite values.\n";
const char *const kPolyPredictDoc =
    "The polynomial at the time values `x`.\n\n"
    "Parameters\n----------\n"
    "x : array-like\n    Time values.\n\n"
    "Returns\n-------\nndarray, one value per time value\n";

const char *const kTrendDoc =
    "Trend given by a regressor of the time index.\n\n"
    "Parameters\n----------\n" KAVO_TIME_PARAMS
    "base_model : estimator, default=LinearRegression()\n"
    "    The regressor of the signal on the time index, fitted in place; without\n"
    "    it each instance gets a LinearRegression of its own.\n";
const char *const kTrendFitDoc =
    "Fit `base_model` (in place) of `y` on the time index `x`.\n\n"
    "Parameters\n----------\n"
    "x : array-like of shape (n_samples, 1)\n    Time index.\n"
    "y : array-like of shape (n_samples,)\n    Signal values.\n\n"
    "Returns\n-------\nself\n";
const char *const kTrendPredictDoc =
    "The regressor's trend at the times `x`.\n\n"
    "Parameters\n----------\n"
    "x : array-like of shape (n_samples, 1)\n    Time index.\n\n"
    "Returns\n-------\nndarray of shape (n_samples,)\n";

const char *const kFourierDoc =
    "Fourier terms (sine and cosine pairs) of a time value for a cycle length.\n\n"
    "Parameters\n----------\n"
    "period : number\n    The cycle length.\n" KAVO_TIME_PARAMS
    "terms : int, default=3\n    Number of harmonics; fit lowers it to `period` when larger.\n";
const char *const kFourierFitDoc =
    "Settle the harmonics: `terms` (lowered to `period` when larger), their\n"
    "frequencies ``p_``, ``total_dims_`` and ``feature_names_``.\n\n"
    "Parameters\n----------\n"
    "x, y : ignored\n\n"
    "Returns\n-------\nself\n";
const char *const kFourierPredictDoc =
    "Sine and cosine of every harmonic at the time values `x`.\n\n"
    "Parameters\n----------\n"
    "x : array-like\n    Time values.\n\n"
    "Returns\n-------\nndarray\n"
    "    The terms along the last axis: sine then cosine of each harmonic.\n";

const char *const kDifferenceDoc =
    "Regresses the change from the first column on the differences of neighbouring columns.\n\n"
    "Parameters\n----------\n" KAVO_TIME_PARAMS
    "model : estimator, default=LinearRegression()\n"
    "    The inner regressor, fitted in place; without it each instance gets a\n"
    "    LinearRegression of its own.\n";
const char *const kDifferenceFitDoc =
    "Fit `model` (in place) of ``y - x[:, 0]`` on ``x[:, j] - x[:, j + 1]``.\n\n"
    "Parameters\n----------\n"
    "x : array-like of shape (n_samples, n_lags)\n"
    "    Lag rows, newest first; at least two columns.\n"
    "y : array-like of shape (n_samples,)\n\n"
    "Returns\n-------\nself\n";
const char *const kDifferencePredictDoc =
    "The inner model's change added to the first column.\n\n"
    "Parameters\n----------\n"
    "x : array-like of shape (n_samples, n_lags)\n\n"
    "Returns\n-------\nndarray of shape (n_samples,)\n";

const char *const kMeanRegDoc =
    "Regresses on the columns and their row mean.\n\n"
    "Parameters\n----------\n" KAVO_TIME_PARAMS
    "model : estimator, default=LinearRegression()\n"
    "    The inner regressor, fitted in place; without it each instance gets a\n"
    "    LinearRegression of its own.\n";
const char *const kMeanRegFitDoc =
    "Fit `model` (in place) on `x` with its row mean appended.\n\n"
    "Parameters\n----------\n"
    "x : array-like of shape (n_samples, n_features)\n"
    "y : array-like of shape (n_samples,)\n\n"
    "Returns\n-------\nself\n";
const char *const kMeanRegPredictDoc =
    "The inner model's predictions for `x` with its row mean appended.\n\n"
    "Parameters\n----------\n"
    "x : array-like of shape (n_samples, n_features)\n\n"
    "Returns\n-------\nndarray of shape (n_samples,)\n";

}  // namespace

void define_components(handle m, const Globals &g) {
    object base = g["BaseEstimator"];
    // Every component but the Fourier terms is fitted on x and y.
    auto tags = [](Class &c, bool target_required) {
        auto cls = c.ref();
        c.def("__sklearn_tags__", {}, [cls, target_required](handle self) {
            return component_tags(cls, self, target_required);
        });
    };

    Class mean(m, "MeanEstimator", {base}, kMeanDoc);
    mean.init_storing(column_params())
        .def("fit", {arg("x"), arg_none("y")}, &mean_fit, kMeanFitDoc)
        .def("predict", {arg("x")}, &mean_predict, kMeanPredictDoc);
    tags(mean, false);
    mean.finish();

    Class poly(m, "PolyEstimator", {base}, kPolyDoc);
    poly.init_storing(with_columns({}, arg("degree", 2)))
        .def("fit", {arg("x"), arg("y")},
             [g](handle self, handle x, handle y) { return poly_fit(g, self, x, y); }, kPolyFitDoc)
        .def("predict", {arg("x")}, &poly_predict, kPolyPredictDoc);
    tags(poly, true);
    poly.finish();

    Class trend(m, "TrendEstimator", {base}, kTrendDoc);
    init_with_inner(trend, g, "base_model", nullptr);
    trend.def("fit", {arg("x"), arg("y")}, &trend_fit, kTrendFitDoc)
        .def("predict", {arg("x")}, &trend_predict, kTrendPredictDoc);
    tags(trend, true);
    trend.finish();

    Class fourier(m, "FourierTermEstimator", {base}, kFourierDoc);
    fourier.init_storing(with_columns({arg("period")}, arg("terms", 3)))
        .def("fit", {arg_none("x"), arg_none("y")},
             [g](handle self, handle, handle) { return fourier_fit(g, self); }, kFourierFitDoc)
        .def("_get_feature_names", {}, &fourier_feature_names)
        .def("predict", {arg("x")}, &fourier_predict, kFourierPredictDoc);
    fourier.finish();

    Class difference(m, "GeneralizedDifferenceRegressor", {base}, kDifferenceDoc);
    init_with_inner(difference, g, "model", nullptr);
    difference.def("fit", {arg("x"), arg("y")},
             [g](handle self, handle x, handle y) { return difference_fit(g, self, x, y); },
             kDifferenceFitDoc)
        .def("predict", {arg("x")},
             [g](handle self, handle x) { return difference_predict(g, self, x); },
             kDifferencePredictDoc);
    tags(difference, true);
    difference.finish();

    Class mean_reg(m, "GeneralizedMeanRegressor", {base}, kMeanRegDoc);
    init_with_inner(mean_reg, g, "model", nullptr);
    mean_reg.def("fit", {arg("x"), arg("y")},
             [g](handle self, handle x, handle y) { return mean_regressor_fit(g, self, x, y); },
             kMeanRegFitDoc)
        .def("predict", {arg("x")},
             [g](handle self, handle x) { return mean_regressor_predict(g, self, x); },
             kMeanRegPredictDoc);
    tags(mean_reg, true);
    mean_reg.finish();
}

}  // namespace kavo
