// Kelp.fit: one KelpNet per node, trained on the whole node-feature frame, and
// the weighted causal graph read from the trained input weights.
//
// The frame's columns must form a grid: each node's columns adjacent, every node
// with the same feature labels in the same order, num_nodes by num_features.
// The training tensor (channels by time points, float64) is built once, placed
// on the device and shared by every node. Nothing is published on the estimator
// until every node is trained, so a failure leaves it as it was.
#include "kelp_parts.hpp"

using namespace kvx;
using namespace nb::literals;

namespace kelp {

namespace {

bool listed(handle list, handle value) {
    int r = PySequence_Contains(list.ptr(), value.ptr());
    if (r < 0) throw nb::python_error();
    return r == 1;
}

struct Grid {
    nb::list names;  // in the order of their first column
    Py_ssize_t features = 0;
};

Grid read_grid(const Globals &g, handle frame) {
    Grid grid;
    object labels = frame.attr("columns").attr("tolist")();
    Py_ssize_t runs = 0;
    object previous;
    for (handle label : labels) {
        auto [node, feature] = unpack<2>(label);
        if (!previous.is_valid() || !eq(node, previous)) {
            previous = node;
            ++runs;
        }
        if (!listed(grid.names, node)) grid.names.append(node);
    }
    if (runs != length(grid.names))
        fail_check(g, "KORVEXTSLIBS0470E", {py_int(runs), py_int(length(grid.names))});

    nb::dict features;
    for (handle name : grid.names) features[name] = nb::list();
    for (handle label : labels) {
        auto [node, feature] = unpack<2>(label);
        item(features, node).attr("append")(feature);
    }
    nb::set distinct;
    for (auto [name, list] : features) distinct.add(builtin("tuple")(list));
    if (distinct.size() != 1) fail_check(g, "KORVEXTSLIBS0471E");
    grid.features = length(item(features, item(grid.names, 0)));
    return grid;
}

// The frame's values as float64 channels-by-time on the device.
object training_tensor(const Globals &g, handle frame, handle device) {
    object np = g["np"];
    g["check_table"](frame, "data");  // a column of texts is named before the conversion
    object values = frame.attr("to_numpy")("dtype"_a = np.attr("float64"), "copy"_a = true);
    if (!truthy(np.attr("isfinite")(values).attr("all")()))
        raise_message(g, ValueError(), "KORVEXTSLIBS0473E");
    return lazy(g, "torch").attr("from_numpy")(values).attr("to")(device).attr("T");
}

object choose_device(handle torch) {
    bool gpu = truthy(torch.attr("cuda").attr("is_available")());
    return torch.attr("device")(gpu ? "cuda" : "cpu");
}

}  // namespace

object fit(const Globals &g, handle self, handle data, handle labels, handle labels_kind) {
    object frame = g["KelpInputDatatypeAdapter"].attr("from_data")(data, labels, labels_kind);
    Grid grid = read_grid(g, frame);
    object n_inp = self.attr("n_inp_channels"), n_out = self.attr("n_out_channels");
    Py_ssize_t N = length(grid.names);
    if (!eq(n_inp, py_int(N * grid.features)) || !eq(n_out, py_int(grid.features)))
        fail_check(g, "KORVEXTSLIBS0472E", {py_int(N), py_int(grid.features),
                                           self.attr("num_nodes"), self.attr("num_features")});

    object batch_size = self.attr("batch_size");
    if (to_int64(batch_size) < 1)
        raise_message(g, ValueError(), "KORVEXTSLIBS0460E",
                      {nb::str("batch_size"), nb::str("at least 1"), builtin("repr")(batch_size)});
    // Data shorter than one batch gives 0 batches: the trainer then takes
    // every block from the first batch.
    int64_t T = to_int64(item(frame.attr("shape"), 0));
    int64_t num_batches = T / to_int64(batch_size);

    object torch = lazy(g, "torch");
    object kelpnet = lazy(g, "kelpnet");
    object device = choose_device(torch);
    object train_data = training_tensor(g, frame, device);

    nb::dict weights, losses, states, hidden;
    object all = nb::slice(nb::none(), nb::none(), nb::none());
    object inputs = nb::make_tuple(all, nb::slice(nb::none(), n_inp, nb::none()));
    Py_ssize_t position = 0;
    for (handle name : grid.names) {
        object net = kelpnet.attr("KelpNet")(n_inp, n_out, self.attr("dim_iid_stats"),
                                             self.attr("dim_rec_stats"),
                                             self.attr("dim_rec_stats_feedback"),
                                             self.attr("dim_final_stats"), self.attr("A"), device)
                         .attr("to")(device);
        auto [trained, loss] = unpack<2>(kelpnet.attr("train_KelpNet")(
            net, train_data, device, py_int(num_batches), batch_size, self.attr("block_size"),
            py_int(position), n_out, self.attr("max_iters"), self.attr("mu1"), self.attr("mu2"),
            self.attr("learning_rate"), self.attr("learning_rate_gamma"),
            self.attr("learning_rate_update_gap"), self.attr("staggering_train_window"),
            self.attr("stopping_threshold"), self.attr("train_verbosity_level")));
        object weight = trained.attr("lin_xr2phi").attr("weight");
        weights[name] = item(weight, inputs)
                            .attr("detach")()
                            .attr("to")("cpu", "copy"_a = true)
                            .attr("numpy")();
        losses[name] = loss;
        states[name] = trained.attr("state_dict")();
        hidden[name] = trained.attr("u_t_prev").attr("clone")();
        ++position;
    }
    set_attr(self, "nodename_list", grid.names);
    set_attr(self, "device", device);
    set_attr(self, "weight_dict", weights);
    set_attr(self, "loss_pairs_dict", losses);
    set_attr(self, "model_state_dict_dict", states);
    set_attr(self, "hidden_state_dict", hidden);
    return nb::borrow(self);
}

object compute_weighted_graph(const Globals &g, handle self) {
    object np = g["np"];
    object names = self.attr("nodename_list");
    Py_ssize_t N = length(names);
    int64_t F = to_int64(self.attr("n_out_channels"));
    object weights = self.attr("weight_dict");
    object graph = np.attr("zeros")(nb::make_tuple(N, N), "dtype"_a = np.attr("float64"));
    Py_ssize_t i = 0;
    for (handle name : names) {
        std::string text = "Node:" + to_str(name) + ", expected weight matrix shape: " +
                           to_str(self.attr("dim_iid_stats")) + " x " + std::to_string(N * F);
        object w = np.attr("asarray")(item(weights, name), "dtype"_a = np.attr("float64"));
        if (to_int64(w.attr("ndim")) != 2 || to_int64(item(w.attr("shape"), 1)) != N * F)
            raise(PyExc_AssertionError, text);
        // Row i: the Frobenius norm of each node's block of columns.
        object blocks = w.attr("reshape")(item(w.attr("shape"), 0), N, F);
        set_item(graph, py_int(i),
                 np.attr("linalg").attr("norm")(blocks, "axis"_a = nb::make_tuple(0, 2)));
        ++i;
    }
    object largest = graph.attr("max")("initial"_a = 0.0);
    if (to_double(largest) > 0) graph = graph / largest;
    return graph;
}

}  // namespace kelp
