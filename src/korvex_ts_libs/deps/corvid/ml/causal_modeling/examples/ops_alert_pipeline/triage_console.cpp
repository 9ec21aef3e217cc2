// The incident triage runner (program `triage_console`, `main(argv)`): for each
// task (incident id, datacenter code) it takes the alerts of the hours before
// the incident as the query window, runs the similarity index's
// leave-one-alert-out search and scores every alert of the window by how
// similar the incidents near the best-matching past windows are to the
// incident at hand; one JSON result file per task, written only inside the
// output directory. The incident helpers are in triage_console_incidents.cpp,
// the ground truth and the result files in triage_console_files.cpp.
#include "triage_console_parts.hpp"

#include <cmath>

using namespace kvx;
using namespace kvx_triage;
using namespace nb::literals;

namespace {

const char *const kPipeline =
    "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline.";

object path_fn(const Globals &g, const char *name) { return g["os"].attr("path").attr(name); }
object str_of(handle v) { return builtin("str")(v); }

// Raises KORVEXTSLIBS0665E with the option, its requirement and the repr of the value given. It
// never returns, and every unconvertible or out-of-range numeric option ends here.
[[noreturn]] void bad_option(const Globals &g, const char *option, const char *must, handle got) {
    raise_message(g, ValueError(), "KORVEXTSLIBS0665E",
                  {nb::str(option), nb::str(must), builtin("repr")(got)});
}

// ---------------------------------------------------------------------------
// Command line

struct Option {
    // The single-dash and double-dash spellings of the option, and the attribute name argparse
    // stores it under.
    const char *single, *dbl, *dest;
    bool required;
    const char *metavar;  // nullptr: the parser's own placeholder
    const char *help;
};

// Each entry becomes one add_argument call. Required entries get no default; the others take
// theirs from default_of.
const Option kOptions[] = {
    {"-taskfn", "--taskfn", "taskfn", true, "<fn>", "Task file. Format: <incid> <datacenter>\\n"},
    {"-outdir", "--outdir", "outdir", true, "<dir>", "Results will be dumped in this dir."},
    {"-incfn", "--incfn", "incfn", true, "<fn>", "xlsx file with incidents"},
    {"-alertfn", "--alertfn", "alertfn", true, "<fn>",
     "JSON modified alert file (json after unrolling)"},
    {"-cachefn", "--cachefn", "cachefn", true, "<fn>", "full name of the cachefile"},
    {"-packdir", "--packdir", "packdir", true, "<dir>", "package directory. "},
    {"-alert_winlen", "--alert-winlen", "awinlen", true, "<float>",
     "Length of search window for alerts (in hours)"},
    {"-gt_file", "--gt_file", "gt_fn", false, "<fn>",
     "Load ground truth (JSON; the earlier pickled form with -P) and activate early bail-out mechanism:i.e., if no alerts within "
     "window are a hit, do not rank anything."},
    {"-incident_hr_before", "--incident-hr-before", "ihrbefore", false, "<float>",
     "Number of hours before to look at in the incidents database."},
    {"-subsample_search", "--subsample-search", "subsample_search", false, "<int>",
     "Speed up by looking at every nth window in the db (1 = no subsampling)."},
    {"-pca_dim", "--pca_dim", "pca_dim", false, "<int>",
     "None or an integer. Latter will activate PCA projection of the embeddings. "},
    {"-incident_hr_after", "--incident-hr-after", "ihrafter", false, "<float>",
     "Number of hours after to look at in the incidents database."},
    {"-profile", "--profile", "profilefn", false, "<fn>",
     "Will activate performance profiling and dump stats in <fn> (cProfile, pstats)"},
    {"-mmdlibv", "--mmdlibv", "mmdlibv", false, "<str>",
     "Which library version for mmd calculation: currently supporting only \"v2\" (cython)"},
    {"-experimental_baseline_mode", "--experimental_baseline_mode", "experimental_baseline_mode",
     false, nullptr, "Experimental: 1=One-hot Encodings, 2=Static Embeddings"},
    {"-experimental_static_emb_config", "--experimental_static_emb_config",
     "experimental_static_emb_config", false, nullptr,
     "When using experimental_baseline_mode==2, this option allows you to specifythe config to "
     "instantiate the static embeddings server"},
    {"-mmd_alphas", "--mmd_alphas", "mmd_alphas", false, "<str>",
     "Comma-separated alpha values for the MMD"},
};

// Defaults of the optional entries: 1.0 hour before and 8.0 hours after the incident, subsampling
// 1, MMD version "v2" and alphas "0.1,0.5"; every other option defaults to None.
object default_of(const char *dest) {
    std::string d(dest);
    if (d == "ihrbefore") return nb::float_(1.0);
    if (d == "ihrafter") return nb::float_(8.0);
    if (d == "subsample_search") return py_int(1);
    if (d == "mmdlibv") return nb::str("v2");
    if (d == "mmd_alphas") return nb::str("0.1,0.5");
    return none();
}

object make_parser(const Globals &g) {
    object parser = g["argparse"].attr("ArgumentParser")(
        "prog"_a = "triage_console",
        "description"_a = "Runner of Incident-Ticket Search'n'Rank (SPEEDY version).");
    for (const Option &o : kOptions) {
        nb::dict kw;
        kw["dest"] = nb::str(o.dest);
        if (o.required) kw["required"] = nb::bool_(true);
        else kw["default"] = default_of(o.dest);
        if (o.metavar) kw["metavar"] = nb::str(o.metavar);
        // argparse %-formats help text, so each literal % is doubled; otherwise `-h` would fail on
        // it.
        kw["help"] = nb::str(o.help).attr("replace")("%", "%%");
        // No type= is given, so every value arrives as text (or as its default) and read_options
        // converts it.
        parser.attr("add_argument")(o.single, o.dbl, **kw);
    }
    parser.attr("add_argument")(
        "-P", "--allowPickle", "dest"_a = "allow_pickle", "action"_a = "store_true",
        "help"_a = "Also read a similarity-index cache and a ground-truth file of the earlier "
                   "pickled form, as plain data only (the cache's PCA made from its stored "
                   "state). Give it only for files you trust.");
    return parser;
}

// ---------------------------------------------------------------------------
// The program

struct Run {
    // Both stay None unless -profile was given; profiler_on and profiler_off then do nothing.
    object profiler = none(), profiler_dumpfn = none();
    object incidents_fn, packfn, cachefn, alertfn, outdir;
    double alert_winlen_hours = 0, incident_hours_before = 0, incident_hours_after = 0;
    object tasks, subsample_search, gt_dict = none(), pca_dim = none();
    object experimental_baseline_mode = none(), mmd_alphas;
    object df_select, S;
    // Seconds, derived from the hour options in set_up.
    double interval_before = 0, interval_after = 0, interval_before_alerts = 0;
};

// The option's text as a number through `convert` (float or int), or
// KORVEXTSLIBS0665E when it does not convert.
object number_option(const Globals &g, const char *option, const char *must, const char *convert,
                     handle value) {
    // Converts with the builtin float or int. Only ValueError and TypeError become the usage
    // error; for example, int("2.5") raises ValueError, so `-pca_dim 2.5` is refused.
    try {
        return builtin(convert)(value);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
        bad_option(g, option, must, value);
    }
}

double hours_option(const Globals &g, const char *option, handle value, bool positive) {
    const char *must = positive ? "a positive number of hours" : "a number of hours, 0 or more";
    double h = to_double(number_option(g, option, must, "float", value));
    // float() accepts "nan" and "inf", so isfinite rejects them here. With positive set, 0 is
    // refused too: `-alert_winlen 0` fails, while `-incident_hr_before 0` passes.
    if (!std::isfinite(h) || h < 0.0 || (positive && h == 0.0)) bad_option(g, option, must, value);
    return h;
}

object whole_option(const Globals &g, const char *option, const char *must, int64_t least,
                    handle value) {
    object n = number_option(g, option, must, "int", value);
    if (to_int64(n) < least) bad_option(g, option, must, value);
    return n;
}

// Every numeric option, read and checked before any file is read or folder made;
// a value that does not convert or lies out of range is a usage error (main turns
// the ValueError into the parser's error: the usage line and exit status 2).
void read_options(const Globals &g, handle args, Run &run) {
    object a = nb::borrow(args);
    object mmdlibv = a.attr("mmdlibv");
    // Only "v1" and "v2" pass this check; "v1" is refused later in start_up.
    if (!eq(mmdlibv, nb::str("v2")) && !eq(mmdlibv, nb::str("v1")))
        raise(ValueError(), "Unknown mmd version requested. Use \"-v2\" (MMD).");
    run.alert_winlen_hours = hours_option(g, "-alert_winlen", a.attr("awinlen"), true);
    run.incident_hours_before = hours_option(g, "-incident_hr_before", a.attr("ihrbefore"), false);
    run.incident_hours_after = hours_option(g, "-incident_hr_after", a.attr("ihrafter"), false);
    // Values below 1 act as 1 in the search; 0 is refused there.
    run.subsample_search = number_option(g, "-subsample_search", "a whole number other than 0",
                                         "int", a.attr("subsample_search"));
    if (to_int64(run.subsample_search) == 0)
        bad_option(g, "-subsample_search", "a whole number other than 0",
                   a.attr("subsample_search"));
    // When -pca_dim is absent, no check runs and pca_dim stays None; 0 is accepted.
    if (!is_none(a.attr("pca_dim")))
        run.pca_dim = whole_option(g, "-pca_dim", "a whole number, 0 or more", 0, a.attr("pca_dim"));
    nb::list alphas;
    // Splits at commas and strips each piece, so "0.1, 0.5" gives [0.1, 0.5]. An empty piece, such
    // as one left by a trailing comma, fails float() and is refused; the message quotes the whole
    // option.
    for (handle piece : a.attr("mmd_alphas").attr("split")(",")) {
        const char *must = "comma-separated finite numbers";
        object alpha = number_option(g, "-mmd_alphas", must, "float", piece.attr("strip")());
        if (!std::isfinite(to_double(alpha))) bad_option(g, "-mmd_alphas", must, a.attr("mmd_alphas"));
        alphas.append(alpha);
    }
    run.mmd_alphas = alphas;
}

// The outputs of a run (its result files, the profile) may be none of the
// files it reads, and no device, FIFO, socket or folder; the profile's folder
// must exist unless it is the output directory, which the run makes when it is
// missing: a usage error (exit status 2) before anything is written.
void guard_outputs_of(const Globals &g, handle parser, handle a, const Run &run) {
    // The result paths are computed as run_task computes them, so the guard checks the very files
    // the run will write.
    nb::list results, inputs;
    for (handle task : run.tasks) {
        auto [incident, datacenter] = unpack<2>(task);
        results.append(result_path(g, a.attr("outdir"), incident, datacenter));
    }
    for (const char *dest : {"taskfn", "incfn", "alertfn", "cachefn", "gt_fn"})
        inputs.append(a.attr(dest));
    inputs.append(run.packfn);
    guard_outputs(parser, results, inputs, OutputPlace::FileInNewFolder);
    object profile = a.attr("profilefn");
    object real = path_fn(g, "realpath");
    // Compares the real paths of the profile's folder and the output directory, so relative or
    // linked spellings of the same folder still match.
    const bool in_outdir =
        !is_none(profile) &&
        eq(real(path_fn(g, "dirname")(path_fn(g, "abspath")(profile))), real(a.attr("outdir")));
    guard_outputs(parser, nb::make_tuple(profile), inputs,
                  in_outdir ? OutputPlace::FileInNewFolder : OutputPlace::File);
}

// The outputs are guarded before the output directory is made, so a usage error leaves no new
// folder behind.
void start_up(const Globals &g, handle parser, handle args, Run &run) {
    object a = nb::borrow(args);
    if (!is_none(a.attr("profilefn"))) {
        run.profiler = g["cProfile"].attr("Profile")();
        run.profiler_dumpfn = a.attr("profilefn");
        say(nb::str("INFO: Profiling ACTIVE. Will dump stats in %s").attr("__mod__")(
            run.profiler_dumpfn));
    }
    object mmdlibv = a.attr("mmdlibv");
    if (eq(mmdlibv, nb::str("v2"))) {
        say(nb::str("INFO: Using speedy version of mmd (cython)..."));
    } else if (eq(mmdlibv, nb::str("v1"))) {
        // "v1" passes read_options but stops here.
        raise(NotImplementedError(), "ERROR: torch-two-sample not supported in this version.");
    }
    run.incidents_fn = a.attr("incfn");
    // The package's config file is always "config.json" inside the package directory.
    run.packfn = path_fn(g, "join")(a.attr("packdir"), "config.json");
    run.cachefn = a.attr("cachefn");
    run.alertfn = a.attr("alertfn");
    run.tasks = read_task_file(g, a.attr("taskfn"));
    guard_outputs_of(g, parser, a, run);

    run.outdir = a.attr("outdir");
    if (!truthy(path_fn(g, "exists")(run.outdir))) {
        say(nb::str("INFO: Creating folder \"%s\"").attr("__mod__")(run.outdir));
        // exist_ok covers a folder made between the existence check and this call.
        g["os"].attr("makedirs")(run.outdir, "exist_ok"_a = true);
    } else if (!truthy(path_fn(g, "isdir")(run.outdir))) {
        raise_message(g, builtin("NotADirectoryError"), "KORVEXTSLIBS0667E", {run.outdir});
    }
    say(nb::str("INFO: All results will be dumped in directory \"%s\"").attr("__mod__")(run.outdir));

    // Experimental mode clears pca_dim, so any -pca_dim value is dropped. The mode goes through
    // int(), and a ValueError from non-numeric text is reported as a run failure in run_main.
    if (!is_none(a.attr("experimental_baseline_mode"))) {
        run.pca_dim = none();
        say(nb::str("INFO: Switching to experimental mode!"));
        run.experimental_baseline_mode = builtin("int")(a.attr("experimental_baseline_mode"));
        // Compared with the mode numbers 1 and 2 bound at module load.
        if (eq(run.experimental_baseline_mode, g["EXP_ONE_HOT_ENCODINGS"])) {
            say(nb::str("INFO: --> Will use one-hot encodings."));
        } else if (eq(run.experimental_baseline_mode, g["EXP_STATIC_EMBEDDINGS"])) {
            say(nb::str("INFO: --> Will use static embeddings."));
            // Checked always, not by an assertion that -O removes.
            if (is_none(a.attr("experimental_static_emb_config")))
                raise_message(g, ValueError(), "KORVEXTSLIBS0668E");
        }
        // Any other mode: the index runs its windowed embeddings.
    }
    if (!is_none(run.pca_dim))
        say(nb::str("INFO: PCA dimension to project embeddings is %d").attr("__mod__")(run.pca_dim));
    // Ground truth is loaded only when -gt_file is given; -P decides whether the pickled form is
    // read.
    if (!is_none(a.attr("gt_fn")))
        run.gt_dict = load_ground_truth(g, a.attr("gt_fn"), truthy(a.attr("allow_pickle")));

    // Wrapping the list in a tuple makes it a single %s argument.
    say(nb::str("INFO: Using MMD alphas = %s").attr("__mod__")(nb::make_tuple(run.mmd_alphas)));
}

// Imports the index module once and caches the class in `g`, so TensorFlow loads only when set_up
// builds the index.
object index_class(const Globals &g) {
    if (!g.has("SearchAndRankWindowedEmbeddings")) {
        object mod = import((std::string(kPipeline) + "alert_similarity_index").c_str());
        g.set("SearchAndRankWindowedEmbeddings", mod.attr("SearchAndRankWindowedEmbeddings"));
    }
    return g["SearchAndRankWindowedEmbeddings"];
}

// Imports the packager once, caching its loader in `g` as index_class caches the index class.
object package_config(const Globals &g, handle packfn) {
    if (!g.has("load_package_config")) {
        object mod = import((std::string(kPipeline) + "bundle_vectorizer").c_str());
        g.set("load_package_config", mod.attr("load_package_config"));
    }
    return g["load_package_config"](packfn);
}

// Hours become seconds: `-alert_winlen 2` gives 7200, and the defaults give 3600 before and 28800
// after.
void set_up(const Globals &g, handle args, Run &run) {
    run.df_select = build_incident_table(g, run.incidents_fn);
    double alert_search_window_len = run.alert_winlen_hours * 3600.0;
    run.interval_before = 3600.0 * run.incident_hours_before;
    run.interval_after = 3600.0 * run.incident_hours_after;
    run.interval_before_alerts = alert_search_window_len;
    // The package stores its paths relative to "config.json"; the packager's
    // loader resolves them.
    object config = package_config(g, run.packfn);
    object secondary = none();
    object static_cfg = nb::borrow(args).attr("experimental_static_emb_config");
    // The static-embedding config is a JSON file, read here and passed to the index as parsed
    // data.
    if (!is_none(static_cfg)) secondary = load_json(static_cfg);
    nb::dict kw;
    kw["embedding_mdl_config"] = config;
    kw["alertfn"] = run.alertfn;
    kw["verbose"] = nb::bool_(true);
    kw["mmd_alphas"] = run.mmd_alphas;
    kw["query_constraints"] = none();
    kw["emb_database_input_cache_file"] = run.cachefn;
    kw["pca_dim"] = run.pca_dim;
    kw["mmd_lib_version"] = nb::borrow(args).attr("mmdlibv");
    kw["experimental_operating_mode"] = run.experimental_baseline_mode;
    kw["experimental_static_emb_config"] = secondary;
    kw["allow_pickle"] = nb::borrow(args).attr("allow_pickle");
    // The index reads the alerts' times from the field the package's model
    // was trained with, the same field its embedding service reads.
    for (const char *key : {"timefield", "encoder_version"})
        if (truthy(config.attr("__contains__")(key))) kw[key] = item(config, key);
    run.S = index_class(g)(**kw);
}

// Spreadsheet incident numbers may be read as numbers (12345, or 12345.0 in a
// column with gaps): tasks name them as text.
object incident_key(handle v) {
    // A whole float such as 12345.0 becomes "12345", and 12345.5 stays "12345.5"; any other value
    // becomes its text with blanks stripped.
    if (PyFloat_Check(v.ptr()) && truthy(nb::borrow(v).attr("is_integer")()))
        return str_of(builtin("int")(v));
    return str_of(v).attr("strip")();
}

// The profiler is enabled only around the window search and the scoring, so the profile covers
// just those steps.
void profiler_on(const Run &run) {
    if (!is_none(run.profiler)) run.profiler.attr("enable")();
}
void profiler_off(const Run &run) {
    if (!is_none(run.profiler)) run.profiler.attr("disable")();
}

bool value_error(nb::python_error &e) { return e.matches(PyExc_ValueError); }

// One task; true when its result file was written.
bool run_task(const Globals &g, Run &run, int64_t taskid, handle task, handle incident_keys) {
    // Finds the incident's row, reads its opening time, constrains the index to the datacenter,
    // searches, scores each dropped alert and writes one result file. Each skip returns false,
    // while an incident missing from the table ends the whole run.
    auto [incident, datacenter] = unpack<2>(task);
    say(nb::str("INFO: ================================================"));
    say(nb::str("INFO: Task number ") + str_of(py_int(taskid)) + nb::str(": INCID=") +
        nb::borrow(incident) + nb::str(", DC=") + nb::borrow(datacenter));
    Py_ssize_t found = -1, n = length(incident_keys);
    // A linear search that stops at the first match; keys follow the table's row order, so `found`
    // is a row position.
    for (Py_ssize_t i = 0; i < n && found < 0; ++i)
        if (eq(item(incident_keys, i), incident)) found = i;
    // An incident the table does not hold ends the run (the result files of
    // earlier tasks stay).
    if (found < 0)
        raise(RuntimeError(), nb::str("ERROR: Incident id  ") + nb::borrow(incident) +
                                  nb::str(" not found in ") + str_of(run.incidents_fn) +
                                  nb::str("."));
    object index = py_int(found);
    // The column is turned into a list before indexing, so the row position is used rather than
    // the frame's index label.
    object opened = item(builtin("list")(item(run.df_select, "Opened Date")), index);
    object outage_time_secs = utc_seconds(g, opened);
    if (is_none(outage_time_secs)) {
        say(fmt("ERROR: Incident {} has no readable \"Opened Date\" ({!r}). Skipping this task.",
                incident, opened));
        return false;
    }
    obtain_datacenter(g, index, run.df_select, nb::bool_(false));

    // The constraint text looks like "datacenter:abc01". A ValueError from the index means no such
    // alerts and the task is skipped; any other error ends the run.
    object constraint = nb::str("datacenter:") + nb::borrow(datacenter);
    try {
        run.S.attr("_setup_query_constraints")(constraint);
    } catch (nb::python_error &e) {
        if (!value_error(e)) throw;
        say(nb::str("Exception=%s").attr("__mod__")(str_of(e.value())));
        say(fmt("WARN: No alerts of datacenter {} in the alert pool for incident {}. Skipping "
                "this task.",
                datacenter, incident));
        return false;
    }
    object time_of_interest = outage_time_secs;
    object alert_hit_list = none();
    // A hit list is passed only for incidents the ground truth holds; otherwise None is passed.
    if (!is_none(run.gt_dict) && truthy(run.gt_dict.attr("__contains__")(incident)))
        alert_hit_list = item(run.gt_dict, incident);
    // The timestamp is read as UTC and its zone then dropped, so the printed time tuple shows UTC
    // wall time.
    object broken_down = g["dt"].attr("datetime").attr("fromtimestamp")(
        time_of_interest, g["dt"].attr("timezone").attr("utc"));
    broken_down = broken_down.attr("replace")("tzinfo"_a = none()).attr("timetuple")();
    say(nb::str("INFO: Incident ") + nb::borrow(incident) + nb::str(" time = ") +
        str_of(broken_down) + nb::str(" (") + fmt("{:.1f}", time_of_interest) + nb::str("s)"));
    object info;
    profiler_on(run);
    try {
        info = run.S.attr("search_drop_each")(
            time_of_interest, "window_len"_a = run.interval_before_alerts,
            "subsample_search"_a = run.subsample_search, "adapt_window_len"_a = true,
            "alert_hit_list"_a = alert_hit_list);
    } catch (nb::python_error &e) {
        // The profiler is switched off before rethrowing or skipping, so it is not left on for the
        // next task.
        profiler_off(run);
        if (!value_error(e)) throw;
        say(nb::str("Exception=%s").attr("__mod__")(str_of(e.value())));
        say(fmt("ERROR: The window search for incident {} ({} hrs window) failed (above). "
                "Skipping this task.",
                incident, nb::float_(run.alert_winlen_hours)));
        return false;
    }
    profiler_off(run);
    // The search result must hold "all_window_alerts" and "dropped_alert_0"; if not, the task is
    // skipped.
    if (is_none(info) || length(info) == 0 ||
        !truthy(info.attr("__contains__")("all_window_alerts")) ||
        !truthy(info.attr("__contains__")("dropped_alert_0"))) {
        say(nb::str("INFO: Problem finding alerts. Skipping this task..."));
        return false;
    }
    Py_ssize_t tot_win_alerts = length(item(info, "all_window_alerts"));
    nb::dict results;
    int64_t unscored = 0;
    for (Py_ssize_t j = 0; j < tot_win_alerts; ++j) {
        // One entry per window alert, named by position: j = 3 reads "dropped_alert_3".
        object entry = item(info, nb::str("dropped_alert_%d").attr("__mod__")(py_int(j)));
        object r = item(entry, "scores");
        if (is_none(r) || length(r) == 0) {
            // The drop could not be searched: the alert has no score (null),
            // not a made-up one.
            say(nb::str("WARN: ignoring alert drop (index %d)").attr("__mod__")(py_int(j)));
            // Keyed by the alert's id; None is written as JSON null.
            results[item(entry, "id")] = none();
            ++unscored;
            continue;
        }
        profiler_on(run);
        object weighted;
        try {
            object rows = r;
            // Only the first ten rows are scored; fewer rows are used as they are, with a note.
            if (length(r) >= 10) rows = r[nb::slice((Py_ssize_t)0, (Py_ssize_t)10)];
            else say(nb::str("Less than 10 entries"));
            weighted = compute_dropped_score(g, rows, index, nb::float_(run.interval_before),
                                             nb::float_(run.interval_after), run.df_select,
                                             nb::bool_(false));
        } catch (...) {
            profiler_off(run);
            throw;
        }
        profiler_off(run);
        // The NaN stays in the results; json.dumps writes it as NaN by default.
        if (!std::isfinite(to_double(weighted))) {
            say(nb::str("WARN: no window of alert drop (index %d) lies at a finite distance; "
                        "score NaN").attr("__mod__")(py_int(j)));
            ++unscored;
        }
        results[item(entry, "id")] = weighted;
    }
    nb::dict R;
    R["alert_scores"] = results;
    R["incident_id"] = incident;
    R["alert_window_hours"] = nb::float_(run.alert_winlen_hours);
    R["inc_before_hours"] = nb::float_(run.incident_hours_before);
    R["inc_after_hours"] = nb::float_(run.incident_hours_after);
    R["time_of_incident"] = time_of_interest;
    R["datacenter"] = datacenter;
    R["cachefile"] = run.cachefn;
    R["configfn"] = run.packfn;
    R["alertfn"] = run.alertfn;
    object resfn = result_path(g, run.outdir, incident, datacenter);
    say(nb::str("INFO: Saving results in %s").attr("__mod__")(resfn));
    if (unscored)
        say(fmt("WARN: {} of {} alerts could not be scored (null or NaN in \"alert_scores\").",
                py_int(unscored), py_int(tot_win_alerts)));
    // The whole record goes to the task's result path as JSON indented by 5.
    write_result(resfn, g["json"].attr("dumps")(R, "indent"_a = 5));
    return true;
}

int64_t run_main(const Globals &g, handle argv) {
    object parser = make_parser(g);
    object args = parser.attr("parse_args")(argv);
    Run run;
    try {
        // A ValueError from the options becomes parser.error, which exits with status 2; other
        // errors leave main as exceptions, outside the catch below.
        read_options(g, args, run);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        parser.attr("error")(builtin("str")(e.value()));  // exits with status 2
    }
    try {
        start_up(g, parser, args, run);
        set_up(g, args, run);
        nb::list keys;
        // The incident keys are built once and shared by every task.
        for (handle v : builtin("list")(item(run.df_select, "Incident Number")))
            keys.append(incident_key(v));
        int64_t taskid = 0, written = 0;
        Py_ssize_t n_tasks = length(run.tasks);
        object err = g["sys"].attr("stderr");
        for (handle task : run.tasks) {
            // Progress on stderr: standard output carries the run's log.
            err.attr("write")(fmt("triage_console: task {} of {} ({} written so far)\n",
                                  py_int(taskid + 1), py_int(n_tasks), py_int(written)));
            err.attr("flush")();
            // taskid counts tasks started, and `written` counts tasks that returned true.
            written += run_task(g, run, taskid++, task, keys) ? 1 : 0;
        }
        if (!is_none(run.profiler)) {
            // The profiler is disabled before its stats are dumped, so the dump covers only the
            // profiled steps.
            run.profiler.attr("disable")();
            // written whole or not at all, as the result files
            write_beside(run.profiler_dumpfn, [&](handle tmp) {
                g["pstats"].attr("Stats")(run.profiler).attr("dump_stats")(tmp);
            });
            say(nb::str("INFO: Profile stats dumped in %s").attr("__mod__")(run.profiler_dumpfn));
        }
        int64_t skipped = taskid - written;
        say(fmt("INFO: {} of {} tasks written, {} skipped.", py_int(written), py_int(taskid),
                py_int(skipped)));
        // With no tasks at all, the run returns 0; when every task was skipped, it returns 1.
        if (taskid > 0 && written == 0) {
            g["sys"].attr("stderr").attr("write")(
                fmt("triage_console: every one of the {} tasks was skipped; no result file "
                    "written.\n",
                    py_int(taskid)));
            return 1;
        }
        return 0;
    } catch (nb::python_error &e) {
        // The returned exit status comes from report_failure.
        return report_failure("triage_console", e);
    }
}

}  // namespace

KVX_MODULE(triage_console,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "triage_console") {
    Globals g(m);
    import_as(m, "os", "os");
    import_as(m, "pandas", "pd");
    import_as(m, "argparse", "argparse");
    import_as(m, "json", "json");
    import_as(m, "numpy", "np");
    import_as(m, "datetime", "dt");
    import_as(m, "re", "re");
    import_as(m, "numbers", "numbers");
    import_as(m, "sys", "sys");
    import_as(m, "cProfile", "cProfile");
    import_as(m, "pstats", "pstats");
    import_as(m, "lazy_import", "lazy_import");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // nltk is bound lazily (importing the runner loads neither nltk nor the
    // similarity index, whose TensorFlow is loaded when the program builds it).
    object lazy = g["lazy_import"].attr("lazy_callable");
    // Lazy callables: nltk is imported on the first call, not at module load.
    g.set("word_tokenize", lazy("nltk.tokenize.word_tokenize"));
    g.set("PorterStemmer", lazy("nltk.stem.PorterStemmer"));
    g.set("sentence_bleu", lazy("nltk.translate.bleu_score.sentence_bleu"));
    // The operating modes of the similarity index (alert_similarity_index).
    g.set("EXP_ONE_HOT_ENCODINGS", py_int(1));
    g.set("EXP_STATIC_EMBEDDINGS", py_int(2));
    object re = g["re"];
    // A token starts with a letter or digit, followed by up to 127 letters, digits, "_", "." or
    // "-", so it is at most 128 characters long.
    g.set("_PLAIN_TOKEN_RE", re.attr("compile")(R"([A-Za-z0-9][A-Za-z0-9_.\-]{0,127})"));
    // A datacenter code is three letters and then two digits, such as "abc01".
    g.set("_DC_CODE_RE", re.attr("compile")("[a-zA-Z]{3}[0-9]{2}"));

    def(m, "sub_select", {arg("string"), arg("dataseries")},
        [](handle s, handle d) { return sub_select(s, d); },
        "Positions of the values of ``dataseries`` whose text form is not \"NaT\".");
    def(m, "incident_desconly_pairwise_bleu",
        {arg("index1_list"), arg("index2"), arg("list_description")},
        [g](handle a, handle b, handle d) { return bleu_desc_only(g, a, b, d); },
        "Unigram BLEU of the stemmed description at ``index2`` against those of "
        "``index1_list`` (one score for the group; 0 for an empty group).");
    def(m, "listify_hostname", {arg("index"), arg("hostnames_list")},
        [g](handle i, handle h) { return listify_hostname(g, i, h); },
        "Host-name parts of one incident: the letters and digits of each datacenter code, "
        "the halves of each four-character part.");
    def(m, "distance_hostnames", {arg("index_1"), arg("index_2"), arg("hostnames_list")},
        [g](handle a, handle b, handle h) { return distance_hostnames(g, a, b, h); },
        "Jaccard similarity of the host-name parts of two incidents (0.0 when neither has "
        "any).");
    def(m, "incident_descandhostnames_pairwise_bleu",
        {arg("index1_list"), arg("index2"), arg("list_description"), arg("hostnames_list"),
         arg("verbose", true)},
        [g](handle a, handle b, handle d, handle h, handle v) {
            return bleu_desc_and_hostnames(g, a, b, d, h, v);
        },
        "Unigram BLEU of the stemmed description and host-name parts at ``index2`` against "
        "those of ``index1_list`` (0 for an empty group).");
    def(m, "find_incident_indices",
        {arg("outage_start_pd_series"), arg("interval_start"), arg("interval_end")},
        [g](handle s, handle a, handle b) { return find_incident_indices(g, s, a, b); },
        "Positions whose outage start (UTC; naive times count as UTC) lies in "
        "[interval_start, interval_end] seconds; missing starts never do.");
    def(m, "return_similarity_scores",
        {arg("index_of_interest"), arg("list_end_times"), arg("interval_before"),
         arg("interval_after"), arg("outage_start_pd_series"), arg("hostname_series"),
         arg("description_series"), arg("verbose", true)},
        [g](handle i, handle t, handle b, handle a, handle o, handle h, handle d, handle v) {
            return return_similarity_scores(g, i, t, b, a, o, h, d, v);
        },
        "One similarity per window time: the BLEU of the incident of interest against the "
        "other incidents whose outage started near that time.");
    def(m, "obtain_datacenter",
        {arg("incident_index_of_interest"), arg("df_select"), arg("verbose", true)},
        [g](handle i, handle d, handle v) { return obtain_datacenter(g, i, d, v); },
        "Datacenter codes at the ends of one incident's host names.");
    def(m, "compute_dropped_score",
        {arg("r"), arg("incident_index_of_interest"), arg("interval_before"),
         arg("interval_after"), arg("df_select"), arg("verbose", true)},
        [g](handle r, handle i, handle b, handle a, handle d, handle v) {
            return compute_dropped_score(g, r, i, b, a, d, v);
        },
        "Score of one dropped alert: the mean of the window similarities weighted by "
        "1 - |distance| kept within [0, 1] (their plain mean when every weight is 0). Rows "
        "whose distance is not finite (windows with non-finite values) are left out; when no "
        "row is left the score is NaN.");
    def(m, "read_task_file", {arg("fn")}, [g](handle fn) { return read_task_file(g, fn); },
        "Tasks [incident id, datacenter code] of a task file; tokens that are not plain "
        "names are refused (ValueError).");
    def(m, "split_short_description", {arg("text")},
        [](handle t) {
            // The C++ pair is returned to Python as a two-item tuple.
            auto [h, d] = split_short_description(t);
            return nb::make_tuple(h, d);
        },
        "(host names, description without host names) of an incident's short description: "
        "split at single blanks, a token with one or two dots is a host name.");
    def(m, "build_incident_table", {arg("incidents_fn")},
        [g](handle fn) { return build_incident_table(g, fn); },
        "The incident table of an .xlsx incidents spreadsheet.");
    def(m, "load_ground_truth", {arg("fn"), arg("allow_pickle", false)},
        [g](handle fn, handle ap) { return load_ground_truth(g, fn, truthy(ap)); },
        "Incident id -> list of hit alert ids, from a JSON ground-truth file (with "
        "``allow_pickle``, also from a pickled list of entries, read as plain data).");
    def(m, "result_path", {arg("outdir"), arg("incident_id"), arg("datacenter")},
        [g](handle o, handle i, handle d) { return result_path(g, o, i, d); },
        "Path of a task's result file, directly inside ``outdir`` (ValueError otherwise).");
    // argparse reads sys.argv[1:] when argv is None.
    def(m, "main", {arg_none("argv")}, [g](handle argv) { return run_main(g, argv); },
        "Run the triage runner on a command line.\n\n"
        "For each task (incident id, datacenter code) of the task file, the alerts of the "
        "datacenter in the hours before the incident was opened form the query window; each "
        "alert is left out in turn, the similarity index ranks past windows against the rest, "
        "and the alert is scored by how similar the incidents near the ten nearest windows are "
        "to this one (lower: leaving the alert out loses more). One JSON file per task, "
        "\"results_<incident>_<datacenter>.json\", is written directly inside the output "
        "directory.\n\n"
        "Parameters\n----------\nargv : list of str, optional\n    The options "
        "(``sys.argv[1:]`` when None); ``-h`` lists them.\n\n"
        "Returns\n-------\nint\n    0 when at least one task wrote its result file (or there "
        "were no tasks), 1 when every task was skipped or the run failed (one line on "
        "stderr). A usage error exits with status 2.\n");
}
