// The microservice-log dataset: per-service log-embedding features of a
// microservice demo application as data frames and float32 tensors, and the
// application's ground-truth call graph.
//
// Files are read as UTF-8 JSON lines (blank lines skipped) by the json_lines
// kernel; the wide tables (one row per distinct time stamp, one column per
// service and feature) are grouped and filled there too. This source holds
// the constructor, the training side and the registration; datasets_read.cpp
// the file reading, datasets_test.cpp the test side.
#include "datasets_parts.hpp"

#include <cstring>

using namespace kvx;
using namespace nb::literals;
namespace K = kvx::kernels;

namespace sockshop {

namespace {

// Printed by generate_train_data and compute_gt_graph when the training table has not been built;
// both then return None instead of raising.
const char *const NOT_BUILT_TRAIN = "Run create_train_dataframe() first...";

// The ten call edges of the application: (calling service, called service).
const std::pair<const char *, const char *> CALL_EDGES[] = {
    {"front-end", "orders"}, {"front-end", "payment"}, {"front-end", "user"},
    {"front-end", "catalogue"}, {"front-end", "carts"}, {"orders", "orders-db"},
    {"orders", "shipping"}, {"user", "user-db"}, {"carts", "carts-db"},
    {"shipping", "queue-master"},
};

// PyTuple_SET_ITEM steals a reference, so each part is inc_ref'd before it goes in. The tuple is
// then unpacked into os.path.join, so join(g, {root, "test", "x.json"}) calls os.path.join(root,
// "test", "x.json").
object join(const Globals &g, std::initializer_list<object> parts) {
    nb::tuple t = nb::steal<nb::tuple>(PyTuple_New(static_cast<Py_ssize_t>(parts.size())));
    Py_ssize_t i = 0;
    for (const object &p : parts) PyTuple_SET_ITEM(t.ptr(), i++, p.inc_ref().ptr());
    return g["os"].attr("path").attr("join")(*t);
}

// Reads every service's logs.json immediately, so a malformed file fails the constructor. Services
// keep the os.listdir order, which is unspecified; the training side sorts them separately for
// column slots.
void dataset_init(const Globals &g, handle self, handle root_dir) {
    object train_top_dir = join(g, {nb::borrow(root_dir), nb::str("training_cv")});
    nb::list paths;
    for (handle entry : g["os"].attr("listdir")(train_top_dir)) {
        if (contains_text(entry, ".DS_Store")) continue;
        paths.append(join(g, {train_top_dir, nb::borrow(entry), nb::str("logs.json")}));
    }
    nb::dict frames;
    nb::list services;
    object split = g["os"].attr("path").attr("split");
    for (handle path : paths) {
        // The service name is the directory holding logs.json: the inner split drops the file name
        // and the outer split's second part is the last directory, so
        // root/training_cv/carts/logs.json gives "carts".
        object service = item(split(item(split(path), 0)), 1);
        frames[service] = read_json_lines_frame(g, path);
        services.append(service);
    }
    set_attr(self, "train_fpath_list", paths);
    set_attr(self, "services", services);
    set_attr(self, "train_df_dict", frames);
    set_attr(self, "test_fpath", join(g, {nb::borrow(root_dir), nb::str("test"),
                                          nb::str("sockshop-combined-windowed-logs.json")}));
    set_attr(self, "error_fpath", join(g, {nb::borrow(root_dir), nb::str("test"),
                                           nb::str("sock_shop_abnormal_error_logs.csv")}));
    // These start as None because later methods test them: generate_train_data checks train_df,
    // compute_gt_graph checks nodename_list, and generate_test_data reads num_features.
    for (const char *name : {"num_features", "nodename_feature_list", "nodename_list", "feature_list",
                             "train_df", "test_df", "error_df"})
        set_attr(self, name, none());
}

// A five-tuple (year, month, day, hour, minute) becomes that minute's date-time.
object window_bound(const Globals &g, handle bound) {
    // Anything that is not a tuple passes through unchanged, so a date-time or any value
    // comparable with the pandas date series works as a bound. For example, (2020, 1, 2, 3, 4)
    // becomes datetime(2020, 1, 2, 3, 4).
    if (!bound.type().is(builtin("tuple"))) return nb::borrow(bound);
    auto [year, month, day, hour, minute] = unpack<5>(bound);
    object dt = g["datetime"];
    return dt.attr("datetime").attr("combine")(dt.attr("date")(year, month, day), dt.attr("time")(hour, minute));
}

// The copy kept on the object. pandas copies on write, so a shallow copy is
// already independent of the returned table (a write to either copies the
// data it touches) and costs no second wide table.
object stored_copy(handle table) { return table.attr("copy")("deep"_a = false); }

// Names are 1-based: n = 3 gives ["feature-1", "feature-2", "feature-3"], and n = 0 gives an empty
// list.
object feature_names(int64_t n) {
    nb::list out;
    for (int64_t k = 1; k <= n; ++k) out.append(nb::str(("feature-" + std::to_string(k)).c_str()));
    return out;
}

}  // namespace

namespace {

// Selects each service's records inside the window, then stacks their stamps, column slots and
// vectors in parallel. It groups them by distinct stamp and fills one zeroed float64 row per
// stamp, with a width-long block per sorted service. A service with no record at a stamp therefore
// reads as zeros there.
object create_train_dataframe(const Globals &g, handle self, handle start_in, handle end_in) {
    object np = g["np"], pd = g["pd"];
    object start = window_bound(g, start_in), end = window_bound(g, end_in);
    object services = self.attr("services");
    object frames = self.attr("train_df_dict");
    // Features per service: the first vector of the first service in `services`
    // that has records (a service with an empty log has none to give).
    object first = item(services, 0);
    for (handle service : services)
        if (length(item(frames, service)) > 0) {
            first = nb::borrow(service);
            break;
        }
    // loc[0] picks index label 0, which is the first record, because read_json_lines_frame builds
    // its frame from a plain dict with the default range index.
    const int64_t width = length(item(item(item(frames, first), "embeddings").attr("loc"), 0));

    // Service slots in sorted name order.
    object sorted_services = builtin("sorted")(services);
    // Maps each name to its position in sorted order. For example, services [orders, carts, user]
    // give carts 0, orders 1, user 2; slot s owns columns s*width to s*width+width-1.
    nb::dict slot_of;
    for (size_t s = 0; s < static_cast<size_t>(length(sorted_services)); ++s)
        slot_of[item(sorted_services, static_cast<int64_t>(s))] = py_int(static_cast<int64_t>(s));

    // Selection per service, stacked in the order of `services`.
    nb::list stamp_parts;
    std::vector<int64_t> slots;
    VectorRows rows;
    for (handle service : services) {
        object frame = item(frames, service);
        // Skipping matters because an empty frame has no "timestamp" or "app" column to index.
        if (length(frame) == 0) continue;  // no records (an empty log file has no columns either)
        object stamps = item(frame, "timestamp");
        // Stamps are read as milliseconds since the epoch: they are divided by 1000 and then
        // interpreted as seconds, so 1500 becomes 1.5 s.
        object dates = pd.attr("to_datetime")(stamps.attr("__truediv__")(1000.0), "unit"_a = "s");
        // The window is open at start and closed at end. A record stamped exactly at start is
        // dropped, and one stamped exactly at end is kept.
        object keep = dates.attr("__gt__")(start).attr("__and__")(dates.attr("__le__")(end)).attr("to_numpy")();
        // Positions of the kept records are converted to contiguous int64, so the View's raw
        // buffer can be copied as int64 values.
        object picked = np.attr("ascontiguousarray")(np.attr("flatnonzero")(keep), "dtype"_a = np.attr("int64"));
        View pv = view(picked);
        std::vector<int64_t> records(reinterpret_cast<const int64_t *>(pv.data),
                                     reinterpret_cast<const int64_t *>(pv.data) + pv.size());
        // Each kept record contributes exactly one stamp, one slot and one row. Skipping an empty
        // selection keeps those three sequences aligned.
        if (records.empty()) continue;
        stamp_parts.append(item(stamps.attr("to_numpy")(), picked));
        // slots of the records' services, looked up by pandas; an unknown one is a KeyError
        object apps = item(item(frame, "app").attr("to_numpy")("dtype"_a = builtin("object")), picked);
        // Series.map with a dict turns names not in slot_of into NaN. The first such record raises
        // KeyError, naming the column "<app>_feature-1" that it would need.
        object slot = g["pd"].attr("Series")(apps).attr("map")(slot_of);
        object unknown = np.attr("flatnonzero")(slot.attr("isna")().attr("to_numpy")());
        if (length(unknown) > 0)
            raise(builtin("KeyError"), to_str(item(apps, item(unknown, 0))) + "_feature-1");
        // Mapped slots may come back as float, so they are cast to int64 before their raw values
        // are appended.
        View sv = view(np.attr("ascontiguousarray")(slot.attr("to_numpy")(), "dtype"_a = np.attr("int64")));
        slots.insert(slots.end(), reinterpret_cast<const int64_t *>(sv.data),
                     reinterpret_cast<const int64_t *>(sv.data) + sv.size());
        // vector_rows appends one pointer per entry of records, in the same order. rows.rows[i]
        // therefore matches slots[i] and the i-th concatenated stamp across all services.
        vector_rows(g, item(frame, "embeddings").attr("to_numpy")(), records, static_cast<size_t>(width), rows);
    }
    // With no record in the window, np.empty(0) groups into zero groups, and the result is a table
    // with a timestamp column and no rows.
    object stamps = length(stamp_parts) ? np.attr("concatenate")(stamp_parts) : np.attr("empty")(0);
    K::KeyGroups groups = group_stamps(g, stamps);
    const size_t S = static_cast<size_t>(length(sorted_services)), ncols = S * static_cast<size_t>(width);
    // The table has one row per group and S*width columns. It is zeroed before fill_wide, so any
    // cell fill_wide leaves untouched reads 0.
    auto [wide, wv] = empty_f64({static_cast<Py_ssize_t>(groups.first.size()), static_cast<Py_ssize_t>(ncols)});
    double *out = wv.f64();
    // The lambda runs without the GIL, so it touches only raw memory: out, slots and the row
    // pointers, none of which are Python objects.
    without_gil([&, out] {
        std::memset(out, 0, groups.first.size() * ncols * sizeof(double));
        K::fill_wide(groups, slots.data(), rows.rows.data(), static_cast<size_t>(width), ncols, out);
    });

    object features = feature_names(width);
    nb::list names;
    // The order of names matches the block layout, service-major then feature. For example, carts
    // with width 2 gives carts_feature-1, carts_feature-2 at columns 0 and 1.
    for (handle service : sorted_services)
        for (handle f : features) names.append(nb::str("{}_{}").attr("format")(service, f));
    // copy=False wraps the float64 array instead of duplicating it.
    object table = pd.attr("DataFrame")(wide, "columns"_a = names, "copy"_a = false);
    // The stamp text of each group's first record is put at column 0, one per row in group order.
    table.attr("insert")(0, "timestamp", stamp_texts(g, stamps, groups));

    set_attr(self, "num_features", py_int(width));
    set_attr(self, "nodename_feature_list", names);
    set_attr(self, "nodename_list", builtin("list")(sorted_services));
    set_attr(self, "feature_list", features);
    // The returned table stays the caller's, while the attributes recorded above let the test side
    // reuse the training slot order and width.
    set_attr(self, "train_df", stored_copy(table));
    return table;
}

object generate_train_data(const Globals &g, handle self) {
    object table = has_attr(self, "train_df") ? object(self.attr("train_df")) : none();
    if (is_none(table)) {
        print({nb::str(NOT_BUILT_TRAIN)});
        return none();
    }
    object np = g["np"];
    // iloc[:, 1:] drops the timestamp text column at position 0, leaving only feature columns.
    object features = item(table.attr("iloc"), nb::make_tuple(nb::slice(none(), none(), none()),
                                                              nb::slice(py_int(1), none(), none())));
    object values = features.attr("to_numpy")("dtype"_a = np.attr("float32"));
    // The transpose turns each feature column into a row. np.array with order "C" copies into a
    // contiguous float32 array, which torch.from_numpy shares. For example, 3 services × 20
    // features over 10 stamps gives a 60 × 10 tensor.
    object matrix = np.attr("array")(values.attr("T"), "dtype"_a = np.attr("float32"), "order"_a = "C");
    return import("torch").attr("from_numpy")(matrix).attr("float")();
}

// The matrix follows the order of nodename_list. Its cell (i, j) is 1 when service i calls service
// j and 0 otherwise. list.index raises ValueError if a service named in CALL_EDGES is missing from
// nodename_list.
object compute_gt_graph(const Globals &g, handle self) {
    object nodes = self.attr("nodename_list");
    if (is_none(nodes)) {
        print({nb::str(NOT_BUILT_TRAIN)});
        return none();
    }
    const int64_t n = length(nodes);
    object graph = g["np"].attr("zeros")(nb::make_tuple(n, n));
    for (auto [from, to] : CALL_EDGES) {
        object i = nodes.attr("index")(from), j = nodes.attr("index")(to);
        set_item(graph, nb::make_tuple(i, j), py_int(1));
    }
    return graph;
}

}  // namespace

}  // namespace sockshop

using namespace sockshop;

// Globals g is built from the module, so the names imported below are what g["os"], g["pd"],
// g["np"] and the rest look up when methods run.
KVX_MODULE(datasets, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.datasets") {
    Globals g(m);
    set_attr(m, "__doc__", nb::str("Dataset providers for Kelp algorithm"));
    import_as(m, "os", "os");
    import_as(m, "json", "json");
    import_as(m, "datetime", "datetime");
    import_as(m, "pandas", "pd");
    import_as(m, "numpy", "np");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});

    Class c(m, "SockShopDataset", {builtin("object")},
            "Log-embedding features of the Sock Shop microservice application.\n\n"
            "Parameters\n----------\nroot_dir : str\n    Dataset directory: \"training_cv\"/<service>/"
            "\"logs.json\" and \"test\" with\n    \"sockshop-combined-windowed-logs.json\" and "
            "\"sock_shop_abnormal_error_logs.csv\".\n");
    // Each method lambda captures g by value, so the module's globals stay reachable from every
    // bound method.
    c.def("__init__", {arg("root_dir")}, [g](handle self, handle root) { dataset_init(g, self, root); })
        .def("create_error_dataframe", {}, [g](handle self) { return create_error_dataframe(g, self); },
             "The abnormal error log table, rows in ascending \"_ts\" order (a copy is kept as error_df).")
        .def("create_test_dataframe", {}, [g](handle self) { return create_test_dataframe(g, self); },
             "The combined test log: columns \"timestamp\", \"instance_id\", \"embeddings\", rows in\n"
             "ascending time-stamp order (file order among equal stamps), \"rabbitmq\" left out.\n"
             "A copy is kept as test_df.\n")
        .def("create_train_dataframe", {arg("start_date"), arg("end_date")},
             [g](handle self, handle s, handle e) { return create_train_dataframe(g, self, s, e); },
             "The wide training table of the records after start_date up to end_date.\n\n"
             "Parameters\n----------\nstart_date, end_date : tuple or date-time\n    (year, month, day, "
             "hour, minute) or a value comparable with date-times.\n\nReturns\n-------\n"
             "pandas.DataFrame\n    \"timestamp\" (text), then \"<service>_feature-<k>\" per service "
             "(sorted) and feature.\n")
        .def("generate_test_data", {}, [g](handle self) { return generate_test_data(g, self); },
             "The test tensor (float32, services x features by time stamps), the services present\n"
             "at each time stamp and the time stamps as text; None before create_test_dataframe.\n")
        .def("generate_train_data", {}, [g](handle self) { return generate_train_data(g, self); },
             "The training tensor (float32, one row per feature column, one column per time stamp);\n"
             "None before create_train_dataframe.\n")
        .def("compute_gt_graph", {}, [g](handle self) { return compute_gt_graph(g, self); },
             "returns ground truth causal graph for sockshop dataset\n        in the form of a binary numpy matrix\n        ");
    c.finish();
}
