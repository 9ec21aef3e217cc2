// Holdout splitting of a forecasting dataset.
//
// make_holdout_split checks the dataset, resolves its target, feature and
// time-stamp columns, reads text targets as numbers and text time stamps as
// date-times, orders the rows by time, joins a separately given holdout
// after the training rows, applies the size checks and cuts the rows into a
// training part and a holdout part at the end. It works on shallow copies of
// the caller's frames, so the caller's data is never changed. Errors are
// raised with catalogue texts; warnings go into the caller's list.
#include "split_bench_parts.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

using namespace nanobind::literals;

namespace split_bench {

namespace {

// Docstring attached to make_holdout_split at registration. The defaults it states (20, -1, 0,
// 'L', and the others) restate the arg list in KVX_MODULE, so a change to one needs the same
// change to the other.
const char *const SPLIT_DOC =
    "This function is dedicated to split data into both training and holdout for time series\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "dataset : pandas.DataFrame, required\n"
    "    The observations, one row per time step (the training rows only when\n"
    "    `test_dataset` is given). The frame itself is not changed.\n"
    "target_columns : list, int or str, required\n"
    "    The target series: column positions (a float is truncated) or labels.\n"
    "learning_type : str, default 'forecasting'\n"
    "    The kind of learning; only 'forecasting' is accepted.\n"
    "test_size : float or int, default 20\n"
    "    The holdout size: a fraction of the rows (a float below 1, at most 1/3)\n"
    "    or a row count (at most a third of the rows). Replaced by the row count\n"
    "    of `test_dataset` when that is given. A fraction of less than one row\n"
    "    gives an empty holdout, with a warning.\n"
    "feature_columns : list, int or str, default -1\n"
    "    The exogenous feature series; -1 means none.\n"
    "timestamp_column : int, float or str, default -1\n"
    "    The time-stamp column; -1 means none. Text time stamps are read as\n"
    "    date-times (missing fields from 2000-01-01T00:00:00; '01/02/2020' is\n"
    "    month first) and the rows are ordered by them.\n"
    "lookback_window : int, default 0\n"
    "    How many of the last training rows are repeated at the head of\n"
    "    `X_test`; from 0 to the number of training rows.\n"
    "return_only_holdout : bool, default False\n"
    "    Return the holdout arrays only.\n"
    "test_dataset : pandas.DataFrame or None, default None\n"
    "    A separate holdout with the same columns as `dataset`, joined after\n"
    "    its rows. The frame itself is not changed.\n"
    "tshirt_size : str, default 'L'\n"
    "    The size tier: 'S', 'M', 'L' or 'XL' keep at most the last 20000,\n"
    "    80000, 300000 or 1000000 rows.\n"
    "warn_msg : list or None, default None\n"
    "    Receives the warning texts of the checks at its end. None: the\n"
    "    warnings of this call are not kept.\n"
    "return_indices : bool, default True\n"
    "    Add the row-position arrays to the result.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple of numpy.ndarray\n"
    "    By default (X_train, X_test, y_train, y_test, X_train_indices,\n"
    "    X_test_indices, y_train_indices, y_test_indices); without indices\n"
    "    (X_train, X_test, y_train, y_test). With `return_only_holdout`:\n"
    "    (X_test, y_test, X_test_indices, y_test_indices), or (X_test, y_test)\n"
    "    without indices. X holds the feature columns followed by the target\n"
    "    columns not already among them, y the target columns, as float64;\n"
    "    the positions count the rows as ordered and cut for the split.\n"
    "\n"
    "Raises\n"
    "------\n"
    "Exception\n"
    "    With a catalogue text when the data, the columns, the time stamps or\n"
    "    the sizes do not allow a split.\n";

// Argument type check of a parameter declared as text (or list): the
// interpreter's wording for a typed parameter.
void require(handle value, bool ok, const char *name, const char *expected) {
    // None passes for every parameter checked here, required or not. A None dataset is caught
    // later by KORVEXTSLIBS0069E.
    if (ok || value.is_none()) return;
    // PyErr_Format only sets the pending Python error; rethrow then raises it, so the TypeError
    // reaches the caller with the interpreter's own wording.
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", name,
                 expected, Py_TYPE(value.ptr())->tp_name);
    rethrow();
}

bool is_whole_number(const Globals &g, handle d) {
    // Numpy integer scalars count as whole numbers too. A Python bool is a PyLong subclass, so
    // True and False also pass, which is why the lookback check excludes bools on its own.
    return PyLong_Check(d.ptr()) || is_instance(d, g["np"].attr("integer"));
}

// A column designator as a position: whole numbers as they are, floats
// truncated, texts looked up among the labels (first occurrence). Unknown
// labels are printed as "<what>: <label> is invalid"; they and values of any
// other kind give nothing.
std::optional<int64_t> position_of(const Globals &g, handle d, const nb::list &labels,
                                   const char *what) {
    // Whole numbers are tested before floats. A float goes through int(), which truncates toward
    // zero: 2.9 gives 2 and -1.5 gives -1.
    if (is_whole_number(g, d)) return to_int64(d);
    if (PyFloat_Check(d.ptr())) return to_int64(nb::int_(d));
    // Values that are neither numbers nor text, such as None, resolve to nothing and print no
    // message.
    if (!is_str(d)) return std::nullopt;
    // Linear search over the labels, so a repeated label resolves to its first position.
    for (Py_ssize_t i = 0; i < length(labels); ++i)
        if (eq(labels[i], d)) return (int64_t)i;
    print({nb::str("{}: {} is invalid").format(what, d)});
    return std::nullopt;
}

std::vector<int64_t> positions_of(const Globals &g, handle designators, const nb::list &labels,
                                  const char *what) {
    // Designators that resolve to nothing are dropped without an error, so the result can be
    // shorter than the input. Duplicates are kept. Only the caller decides whether an empty result
    // is fatal, as it is for targets.
    std::vector<int64_t> out;
    for (handle d : designators)
        if (auto p = position_of(g, d, labels, what)) out.push_back(*p);
    return out;
}

// A position counted from the end when negative; IndexError beyond the columns.
int64_t column_at(int64_t position, int64_t n_cols) {
    // With 5 columns, -1 gives 4 and -6 gives -1, which is rejected. nanobind turns
    // std::out_of_range into IndexError.
    int64_t p = position < 0 ? position + n_cols : position;
    if (p < 0 || p >= n_cols) throw std::out_of_range("list index out of range");
    return p;
}

// str(value).strip('"') read as a float; an empty text is NaN.
double number_from_text(handle value) {
    // str() is used on every value, so None from tolist becomes 'None'. That text fails to parse,
    // and the failure surfaces as KORVEXTSLIBS0073E. Only double quotes are stripped: '"3.5"'
    // gives 3.5. Whitespace is left to PyFloat_FromString, which accepts it around the number.
    object text = nb::str(value).attr("strip")("\"");
    if (length(text) == 0) return NAN;
    // PyFloat_FromString returns a new reference, or NULL with the ValueError pending. The
    // reference is released once the double has been read.
    PyObject *f = PyFloat_FromString(text.ptr());
    if (!f) rethrow();
    double v = PyFloat_AS_DOUBLE(f);
    Py_DECREF(f);
    return v;
}

// df.iloc[:, key]
object columns_at(handle df, handle key) {
    // A slice of three Nones is ':'. An int key yields one column as a Series; a list key yields a
    // DataFrame.
    nb::slice all{nb::none(), nb::none(), nb::none()};
    return item(df.attr("iloc"), nb::make_tuple(all, key));
}

// A text column (its type is text or object) replaced by its values read as
// numbers; any other column is left as it is.
void numbers_from_texts(const Globals &g, handle df, int64_t position, handle label) {
    object col = columns_at(df, py_int(position));
    object is_text = g["pd"].attr("api").attr("types").attr("is_string_dtype");
    // Columns that are not text keep their own dtype and values, so numeric targets pass through
    // unconverted.
    if (!truthy(is_text(col.attr("dtype")))) return;
    nb::list values = nb::borrow<nb::list>(col.attr("tolist")());
    // One float64 slot per row, filled through v in row order.
    auto [array, v] = empty_f64({length(values)});
    try {
        for (Py_ssize_t i = 0; i < length(values); ++i) v.f64()[i] = number_from_text(values[i]);
    } catch (nb::python_error &e) {
        // Only exceptions derived from Exception become KORVEXTSLIBS0073E, carrying the column
        // label and the parse error text. Others, such as KeyboardInterrupt, propagate unchanged.
        if (!e.matches(PyExc_Exception)) throw;
        raise_message(g, Exception(), "KORVEXTSLIBS0073E", {nb::borrow(label), nb::str(e.value())});
    }
    // isetitem replaces by position, so a repeated label still hits the right column. On a shallow
    // copy the replacement does not reach the caller's frame.
    df.attr("isetitem")(position, array);
}

// The rows of `df` followed by the rows of `holdout_df`, numbered afresh.
object joined(const Globals &g, handle df, handle holdout_df) {
    // ignore_index gives the joined rows fresh labels 0..n-1, so labels shared by the two frames
    // do not collide.
    return g["pd"].attr("concat")(list_of({nb::borrow(df), nb::borrow(holdout_df)}),
                                  "ignore_index"_a = true);
}

object sorted_by(handle df, handle time_col) {
    // A stable sort keeps rows with equal time stamps in their given order.
    return df.attr("sort_values")("by"_a = time_col, "kind"_a = "stable");
}

object float_columns(const Globals &g, handle df, const std::vector<int64_t> &positions) {
    // Columns come out in the order of the positions, repeats included. copy=True keeps the array
    // from sharing memory with the frame, and missing values become NaN.
    nb::list cols;
    for (int64_t p : positions) cols.append(p);
    object np = g["np"];
    return columns_at(df, cols).attr("to_numpy")("dtype"_a = np.attr("float64"), "copy"_a = true,
                                                 "na_value"_a = np.attr("nan"));
}

// array[start:stop]; a copy when it may share rows with another part.
object rows(handle array, int64_t start, int64_t stop, bool copy = false) {
    // Without copy the part is a numpy view on the full array.
    object part = item(array, nb::slice(py_int(start), py_int(stop), nb::none()));
    return copy ? part.attr("copy")() : part;
}

// The number of holdout rows that test_size asks for.
int64_t holdout_rows(const Globals &g, handle test_size, handle n_samples, bool separate) {
    const double third = 1.0 / 3.0;
    // NaN compares false with everything, so it would pass every bound below:
    // it is the one value that differs from itself.
    PyObject *differs = PyObject_RichCompare(test_size.ptr(), test_size.ptr(), Py_NE);
    if (!differs) rethrow();
    // Zero and negatives are rejected in both modes.
    bool bad = truthy(nb::steal(differs)) || compare(test_size, Py_LE, 0.0);
    // These bounds apply only to a split of one frame. With n_samples=100, 0.3 and 33 pass, while
    // 0.4 (above a third) and 34 (above 33.33) fail. A separate holdout is trimmed later by
    // validate_holdout_len instead.
    if (!separate)
        bad = bad || (compare(test_size, Py_LT, 1.0) && compare(test_size, Py_GT, third)) ||
              compare(test_size, Py_GT, double(to_int64(n_samples)) / 3.0);
    auto fail = [&] {
        raise_message(g, Exception(), "KORVEXTSLIBS0070E",
                      {nb::borrow(test_size), nb::borrow(n_samples)});
    };
    if (bad) fail();
    // The dtype kind is 'f' for Python floats and numpy float scalars, and 'i' or 'u' for
    // integers.
    object kind = g["np"].attr("array")(test_size).attr("dtype").attr("kind");
    // A float of 1.0 or more is a row count, not a fraction.
    bool fraction = eq(kind, nb::str("f")) && compare(test_size, Py_LT, 1.0);
    // The fraction path multiplies and truncates: 100 * 0.25 gives 25, and 10 * 0.05 = 0.5 gives
    // 0. The count path truncates too: 2.7 gives 2.
    object count = fraction ? nb::int_(n_samples * test_size) : nb::int_(test_size);
    // A number of 1 or more is a row count; one with a fractional part (1.5, a
    // fraction mistyped?) is cut to its whole part, and the caller is told.
    if (!fraction && !separate && !eq(count, test_size))
        import("warnings").attr("warn")(message(g, "KORVEXTSLIBS1310W", {nb::borrow(test_size),
                                                                          count}),
                                        handle(PyExc_UserWarning), "stacklevel"_a = 1);
    // A fraction of a few rows can come to no row at all: the holdout is empty,
    // and the caller is told.
    if (to_int64(count) < 1)
        import("warnings").attr("warn")(message(g, "KORVEXTSLIBS1311W", {nb::borrow(test_size),
                                                                          nb::borrow(n_samples)}),
                                        handle(PyExc_UserWarning), "stacklevel"_a = 1);
    // A count below 1 arises only through the fraction path, since a positive count of 1 or more
    // truncates to at least 1.
    return to_int64(count);
}

// Shapes the result around the final row count n and holdout count h: training is rows 0..n-h-1,
// y_test rows n-h..n-1, and X_test starts lookback rows earlier. With n=100, test_size=20 and
// lookback 5, X_test is rows 75..99, y_test rows 80..99, and training rows 0..79.
object make_holdout_split(const Globals &g, handle dataset, handle target_columns,
                          handle learning_type, handle test_size, handle feature_columns,
                          handle timestamp_column, handle lookback_window,
                          handle return_only_holdout, handle test_dataset, handle tshirt_size,
                          handle warn_msg, handle return_indices) {
    require(learning_type, is_str(learning_type), "learning_type", "str");
    require(tshirt_size, is_str(tshirt_size), "tshirt_size", "str");
    require(warn_msg, is_list(warn_msg), "warn_msg", "list");
    object frame_type = g["pd"].attr("DataFrame");
    require(dataset, is_instance(dataset, frame_type), "dataset", "pandas.DataFrame");
    require(test_dataset, is_instance(test_dataset, frame_type), "test_dataset", "pandas.DataFrame");
    // A throwaway list lets the checks append warnings unconditionally when the caller passes
    // none.
    object warnings = warn_msg.is_none() ? object(nb::list()) : nb::borrow(warn_msg);

    if (dataset.is_none()) raise_message(g, Exception(), "KORVEXTSLIBS0069E");
    if (!eq(learning_type, nb::str("forecasting")))
        raise_message(g, Exception(), "KORVEXTSLIBS0068E", {nb::borrow(learning_type)});
    // With a separate holdout, test_size is ignored and replaced by the holdout's row count, after
    // the two frames are checked for matching column count and labels. An empty holdout gives size
    // 0, which KORVEXTSLIBS0070E rejects.
    bool separate = !test_dataset.is_none();
    object size = nb::borrow(test_size);
    if (separate) {
        validate_training_holdout_metadata(g, dataset, test_dataset);
        size = py_int(length(test_dataset));
    }
    // In separate mode this counts the training rows only.
    object n_samples = py_int(length(dataset));
    object holdout_size = py_int(holdout_rows(g, size, n_samples, separate));

    // Columns, resolved on the training frame's labels.
    nb::list labels = nb::borrow<nb::list>(builtin("list")(dataset.attr("columns")));
    const int64_t n_cols = length(labels);
    object targets = is_list(target_columns) ? nb::borrow(target_columns)
                                             : list_of({nb::borrow(target_columns)});
    // Only a bare -1 means no features. Inside a list, -1 is resolved as a position.
    object features = is_list(feature_columns) ? nb::borrow(feature_columns)
                      : eq(feature_columns, nb::int_(-1)) ? object(nb::list())
                                                          : list_of({nb::borrow(feature_columns)});
    std::vector<int64_t> target_pos = positions_of(g, targets, labels, "target");
    if (target_pos.empty()) raise_message(g, Exception(), "KORVEXTSLIBS0072E");
    std::vector<int64_t> feature_pos = positions_of(g, features, labels, "feature");
    nb::list feature_list;
    for (int64_t p : feature_pos) feature_list.append(py_int(p));
    // Only feature positions go through check_columns. Target positions are range-checked below
    // instead, where a negative target position is rejected rather than counted from the end.
    g["check_columns"](feature_list, py_int(n_cols), "feature_columns");
    int64_t time_pos = -1;
    // Any other kind of value, such as None or a list, means no time column. An unknown label also
    // ends as -1, after its message is printed.
    if (is_whole_number(g, timestamp_column) || PyFloat_Check(timestamp_column.ptr()) ||
        is_str(timestamp_column))
        time_pos = position_of(g, timestamp_column, labels, "timestamp_column").value_or(-1);
    object time_col = nb::none();
    // A position of -1, even from a truncated float such as -1.9, means no time column. Other
    // negative positions count from the end.
    if (time_pos != -1) {
        g["check_columns"](list_of({py_int(time_pos)}), py_int(n_cols), "timestamp_column");
        time_pos = column_at(time_pos, n_cols);
        time_col = labels[time_pos];
    }

    // Work on shallow copies: converted columns never reach the caller's frames.
    object df = dataset.attr("copy")("deep"_a = false);
    object holdout_df = separate ? test_dataset.attr("copy")("deep"_a = false) : object(nb::none());
    for (int64_t p : target_pos) {
        // The range check comes before labels[p], which would otherwise index out of range or wrap
        // around.
        if (p < 0 || p > n_cols - 1) raise_message(g, Exception(), "KORVEXTSLIBS0072E");
        numbers_from_texts(g, df, p, labels[p]);
        if (separate) numbers_from_texts(g, holdout_df, p, labels[p]);
    }

    if (time_pos != -1) {
        // A target column cannot double as the time column.
        for (int64_t p : target_pos)
            if (p == time_pos) raise_message(g, Exception(), "KORVEXTSLIBS0074E", {time_col});
        // The last argument tags the frame the way part_suffix words it: 1 for training, 2 for
        // holdout, 0 for neither. It is 0 when there is no separate holdout.
        parse_time_col(g, df, time_col, nb::int_(separate ? 1 : 0));
        if (separate) parse_time_col(g, holdout_df, time_col, nb::int_(2));
        // Repeats are judged on the read time stamps, so two spellings of one
        // instant count as a repeat.
        if (!truthy(item(df, time_col).attr("is_unique")))
            raise_message(g, Exception(), "KORVEXTSLIBS0075E");
        // Sorting comes after the uniqueness check and before the interval checks, which read the
        // rows in time order.
        df = sorted_by(df, time_col);
        if (separate) {
            // The order is deliberate. Each frame is checked sorted, the training and holdout
            // times are compared, and only then is the holdout trimmed and appended. Rows cut by
            // validate_holdout_len therefore never enter the joined frame.
            validate_time_interval(g, df, time_col, warnings, nb::int_(1));
            holdout_df = sorted_by(holdout_df, time_col);
            validate_time(g, df, holdout_df, time_col);
            validate_time_interval(g, holdout_df, time_col, warnings, nb::int_(2));
            auto [cut, cut_size] =
                unpack<2>(validate_holdout_len(g, df, holdout_df, holdout_size, warnings));
            holdout_df = cut;
            holdout_size = cut_size;
            df = joined(g, df, holdout_df);
        }
        // The joined series is checked once more as a whole, tagged 0.
        validate_time_interval(g, df, time_col, warnings, nb::int_(0));
    } else if (separate) {
        auto [cut, cut_size] =
            unpack<2>(validate_holdout_len(g, df, holdout_df, holdout_size, warnings));
        holdout_size = cut_size;
        df = joined(g, df, cut);
    }
    // The size-tier trim keeps the last rows. The holdout sits at the end, so trimming drops only
    // the oldest training rows and holdout_size stays valid.
    df = validate_data_len(g, tshirt_size, df, warnings);

    // X: the features, then the targets not among them; y: the targets.
    std::vector<int64_t> used;
    // A position is added only if it is not already in the list, so the first occurrence wins.
    // With features [2, 0] and targets [0, 3], X gets columns [2, 0, 3], while y keeps [0, 3] with
    // any repeats.
    auto add = [&](int64_t p) {
        if (std::find(used.begin(), used.end(), p) == used.end()) used.push_back(p);
    };
    for (int64_t p : feature_pos) add(column_at(p, n_cols));
    for (int64_t p : target_pos) add(p);
    object X = float_columns(g, df, used), y = float_columns(g, df, target_pos);

    const int64_t n_rows = length(X), holdout = to_int64(holdout_size);
    const int64_t training_size = n_rows - holdout;
    // At least one training row must remain after the holdout.
    if (training_size < 1)
        raise_message(g, Exception(), "KORVEXTSLIBS0141E", {holdout_size, py_int(n_rows)});
    // Numpy integers are accepted; bools are refused even though they are ints. A wrong type
    // raises TypeError, while an out-of-range value raises the plain Exception with the same
    // message.
    if (!is_whole_number(g, lookback_window) || PyBool_Check(lookback_window.ptr()))
        raise_message(g, TypeError(), "KORVEXTSLIBS0140E",
                      {nb::borrow(lookback_window), py_int(training_size)});
    const int64_t lookback = to_int64(lookback_window);
    if (lookback < 0 || lookback > training_size)
        raise_message(g, Exception(), "KORVEXTSLIBS0140E",
                      {nb::borrow(lookback_window), py_int(training_size)});

    object arange = g["np"].attr("arange");
    // X_test overlaps the last lookback training rows, so it is copied. This keeps it from sharing
    // memory with the X_train view.
    object X_test = rows(X, training_size - lookback, n_rows, true);
    object y_test = rows(y, training_size, n_rows);
    object X_test_indices = arange(training_size - lookback, n_rows);
    object y_test_indices = arange(training_size, n_rows);
    bool indices = truthy(return_indices);
    if (truthy(return_only_holdout))
        return indices ? nb::make_tuple(X_test, y_test, X_test_indices, y_test_indices)
                       : nb::make_tuple(X_test, y_test);
    object X_train = rows(X, 0, training_size), y_train = rows(y, 0, training_size);
    if (!indices) return nb::make_tuple(X_train, X_test, y_train, y_test);
    // The X and y training rows share one position range, so the same arange serves both.
    return nb::make_tuple(X_train, X_test, y_train, y_test, arange(training_size), X_test_indices,
                          arange(training_size), y_test_indices);
}

// Declared types of make_holdout_split, as its signature shows them.
void annotate(const Globals &g, handle fn) {
    object typing = import("typing");
    object Union = typing.attr("Union"), Tuple = typing.attr("Tuple");
    object frame = g["pd"].attr("DataFrame"), ndarray = g["np"].attr("ndarray");
    object list = builtin("list"), int_ = builtin("int"), float_ = builtin("float");
    object str = builtin("str"), bool_ = builtin("bool");
    object designators = item(Union, nb::make_tuple(list, int_, str));
    nb::dict a;
    a["dataset"] = frame;
    a["target_columns"] = designators;
    a["learning_type"] = str;
    a["test_size"] = item(Union, nb::make_tuple(float_, int_));
    a["feature_columns"] = designators;
    a["timestamp_column"] = item(Union, nb::make_tuple(int_, float_, str));
    a["lookback_window"] = int_;
    a["return_only_holdout"] = bool_;
    a["test_dataset"] = frame;
    a["tshirt_size"] = str;
    a["warn_msg"] = list;
    a["return_indices"] = bool_;
    nb::tuple four = nb::make_tuple(ndarray, ndarray, ndarray, ndarray);
    nb::tuple eight = nb::make_tuple(ndarray, ndarray, ndarray, ndarray, ndarray, ndarray, ndarray,
                                     ndarray);
    a["return"] = item(Union, nb::make_tuple(item(Tuple, four), item(Tuple, eight)));
    fn.attr("__annotations__") = a;
}

}  // namespace

}  // namespace split_bench

using namespace split_bench;

// The imports and constants become the module globals that g reads by name. The helpers look up
// pd, np, check_columns and the tier bounds through it.
KVX_MODULE(split_bench, "korvex_ts_libs.utils.split_bench") {
    Globals g(m);
    import_from(m, "typing", {"Dict", "Tuple", "Union", "List", "Optional"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_columns"});
    import_as(m, "pandas", "pd");
    import_as(m, "numpy", "np");
    import_from(m, "numpy", {"array"});
    import_as(m, "logging", "logging");
    g.set("tslogger", logger("korvex_ts_libs.utils.split_bench"));
    // validate_data_len finds these bounds by their exact names, so a rename must be made in both
    // places.
    g.set("UPPER_BOUND_INPUT_DATA_SIZE_FOR_SMALL_TSHIRT_SIZE", nb::int_(20000));
    g.set("UPPER_BOUND_INPUT_DATA_SIZE_FOR_MEDIUM_TSHIRT_SIZE", nb::int_(80000));
    g.set("UPPER_BOUND_INPUT_DATA_SIZE_FOR_LARGE_TSHIRT_SIZE", nb::int_(300000));
    g.set("UPPER_BOUND_INPUT_DATA_SIZE_FOR_EXTRAL_LARGE_TSHIRT_SIZE", nb::int_(1000000));

    // The lambda captures g by value, so every call reads the module's globals as they stand at
    // call time.
    object split = def(
        m, "make_holdout_split",
        {arg("dataset"), arg("target_columns"), arg("learning_type", "forecasting"),
         arg("test_size", 20), arg("feature_columns", -1), arg("timestamp_column", -1),
         arg("lookback_window", 0), arg("return_only_holdout", false), arg_none("test_dataset"),
         arg("tshirt_size", "L"), arg_none("warn_msg"), arg("return_indices", true)},
        [g](handle dataset, handle target_columns, handle learning_type, handle test_size,
            handle feature_columns, handle timestamp_column, handle lookback_window,
            handle return_only_holdout, handle test_dataset, handle tshirt_size, handle warn_msg,
            handle return_indices) {
            return make_holdout_split(g, dataset, target_columns, learning_type, test_size,
                                      feature_columns, timestamp_column, lookback_window,
                                      return_only_holdout, test_dataset, tshirt_size, warn_msg,
                                      return_indices);
        },
        SPLIT_DOC);
    // Annotations can only be set once the function object exists.
    annotate(g, split);
    // The step functions are also exposed under underscore names, each with the same defaults as
    // the internal calls that omit a frame tag.
    def(m, "_parse_time_col", {arg("data_df"), arg("time_col"), arg("df_type", 0)},
        [g](handle data_df, handle time_col, handle df_type) {
            parse_time_col(g, data_df, time_col, df_type);
        });
    def(m, "_validate_time_interval",
        {arg("df"), arg("time_col"), arg("warn_msg"), arg("df_type", 0)},
        [g](handle df, handle time_col, handle warn_msg, handle df_type) {
            validate_time_interval(g, df, time_col, warn_msg, df_type);
        });
    def(m, "_validate_time", {arg("train_df"), arg("holdout_df"), arg("time_col")},
        [g](handle train_df, handle holdout_df, handle time_col) {
            validate_time(g, train_df, holdout_df, time_col);
        });
    def(m, "_validate_data_len", {arg("tshirt_size"), arg("df"), arg("warn_msg")},
        [g](handle tshirt_size, handle df, handle warn_msg) {
            return validate_data_len(g, tshirt_size, df, warn_msg);
        });
    def(m, "_validate_holdout_len",
        {arg("df"), arg("holdout_df"), arg("holdout_size"), arg("warn_msg")},
        [g](handle df, handle holdout_df, handle holdout_size, handle warn_msg) {
            return validate_holdout_len(g, df, holdout_df, holdout_size, warn_msg);
        });
    def(m, "_validate_training_holdout_metadata", {arg("df"), arg("holdout_df")},
        [g](handle df, handle holdout_df) {
            validate_training_holdout_metadata(g, df, holdout_df);
        });
}
