// The training run, in this order: the location-info file (when asked for),
// the chosen partitions and the feature descriptor read, the optional
// subsampling, the checkpoint and log directories, the model built (and
// optionally restored), the report, the one-hot feeds and the training. A run
// that fails once the directories are made keeps them, and any checkpoints
// already written.
#include "recon_train_console_parts.hpp"

using namespace nanobind::literals;

namespace rtc {
namespace {

object shape_text(handle shape) { return builtin("str")(builtin("tuple")(shape)); }
object tail(handle shape) { return builtin("tuple")(item(shape, builtin("slice")(1, none()))); }

struct Data {
    object X_train, Y_train, X_dev, Y_dev, descr;
};

Data read_data(const Globals &g, handle s) {
    object datafn = s.attr("datafn");
    auto [xk, yk] = unpack<2>(s.attr("what_to_train_on"));
    auto [dxk, dyk] = unpack<2>(s.attr("what_to_validate_on"));
    Data d;
    within(g["h5py"].attr("File")(datafn, "r"), [&](object f) -> object {
        print({nb::str("INFO: Loading data from %s") % datafn});
        object xshape = item(f, xk).attr("shape");
        if (length(xshape) != 3)
            raise(RuntimeError(), nb::str("ERROR: input data expected to be a 3d-tensor (found %s).") %
                                      shape_text(xshape));
        object yshape = item(f, yk).attr("shape");
        if (length(yshape) != 3)
            raise(RuntimeError(), nb::str("ERROR: target data expected to be a 3d-tensor (found %s).") %
                                      shape_text(yshape));
        // each tensor whole, once its declared size is known to fit the file
        auto whole = [&](handle key) {
            object ds = item(f, key);
            if (!dataset_fits_file(ds))
                raise_message(g, ValueError(), "KORVEXTSLIBS1455E",
                              {nb::borrow(key), nb::borrow(datafn), shape_text(ds.attr("shape"))});
            return item(ds, nb::make_tuple());
        };
        d.X_train = whole(xk);
        d.Y_train = whole(yk);
        d.X_dev = whole(dxk);
        d.Y_dev = whole(dyk);
        object raw = whole(g["TRAINSET_DESCR_KEY"]);
        if (has_attr(raw, "decode")) raw = raw.attr("decode")("utf-8");
        d.descr = g["json"].attr("loads")(raw);
        return none();
    });
    // The placeholders are sized from the training tensors: validation
    // tensors must have the same steps and segments.
    const std::pair<handle, handle> pairs[] = {{d.X_dev, d.X_train}, {d.Y_dev, d.Y_train}};
    const handle keys[] = {dxk, dyk};
    for (size_t i = 0; i < 2; ++i) {
        object dev_shape = pairs[i].first.attr("shape"), train_shape = pairs[i].second.attr("shape");
        if (length(dev_shape) != 3 || !eq(tail(dev_shape), tail(train_shape)))
            raise_message(g, ValueError(), "KORVEXTSLIBS0633E",
                          {nb::borrow(keys[i]), shape_text(dev_shape), shape_text(train_shape)});
    }
    return d;
}

object fraction_of(const Globals &g, handle text, const char *set_name) {
    object fraction = builtin("float")(text);
    if (to_double(fraction) < 0)
        raise_message(g, ValueError(), "KORVEXTSLIBS0630E", {fraction, nb::str(set_name)});
    return fraction;
}

// Keep a random fraction of the windows of X and Y (the same ones of both);
// `label` names the set in the message ("DEV", "TRAIN"), `set_name` in errors.
// Returns the count of windows before, or -1 when the set was not subsampled.
int64_t subsample(const Globals &g, handle rng, handle text, const char *label,
                  const char *set_name, object &X, object &Y) {
    if (is_none(text)) return -1;
    object fraction = fraction_of(g, text, set_name);
    int64_t n = to_int64(item(X.attr("shape"), 0));
    int64_t k = (int64_t)(to_double(fraction) * (double)n);
    object indices = builtin("list")(builtin("range")(n));
    rng.attr("shuffle")(indices);
    object keep = item(indices, builtin("slice")(none(), k));
    object index = g["np"].attr("asarray")(keep, "dtype"_a = "int64");
    X = item(X, index);
    Y = item(Y, index);
    print({nb::str("INFO Randomly subsampled %s set from %d to %d samples (fraction %.3f)") %
           nb::make_tuple(label, n, k, fraction)});
    return n;
}

// A set without windows cannot be fed: a clear error instead of the feeds'.
// `before` is the count of windows a subsample was drawn from (-1: none), with
// the option's `text`; `label` names the set as the option does.
void require_windows(const Globals &g, handle X, const char *set_name, const char *label,
                     handle key, handle text, int64_t before) {
    if (to_int64(item(X.attr("shape"), 0)) > 0) return;
    if (before < 0)
        raise_message(g, ValueError(), "KORVEXTSLIBS0632E", {nb::str(set_name), nb::borrow(key)});
    raise_message(g, ValueError(), "KORVEXTSLIBS0631E",
                  {nb::str(label), builtin("float")(text), py_int(before)});
}

void make_directories(const Globals &g, handle s) {
    object os = g["os"];
    object exists = os.attr("path").attr("exists");
    object run_dir = s.attr("run_dir");
    if (!truthy(exists(run_dir))) {
        print({nb::str("INFO: Creating run dir: \"") + run_dir + nb::str("\"")});
        os.attr("makedirs")(run_dir);
    } else {
        print({nb::str("INFO: Using existing dir \"") + run_dir + nb::str("\"")});
    }
    object log_dir = s.attr("tensorboard_dir") + s.attr("log_id");
    if (!truthy(exists(log_dir))) os.attr("makedirs")(log_dir);
}

// The location-info file, when the options ask for it: "Rundir=" and
// "Logdir=" lines, written whole or not at all.
void write_location_info(handle s) {
    object info_fn = s.attr("args").attr("infofn_exploc");
    if (is_none(info_fn)) return;
    print({nb::str("INFO: Logging checkpoint and tensorboard location info to file: ") +
           builtin("str")(info_fn)});
    object text = nb::str("Rundir=%s\n") % s.attr("run_dir") +
                  nb::str("Logdir=%s\n") % (s.attr("tensorboard_dir") + s.attr("log_id"));
    write_beside(info_fn, [&](handle tmp) {
        closing(builtin("open")(tmp, "w"), [&](handle f) { f.attr("write")(text); });
    });
}

void print_report(handle s) {
    print({nb::str("\n=================================\nINFO: Starting training. Parameters as "
                   "follows:\nCellsize=%d\nNumLayers=%d\nBatchsize=%d\nNum epochs=%d\nLearning "
                   "rate=%f") %
           nb::make_tuple(s.attr("cell_size"), s.attr("num_layers"), s.attr("batch_size"),
                          s.attr("num_epochs"), s.attr("learning_rate"))});
    object start = s.attr("load_model_fn");
    if (!is_none(start)) print({nb::str("Starting point=%s") % start});
    if (!is_none(s.attr("max_checkpoints")))
        print({nb::str("Will only keep most recent %d checkpoints (per option)") %
               s.attr("max_checkpoints")});
    if (!is_none(s.attr("compress_ls")))
        print({nb::str("Compress network active (sizes=%s)") % s.attr("compress_descr")});
    print({nb::str("\n")});
}

object model_type(handle s) {
    const char *type = is_none(s.attr("attention_heads")) ? "basic_rnn" : "attention_rnn";
    if (!is_none(s.attr("dropout_keep_probs"))) type = "basic_rnn_with_vardropout";
    return nb::str(type);
}

}  // namespace

object train(const Globals &g, handle s) {
    object args = s.attr("args");
    write_location_info(s);
    Data d = read_data(g, s);
    // The dev set is subsampled first; both draw from one generator.
    object rng = g["np"].attr("random").attr("default_rng")(s.attr("seed"));
    object dev_text = args.attr("subsample_dev_frac"), train_text = args.attr("subsample_train_frac");
    int64_t dev_before = subsample(g, rng, dev_text, "DEV", "dev", d.X_dev, d.Y_dev);
    int64_t train_before = subsample(g, rng, train_text, "TRAIN", "training", d.X_train, d.Y_train);
    object raw_inp_seq_len = item(d.X_train.attr("shape"), 1);
    object raw_out_seq_len = item(d.Y_train.attr("shape"), 1);

    make_directories(g, s);

    object seq2seq_model_type = model_type(s);
    object srn = import("seq_recon_net").attr("seq_recon_net");
    object rmdl = srn(raw_inp_seq_len, d.descr, "verbose"_a = nb::bool_(truthy(args.attr("verbose"))),
                      "l2_weight"_a = args.attr("l2_weight"), "go_value"_a = s.attr("go_value"),
                      "seq2seq_model"_a = seq2seq_model_type,
                      "num_att_heads"_a = s.attr("attention_heads"),
                      "att_look_at_all_layers"_a = s.attr("att_all_layers"),
                      "hidden_state_ae_layers"_a = s.attr("compress_ls"),
                      "out_seq_len"_a = raw_out_seq_len);
    object train_mode = nb::str(truthy(s.attr("dec_use_previous")) ? "predict" : "train");
    object keep[3] = {nb::float_(1.0), nb::float_(1.0), nb::float_(1.0)};
    object probs = s.attr("dropout_keep_probs");
    if (!is_none(probs))
        for (int i = 0; i < 3; ++i) keep[i] = item(probs, i);
    // Only the plain recurrent autoencoder is built: the graph refuses the others.
    auto [seq_model, graph] = unpack<2>(rmdl.attr("get_model_graph")(
        train_mode, "num_layers"_a = s.attr("num_layers"), "cell_size"_a = s.attr("cell_size"),
        "checkpoint_path"_a = s.attr("run_dir"), "learning_rate"_a = s.attr("learning_rate"),
        "tensorboard_verbose"_a = s.attr("tensorboard_verbose"),
        "max_checkpoints"_a = s.attr("max_checkpoints"),
        "tensorboard_dir"_a = s.attr("tensorboard_dir"),
        "use_previous_from_t"_a = s.attr("dec_use_previous_t"), "input_keep_prob"_a = keep[0],
        "state_keep_prob"_a = keep[1], "output_keep_prob"_a = keep[2],
        "apply_encoder_dropout"_a = nb::bool_(truthy(args.attr("dropout_encdec")))));
    object load_model_fn = s.attr("load_model_fn");
    if (truthy(load_model_fn)) {
        within(graph.attr("as_default")(), [&](object) -> object {
            return seq_model.attr("load")(load_model_fn);
        });
        print({nb::str("INFO: loading pre-existing model from %s") % load_model_fn});
    }
    print_report(s);

    require_windows(g, d.X_train, "training", "train", item(s.attr("what_to_train_on"), 0),
                    train_text, train_before);
    require_windows(g, d.X_dev, "validation", "dev", item(s.attr("what_to_validate_on"), 0),
                    dev_text, dev_before);
    // The feeds check every symbol against the descriptor.
    object feeds = srn.attr("create_input_feed_list");
    object x_train = feeds(d.descr, d.X_train), x_dev = feeds(d.descr, d.X_dev);
    object y_train = feeds(d.descr, d.Y_train), y_dev = feeds(d.descr, d.Y_dev);
    object train_inputs = x_train + y_train + y_train;
    object dev_inputs = x_dev + y_dev + y_dev;
    seq_model.attr("fit")(train_inputs, none(), "n_epoch"_a = s.attr("num_epochs"),
                          "shuffle"_a = false,
                          "validation_set"_a = nb::make_tuple(dev_inputs, nb::list()),
                          "show_metric"_a = true, "batch_size"_a = s.attr("batch_size"),
                          "run_id"_a = s.attr("log_id"));
    print({nb::str("INFO: Training completed. Locations:\nModel dir = ") + s.attr("run_dir") +
           nb::str("\nLog dir = ") + s.attr("tensorboard_dir")});
    return seq_model;
}

}  // namespace rtc
