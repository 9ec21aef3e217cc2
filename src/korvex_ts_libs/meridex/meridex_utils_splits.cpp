// Time-ordered train/test splits of a series table. The test inputs become
// one-element rows holding each test row's time point: its time stamp when
// the table has a time-stamp column, else its row position. Targets are cut
// from `y` when it is given, else from `X`; the time-stamp column is removed
// from test targets cut from `X` only.
#include "meridex_utils_parts.hpp"

using namespace kvx;
using namespace nb::literals;

namespace meridex {

namespace {

// [[v] for v in values]
object one_element_rows(handle values) {
    nb::list rows;
    for (handle v : values) rows.append(list_of({nb::borrow(v)}));
    return rows;
}

// Column `ts_loc` of np.asarray(rows), as one-element rows.
object time_stamp_rows(handle rows, handle ts_loc) {
    object all = builtin("slice")(none());
    object column = item(numpy().attr("asarray")(rows), nb::make_tuple(all, ts_loc));
    return one_element_rows(column);
}

object without_column(handle table, handle ts_loc) {
    return numpy().attr("delete")(table, ts_loc, "axis"_a = 1);
}

// table[index[0]:index[-1] + 1]
object rows_of(handle table, handle index) {
    object stop = item(index, -1) + nb::int_(1);
    return item(table, builtin("slice")(item(index, 0), stop));
}

}  // namespace

object ts_train_test_split(const Globals &g, handle X, handle y, handle ts_icol_loc,
                           handle test_size, handle random_state) {
    bool from_X = is_none(y) || y.is(X);
    handle target = from_X ? X : y;
    auto [X_train, X_test, y_train, y_test] =
        unpack<4>(g["train_test_split"](X, target, "test_size"_a = test_size,
                                        "shuffle"_a = false, "random_state"_a = random_state));
    if (eq(ts_icol_loc, nb::int_(-1))) {
        Py_ssize_t start = length(X_train);
        X_test = one_element_rows(builtin("range")(start, start + length(X_test)));
    } else {
        object ts_loc = item(ts_icol_loc, 0);
        X_test = time_stamp_rows(X_test, ts_loc);
        if (from_X) y_test = without_column(y_test, ts_loc);
    }
    return nb::make_tuple(X_train, X_test, y_train, y_test);
}

object ts_train_test_splits(const Globals &g, handle cls, handle X, handle y_in,
                            handle ts_icol_loc, handle n_splits) {
    bool from_X = is_none(y_in) || y_in.is(X);
    handle y = from_X ? X : y_in;
    nb::list X_train_ary, X_test_ary, y_train_ary, y_test_ary;
    object folds = g["TimeSeriesSplit"]("n_splits"_a = n_splits).attr("split")(X);
    for (handle fold : folds) {
        auto [train_index, test_index] = unpack<2>(fold);
        if (truthy(cls.attr("debug"))) {
            object text = nb::str("TRAIN: {} TEST: {}").format(train_index,
                                                                test_index.attr("ravel")());
            print({text});
            g["logger"].attr("debug")(text);
        }
        object X_train = rows_of(X, train_index), X_test = rows_of(X, test_index);
        object y_train = rows_of(y, train_index), y_test = rows_of(y, test_index);
        if (eq(ts_icol_loc, nb::int_(-1))) {
            X_test = one_element_rows(test_index);
            y_test_ary.append(y_test);
        } else {
            object ts_loc = item(ts_icol_loc, 0);
            X_test = time_stamp_rows(X_test, ts_loc);
            if (from_X) y_test = without_column(y_test, ts_loc);
            y_test_ary.append(numpy().attr("asarray")(y_test).attr("tolist")());
        }
        X_train_ary.append(X_train);
        y_train_ary.append(y_train);
        X_test_ary.append(X_test);
    }
    return nb::make_tuple(X_train_ary, X_test_ary, y_train_ary, y_test_ary);
}

}  // namespace meridex
