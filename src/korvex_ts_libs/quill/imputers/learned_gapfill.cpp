// PredictiveImputer: a base imputer fills every gap first; then, in
// iterations, each column's originally missing cells are predicted again by a
// regressor trained on the other columns where the column was known, until
// the fill stops moving away from the base fill. With a lag-window base
// imputer (a TSImputer) the work happens on the flattened lag windows of the
// table, which the base imputer cuts and folds back. Transforms fill through
// a fresh copy of the fitted base imputer and only read the fitted models.
#include <kvx/runtime.hpp>

#include <kvx/kernels/gap_fill.hpp>

#include <cmath>

using namespace kvx;
using namespace nanobind::literals;

namespace {

bool is_whole(const Globals &g, handle v) {
    return (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) ||
           is_instance(v, g["np"].attr("integer"));
}

// A float64 copy of X with the marker cells set to NaN.
object prepared(const Globals &g, handle self, handle X) {
    object np = g["np"];
    g["check_table"](X);
    object table = g["check_array"](X, "dtype"_a = np.attr("float64"), "ensure_all_finite"_a = false,
                                    "copy"_a = true);
    object marker = self.attr("missing_values");
    if (!truthy(np.attr("isnan")(marker))) set_item(table, np.attr("equal")(table, marker), np.attr("nan"));
    return table;
}

bool lag_mode(const Globals &g, handle imputer) { return is_instance(imputer, g["TSImputer"]); }

// Columns by descending count of missing cells: numpy's default ascending
// argsort of the counts, reversed.
object most_missing_first(const Globals &g, handle mask) {
    object order = g["np"].attr("argsort")(mask.attr("sum")("axis"_a = 0));
    return item(order, nb::slice(nb::none(), nb::none(), py_int(-1)));
}

// Cells of column i where `missing` is true get the model's predictions from
// the other columns. The model is fitted first when `fit` is true.
void refill_column(const Globals &g, handle filled, handle mask, handle model, handle i, bool fit) {
    object np = g["np"];
    nb::slice all{nb::none(), nb::none(), nb::none()};
    object features = np.attr("delete")(filled, i, "axis"_a = 1);
    object missing = item(mask, nb::make_tuple(all, i));
    if (fit) {
        object known = np.attr("logical_not")(missing);
        model.attr("fit")(item(features, known), item(filled, nb::make_tuple(known, i)));
    }
    object unknown = item(features, missing);
    if (to_int64(item(unknown.attr("shape"), 0)) > 0)
        set_item(filled, nb::make_tuple(missing, i), model.attr("predict")(unknown));
}

// The base imputer's fill as a new float64 C-ordered array, refused clearly
// when it has other columns than the mask (a base imputer that drops the
// columns it cannot fill, such as those with no known value).
object base_fill(const Globals &g, handle fill, handle mask) {
    object np = g["np"];
    object filled = np.attr("array")(fill, "dtype"_a = np.attr("float64"), "order"_a = "C", "copy"_a = true);
    object have = item(filled.attr("shape"), 1), want = item(mask.attr("shape"), 1);
    if (!eq(have, want)) raise_message(g, ValueError(), "KORVEXTSLIBS1256E", {have, want});
    return filled;
}

double fill_distance(const Globals &g, handle now, handle first, handle mask) {
    object np = g["np"];
    View a = view(now), b = view(np.attr("ascontiguousarray")(first, "dtype"_a = np.attr("float64")));
    size_t missing = size_t(to_int64(np.attr("count_nonzero")(mask)));
    double d = 0;
    without_gil([&] {
        d = kvx::kernels::fill_distance(a.f64(), b.f64(), size_t(a.shape[0]), size_t(a.shape[1]), missing);
    });
    return d;
}

object fit(const Globals &g, handle self, handle X, nb::dict fit_params) {
    if (fit_params.contains("skip_fit") && truthy(fit_params["skip_fit"])) return nb::borrow(self);
    object np = g["np"];
    object max_iter = self.attr("max_iter"), order = self.attr("order");
    if (!is_whole(g, max_iter) || to_int64(max_iter) < 1)
        raise_message(g, ValueError(), "KORVEXTSLIBS0323E", {max_iter});
    bool lags = lag_mode(g, self.attr("base_imputer"));
    if (lags && (!is_whole(g, order) || to_int64(order) < 1))
        raise_message(g, ValueError(), "KORVEXTSLIBS0325E", {order});

    object table = prepared(g, self, X);
    object rows = item(table.attr("shape"), 0);
    if (lags && lt(rows, order))  // no lag window to learn from
        raise_message(g, ValueError(), "KORVEXTSLIBS0322E", {order, rows});

    object base = g["clone"](self.attr("base_imputer"));
    object model = g["clone"](self.attr("base_model"));
    set_attr(self, "_base_imputer", base);
    set_attr(self, "_base_model", model);
    object mask, first;
    if (lags) {
        mask = np.attr("isnan")(base.attr("get_X")(table, "order"_a = order));
        set_attr(self, "most_by_nan", most_missing_first(g, mask));
        first = base.attr("get_X")(base.attr("fit_transform")(table), "order"_a = order);
    } else {
        mask = np.attr("isnan")(table);
        set_attr(self, "most_by_nan", most_missing_first(g, mask));
        first = base.attr("fit_transform")(table);
    }
    object filled = base_fill(g, first, mask);
    int64_t cols = to_int64(item(filled.attr("shape"), 1));
    nb::list models;
    for (int64_t i = 0; i < cols; ++i) models.append(g["clone"](model));
    set_attr(self, "estimators_", models);
    nb::list gamma;
    set_attr(self, "gamma_", gamma);
    set_attr(self, "n_features_in_", item(table.attr("shape"), 1));

    double tol = to_double(self.attr("tol"));
    for (int64_t it = 0; it < to_int64(max_iter); ++it) {
        for (handle i : self.attr("most_by_nan")) refill_column(g, filled, mask, item(models, i), i, true);
        gamma.append(fill_distance(g, filled, first, mask));
        Py_ssize_t n = length(gamma);
        if (n >= 2 && std::fabs(to_double(gamma[n - 1]) - to_double(gamma[n - 2])) < tol) break;
    }
    return nb::borrow(self);
}

object transform(const Globals &g, handle self, handle X) {
    if (X.is_none()) return none();
    object np = g["np"];
    g["check_is_fitted"](self, "_base_imputer");
    object table = prepared(g, self, X);
    object have = item(table.attr("shape"), 1);
    if (has_attr(self, "n_features_in_") && !eq(have, self.attr("n_features_in_")))
        raise_message(g, ValueError(), "KORVEXTSLIBS0327E", {have, self.attr("n_features_in_")});
    object order = self.attr("order");
    object base = self.attr("_base_imputer");
    bool lags = lag_mode(g, base);
    object mask, filled;
    if (lags) {
        if (to_int64(item(table.attr("shape"), 0)) < to_int64(order)) {
            if (to_int64(np.attr("count_nonzero")(np.attr("isnan")(table))) > 0)
                raise_message(g, Exception(), "KORVEXTSLIBS0057E");
            return table;
        }
        base = g["clone"](base);  // a fresh copy per call: the fitted object is only read
        mask = np.attr("isnan")(base.attr("get_X")(table, "order"_a = order));
        filled = base.attr("get_X")(base.attr("fit_transform")(table), "order"_a = order);
    } else {
        mask = np.attr("isnan")(table);
        filled = base.attr("transform")(table);
    }
    filled = base_fill(g, filled, mask);
    object models = self.attr("estimators_");
    for (int64_t i = 0; i < length(models); ++i)
        refill_column(g, filled, mask, item(models, i), py_int(i), false);
    return lags ? base.attr("get_TS")(filled, "order"_a = order) : filled;
}

object setstate(const Globals &g, handle cls, handle self, handle state) {
    super_(cls, self).attr("__setstate__")(state);
    if (!has_attr(self, "_base_imputer")) {
        // Older states: private copies of the parameter objects, never the shared defaults.
        set_attr(self, "_base_imputer", g["copy"].attr("deepcopy")(self.attr("base_imputer")));
        set_attr(self, "_base_model", g["copy"].attr("deepcopy")(self.attr("base_model")));
    }
    return none();
}

const char *const DOC =
    "Predictive imputer: a base fill refined by one regressor per column.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "time_column : int, default -1\n"
    "    Time-stamp column index (stored).\n"
    "missing_values : number, default numpy.nan\n"
    "    The marker of a missing cell.\n"
    "enable_fillna : bool, default True\n"
    "    Stored.\n"
    "order : int, default -1\n"
    "    Rows in one lag window when the base imputer works on lag windows\n"
    "    (a TSImputer); then a whole number of at least 1.\n"
    "max_iter : int, default 10\n"
    "    Largest number of refinement iterations in fit, at least 1.\n"
    "tol : float, default 0.001\n"
    "    The iterations stop when the fill distance changes by less.\n"
    "base_imputer : imputer, default SimpleImputer()\n"
    "    Fills every gap first; cloned at fit.\n"
    "base_model : regressor, default RandomForestRegressor(n_estimators=10, n_jobs=-1, random_state=33)\n"
    "    Cloned once per working column.\n";

const char *const FIT_DOC =
    "Fit the per-column regressors on `X`.\n\nParameters\n----------\n"
    "X : array-like of shape (n_rows, n_columns)\n    The series table; not changed.\ny : ignored\n"
    "**fit_params : dict\n    `skip_fit` true returns at once.\n\nReturns\n-------\nself\n";

const char *const TRANSFORM_DOC =
    "Fill the missing cells of `X`.\n\nParameters\n----------\n"
    "X : array-like of shape (n_rows, n_columns) or None\n    A table with the fitted columns; not changed.\n\n"
    "Returns\n-------\nnumpy.ndarray or None\n    The filled float64 table.\n";

}  // namespace

KVX_MODULE(learned_gapfill, "korvex_ts_libs.quill.imputers.learned_gapfill") {
    Globals g(m);
    import_from(m, "sklearn.utils.validation", {"check_array", "check_is_fitted"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_table"});
    import_from(m, "sklearn.impute", {"SimpleImputer"});
    import_from(m, "sklearn.impute._base", {"_BaseImputer"});
    import_from(m, "sklearn.base", {"clone"});
    import_as(m, "numpy", "np");
    import_from(m, "sklearn.ensemble", {"RandomForestRegressor"});
    import_from(m, "korvex_ts_libs.quill.imputers.base", {"TSImputer"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_as(m, "pandas", "pd");
    import_as(m, "copy", "copy");

    Class c(m, "PredictiveImputer", {g["_BaseImputer"]}, DOC);
    auto cls = c.ref();
    c.init_storing({arg("time_column", -1), arg("missing_values", g["np"].attr("nan")),
                    arg("enable_fillna", true), arg("order", -1), arg("max_iter", 10), arg("tol", 0.001),
                    arg("base_imputer", g["SimpleImputer"]()),
                    arg("base_model", g["RandomForestRegressor"]("n_estimators"_a = 10, "n_jobs"_a = -1,
                                                                 "random_state"_a = 33))})
        .def("__setstate__", {arg("state")},
             [g, cls](handle self, handle state) { return setstate(g, cls, self, state); })
        .def("fit", {arg("X"), arg_none("y"), star_kwargs("fit_params")},
             [g](handle self, handle X, handle, nb::dict fit_params) { return fit(g, self, X, fit_params); },
             FIT_DOC)
        .def("transform", {arg("X")}, [g](handle self, handle X) { return transform(g, self, X); },
             TRANSFORM_DOC);
    c.finish();
}
