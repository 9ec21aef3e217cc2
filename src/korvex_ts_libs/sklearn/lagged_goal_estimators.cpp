// Windowed transformed-target regressor: a caller-built window pipeline
// (window transformer, imputer, optional further steps, estimator) trained to
// predict the next value of every target column and rolled forward over the
// horizon.
//
// This file holds the module start-up, the configuration, the target
// function, the column selectors, the future exogenous input and the
// registration; lagged_goal_estimators_fit.cpp holds fitting and the
// prediction modes, lagged_goal_estimators_roll.cpp the rolling predictions.
#include "lagged_goal_estimators_parts.hpp"

#include <kvx/kernels/window_roll.hpp>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

using namespace lagged;
using namespace nb::literals;

namespace lagged {

object int_list(const std::vector<int64_t> &v) {
    nb::list out;
    for (int64_t i : v) out.append(nb::int_(i));
    return out;
}

// Splits feature_columns by position within that list, not by table column number, because the
// model sees the selected feature columns in list order. For example, features [0, 2, 5] and
// targets [2] give target [1], exogenous [0, 2] and num_features 3. With feature_columns None, p
// is returned as default-constructed.
Positions positions(handle self) {
    Positions p;
    object features = self.attr("feature_columns"), targets = self.attr("target_columns");
    if (is_none(features)) return p;
    int64_t k = 0;
    for (handle f : features) {
        // k counts every feature entry, so a duplicated column takes two positions.
        bool target = !is_none(targets) && PySequence_Contains(targets.ptr(), f.ptr()) == 1;
        (target ? p.target : p.exogenous).push_back(k++);
    }
    p.num_features = k;
    return p;
}

// Compares the two lists as sets, so order and repeats do not matter: features [1, 0] and targets
// [0, 1] give false. An empty or None list on either side also gives false.
bool is_exogenous(handle self) {
    object f = self.attr("feature_columns"), t = self.attr("target_columns");
    if (!truthy(f) || !truthy(t)) return false;
    return !eq(builtin("set")(f), builtin("set")(t));
}

// A regressor without steps is wrapped as a single ("regressor", estimator) pair, so callers index
// steps the same way for a bare estimator and a pipeline.
object fitted_steps(handle self) {
    object r = self.attr("regressor_");
    if (has_attr(r, "steps")) return r.attr("steps");
    return list_of({nb::make_tuple(nb::str("regressor"), r)});
}

// With three or more steps this gives 2, the step after the window transformer and the imputer.
// With fewer steps it gives the last index: 1 step gives 0, 2 steps give 1.
int64_t rolled_after(handle steps) {
    return std::min<int64_t>(2, length(steps) - 1);
}

// Runs the rows through the transform of steps from..to-1 in order, each taken from its (name,
// step) pair. When from >= to the rows come back as the same object.
object apply_steps(handle steps, int64_t from, int64_t to, handle rows) {
    object out = nb::borrow(rows);
    for (int64_t i = from; i < to; ++i) out = item(item(steps, i), 1).attr("transform")(out);
    return out;
}

// The exact SimpleImputer type is required, so subclasses do not pass. missing_values must be a
// float NaN, the strategy "mean" and add_indicator off. Only then does the imputer's transform
// leave finite rows unchanged, with column means as its statistics, which fit_after_mean_imputer
// relies on.
bool plain_mean_imputer(const Globals &g, handle step) {
    if (!builtin("type")(step).is(g["SimpleImputer"])) return false;
    object missing = step.attr("missing_values");
    return PyFloat_Check(missing.ptr()) && std::isnan(PyFloat_AsDouble(missing.ptr())) &&
           eq(step.attr("strategy"), nb::str("mean")) && !truthy(step.attr("add_indicator"));
}

// Exact ndarray type, two dimensions, float64 and C order: the conditions under which the buffer
// can be read as rows*cols doubles, row after row.
bool plain_table(handle a) {
    object np = numpy();
    return builtin("type")(a).is(np.attr("ndarray")) && to_int64(a.attr("ndim")) == 2 &&
           eq(a.attr("dtype"), np.attr("float64")) &&
           truthy(a.attr("flags").attr("c_contiguous"));
}

void check_row_mean_center(handle self) {
    if (truthy(self.attr("row_mean_center")) && is_exogenous(self))
        raise(RuntimeError(), "Row mean center is not supported for exogenous use cases.");
}

// Both conditions are needed. init sets cached_last_window_train_set_ to None and regressor_ does
// not exist until fitting, and n_features_in and __sklearn_is_fitted__ apply the same test.
void require_fitted(const Globals &g, handle self) {
    if (!has_attr(self, "regressor_") || is_none(self.attr("cached_last_window_train_set_")))
        raise(g["NotFittedError"],
              "This " + to_str(builtin("type")(self).attr("__name__")) +
                  " instance is not fitted yet. Call 'fit' with appropriate arguments before "
                  "using this estimator.");
}

// A 1-D array of n values becomes shape (n, 1); any other number of dimensions is returned as
// numpy gives it.
object as_2d(handle Y) {
    object a = numpy().attr("asarray")(Y);
    if (to_int64(a.attr("ndim")) == 1) a = a.attr("reshape")(-1, 1);
    return a;
}

// Picks X[:, feature_columns] in list order. A None or empty list returns X itself rather than a
// selection.
object input_columns(handle self, handle X) {
    if (has_attr(self, "feature_columns") && truthy(self.attr("feature_columns")))
        return item(X, nb::make_tuple(builtin("slice")(none()), self.attr("feature_columns")));
    return nb::borrow(X);
}

object output_columns(handle self, handle X) {
    if (has_attr(self, "target_columns") && truthy(self.attr("target_columns")))
        return item(X, nb::make_tuple(builtin("slice")(none()), self.attr("target_columns")));
    return nb::borrow(X);
}

// Distinct feature columns that are not targets.
Py_ssize_t exogenous_count(handle self) {
    // For example, features [0, 1, 2, 2] and targets [0] leave {1, 2}, a count of 2. A None target
    // list removes nothing.
    object f = self.attr("feature_columns");
    if (is_none(f)) return 0;
    object t = self.attr("target_columns");
    object ts = is_none(t) ? builtin("set")() : builtin("set")(t);
    return length(builtin("set")(f).attr("difference")(ts));
}

bool check_future_exogenous(const Globals &g, handle self, handle Z) {
    object np = numpy();
    // Anything that is not an ndarray is an error, while a wrong shape is only logged.
    if (!is_instance(Z, np.attr("ndarray"))) raise_message(g, ValueError(), "KORVEXTSLIBS0090E");
    // Usable only as one row per forecast step and one column per exogenous
    // column; any other shape is reported and left out of the forecast.
    object h = self.attr("prediction_horizon");
    object count = nb::int_(exogenous_count(self));
    object shape = Z.attr("shape");
    // With prediction_horizon 3 and two exogenous columns only shape (3, 2) passes. A 1-D array
    // fails on the number of dimensions before its size is looked at.
    if (length(shape) != 2 || !eq(item(shape, 0), h) || !eq(item(shape, 1), count)) {
        g["LOGGER"].attr("warning")(message(g, "KORVEXTSLIBS0008W", {h, count}));
        return false;
    }
    return true;
}

// Builds a prediction_horizon x k block of future exogenous values, stacks it under the observed
// exogenous columns of X and runs both through the imputer, keeping the last prediction_horizon
// rows. NaN entries therefore come back filled by the imputer.
object future_exogenous_input(const Globals &, handle imputer, handle supporting, handle X,
                              handle exogenous_indices, handle prediction_horizon) {
    object np = numpy();
    const int64_t h = to_int64(prediction_horizon);
    const Py_ssize_t k = length(exogenous_indices);
    object block;
    if (is_none(supporting)) {
        // With no known future values, every entry is NaN and left to the imputer.
        block = np.attr("full")(nb::make_tuple(h, k), np.attr("nan"));
    } else {
        object s = as_f64(supporting);
        // The dimension test comes first, so shape[1] is never read from a 1-D array.
        if (to_int64(s.attr("ndim")) != 2 || !eq(s.attr("shape")[1], nb::int_(k)))
            raise(assertion_kind(PyExc_ValueError),
                  "supporting_features provided, but supporting_features.shape[1] is incorrect");
        // For example, h = 3 with one supplied row gives pad 2, and two NaN rows are appended at
        // the bottom. With pad <= 0 the first h rows are kept, all of them when pad is 0.
        const int64_t pad = h - nb::cast<int64_t>(s.attr("shape")[0]);
        if (pad > 0)
            block = np.attr("pad")(s, nb::make_tuple(nb::make_tuple(0, pad), nb::make_tuple(0, 0)),
                                   "constant", "constant_values"_a = np.attr("nan"));
        else
            block = item(s, builtin("slice")(nb::int_(0), nb::int_(h)));
    }
    object observed = item(as_f64(X), nb::make_tuple(builtin("slice")(none()), exogenous_indices));
    // Placing the block after the observed rows keeps its rows last, which is why the final slice
    // takes rows -h onwards.
    object filled = imputer.attr("transform")(np.attr("vstack")(nb::make_tuple(observed, block)));
    return item(filled, builtin("slice")(nb::int_(-h), none()));
}

}  // namespace lagged

namespace {

const char *kDoc =
    "Windowed transformed-target regressor: a window pipeline trained to predict the\n"
    "next value of every target column, rolled forward over the horizon.\n\n"
    "Parameters\n----------\n"
    "feature_columns : list of int, default=None\n"
    "    Columns of the table that are model inputs (targets and exogenous columns).\n"
    "target_columns : list of int, default=None\n    Columns to forecast.\n"
    "regressor : Pipeline, default=None\n"
    "    The window pipeline: a window transformer with one output row per input\n"
    "    row, an imputer, optional further steps, and the estimator last.\n"
    "lookback_window : int, default=10\n    Look-back length in rows.\n"
    "prediction_horizon : int, default=1\n    Number of forecast steps.\n"
    "scaling_func : object, default=None\n    Stored only.\n"
    "inverse_scaling_func : object, default=None\n    Stored only.\n"
    "check_inverse : bool, default=False\n"
    "short_name : str, default=''\n    Display name of the wrapped estimator.\n"
    "one_shot : bool, default=False\n    Stored only.\n"
    "row_mean_center : bool, default=False\n"
    "    Window and centre the rows with the row-levelling transformers.\n"
    "estimator_prediction_type : str, default='forecast'\n"
    "    'forecast', 'rowwise' or 'rowwise_2d', used when predict is given none.\n"
    "time_column : int, default=-1\n    -1 is the only value accepted.\n"
    "random_state : int, default=42\n    Seed of the row-centring transformer.\n";

// The attributes are set before the base __init__ and _check_args run, because _check_args reads
// time_column, row_mean_center and both column lists.
void init(handle cls, handle self, handle feature_columns, handle target_columns,
          handle regressor, handle lookback_window, handle prediction_horizon,
          handle scaling_func, handle inverse_scaling_func, handle check_inverse,
          handle short_name, handle one_shot, handle row_mean_center,
          handle estimator_prediction_type, handle time_column, handle random_state) {
    self.attr("prediction_horizon") = prediction_horizon;
    self.attr("lookback_window") = lookback_window;
    self.attr("one_shot") = one_shot;
    self.attr("row_mean_center") = row_mean_center;
    self.attr("estimator_prediction_type") = estimator_prediction_type;
    // None marks the regressor as unfitted for require_fitted, n_features_in_ and
    // __sklearn_is_fitted__.
    self.attr("cached_last_window_train_set_") = none();
    self.attr("scaling_func") = scaling_func;
    self.attr("inverse_scaling_func") = inverse_scaling_func;
    self.attr("short_name") = short_name;
    self.attr("forecasts_") = none();
    self.attr("feature_columns") = feature_columns;
    self.attr("target_columns") = target_columns;
    self.attr("time_column") = time_column;
    self.attr("random_state") = random_state;
    self.attr("debug") = nb::bool_(false);
    // Stays None until fit finds exogenous feature columns to impute.
    self.attr("exogenous_imputer") = none();
    // While true, fit takes its targets from the target columns of X and ignores the y argument.
    self.attr("use_target_columns_") = nb::bool_(true);
    // func and inverse_func are this object's own bound methods, so the base class's target
    // transform calls function and inverse_function. No separate target transformer is given.
    super_(cls, self).attr("__init__")("regressor"_a = regressor, "transformer"_a = none(),
                                       "func"_a = self.attr("function"),
                                       "inverse_func"_a = self.attr("inverse_function"),
                                       "check_inverse"_a = check_inverse);
    self.attr("_check_args")();
}

void check_args(const Globals &g, handle self) {
    // -1 is the only time_column accepted; anything else raises KORVEXTSLIBS0058E.
    if (!eq(self.attr("time_column"), nb::int_(-1)))
        raise_message(g, Exception(), "KORVEXTSLIBS0058E");
    check_row_mean_center(self);
}

// The next value of every target column; the last row, whose next value is
// not known, holds the mean of its column's next values (fitting leaves it
// out). A column without any next value (a one-row target) is dropped.
object function(const Globals &g, handle self, handle y) {
    // With row centring, fit hands over targets that the centring transformers have already
    // produced, so they pass through unchanged.
    if (truthy(self.attr("row_mean_center"))) return nb::borrow(y);
    object t = g["SmallDataWindowTargetTransformer"]("prediction_horizon"_a = 1);
    object shifted = t.attr("transform")("X"_a = y);
    // Where every next value is finite, the mean imputer would only fill the
    // last row with the column means of the others: done here directly.
    if (plain_table(shifted)) {
        View v = view(shifted, true);
        const int64_t rows = v.shape[0], cols = v.shape[1];
        // At least two rows are needed, so the means come from at least one row with a known next
        // value.
        if (rows >= 2 && cols >= 1) {
            std::vector<double> means((size_t)cols);
            bool finite = false;
            without_gil([&] {
                // Averages only the first rows-1 rows; the flag says whether every mean is finite.
                finite = kvx::kernels::column_means(v.f64(), rows - 1, cols, means.data());
            });
            if (finite) {
                // Overwrites the last row in place, at offset (rows-1)*cols in C order. For
                // example, next values [[2], [3], [nan]] become [[2], [3], [2.5]].
                std::copy(means.begin(), means.end(), v.f64() + (rows - 1) * cols);
                return shifted;
            }
        }
    }
    // The fallback is a fresh mean imputer fitted on the whole shifted table, so gaps in any row,
    // not just the last, are filled.
    return g["SimpleImputer"]().attr("fit_transform")(shifted);
}

// Raising AttributeError makes hasattr(obj, "n_features_in_") false until fit has stored the
// look-back rows. Those rows keep every column of the table, so the width counts all columns, not
// only the features.
object n_features_in(handle self) {
    if (!has_attr(self, "cached_last_window_train_set_") ||
        is_none(self.attr("cached_last_window_train_set_")))
        raise(AttributeError(), "'" + to_str(builtin("type")(self).attr("__name__")) +
                                    "' object has no attribute 'n_features_in_'");
    return self.attr("cached_last_window_train_set_").attr("shape")[1];
}

object tags(handle cls, handle self) {
    object t = super_(cls, self).attr("__sklearn_tags__")();
    // Targets are optional, since by default they are read from X, and sparse input is not
    // accepted.
    t.attr("target_tags").attr("required") = nb::bool_(false);
    t.attr("input_tags").attr("sparse") = nb::bool_(false);
    return t;
}

object future_input_entry(const Globals &g, handle imputer, handle supporting, handle X,
                          handle indices, handle h) {
    return future_exogenous_input(g, imputer, supporting, X, indices, h);
}

const char *const kFitDoc =
    "Fit the window pipeline to predict the next value of every target column,\n"
    "and keep the forecast that follows the training data.\n\n"
    "Parameters\n----------\n"
    "X : array-like of shape (n_samples, n_columns)\n    The series table, oldest row first.\n"
    "y : array-like, optional\n"
    "    Used only when `use_target_columns_` is false; otherwise the targets are\n"
    "    the target columns of X.\n\n"
    "Returns\n-------\nself\n";
const char *const kPredictDoc =
    "Predict in the given mode ('forecast', 'rowwise' or 'rowwise_2d').\n\n"
    "Parameters\n----------\n"
    "X : array-like, optional\n    New rows in the layout of the training table.\n"
    "prediction_type : str, optional\n    Defaults to `estimator_prediction_type`.\n"
    "supporting_features : ndarray, optional\n"
    "    Future exogenous values of shape (prediction_horizon, exogenous columns),\n"
    "    one row per step after the last row; a block of another shape is logged\n"
    "    (KORVEXTSLIBS0008W) and left out.\n\n"
    "Returns\n-------\nndarray\n    See the mode's method.\n\n"
    "Raises\n------\nNotFittedError\n    Before `fit`.\n"
    "ValueError\n    KORVEXTSLIBS0011E for an unknown mode.\n"
    "Exception\n    KORVEXTSLIBS0067E for missing values in the feature columns of X.\n";
const char *const kForecastDoc =
    "Forecast after the training data, or after new rows.\n\n"
    "Parameters\n----------\nX : ndarray, optional\nsupporting_features : ndarray, optional\n\n"
    "Returns\n-------\nndarray of shape (prediction_horizon, n_targets)\n";
const char *const kRowwiseDoc =
    "Forecasts from every given row.\n\n"
    "Parameters\n----------\nX : ndarray\nsupporting_features : ndarray, optional\n\n"
    "Returns\n-------\nndarray of shape (n_rows, prediction_horizon, n_targets)\n";
const char *const kRowwise2dDoc =
    "Forecasts from every window row of the given table rows.\n\n"
    "Parameters\n----------\nX : ndarray\nsupporting_features : ndarray, optional\n\n"
    "Returns\n-------\nndarray of shape (n_rows, prediction_horizon * n_targets)\n"
    "    The forecast steps one after another, each with one value per target.\n";

}  // namespace

KVX_MODULE(lagged_goal_estimators, "korvex_ts_libs.sklearn.lagged_goal_estimators") {
    // g holds the names imported below. Every method lambda captures it by value, so each call
    // looks classes up through it.
    Globals g(m);
    import_from(m, "typing", {"Union", "List"});
    import_from(m, "korvex_ts_libs.sklearn.compact_lag_shapers",
                {"SmallDataWindowTargetTransformer"});
    import_from(m, "korvex_ts_libs.sklearn.small_data_row_leveler_transformers",
                {"WindowTransformerMTS", "StandardRowMeanCenterMTS"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "sklearn.compose", {"TransformedTargetRegressor"});
    import_from(m, "sklearn.impute", {"SimpleImputer"});
    import_from(m, "sklearn.preprocessing", {"FunctionTransformer"});
    import_from(m, "sklearn.linear_model", {"LinearRegression"});
    import_from(m, "sklearn.linear_model._base", {"LinearModel"});
    import_from(m, "sklearn.pipeline", {"Pipeline"});
    import_from(m, "sklearn.base", {"clone"});
    import_from(m, "sklearn.exceptions", {"NotFittedError"});
    import_from(m, "sklearn.utils.validation", {"check_array"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_table", "check_columns"});
    import_as(m, "numbers", "numbers");
    import_as(m, "numpy", "np");
    import_as(m, "logging", "logging");
    g.set("LOGGER", logger("korvex_ts_libs.sklearn.lagged_goal_estimators"));

    // Module-level entry to future_exogenous_input under its public name.
    def(m, "get_future_exogenous_input",
        {arg("imputer"), arg("supporting_features"), arg("X"), arg("exogenous_indices"),
         arg("prediction_horizon")},
        [g](handle imputer, handle s, handle X, handle idx, handle h) {
            return future_input_entry(g, imputer, s, X, idx, h);
        },
        "Future exogenous values for `prediction_horizon` steps, gaps filled by `imputer`.\n\n"
        "Parameters\n----------\nimputer : fitted transformer\n"
        "supporting_features : ndarray or None\n"
        "    Known future values, one row per step and one column per exogenous\n"
        "    index; fewer rows are padded, more cut. Another width is refused with an\n"
        "    AssertionError that is also a ValueError.\n"
        "X : ndarray\n    Observed rows.\nexogenous_indices : list of int\n"
        "prediction_horizon : int\n\n"
        "Returns\n-------\nndarray of shape (prediction_horizon, len(exogenous_indices))\n");

    // The class derives from scikit-learn's TransformedTargetRegressor, so fitted state follows
    // that class's attribute names.
    Class c(m, "KorvexWindowTransformedTargetRegressor", {g["TransformedTargetRegressor"]}, kDoc);
    // cls is kept for the super_ calls in __init__ and __sklearn_tags__.
    auto cls = c.ref();
    c.def("__init__",
          {arg_none("feature_columns"), arg_none("target_columns"), arg_none("regressor"),
           arg("lookback_window", 10), arg("prediction_horizon", 1), arg_none("scaling_func"),
           arg_none("inverse_scaling_func"), arg("check_inverse", false), arg("short_name", ""),
           arg("one_shot", false), arg("row_mean_center", false),
           arg("estimator_prediction_type", "forecast"), arg("time_column", -1),
           arg("random_state", 42)},
          [cls](handle self, handle fc, handle tc, handle reg, handle lw, handle ph, handle sf,
                handle isf, handle ci, handle sn, handle os, handle rmc, handle ept, handle tcol,
                handle rs) {
              init(cls, self, fc, tc, reg, lw, ph, sf, isf, ci, sn, os, rmc, ept, tcol, rs);
          })
        .def("_check_args", {}, [g](handle self) { check_args(g, self); })
        .def("__repr__", {}, [](handle self) { return builtin("format")(self.attr("regressor"), ""); })
        .def("function", {arg("y")}, [g](handle self, handle y) { return function(g, self, y); },
             "The next value of every target column; the last row, which has none,\n"
             "holds the mean of its column's next values.\n\n"
             "Parameters\n----------\ny : ndarray of shape (n_samples, n_targets)\n\n"
             "Returns\n-------\nndarray of the same shape\n")
        .def("inverse_function", {arg("y")}, [](handle, handle y) { return nb::borrow(y); },
             "Return `y` unchanged.\n\nParameters\n----------\ny : ndarray\n\n"
             "Returns\n-------\nndarray\n")
        .def("_input_data_transformation", {arg("X")},
             [](handle self, handle X) { return input_columns(self, X); })
        .def("_output_data_transformation", {arg("X")},
             [](handle self, handle X) { return output_columns(self, X); })
        .def("_adjust_indices", {arg_empty_list("target_columns"), arg_empty_list("feature_columns")},
             [](handle self, handle t, handle f) {
                 self.attr("target_columns") = t;
                 self.attr("feature_columns") = f;
             })
        .def("_check_features_targets", {arg("X")},
             [g](handle self, handle X) {
                 object f = self.attr("feature_columns"), t = self.attr("target_columns");
                 // Setting just one of the two lists is refused.
                 if (truthy(f) != truthy(t))
                     raise(ValueError(), "If one of feature or target columns is specified, they "
                                         "must both be specified.");
                 // When neither list is set, every column except time_column becomes both a
                 // feature and a target. With width 3 and time_column -1 this gives [0, 1, 2],
                 // since -1 never equals a non-negative index.
                 if (!truthy(f)) {
                     nb::list cols;
                     int64_t width = nb::cast<int64_t>(X.attr("shape")[1]);
                     for (int64_t i = 0; i < width; ++i)
                         if (!eq(nb::int_(i), self.attr("time_column"))) cols.append(nb::int_(i));
                     self.attr("feature_columns") = cols;
                     self.attr("target_columns") = cols;
                 }
             })
        .def("_check_future_exogenous", {arg("Z")},
             [g](handle self, handle Z) { return check_future_exogenous(g, self, Z); })
        .def("fit", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle y) { return fit(g, self, X, y); }, kFitDoc)
        .def("predict", {arg_none("X"), arg_none("prediction_type"), arg_none("supporting_features")},
             [g](handle self, handle X, handle t, handle s) { return predict(g, self, X, t, s); },
             kPredictDoc)
        .def("predict_forecast", {arg_none("X"), arg_none("supporting_features")},
             [g](handle self, handle X, handle s) { return predict_forecast(g, self, X, s); },
             kForecastDoc)
        .def("predict_rowwise", {arg("X"), arg_none("supporting_features")},
             [g](handle self, handle X, handle s) { return predict_rowwise(g, self, X, s); },
             kRowwiseDoc)
        .def("predict_rowwise_2d", {arg("X"), arg_none("supporting_features")},
             [g](handle self, handle X, handle s) { return predict_rowwise_2d(g, self, X, s); },
             kRowwise2dDoc)
        .def("_predict_rolling_recursive",
             {arg("X"), arg_none("model"), arg("remaining_prediction_horizon", 0)},
             [g](handle self, handle X, handle model, handle rem) {
                 return predict_rolling_recursive(g, self, X, model, rem);
             })
        .def("_predict_rolling", {arg("X"), arg_none("supporting_features")},
             [g](handle self, handle X, handle s) { return predict_rolling(g, self, X, s); })
        .def("_predict_rolling_exog", {arg("X"), arg_none("supporting_features")},
             [g](handle self, handle X, handle s) { return predict_rolling_exog(g, self, X, s); })
        .property("get_estimators",
                  [](handle self) {
                      // Reports the unfitted regressor parameter, or None when the attribute is
                      // absent.
                      return list_of({has_attr(self, "regressor") ? object(self.attr("regressor"))
                                                                  : none()});
                  },
                  "A one-element list holding the window pipeline given as `regressor`.")
        .property("is_exogenous_pipeline_", [](handle self) { return is_exogenous(self); },
                  "True when the feature columns hold columns beyond the targets.")
        .property("n_features_in_", [](handle self) { return n_features_in(self); },
                  "Number of columns of the training table.")
        .def("__sklearn_is_fitted__", {},
             [](handle self) {
                 // The same condition that require_fitted enforces, so scikit-learn's
                 // check_is_fitted agrees with the prediction methods.
                 return has_attr(self, "regressor_") &&
                        !is_none(self.attr("cached_last_window_train_set_"));
             },
             "True once `fit` has run.")
        .def("__sklearn_tags__", {}, [cls](handle self) { return tags(cls, self); });
    // finish runs after every method and property is registered on the class.
    c.finish();
}
