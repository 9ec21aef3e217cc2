// Kelp: nonlinear Granger-causal discovery with one statistical recurrent unit
// network per node, and KelpInputDatatypeAdapter, which turns arrays and frames
// into the node-feature frame it trains on.
//
// Importing the module does not import torch: `torch`, `kelpnet`, `KelpNet`
// and `train_KelpNet` are bound on first use (the module's __getattr__), so the
// estimator can be constructed, listed and cloned without the tensor library.
#include "kelp_parts.hpp"

#include <string_view>

using namespace kvx;

namespace kelp {

// The name is read as an attribute of the module object, so Python calls the module's __getattr__
// on the first read only; module_getattr stores the value, and later reads find an ordinary
// attribute.
object lazy(const Globals &g, const char *name) { return g.module().attr(name); }

// The text comes from message() for message_id with the fill-ins moved in; raise does not return,
// so callers need no code after a failed check.
void fail_check(const Globals &g, const char *message_id, std::vector<object> fill_ins) {
    raise(PyExc_AssertionError, message(g, message_id, std::move(fill_ins)));
}

}  // namespace kelp

namespace {

using namespace kelp;

// Both the kelpnet attribute and the KelpNet and train_KelpNet attributes are imported from this
// path, so all three come from one module object.
const char *const kModelsModule = "korvex_ts_libs.deps.corvid.ml.causal_modeling.models.kelpnet";

// Module attributes made on first access: the tensor library and the network module.
object module_getattr(handle module, handle name) {
    std::string n = nb::cast<std::string>(name);
    object value;
    // Only these four names are made on demand; each branch imports on this access, and an
    // ImportError from torch propagates without storing anything, so the next access tries again.
    if (n == "torch") {
        value = import("torch");
    } else if (n == "kelpnet") {
        value = import(kModelsModule);
    } else if (n == "KelpNet" || n == "train_KelpNet") {
        value = import(kModelsModule).attr(n.c_str());
    } else {
        // The text follows Python's own message for a missing module attribute, so hasattr and
        // getattr with a default behave as for a plain module.
        raise(AttributeError(), "module '" + to_str(module.attr("__name__")) +
                                    "' has no attribute '" + n + "'");
    }
    // Storing the value on the module means __getattr__ runs once per name; after that, the
    // attribute is found before __getattr__ is consulted.
    set_attr(module, n.c_str(), value);
    return value;
}

// The time-series package's two series modules, bound when the package has them.
void import_series_modules(handle m) {
    // Each module is tried on its own, so a missing multi_chronoseq does not prevent binding
    // chronoseq.
    for (const char *name : {"multi_chronoseq", "chronoseq"}) {
        std::string dotted = std::string("korvex_ts_libs.deps.corvid.") + name;
        try {
            import_from(m, dotted.c_str(), {name});
        } catch (nb::python_error &e) {
            // Only a ModuleNotFoundError whose missing module is exactly this dotted name is
            // ignored. For example, if chronoseq exists but imports an absent module, the error
            // names that module, so it is raised again rather than hidden.
            if (!e.matches(PyExc_ModuleNotFoundError)) throw;
            object missing = e.value().attr("name");
            if (is_none(missing) || to_str(missing) != dotted) throw;
        }
    }
}

// The default of A, made once with the class: each estimator built without A
// gets a list of its own equal to it, so changing one estimator's rates leaves
// the others and the default as they are.
object default_rates() {
    // Under the update a * u(t-1) + (1 - a) * phi(t), rate 0.0 keeps only the new statistics, and
    // 0.99 keeps 99% of the previous state.
    nb::list rates;
    for (double a : {0.0, 0.01, 0.05, 0.1, 0.99}) rates.append(nb::float_(a));
    return rates;
}

// Each constructor argument is stored under its own name, as sklearn's get_params reads it back by
// that name. The four optional sizes are stored already resolved, so with dim_stats=20 and
// dim_iid_stats=None, get_params reports dim_iid_stats as 20.
void init(handle defaults, handle self, handle num_nodes, handle num_features, handle dim_stats,
          handle A,
          handle dim_iid_stats, handle dim_rec_stats, handle dim_final_stats,
          handle dim_rec_stats_feedback, handle mu1, handle mu2, handle batch_size,
          handle block_size, handle max_iters, handle learning_rate, handle learning_rate_gamma,
          handle learning_rate_update_gap, handle staggering_train_window,
          handle stopping_threshold, handle train_verbosity_level) {
    set_attr(self, "num_nodes", num_nodes);
    set_attr(self, "num_features", num_features);
    set_attr(self, "dim_stats", dim_stats);
    // The identity test against the shared default decides the copy. Kelp(3, 2) gets a new list
    // equal to the default. Kelp(3, 2, A=mine) stores mine itself, so later changes to mine are
    // seen by the estimator.
    set_attr(self, "A", A.is(defaults) ? builtin("list")(A) : nb::borrow(A));
    // None means "use dim_stats". Any other value, including 0, is kept as given.
    auto resolved = [&](handle dim) { return is_none(dim) ? dim_stats : dim; };
    set_attr(self, "dim_iid_stats", resolved(dim_iid_stats));
    set_attr(self, "dim_rec_stats", resolved(dim_rec_stats));
    set_attr(self, "dim_final_stats", resolved(dim_final_stats));
    set_attr(self, "dim_rec_stats_feedback", resolved(dim_rec_stats_feedback));
    set_attr(self, "mu1", mu1);
    set_attr(self, "mu2", mu2);
    set_attr(self, "batch_size", batch_size);
    set_attr(self, "block_size", block_size);
    set_attr(self, "max_iters", max_iters);
    set_attr(self, "learning_rate", learning_rate);
    set_attr(self, "learning_rate_gamma", learning_rate_gamma);
    set_attr(self, "learning_rate_update_gap", learning_rate_update_gap);
    set_attr(self, "staggering_train_window", staggering_train_window);
    set_attr(self, "stopping_threshold", stopping_threshold);
    set_attr(self, "train_verbosity_level", train_verbosity_level);
    // Stays None until fit sets the node names, in the order of their first column.
    set_attr(self, "nodename_list", none());
}

// The class docstring. The five numbered steps describe the network the models module builds; the
// estimator only passes the sizes and A through.
const char *const kKelpDoc =
    "Nonlinear Granger-causal discovery with statistical recurrent units.\n\n"
    "Every node (series, variable) contributes a vector of num_features values per time\n"
    "point. For each node i one KelpNet is trained to predict x[i](t+1), node i's next\n"
    "vector, from x(t), the vectors of all nodes at t (concatenated in nodename_list\n"
    "order, n_inp_channels = num_nodes * num_features values). Per time point:\n\n"
    "1. u[i](t-1) -> r[i](t), the feedback (layer lin_r, weights W[r]);\n"
    "2. (x(t), r[i](t)) -> phi[i](t), the recurrent statistics (layer lin_xr2phi; W[in]\n"
    "   acts on x(t), W[f] on r[i](t));\n"
    "3. (u[i](t-1), phi[i](t)) -> u[i](t), the multi-scale statistics: for every rate a in\n"
    "   A, a * u(t-1) + (1 - a) * phi(t) (needs dim_iid_stats == dim_rec_stats);\n"
    "4. u[i](t) -> o[i](t), the nonlinear causal features (layer lin_o, W[o]);\n"
    "5. o[i](t) -> x[i](t+1), the prediction (layer lin_y, W[y]).\n\n"
    "Training is proximal gradient descent: Adam steps on the squared prediction error,\n"
    "soft-thresholding of the weights by mu1 * learning rate and of each node's group of\n"
    "W[in] columns by mu2 * learning rate (group lasso). The weight of the edge j -> i is\n"
    "the norm of node j's block of node i's W[in], over the largest such norm.\n\n"
    "Parameters\n----------\n"
    "num_nodes : int\n    Number of nodes; one network per node.\n"
    "num_features : int\n    Values per node and time point.\n"
    "dim_stats : int, default 20\n    Size of each statistics vector given as None below.\n"
    "A : list of float, default [0.0, 0.01, 0.05, 0.1, 0.99]\n"
    "    One moving-average rate per time scale (a new list per estimator built without A).\n"
    "dim_iid_stats : int, optional\n    Size of phi[i](t).\n"
    "dim_rec_stats : int, optional\n    Size of each time scale's part of u[i](t).\n"
    "dim_final_stats : int, optional\n    Size of o[i](t).\n"
    "dim_rec_stats_feedback : int, optional\n    Size of r[i](t).\n"
    "mu1 : float, default 0.0\n    Weight of the entry-wise L1 penalty.\n"
    "mu2 : float, default 0.0\n    Weight of the group penalty on W[in], one group per "
    "node.\n"
    "batch_size : int, default 50\n    Time points per batch.\n"
    "block_size : int, default 20\n    Time points per training iteration (at most "
    "batch_size).\n"
    "max_iters : int, default 1000\n    Training iterations per node (rows of each loss "
    "record).\n"
    "learning_rate : float, default 0.001\n    Adam's learning rate.\n"
    "learning_rate_gamma : float, default 0.99\n    Factor of the step learning-rate "
    "schedule.\n"
    "learning_rate_update_gap : int, default 4\n    Period of the step schedule.\n"
    "staggering_train_window : int, default 1\n    0: each iteration uses the first "
    "block_size points of its batch;\n    otherwise the block starts at a random offset.\n"
    "stopping_threshold : float, default 1e-5\n    Training stops after 10 iterations in a "
    "row whose squared parameter\n    change is below it.\n"
    "train_verbosity_level : int, default 0\n    Above 0: the trainer prints progress.\n\n"
    "Attributes\n----------\n"
    "n_inp_channels : int\n    num_nodes * num_features.\n"
    "n_out_channels : int\n    num_features.\n"
    "nodename_list : list\n    Node names in the order of their first column (None before "
    "fit).\n"
    "device : torch.device\n    Device of the networks.\n"
    "weight_dict : dict\n    Node name -> W[in], ndarray of shape (dim_iid_stats, "
    "n_inp_channels).\n"
    "loss_pairs_dict : dict\n    Node name -> loss record, tensor of shape (max_iters, 2).\n"
    "model_state_dict_dict : dict\n    Node name -> state dictionary of the trained network.\n"
    "hidden_state_dict : dict\n    Node name -> last multi-scale statistics u_t_prev.\n"
    "model_dict : dict\n    Node name -> network restored by load_models.\n";

}  // namespace

// Imports numpy, pandas and the package modules but not torch; the __getattr__ defined below
// supplies torch and the network module on first use.
KVX_MODULE(kelp, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.kelp") {
    Globals g(m);
    import_as(m, "numpy", "np");
    import_as(m, "pandas", "pd");
    import_as(m, "os", "os");
    import("korvex_ts_libs.deps.corvid");
    // The package is imported just before this call, so a ModuleNotFoundError here can concern
    // only a series submodule or something that submodule imports.
    import_series_modules(m);
    import_from(m, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.record_kinds",
                {"tes"});
    import_from(m, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.estimators",
                {"CausalityEstimator"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_from(m, "korvex_ts_libs.utils.table_checks", {"check_table"});
    // Module-level __getattr__: Python calls it only for names not already in the module's
    // namespace, which is what lazy() relies on.
    def(m, "__getattr__", {arg("name")},
        [m](handle name) { return module_getattr(m, name); });

    // Has no bases and no state; every operation is a static method that forwards to the functions
    // in the adapter source.
    Class adapter(m, "KelpInputDatatypeAdapter", {});
    adapter
        .staticmethod("from_array", {arg("data"), arg("labels"), arg("labels_kind")},
                      [g](handle data, handle labels, handle kind) {
                          // g is captured so the adapter functions can reach pd and np and look up
                          // the adapter class itself at call time.
                          return from_array(g, data, labels, kind);
                      },
                      "Wrap a (T, N) array in a node-feature frame, its columns labelled by "
                      "`labels`\nas `labels_kind` describes them ('product', 'tuples', "
                      "'arrays',\n'single_feature' or 'sizes'); rows 0 .. T - 1.")
        .staticmethod("from_dataframe", {arg("data"), arg_none("labels"), arg_none("labels_kind")},
                      [g](handle data, handle, handle) { return from_dataframe(g, data); },
                      "A copy of the frame with two-level (nodes, features) columns; flat "
                      "column labels\nare nodes of one feature, 'feature_1'.")
        .staticmethod("from_data", {arg("data"), arg("labels"), arg("labels_kind")},
                      [g](handle data, handle labels, handle kind) {
                          // from_data picks from_dataframe or from_array by the type of data. The
                          // 'sizes' case also goes back through the class, so both rely on the
                          // class being bound in the module globals when they run.
                          return from_data(g, data, labels, kind);
                      },
                      "The node-feature frame of a pandas DataFrame (labels ignored) or of a "
                      "numpy array.");
    // Must run before Kelp is built, since the estimator's fit goes through this class.
    adapter.finish();

    // Kelp has its own __init__, so CausalityEstimator._get_param_names passes the listing of
    // parameters to BaseEstimator instead of returning an empty list.
    Class c(m, "Kelp", {g["CausalityEstimator"]}, kKelpDoc);
    // This one list is both the default value of A and the identity key that init compares with,
    // so both must be the same object.
    object rates = default_rates();
    c.def("__init__",
          {arg("num_nodes"), arg("num_features"), arg("dim_stats", 20), arg("A", rates),
           arg_none("dim_iid_stats"),
           arg_none("dim_rec_stats"), arg_none("dim_final_stats"),
           arg_none("dim_rec_stats_feedback"), arg("mu1", 0.0), arg("mu2", 0.0),
           arg("batch_size", 50), arg("block_size", 20), arg("max_iters", 1000),
           arg("learning_rate", 0.001), arg("learning_rate_gamma", 0.99),
           arg("learning_rate_update_gap", 4), arg("staggering_train_window", 1),
           arg("stopping_threshold", 1e-5), arg("train_verbosity_level", 0)},
          [rates](handle self, handle num_nodes, handle num_features, handle dim_stats, handle A,
                  handle dim_iid_stats, handle dim_rec_stats, handle dim_final_stats,
                  handle dim_rec_stats_feedback, handle mu1, handle mu2, handle batch_size,
                  handle block_size, handle max_iters, handle learning_rate,
                  handle learning_rate_gamma, handle learning_rate_update_gap,
                  handle staggering_train_window, handle stopping_threshold,
                  handle train_verbosity_level) {
              // Passes the shared default as the first argument, so init can tell an omitted A
              // from one the caller supplied.
              init(rates, self, num_nodes, num_features, dim_stats, A, dim_iid_stats,
                   dim_rec_stats, dim_final_stats, dim_rec_stats_feedback, mu1, mu2, batch_size,
                   block_size, max_iters, learning_rate, learning_rate_gamma,
                   learning_rate_update_gap, staggering_train_window, stopping_threshold,
                   train_verbosity_level);
          })
        .def("fit", {arg("data"), arg_none("labels"), arg_none("labels_kind")},
             [g](handle self, handle data, handle labels, handle kind) {
                 // fit returns the estimator, so calls can be chained as
                 // Kelp(...).fit(data).compute_weighted_graph().
                 return fit(g, self, data, labels, kind);
             },
             "Train one network per node.\n\n"
             "Parameters\n----------\ndata : pandas.DataFrame or numpy.ndarray\n"
             "    One row per time point, one column per (node, feature) pair; a node's "
             "columns\n    adjacent, every node with the same features.\n"
             "labels, labels_kind : optional\n    The column labels of an array "
             "(KelpInputDatatypeAdapter.from_array).\n\n"
             "Returns\n-------\nself\n\n"
             "Raises\n------\nAssertionError\n    When the columns do not form the grid of "
             "nodes by features of the estimator.\nValueError\n    For data that is not "
             "finite or too short for one training block, and for out-of-range settings.\n")
        .def("save_models", {arg("trained_model_dir")},
             [g](handle self, handle dir) { save_models(g, self, dir); },
             "Write one checkpoint file per node into the directory (created when missing).\n\n"
             "Node n goes to \"model_<n>.pickle\" (an escaped name for labels that cannot make one "
             "file name).\nAll files are written under temporary names inside the "
             "directory first, then renamed\ninto place, so a failure leaves the directory as it "
             "was.")
        .def("load_models", {arg("trained_model_dir")},
             [g](handle self, handle dir) { load_models(g, self, dir); },
             "Rebuild each node's network from its checkpoint into model_dict (on `device`), "
             "and\nits saved recurrent state into hidden_state_dict.")
        .def("compute_prediction_deviations",
             {arg("test_data"), arg_none("concurrent_lists"), arg("hidden_state", "keep")},
             [g](handle self, handle test_data, handle lists, handle mode) {
                 // The default 'keep' lets each network carry its own recurrent state from one
                 // step to the next.
                 return compute_prediction_deviations(g, self, test_data, lists, mode);
             },
             "Mean distance, per step, between each scored node's observed next vector and "
             "its\nnetwork's prediction.\n\n"
             "Parameters\n----------\ntest_data : torch.Tensor or array\n"
             "    (T, n_inp_channels) values, oldest first.\n"
             "concurrent_lists : sequence of sequences, optional\n"
             "    Entry t: the nodes scored at step t (default every node).\n"
             "hidden_state : str, default 'keep'\n"
             "    'model': each prediction starts from the state saved at the end of "
             "training;\n    'zero': from zeros; anything else: the network carries its "
             "state.\n\n"
             "Returns\n-------\nlist of float\n    T - 1 deviations.\n")
        .def("compute_weighted_graph", {},
             [g](handle self) { return compute_weighted_graph(g, self); },
             "The weighted causal graph: entry (i, j) is the norm of node i's input weights "
             "on\nnode j's features over the largest such norm (rows effects, columns "
             "causes).\nAll weights zero give the zero matrix.")
        .property("n_inp_channels",
                  [](handle self) { return self.attr("num_nodes") * self.attr("num_features"); },
                  "num_nodes * num_features: the input size of every node's network.")
        .property("n_out_channels", [](handle self) { return self.attr("num_features"); },
                  "num_features: the output size of every node's network.");
    // The class is complete only after this call; the methods and properties declared above become
    // part of Kelp here.
    c.finish();
}
