// The training program of the sequence autoencoder: its command line, the run
// settings made from it and the experiment identifier that names the run's
// checkpoint and log directories. The training run itself is in
// recon_train_console_run.cpp.
//
// The experiment identifier is made of the fourteen pieces of the training
// settings, the training partition and the dropout settings. Numbers are
// written in fixed-point form with a fixed count of decimals ("lr0.0010"), so
// learning rates below 0.00005 all read "lr0.0000" and such runs share their
// directories.
#include "recon_train_console_parts.hpp"

#include <cmath>

using namespace nanobind::literals;

namespace rtc {
namespace {

constexpr double kDefaultGoValue = -1;

struct Option {
    const char *short_name, *long_name, *dest;
    bool flag, required;
    const char *metavar;  // nullptr: none
    const char *help;     // nullptr: assembled where the parser is made
};

const Option kOptions[] = {
    {"-i", "--inFile", "datafn", false, true, "<alertsfn>", nullptr},
    {"-rd", "--runDir", "run_dir", false, true, "<dir>",
     "Base dir for models + checkpoints. An experiment-specific subdir will be created there."},
    {"-ld", "--logDir", "log_dir", false, true, "<dir>",
     "Base dir for tensorboard logs. An experiment-specific subdir will be created there."},
    {"-lr", "--learningRate", "lr", false, false, "<float>", "Learning rate."},
    {"-m", "--modelFile", "mdlfn", false, false, "<mdlfn>",
     "Load pre-existing model (continue updating it)"},
    {"-e", "--numEpochs", "num_epochs", false, true, "<int>",
     "Number of training epochs over train set"},
    {"-exp", "--expPrefix", "exp_pref", false, false, "<str>",
     "String will be prefixed to experiment-specific signature."},
    {"-compress", "--compress", "compress_layers", false, false, "<int,int,...>",
     "comma-separated layer sizes, e.g., 10,2,10"},
    {"-nl", "--numLayers", "num_layers", false, true, nullptr, "Number of layers."},
    {"-H", "--cellSize", "cell_size", false, true, nullptr, "Cell size."},
    {"-use_dev_partition", "--use_dev_partition", "use_dev_part", true, false, nullptr,
     "Use DEV to train instead of TRAIN (which is used to cros-val)."},
    {"-train_dev_suffixes", "--train_dev_suffixes", "train_dev_suffixes", false, false,
     "<str, str>",
     "Comma-separated list of suffixes identifying partitions within the h5 to train and dev "
     "onThe suffixes must give valid keys in the h5 when affixed to 'X' and 'Y'.Example: "
     "\"_train,_dev2\""},
    {"-B", "--batchSize", "batch_size", false, false, nullptr, "Batch size."},
    {"-maxcpt", "--maxCheckpoints", "max_checkpoints", false, false, nullptr,
     "This many most recent checkpoints to keep [All]"},
    {"-tv", "--tensorboardVerbose", "tensorboard_verbose", false, false, nullptr,
     "Pass this int value to tensorboard logger [0]"},
    {"-l2", "--l2RegularizerWeight", "l2_weight", false, false, nullptr,
     "L2-regularizer weight [0]"},
    {"-go", "--goValue", "go_value", false, false, nullptr, nullptr},
    {"-att", "--attHeads", "attention_heads", false, false, nullptr,
     "Specify number of attention reader heads [Default 0 == no attention]"},
    {"-up", "--usePrevious", "use_previous", true, false, nullptr,
     "Train with decoder getting previous output as input [Off]."},
    {"-up_t", "--usePreviousFromT", "use_previous_t", false, false, nullptr,
     "As -up but start using previous from t=<value> (0-based indexing)."},
    {"-AL", "--attLayers", "att_all_layers", true, false, nullptr,
     "Attention will look at all input layers instead of the top [Off]."},
    {"-dropout", "--dropout", "dropout_str", false, false, nullptr,
     "Comma-separated list of keep probs, corresp. to {inp, state, out}"},
    {"-dropout_encdec", "--dropout_encdec", "dropout_encdec", true, false, nullptr,
     "Apply dropout to both the encoder and the decoder [Off]."},
    {"-infofn_exploc", "--infofn_exploc", "infofn_exploc", false, false, nullptr,
     "File will be created, containing full directory name pointing to the checkpoints."},
    {"-subsample_train", "--subsample_train", "subsample_train_frac", false, false, nullptr,
     "Subsample the trainset randomly to a fraction."},
    {"-subsample_dev", "--subsample_dev", "subsample_dev_frac", false, false, nullptr,
     "Subsample the devset randomly to a fraction."},
    {"-seed", "--seed", "seed", false, false, "<int>",
     "Seed of the random subsampling of -subsample_train and -subsample_dev [unseeded]."},
    {"-v", "--v", "verbose", true, false, nullptr, "Be verbose."},
};

object make_parser(const Globals &g) {
    object parser = g["argparse"].attr("ArgumentParser")(
        "prog"_a = "recon_train_console", "description"_a = "Encoder-Decoder Autoencoder Trainer.");
    object go_default = nb::float_(kDefaultGoValue);
    object help_i = nb::str("preprocessed data file in h5 format. Must contain following keys: {") +
                    g["TRAINSET_DESCR_KEY"] + nb::str(", ") + g["TRAINSET_X_KEY"] + nb::str(",") +
                    g["TRAINSET_Y_KEY"] + nb::str(",") + g["DEVSET_X_KEY"] + nb::str(",") +
                    g["DEVSET_Y_KEY"] + nb::str("}");
    for (const Option &o : kOptions) {
        object help = o.help ? object(nb::str(o.help))
                      : o.short_name == std::string("-i")
                          ? help_i
                          : nb::str("Initial value to start off the decoder [%.1f]") % go_default;
        object add = parser.attr("add_argument");
        if (o.flag)
            add(o.short_name, o.long_name, "dest"_a = o.dest, "action"_a = "store_true",
                "help"_a = help);
        else if (o.metavar)
            add(o.short_name, o.long_name, "dest"_a = o.dest, "required"_a = o.required,
                "metavar"_a = o.metavar, "help"_a = help);
        else
            add(o.short_name, o.long_name, "dest"_a = o.dest, "required"_a = o.required,
                "help"_a = help);
    }
    parser.attr("set_defaults")("lr"_a = 0.001, "exp_pref"_a = "exp_", "batch_size"_a = 10,
                                "go_value"_a = go_default);
    return parser;
}

// "_trOn" and the train suffix without its first character, capitalised:
// "_train" gives "_trOnTrain", "train" gives "_trOnRain".
object partition_descr(handle suffix) {
    return nb::str("_trOn") + item(suffix, builtin("slice")(1, none())).attr("capitalize")();
}

object text_of(handle value) { return builtin("str")(value); }

// The option's value as a whole number of at least `least`, or the
// catalogued error naming the option and what it accepts.
void whole_number(const Globals &g, const char *option, handle text, int64_t least,
                  const char *what) {
    object value;
    try {
        value = builtin("int")(text);
    } catch (python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    if (!value.is_valid() || lt(value, py_int(least)))
        raise_message(g, ValueError(), "KORVEXTSLIBS1001E",
                      {nb::str(option), builtin("str")(text), nb::str(what), py_int(least)});
}

// Every size option is checked on its text before anything else is made of
// the command line: counts and sizes are whole numbers within their range,
// subsample fractions finite and not negative. A fraction above 1 keeps every
// window (in random order); it is accepted with a warning.
void check_sizes(const Globals &g, handle a) {
    auto given = [&](const char *dest) { return !is_none(a.attr(dest)); };
    whole_number(g, "-e", a.attr("num_epochs"), 1, "the number of training epochs");
    whole_number(g, "-B", a.attr("batch_size"), 1, "the batch size");
    whole_number(g, "-H", a.attr("cell_size"), 1, "the cell size");
    whole_number(g, "-nl", a.attr("num_layers"), 1, "the number of layers");
    if (given("compress_layers"))
        for (handle piece : a.attr("compress_layers").attr("split")(","))
            whole_number(g, "-compress", piece, 1, "every compression layer size");
    if (given("max_checkpoints"))
        whole_number(g, "-maxcpt", a.attr("max_checkpoints"), 0,
                     "the number of checkpoints to keep");
    if (given("seed")) whole_number(g, "-seed", a.attr("seed"), 0, "the seed");
    const std::pair<const char *, const char *> fractions[] = {
        {"-subsample_train", "subsample_train_frac"}, {"-subsample_dev", "subsample_dev_frac"}};
    for (auto [option, dest] : fractions) {
        if (!given(dest)) continue;
        object text = a.attr(dest);
        double fraction = -1;
        try {
            fraction = to_double(builtin("float")(text));
        } catch (python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        if (!(fraction >= 0 && std::isfinite(fraction)))
            raise_message(g, ValueError(), "KORVEXTSLIBS1002E", {nb::str(option), text});
        if (fraction > 1)  // printed as the program's other lines, beginning "WARN:"
            print({item(message(g, "KORVEXTSLIBS1003W", {nb::str(option), text})
                            .attr("partition")(": "),
                        2)});
    }
}

}  // namespace

object parse_run_settings(const Globals &g, handle argv) {
    object a = make_parser(g).attr("parse_args")(argv);
    check_sizes(g, a);
    object s = g["types"].attr("SimpleNamespace")();
    auto set = [&](const char *name, handle value) { set_attr(s, name, value); };
    auto given = [&](const char *dest) { return !is_none(a.attr(dest)); };
    // An option's text as a number; one that does not convert is named with its
    // option (a ValueError: main ends the run with the usage line).
    auto number = [&](const char *option, handle text, bool whole) -> object {
        try {
            return builtin(whole ? "int" : "float")(text);
        } catch (python_error &e) {
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            raise_message(g, ValueError(), "KORVEXTSLIBS1419E",
                          {nb::str(option), builtin("repr")(text),
                           nb::str(whole ? "a whole number" : "a number")});
        }
    };
    // The counts and sizes were checked on their texts already (check_sizes).
    auto to_int = [](handle text) { return builtin("int")(text); };
    set("args", a);

    set("num_epochs", to_int(a.attr("num_epochs")));
    set("datafn", a.attr("datafn"));
    object exp_pref = a.attr("exp_pref");
    object batch_size = to_int(a.attr("batch_size"));
    object cell_size = to_int(a.attr("cell_size"));
    object go_value = number("-go", a.attr("go_value"), false);
    set("batch_size", batch_size);
    set("cell_size", cell_size);
    set("go_value", go_value);
    if (!eq(go_value, nb::float_(kDefaultGoValue))) print({nb::str("INFO: Using non-default go value of %f") % go_value});
    set("seed", given("seed") ? number("-seed", a.attr("seed"), true) : none());

    object train_on = nb::make_tuple(g["TRAINSET_X_KEY"], g["TRAINSET_Y_KEY"]);
    object validate_on = nb::make_tuple(g["DEVSET_X_KEY"], g["DEVSET_Y_KEY"]);
    object train_partition_descr = nb::str("");
    if (truthy(a.attr("use_dev_part"))) {
        std::swap(train_on, validate_on);
        train_partition_descr = nb::str("_trOnDev");
        print({nb::str("INFO: Will train on DEV partition!")});
    }
    if (given("train_dev_suffixes")) {
        nb::list pieces;
        for (handle piece : a.attr("train_dev_suffixes").attr("split")(","))
            pieces.append(piece.attr("strip")());
        auto [train_suffix, dev_suffix] = unpack<2>(pieces);
        train_on = nb::make_tuple(nb::str("X") + train_suffix, nb::str("Y") + train_suffix);
        validate_on = nb::make_tuple(nb::str("X") + dev_suffix, nb::str("Y") + dev_suffix);
        train_partition_descr = partition_descr(train_suffix);
        print({nb::str("INFO: Will train/dev on ") + train_suffix + nb::str("/") + dev_suffix +
               nb::str(" ")});
    }
    set("what_to_train_on", train_on);
    set("what_to_validate_on", validate_on);

    object learning_rate = number("-lr", a.attr("lr"), false);
    object num_layers = to_int(a.attr("num_layers"));
    set("learning_rate", learning_rate);
    set("num_layers", num_layers);

    bool use_previous = truthy(a.attr("use_previous"));
    object use_previous_t = py_int(0);
    if (given("use_previous_t")) {
        use_previous_t = number("-up_t", a.attr("use_previous_t"), true);
        use_previous = true;
    }
    set("dec_use_previous", nb::bool_(use_previous));
    set("dec_use_previous_t", use_previous_t);

    object attention_heads = none();
    if (given("attention_heads")) {
        object heads = number("-att", a.attr("attention_heads"), true);
        if (lt(py_int(0), heads)) attention_heads = heads;
    }
    set("attention_heads", attention_heads);
    bool att_all_layers = to_int64(num_layers) > 1 && truthy(a.attr("att_all_layers"));
    set("att_all_layers", nb::bool_(att_all_layers));

    object dropout_keep_probs = none();
    object dropout_descr = nb::str("");
    if (given("dropout_str")) {
        object text = a.attr("dropout_str");
        if (!is_none(attention_heads))
            raise(NotImplementedError(), "ERROR: Dropout not implemented for Attention EncDec!");
        nb::list probs;
        for (handle piece : text.attr("split")(",")) probs.append(number("-dropout", piece, false));
        if (length(probs) != 3)
            raise(ValueError(),
                  nb::str("ERROR: Dropout keep probs must come in threes. (\"%s\"") % text);
        dropout_keep_probs = probs;
        dropout_descr = nb::str(truthy(a.attr("dropout_encdec")) ? "DrOutEncDec" : "DrOut") +
                        text.attr("replace")(",", "_");
    }
    set("dropout_keep_probs", dropout_keep_probs);

    object compress_ls = none();
    object compress_descr = nb::str("");
    if (given("compress_layers")) {
        nb::list sizes, texts;
        for (handle piece : a.attr("compress_layers").attr("split")(",")) {
            object size = to_int(piece);
            sizes.append(size);
            texts.append(text_of(size));
        }
        compress_ls = sizes;
        compress_descr = nb::str("Compr%s") % nb::str("_").attr("join")(texts);
    }
    set("compress_ls", compress_ls);
    set("compress_descr", compress_descr);

    object subsample_descr = nb::str("");
    if (given("subsample_train_frac")) {
        subsample_descr = nb::str("TrSubsamp%.2f") % builtin("float")(a.attr("subsample_train_frac"));
        if (!is_none(s.attr("seed")))
            subsample_descr = subsample_descr + nb::str("Seed") + text_of(s.attr("seed"));
    }

    object l2_piece = given("l2_weight")
                          ? object(nb::str("L2%.4f") % number("-l2", a.attr("l2_weight"), false))
                          : object(nb::str("noL2"));
    object att_piece = nb::str("");
    if (!is_none(attention_heads))
        att_piece = nb::str("Att") + nb::str(att_all_layers ? "AL" : "") + text_of(attention_heads);
    object prev_piece = nb::str("");
    if (use_previous)
        prev_piece = nb::str("UsePrev") + (to_int64(use_previous_t) < 1
                                               ? object(nb::str(""))
                                               : object(nb::str("t") + text_of(use_previous_t)));
    object exp_id = exp_pref + subsample_descr + nb::str("lr%.4f") % learning_rate +
                    nb::str("_LS") + text_of(cell_size) + nb::str("x") + text_of(num_layers) +
                    compress_descr + l2_piece + att_piece + prev_piece + nb::str("B") +
                    text_of(batch_size) + train_partition_descr + dropout_descr;
    set("exp_id", exp_id);

    object run_dir = builtin("str")(a.attr("run_dir")) + nb::str("/") + exp_id +
                     nb::str("/checkpoints");
    // Checkpoints are named by run_dir, a hyphen and the step, so they lie in the
    // experiment directory beside the run_dir directory.
    set("run_dir", run_dir);
    set("max_checkpoints", given("max_checkpoints") ? to_int(a.attr("max_checkpoints")) : none());
    object log_dir = builtin("str")(a.attr("log_dir"));
    if (!truthy(log_dir.attr("endswith")("/"))) log_dir = log_dir + nb::str("/");
    set("tensorboard_dir", log_dir);

    object tv = py_int(0);
    if (given("tensorboard_verbose")) {
        tv = number("-tv", a.attr("tensorboard_verbose"), true);
        if (to_int64(tv) > 4) {
            print({nb::str("\n\nWARNING: capping -tv value %d to 4 - max. supported by tflearn\n\n") %
                   tv});
            tv = py_int(4);
        }
    }
    set("tensorboard_verbose", tv);
    set("log_id", exp_id);
    set("load_model_fn", given("mdlfn") ? a.attr("mdlfn") : none());
    // The location-info file may be none of the files read: the data file and
    // the files of the checkpoint to continue from.
    if (given("infofn_exploc")) {
        nb::list read;
        read.append(a.attr("datafn"));
        if (given("mdlfn")) {
            read.append(a.attr("mdlfn"));
            object pattern = g["glob"].attr("escape")(a.attr("mdlfn")) + nb::str(".*");
            for (handle path : g["glob"].attr("glob")(pattern)) read.append(path);
        }
        check_outputs(nb::make_tuple(a.attr("infofn_exploc")), read);
    }
    return s;
}

namespace {

// A command line whose values cannot make run settings ends with the usage
// line and the error, exit status 2, as the parser ends one it refuses.
int64_t run_main(const Globals &g, handle argv) {
    object settings;
    try {
        settings = parse_run_settings(g, argv);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_OverflowError) &&
            !e.matches(PyExc_NotImplementedError))
            throw;
        make_parser(g).attr("error")(builtin("str")(e.value()));
    }
    try {
        train(g, settings);
    } catch (nb::python_error &e) {
        return report_failure("recon_train_console", e);
    }
    return 0;
}

}  // namespace
}  // namespace rtc

using namespace rtc;

KVX_MODULE(recon_train_console,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "recon_train_console") {
    Globals g(m);
    import_as(m, "h5py", "h5py");
    import_as(m, "os", "os");
    import_as(m, "argparse", "argparse");
    import_as(m, "json", "json");
    import_as(m, "numpy", "np");
    import_as(m, "sys", "sys");
    import_as(m, "types", "types");
    import_as(m, "glob", "glob");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // The key constants come from the pipeline's shared module, by bare name;
    // the model class is imported when a run starts.
    import_from(m, "shared_bits", {"TRAINSET_X_KEY", "TRAINSET_Y_KEY", "TRAINSET_DESCR_KEY",
                                   "DEVSET_X_KEY", "DEVSET_Y_KEY"});
    g.set("DEFAULT_GO_VALUE", py_int(-1));
    def(m, "parse_run_settings", {arg_none("argv")},
        [g](handle argv) { return parse_run_settings(g, argv); },
        "Make the run settings of a training command line (``sys.argv[1:]`` when None).\n\n"
        "Prints the option messages; creates no directory and reads no data.\n\n"
        "Returns\n-------\ntypes.SimpleNamespace\n    ``args`` (the parsed options), "
        "``datafn``, ``num_epochs``, ``batch_size``, ``cell_size``, ``num_layers``, "
        "``go_value``, ``learning_rate``, ``seed``, ``what_to_train_on``, "
        "``what_to_validate_on``, ``dec_use_previous``, ``dec_use_previous_t``, "
        "``attention_heads``, ``att_all_layers``, ``dropout_keep_probs``, ``compress_ls``, "
        "``compress_descr``, ``exp_id``, ``log_id``, ``run_dir``, "
        "``tensorboard_dir``, ``tensorboard_verbose``, ``max_checkpoints``, "
        "``load_model_fn``.\n\n"
        "Raises\n------\nValueError\n    An option value that does not convert, a count or "
        "size below its least value (``-e``, ``-B``, ``-H``, ``-nl``, ``-compress`` at least 1, "
        "``-maxcpt`` and ``-seed`` at least 0), a subsample fraction that is negative or not "
        "finite, suffixes that are not two, keep probabilities that are not three, a location-info "
        "file that is the data file or a file of the checkpoint to continue from "
        "(KORVEXTSLIBS1660E).\nNotImplementedError\n"
        "    Dropout together with attention.\n");
    def(m, "train", {arg("settings")}, [g](handle s) { return train(g, s); },
        "Train the sequence autoencoder with the given run settings.\n\n"
        "Writes the location-info file when ``args.infofn_exploc`` names one, reads the data, "
        "creates the checkpoint and log directories, builds the model and trains it; "
        "checkpoints are written as ``run_dir-<step>`` (beside the ``run_dir`` directory).\n\n"
        "Returns\n-------\nobject\n    The trained model object.\n\n"
        "Raises\n------\nNotImplementedError\n    A model type other than \"basic_rnn\" "
        "(attention or dropout), once the directories are made.\nValueError, RuntimeError\n"
        "    Data that does not fit the model: tensors that are not three-dimensional or "
        "damaged, before any directory is made; a set without windows, after the report.\n"
        "OSError\n    A checkpoint that could not be written (KORVEXTSLIBS1663E); its files "
        "are removed.\n");
    def(m, "main", {arg_none("argv")}, [g](handle argv) { return run_main(g, argv); },
        "Run the training program on a command line (``sys.argv[1:]`` when None).\n\n"
        "Returns\n-------\nint\n    0 on success, 1 when the run failed.\n\n"
        "Raises\n------\nSystemExit\n    Status 2 after the usage line, for a command line the parser "
        "refuses or whose values cannot make run settings (a size out of range, a value that "
        "does not convert).\n");
}
