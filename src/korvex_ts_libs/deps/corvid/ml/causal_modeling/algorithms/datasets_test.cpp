// The test side of the microservice-log dataset: the combined test log, its
// tensor with the services present at each time stamp, and the error table.
#include "datasets_parts.hpp"

#include <cstring>

using namespace kvx;
using namespace nb::literals;
namespace K = kvx::kernels;

namespace sockshop {

object create_test_dataframe(const Globals &g, handle self) {
    object frame = read_json_lines_frame(g, self.attr("test_fpath"));
    // The stable sort keeps file order among records with equal stamps.
    frame = frame.attr("sort_values")("by"_a = list_of({nb::str("timestamp")}), "kind"_a = "stable");
    frame = item(frame, list_of({nb::str("timestamp"), nb::str("instance_id"), nb::str("embeddings")}));
    object keep = item(frame, "instance_id").attr("__ne__")("rabbitmq");
    frame = item(frame, keep);
    // A deep copy is kept, so changes to the returned frame never reach test_df.
    set_attr(self, "test_df", frame.attr("copy")("deep"_a = true));
    return frame;
}

// Builds the same wide layout as training, using the training slot order and width, but over every
// test record with no time window.
object generate_test_data(const Globals &g, handle self) {
    object table = has_attr(self, "test_df") ? object(self.attr("test_df")) : none();
    if (is_none(table)) {
        print({nb::str("Run create_test_dataframe() first...")});
        return none();
    }
    object np = g["np"];
    object nodes = builtin("list")(self.attr("nodename_list"));
    // Features per service as the training side recorded them (20 when unknown).
    object nf = self.attr("num_features");
    const size_t width = is_none(nf) ? 20 : static_cast<size_t>(to_int64(nf));
    // When a name repeats in nodes, its first position is kept.
    nb::dict slot_of;
    for (size_t s = 0; s < static_cast<size_t>(length(nodes)); ++s)
        if (!PyDict_Contains(slot_of.ptr(), item(nodes, static_cast<int64_t>(s)).ptr()))
            slot_of[item(nodes, static_cast<int64_t>(s))] = py_int(static_cast<int64_t>(s));

    object stamps = item(table, "timestamp").attr("to_numpy")();
    object ids = item(table, "instance_id").attr("to_numpy")("dtype"_a = builtin("object"));
    K::KeyGroups groups = group_stamps(g, stamps);
    const size_t n = static_cast<size_t>(length(stamps));
    std::vector<int64_t> slots(n, 0);
    nb::list concurrent;
    for (size_t i = 0; i < groups.order.size(); ++i) {
        const int64_t r = groups.order[i];
        // A new inner list is started when a record's group index equals the number of lists so
        // far. This relies on group indices first appearing as 0, 1, 2 and so on in groups.order.
        if (static_cast<size_t>(groups.row[i]) == static_cast<size_t>(length(concurrent))) concurrent.append(nb::list());
        object id = item(ids, r);
        // An instance absent from the training services raises KeyError named "<id>_feature-1".
        if (!PyDict_Contains(slot_of.ptr(), id.ptr())) raise(builtin("KeyError"), to_str(id) + "_feature-1");
        slots[static_cast<size_t>(r)] = to_int64(item(slot_of, id));
        item(concurrent, groups.row[i]).attr("append")(id);
    }
    // Vectors of the grouped records, by record position.
    std::vector<int64_t> order(groups.order.begin(), groups.order.end());
    VectorRows grouped;
    // Vectors are fetched only for grouped records, since missing stamps are in no group. They are
    // then scattered back by record position, so rows[r] matches slots[r]; ungrouped positions
    // stay nullptr.
    vector_rows(g, item(table, "embeddings").attr("to_numpy")(), order, width, grouped);
    std::vector<const double *> rows(n, nullptr);
    for (size_t i = 0; i < order.size(); ++i) rows[static_cast<size_t>(order[i])] = grouped.rows[i];

    const size_t ncols = static_cast<size_t>(length(nodes)) * width;
    auto [wide, wv] = empty_f64({static_cast<Py_ssize_t>(groups.first.size()), static_cast<Py_ssize_t>(ncols)});
    double *out = wv.f64();
    without_gil([&, out] {
        std::memset(out, 0, groups.first.size() * ncols * sizeof(double));
        K::fill_wide(groups, slots.data(), rows.data(), width, ncols, out);
    });
    // The transpose gives a (services·width) × stamps float32 C-contiguous matrix that
    // torch.from_numpy shares.
    object matrix = np.attr("array")(wide.attr("T"), "dtype"_a = np.attr("float32"), "order"_a = "C");
    object tensor = import("torch").attr("from_numpy")(matrix).attr("float")();
    // concurrent[i] lists the instance ids at the i-th stamp, in group order, alongside that
    // stamp's text.
    return nb::make_tuple(tensor, concurrent, stamp_texts(g, stamps, groups));
}

object create_error_dataframe(const Globals &g, handle self) {
    object frame = g["pd"].attr("read_csv")(self.attr("error_fpath"));
    // The stable sort by "_ts" keeps file order among equal values, and a deep copy is kept as
    // error_df.
    frame = frame.attr("sort_values")("by"_a = list_of({nb::str("_ts")}), "kind"_a = "stable");
    set_attr(self, "error_df", frame.attr("copy")("deep"_a = true));
    return frame;
}

}  // namespace sockshop
