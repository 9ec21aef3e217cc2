// Size and column checks of the holdout split: too little data, data longer
// than its size tier allows, a supplied holdout longer than a third of all
// rows, and a supplied holdout whose columns differ from the training data.
#include "split_bench_parts.hpp"

#include <cmath>

namespace split_bench {

// PyObject_RichCompareBool returns -1 on error, so a comparison that raises, such as between text
// and a number, is passed on as the pending Python exception.
bool compare(handle a, int op, handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
    if (r < 0) rethrow();
    return r == 1;
}

// The double is wrapped as a Python float, so an int is compared with it exactly as Python would
// do it.
bool compare(handle a, int op, double b) { return compare(a, op, nb::float_(b)); }

object part_suffix(handle df_type) {
    // Since bool is an int subclass, True picks the training suffix as 1 would.
    if (PyLong_Check(df_type.ptr())) {
        if (eq(df_type, nb::int_(1))) return nb::str(" in the training data");
        if (eq(df_type, nb::int_(2))) return nb::str(" in the holdout data");
    }
    return nb::str("");
}

object validate_data_len(const Globals &g, handle tshirt_size, handle df, handle warn_msg) {
    static const std::pair<const char *, const char *> tiers[] = {
        {"M", "UPPER_BOUND_INPUT_DATA_SIZE_FOR_MEDIUM_TSHIRT_SIZE"},
        {"S", "UPPER_BOUND_INPUT_DATA_SIZE_FOR_SMALL_TSHIRT_SIZE"},
        {"L", "UPPER_BOUND_INPUT_DATA_SIZE_FOR_LARGE_TSHIRT_SIZE"},
        {"XL", "UPPER_BOUND_INPUT_DATA_SIZE_FOR_EXTRAL_LARGE_TSHIRT_SIZE"},
    };
    Py_ssize_t df_len = length(df);
    // Fewer than 8 rows is fatal. From 8 to 36 rows the split proceeds with only a warning.
    if (df_len < 8) raise_message(g, Exception(), "KORVEXTSLIBS0084E");
    if (df_len <= 36) warn_msg.attr("append")(message(g, "KORVEXTSLIBS0007W"));
    object out = nb::borrow(df);
    for (auto [tier, constant] : tiers) {
        // Tier texts match exactly and case-sensitively. An unknown size such as 'xl' trims
        // nothing.
        if (!eq(tshirt_size, nb::str(tier))) continue;
        object bound = g[constant];
        // Example: 25000 rows with 'S' keep the last 20000, and the warning names the bound.
        if (compare(nb::int_(df_len), Py_GT, bound)) {
            out = df.attr("tail")(bound);
            warn_msg.attr("append")(message(g, "KORVEXTSLIBS0005W", {nb::str(bound)}));
        }
    }
    return out;
}

object validate_holdout_len(const Globals &g, handle df, handle holdout_df, handle holdout_size,
                            handle warn_msg) {
    const double ratio_threshold = 1.0 / 3.0;
    // The limit is a third of all rows combined. With 90 training rows and a 50-row holdout it is
    // 46.67, so the holdout is cut to its first 46 rows, whereas 40 rows would pass unchanged.
    const double len_threshold = double(length(df) + length(holdout_df)) / 3.0;
    bool fraction = compare(holdout_size, Py_LT, 1.0);
    bool too_long = (fraction && compare(holdout_size, Py_GT, ratio_threshold)) ||
                    compare(holdout_size, Py_GT, len_threshold);
    if (!too_long) return nb::make_tuple(holdout_df, holdout_size);
    int64_t kept = (int64_t)std::trunc(len_threshold);
    // A fraction is reset to exactly 1/3, while a count becomes the truncated limit.
    object size = fraction ? object(nb::float_(ratio_threshold)) : object(py_int(kept));
    object cut = holdout_df.attr("head")(kept);
    warn_msg.attr("append")(message(g, "KORVEXTSLIBS0006W"));
    return nb::make_tuple(cut, size);
}

void validate_training_holdout_metadata(const Globals &g, handle df, handle holdout_df) {
    // Column counts are compared before labels, so a count mismatch is reported as such. The
    // messages list the holdout first and the training data second.
    object n_train = item(df.attr("shape"), 1), n_holdout = item(holdout_df.attr("shape"), 1);
    if (!eq(n_train, n_holdout))
        raise_message(g, Exception(), "KORVEXTSLIBS0081E", {n_holdout, n_train});
    object list = builtin("list");
    object train_labels = list(df.attr("columns"));
    object holdout_labels = list(holdout_df.attr("columns"));
    // The labels must match in order as well, since the two lists are compared element by element.
    if (!eq(train_labels, holdout_labels))
        raise_message(g, Exception(), "KORVEXTSLIBS0082E", {holdout_labels, train_labels});
}

}  // namespace split_bench
