// The static embedding service: one bottleneck embedding of the trained
// static autoencoder per alert of a JSON alert list. Alerts are encoded with
// feature version v4 of the alert feature encoder; the graph is built and
// the weights restored once, in the constructor. Loading the module loads
// TensorFlow, switches it to version-1 behaviour and sets its logging to
// ERROR.
#include <kvx/runtime.hpp>

#include <string>

using namespace kvx;
using namespace nb::literals;

namespace {

// Dotted prefix of the pipeline package. The module body appends a module name to it, e.g.
// kPipeline + "flat_recon_graph", so it must keep its trailing dot.
const char *const kPipeline =
    "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.";

void init(const Globals &g, handle self, handle modelfn, handle layer_sizes, handle dropout_prob,
          handle l2_weight, handle dicts_fn, handle fea_descr, handle verbose,
          handle encoder_version, handle timefield, handle idfield, handle allow_pickle) {
    // Both functions kept below are taken from the encoder class itself, not from an instance, and
    // json_to_vec passes them the dictionaries explicitly as master_dict.
    object encoder_cls = g["app_adapter_halyard_features"].attr("appAdapterHalyardFeatures");
    set_attr(self, "layer_sizes", layer_sizes);
    set_attr(self, "l2_weight", l2_weight);
    set_attr(self, "modelfn", modelfn);
    set_attr(self, "X_descr", fea_descr);
    set_attr(self, "dicts_fn", dicts_fn);
    set_attr(self, "dropout_prob", dropout_prob);
    set_attr(self, "dicts", none());
    set_attr(self, "tokenize_func", encoder_cls.attr("my_tokenize"));
    set_attr(self, "verbose", verbose);
    set_attr(self, "timefield", timefield);
    set_attr(self, "idfield", idfield);
    set_attr(self, "encoder_version", encoder_version);
    set_attr(self, "static_encoder_func", encoder_cls.attr("encode_one_halyard_alert_v4"));
    set_attr(self, "DNNmodel", none());
    set_attr(self, "graph", none());
    // encoder_version only matters for this warning. With the defaults (verbose true, "v2") the
    // warning is printed, and no code in this file reads the stored value.
    bool talk = truthy(verbose);
    // Alerts are always encoded with feature version v4.
    if (talk && !eq(encoder_version, nb::str("v4"))) {
        std::string line = "WARN: encoder_version " + to_str(encoder_version) +
                           " ignored; alerts are encoded with feature version v4";
        print({nb::str(line.c_str())});
    }

    // The dictionaries file is read as JSON by the encoder; a file in the
    // older pickled form (a name not ending in "json") only with allow_pickle,
    // and then as plain data.
    object encoder = encoder_cls("feature_version"_a = "v4", "verbose"_a = false);
    encoder.attr("load")(dicts_fn, "allow_pickle"_a = allow_pickle);
    // The encoder instance is dropped after this. Only its parameters survive, as self.dicts, and
    // they are the master_dict of every later encode call.
    set_attr(self, "dicts", encoder.attr("get_encoder_params")());
    if (talk) print({nb::str("INFO: Read dictionaries from ") + nb::str(builtin("str")(dicts_fn))});

    // The graph is rebuilt from the model's own descriptor with the CE loss and its tensorboard
    // and checkpoint paths pointing at /dev/null. get_model_graph returns the model and the graph
    // it lives in.
    object ae = g["static_autoencoder_oh"](fea_descr);
    auto [model, graph] = unpack<2>(ae.attr("get_model_graph")(
        layer_sizes, "dropoutp"_a = dropout_prob, "tensorboard_dir"_a = "/dev/null",
        "checkpoint_path"_a = "/dev/null", "which_loss"_a = "CE"));
    set_attr(self, "DNNmodel", model);
    set_attr(self, "graph", graph);
    // Weights are restored with this graph as default, so the load resolves against the variables
    // just built. The INFO line here prints whether or not verbose is set.
    within(graph.attr("as_default")(), [&]() -> object {
        print({nb::str("INFO: loading model from ") + nb::str(builtin("str")(modelfn))});
        return model.attr("load")(modelfn);
    });
}

// Same number of entries, and the same kind and cardinality entry by entry.
bool same_descriptor(handle a, handle b) {
    if (length(a) != length(b)) return false;
    // b is advanced in step with a, and the length check above guarantees next never runs past its
    // end. Each entry is unpacked as a (kind, cardinality) pair.
    object it = builtin("iter")(b);
    for (handle x : a) {
        object y = builtin("next")(it);
        auto [kx, cx] = unpack<2>(x);
        auto [ky, cy] = unpack<2>(y);
        if (!eq(kx, ky) || !eq(cx, cy)) return false;
    }
    return true;
}

// Encodes every alert into a feature vector. The first loop only looks up
// alert[timefield]["epoch_time"] for each alert, so a missing field raises KeyError before any
// encoding starts. An empty list raises IndexError at item(json_input, 0).
object json_to_vec(handle self, handle json_input) {
    object timefield = self.attr("timefield"), idfield = self.attr("idfield");
    for (handle alert : json_input) item(item(alert, timefield), "epoch_time");
    object encode = self.attr("static_encoder_func");
    object dicts = self.attr("dicts"), tokenize = self.attr("tokenize_func");
    object first = item(json_input, 0);
    // The first alert is encoded an extra time with generate_descr to obtain the encoder's
    // descriptor, which must match X_descr before the encoding loop runs.
    auto [vec0, descr] = unpack<2>(encode(first, "master_dict"_a = dicts,
                                          "text_preproc_fct"_a = tokenize,
                                          "generate_descr"_a = true));
    // Checked whatever the interpreter's optimisation level.
    if (!same_descriptor(descr, self.attr("X_descr")))
        raise(nb::handle(PyExc_AssertionError), "ERROR: feature encoder discrepancy?");
    nb::list vecs, info, timeids;
    Py_ssize_t c = 0;
    for (handle alert : json_input) {
        vecs.append(encode(alert, "master_dict"_a = dicts, "text_preproc_fct"_a = tokenize,
                           "generate_descr"_a = false));
        // info keeps the whole time object, not just its epoch_time. timeids are plain positions,
        // e.g. three alerts give [0, 1, 2].
        info.append(nb::make_tuple(item(alert, idfield), item(alert, timefield)));
        timeids.append(py_int(c++));
    }
    return nb::make_tuple(vecs, info, timeids);
}

// Splits a batch of feature vectors into the model's input list according to X_descr;
// get_embeddings passes the result to _get_embeddings.
object get_feed(const Globals &g, handle self, handle fea_vec) {
    return g["static_autoencoder_oh"].attr("create_input_feed_list")(self.attr("X_descr"),
                                                                     fea_vec);
}

// Row-wise softmax of the model's predictions over the last axis. E.g. a row [1000, 1001] shifts
// to [-1, 0], exponentiates to about [0.368, 1] and normalises to about [0.269, 0.731].
object get_output_probs(const Globals &g, handle self, handle X_feed) {
    object np = g["np"];
    object p = np.attr("asarray")(self.attr("DNNmodel").attr("predict")(X_feed));
    // Shifting by the row maximum keeps exp from overflowing.
    p = np.attr("exp")(p - np.attr("max")(p, "axis"_a = -1, "keepdims"_a = true));
    return p / np.attr("sum")(p, "axis"_a = -1, "keepdims"_a = true);
}

// Runs the session on the BOTTLENECK collection inside the model's graph, feeding X_feed to
// model.inputs. session.run returns one value per collection entry, and the first one is the
// embedding batch.
object get_embeddings_raw(const Globals &g, handle self, handle X_feed) {
    object tf = g["tf"];
    object model = self.attr("DNNmodel");
    return within(self.attr("graph").attr("as_default")(), [&]() -> object {
        object feed = g["tflearn"].attr("utils").attr("feed_dict_builder")(
            X_feed, none(), model.attr("inputs"), none());
        object fetch = tf.attr("get_collection")(tf.attr("GraphKeys").attr("BOTTLENECK"));
        return item(model.attr("session").attr("run")(fetch, "feed_dict"_a = feed), 0);
    });
}

// Full path: _json_to_vec, np.array, _get_feed, then _get_embeddings. Each step is looked up on
// self, so a method replaced on the class or instance takes part.
object get_embeddings(const Globals &g, handle self, handle json_inp) {
    object np = g["np"];
    auto [vecs, info, timeids] = unpack<3>(self.attr("_json_to_vec")(json_inp));
    object X = np.attr("array")(vecs);
    object feed = self.attr("_get_feed")(X);
    // An n-by-2 object array filled cell by cell, so each id and each time object is stored whole
    // as a single element.
    object info_arr = np.attr("empty")(nb::make_tuple(length(info), 2), "dtype"_a = builtin("object"));
    Py_ssize_t i = 0;
    for (handle pair : info) {
        auto [id, t] = unpack<2>(pair);
        set_item(info_arr, nb::make_tuple(i, 0), id);
        set_item(info_arr, nb::make_tuple(i, 1), t);
        ++i;
    }
    return nb::make_tuple(self.attr("_get_embeddings")(feed), info_arr, timeids);
}

}  // namespace

KVX_MODULE(live_flat_recon_service,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "live_flat_recon_service") {
    Globals g(m);
    std::string pkg = kPipeline;
    // The layer library (bare import) loads TensorFlow with legacy Keras.
    import_as(m, "tflearn", "tflearn");
    // Importing the submodule makes it reachable as tflearn.utils, which get_embeddings_raw uses;
    // the temporary module name is then removed again.
    import_as(m, "tflearn.utils", "_tflearn_utils");
    del_attr(m, "_tflearn_utils");
    // tf is the compat.v1 API, so get_collection and GraphKeys in get_embeddings_raw are the v1
    // versions.
    import_as(m, "tensorflow._api.v2.compat.v1", "tf");
    object tf = g["tf"];
    tf.attr("disable_v2_behavior")();
    object logging = tf.attr("compat").attr("v1").attr("logging");
    logging.attr("set_verbosity")(logging.attr("ERROR"));
    // Each pipeline module path is kPipeline plus its name. The Globals lookups in this file
    // resolve the names bound here: static_autoencoder_oh, app_adapter_halyard_features and np.
    import_from(m, (pkg + "seq_recon_net").c_str(), {"seq_recon_net"});
    import_from(m, (pkg + "flat_recon_graph").c_str(), {"static_autoencoder_oh"});
    import_as(m, (pkg + "shared_bits").c_str(), "shared_bits");
    import_as(m, (pkg + "app_adapter_halyard_features").c_str(), "app_adapter_halyard_features");
    import_as(m, "numpy", "np");

    Class c(m, "RuntimeStaticAEServer", {builtin("object")},
            "In-process service: one bottleneck embedding per alert.\n\n"
            "Parameters\n----------\nmodelfn : str\n    Checkpoint of the trained static "
            "autoencoder.\nlayer_sizes : list of int\n    Hidden layer sizes; the smallest is "
            "the embedding width.\ndropout_prob : float or None\n    Dropout of the trained "
            "graph.\nl2_weight : float\n    Stored; has no effect on embeddings.\ndicts_fn : str\n"
            "    Encoder dictionaries file (JSON).\nfea_descr : list\n    Feature descriptor of "
            "the trained model.\nverbose : bool\nencoder_version : str\n    Stored; alerts are "
            "always encoded with feature version v4.\ntimefield, idfield : str\n    Keys of an "
            "alert's time object and identifier.\nallow_pickle : bool, default=False\n    Also "
            "read a dictionaries file in the older pickled form (a name not ending\n    in "
            "\"json\"); only plain data (mappings, lists, texts, numbers) is read from it.\n");
    // The defaults are verbose true and encoder_version "v2", so a default construction prints the
    // v4 warning; allow_pickle defaults to false.
    c.def("__init__",
          {arg("modelfn"), arg("layer_sizes"), arg("dropout_prob"), arg("l2_weight"),
           arg("dicts_fn"), arg("fea_descr"), arg("verbose", true), arg("encoder_version", "v2"),
           arg("timefield", "updateTime"), arg("idfield", "id"), arg("allow_pickle", false)},
          [g](handle self, handle mf, handle ls, handle dp, handle l2, handle dfn, handle descr,
              handle verbose, handle ev, handle tfield, handle idf, handle allow) {
              // The lambda passes its handles positionally, so their order must follow init's
              // parameter list.
              init(g, self, mf, ls, dp, l2, dfn, descr, verbose, ev, tfield, idf, allow);
          });
    c.def("_json_to_vec", {arg("json_input")},
          [](handle self, handle j) { return json_to_vec(self, j); });
    c.def("_get_feed", {arg("fea_vec")},
          [g](handle self, handle v) { return get_feed(g, self, v); });
    c.def("_get_output_probs", {arg("X_feed")},
          [g](handle self, handle f) { return get_output_probs(g, self, f); });
    c.def("_get_embeddings", {arg("X_feed")},
          [g](handle self, handle f) { return get_embeddings_raw(g, self, f); });
    c.def("get_embeddings", {arg("json_inp")},
          [g](handle self, handle j) { return get_embeddings(g, self, j); },
          "Embed a list of alerts, in the order given.\n\n"
          "Parameters\n----------\njson_inp : list of dict\n    Alert objects.\n\nReturns\n"
          "-------\ntuple\n    (float32 embeddings [n, w], object array [n, 2] of (id, time "
          "object), list of positions 0..n-1).\n\nRaises\n------\nAssertionError\n    The "
          "encoder's descriptor differs from the model's.\nKeyError\n    An alert without its "
          "time object, \"epoch_time\" or identifier.\nIndexError\n    An empty list.\n");
    c.finish();
}
