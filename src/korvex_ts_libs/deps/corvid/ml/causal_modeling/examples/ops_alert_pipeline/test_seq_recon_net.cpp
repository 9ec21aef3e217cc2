// The self-test of the sequence autoencoder: a unittest test case that builds,
// trains (two steps, checkpoints in a fresh scratch directory), reloads and
// runs the model on random symbol data. The autoencoder and TensorFlow are
// imported inside each check, so importing this module stays cheap.
#include <kvx/runtime.hpp>

using namespace kvx;
using namespace nb::literals;

namespace {

// Dotted path of the autoencoder module; each check imports it only when it runs, and the module's
// `seq_recon_net` attribute is called as the model class with a sequence length and a descriptor
// list.
const char *const kSrn =
    "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.seq_recon_net";

// Builds a zero array of shape (batch_size, inp_seq_len, number of segments), then fills column c
// of the last axis with random integers below that segment's symbol count. For example, batch 100,
// length 10 and symbols [5, 3] give shape (100, 10, 2), with column 0 holding 0..4 and column 1
// holding 0..2.
object generate_mock_data(const Globals &g, handle self, handle batch_size, handle inp_seq_len,
                          handle inp_symbols) {
    (void)self;
    object np = g["np"];
    nb::list symbols;
    // A single count is wrapped into a one-element list, so the loop below handles both argument
    // forms the same way.
    if (is_list(inp_symbols))
        symbols = nb::list(inp_symbols);
    else
        symbols.append(inp_symbols);
    object raw_input =
        np.attr("zeros")(nb::make_tuple(batch_size, inp_seq_len, py_int((int64_t)length(symbols))));
    nb::list descr;
    int64_t c = 0;
    for (handle n : symbols) {
        // randint(n) draws from 0 to n-1; the trailing size 1 keeps the draw three-dimensional, so
        // it fits the one-column slice it is written into.
        object draw = np.attr("random").attr("randint")(
            n, "size"_a = nb::make_tuple(batch_size, inp_seq_len, 1));
        // The index (..., c:c+1) selects column c of the last axis across every batch row and time
        // step.
        set_item(raw_input,
                 nb::make_tuple(nb::borrow(Py_Ellipsis), builtin("slice")(py_int(c), py_int(c + 1))),
                 draw);
        descr.append(nb::make_tuple(nb::str("discrete"), n));
        ++c;
    }
    // The expected output is a deep copy, so it is a separate array holding the same values as the
    // input.
    object raw_output = g["deepcopy"](raw_input);
    return nb::make_tuple(raw_input, raw_output, descr);
}

// The symbol counts every check uses: two discrete segments, with 5 and 3 symbols.
nb::list five_and_three() {
    nb::list symbols;
    symbols.append(py_int(5));
    symbols.append(py_int(3));
    return symbols;
}

// Training settings shared by the two training checks.
struct Trained {
    object model_feed;  // the one-hot feed list three times over
    object feed;        // the one-hot feed list
    // The checkpoint prefix; the predict check loads the file named by this prefix plus "-1".
    object checkpointpath;
};

// Names the scratch directory (into `dir`), builds the training graph and
// trains two steps.
Trained train(handle self, object &dir) {
    object srn = import(kSrn).attr("seq_recon_net");
    object os = import("os"), uuid = import("uuid"), tempfile = import("tempfile");
    // `dir` is set before any training step, so with_scratch can remove the folder even when a
    // later call throws.
    dir = os.attr("path").attr("join")(tempfile.attr("gettempdir")(),
                                       builtin("str")(uuid.attr("uuid4")()));
    // Plain string concatenation, not a path join: the checkpoint prefix sits inside the scratch
    // folder.
    object path = dir.attr("__add__")(nb::str("/checkpoints"));
    auto [raw_input, raw_output, descr] =
        unpack<3>(self.attr("_generate_mock_data")(100, 10, five_and_three()));
    (void)raw_output;
    object net = srn(10, descr, "verbose"_a = 4, "l2_weight"_a = 0.001);
    auto [model, graph] = unpack<2>(net.attr("get_model_graph")(
        "train", "num_layers"_a = 1, "cell_size"_a = 10, "checkpoint_path"_a = path,
        "tensorboard_verbose"_a = 3));
    (void)graph;
    object feed = srn.attr("create_input_feed_list")(descr, raw_input);
    // Wrapping a non-list result keeps the `* 3` below a list repetition, rather than whatever
    // multiplication the returned object defines.
    if (!is_list(feed)) {
        nb::list wrapped;
        wrapped.append(feed);
        feed = wrapped;
    }
    object model_feed = feed.attr("__mul__")(3);
    // Two epochs without shuffling; the validation set is the same feed with no targets.
    model.attr("fit")(model_feed, none(), "n_epoch"_a = 2, "shuffle"_a = false,
                      "validation_set"_a = nb::make_tuple(model_feed, none()),
                      "show_metric"_a = true, "batch_size"_a = 100, "run_id"_a = "unit_test");
    return Trained{model_feed, feed, path};
}

// Removes the scratch directory when it was named and exists.
void clean_up(handle dir) {
    // None means the scratch folder was never named because training failed early, so there is
    // nothing to remove.
    if (is_none(dir)) return;
    if (truthy(import("os").attr("path").attr("exists")(dir))) import("shutil").attr("rmtree")(dir);
}

// Runs fn with a folder slot it fills in. Cleanup happens both on a normal return and on an
// exception, and the exception is rethrown so the test still fails.
template <typename F>
void with_scratch(F &&fn) {
    object dir = none();
    try {
        fn(dir);
    } catch (...) {
        clean_up(dir);
        throw;
    }
    clean_up(dir);
}

// Builds the training graph only, with no checkpoint path, so this check needs no scratch folder.
void test_get_model_graph(handle self) {
    object srn = import(kSrn).attr("seq_recon_net");
    auto [raw_input, raw_output, descr] =
        unpack<3>(self.attr("_generate_mock_data")(100, 10, five_and_three()));
    (void)raw_input;
    (void)raw_output;
    object net = srn(10, descr, "verbose"_a = 4, "l2_weight"_a = 0.001);
    auto [model, graph] =
        unpack<2>(net.attr("get_model_graph")("train", "num_layers"_a = 1, "cell_size"_a = 10));
    (void)model;
    (void)graph;
}

void test_fit(handle self) {
    with_scratch([&](object &dir) { train(self, dir); });
}

void test_fit_and_load_and_predict(const Globals &g, handle self) {
    object tf = import("tensorflow");
    object v1 = tf.attr("compat").attr("v1");
    // Switches TensorFlow to its 1.x graph behaviour for the whole process before any graph is
    // built.
    v1.attr("disable_v2_behavior")();
    with_scratch([&](object &dir) {
        Trained t = train(self, dir);
        // Clears the default graph, so the predict graph is built fresh rather than on top of the
        // training graph.
        v1.attr("reset_default_graph")();
        object srn = import(kSrn).attr("seq_recon_net");
        // The descriptor is rebuilt by hand and equals the one generated for symbols [5, 3].
        nb::list descr;
        descr.append(nb::make_tuple("discrete", 5));
        descr.append(nb::make_tuple("discrete", 3));
        object net = srn(10, descr, "verbose"_a = 0, "l2_weight"_a = 0.001);
        auto [model2, graph2] =
            unpack<2>(net.attr("get_model_graph")("predict", "num_layers"_a = 1, "cell_size"_a = 10));
        object mdlfn = t.checkpointpath.attr("__add__")(nb::str("-1"));
        // The graph context is entered by hand. It is exited on both paths, so the default graph
        // is restored even when load throws.
        object ctx = graph2.attr("as_default")();
        ctx.attr("__enter__")();
        try {
            model2.attr("load")(mdlfn);
        } catch (...) {
            ctx.attr("__exit__")(none(), none(), none());
            throw;
        }
        ctx.attr("__exit__")(none(), none(), none());
        object pred = model2.attr("predict")(t.model_feed);
        // The prediction must have the shape of the feed arrays joined along the last axis; for
        // one-hot segments of widths 5 and 3, that last axis would be 8.
        object joined = g["np"].attr("concatenate")(t.feed, "axis"_a = -1);
        // An assertion without a message, skipped under the optimisation flag.
        if (to_int64(import("sys").attr("flags").attr("optimize")) == 0 &&
            !eq(pred.attr("shape"), joined.attr("shape"))) {
            // A bare AssertionError, which unittest records as a failure of this check.
            PyErr_SetNone(PyExc_AssertionError);
            throw nb::python_error();
        }
    });
}

}  // namespace

KVX_MODULE(test_seq_recon_net,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "test_seq_recon_net") {
    Globals g(m);
    set_attr(m, "__doc__", nb::str("Unit tests of the TensorFlow autoencoder embedder."));
    // These imports bind names in the module namespace, which `g` reads later (for example g["np"]
    // and g["deepcopy"]).
    import_from(m, "unittest", {"TestCase"});
    import_as(m, "numpy", "np");
    import_from(m, "copy", {"deepcopy"});
    // The class derives from unittest's TestCase; unittest discovers the methods whose names start
    // with "test_".
    Class c(m, "TestSeq_recon_net", {g["TestCase"]});
    c.def("_generate_mock_data", {arg("batch_size"), arg("inp_seq_len"), arg("inp_symbols")},
          [g](handle self, handle b, handle n, handle s) { return generate_mock_data(g, self, b, n, s); },
          "Generate the unit test data.\n\n"
          "Parameters\n----------\nbatch_size : int\ninp_seq_len : int\n"
          "inp_symbols : int or list of int\n    Symbol count of each segment.\n");
    c.def("test_fit", {}, [](handle self) { test_fit(self); });
    c.def("test_fit_and_load_and_predict", {},
          [g](handle self) { test_fit_and_load_and_predict(g, self); });
    c.def("test_get_model_graph", {}, [](handle self) { test_get_model_graph(self); });
    c.finish();
}
