// KelpInputDatatypeAdapter: arrays and frames to the node-feature frame, whose
// columns are a two-level ("nodes", "features") index of (node, feature) pairs.
//
// An array's columns are described by `labels` in one of five forms:
//   "product"        (node labels, feature labels): every node with every feature, node-major
//   "tuples"         one (node, feature) pair per column
//   "arrays"         (node label per column, feature label per column)
//   "single_feature" one node label per column, feature "feature_1"
//   "sizes"          features per node: nodes "node_1", ... with "feature_1", ...
// The checks that the labels fit the array always run (AssertionError).
#include "kelp_parts.hpp"

using namespace kvx;
using namespace nb::literals;

namespace kelp {

namespace {

// Both adapters name the column levels this way, and the grid check in fit reads (node, feature)
// pairs from those levels.
nb::list level_names() {
    nb::list names;
    names.append("nodes");
    names.append("features");
    return names;
}

// T and N stay Python objects, so they can go straight into range() and eq() without conversion.
std::pair<object, object> rows_and_columns(handle data) {
    auto [T, N] = unpack<2>(data.attr("shape"));
    return {T, N};
}

// Example: 3 nodes by 2 features need N = 6; an array with 5 columns raises 0467E with 6 and 5 as
// the fill-ins.
void check_count(const Globals &g, Py_ssize_t labelled, handle columns) {
    if (!eq(py_int(labelled), columns))
        fail_check(g, "KORVEXTSLIBS0467E", {py_int(labelled), nb::borrow(columns)});
}

// 'product' and 'arrays' need exactly two sequences. A third sequence would add a third column
// level, which the two level names cannot label.
void check_two_sequences(const Globals &g, handle labels, const char *kind) {
    Py_ssize_t n = length(labels);
    if (n != 2) fail_check(g, "KORVEXTSLIBS0466E", {nb::str(kind), py_int(n)});
}

// The rows are numbered 0 .. T - 1, replacing any index the array could not carry anyway.
object frame(const Globals &g, handle data, handle T, handle columns) {
    return g["pd"].attr("DataFrame")(data, "index"_a = builtin("list")(builtin("range")(T)),
                                     "columns"_a = columns);
}

}  // namespace

// labels_kind is compared by equality with each string in turn; any other value, including None,
// reaches the ValueError at the end.
object from_array(const Globals &g, handle data, handle labels, handle labels_kind) {
    object multi = g["pd"].attr("MultiIndex");
    auto is_kind = [&](const char *kind) { return eq(labels_kind, nb::str(kind)); };

    if (is_kind("product")) {
        check_two_sequences(g, labels, "product");
        Py_ssize_t nodes = length(item(labels, 0)), features = length(item(labels, 1));
        auto [T, N] = rows_and_columns(data);
        check_count(g, nodes * features, N);
        // from_product is node-major: nodes [a, b] with features [x, y] give columns (a, x), (a,
        // y), (b, x), (b, y).
        return frame(g, data, T, multi.attr("from_product")(labels, "names"_a = level_names()));
    }
    if (is_kind("tuples")) {
        // Every pair's size is checked before pandas sees the labels, so a bad entry is reported
        // by its position, starting at 0.
        Py_ssize_t position = 0;
        for (handle pair : labels) {
            Py_ssize_t size = length(pair);
            if (size != 2) fail_check(g, "KORVEXTSLIBS0468E", {py_int(position), py_int(size)});
            ++position;
        }
        object columns = multi.attr("from_tuples")(labels, "names"_a = level_names());
        auto [T, N] = rows_and_columns(data);
        check_count(g, length(labels), N);
        return frame(g, data, T, columns);
    }
    if (is_kind("arrays")) {
        check_two_sequences(g, labels, "arrays");
        Py_ssize_t a = length(item(labels, 0)), b = length(item(labels, 1));
        // Both sequences give one label per column, so their lengths must match.
        if (a != b) fail_check(g, "KORVEXTSLIBS0469E", {py_int(a), py_int(b)});
        object columns = multi.attr("from_arrays")(labels, "names"_a = level_names());
        auto [T, N] = rows_and_columns(data);
        return frame(g, data, T, columns);
    }
    if (is_kind("single_feature")) {
        auto [T, N] = rows_and_columns(data);
        check_count(g, length(labels), N);
        nb::list feature;
        feature.append("feature_1");
        object columns = multi.attr("from_product")(nb::make_tuple(labels, feature),
                                                    "names"_a = level_names());
        return frame(g, data, T, columns);
    }
    if (is_kind("sizes")) {
        auto [T, N] = rows_and_columns(data);
        // Example: labels [2, 1] give a total of 3 and the pairs (node_1, feature_1), (node_1,
        // feature_2), (node_2, feature_1).
        std::vector<int64_t> counts;
        int64_t total = 0;
        for (handle count : labels) {
            counts.push_back(to_int64(count));
            total += counts.back();
        }
        check_count(g, (Py_ssize_t)total, N);
        nb::list pairs;
        for (size_t p = 0; p < counts.size(); ++p)
            for (int64_t j = 0; j < counts[p]; ++j)
                pairs.append(nb::make_tuple("node_" + std::to_string(p + 1),
                                            "feature_" + std::to_string(j + 1)));
        // Goes back through the class's 'tuples' case, which builds the two-level columns and
        // checks the count again.
        return g["KelpInputDatatypeAdapter"].attr("from_array")(data, pairs, "tuples");
    }
    // The repr of the kind goes into the message, so a string and a non-string kind can be told
    // apart.
    raise_message(g, ValueError(), "KORVEXTSLIBS0465E", {builtin("repr")(labels_kind)});
}

// Two-level columns keep their pairs and only get the level names. pandas requires as many names
// as levels, so columns with more levels fail here.
object from_dataframe(const Globals &g, handle data) {
    object pd = g["pd"];
    object columns = data.attr("columns");
    object copy = data.attr("copy")();
    if (is_instance(columns, pd.attr("MultiIndex"))) {
        copy.attr("columns").attr("set_names")(level_names(), "inplace"_a = true);
        return copy;
    }
    nb::list feature;
    feature.append("feature_1");
    // Flat labels become nodes of a single feature: columns ['a', 'b'] become ('a', 'feature_1')
    // and ('b', 'feature_1').
    object nodes = columns.attr("to_numpy")().attr("tolist")();
    set_attr(copy, "columns",
             pd.attr("MultiIndex").attr("from_product")(nb::make_tuple(nodes, feature),
                                                       "names"_a = level_names()));
    return copy;
}

// A DataFrame is tested first and ignores labels; an ndarray needs them; any other type raises
// TypeError naming the type.
object from_data(const Globals &g, handle data, handle labels, handle labels_kind) {
    object adapter = g["KelpInputDatatypeAdapter"];
    if (is_instance(data, g["pd"].attr("DataFrame"))) return adapter.attr("from_dataframe")(data);
    if (is_instance(data, g["np"].attr("ndarray")))
        return adapter.attr("from_array")(data, labels, labels_kind);
    raise_message(g, TypeError(), "KORVEXTSLIBS0475E", {builtin("type")(data)});
}

}  // namespace kelp
