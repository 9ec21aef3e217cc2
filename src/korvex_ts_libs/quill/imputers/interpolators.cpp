// Interpolation imputers: InterpolateImputer fills the gaps of a series table
// column by column with a named interpolation method, and seven subclasses
// fix the method. Linear, polynomial (B-spline of the given order), cubic,
// quadratic, Akima and barycentric interpolation run in the gap_fill kernels
// (barycentric: the polynomial through all known values of a column, summed
// in a fixed order, and refused where rounding could change its digits); the smoothing
// spline (scipy's UnivariateSpline per column, as the data-frame library calls
// it) runs in the smoothing_spline kernel, with scipy for the columns the
// kernel leaves to it; other methods and further interpolation keywords go through the data-frame
// library's interpolation. The last five fitted rows stand in front of a
// shorter input, so that it has history to interpolate from. The module also
// holds the curve imputer PreMLImputer (interpolators_curve.cpp) with its
// lag-matrix methods (interpolators_lags.cpp).
#include "interpolators_parts.hpp"

#include <kvx/kernels/gap_fill.hpp>
#include <kvx/kernels/smoothing_spline.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using namespace nanobind::literals;

namespace interpolators {

namespace {

// Rows kept from a fit and stacked in front of a shorter input at transform. It is also the row
// count below which an input needs those kept rows, and the count dropped again after
// interpolation.
constexpr Py_ssize_t KEPT_ROWS = 5;

// frame_library hands the work to pandas' DataFrame.interpolate. Every other kind names a kernel
// that fills the table in place.
enum class Kind { frame_library, linear, spline, akima, barycentric, smoothing };

// The kernel choice for one method and keyword set; order is read only by the spline and smoothing
// kinds.
struct Plan {
    Kind kind = Kind::frame_library;
    // The spline degree for spline (3 for cubic, 2 for quadratic, or the given polynomial order)
    // or the smoothing-spline degree for smoothing.
    int order = 0;
};

// Which kernel, if any, reproduces `method` with these interpolation keywords.
Plan plan_for(const Globals &g, const std::string &method, nb::dict kwargs) {
    // The default plan is frame_library, so any method or keyword set not matched below goes to
    // pandas.
    Plan p;
    size_t n_kw = kwargs.size();
    // Without keywords only five method names map to a kernel; "polynomial" and "spline" without
    // an order fall through to pandas.
    if (n_kw == 0) {
        if (method == "linear") p.kind = Kind::linear;
        if (method == "cubic") p = {Kind::spline, 3};
        if (method == "quadratic") p = {Kind::spline, 2};
        if (method == "akima") p.kind = Kind::akima;
        if (method == "barycentric") p.kind = Kind::barycentric;
        return p;
    }
    // A kernel is used only when `order` is the single keyword. Any extra keyword sends the call
    // to pandas so that pandas honours it.
    if ((method == "polynomial" || method == "spline") && n_kw == 1 && kwargs.contains("order")) {
        object order = kwargs["order"];
        // A bool, float or other non-integer order stays with pandas. For example, order=True
        // fails is_whole and is not taken as 1.
        if (!is_whole(g, order)) return p;
        int64_t k = to_int64(order);
        // For "spline", orders 1 to 5 use the smoothing kernel; order 6 goes to pandas.
        if (method == "spline" && k >= 1 && k <= 5) p = {Kind::smoothing, int(k)};
        // Polynomial orders 1 and 2 and the odd orders 3 to 29 use the B-spline kernel. For
        // example, order 4 is even, so pandas handles it, while order 5 gives {spline, 5}.
        if (method == "polynomial" && (k == 1 || k == 2 || (k > 2 && k < 30 && k % 2 == 1)))
            p = {Kind::spline, int(k)};
    }
    return p;
}

// Counts the non-NaN cells of column `col` in the row-major table, index i*m+col, as the table
// stands when called. The result goes into the error messages.
size_t known_in_column(const View &v, size_t col) {
    size_t n = size_t(v.shape[0]), m = size_t(v.shape[1]), count = 0;
    for (size_t i = 0; i < n; ++i) count += !std::isnan(v.f64()[i * m + col]);
    return count;
}

// The smoothing spline of degree k through the known values of one column
// (positions 0, 1, ..., smoothing factor the number of known values), written
// at its missing cells after the first known one: scipy's UnivariateSpline
// with its defaults, used for the columns the kernel leaves to it.
void smoothing_spline_by_scipy(const Globals &g, handle table, int64_t j, int k) {
    // Works on a column view of the table, so the assignment at the end writes into the table
    // itself.
    object np = g["np"];
    nb::slice all{nb::none(), nb::none(), nb::none()};
    object col = item(table, nb::make_tuple(all, py_int(j)));
    object gaps = np.attr("isnan")(col);
    // argmax of the known mask gives the first known row. Only gaps after it are filled, matching
    // the kernel path, so leading gaps stay NaN.
    int64_t first = to_int64(np.attr("argmax")(np.attr("logical_not")(gaps)));
    object at = np.attr("flatnonzero")(gaps);
    at = item(at, np.attr("greater")(at, first));
    object known = np.attr("flatnonzero")(np.attr("logical_not")(gaps));
    // The spline is fitted on row positions as float64 and the known values, with degree k and
    // scipy's other defaults.
    object spline = g["UnivariateSpline"](known.attr("astype")(np.attr("float64")), item(col, known), "k"_a = k);
    set_item(col, at, spline(at.attr("astype")(np.attr("float64"))));
}

// The same fill for every column, in place. The kernel fits the columns it
// settles (a smoothing, interpolating or polynomial result); the others (too
// few points, infinite values, a search that does not settle), with the
// warnings and errors they bring, go to scipy.
void smoothing_spline(const Globals &g, handle table, int k) {
    // Writable view; the loop below writes filled values straight into the table's memory.
    View v = view(table, true);
    const size_t n = size_t(v.shape[0]), m = size_t(v.shape[1]);
    // Columns the kernel cannot settle are flagged here and refitted by scipy after the GIL is
    // held again, since that path calls Python.
    std::vector<char> left(m, 0);
    without_gil([&] {
        std::vector<double> p, y, at, values;
        for (size_t j = 0; j < m; ++j) {
            // x points at row 0 of column j; row i is at x[i*m] because the table is C-ordered
            // with m columns.
            double *x = v.f64() + j;
            p.clear();
            y.clear();
            at.clear();
            // Collects known positions and values, and records as a target each gap seen after at
            // least one known value. For example, [NaN, 1, NaN, 3, NaN] gives p={1,3}, y={1,3} and
            // at={2,4}, and row 0 stays NaN.
            for (size_t i = 0; i < n; ++i) {
                if (!std::isnan(x[i * m])) {
                    p.push_back(double(i));
                    y.push_back(x[i * m]);
                } else if (!p.empty()) {
                    at.push_back(double(i));
                }
            }
            // Columns with nothing to fill skip both the fit and the scipy fallback.
            if (at.empty()) continue;  // full, or no known value before a gap
            if (!std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); })) {
                left[j] = 1;  // infinite values: scipy's own outcome
                continue;
            }
            // The smoothing factor passed is the number of known values, as in the scipy call it
            // stands in for.
            auto fit = kvx::kernels::fit_smoothing_spline(p.data(), y.data(), p.size(), k, double(p.size()));
            using S = kvx::kernels::SplineFitStatus;
            // Any other fit status leaves the column untouched for scipy, which then produces its
            // own result, warning or error.
            if (fit.status != S::smoothing && fit.status != S::interpolating && fit.status != S::polynomial) {
                left[j] = 1;
                continue;
            }
            values.resize(at.size());
            kvx::kernels::evaluate_spline(fit, k, at.data(), at.size(), values.data());
            // Targets were stored as doubles of whole row numbers, so the cast back to size_t
            // gives the exact row.
            for (size_t i = 0; i < at.size(); ++i) x[size_t(at[i]) * m] = values[i];
        }
    });
    for (size_t j = 0; j < m; ++j)
        if (left[j]) smoothing_spline_by_scipy(g, table, int64_t(j), k);
}

// Interpolate every column of the float table in place.
object interpolate(const Globals &g, object table, const std::string &method, nb::dict kwargs) {
    // The smoothing kind writes in place and returns the same table, like the kernel kinds further
    // down.
    Plan p = plan_for(g, method, kwargs);
    if (p.kind == Kind::smoothing) {
        smoothing_spline(g, table, p.order);
        return table;
    }
    // Only this path returns a new array rather than the table passed in, which is why the caller
    // takes the return value.
    if (p.kind == Kind::frame_library) {
        object frame = g["pd"].attr("DataFrame")(table);
        object done = frame.attr("interpolate")("method"_a = method, **kwargs);
        // A float64, C-ordered copy, so later in-place steps such as fill_left_gaps can take a
        // writable view of it.
        return g["np"].attr("array")(done.attr("to_numpy")(), "dtype"_a = g["np"].attr("float64"),
                                     "order"_a = "C", "copy"_a = true);
    }
    View v = view(table, true);
    size_t n = size_t(v.shape[0]), m = size_t(v.shape[1]);
    if (p.kind == Kind::barycentric) {
        // failed == m means no column failed. row is handed to the kernel together with the
        // scratch work and is reported in the error.
        size_t failed = m, row = 0;
        without_gil([&] {
            kvx::kernels::FillWork work;
            // The loop stops at the first failing column. For example, with m=3, if column 1 fails
            // then failed=1 and column 2 is not filled before the error is raised.
            for (size_t j = 0; j < m && failed == m; ++j)
                if (!kvx::kernels::fill_barycentric(v.f64() + j, n, m, work, row)) failed = j;
        });
        if (failed != m)
            raise_message(g, ValueError(), "KORVEXTSLIBS1253E",
                          {py_int(int64_t(failed)), py_int(int64_t(known_in_column(v, failed))),
                           py_int(int64_t(row))});
        return table;
    }
    // Same convention: m stands for no failure, and otherwise it holds the first failing column.
    size_t failed = m;
    without_gil([&] {
        if (p.kind == Kind::linear) {
            // Linear filling covers the whole table in one call and cannot fail here.
            kvx::kernels::fill_linear(v.f64(), n, m);
            return;
        }
        kvx::kernels::FillWork work;
        // One scratch FillWork is shared by all columns; each column starts at v.f64()+j with
        // stride m.
        for (size_t j = 0; j < m && failed == m; ++j) {
            bool ok = p.kind == Kind::spline ? kvx::kernels::fill_spline(v.f64() + j, n, m, p.order, work)
                                             : kvx::kernels::fill_akima(v.f64() + j, n, m, work);
            if (!ok) failed = j;
        }
    });
    if (failed != m) {
        // Reported minimum of known values: 2 for Akima, and order+1 for a spline. For example,
        // cubic (order 3) reports 4.
        int64_t need = p.kind == Kind::akima ? 2 : p.order + 1;
        raise_message(g, ValueError(), "KORVEXTSLIBS0321E",
                      {nb::str(method.c_str()), py_int(need), py_int(int64_t(failed)),
                       py_int(int64_t(known_in_column(v, failed)))});
    }
    return table;
}

// Forward, backward, then 0.0 fill of every column, in place.
void fill_left_gaps(handle table) {
    View v = view(table, true);
    without_gil([&] { kvx::kernels::fill_edges(v.f64(), size_t(v.shape[0]), size_t(v.shape[1])); });
}

// The interpolation keywords: the stored ones, with a polynomial or spline
// imputer's current `order` in place of the one given to the constructor.
nb::dict interpolation_keywords(handle self) {
    // Copies the stored keywords into a new dict so the per-call order change does not alter
    // self.kwargs.
    nb::dict kw = nb::borrow<nb::dict>(builtin("dict")(self.attr("kwargs")));
    // Only a PolynomialImputer or SplineImputer sets an `order` attribute. Reading it at each call
    // lets a later assignment to self.order take effect over the value given to the constructor.
    if (kw.contains("order") && has_attr(self, "order")) kw["order"] = self.attr("order");
    return kw;
}

object fit(const Globals &g, handle cls, handle self, handle X, handle y, nb::dict fit_params) {
    // Rejects scalars and tables of more than two dimensions before the base fit runs.
    check_table(g, X);
    super_(cls, self).attr("fit")(X, y, **fit_params);
    object np = g["np"];
    // An X of fewer than five rows keeps X_last_ as it was: either from an earlier fit or absent,
    // in which case a short gappy input fails at transform.
    if (to_int64(item(np.attr("shape")(X), 0)) >= KEPT_ROWS) {
        object values = is_instance(X, g["pd"].attr("DataFrame")) ? frame_values(g, X) : nb::borrow(X);
        // The last KEPT_ROWS rows, taken from pandas-converted values for a frame and from the raw
        // input otherwise.
        object rows = item(np.attr("asarray")(values), nb::slice(py_int(-KEPT_ROWS), nb::none(), nb::none()));
        // A one-dimensional input is kept as a single column, matching how transform shapes its
        // input.
        if (to_int64(rows.attr("ndim")) == 1) rows = rows.attr("reshape")(-1, 1);
        // The kept rows are copied, so a later change to X does not change them.
        set_attr(self, "X_last_", np.attr("array")(rows, "copy"_a = true));
    }
    return nb::borrow(self);
}

// The input's cells as a new array (a frame's values; a vector as one column).
object cells_of(const Globals &g, handle X) {
    check_table(g, X);
    object np = g["np"];
    object values = is_instance(X, g["pd"].attr("DataFrame")) ? frame_values(g, X) : np.attr("asarray")(X);
    bool floating = truthy(np.attr("issubdtype")(values.attr("dtype"), np.attr("floating")));
    // Float cells become a float64, C-ordered copy. Other element types are copied as they are, so
    // a gap-free integer table can be returned with its own type.
    values = floating ? np.attr("array")(values, "dtype"_a = np.attr("float64"), "order"_a = "C", "copy"_a = true)
                      : np.attr("array")(values, "copy"_a = true);
    // A one-dimensional input becomes an (n, 1) column.
    return to_int64(values.attr("ndim")) < 2 ? values.attr("reshape")(-1, 1) : values;
}

object transform(const Globals &g, handle self, handle X) {
    if (X.is_none()) return none();
    object np = g["np"];
    object values = cells_of(g, X);
    object marker = self.attr("missing_values");
    bool marked = marker_is_number(g, marker);
    // A NaN marker needs no replacement because NaN already counts as missing.
    if (marked) {
        object hits = np.attr("equal")(values, marker);
        if (truthy(np.attr("any")(hits))) {
            // The table is turned into float64 before NaN is written, since NaN cannot be stored
            // in an integer array.
            values = np.attr("ascontiguousarray")(values, "dtype"_a = np.attr("float64"));
            set_item(values, np.attr("equal")(values, marker), np.attr("nan"));
        }
    }
    // A table with no missing cells is returned unchanged, keeping its element type.
    if (!truthy(g["pd"].attr("isna")(values).attr("any")())) return values;

    bool stacked = false;
    // A short input gets the kept rows stacked above it. For example, 3 rows with kept 5×2 rows
    // give an 8×2 table, and rows 5 onward are cut back out at the end.
    if (to_int64(item(values.attr("shape"), 0)) < KEPT_ROWS) {
        if (!has_attr(self, "X_last_"))
            raise_message(g, g["NotFittedError"], "KORVEXTSLIBS0320E");
        object kept = self.attr("X_last_");
        object have = item(values.attr("shape"), 1), had = item(kept.attr("shape"), 1);
        // The kept rows and the input must have the same number of columns for vstack.
        if (!eq(have, had)) raise_message(g, ValueError(), "KORVEXTSLIBS0327E", {have, had});
        values = np.attr("vstack")(nb::make_tuple(kept, values));
        stacked = true;
    }
    // A float64 C-ordered table of our own (the copy above, unless rows were stacked or
    // the cells are not floats).
    object table = np.attr("require")(np.attr("asarray")(values, "dtype"_a = np.attr("float64")),
                                      "requirements"_a = list_of({nb::str("C"), nb::str("W")}));
    // The kept rows come raw from fit, so marker cells in them become NaN here. The input rows
    // were already replaced above.
    if (stacked && marked) set_item(table, np.attr("equal")(table, marker), np.attr("nan"));
    std::string method = nb::cast<std::string>(nb::str(self.attr("method")));
    // The result may be a new array (pandas path), so table is reassigned.
    table = interpolate(g, table, method, interpolation_keywords(self));
    // enable_fillna defaults to None in the base class, which is falsy, so edges stay unfilled
    // unless it is set. The fixed-method subclasses default it to True.
    if (truthy(self.attr("enable_fillna"))) fill_left_gaps(table);
    // Dropping the first KEPT_ROWS rows returns exactly one row per input row.
    if (stacked) table = item(table, nb::slice(py_int(KEPT_ROWS), nb::none(), nb::none()));
    return table;
}

const char *const INTERPOLATE_DOC =
    "InterpolateImputer using Panda's Extension\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "time_column : int, default -1\n"
    "    time column.\n"
    "missing_values : number, default numpy.nan\n"
    "    missing value to be imputed.\n"
    "enable_fillna : bool or None, default None\n"
    "    fill na after interpolation if any.\n"
    "method : str, default 'linear'\n"
    "    interpolation method: 'linear', 'polynomial', 'spline', 'cubic',\n"
    "    'quadratic', 'akima', 'barycentric' or another method of\n"
    "    pandas.DataFrame.interpolate.\n"
    "**kwargs : dict\n"
    "    further keywords of the interpolation (for example `order`).\n";

const char *const FIT_DOC =
    "Keep the last five rows of `X` for later inputs of fewer rows.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : array-like or pandas.DataFrame\n"
    "    The series table, oldest row first.\n"
    "y : ignored\n"
    "**fit_params : dict\n"
    "    Passed to the base's fit.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "self\n";

const char *const TRANSFORM_DOC =
    "Fill the missing cells of `X` column by column.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "X : array-like, pandas.DataFrame or None\n"
    "    The series table; a one-dimensional input counts as one column. It is\n"
    "    not changed. In a frame, pandas' missing value (pd.NA) counts as missing.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "numpy.ndarray or None\n"
    "    The filled table, one row per input row (None for None). A table\n"
    "    without missing cells comes back with its own element type.\n"
    "\n"
    "Raises\n"
    "------\n"
    "TypeError\n"
    "    `X` is not a table (None, a number, a text, a mapping).\n"
    "ValueError\n"
    "    `X` has more than two dimensions.\n"
    "NotFittedError\n"
    "    An input of fewer than five rows with gaps before a fit on five rows.\n"
    "ValueError\n"
    "    A column with too few known values for the method; for 'barycentric'\n"
    "    (the polynomial through all known values of a column), a fill that\n"
    "    rounding could change: too many known values for one polynomial.\n";

// One fixed-method subclass: its class name, the method it passes to InterpolateImputer, its
// docstring, and whether it takes `order`.
struct Fixed {
    const char *name, *method, *doc;
    bool with_order;
};

// Seven subclasses. The two with an order carry a full parameter docstring; the other five get
// FIXED_PARAMS_DOC appended to their one-line doc.
const Fixed FIXED[] = {
    {"PolynomialImputer", "polynomial",
     "PolynomialImputer imputer.\n\nParameters\n----------\ntime_column : int, default -1\n"
     "    time column.\nmissing_values : number, default numpy.nan\n    missing value to be "
     "imputed.\nenable_fillna : bool, default True\n    fill na after interpolation if any.\n"
     "order : int, default 1\n    order of the polynomial (spline) interpolation.\n",
     true},
    {"SplineImputer", "spline",
     "SplineImputer imputer.\n\nParameters\n----------\ntime_column : int, default -1\n"
     "    time column.\nmissing_values : number, default numpy.nan\n    missing value to be "
     "imputed.\nenable_fillna : bool, default True\n    fill na after interpolation if any.\n"
     "order : int, default 1\n    degree of the smoothing spline.\n",
     true},
    {"CubicImputer", "cubic", "CubicImputer imputer.", false},
    {"QuadraticImputer", "quadratic", "QuadraticImputer imputer.", false},
    {"AkimaImputer", "akima", "AkimaImputer imputer.", false},
    {"LinearImputer", "linear", "LinearImputer imputer.", false},
    {"BaryCentricImputer", "barycentric", "BaryCentricImputer imputer.", false},
};

const char *const FIXED_PARAMS_DOC =
    "\n\nParameters\n----------\ntime_column : int, default -1\n    time column.\n"
    "missing_values : number, default numpy.nan\n    missing value to be imputed.\n"
    "enable_fillna : bool, default True\n    fill na after interpolation if any.\n";

void fixed_method_class(handle m, const Globals &g, handle base, const Fixed &f) {
    // Builds the class docstring: the entry's own doc for the two order-taking classes, or the
    // one-line doc followed by FIXED_PARAMS_DOC for the rest.
    std::string doc = f.with_order ? f.doc : std::string(f.doc) + FIXED_PARAMS_DOC;
    Class c(m, f.name, {nb::borrow(base)}, doc.c_str());
    auto cls = c.ref();
    std::string method = f.method;
    object nan = g["np"].attr("nan");
    if (f.with_order) {
        c.def("__init__",
              {arg("time_column", -1), arg("missing_values", nan), arg("enable_fillna", true),
               arg("order", 1)},
              [cls, method](handle self, handle time_column, handle missing_values,
                            handle enable_fillna, handle order) {
                  // The order is set as an attribute before the base init so
                  // interpolation_keywords can find it. It is also passed on into kwargs, where
                  // that attribute later overrides it.
                  set_attr(self, "order", order);
                  // The method name is fixed by the entry and is not a constructor argument of the
                  // subclass.
                  super_(cls, self).attr("__init__")(
                      "time_column"_a = time_column, "missing_values"_a = missing_values,
                      "enable_fillna"_a = enable_fillna, "method"_a = method, "order"_a = order);
              });
    } else {
        c.def("__init__",
              {arg("time_column", -1), arg("missing_values", nan), arg("enable_fillna", true)},
              [cls, method](handle self, handle time_column, handle missing_values,
                            handle enable_fillna) {
                  super_(cls, self).attr("__init__")(
                      "time_column"_a = time_column, "missing_values"_a = missing_values,
                      "enable_fillna"_a = enable_fillna, "method"_a = method);
              });
    }
    c.finish();
}

}  // namespace

bool is_whole(const Globals &g, handle v) {
    // Python ints count, except bools, which are ints in Python; numpy integer scalars count as
    // well. True therefore gives false.
    return (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || is_instance(v, g["np"].attr("integer"));
}

object frame_values(const Globals &g, handle frame) {
    object values = frame.attr("to_numpy")();
    // Only an object-typed result is reworked; any other dtype is returned as pandas produced it.
    if (!eq(values.attr("dtype").attr("kind"), nb::str("O"))) return values;
    object np = g["np"];
    object is_numeric = g["pd"].attr("api").attr("types").attr("is_numeric_dtype");
    nb::list types;  // each column's numpy type (a nullable type's own)
    for (handle dtype : frame.attr("dtypes")) {
        // A single non-numeric column keeps the object array as it is.
        if (!truthy(is_numeric(dtype))) return values;
        // Nullable pandas types are mapped to their numpy_dtype; plain numpy dtypes lack the
        // attribute and are used directly.
        types.append(builtin("getattr")(dtype, "numpy_dtype", dtype));
    }
    object common = np.attr("result_type")(*types);
    // With no missing cells, the common type is used directly. For example, Int64 and int32
    // columns give int64.
    if (!truthy(frame.attr("isna")().attr("to_numpy")().attr("any")()))
        return frame.attr("to_numpy")("dtype"_a = common);
    // With missing cells, the type is promoted to a float and pd.NA becomes NaN. For example,
    // Int64 with pd.NA gives float64 with NaN.
    return frame.attr("to_numpy")("dtype"_a = np.attr("result_type")(common, np.attr("float64")),
                                  "na_value"_a = np.attr("nan"));
}

bool marker_is_number(const Globals &g, handle missing_values) {
    // A marker is treated as a number when np.isnan is false for it; the default NaN marker gives
    // false.
    return !truthy(g["np"].attr("isnan")(missing_values));
}

void check_table(const Globals &g, handle X) {
    // np.ndim is 0 for a scalar, None, a string or a mapping, which raises TypeError. Anything
    // above 2 raises ValueError.
    int64_t ndim = to_int64(g["np"].attr("ndim")(X));
    if (ndim == 0) raise_message(g, TypeError(), "KORVEXTSLIBS1251E", {X.type().attr("__name__")});
    if (ndim > 2) raise_message(g, ValueError(), "KORVEXTSLIBS1252E", {py_int(ndim)});
}

object float_table(const Globals &g, handle X, handle missing_values) {
    check_table(g, X);
    object np = g["np"];
    object values = is_instance(X, g["pd"].attr("DataFrame")) ? frame_values(g, X) : nb::borrow(X);
    // Always a float64, C-ordered copy, so the caller's data is never written.
    object table = np.attr("array")(values, "dtype"_a = np.attr("float64"), "order"_a = "C", "copy"_a = true);
    if (to_int64(table.attr("ndim")) < 2) table = table.attr("reshape")(-1, 1);
    // Marker cells become NaN only for a number marker, as in transform.
    if (marker_is_number(g, missing_values))
        set_item(table, np.attr("equal")(table, missing_values), np.attr("nan"));
    return table;
}

}  // namespace interpolators

using namespace interpolators;

namespace {

void init_interpolate(handle cls, handle self, handle time_column, handle missing_values,
                      handle enable_fillna, handle method, nb::dict kwargs) {
    // The attributes are set on the instance before the base init runs. enable_fillna is passed to
    // the base as well.
    set_attr(self, "enable_fillna", enable_fillna);
    set_attr(self, "method", method);
    set_attr(self, "kwargs", kwargs);
    super_(cls, self).attr("__init__")("time_column"_a = time_column, "missing_values"_a = missing_values,
                                       "enable_fillna"_a = enable_fillna);
}

void init_curve(handle cls, handle self, handle time_column, handle missing_values, handle random_state,
                handle random_sample_size) {
    // Only time_column and missing_values reach the base init; the two sampling settings live as
    // attributes only.
    set_attr(self, "random_state", random_state);
    set_attr(self, "random_sample_size", random_sample_size);
    super_(cls, self).attr("__init__")("time_column"_a = time_column, "missing_values"_a = missing_values);
}

const char *const CURVE_FIT_DOC =
    "Prepare the standard candidate list (unless `skip_fit` is true).\n\n"
    "Parameters\n----------\nX : array-like\n    Not read.\ny : ignored\n"
    "**fit_params : dict\n    `skip_fit` true leaves the imputer as it is.\n\n"
    "Returns\n-------\nself\n";

const char *const BEST_DOC =
    "The candidate chosen by the last transform and its score.\n\n"
    "Returns\n-------\ntuple\n    (imputer, score).\n\n"
    "Raises\n------\nException\n    Before any transform.\n";

const char *const CURVE_TRANSFORM_DOC =
    "Fill `X` with the candidate that best refills hidden known cells.\n\n"
    "Parameters\n----------\nX : array-like, pandas.DataFrame or None\n"
    "    The series table; not changed. In a frame, pd.NA counts as missing.\n\n"
    "Returns\n-------\nnumpy.ndarray or None\n    The filled float64 table.\n";

const char *const PERFORMANCE_DOC =
    "Every candidate with its score from the last transform.\n\n"
    "Returns\n-------\nlist of tuple\n    (imputer, score) pairs, in candidate order.\n";

const char *const GET_X_DOC =
    "Cut a table into its lag windows, one flattened row per window.\n\n"
    "Parameters\n----------\nX : array-like of shape (n, m)\n    The table.\n"
    "order : int\n    Rows in one window, at least 1.\nis_imputed : bool, default False\n"
    "    Fill the table first with the candidate the last transform chose.\n\n"
    "Returns\n-------\nnumpy.ndarray of shape (n - order + 1, order * m)\n"
    "    An empty one-dimensional array when `order` exceeds the n rows.\n";

const char *const GET_TS_DOC =
    "Rebuild the table of the last get_X from its lag matrix.\n\n"
    "Parameters\n----------\nX : numpy.ndarray\n    The lag matrix.\n"
    "order : ignored\n    The window follows from the matrix width.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    Each cell the mean of its copies.\n";

const char *const CURVE_DOC =
    "Curve Imputer\n"
    "\n"
    "At every transform, hides a tenth of the known cells of a scoring window\n"
    "(the last `random_sample_size` rows, or all of them), drawn uniformly with\n"
    "a generator seeded by `random_state`, lets every candidate interpolation\n"
    "imputer fill them, and fills the whole input with the candidate of the\n"
    "lowest mean absolute error on the hidden cells.\n"
    "\n"
    "Parameters:\n"
    "time_column (int): time column.\n"
    "missing_values (obj): missing value to be imputed.\n"
    "random_state (int): random state.\n"
    "random_sample_size (int, float or None): rows of the scoring window; a\n"
    "    float is a fraction of the input's rows.\n";

}  // namespace

KVX_MODULE(interpolators, "korvex_ts_libs.quill.imputers.interpolators") {
    // g reads module globals, so the imports below must run before any g[...] lookup such as the
    // nan on the next line.
    Globals g(m);
    import_from(m, "korvex_ts_libs.quill.imputers.base", {"TSImputer"});
    import_from(m, "sklearn.metrics", {"mean_absolute_error"});
    import_as(m, "pandas", "pd");
    import_as(m, "numpy", "np");
    import_as(m, "random", "random");
    import_as(m, "math", "math");
    import_as(m, "copy", "copy");
    import_from(m, "random", {"sample"});
    import_from(m, "sklearn.utils.validation", {"check_array"});
    import_from(m, "sklearn.exceptions", {"NotFittedError"});
    import_as(m, "scipy.sparse", "sp");
    import_from(m, "scipy.interpolate", {"UnivariateSpline"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // NaN is the default missing_values marker for every constructor defined here.
    object nan = g["np"].attr("nan");

    Class base(m, "InterpolateImputer", {g["TSImputer"]}, INTERPOLATE_DOC);
    auto base_cls = base.ref();
    // Extra keywords are collected into kwargs and passed to pandas or used for plan_for at
    // transform time.
    base.def("__init__",
             {arg("time_column", -1), arg("missing_values", nan), arg_none("enable_fillna"),
              arg("method", "linear"), star_kwargs()},
             [base_cls](handle self, handle time_column, handle missing_values, handle enable_fillna,
                        handle method, nb::dict kwargs) {
                 init_interpolate(base_cls, self, time_column, missing_values, enable_fillna, method, kwargs);
             })
        .def("fit", {arg("X"), arg_none("y"), star_kwargs("fit_params")},
             [g, base_cls](handle self, handle X, handle y, nb::dict fit_params) {
                 return fit(g, base_cls, self, X, y, fit_params);
             }, FIT_DOC)
        .def("transform", {arg("X")},
             [g](handle self, handle X) { return transform(g, self, X); }, TRANSFORM_DOC);
    // finish returns the class object, which becomes the base of the seven fixed-method classes.
    object interpolate_cls = base.finish();

    // Each fixed class inherits fit and transform from InterpolateImputer and only defines
    // __init__.
    for (const Fixed &f : FIXED) fixed_method_class(m, g, interpolate_cls, f);

    Class curve(m, "PreMLImputer", {g["TSImputer"]}, CURVE_DOC);
    auto curve_cls = curve.ref();
    curve
        .def("__init__",
             {arg("time_column", -1), arg("missing_values", nan), arg("random_state", 0),
              arg_none("random_sample_size")},
             [curve_cls](handle self, handle time_column, handle missing_values, handle random_state,
                         handle random_sample_size) {
                 init_curve(curve_cls, self, time_column, missing_values, random_state, random_sample_size);
             })
        .def("_prepare_options", {}, [g](handle self) { return prepare_options(g, self); })
        .def("fit", {arg("X"), arg_none("y"), star_kwargs("fit_params")},
             [g](handle self, handle, handle, nb::dict fit_params) { return curve_fit(g, self, fit_params); },
             CURVE_FIT_DOC)
        .def("_score", {arg("imputer"), arg("X_original"), arg("X_imputed")},
             [g](handle, handle imputer, handle X_original, handle X_imputed) {
                 return curve_score(g, imputer, X_original, X_imputed);
             })
        .def("get_best_imputer", {}, [g](handle self) { return curve_best(g, self); }, BEST_DOC)
        .def("transform", {arg("X")}, [g](handle self, handle X) { return curve_transform(g, self, X); },
             CURVE_TRANSFORM_DOC)
        .def("get_performance_score", {}, [g](handle self) { return curve_performance(g, self); },
             PERFORMANCE_DOC)
        .def("get_X", {arg("X"), arg("order"), arg("is_imputed", false)},
             [g](handle self, handle X, handle order, handle is_imputed) {
                 return get_X(g, self, X, order, is_imputed);
             }, GET_X_DOC)
        .def("get_TS_old", {arg("X"), arg_none("order")},
             [g](handle self, handle X, handle) { return get_TS_old(g, self, X); })
        .def("get_TS", {arg("X"), arg_none("order")},
             [g](handle self, handle X, handle) { return get_TS(g, self, X); }, GET_TS_DOC);
    curve.finish();
}
