// The sequence autoencoder of the incident-alert pipeline: an LSTM
// encoder-decoder over windows of one-hot encoded alerts, built as a
// TensorFlow version-1 graph and wrapped in the layer library's model wrapper.
// Loading the module loads the layer library and TensorFlow (with legacy
// Keras), sets TensorFlow's version-1 logging to ERROR and registers the
// graph-collection keys the model fills.
#include "seq_recon_net_parts.hpp"

#include <cmath>

using namespace kvx;
using namespace nb::literals;
using srn::check;

namespace {

// Builds the Python extension module for a sequence autoencoder. Loading it imports TensorFlow,
// the layer library and numpy, sets TensorFlow's version-1 logging to ERROR, and adds four
// graph-collection key names to GraphKeys. It then defines a module-level `rnn_decoder` and the
// class `seq_recon_net`. The constructor stores the configuration that `get_model_graph` later
// reads from the instance. Most members forward to `srn::` functions; the one-hot feed builder and
// the variance loop function are implemented here, and two loss functions are module functions
// attached to the class as static methods.
const char *const kDoc = "Main class for encoder-decoder regressor";

// Stores the constructor's arguments as instance attributes. An unset or falsy `seq2seq_model`
// becomes "basic_rnn" and must appear in AVAILABLE_MODELS, and `out_seq_len` defaults to
// `in_seq_len`. `out_seq_dim` and `dec_inp_dim` both start as None.
void init(const Globals &g, handle self, handle in_seq_len, handle input_descr,
          handle seq2seq_model, handle verbose, handle name, handle data_dir, handle go_value,
          handle l2_weight, handle num_att_heads, handle att_look_at_all_layers,
          handle nll_variance_mode, handle hidden_state_ae_layers, handle out_seq_len) {
    object model = truthy(seq2seq_model) ? nb::borrow(seq2seq_model) : object(nb::str("basic_rnn"));
    set_attr(self, "seq2seq_model", model);
    // PySequence_Contains returns 1, 0 or -1 on error, so comparing with 1 makes a failed lookup
    // fail the check as well.
    check(PySequence_Contains(self.attr("AVAILABLE_MODELS").ptr(), model.ptr()) == 1);
    set_attr(self, "in_seq_len", in_seq_len);
    set_attr(self, "out_seq_len", is_none(out_seq_len) ? self.attr("in_seq_len")
                                                       : nb::borrow(out_seq_len));
    set_attr(self, "out_seq_dim", none());
    set_attr(self, "dec_inp_dim", self.attr("out_seq_dim"));
    // None, False and 0 are all stored as the integer 0.
    set_attr(self, "verbose", truthy(verbose) ? nb::borrow(verbose) : py_int(0));
    set_attr(self, "input_descr", input_descr);
    check(is_list(input_descr) && length(input_descr) > 0);
    set_attr(self, "model_instance", none());
    set_attr(self, "name", name);
    set_attr(self, "data_dir", data_dir);
    set_attr(self, "go_value", go_value);
    set_attr(self, "initializer", none());
    object weight = none();
    if (!is_none(l2_weight))
        weight = PyFloat_Check(l2_weight.ptr()) ? nb::borrow(l2_weight)
                                                : builtin("float")(l2_weight);
    set_attr(self, "l2_weight", weight);
    object regularizer = none();
    // None, 0.0 and negative weights build no regularizer. Otherwise the Keras coefficient is half
    // the weight: l2_weight 0.01 gives l2(l=0.005).
    if (truthy(weight) && nb::cast<double>(weight) > 0.0)
        regularizer = g["keras_regularizers"].attr("l2")("l"_a = 0.5 * nb::cast<double>(weight));
    set_attr(self, "regularizer", regularizer);
    set_attr(self, "graph", none());
    set_attr(self, "num_att_heads", num_att_heads);
    set_attr(self, "att_look_at_all_layers", att_look_at_all_layers);
    set_attr(self, "nll_variance_mode", nll_variance_mode);
    set_attr(self, "hidden_state_ae", hidden_state_ae_layers);
    // Differing lengths are allowed, but the warning appears only in verbose mode.
    if (truthy(self.attr("verbose")) && !eq(self.attr("in_seq_len"), self.attr("out_seq_len")))
        print({nb::str("WARN: AE re-configured for prediction!")});
}

// One-hot feeds: one float64 array [rows, steps, cardinality] per segment.
object create_input_feed_list(const Globals &g, handle input_descr, handle X) {
    // Builds one feed per entry of `input_descr`, in order. For X of shape (100, 20, 2) with descr
    // [("discrete", 5), ("discrete", 3)], the result is arrays of shape (100, 20, 5) and (100, 20,
    // 3).
    object np = g["np"];
    object shape = X.attr("shape");
    // The last axis of X must hold exactly one column per descriptor entry.
    check(eq(item(shape, -1), py_int(length(input_descr))));
    object slice_all = builtin("slice")(none());
    nb::list feeds;
    Py_ssize_t c = 0;
    for (handle entry : input_descr) {
        auto [kind, card] = unpack<2>(entry);
        // X[..., c] takes segment c, giving a [rows, steps] array.
        object x = item(X, nb::make_tuple(nb::borrow(Py_Ellipsis), py_int(c)));
        if (!eq(kind, g["DISCRETE_KEYWORD"]))
            raise(RuntimeError(), "ERROR: unsupported keyword in inp_def (" + to_str(kind) + ")");
        object xshape = x.attr("shape");
        object rows = item(xshape, 0), steps = item(xshape, 1);
        object onehot = np.attr("zeros")(nb::make_tuple(rows, steps, card),
                                         "dtype"_a = np.attr("float64"));
        object row_index = np.attr("arange")(rows);
        int64_t n_steps = to_int64(steps), cardinality = to_int64(card);
        for (int64_t t = 0; t < n_steps; ++t) {
            object column = item(x, nb::make_tuple(slice_all, py_int(t)));
            // A symbol is its value truncated toward zero (2.9 is 2, -0.5 is 0),
            // which must lie in the vocabulary. The check runs on the truncated
            // floats, so NaN, infinities and values beyond any integer type are
            // refused, never cast into the vocabulary.
            object values = np.attr("asarray")(column, "dtype"_a = np.attr("float64"));
            object whole = np.attr("trunc")(values);
            // With zero rows numpy's min raises ValueError, so an empty X fails here rather than
            // returning empty feeds.
            double lo = nb::cast<double>(whole.attr("min")());
            double hi = nb::cast<double>(whole.attr("max")());
            // Comparisons with NaN are false, so the negated test also rejects NaN. Cardinality 5
            // accepts truncated values 0 to 4, and a hi of 5.0 fails.
            if (!(lo >= 0 && hi < (double)cardinality)) {
                auto text = [](double v) {
                    object f = nb::float_(v);
                    // Finite bounds are printed as integers; NaN and infinities are printed with
                    // repr, since `int` cannot convert them.
                    return to_str(std::isfinite(v) ? builtin("int")(f) : builtin("repr")(f));
                };
                raise(RuntimeError(), "ERROR: interpreting input data segment " +
                                          std::to_string(c) + " as discrete symbol seq.(range=[" +
                                          text(lo) + "," + text(hi) + "] but vocab is [0," +
                                          std::to_string(cardinality - 1) + "])");
            }
            object symbols = whole.attr("astype")(np.attr("int64"));
            // Pairing `row_index` with `symbols` sets exactly one 1.0 per row at step t, at that
            // row's symbol.
            set_item(onehot, nb::make_tuple(row_index, py_int(t), symbols), nb::float_(1.0));
        }
        feeds.append(onehot);
        ++c;
    }
    return feeds;
}

object direct_loop_function_with_variances(handle prev) {
    // The last axis must have even width w, and the result keeps its first w/2 channels. For w = 8
    // that is prev[..., :4].
    int64_t w = to_int64(item(prev.attr("shape"), -1));
    check(w % 2 == 0);
    return item(prev, nb::make_tuple(nb::borrow(Py_Ellipsis),
                                     builtin("slice")(none(), py_int(w / 2))));
}

}  // namespace

KVX_MODULE(seq_recon_net,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "seq_recon_net") {
    Globals g(m);
    // The layer library and the stacked cell live beside this module and are
    // imported by bare name (the pipeline package puts its directory on the path).
    import_as(m, "tflearn", "tflearn");
    // Later code reads the version-1 API through `g["tf"].compat.v1`.
    import_as(m, "tensorflow", "tf");
    object v1 = g["tf"].attr("compat").attr("v1");
    v1.attr("logging").attr("set_verbosity")(v1.attr("logging").attr("ERROR"));
    import_as(m, "copy", "copy");
    import_as(m, "numpy", "np");
    // Version-1 cells come from legacy Keras whatever Keras TensorFlow exposes.
    import_as(m, "tf_keras.src.layers.rnn.legacy_cells", "rnn_cell");
    import_as(m, "tensorflow.python.ops.rnn", "rnn");
    import_as(m, "tf_keras.regularizers", "keras_regularizers");
    import_as(m, "inspect", "inspect");
    import_as(m, "modified_multi_rnn", "altrnn");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    object inspect = g["inspect"];
    // `getargspec` is removed in newer Pythons, so `getfullargspec` is taken whenever it exists.
    g.set("getargspec", has_attr(inspect, "getfullargspec") ? inspect.attr("getfullargspec")
                                                            : inspect.attr("getargspec"));
    g.set("DISCRETE_KEYWORD", nb::str("discrete"));
    object keys = v1.attr("GraphKeys");
    // The collection keys are attached to TensorFlow's GraphKeys class, so they can be looked up
    // there by name.
    set_attr(keys, "ATTENTION_MASKS", nb::str("attention_masks"));
    set_attr(keys, "WHITEBOX_FEATURES", nb::str("whitebox_features"));
    set_attr(keys, "HIDDEN_STATE", nb::str("hidden_state"));
    set_attr(keys, "BOTTLENECK_FEATURES", nb::str("bottleneck_features"));

    // The defaults give no projection, no loop function, fusion from step 0 and verbose output.
    def(m, "rnn_decoder",
        {arg("decoder_inputs"), arg("initial_state"), arg("cell"), arg_none("projection_dim"),
         arg_none("loop_function"), arg("use_previous_from_t", 0), arg_none("loop_fuse_range"),
         arg_none("scope"), arg("verbose", true)},
        [g](handle inputs, handle state, handle cell, handle proj, handle loop, handle from_t,
            handle fuse, handle scope, handle verbose) {
            return srn::rnn_decoder(g, inputs, state, cell, proj, loop, from_t, fuse, scope,
                                    verbose);
        },
        "Unroll a recurrent decoder over the slots of ``decoder_inputs``.\n\n"
        "Returns\n-------\ntuple\n    (outputs, states), one entry per slot.\n");

    std::string mod = PyModule_GetName(m.ptr());
    // The two losses are standalone functions so they can serve as the default `loss_function`
    // arguments of `_seq_loss_by_example` and `_seq_loss_with_variance_by_example`. They are then
    // attached to the class as static methods. The module name set on each comes from the module
    // object.
    object mse = make_function("_mean_square_loss", "seq_recon_net._mean_square_loss", mod,
                               {arg("targets"), arg("preds")},
                               body([g](handle t, handle p) { return srn::mean_square_loss(g, t, p); },
                                    2, "_mean_square_loss"));
    object ll = make_function(
        "_mean_loglikelihood_loss", "seq_recon_net._mean_loglikelihood_loss", mod,
        {arg("targets"), arg("preds"), arg("lvariance")},
        body([g](handle t, handle p, handle lv) { return srn::mean_loglikelihood_loss(g, t, p, lv); },
             3, "_mean_loglikelihood_loss"));

    // The class derives from `object` and uses kDoc as its docstring.
    Class c(m, "seq_recon_net", {builtin("object")}, kDoc);
    nb::list models;
    for (const char *name : {"basic_rnn", "attention_rnn", "basic_rnn_with_variances",
                             "basic_rnn_with_vardropout"})
        models.append(nb::str(name));
    // The constructor checks the chosen model against this list.
    c.constant("AVAILABLE_MODELS", models);
    c.def("__init__",
          {arg("in_seq_len"), arg("input_descr"), arg_none("seq2seq_model"), arg_none("verbose"),
           arg_none("name"), arg_none("data_dir"), arg("go_value", -1), arg_none("l2_weight"),
           arg("num_att_heads", 1), arg("att_look_at_all_layers", false),
           arg("nll_variance_mode", 0), arg_none("hidden_state_ae_layers"),
           arg_none("out_seq_len")},
          [g](handle self, handle in_len, handle descr, handle model, handle verbose, handle name,
              handle data_dir, handle go, handle l2, handle heads, handle all_layers,
              handle nll, handle hidden, handle out_len) {
              init(g, self, in_len, descr, model, verbose, name, data_dir, go, l2, heads,
                   all_layers, nll, hidden, out_len);
          });
    c.constant("_mean_square_loss", builtin("staticmethod")(mse));
    c.staticmethod("_cross_entropy", {arg("targets"), arg("preds")},
                   [g](handle t, handle p) { return srn::cross_entropy(g, t, p); });
    c.constant("_mean_loglikelihood_loss", builtin("staticmethod")(ll));
    // `lvariance` is accepted and ignored, which keeps this signature interchangeable with
    // `_mean_loglikelihood_loss`.
    c.staticmethod("_mean_loglikelihood_loss_no_variance",
                   {arg("targets"), arg("preds"), arg("lvariance")},
                   [g](handle t, handle p, handle) {
                       return srn::mean_loglikelihood_loss_no_variance(g, t, p);
                   });
    c.staticmethod("_seq_loss_by_example",
                   {arg("logits"), arg("targets"), arg("average_across_timesteps", true),
                    arg("loss_function", mse), arg_none("name"), arg("normfactor", 1.0)},
                   [g](handle l, handle t, handle avg, handle fn, handle name, handle nf) {
                       return srn::seq_loss_by_example(g, l, t, avg, fn, name, nf);
                   });
    c.staticmethod("_seq_loss_with_variance_by_example",
                   {arg("logits"), arg("targets"), arg("average_across_timesteps", true),
                    arg("loss_function", ll), arg_none("name")},
                   [g](handle l, handle t, handle avg, handle fn, handle name) {
                       return srn::seq_loss_with_variance_by_example(g, l, t, avg, fn, name);
                   });
    // Returns `prev` unchanged; the second argument exists only to fit the loop-function
    // signature.
    c.staticmethod("_direct_loop_function", {arg("prev"), arg("_")},
                   [](handle prev, handle) { return nb::borrow(prev); });
    c.staticmethod("_direct_loop_function_with_variances", {arg("prev"), arg("_")},
                   [](handle prev, handle) { return direct_loop_function_with_variances(prev); });
    c.def("_sequence_loss", {arg("y_pred"), arg("y_true")},
          [g](handle self, handle p, handle t) { return srn::sequence_loss(g, self, p, t); });
    c.def("_sequence_ae_loss_ce", {arg("y_pred"), arg("y_true")},
          [g](handle self, handle p, handle t) { return srn::sequence_ae_loss_ce(g, self, p, t); });
    c.def("_sequence_loss_with_variances", {arg("y_pred"), arg("y_true")},
          [g](handle self, handle p, handle t) {
              return srn::sequence_loss_with_variances(g, self, p, t);
          });
    c.staticmethod("rectify_tf2_tflearn_issues", {},
                   [g]() { srn::rectify_tf2_tflearn_issues(g); },
                   "Replace lazily evaluated entries of the default graph's regularisation "
                   "losses by their tensors, in place.");
    c.staticmethod("create_input_feed_list", {arg("input_descr"), arg("X")},
                   [g](handle descr, handle X) { return create_input_feed_list(g, descr, X); },
                   "Turn a symbol array [rows, steps, segments] into one-hot feeds.\n\n"
                   "Parameters\n----------\ninput_descr : list\n    (kind, cardinality) per "
                   "segment.\nX : array\n    Whole-number symbols.\n\nReturns\n-------\nlist\n"
                   "    One float64 array [rows, steps, cardinality] per segment.\n\n"
                   "Raises\n------\nRuntimeError\n    Unsupported kind, or a symbol that is not "
                   "a whole number inside the vocabulary.\n");
    c.def("get_model_graph",
          {arg("mode", "train"), arg("num_layers", 1), arg("cell_size", 32),
           arg("cell_type", "BasicLSTMCell"), arg("learning_rate", 0.0001),
           arg("tensorboard_verbose", 0), arg("tensorboard_dir", "/tmp/tensorboard_log"),
           arg_none("checkpoint_path"), arg("max_checkpoints", 0), arg("use_previous_from_t", 0),
           arg_none("dec_fuse_previous_from_to"), arg("input_keep_prob", 1.0),
           arg("output_keep_prob", 1.0), arg("state_keep_prob", 1.0),
           arg("apply_encoder_dropout", false)},
          [g](handle self, handle mode, handle layers, handle size, handle type, handle rate,
              handle tb_verbose, handle tb_dir, handle ckpt, handle max_ckpt, handle from_t,
              handle fuse, handle keep_in, handle keep_out, handle keep_state,
              handle enc_dropout) {
              // Aggregate initialization is positional, so this order must follow the field order
              // of `srn::GraphOptions`. Note that here output comes before state, unlike the
              // argument list.
              srn::GraphOptions o{nb::borrow(mode),     nb::borrow(layers),  nb::borrow(size),
                                  nb::borrow(type),     nb::borrow(rate),    nb::borrow(tb_verbose),
                                  nb::borrow(tb_dir),   nb::borrow(ckpt),    nb::borrow(max_ckpt),
                                  nb::borrow(from_t),   nb::borrow(fuse),
                                  nb::borrow(keep_in),  nb::borrow(keep_out),
                                  nb::borrow(keep_state), nb::borrow(enc_dropout)};
              return srn::get_model_graph(g, self, o);
          },
          "Build the autoencoder graph and its model wrapper.\n\n"
          "No dropout is built: the keep probabilities and ``apply_encoder_dropout`` are "
          "accepted and left unused (a value other than the default warns; the graph is the "
          "same).\n\n"
          "Returns\n-------\ntuple\n    (model wrapper, tf.Graph).\n");
    // Runs after every member has been defined on `c`.
    c.finish();
}
