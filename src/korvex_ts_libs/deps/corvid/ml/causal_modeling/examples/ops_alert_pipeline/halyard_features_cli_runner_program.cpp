// The feature-extraction program: alert files named in a file of files ->
// filtered, time-sorted alerts -> symbol codes on an equidistant time grid ->
// tail-padded windows -> chronological train/dev/test partitions in an HDF5
// feature file, with the encoder dictionaries file beside it.
//
// Every option is checked before the first alert file is read, and an output
// that is one of the files read is refused then; both output files are
// written only at the end, each through a temporary file renamed into place.
#include "halyard_features_cli_runner_parts.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

using namespace kvx;
using namespace nb::literals;

namespace hfr {
namespace {

const char *const kProg = "halyard_features_cli_runner";
const char *const kVersions[] = {"v1", "v2", "v3", "v4"};

struct Option {
    const char *short_form, *long_form, *dest;
    bool required;
    const char *metavar;  // nullptr: a flag
    const char *default_value;
    const char *help;
};

const Option kOptions[] = {
    {"-i", "--inFile", "infof", true, "<fof>", nullptr, "list of json files (file of files)"},
    {"-o", "--outFile", "outfn", true, "<outfn>", nullptr,
     "h5 file with preprocessed features, sequenced by time"},
    {"-t", "--timeRes", "timeres", true, "<int>", nullptr,
     "Time resolution in seconds. If not activated, no event padding will be done."},
    {"-tpstr", "--tpstr", "timeparsestr", false, "<str>", "%Y-%m-%dT%H:%M:%SZ",
     "Time parsing string."},
    {"-tfield", "--tfield", "timefield", false, "<str>", "lastReceiveTime",
     "Key within alert carrying timestamp"},
    {"-r", "--ratioDevTest", "rdevtest", false, "<float,float>", "0.1,0.1",
     "comma-separated: fractions of data to be used for dev and test, e.g., \"0.2,0.2\""},
    {"-C", "--C", "constraints", false, "<str,str,...>", nullptr,
     "Comma-separated list of fieldname:substring pairs, e.g., \"datacenter:tol05\"to be used "
     "to filter alerts. Multiple fields are AND-connected."},
    {"-win", "--win", "winlen", true, "<int>", nullptr, "Window length."},
    {"-owin", "--owin", "outwinlen", false, "<int>", nullptr,
     "Output window length, if different from -win"},
    {"-dropz", "--dropz", "dropzeros", false, nullptr, nullptr,
     "Drop windows with all-zeros vectors."},
    {"-v", "--v", "format_version", true, "<int>", nullptr,
     "Input data format: 'v1'=REST-API, 'v2'=dbdump, 'v3'=dbdump-simplified"},
    {"-LD", "--loadDicts", "readdicts", false, "<fn>", nullptr,
     "Will attempt to read dictionaries from <fn> file (pkl)."},
    {"-s", "--silent", "silent", false, nullptr, nullptr, "Shh, silent."},
    {"-P", "--allowPickle", "allow_pickle", false, nullptr, nullptr,
     "Also read alert files ending in .pkl and a -LD file that is no JSON file; from such files "
     "only plain data (lists, mappings, texts, numbers, arrays) is read."},
};

// The run's settings, every option converted and checked.
struct Settings {
    object parser;                 // reports usage errors (exit status 2)
    bool verbose = true, dropz = false, allow_pickle = false;
    object timeres, rd, rt;        // floats
    int64_t winlen = 0;
    object owinlen;                // any whole number not below winlen
    std::string version;
    object timefield, timeparsestr, constraints, load_dicts, alerts_ofn, dicts_ofn, infof;
};

object make_parser(const Globals &g) {
    object parser = g["argparse"].attr("ArgumentParser")(
        "prog"_a = kProg, "description"_a = "Extract windowed features from Halyard json file list.");
    for (const Option &o : kOptions) {
        object help = nb::str(o.help).attr("replace")("%", "%%");
        if (!o.metavar) {
            parser.attr("add_argument")(o.short_form, o.long_form, "dest"_a = o.dest,
                                        "action"_a = "store_true", "help"_a = help);
            continue;
        }
        object default_value = o.default_value ? object(nb::str(o.default_value)) : none();
        parser.attr("add_argument")(o.short_form, o.long_form, "dest"_a = o.dest,
                                    "required"_a = o.required, "metavar"_a = o.metavar,
                                    "default"_a = default_value, "help"_a = help);
    }
    return parser;
}

[[noreturn]] void bad_option(const Globals &g, const char *option, const char *need, handle value) {
    raise_message(g, ValueError(), "KORVEXTSLIBS0608E",
                  {nb::str(option), nb::str(need), builtin("repr")(value)});
}

object to_number(const Globals &g, handle value, const char *conv, const char *option,
                 const char *need) {
    try {
        return builtin(conv)(value);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
    }
    bad_option(g, option, need, value);
}

// "-r": two comma-separated fractions in [0, 1] adding up to at most 1.
std::pair<object, object> parse_fractions(const Globals &g, handle text) {
    object pieces = nb::str(text).attr("split")(",");
    std::vector<double> got;
    if (length(pieces) == 2) {
        for (handle piece : pieces) {
            try {
                got.push_back(to_double(builtin("float")(piece)));
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
        }
    }
    bool ok = got.size() == 2;
    for (double f : got) ok = ok && f >= 0.0 && f <= 1.0;
    if (!ok || got[0] + got[1] > 1.0)
        raise_message(g, ValueError(), "KORVEXTSLIBS0609E", {builtin("repr")(text)});
    return {nb::float_(got[0]), nb::float_(got[1])};
}

// "-C": fieldname:substring pairs; a later pair for the same field replaces
// the earlier value.
object parse_constraints(const Globals &g, handle text) {
    nb::dict constraints;
    for (handle piece : nb::str(text).attr("split")(",")) {
        object parts = piece.attr("strip")().attr("split")(":");
        bool ok = length(parts) == 2;
        object field, value;
        if (ok) {
            field = item(parts, 0).attr("strip")();
            value = item(parts, 1).attr("strip")();
            ok = length(field) > 0 && length(value) > 0;
        }
        if (!ok) raise_message(g, ValueError(), "KORVEXTSLIBS0603E", {builtin("repr")(piece)});
        constraints[field] = value;
    }
    return constraints;
}

// Bytes of physical memory, 0 when the system does not tell.
double memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) : 0.0;
}

// About the bytes the windows of `steps` grid steps take: the windows [steps,
// W, S] with their copies in the partitions (3 x W x S values) and the tables
// mapping window slots to grid rows and alerts (6 x W).
double window_bytes(double steps, double win, double segments) {
    return 8.0 * steps * (3.0 * win * segments + 6.0 * win);
}

// The fewest segments of any feature version (v3: event and three resource parts).
constexpr double kFewestSegments = 4;

std::string gib(double bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", bytes / (1024.0 * 1024.0 * 1024.0));
    return buf;
}

// A window length that not even one window of the smallest version fits into
// memory is refused before any alert is read. Lengths beyond int64 count as
// too long.
int64_t window_length(const Globals &g, handle value, const char *option) {
    const char *positive = "a whole number of at least 1";
    object n = to_number(g, value, "int", option, positive);
    if (lt(n, py_int(1))) bad_option(g, option, positive, value);
    const double memory = memory_bytes();
    const double longest = memory > 0 ? std::floor(memory / window_bytes(1, 1, kFewestSegments)) : 0;
    if (memory > 0 && lt(nb::float_(longest), n))
        raise_message(g, ValueError(), "KORVEXTSLIBS1350E",
                      {nb::str(option), n,
                       nb::str(gib(window_bytes(1, to_double(n), kFewestSegments)).c_str()),
                       nb::str(gib(memory).c_str()), py_int(static_cast<int64_t>(longest))});
    return to_int64(n);
}

Settings settings_from(const Globals &g, handle a) {
    Settings s;
    s.verbose = !truthy(a.attr("silent"));
    s.dropz = truthy(a.attr("dropzeros"));
    s.allow_pickle = truthy(a.attr("allow_pickle"));
    s.version = to_str(a.attr("format_version"));
    if (std::find(std::begin(kVersions), std::end(kVersions), s.version) == std::end(kVersions))
        raise(ValueError(), "ERROR: unknown input format...");
    const char *seconds = "a number of seconds above 0";
    s.timeres = to_number(g, a.attr("timeres"), "float", "-t/--timeRes", seconds);
    double timeres = to_double(s.timeres);
    if (!(timeres > 0.0) || !std::isfinite(timeres)) bad_option(g, "-t/--timeRes", seconds, a.attr("timeres"));
    s.winlen = window_length(g, a.attr("winlen"), "-win/--win");
    // The output window length is announced and checked, and changes no array.
    object owinlen = py_int(s.winlen);
    if (!is_none(a.attr("outwinlen"))) {
        owinlen = to_number(g, a.attr("outwinlen"), "int", "-owin/--owin", "a whole number");
        if (lt(owinlen, py_int(s.winlen)))
            raise_message(g, assertion_kind(ValueError()), "KORVEXTSLIBS0607E",
                          {owinlen, py_int(s.winlen)});
    }
    s.owinlen = owinlen;
    std::tie(s.rd, s.rt) = parse_fractions(g, a.attr("rdevtest"));
    s.constraints = is_none(a.attr("constraints")) ? none() : parse_constraints(g, a.attr("constraints"));
    s.timefield = a.attr("timefield");
    s.timeparsestr = a.attr("timeparsestr");
    s.load_dicts = a.attr("readdicts");
    s.alerts_ofn = a.attr("outfn");
    s.dicts_ofn = nb::str(a.attr("outfn")).attr("__add__")(".dicts.json");
    s.infof = a.attr("infof");
    return s;
}

// Progress of the long steps, on standard error (silenced by -s).
void progress(const Globals &g, const Settings &s, const std::string &line) {
    if (!s.verbose) return;
    object err = g["sys"].attr("stderr");
    err.attr("write")(std::string(kProg) + ": " + line + "\n");
    err.attr("flush")();
}

// ---------------------------------------------------------------------------
// Alert intake

object read_alert_file(const Globals &g, handle entry, bool allow_pickle) {
    std::string name = to_str(entry);
    bool pkl = name.ends_with(".pkl"), json = name.ends_with(".json");
    if (!pkl && !json)
        raise(ValueError(), "ERROR: donno how to handle this file type: " + name);
    if (pkl && !allow_pickle) raise_message(g, ValueError(), "KORVEXTSLIBS0601E", {nb::borrow(entry)});
    // A pickled file is read as plain data only: no class is loaded, nothing
    // it names is run, and its memory stays bounded by the file.
    object value;
    if (pkl) {
        value = restricted_load(entry);
    } else {
        value = load_json(entry);
    }
    object what = none();
    if (!is_list(value)) {
        what = builtin("type")(value).attr("__name__");
    } else {
        Py_ssize_t n = length(value);
        for (Py_ssize_t i = 0; i < n && is_none(what); ++i)
            if (!PyDict_Check(item(value, i).ptr()))
                what = nb::str("a list whose element {} is of type {}")
                           .attr("format")(py_int(i), builtin("type")(item(value, i)).attr("__name__"));
    }
    if (!is_none(what)) raise_message(g, ValueError(), "KORVEXTSLIBS0602E", {nb::borrow(entry), what});
    return value;
}

nb::list read_alerts(const Globals &g, const Settings &s, handle fof) {
    nb::list alerts;
    for (handle entry : fof) {
        object loaded = read_alert_file(g, entry, s.allow_pickle);
        print({nb::str("INFO: Read {} alerts from {}").attr("format")(py_int(length(loaded)), entry)});
        alerts.attr("extend")(loaded);
    }
    return alerts;
}

object alert_id(handle alert) {
    PyObject *id = PyDict_GetItemWithError(alert.ptr(), nb::str("id").ptr());
    if (!id && PyErr_Occurred()) rethrow();
    return builtin("repr")(id ? nb::borrow(id) : none());
}

// Seconds since 1970-01-01 of one alert. A v1 time text without a zone is
// taken as UTC (the default format ends in a literal "Z").
double alert_time(const Globals &g, const Settings &s, handle alert) {
    PyObject *raw = PyDict_GetItemWithError(alert.ptr(), s.timefield.ptr());
    if (!raw && PyErr_Occurred()) rethrow();
    if (!raw) raise_message(g, ValueError(), "KORVEXTSLIBS0605E", {alert_id(alert), s.timefield});
    object value = nb::borrow(raw);
    if (s.version == "v1") {
        object datetime = g["datetime"];
        object parsed;
        if (is_str(value)) {
            try {
                parsed = datetime.attr("datetime").attr("strptime")(value, s.timeparsestr);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_ValueError)) throw;
            }
        }
        if (!parsed.is_valid())
            raise_message(g, ValueError(), "KORVEXTSLIBS0613E",
                          {alert_id(alert), s.timefield, builtin("repr")(value), s.timeparsestr});
        if (is_none(parsed.attr("tzinfo")))
            parsed = parsed.attr("replace")("tzinfo"_a = datetime.attr("timezone").attr("utc"));
        return to_double(parsed.attr("timestamp")());
    }
    double t = NAN;
    if (PyDict_Check(value.ptr())) {
        PyObject *epoch = PyDict_GetItemWithError(value.ptr(), nb::str("epoch_time").ptr());
        if (!epoch && PyErr_Occurred()) rethrow();
        // A number, or a text holding one; never a truth value.
        if (epoch && !PyBool_Check(epoch)) {
            try {
                t = to_double(builtin("float")(nb::handle(epoch)));
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_TypeError)) throw;
            }
        }
    }
    if (!std::isfinite(t))
        raise_message(g, ValueError(), "KORVEXTSLIBS0612E",
                      {alert_id(alert), s.timefield, builtin("repr")(value), nb::str(s.version.c_str())});
    return t;
}

// Stable ascending sort by time; returns the sorted alerts and their times.
std::pair<nb::list, nb::list> sort_by_time(const Globals &g, const Settings &s, handle alerts) {
    std::vector<double> times;
    for (handle alert : alerts) times.push_back(alert_time(g, s, alert));
    std::vector<size_t> order(times.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return times[a] < times[b]; });
    nb::list sorted, sorted_times;
    for (size_t i : order) {
        sorted.append(item(alerts, i));
        sorted_times.append(nb::float_(times[i]));
    }
    return {sorted, sorted_times};
}

// ---------------------------------------------------------------------------
// Encoding, time alignment, windowing

struct Windows {
    object X, ids, descr;  // [N, W, S], [N, W], extended descriptor
};

Windows encode_and_window(const Globals &g, const Settings &s, handle alerts, handle times,
                          handle fe) {
    object np = g["np"];
    object int64 = np.attr("int64");
    auto [feavecs, alert_ids, descr] = unpack<3>(fe.attr("encode")("alerts"_a = alerts));
    check(length(feavecs) == length(alerts));
    // Plain ints, so that the descriptor is written as JSON whatever types the
    // encoder returns.
    nb::list zero_pad_code, new_descr;
    for (handle pair : descr) {
        auto [kind, card] = unpack<2>(pair);
        int64_t c = to_int64(card);
        zero_pad_code.append(py_int(c));
        new_descr.append(nb::make_tuple(kind, py_int(c + 1)));
    }
    object ts = g["timeStampedToTimeEquidistant"];
    object ts2te = ts("time_resolution"_a = s.timeres, "padding_object"_a = zero_pad_code,
                      "reconciliation_func"_a = ts.attr("_default_reconciliation_function"),
                      "bucket_assignment_func"_a = ts.attr("_min_distance_bucket_assignment_function"),
                      "verbose"_a = s.verbose);
    progress(g, s, "aligning " + std::to_string(length(alerts)) + " alerts on the time grid");
    auto [grid_rows, grid_times, grid_origidx] = unpack<3>(ts2te.attr("transform")(
        "events"_a = feavecs, "timestamp_list"_a = times,
        "drop_n_consecutive_paddings"_a = 2 * s.winlen));
    (void)grid_times;
    // Windows that memory cannot hold are a usage error, reported before any
    // is cut.
    const double grid_steps = static_cast<double>(length(grid_origidx)), memory = memory_bytes();
    const double segments = static_cast<double>(length(zero_pad_code));
    const double need = window_bytes(grid_steps, static_cast<double>(s.winlen), segments);
    if (memory > 0 && need > memory) {
        const double longest = std::floor(memory / window_bytes(grid_steps, 1, segments));
        s.parser.attr("error")(message(
            g, "KORVEXTSLIBS1351E",
            {py_int(s.winlen), py_int(length(grid_origidx)), py_int(length(zero_pad_code)),
             nb::str(gib(need).c_str()), nb::str(gib(memory).c_str()), py_int(static_cast<int64_t>(longest))}));
    }
    if (s.verbose) print({nb::str("INFO: Windowing features...")});
    progress(g, s, "cutting windows of " + std::to_string(s.winlen) + " steps");
    object tw = g["timeEquidistantToWindowed"];
    object te2win = tw("wlen"_a = s.winlen, "padding_mode"_a = tw.attr("PADDING_MODE_TAILPADDING"),
                       "verbose"_a = s.verbose);
    // With -dropz the windower drops the windows lying wholly inside a gap (every
    // step holds the pad vector).
    object windows = te2win.attr("fit")(grid_rows, "zeroobj"_a = zero_pad_code, "dropz"_a = s.dropz);
    object indexes = te2win.attr("getOriginalIndexes")();
    object marker = tw.attr("PADDING_INDEX_MARKER");
    object G = py_int(length(grid_origidx)), A = py_int(length(alerts));
    // Grid row of each step -> alert position (-1 at every pad step) -> alert id.
    object aux = np.attr("where")(indexes.attr("__eq__")(marker), G, indexes);
    object orig_idx = item(np.attr("append")(grid_origidx, marker), aux);
    object aux2 = np.attr("where")(orig_idx.attr("__eq__")(marker), A, orig_idx);
    Windows w;
    w.ids = item(np.attr("append")(alert_ids, marker), aux2);
    w.X = np.attr("asarray")(windows, "dtype"_a = int64);
    w.descr = new_descr;
    return w;
}

void run(const Globals &g, handle parser, handle a) {
    // A bad option value is a usage error (exit status 2), reported before
    // the first alert file is read.
    Settings s;
    try {
        s = settings_from(g, a);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        parser.attr("error")(builtin("str")(nb::borrow(e.value())));
    }
    s.parser = nb::borrow(parser);
    if (!eq(s.owinlen, py_int(s.winlen)))
        print({nb::str("INFO: Setting the output window length to {}").attr("format")(s.owinlen)});
    object fof;
    {
        object f = builtin("open")(s.infof);
        try {
            fof = f.attr("read")().attr("splitlines")();
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }
    if (s.verbose)
        print({nb::str("INFO: Got {} input files to read from.").attr("format")(py_int(length(fof)))});
    // An output that is one of the files read is a usage error (exit status 2):
    // the feature file, and the dictionaries file unless -LD names the one read.
    nb::list outputs, inputs;
    outputs.append(s.alerts_ofn);
    if (is_none(s.load_dicts)) outputs.append(s.dicts_ofn);
    inputs.append(s.infof);
    inputs.append(s.load_dicts);
    for (handle entry : fof) inputs.append(entry);
    guard_outputs(parser, outputs, inputs);
    if (!is_none(s.load_dicts) && !truthy(g["os"].attr("path").attr("exists")(s.load_dicts)))
        raise(ValueError(), "ERROR: loading dicts requested but file " + to_str(s.load_dicts) +
                                " does not exist.");
    progress(g, s, "reading " + std::to_string(length(fof)) + " alert files");
    object alerts = read_alerts(g, s, fof);
    Py_ssize_t n_read = length(alerts);
    print({nb::str("INFO: Total alerts: {}").attr("format")(py_int(n_read))});
    if (!is_none(s.constraints)) {
        print({nb::str("INFO: User-supplied constraints: {}").attr("format")(builtin("repr")(s.constraints))});
        print({nb::str("INFO: Now filtering alerts...")});
        alerts = filter_alerts(g, alerts, s.constraints, nb::bool_(true));
    }
    if (length(alerts) == 0)
        raise_message(g, ValueError(), "KORVEXTSLIBS0604E", {py_int(n_read)});
    if (s.verbose) print({nb::str("INFO: Sorting alerts by timestamp...")});
    auto [sorted, times] = sort_by_time(g, s, alerts);

    if (s.verbose) {
        print({nb::str("INFO: Ratio dev={:f} / test={:f}").attr("format")(s.rd, s.rt)});
        print({nb::str("INFO: Encoding features...")});
    }
    object fe = g["appAdapterHalyardFeatures"]("feature_version"_a = s.version,
                                               "verbose"_a = s.verbose);
    progress(g, s, "encoding " + std::to_string(length(sorted)) + " alerts");
    if (is_none(s.load_dicts))
        fe.attr("fit")("alerts"_a = sorted);
    else
        fe.attr("load")(s.load_dicts, "allow_pickle"_a = s.allow_pickle);
    Windows w = encode_and_window(g, s, sorted, times, fe);

    if (s.verbose) print({nb::str("INFO: Partitioning...")});
    object D = partition_features(g, w.X, s.rd, s.rt, nb::bool_(true));
    set_item(D, g["TRAINSET_DESCR_KEY"], w.descr);
    const std::pair<const char *, const char *> infos[] = {{"TRAINSET_SIMID", "TRAINSET_UNQID"},
                                                           {"DEVSET_SIMID", "DEVSET_UNQID"},
                                                           {"TESTSET_SIMID", "TESTSET_UNQID"}};
    for (const auto &[simid, unqid] : infos)
        set_item(D, g[unqid], item(w.ids, item(D, g[simid])));
    progress(g, s, "writing " + to_str(s.alerts_ofn));
    write_outputs(g, D, s.alerts_ofn, is_none(s.load_dicts) ? fe : none(), s.dicts_ofn, s.verbose);
}

}  // namespace

int64_t run_main(const Globals &g, handle argv) {
    object parser = make_parser(g);
    object args = parser.attr("parse_args")(argv);
    try {
        run(g, parser, args);
    } catch (nb::python_error &e) {
        return report_failure(kProg, e);
    }
    return 0;
}

}  // namespace hfr
