// MeridexInterpolator.transform: each value column with a missing cell becomes
// a series of the time-series package built from its values alone, in row
// order (ticks 0, 1, 2, ... whatever the time stamps say), and is filled by the
// configured interpolator; the filled columns are laid out by the object's
// parameters. The time stamps only reach the output, at `ts_ocol_loc`.
//
// The layout never depends on whether a cell was missing: m value columns give
// m filled columns (2m with the input's value columns in front when
// `append_tranform` is true), with the time ticks (the time stamps cut toward
// zero to whole numbers, or the row numbers) inserted at `ts_ocol_loc` unless
// it is -1; a position outside the output is reported on standard output and
// the ticks go first. The input is checked before any attribute changes.
#include "meridex_interpolator_parts.hpp"

#include <vector>

using namespace kvx;
using namespace nb::literals;

namespace meridex_interpolator {

namespace {

// -1 means none; otherwise a list whose first element is the position (a
// plain integer is taken as the position itself).
bool is_none_marker(handle loc) { return eq(loc, nb::int_(-1)); }
object first_position(handle loc) {
    if (PyLong_Check(loc.ptr())) return nb::borrow(loc);
    return item(loc, 0);
}

// X == marker, as the interpreter's operator evaluates it.
object cells_equal(handle X, handle marker) {
    PyObject *r = PyObject_RichCompare(X.ptr(), marker.ptr(), Py_EQ);
    if (!r) rethrow();
    return nb::steal(r);
}

object column_of(handle X, Py_ssize_t c) {
    return item(X, nb::make_tuple(builtin("slice")(none()), c));
}

bool fills_with_a_statistic(handle self) {
    object fill_type = self.attr("imputer_fill_type");
    return eq(fill_type, nb::str("mean")) || eq(fill_type, nb::str("median"));
}

// The constant of a "fill" interpolator with the fill type "mean" or
// "median": the column's mean or median over its known cells, or the default
// value when it has none.
object statistic(handle self, handle np, handle column) {
    bool mean = eq(self.attr("imputer_fill_type"), nb::str("mean"));
    object known = np.attr("count_nonzero")(np.attr("isnan")(column).attr("__invert__")());
    if (eq(known, nb::int_(0))) return self.attr("default_value");
    return np.attr(mean ? "nanmean" : "nanmedian")(column);
}

// Fill one column as a series of the package: its values in row order, one
// tick per row.
object fill_column(const Globals &g, handle self, handle np, handle model, handle column) {
    object series = g["corvid"].attr("chronoseq")(column.attr("tolist")());
    self.attr("_timeseries") = series;
    object frame =
        series.attr("fillna")(model, self.attr("missing_val_identifier")).attr("to_df")();
    return np.attr("array")(item(frame, "value"), "dtype"_a = np.attr("float64"));
}

}  // namespace

object transform(const Globals &g, handle self, handle X_in) {
    if (is_none(X_in)) return none();
    object np = g["np"];
    g["check_table"](X_in, "one_dimensional"_a = none());
    object X = g["check_array"](X_in, "ensure_all_finite"_a = false);
    if (truthy(self.attr("debug"))) {
        object text = nb::str(builtin("type")(self)) + nb::str(" transform \n X==") + nb::str(X);
        print({text});
        g["logger"].attr("debug")(text);
    }
    X = np.attr("where")(cells_equal(X, self.attr("input_missing_val_identifier")),
                         self.attr("missing_val_identifier"), X);
    X = np.attr("asarray")(X, "dtype"_a = np.attr("float64"));
    auto [rows_obj, cols_obj] = unpack<2>(X.attr("shape"));
    Py_ssize_t rows = to_int64(rows_obj), cols = to_int64(cols_obj);

    // Time stamps of the input.
    object ts_icol_loc = self.attr("ts_icol_loc");
    Py_ssize_t ts_col = -1;
    object stamps;
    if (is_none_marker(ts_icol_loc)) {
        stamps = np.attr("arange")(rows);
    } else {
        object position = first_position(ts_icol_loc);
        if (lt(position, nb::int_(0)) || !lt(position, nb::int_(cols)))
            raise_message(g, nb::handle(PyExc_AssertionError), "KORVEXTS0029E",
                          {nb::str(position)});
        ts_col = to_int64(position);
        object column = column_of(X, ts_col);
        object finite = np.attr("isfinite")(column);
        if (!truthy(finite.attr("all")())) {
            object bad = item(column, np.attr("argmin")(finite));
            raise_message(g, ValueError(), "KORVEXTSLIBS0361E", {nb::str(position), bad});
        }
        stamps = column;
    }
    // Whole-number ticks: int() cuts toward zero (10.7 gives 10, -0.5 gives 0).
    object ticks = builtin("list")(builtin("map")(builtin("int"), stamps.attr("tolist")()));
    std::vector<Py_ssize_t> value_cols;
    for (Py_ssize_t c = 0; c < cols; ++c)
        if (c != ts_col) value_cols.push_back(c);
    bool append = truthy(self.attr("append_tranform"));
    Py_ssize_t width = (Py_ssize_t)value_cols.size() * (append ? 2 : 1);

    // Position of the time ticks in the output.
    object ts_ocol_loc = self.attr("ts_ocol_loc");
    object out_position = none();
    bool out_of_range = false;
    if (!is_none_marker(ts_ocol_loc)) {
        out_position = first_position(ts_ocol_loc);
        out_of_range = lt(out_position, nb::int_(0)) || lt(nb::int_(width), out_position);
    }

    self.attr("_timestamps") = ticks;
    self.attr("n_features_") = nb::int_(cols);
    // Per-column values are kept in locals, so that calls sharing the object
    // never read each other's; the attributes written record the last column.
    bool fill = eq(item(self.attr("all_args"), "interpolator_type"), nb::str("fill")) &&
                fills_with_a_statistic(self);
    nb::list columns;  // the input's value columns (append mode), then the filled ones
    if (append)
        for (Py_ssize_t c : value_cols) columns.append(column_of(X, c));
    nb::list without_known;  // value columns with no known cell
    for (Py_ssize_t c : value_cols) {
        object column = column_of(X, c);
        object value = fill ? statistic(self, np, column) : object();
        if (fill) self.attr("imputer_fill_value") = value;
        object gaps = np.attr("isnan")(column);
        if (truthy(gaps.attr("all")())) without_known.append(nb::int_(c));
        if (truthy(gaps.attr("any")())) {
            object model = fill ? interpolators_module(g, self).attr("fill")(value)
                                : self.attr("_getTransform")(self.attr("all_args"));
            self.attr("model") = model;
            columns.append(fill_column(g, self, np, model, column));
        } else {
            columns.append(column);
        }
    }
    // Nothing to fill such a column from: it comes back as the interpolator
    // leaves it (NaN, or a default value), and the caller is told.
    if (without_known.size())
        import("warnings").attr("warn")(message(g, "KORVEXTSLIBS0363W", {without_known}),
                                        handle(PyExc_RuntimeWarning), "stacklevel"_a = 2);
    object out = columns.size() ? np.attr("column_stack")(columns)
                                : np.attr("empty")(nb::make_tuple(rows, 0));
    if (!is_none(out_position)) {
        if (out_of_range) {
            print({nb::str("Timestamp output location is outside range ts_ocol_loc=") +
                   nb::str(out_position)});
            out_position = nb::int_(0);
        }
        out = np.attr("insert")(out, out_position,
                                np.attr("asarray")(ticks, "dtype"_a = np.attr("float64")), "axis"_a = 1);
    }
    return np.attr("ascontiguousarray")(out, "dtype"_a = np.attr("float64"));
}

}  // namespace meridex_interpolator
