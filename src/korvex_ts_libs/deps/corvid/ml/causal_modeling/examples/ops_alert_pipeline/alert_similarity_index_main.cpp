// The cache-builder program: embeds an alert list partition by partition
// through a model package and writes the similarity-index cache file.
#include "alert_similarity_index_parts.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

using namespace nanobind::literals;

namespace asi {

namespace {

// Innermost BuildProgress installed on this thread, or nullptr. Each thread has its own, so a
// build on one thread never sees another thread's progress object.
thread_local BuildProgress *installed = nullptr;

}  // namespace

// Remembers whatever was installed before and installs itself. Objects must be destroyed in
// reverse order of construction, because each destructor restores the pointer it saved.
BuildProgress::BuildProgress(const Globals &g) : g_(g), outer_(installed) { installed = this; }

// Puts back the progress object that was active before this one, or nullptr when there was none.
BuildProgress::~BuildProgress() { installed = outer_; }

// Code deep inside the build asks this for progress. With nullptr it writes nothing, which is what
// happens when no program installed a BuildProgress.
BuildProgress *BuildProgress::active() { return installed; }

// Writes through Python's sys.stderr rather than the C stream, so a redirected sys.stderr receives
// the line. The flush makes each line appear at once.
void BuildProgress::line(const std::string &text) const {
    object err = g_["sys"].attr("stderr");
    err.attr("write")(nb::str(("alert_similarity_index: " + text + "\n").c_str()));
    err.attr("flush")();
}

// Seconds since construction, since start_ is set when the object is made, shown with one decimal.
// For example, 1234 ms gives "elapsed 1.2 s"; snprintf truncates anything longer than the 32-byte
// buffer.
std::string BuildProgress::elapsed() const {
    char text[32];
    std::snprintf(text, sizeof text, "elapsed %.1f s",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start_)
                      .count());
    return text;
}

namespace {

// One command-line option; run_main turns each row of kOptions into one argparse add_argument
// call.
struct Option {
    const char *short_flag, *long_flag, *dest, *metavar;
    bool required;
    const char *default_value;  // nullptr: none
    const char *help;
};

// The four required options have no default. pca_dim has neither a default nor required, so it
// comes back as None when it is not given.
const Option kOptions[] = {
    {"-i", "--inFile", "alertfn", "<json>", true, nullptr, "json file with alerts"},
    {"-o", "--outFile", "cachefn", "<outfn>", true, nullptr,
     "Cache file to be generated. Can be used with runtime for fast loading."},
    {"-config", "--config", "configfn", "<json>", true, nullptr, "Package config file. "},
    {"-filters", "--filters", "staggered_filters", "<str>", true, nullptr,
     "Comma-separated filters to stagger alerts by partition (usually by datacenter). Filter "
     "format: <key>:<value>. Ex.: 'datacenter:vrn01,datacenter:vrn02'. The value can be '' "
     "(will do no filtering)"},
    {"-tfield", "--tfield", "timefield", "<str>", false, "updateTime",
     "Key within an alert carrying timestamp"},
    {"-mmd_alphas", "--mmd_alphas", "mmd_alphas", "<str>", false, "0.1,0.5",
     "Comma-separated alpha values for the MMD"},
    {"-pca_dim", "--pca_dim", "pca_dim", "<int>", false, nullptr, "Activates projection PCA."},
};

// The option values as the index takes them, checked before anything is read
// or built: a bad value ends the program with the parser's usage line and
// exit status 2, saying what was wrong and what is accepted.
struct Values {
    // Python floats parsed from mmd_alphas, in the given order, with duplicates kept.
    nb::list alphas;
    // Stays None unless --pca_dim was given and parsed to an int of at least 1.
    object pca_dim = none();
    std::vector<std::pair<object, object>> filters;  // (item, field)
};

// argparse's error() prints the usage line and raises SystemExit with status 2. The throw is
// reached only if error() returns.
[[noreturn]] void usage_error(handle parser, object text) {
    parser.attr("error")(text);
    throw std::logic_error("the argument parser returned from error()");
}

// All three checks read only the parsed option texts. Nothing is loaded here, so a bad value stops
// the program before any file is opened.
Values check_values(const Globals &g, handle parser, handle a) {
    Values v;
    object text = a.attr("mmd_alphas");
    // Each comma-separated piece is stripped, then parsed. For example, "0.1, 0.5" gives 0.1 and
    // 0.5; "0.1," leaves an empty piece whose float() fails.
    for (handle piece : text.attr("split")(",")) {
        object number;
        try {
            number = builtin("float")(piece.attr("strip")());
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        // An unparsable piece becomes -1 so the same test rejects it. NaN, infinity and negatives
        // are refused; 0.0 is accepted.
        double x = number.is_valid() ? to_double(number) : -1.0;
        if (!std::isfinite(x) || x < 0.0)
            usage_error(parser, message(g, "KORVEXTSLIBS1100E", {builtin("repr")(piece)}));
        v.alphas.append(number);
    }
    // argparse gives the text as typed. int() takes "3" but raises ValueError on "3.5", which is
    // caught and then rejected below together with values under 1.
    object pca_dim = a.attr("pca_dim");
    if (!is_none(pca_dim)) {
        try {
            v.pca_dim = builtin("int")(pca_dim);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
        if (!v.pca_dim.is_valid() || is_none(v.pca_dim) || to_int64(v.pca_dim) < 1)
            usage_error(parser,
                        message(g, "KORVEXTSLIBS1101E", {nb::str(""), builtin("repr")(pca_dim)}));
    }
    // Each piece needs exactly one colon and a non-empty key. "datacenter:vrn01" gives the field
    // "datacenter", "datacenter:" is accepted, and "a:b:c" or ":x" end the program.
    for (handle piece : a.attr("staggered_filters").attr("split")(",")) {
        object item_text = piece.attr("strip")();
        object parts = item_text.attr("split")(":");
        if (length(parts) != 2 || length(item(parts, 0)) == 0)
            usage_error(parser, message(g, "KORVEXTSLIBS1102E", {builtin("repr")(item_text)}));
        v.filters.emplace_back(item_text, item(parts, 0));
    }
    return v;
}

// Every filter's field must be a key of every alert (the alert filter fails
// on an alert without it, after earlier partitions were embedded).
void check_filter_fields(const Globals &g, handle parser, handle a, const Values &v) {
    // The alert file is loaded through the index's own loader, so it is parsed in the same way
    // here as later in the build.
    object alerts = g["SearchAndRankWindowedEmbeddings"].attr("_load_alerts")(a.attr("alertfn"));
    if (!is_list(alerts)) return;  // the index's own checks report it
    Py_ssize_t n = length(alerts), at = 0;
    for (handle alert : alerts) {
        // Only dict entries are checked; other entries are left for the index to report. The
        // position passed to the message is zero-based, and n is the total number of alerts.
        if (PyDict_Check(alert.ptr()))
            for (const auto &[item_text, field] : v.filters)
                if (PyDict_Contains(alert.ptr(), field.ptr()) != 1)
                    usage_error(parser, message(g, "KORVEXTSLIBS1103E",
                                                {builtin("repr")(item_text),
                                                 builtin("repr")(field), py_int(at), py_int(n),
                                                 a.attr("alertfn")}));
        ++at;
    }
}

// The package configuration, its paths resolved by the packager's reader.
object package_config(handle a) {
    // The packager's reader returns the configuration with its paths resolved, so modelfn and
    // dicts_fn below are the actual files read.
    return import("korvex_ts_libs.deps.corvid.ml.causal_modeling.examples."
                  "ops_alert_pipeline.bundle_vectorizer")
        .attr("load_package_config")(a.attr("configfn"));
}

// The cache file may be none of the files read: the alert file, the package
// configuration, the model's checkpoint files and the dictionaries file.
void guard_cache_file(handle parser, handle a, handle config) {
    // glob.escape makes a model path with brackets or asterisks match literally. For example,
    // "m[1]" plus ".*" matches "m[1].index" but not "m1.index".
    object glob = import("glob");
    nb::list inputs;
    inputs.append(a.attr("alertfn"));
    inputs.append(a.attr("configfn"));
    object modelfn = item(config, "modelfn");
    inputs.append(modelfn);
    for (handle file : glob.attr("glob")(glob.attr("escape")(modelfn) + nb::str(".*")))
        inputs.append(file);
    inputs.append(item(config, "dicts_fn"));
    // The cache file is checked against every input collected above. The parser is passed along so
    // a clash can end the program through it.
    guard_outputs(parser, nb::make_tuple(a.attr("cachefn")), inputs);
}

object build(const Globals &g, handle a, const Values &v, handle config) {
    // --silent turns off both the stderr progress and the index's verbose stdout lines.
    bool talk = !truthy(a.attr("silent"));
    // Progress on stderr unless silenced; stdout keeps the index's own lines.
    std::optional<BuildProgress> progress;
    if (talk) {
        // The object lives in the optional until build returns or throws. Its destructor then
        // uninstalls it, so progress never outlives this build.
        progress.emplace(g);
        progress->line("building the index of " + to_str(builtin("str")(a.attr("alertfn"))));
    }
    // Constructing the index does the whole build. Its code finds the progress object installed
    // above through BuildProgress::active() on this same thread.
    g["SearchAndRankWindowedEmbeddings"](
        "embedding_mdl_config"_a = config, "alertfn"_a = a.attr("alertfn"),
        "verbose"_a = talk, "mmd_alphas"_a = v.alphas,
        "staggered_filters"_a = a.attr("staggered_filters"),
        "emb_database_output_cache_file"_a = a.attr("cachefn"), "pca_dim"_a = v.pca_dim,
        "timefield"_a = a.attr("timefield"));
    // Reached only when the constructor returned, so the "cache written" line is never printed
    // after a failure.
    if (progress)
        progress->line("cache written to " + to_str(builtin("str")(a.attr("cachefn"))) + " (" +
                       progress->elapsed() + ")");
    if (talk) say("INFO: Completed.");
    return none();
}

}  // namespace

// Steps run in this order: parse, check the values, read the configuration, guard the cache path,
// check the filter fields on the alerts, then build. The cheaper checks come before the costly
// embedding.
int64_t run_main(const Globals &g, handle argv) {
    object parser = import("argparse").attr("ArgumentParser")(
        "prog"_a = "alert_similarity_index",
        "description"_a = "Generate an alert cache file for Vesk search & rank runtime.");
    for (const Option &o : kOptions) {
        // A table row with a nullptr default registers None, so the missing option reads as None.
        object dflt = o.default_value ? object(nb::str(o.default_value)) : none();
        parser.attr("add_argument")(o.short_flag, o.long_flag, "dest"_a = o.dest,
                                    "required"_a = o.required, "default"_a = dflt,
                                    "metavar"_a = o.metavar, "help"_a = o.help);
    }
    // --silent is a store_true flag, a shape the table rows do not cover, so it is added on its
    // own.
    parser.attr("add_argument")("-s", "--silent", "dest"_a = "silent", "action"_a = "store_true",
                                "help"_a = "Turn off verbosity.");
    // parse_args itself exits with status 2 when a required option is missing.
    object a = parser.attr("parse_args")(argv);
    Values v = check_values(g, parser, a);
    try {
        object config = package_config(a);
        guard_cache_file(parser, a, config);
        check_filter_fields(g, parser, a, v);
        build(g, a, v, config);
    } catch (nb::python_error &e) {
        // A projection wider than the embeddings is known only once they are made.
        if (e.matches(PyExc_ValueError) &&
            to_str(builtin("str")(nb::borrow(e.value()))).rfind("KORVEXTSLIBS1101E", 0) == 0)
            usage_error(parser, builtin("str")(nb::borrow(e.value())));
        // Any other Python error is reported, and its status becomes the program's return value.
        return report_failure("alert_similarity_index", e);
    }
    return 0;
}

}  // namespace asi
