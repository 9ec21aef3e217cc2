// The checks every entry point that takes a table or a list of column
// positions shares. They refuse what cannot be used with a TypeError or
// ValueError whose text says what was wrong and what is accepted, before the
// data reaches code that would fail on it with an internal error. They change
// nothing: callers convert the table as they always did.
#include <kvx/runtime.hpp>

using namespace kvx;
using namespace nb::literals;

namespace {

// Reads the dtype's one-letter kind, with "O" when there is none, so that None or a non-dtype
// never counts as numeric. Only numpy's bool, signed, unsigned, float and complex kinds pass.
bool numeric_kind(handle dtype) {
    object kind = builtin("getattr")(dtype, "kind", nb::str("O"));
    return is_str(kind) && length(kind) == 1 && std::string("biufc").find(to_str(kind)) != std::string::npos;
}

// The number of dimensions of X (-1 when it cannot be a table), and the array
// made of a list-like input (so it is made once).
std::pair<int64_t, object> dimensions(handle X) {
    // Texts and bytes are iterable, but they are refused here before numpy could turn them into a
    // zero-dimensional array.
    if (is_none(X) || is_str(X) || PyBytes_Check(X.ptr())) return {-1, object()};
    // Anything with both shape and ndim reports its own dimensions without conversion. This test
    // comes before the dict test, so a mapping that carries a shape still counts as a table.
    if (has_attr(X, "shape") && has_attr(X, "ndim"))  // arrays, frames, sparse matrices (some are dicts)
        return {to_int64(X.attr("ndim")), object()};
    if (PyDict_Check(X.ptr())) return {-1, object()};
    try {
        // The converted array is returned with the count so that check_numbers does not convert
        // the input a second time.
        object values = numpy().attr("asarray")(X);  // array-likes through __array__ or their nesting
        return {to_int64(values.attr("ndim")), values};
    } catch (nb::python_error &e) {
        // Ragged nesting makes asarray raise ValueError or TypeError, which reads as "not a
        // table". Any other error still propagates.
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;  // ragged lists
        return {-1, object()};
    }
}

// The first text of a column that does not read as a number, or no object.
// Other objects (a mapping in a cell) are left to the caller's conversion,
// whose TypeError is the one scikit-learn's conventions ask for.
object first_non_number(handle column) {
    object values = numpy().attr("asarray")(column).attr("ravel")();
    try {
        // One vectorised conversion settles the common case. If every value converts, nothing is
        // scanned.
        values.attr("astype")(builtin("float"));  // numbers stored as objects or texts: no loop
        return object();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    object np = numpy();
    // Only the first offending text is wanted. Non-text cells are skipped, so a failed astype
    // caused by a mapping ends with no object returned.
    for (handle value : values) {
        if (!is_str(value) && !PyBytes_Check(value.ptr()) && !is_instance(value, np.attr("str_")) &&
            !is_instance(value, np.attr("bytes_")))
            continue;
        try {
            // float accepts texts such as "1.5" or " 2 ". Only a ValueError marks a text that is
            // not a number.
            builtin("float")(value);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return nb::borrow(value);
        }
    }
    return object();
}

void check_numbers(const Globals &g, handle X, handle name, object values) {
    // An array whose dtype is already numeric needs no scan. A frame has no single dtype, so
    // getattr gives None and falls through.
    if (numeric_kind(builtin("getattr")(X, "dtype", none()))) return;
    object columns = builtin("getattr")(X, "columns", none());
    object dtypes = builtin("getattr")(X, "dtypes", none());
    // A frame exposes columns and per-column dtypes. A Series also has dtypes, but there it is one
    // np.dtype, so it takes the array route below.
    if (!is_none(columns) && !is_none(dtypes) && !is_instance(dtypes, numpy().attr("dtype"))) {
        object labels = builtin("list")(columns), kinds = builtin("list")(dtypes);
        for (int64_t position = 0; position < length(labels); ++position) {
            if (numeric_kind(item(kinds, position))) continue;
            // Columns are taken by position rather than by label, so duplicate labels still give
            // each column on its own.
            object column = X.attr("iloc").attr("__getitem__")(
                nb::make_tuple(nb::slice(none(), none(), none()), py_int(position)));
            object bad = first_non_number(column.attr("to_numpy")("dtype"_a = builtin("object")));
            // The message names both position and label. For example, a bad third column labelled
            // "city" reads "2 ('city')".
            if (bad.is_valid())
                raise_message(g, ValueError(), "KORVEXTSLIBS1402E",
                              {nb::borrow(name),
                               nb::str("{} ({!r})").attr("format")(py_int(position), item(labels, position)),
                               builtin("repr")(bad)});
        }
        // Once the frame's columns are scanned, nothing remains to check, even when no column was
        // refused.
        return;
    }
    if (!values.is_valid() && is_instance(X, numpy().attr("ndarray"))) values = nb::borrow(X);
    if (!values.is_valid()) {
        // If the input cannot become an array, it is left to the caller's own conversion to
        // report.
        try {
            values = numpy().attr("asarray")(X);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            return;
        }
    }
    if (numeric_kind(values.attr("dtype")) || to_int64(values.attr("size")) == 0) return;
    const int64_t rows = to_int64(item(values.attr("shape"), 0));
    // check_table has already refused more than two dimensions, so only 1-D or 2-D reach here. A
    // 1-D input of shape (3,) becomes a (3, 1) table, and the message then reports column 0.
    object table = to_int64(values.attr("ndim")) == 2 ? values.attr("reshape")(py_int(rows), py_int(-1))
                                                       : values.attr("reshape")(py_int(-1), py_int(1));
    const int64_t cols = to_int64(item(table.attr("shape"), 1));
    for (int64_t position = 0; position < cols; ++position) {
        object bad = first_non_number(item(table, nb::make_tuple(nb::slice(none(), none(), none()),
                                                                 py_int(position))));
        if (bad.is_valid())
            raise_message(g, ValueError(), "KORVEXTSLIBS1402E",
                          {nb::borrow(name), py_int(position), builtin("repr")(bad)});
    }
}

object check_table(const Globals &g, handle X, handle name, handle one_dimensional, handle numbers_only) {
    auto [ndim, values] = dimensions(X);
    // Only a real bool decides about 1-D input. With None (or any non-bool), 1-D passes here and
    // the caller's validation rules on it.
    const bool one_dim_true = PyBool_Check(one_dimensional.ptr()) && truthy(one_dimensional);
    const bool one_dim_false = PyBool_Check(one_dimensional.ptr()) && !truthy(one_dimensional);
    nb::str note(one_dim_true ? " (a one-dimensional array counts as one column)" : "");
    // A value of -1 means not a table, and 0 means a scalar. Both are wrong kinds, so they raise
    // TypeError rather than ValueError.
    if (ndim <= 0)
        raise_message(g, TypeError(), "KORVEXTSLIBS1400E",
                      {nb::borrow(name), note, builtin("type")(X).attr("__name__")});
    if (ndim > 2 || (ndim == 1 && one_dim_false))
        raise_message(g, ValueError(), "KORVEXTSLIBS1401E",
                      {nb::borrow(name), nb::str(one_dim_false ? "two dimensions" : "one or two dimensions"),
                       py_int(ndim)});
    // The array built in dimensions, if any, is handed on so that the input is converted at most
    // once.
    if (truthy(numbers_only)) check_numbers(g, X, name, values);
    return py_int(ndim);
}

void check_columns(const Globals &g, handle columns, handle n_columns, handle name) {
    // This is the last valid position used in messages. For example, n_columns 5 gives 4, and 0
    // gives 0 rather than -1. Without a table, it stays descriptive text.
    object last = is_none(n_columns) ? object(nb::str("the last column"))
                                     : builtin("max")(py_int(to_int64(builtin("int")(n_columns)) - 1), 0);
    auto refuse = [&] {
        raise_message(g, TypeError(), "KORVEXTSLIBS1403E", {nb::borrow(name), last, builtin("repr")(columns)});
    };
    // A single whole number has no __len__ and is refused. A nested list fails the one-dimension
    // test.
    if (is_str(columns) || PyBytes_Check(columns.ptr()) || PyDict_Check(columns.ptr()) ||
        !has_attr(columns, "__len__") || to_int64(numpy().attr("ndim")(columns)) != 1)
        refuse();
    object integral = import("numbers").attr("Integral");
    for (handle column : columns) {
        // Python's bool subclasses int, and numpy's bool_ is refused separately, so True is never
        // taken as position 1.
        if (PyBool_Check(column.ptr()) || is_instance(column, numpy().attr("bool_")) ||
            !is_instance(column, integral))
            refuse();
        if (is_none(n_columns)) continue;
        const int64_t n = to_int64(n_columns), c = to_int64(column);
        // Negative positions count from the end. With n 4, positions -4 to 3 pass, while 4 or -5
        // raise ColumnIndexError.
        if (c < -n || c >= n)
            raise_message(g, g["ColumnIndexError"], "KORVEXTSLIBS1404E",
                          {nb::borrow(name), py_int(c), py_int(n), last});
    }
}

}  // namespace

KVX_MODULE(table_checks, "korvex_ts_libs.utils.table_checks") {
    Globals g(m);
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});

    // Deriving from both ValueError and IndexError lets either kind of except clause catch an
    // out-of-range position.
    Class error(m, "ColumnIndexError", {nb::borrow(ValueError()), nb::borrow(IndexError())},
                "A column position outside the table.\n\n"
                "A ``ValueError`` that is also an ``IndexError`` (as numpy's ``AxisError`` is), so that\n"
                "callers that caught the index error a bad position used to cause still catch it.");
    error.finish();

    // The defaults make a bare call check a numeric table that also accepts a single column.
    def(m, "check_table",
        {arg("X"), arg("name", "X"), arg("one_dimensional", true), arg("numbers_only", true)},
        [g](handle X, handle name, handle one_dimensional, handle numbers_only) {
            return check_table(g, X, name, one_dimensional, numbers_only);
        },
        "Refuse what cannot be a table of numbers.\n\n"
        "Parameters\n----------\nX : object\n    The caller's input.\n"
        "name : str, default \"X\"\n    The argument's name in the messages.\n"
        "one_dimensional : bool or None, default True\n"
        "    Whether a one-dimensional array (one column) is accepted; None leaves it to the\n"
        "    caller's own validation (scikit-learn's ``check_array`` refuses it with its own\n"
        "    \"Reshape your data\" advice).\n"
        "numbers_only : bool, default True\n"
        "    Whether every value must be a number (texts that read as numbers count).\n\n"
        "Returns\n-------\nint\n    The number of dimensions of ``X``.\n\n"
        "Raises\n------\nTypeError\n    ``X`` is None, a mapping, a text or a single value.\n"
        "ValueError\n    ``X`` has more than two dimensions (or one, where ``one_dimensional`` is False), or\n"
        "    holds a text that is not a number (as scikit-learn's validation does).\n");

    // All three arguments are required. Passing None as n_columns restricts the check to the kind
    // of the list.
    def(m, "check_columns", {arg("columns"), arg("n_columns"), arg("name")},
        [g](handle columns, handle n_columns, handle name) { check_columns(g, columns, n_columns, name); },
        "Refuse a column list that is not a list of positions of a table of ``n_columns`` columns.\n\n"
        "A single whole number is not a list; negative positions count from the end, as numpy's do.\n"
        "With ``n_columns`` None (no table yet, as in a constructor) only the kind is checked.\n\n"
        "Raises\n------\nTypeError\n    ``columns`` is not a list, tuple or array of whole numbers.\n"
        "ColumnIndexError\n    A position lies outside the table (a ValueError and an IndexError).\n");
}
