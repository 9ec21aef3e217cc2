// Small-data window transformers: each turns a series table into one array
// with one row per input row, NaN marking history before the first row and
// future after the last. SmallDataWindowTransformer puts the previous
// lookback_window - 1 rows in front of each row (and can keep its training
// tail as history for later tables), SmallDataWindowExogenousTransformer adds
// the next-step values of chosen columns, SmallDataWindowTargetTransformer
// holds the next 1 .. prediction_horizon rows. The row windows are cut by the
// lag_matrix kernels.
#include <kvx/runtime.hpp>

#include <kvx/kernels/lag_matrix.hpp>

using namespace kvx;
using namespace nanobind::literals;

namespace {

// Fit resolves the look-back, records it in `lookback_window_` and, when caching, keeps a copy of
// the training tail. Transform reads that look-back, can put the tail in front of the new table,
// and cuts windows with row_windows, which fills a float64 array with the interpreter lock
// released. The exogenous transformer wraps an inner SmallDataWindowTransformer with caching off,
// passes its look-back on at each fit and appends next-row values of chosen columns. The target
// transformer needs no fit. The constant picks the default look-back: 6 or more columns give 20,
// fewer give 30.
constexpr int64_t WIDE_TABLE = 5;  // more columns than this: a look-back of 20, else 30

// X as a new two-dimensional float64 array (one column for a vector), after the
// package's shared check has refused what is not a table of numbers.
object float_table(const Globals &g, handle X) {
    object np = g["np"];
    g["check_table"](X);
    // copy=True detaches the result from X, so later reshaping or concatenation never touches the
    // caller's data.
    object t = np.attr("array")(X, "dtype"_a = np.attr("float64"), "order"_a = "C", "copy"_a = true);
    // A vector of n values becomes n rows of one column, so the kernels always see two axes.
    if (to_int64(t.attr("ndim")) < 2) t = t.attr("reshape")(-1, 1);
    return t;
}

// A look-back given as a whole number (a numpy integer counts).
int64_t whole_lookback(const Globals &g, handle L) {
    // A bool passes PyLong_Check as an int; a float such as 30.0 fails and its repr goes into the
    // TypeError.
    const bool whole = PyLong_Check(L.ptr()) || is_instance(L, g["np"].attr("integer"));
    if (!whole) raise_message(g, TypeError(), "KORVEXTSLIBS1414E", {builtin("repr")(L)});
    return to_int64(L);
}

// Each reads the given entry of shape, so the array must have at least that many axes.
int64_t rows_of(handle a) { return to_int64(item(a.attr("shape"), 0)); }
int64_t cols_of(handle a) { return to_int64(item(a.attr("shape"), 1)); }

// Output row t holds rows t + first .. t + first + count - 1 of the table.
object row_windows(handle table, int64_t first, int64_t count) {
    // The view is read as float64, so the table must already be a C-ordered float64 array, as
    // float_table returns. Example: first=-2, count=3 and 2 columns give 6 output columns, and
    // output row 1 holds rows -1 (NaN), 0 and 1 side by side.
    View v = view(table);
    size_t n = size_t(v.shape[0]), m = size_t(v.shape[1]);
    auto [out, o] = empty_f64({Py_ssize_t(n), Py_ssize_t(size_t(count) * m)});
    without_gil([&] { kvx::kernels::row_windows(v.f64(), n, m, first, size_t(count), o.f64()); });
    return out;
}

// A slice is a view of `a`; callers that keep it wrap it in np.array to copy it.
object rows_from(handle a, int64_t start) {
    return item(a, nb::slice(py_int(start), nb::none(), nb::none()));
}

// ---------------------------------------------------------------------------
// SmallDataWindowTransformer

void window_init(handle self, handle lookback_window, handle cache_last_window_trainset) {
    set_attr(self, "lookback_window", lookback_window);
    set_attr(self, "cache_last_window_trainset", cache_last_window_trainset);
    set_attr(self, "X_train_last_window_", none());
}

object window_fit(const Globals &g, handle self, handle X) {
    object np = g["np"];
    g["check_table"](X);
    // The fitted table keeps X's element type, so the cached tail can hold non-float values;
    // transform converts it again through float_table.
    object table = np.attr("array")(X, "copy"_a = true);
    if (to_int64(table.attr("ndim")) < 2) table = table.attr("reshape")(-1, 1);
    object L = self.attr("lookback_window");
    int64_t lookback = L.is_none() ? (cols_of(table) > WIDE_TABLE ? 20 : 30) : whole_lookback(g, L);
    // A resolved look-back is written into the parameter, so a later fit keeps it.
    if (L.is_none()) set_attr(self, "lookback_window", py_int(lookback));
    // Cached rows start at n - lookback. Example: 100 rows and a look-back of 30 keep rows 70..99.
    // A table shorter than the look-back is kept whole, and a look-back of 0 or below keeps no
    // rows.
    if (truthy(self.attr("cache_last_window_trainset"))) {
        int64_t n = rows_of(table);
        int64_t start = lookback < n ? n - std::max<int64_t>(lookback, 0) : 0;
        if (lookback <= 0) start = n;
        set_attr(self, "X_train_last_window_", np.attr("array")(rows_from(table, start)));
    }
    set_attr(self, "lookback_window_", py_int(lookback));
    return nb::borrow(self);
}

int64_t resolved_lookback(const Globals &g, handle self) {
    // A fitted look-back wins over the parameter, so changing lookback_window after fit has no
    // effect until the next fit.
    if (has_attr(self, "lookback_window_")) return to_int64(self.attr("lookback_window_"));
    object L = self.attr("lookback_window");
    if (L.is_none()) raise_message(g, g["NotFittedError"], "KORVEXTSLIBS0324E");
    return whole_lookback(g, L);
}

object window_transform(const Globals &g, handle self, handle X) {
    object np = g["np"];
    int64_t L = resolved_lookback(g, self);
    // With L of 1 or less no window is built: the result is a copy of X, a vector becomes one
    // column, and neither the float conversion nor the table check runs.
    if (L <= 1) {
        object t = np.attr("array")(X, "copy"_a = true);
        return to_int64(t.attr("ndim")) < 2 ? t.attr("reshape")(-1, 1) : t;
    }
    object table = float_table(g, X);
    int64_t n = rows_of(table), m = cols_of(table);
    bool cut = false;
    if (truthy(self.attr("cache_last_window_trainset"))) {
        g["check_is_fitted"](self, "lookback_window_");
        object cached = float_table(g, self.attr("X_train_last_window_"));
        // The cached tail and the new table are joined row-wise, so their column counts must
        // agree.
        if (cols_of(cached) != m)
            raise_message(g, ValueError(), "KORVEXTSLIBS0328E", {py_int(m), py_int(cols_of(cached))});
        // An empty table gives an empty result of the full window width, L * m columns.
        if (n == 0) return np.attr("empty")(nb::make_tuple(0, L * m));
        // The tail is prepended unless the table already ends with exactly the cached rows, with
        // NaN counted equal. A table shorter than L, or a cache shorter than L rows, always
        // extends.
        bool extend = n < L || !truthy(np.attr("array_equal")(rows_from(table, n - L), cached,
                                                              "equal_nan"_a = true));
        if (extend) {
            table = np.attr("concatenate")(nb::make_tuple(cached, table));
            cut = true;
        }
    }
    // Output row t holds rows t - L + 1 .. t. Example: L=3, so row 5 holds rows 3, 4 and 5.
    object out = row_windows(table, -(L - 1), L);
    // After concatenation the cached rows add extra output rows in front; only the last n are
    // kept. Example: 30 cached rows and 5 new give 35 output rows, and the last 5 are returned.
    return cut ? np.attr("array")(rows_from(out, rows_of(out) - n)) : out;
}

// ---------------------------------------------------------------------------
// SmallDataWindowExogenousTransformer

void exogenous_init(const Globals &g, handle self, handle lookback_window, handle lookahead_columns) {
    set_attr(self, "lookback_window", lookback_window);
    set_attr(self, "lookahead_columns", lookahead_columns);
    set_attr(self, "lookahead_window", py_int(1));
    set_attr(self, "window_transformer",
             g["SmallDataWindowTransformer"]("lookback_window"_a = lookback_window,
                                             "cache_last_window_trainset"_a = false));
}

object exogenous_fit(handle self, handle X, handle y) {
    object inner = self.attr("window_transformer");
    // A look-back set on this object after construction reaches the inner
    // transformer; None leaves the inner one with the look-back it resolved.
    object L = self.attr("lookback_window");
    // Identity comparison: an unchanged object is not written again. With None the inner
    // transformer keeps what it resolved at its own first fit.
    if (!L.is_none() && !L.is(inner.attr("lookback_window")))
        set_attr(inner, "lookback_window", L);
    inner.attr("fit")(X, y);
    return nb::borrow(self);
}

object exogenous_transform(const Globals &g, handle self, handle X) {
    object np = g["np"];
    // The inner transform runs first, so its look-back checks raise before the column checks
    // below.
    object lags = self.attr("window_transformer").attr("transform")(X);
    object columns = self.attr("lookahead_columns");
    // Unlike the constructor default, transform refuses None for the look-ahead columns.
    if (columns.is_none()) raise_message(g, ValueError(), "KORVEXTSLIBS0330E");
    object table = float_table(g, X);
    g["check_columns"](columns, cols_of(table), "lookahead_columns");
    object chosen = np.attr("take")(table, np.attr("asarray")(columns, "dtype"_a = np.attr("intp")),
                                    "axis"_a = 1);
    // first=1, count=1 gives each row the next row's values of the chosen columns, NaN in the last
    // row. They are appended after the lag windows.
    return np.attr("hstack")(nb::make_tuple(lags, row_windows(chosen, 1, 1)));
}

// ---------------------------------------------------------------------------
// SmallDataWindowTargetTransformer

object target_transform(const Globals &g, handle self, handle X) {
    object h = self.attr("prediction_horizon");
    const bool whole = PyLong_Check(h.ptr()) || is_instance(h, g["np"].attr("integer"));
    // The horizon is checked at each transform, since construction stores it unchecked.
    if (!whole || to_int64(h) < 1) raise_message(g, ValueError(), "KORVEXTSLIBS0331E", {nb::borrow(h)});
    // Output row t holds rows t + 1 .. t + h. Example: h=2 gives row 0 rows 1 and 2, and the last
    // row all NaN.
    return row_windows(float_table(g, X), 1, to_int64(h));
}

// These texts become the docstrings of the three classes and of their fit and transform methods.
const char *const WINDOW_DOC =
    "Lag windows of a short series table, one output row per input row.\n"
    "\n"
    "Row t of the output holds the rows t - lookback_window + 1 .. t of the\n"
    "table, oldest first (NaN before the first row).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "lookback_window : int or None, default None\n"
    "    Rows in one window; None resolves at the first fit to 20 for tables of\n"
    "    more than 5 columns, else 30, written into this parameter (and kept in\n"
    "    `lookback_window_`).\n"
    "cache_last_window_trainset : bool, default False\n"
    "    Keep the last window of the training table and put it in front of a\n"
    "    later table whose last rows differ from it.\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "lookback_window_ : int\n"
    "    The look-back in use.\n"
    "X_train_last_window_ : numpy.ndarray or None\n"
    "    A copy of the last training rows (caching only).\n";

const char *const EXOGENOUS_DOC =
    "Lag windows followed by the next-step values of look-ahead columns.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "lookback_window : int or None, default None\n"
    "    Rows in one window, as for SmallDataWindowTransformer.\n"
    "lookahead_columns : list of int or None, default None\n"
    "    Columns whose next-row values follow the lag windows (NaN in the last row).\n";

const char *const TARGET_DOC =
    "The next 1 .. prediction_horizon rows of a target table, one output row per input row.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "prediction_horizon : int\n"
    "    Future steps, at least 1 (NaN after the last row).\n";

const char *const FIT_DOC =
    "Fit the transformer.\n\nParameters\n----------\nX : array-like of shape (n_rows, n_columns)\n"
    "    The series table, oldest row first.\ny : ignored\n\nReturns\n-------\nself\n";

const char *const TRANSFORM_DOC =
    "Transform a series table.\n\nParameters\n----------\nX : array-like of shape (n_rows, n_columns)\n"
    "    The table (a vector counts as one column); it is not changed.\n\n"
    "Returns\n-------\nnumpy.ndarray\n    One row per input row.\n";

}  // namespace

KVX_MODULE(compact_lag_shapers, "korvex_ts_libs.sklearn.compact_lag_shapers") {
    // The imports below are bound as module globals, and the method lambdas look them up through g
    // when they are called.
    Globals g(m);
    import_from(m, "sklearn.base", {"BaseEstimator"});
    import_from(m, "sklearn.exceptions", {"NotFittedError"});
    import_from(m, "sklearn.utils.validation", {"check_is_fitted"});
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_as(m, "logging", "logging");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_table", "check_columns"});
    g.set("logger", logger(""));

    Class window(m, "SmallDataWindowTransformer", {g["BaseEstimator"]}, WINDOW_DOC);
    window
        .def("__init__", {arg_none("lookback_window"), arg("cache_last_window_trainset", false)},
             [](handle self, handle lookback_window, handle cache) { window_init(self, lookback_window, cache); })
        .def("fit", {arg("X"), arg_none("y")},
             [g](handle self, handle X, handle) { return window_fit(g, self, X); }, FIT_DOC)
        .def("transform", {arg("X")},
             [g](handle self, handle X) { return window_transform(g, self, X); }, TRANSFORM_DOC);
    window.finish();

    Class exogenous(m, "SmallDataWindowExogenousTransformer", {g["BaseEstimator"]}, EXOGENOUS_DOC);
    exogenous
        .def("__init__", {arg_none("lookback_window"), arg_none("lookahead_columns")},
             [g](handle self, handle lookback_window, handle lookahead_columns) {
                 exogenous_init(g, self, lookback_window, lookahead_columns);
             })
        .def("fit", {arg("X"), arg_none("y")},
             [](handle self, handle X, handle y) { return exogenous_fit(self, X, y); }, FIT_DOC)
        .def("transform", {arg("X")},
             [g](handle self, handle X) { return exogenous_transform(g, self, X); }, TRANSFORM_DOC);
    exogenous.finish();

    Class target(m, "SmallDataWindowTargetTransformer", {g["BaseEstimator"]}, TARGET_DOC);
    // The stored horizon is used as given, and fit returns self without reading X.
    target.init_storing({arg("prediction_horizon")})
        .def("fit", {arg("X"), arg_none("y")}, [](handle self, handle, handle) { return nb::borrow(self); },
             FIT_DOC)
        .def("transform", {arg("X")},
             [g](handle self, handle X) { return target_transform(g, self, X); }, TRANSFORM_DOC);
    target.finish();
}
