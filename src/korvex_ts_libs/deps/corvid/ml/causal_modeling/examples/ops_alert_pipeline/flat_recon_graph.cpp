// TensorFlow graph of a static autoencoder, used only for baseline
// experiments: one encoded alert at a time, its segments one-hot encoded and
// concatenated, a stack of dense layers and a linear reconstruction layer.
// Loading the module loads the layer library and TensorFlow (with legacy
// Keras), switches TensorFlow to version-1 behaviour, sets its logging to
// ERROR and registers the graph-collection key BOTTLENECK.
#include <kvx/runtime.hpp>

using namespace kvx;
using namespace nb::literals;

namespace {

// AssertionError without a message, unless the interpreter runs with -O.
void check(bool ok) {
    // Reads sys.flags.optimize on every failing call, so the check is skipped whenever the
    // interpreter runs with -O or -OO; a passing check returns before the lookup.
    if (ok) return;
    if (to_int64(import("sys").attr("flags").attr("optimize")) > 0) return;
    PyErr_SetNone(PyExc_AssertionError);
    throw python_error();
}

void init(handle self, handle input_descr) {
    // Both attributes are stored before validation, so a failing check still leaves them set on
    // the instance; inputs stays None until get_model_graph builds the concatenated placeholder
    // tensor.
    set_attr(self, "input_descr", input_descr);
    set_attr(self, "inputs", none());
    check(is_list(input_descr) && length(input_descr) > 0);
}

// The second Python argument is ignored: the reconstruction target is always self.inputs, so this
// loss is only usable after build_graph has assigned it.
object mean_square_autoloss(const Globals &g, handle self, handle preds) {
    object tf = g["tf"];
    return within(tf.attr("name_scope")("MeanSquare"), [&] {
        return tf.attr("reduce_mean")(tf.attr("square")(preds - self.attr("inputs")));
    });
}

object cross_entropy(const Globals &g, handle self, handle preds) {
    object tf = g["tf"];
    return within(tf.attr("name_scope")("CE"), [&] {
        // Each segment's one-hot block sums to 1 per row, so dividing by the segment count makes
        // each label row sum to 1 across the concatenated width; with 3 segments every hot entry
        // becomes 1/3.
        object labels = self.attr("inputs") / nb::float_((double)length(self.attr("input_descr")));
        // The softmax runs over the whole concatenated width, not per segment.
        object ce = tf.attr("nn").attr("softmax_cross_entropy_with_logits_v2")(
            "labels"_a = labels, "logits"_a = preds);
        return tf.attr("reduce_mean")(ce);
    });
}

object create_input_feed_list(const Globals &g, handle input_descr, handle X) {
    object np = g["np"];
    object shape = X.attr("shape");
    // F is the column count, used only to check that every described segment has a column; columns
    // past the last described segment are never read.
    int64_t F = to_int64(item(shape, -1));
    object R = item(shape, 0);
    object row_index = np.attr("arange")(R);
    object slice_all = builtin("slice")(none());
    nb::list feeds;
    int64_t p = 0;
    for (handle entry : input_descr) {
        auto [kind, card] = unpack<2>(entry);
        if (!eq(kind, g["DISCRETE_KEYWORD"]))
            raise(RuntimeError(), "ERROR: unsupported keyword in inp_def (" + to_str(kind) + ")");
        // Segment p occupies exactly column p, so q is p+1; with a description of two entries,
        // columns 0 and 1 are read.
        int64_t q = p + 1;
        check(q <= F);
        // Values are cast to int32 before the range check, so fractional symbols are truncated
        // toward zero first.
        object x = item(X, nb::make_tuple(slice_all, py_int(p))).attr("astype")(np.attr("int32"));
        int64_t lo = to_int64(np.attr("min")(x)), hi = to_int64(np.attr("max")(x));
        int64_t cardinality = to_int64(card);
        // The range is checked per segment against its cardinality; e.g. cardinality 3 with a
        // column holding 0..3 fails because 3 is outside [0,2].
        if (lo < 0 || hi >= cardinality)
            raise(RuntimeError(), "ERROR: interpreting input data segment (dims " +
                                      std::to_string(p) + ":" + std::to_string(q) +
                                      ") as discrete symbol seq.(range=" + std::to_string(lo) +
                                      ":" + std::to_string(hi) + ", but vocab is [0," +
                                      std::to_string(cardinality - 1) + "])");
        object onehot = np.attr("zeros")(nb::make_tuple(R, card), "dtype"_a = np.attr("float64"));
        // Paired fancy indexing sets one entry per row, at column x[row]; for X shape (4,2) with
        // cardinalities 3 and 5 the result is arrays of shape (4,3) and (4,5).
        set_item(onehot, nb::make_tuple(row_index, x), nb::float_(1.0));
        feeds.append(onehot);
        p = q;
    }
    return feeds;
}

struct GraphOptions {
    object nhidden, activation, dropoutp, learning_rate, tensorboard_verbose, tensorboard_dir,
        checkpoint_path, max_checkpoints, which_loss;
};

object build_graph(const Globals &g, handle self, const GraphOptions &o) {
    object tf = g["tf"], tflearn = g["tflearn"];
    object keys = tf.attr("GraphKeys");
    object graph = tf.attr("Graph")();
    object model = within(graph.attr("as_default")(), [&]() -> object {
        object loss;
        // The loss is chosen before any tensors are built, so an unknown name raises before
        // placeholders are created; the bound method is handed to regression, which calls it
        // later.
        if (eq(o.which_loss, nb::str("CE")))
            loss = self.attr("_cross_entropy");
        else if (eq(o.which_loss, nb::str("mean_square")))
            loss = self.attr("_mean_square_autoloss");
        else
            raise(ValueError(), "ERROR: unknown loss requested (" + to_str(o.which_loss) + ")");
        nb::list inputs;
        Py_ssize_t j = 0;
        for (handle entry : self.attr("input_descr")) {
            auto [kind, card] = unpack<2>(entry);
            if (!eq(kind, g["DISCRETE_KEYWORD"]))
                raise(RuntimeError(), "This implementation does not allow vector input.");
            // One float32 placeholder per segment, width equal to its cardinality and unbounded
            // rows; feed arrays must follow the same order as the INPUTS collection and
            // create_input_feed_list.
            object ph = tf.attr("placeholder")(tf.attr("float32"),
                                               "shape"_a = nb::make_tuple(none(), card),
                                               "name"_a = "seg" + std::to_string(j) + "_inputoh");
            tf.attr("add_to_collection")(keys.attr("INPUTS"), ph);
            inputs.append(ph);
            ++j;
        }
        // Concatenating on the last axis makes the input width the sum of the cardinalities, e.g.
        // 3 and 5 give 8; the loss methods read this tensor back from self.
        set_attr(self, "inputs", tf.attr("concat")(inputs, "axis"_a = -1));
        // argmin returns the first index of the smallest size, so [64, 16, 16] marks layer 1 as
        // the bottleneck; an empty nhidden makes numpy raise here.
        int64_t b = to_int64(g["np"].attr("argmin")(o.nhidden));
        object net = self.attr("inputs");
        if (!is_none(o.dropoutp))
            net = tflearn.attr("dropout")(net, nb::float_(1.0) - o.dropoutp);
        int64_t k = 0;
        for (handle units : o.nhidden) {
            net = tflearn.attr("fully_connected")(net, units, "activation"_a = o.activation,
                                                  "regularizer"_a = "L2",
                                                  "weight_decay"_a = 0.001);
            // Only the bottleneck layer's output is added to the BOTTLENECK collection, so it can
            // be fetched from the returned graph.
            if (k == b) tf.attr("add_to_collection")(keys.attr("BOTTLENECK"), net);
            ++k;
        }
        object width = item(self.attr("inputs").attr("shape"), -1);
        // The static shape entry may be a dimension object carrying the size in .value rather than
        // a plain integer; both cases end up as the size.
        if (has_attr(width, "value")) width = width.attr("value");
        // The linear output has the same width as the concatenated input, which both losses need
        // for the element-wise or softmax comparison with self.inputs.
        object out = tflearn.attr("fully_connected")(net, width, "activation"_a = "linear");
        object reg = g["regression"](out, "loss"_a = loss, "optimizer"_a = "adam",
                                     "learning_rate"_a = o.learning_rate);
        return tflearn.attr("DNN")(reg, "tensorboard_verbose"_a = o.tensorboard_verbose,
                                   "tensorboard_dir"_a = o.tensorboard_dir,
                                   "checkpoint_path"_a = o.checkpoint_path,
                                   "max_checkpoints"_a = o.max_checkpoints);
    });
    // All ops were created inside graph.as_default, so they belong to this fresh graph rather than
    // the global default one; the caller gets both.
    return nb::make_tuple(model, graph);
}

}  // namespace

KVX_MODULE(flat_recon_graph,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "flat_recon_graph") {
    Globals g(m);
    // The layer library lives beside this module (bare import); it loads
    // TensorFlow with legacy Keras.
    import_as(m, "tflearn", "tflearn");
    import_as(m, "tensorflow._api.v2.compat.v1", "tf");
    object tf = g["tf"];
    // Version-1 behaviour must be in force before any graph is built, since build_graph relies on
    // placeholders and graph collections.
    tf.attr("disable_v2_behavior")();
    object logging = tf.attr("compat").attr("v1").attr("logging");
    logging.attr("set_verbosity")(logging.attr("ERROR"));
    import_as(m, "numpy", "np");
    import_from(m, "tflearn.layers.estimator", {"regression"});
    g.set("DISCRETE_KEYWORD", nb::str("discrete"));
    // BOTTLENECK is attached to GraphKeys so build_graph can use it like a built-in collection
    // key.
    set_attr(tf.attr("GraphKeys"), "BOTTLENECK", nb::str("bottleneck"));

    Class c(m, "static_autoencoder_oh", {builtin("object")}, nullptr);
    c.def("__init__", {arg("input_descr")}, [](handle self, handle d) { init(self, d); });
    c.def("_mean_square_autoloss", {arg("preds"), arg("_")},
          [g](handle self, handle p, handle) { return mean_square_autoloss(g, self, p); });
    c.def("_cross_entropy", {arg("preds"), arg("_")},
          [g](handle self, handle p, handle) { return cross_entropy(g, self, p); });
    c.staticmethod("create_input_feed_list", {arg("input_descr"), arg("X")},
                   [g](handle d, handle X) { return create_input_feed_list(g, d, X); },
                   "Build from X and the input description (a list of tuples) a list that "
                   "TensorFlow placeholders can take.\n\n"
                   "Parameters\n----------\ninput_descr : list\n    (\"discrete\", cardinality) "
                   "per segment.\nX : array [rows, segments]\n    Symbol indices, truncated to "
                   "int32.\n\nReturns\n-------\nlist\n    One float64 one-hot array [rows, "
                   "cardinality] per segment.\n\nRaises\n------\nRuntimeError\n    Unsupported "
                   "kind or a symbol outside the vocabulary.\n");
    c.def("get_model_graph",
          {arg("nhidden"), arg("activation", "tanh"), arg_none("dropoutp"),
           arg("learning_rate", 0.001), arg("tensorboard_verbose", 0),
           arg("tensorboard_dir", "/tmp/tensorboard_log"), arg_none("checkpoint_path"),
           arg("max_checkpoints", 0), arg("which_loss", "CE")},
          [g](handle self, handle nh, handle act, handle drop, handle lr, handle tbv, handle tbd,
              handle ckpt, handle maxc, handle loss) {
              // Borrowing turns the argument handles into owned references held by GraphOptions
              // for the duration of the build.
              GraphOptions o{nb::borrow(nh),  nb::borrow(act),  nb::borrow(drop),
                             nb::borrow(lr),  nb::borrow(tbv),  nb::borrow(tbd),
                             nb::borrow(ckpt), nb::borrow(maxc), nb::borrow(loss)};
              return build_graph(g, self, o);
          },
          "Generate the TensorFlow graph of a multi-layer-perceptron autoencoder with one-hot "
          "input encoding.\n\nParameters\n----------\nnhidden : sequence of int\n    Hidden "
          "layer sizes from the input side; the first smallest is the bottleneck.\n"
          "which_loss : {\"CE\", \"mean_square\"}\n    Reconstruction loss.\n\nReturns\n-------\n"
          "tuple\n    (model wrapper, tf.Graph).\n");
    c.finish();
}
