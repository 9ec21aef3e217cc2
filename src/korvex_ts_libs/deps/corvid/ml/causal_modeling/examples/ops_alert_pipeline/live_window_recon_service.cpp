// The windowed embedding service of the incident-alert pipeline: encodes a
// list of alerts, lays them on an equidistant time grid, cuts the grid into
// windows that end at an alert and returns the trained sequence autoencoder's
// final encoder state for every window (or the window's one-hot codes).
#include <kvx/runtime.hpp>

using namespace kvx;
using namespace nb::literals;

namespace {

// Class docstring passed to Class in the module body. The defaults it names
// (att_look_at_all_layers false, go_value -1) match those registered for __init__.
const char *const kDoc =
    "Windowed embedding service over a packaged sequence autoencoder.\n\n"
    "Parameters\n----------\n"
    "modelfn : str\n    Checkpoint base path of the trained model.\n"
    "num_layers, cell_size : int\n    Recurrent layers and cell size of the trained model.\n"
    "seq_length : int\n    Window length in time steps.\n"
    "l2_weight : float\n    L2 penalty used in training.\n"
    "fea_dim : int\n    Number of feature segments.\n"
    "fea_descr : list\n    The model's feature descriptor, one [kind, cardinality] per "
    "segment.\n"
    "dicts_fn : str\n    Path of the alert encoder's dictionaries file.\n"
    "time_resolution : int\n    Duration of one time step in seconds.\n"
    "timefield : str\n    Alert field holding the time object (with \"epoch_time\").\n"
    "timeparsestr : str\n    Kept as an attribute.\n"
    "verbose : bool\n    Print progress lines.\n"
    "encoder_version : str\n    Feature version of the alert encoder.\n"
    "att_look_at_all_layers : bool, default False\n    Whether the model was trained with "
    "every layer's outputs feeding the decoder (several layers only).\n"
    "hidden_state_ae_layers : list of int, optional\n    Layer sizes of the state compressor "
    "the model was trained with.\n"
    "go_value : float, default -1\n    The value that started off the decoder in training.\n"
    "\nThe last three rebuild the graph the model was trained with; a package records them "
    "in \"config.json\" when they are not the defaults.\n";

// Runs `fn` with `graph` as TensorFlow's default graph.
template <typename F>
object in_graph(handle graph, F &&fn) {
    // The context is entered and exited by hand, so any C++ exception from fn, including a Python
    // error raised through it, still closes the context. __exit__ runs on both paths with no
    // exception details, and the exception is then rethrown.
    object ctx = graph.attr("as_default")();
    ctx.attr("__enter__")();
    object result;
    try {
        result = fn();
    } catch (...) {
        ctx.attr("__exit__")(none(), none(), none());
        throw;
    }
    ctx.attr("__exit__")(none(), none(), none());
    return result;
}

// Backs __init__: it stores every argument and keeps an alert encoder of the requested feature
// version, loaded from dicts_fn. It then rebuilds the sequence autoencoder graph in predict mode
// and restores modelfn's weights into it.
void init(const Globals &g, handle self, handle modelfn, handle num_layers, handle cell_size,
          handle seq_length, handle l2_weight, handle fea_dim, handle fea_descr, handle dicts_fn,
          handle time_resolution, handle timefield, handle timeparsestr, handle verbose,
          handle encoder_version, handle att_look_at_all_layers, handle hidden_state_ae_layers,
          handle go_value) {
    set_attr(self, "modelfn", modelfn);
    set_attr(self, "num_layers", num_layers);
    set_attr(self, "cell_size", cell_size);
    set_attr(self, "seq_len", seq_length);
    set_attr(self, "l2_weight", l2_weight);
    set_attr(self, "fea_dim", fea_dim);
    set_attr(self, "X_descr", fea_descr);
    set_attr(self, "dicts_fn", dicts_fn);
    set_attr(self, "time_resolution", time_resolution);
    set_attr(self, "timefield", timefield);
    set_attr(self, "timeparsestr", timeparsestr);
    set_attr(self, "verbose", verbose);
    set_attr(self, "encoder_version", encoder_version);
    set_attr(self, "att_look_at_all_layers", att_look_at_all_layers);
    set_attr(self, "hidden_state_ae_layers", hidden_state_ae_layers);
    set_attr(self, "go_value", go_value);
    // Unlike the static service, the encoder here uses encoder_version as given, and load is
    // called without an allow_pickle argument.
    object enc = g["fe"].attr("appAdapterHalyardFeatures")("feature_version"_a = encoder_version,
                                                           "verbose"_a = verbose);
    set_attr(self, "fea_encoder", enc);
    enc.attr("load")(dicts_fn);
    bool talk = truthy(verbose);
    if (talk) print({nb::str("INFO: Feature encoder initialized.")});
    // The graph the model was trained with: the settings that shape its
    // decoder come from the package (their defaults when it does not say).
    object ae = g["seq_recon_net"](seq_length, fea_descr, "seq2seq_model"_a = "basic_rnn",
                                   "l2_weight"_a = l2_weight, "verbose"_a = verbose,
                                   "go_value"_a = go_value,
                                   "att_look_at_all_layers"_a = att_look_at_all_layers,
                                   "hidden_state_ae_layers"_a = hidden_state_ae_layers);
    set_attr(self, "ae", ae);
    // Predict mode with the trained layer count and cell size. The tensorboard and checkpoint
    // paths go to /dev/null, and the result is the model and its graph.
    auto [model, graph] = unpack<2>(ae.attr("get_model_graph")(
        "mode"_a = "predict", "num_layers"_a = num_layers, "cell_size"_a = cell_size,
        "tensorboard_dir"_a = "/dev/null", "checkpoint_path"_a = "/dev/null"));
    set_attr(self, "DNNmodel", model);
    set_attr(self, "graph", graph);
    // Restoring inside the graph's default context ties the loaded weights to the variables just
    // built.
    in_graph(graph, [&]() -> object {
        if (talk) print({nb::str("INFO: loading model from %s").attr("__mod__")(modelfn)});
        model.attr("load")(modelfn);
        return none();
    });
}

// The model needs every encoder segment one symbol wider (the pad code).
void check_descriptors(const Globals &g, handle self, handle enc_descr) {
    object model_descr = self.attr("X_descr");
    // Only cardinalities (index 1) are compared, not kinds. E.g. encoder [[k, 5], [k, 3]] needs
    // model [[k, 6], [k, 4]], and a length mismatch fails before the loop.
    bool ok = length(model_descr) == length(enc_descr);
    for (Py_ssize_t s = 0; ok && s < length(enc_descr); ++s) {
        int64_t c_model = to_int64(item(item(model_descr, (int64_t)s), 1));
        int64_t c_enc = to_int64(item(item(enc_descr, (int64_t)s), 1));
        ok = c_model == c_enc + 1;
    }
    // The ValueError carries both descriptors' repr and the encoder's segment count.
    if (!ok)
        raise_message(g, builtin("ValueError"), "KORVEXTSLIBS0580E",
                      {builtin("repr")(model_descr), builtin("repr")(enc_descr),
                       py_int((int64_t)length(enc_descr))});
}

// Turns alerts into windows: it encodes them, sorts them by epoch_time, aligns the codes on the
// time_resolution grid and windows the grid. It then maps every window step back to an alert id
// and a grid time. Returns (windows, None, step ids, step times), where ids and times have one
// column per window step.
object json_to_vec(const Globals &g, handle self, handle json_input) {
    object np = g["np"];
    auto [codes, ids, enc_descr] = unpack<3>(self.attr("fea_encoder").attr("encode")(
        "alerts"_a = json_input));
    check_descriptors(g, self, enc_descr);
    object timefield = self.attr("timefield");
    nb::list stamps;
    for (handle alert : json_input)
        stamps.append(builtin("float")(item(item(alert, timefield), "epoch_time")));
    // The grid runs forward in time: alerts are taken in time order (ties keep
    // their list order), so a late-listed early alert is neither merged into
    // a wrong grid point nor dropped.
    object order = np.attr("argsort")(np.attr("asarray")(stamps, "dtype"_a = np.attr("float64")),
                                      "kind"_a = "stable");
    // E.g. stamps [30, 10, 10] give order [1, 2, 0]; codes, ids and stamps are all reordered with
    // it so they stay aligned.
    codes = item(np.attr("asarray")(codes), order);
    object id_arr = item(np.attr("asarray")(ids), order);
    nb::list sorted_stamps;
    for (handle i : order) sorted_stamps.append(item(stamps, i));
    nb::list zero_pad_code;
    // Each segment's pad symbol is its encoder cardinality, the value the model's one-wider
    // descriptor (see check_descriptors) leaves room for. E.g. cardinalities [5, 3] give pad code
    // [5, 3].
    for (handle pair : enc_descr) zero_pad_code.append(item(pair, 1));

    object shims = g["causal_feed_shims"];
    object Aligner = shims.attr("timeStampedToTimeEquidistant");
    object Windower = shims.attr("timeEquidistantToWindowed");
    object verbose = self.attr("verbose");
    object seq_len = self.attr("seq_len");
    object aligner = Aligner("time_resolution"_a = self.attr("time_resolution"),
                             "padding_object"_a = zero_pad_code,
                             "bucket_assignment_func"_a =
                                 Aligner.attr("_min_distance_bucket_assignment_function"),
                             "reconciliation_func"_a =
                                 Aligner.attr("_default_reconciliation_function"),
                             "verbose"_a = verbose);
    // drop_n_consecutive_paddings is twice the window length, e.g. 20 for seq_len 10. origidx
    // values are later used as positions into the sorted ids.
    auto [feavecs, grid_times, origidx] = unpack<3>(aligner.attr("transform")(
        "events"_a = codes, "timestamp_list"_a = sorted_stamps,
        "drop_n_consecutive_paddings"_a = py_int(2 * to_int64(seq_len))));
    if (truthy(verbose)) print({nb::str("INFO: Windowing features...")});
    object windower = Windower("wlen"_a = seq_len,
                               "padding_mode"_a = Windower.attr("PADDING_MODE_TAILPADDING"),
                               "verbose"_a = verbose);
    // The windower drops the windows of empty grid points only and those that
    // end at one: every window left ends at an alert.
    object windows = windower.attr("fit")(feavecs, "zeroobj"_a = zero_pad_code, "dropz"_a = true,
                                          "drop_non_tail"_a = true);
    // index holds, per window and step, the grid point the step came from, or PADDING_INDEX_MARKER
    // for a padded step.
    object index = np.attr("asarray")(windower.attr("getOriginalIndexes")(),
                                      "dtype"_a = np.attr("intp"));
    object marker = Windower.attr("PADDING_INDEX_MARKER");
    object where = np.attr("where");
    // Two-stage lookup with a sentinel: marker entries are redirected to len(feavecs), the slot of
    // the marker appended to origidx. Padded steps therefore map back to the marker and the others
    // to an alert position. E.g. with 4 grid points, index [M, 2, 3] becomes [4, 2, 3] and then
    // [M, origidx[2], origidx[3]].
    object aux = where(index.attr("__eq__")(marker), py_int((int64_t)length(feavecs)), index);
    object orig_idx = item(np.attr("append")(np.attr("asarray")(origidx, "dtype"_a = np.attr("intp")),
                                             marker),
                           aux);
    // The same trick on the sorted ids: the marker goes to len(json_input), the appended slot, so
    // padded steps get the marker as their id.
    object aux2 = where(orig_idx.attr("__eq__")(marker), py_int((int64_t)length(json_input)),
                        orig_idx);
    object step_ids = item(np.attr("append")(id_arr, marker), aux2);
    // Step times come from the aligner's grid times, not the alerts' own stamps.
    object step_times =
        item(np.attr("asarray")(grid_times, "dtype"_a = np.attr("float64")), index);
    // The None fills the second slot; windowed discards it.
    return nb::make_tuple(windows, none(), step_ids, step_times);
}

object get_feed(const Globals &g, handle self, handle fea_vec) {
    // Splits windows into the model's input list according to X_descr. get_embeddings feeds the
    // result to the model, and get_oh_encodings joins it back into one-hot rows.
    return g["seq_recon_net"].attr("create_input_feed_list")(self.attr("X_descr"), fea_vec);
}

// The encoder's final state: one LSTM pair, or one per layer for a stacked
// cell, whose top layer's output is the embedding.
object state_h(handle state) {
    if (has_attr(state, "h")) return state.attr("h");
    if (has_attr(state, "_asdict")) return item(state.attr("_asdict")(), "h");
    // Neither form applies, so the state is a per-layer tuple, and its last entry, the top layer,
    // is searched the same way.
    return state_h(item(state, -1));
}

// Runs the session on the HIDDEN_STATE collection inside the model's graph. The first fetched
// value is the encoder's final state, from which state_h takes h.
object embeddings_of(const Globals &g, handle self, handle X_feed) {
    object model = self.attr("DNNmodel");
    object v1 = g["tf"].attr("compat").attr("v1");
    return in_graph(self.attr("graph"), [&]() -> object {
        object feed = g["tflearn"].attr("utils").attr("feed_dict_builder")(
            X_feed, none(), model.attr("inputs"), none());
        object coll = v1.attr("get_collection")(v1.attr("GraphKeys").attr("HIDDEN_STATE"));
        object values = model.attr("session").attr("run")(coll, "feed_dict"_a = feed);
        return state_h(item(values, 0));
    });
}

// Triple (per-window matrix, last-step ids, last-step times); `rows` makes
// the matrix from the windows, or gives its width when there is no window.
template <typename Rows>
object windowed(const Globals &g, handle self, handle json_inp, int64_t width, const char *dtype,
                Rows &&rows) {
    object np = g["np"];
    auto [windows, unused, ids, times] = unpack<4>(json_to_vec(g, self, json_inp));
    (void)unused;
    // (slice(None), seq_len - 1) picks the last column of the per-step ids and times, i.e. each
    // window's last step; e.g. seq_len 10 selects column 9.
    object last = nb::make_tuple(builtin("slice")(none()),
                                 py_int(to_int64(self.attr("seq_len")) - 1));
    // With no window the model is not run, and an empty (0, width) matrix of the given dtype is
    // returned instead, so callers always get a two-dimensional result.
    object matrix = length(windows) == 0
                        ? np.attr("zeros")(nb::make_tuple(0, width), "dtype"_a = dtype)
                        : rows(windows);
    return nb::make_tuple(matrix, item(ids, last), item(times, last));
}

object get_embeddings(const Globals &g, handle self, handle json_inp) {
    // The embedding width is cell_size, the width of the top layer's h.
    return windowed(g, self, json_inp, to_int64(self.attr("cell_size")), "float32",
                    [&](handle windows) { return embeddings_of(g, self, get_feed(g, self, windows)); });
}

// The one-hot codes of each window's first step (time step 0; the pad codes
// when that grid point holds no alert), reported with the id and time of the
// window's last step, as the embeddings are.
object get_oh_encodings(const Globals &g, handle self, handle json_inp) {
    int64_t width = 0;
    // The width is the sum of the model's cardinalities, e.g. [[k, 6], [k, 4]] gives 10, the
    // column count of a joined one-hot row.
    for (handle pair : self.attr("X_descr")) width += to_int64(item(pair, 1));
    return windowed(g, self, json_inp, width, "float64", [&](handle windows) {
        // The per-segment feed arrays are joined along their last axis, and [:, 0] keeps time step
        // 0 of every window.
        object joined = g["np"].attr("concatenate")(get_feed(g, self, windows), "axis"_a = -1);
        return item(joined, nb::make_tuple(builtin("slice")(none()), py_int(0)));
    });
}

// Softmax of the model's predictions in float64. The feed list is repeated three times before
// predict, e.g. [a, b] becomes [a, b, a, b, a, b].
object get_output_probs(const Globals &g, handle self, handle X_feed) {
    object np = g["np"];
    nb::list feed = nb::list(X_feed) ;
    nb::list three;
    for (int k = 0; k < 3; ++k)
        for (handle a : feed) three.append(a);
    object out = np.attr("asarray")(self.attr("DNNmodel").attr("predict")(three),
                                    "dtype"_a = np.attr("float64"));
    // Shift by the row maximum so large outputs do not overflow exp.
    object shifted = out.attr("__sub__")(out.attr("max")("axis"_a = -1, "keepdims"_a = true));
    object e = np.attr("exp")(shifted);
    // E.g. a row [2, 0] shifts to [0, -2], exponentiates to about [1, 0.135] and normalises to
    // about [0.881, 0.119].
    return e.attr("__truediv__")(e.attr("sum")("axis"_a = -1, "keepdims"_a = true));
}

}  // namespace

// On import, binds the pipeline modules, numpy, tflearn and full TensorFlow into the module
// namespace for the Globals lookups and sets TensorFlow's v1 logging to ERROR. Unlike the static
// service, v2 behaviour is not disabled here.
KVX_MODULE(live_window_recon_service,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "live_window_recon_service") {
    Globals g(m);
    import_from(m,
                "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
                "seq_recon_net",
                {"seq_recon_net"});
    import_as(m,
              "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
              "app_adapter_halyard_features",
              "fe");
    import_as(m, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.causal_feed_shims",
              "causal_feed_shims");
    import_as(m, "numpy", "np");
    import_as(m, "tflearn", "tflearn");
    // Importing tflearn.utils makes it reachable as tflearn.utils for embeddings_of; the alias
    // stays on the module.
    import_as(m, "tflearn.utils", "_tflearn_utils");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    import_as(m, "tensorflow", "tf");
    object v1 = g["tf"].attr("compat").attr("v1");
    v1.attr("logging").attr("set_verbosity")(v1.attr("logging").attr("ERROR"));

    Class c(m, "RuntimeWindowedAEServer", {builtin("object")}, kDoc);
    // The defaults differ from the static service: timefield is "createTime" and encoder_version
    // "v2" is used as given. hidden_state_ae_layers defaults to None and go_value to -1.
    c.def("__init__",
          {arg("modelfn"), arg("num_layers"), arg("cell_size"), arg("seq_length"),
           arg("l2_weight"), arg("fea_dim"), arg("fea_descr"), arg("dicts_fn"),
           arg("time_resolution"), arg("timefield", "createTime"),
           arg("timeparsestr", "%Y-%m-%dT%H:%M:%SZ"), arg("verbose", true),
           arg("encoder_version", "v2"), arg("att_look_at_all_layers", false),
           arg_none("hidden_state_ae_layers"), arg("go_value", -1)},
          [g](handle self, handle a, handle b, handle c_, handle d, handle e, handle f, handle h,
              handle i, handle j, handle k, handle l, handle v, handle n, handle al,
              handle compress, handle go) {
              // Handles are passed positionally, so their order must match init's parameter list.
              init(g, self, a, b, c_, d, e, f, h, i, j, k, l, v, n, al, compress, go);
          });
    c.def("get_embeddings", {arg("json_inp")},
          [g](handle self, handle json_inp) { return get_embeddings(g, self, json_inp); },
          "Embed the windows of an alert list.\n\n"
          "Returns\n-------\ntuple\n    (embeddings [W, cell_size] float32, ids of the windows' "
          "last alerts [W], their grid times [W]).\n");
    c.def("get_oh_encodings", {arg("json_inp")},
          [g](handle self, handle json_inp) { return get_oh_encodings(g, self, json_inp); },
          "One-hot codes of each window's first step (the baseline to the embeddings).\n\n"
          "Returns\n-------\ntuple\n    (one-hot matrix [W, sum of cardinalities] float64 of "
          "the first steps, last-step ids [W], last-step grid times [W]).\n");
    c.def("_json_to_vec", {arg("json_input")},
          [g](handle self, handle json_input) { return json_to_vec(g, self, json_input); });
    c.def("_get_feed", {arg("fea_vec")},
          [g](handle self, handle fea_vec) { return get_feed(g, self, fea_vec); });
    c.def("_get_embeddings", {arg("X_feed")},
          [g](handle self, handle X_feed) { return embeddings_of(g, self, X_feed); });
    c.def("_get_output_probs", {arg("X_feed")},
          [g](handle self, handle X_feed) { return get_output_probs(g, self, X_feed); });
    c.finish();
}
