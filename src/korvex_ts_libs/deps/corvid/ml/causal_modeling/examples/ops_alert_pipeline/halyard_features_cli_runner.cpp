// The feature-extraction program of the incident-alert pipeline and the small
// library beside it: the HDF5 key constants of the feature file, the alert
// filter, the chronological partitioning and the codec of the per-window
// identifier datasets. Importing the module runs no part of the program;
// `main(argv)` does.
#include "halyard_features_cli_runner_parts.hpp"

#include <algorithm>

using namespace kvx;
using namespace nb::literals;

namespace hfr {

// Raises a bare AssertionError when `ok` is false, except when `sys.flags.optimize` is above 0
// (Python run with -O), so it is skipped the way a Python assert statement is; the flag is read
// again on each call.
void check(bool ok) {
    if (ok) return;
    if (to_int64(import("sys").attr("flags").attr("optimize")) > 0) return;
    PyErr_SetNone(PyExc_AssertionError);
    throw nb::python_error();
}

namespace {

// `required in value`: a substring test on text, an element test on a list.
// A value that is no container is refused with a message naming the field.
bool field_contains(const Globals &g, handle alert, handle field, handle value, handle required) {
    // PySequence_Contains gives 1, 0, or -1 with an error set. Only a TypeError falls through to
    // the message below, such as an int value, or a text value tested for a non-text requirement;
    // any other error propagates.
    int hit = PySequence_Contains(value.ptr(), required.ptr());
    if (hit >= 0) return hit == 1;
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) rethrow();
    PyErr_Clear();
    object id = none();
    // The id is looked up only when the alert is a dict and is None when absent. Example: field
    // 'datacenter' holding 5 with requirement 'tol05' raises KORVEXTSLIBS0600E with those reprs
    // and the alert's id.
    if (PyDict_Check(alert.ptr())) {
        PyObject *got = PyDict_GetItemWithError(alert.ptr(), nb::str("id").ptr());
        if (got) id = nb::borrow(got);
        else if (PyErr_Occurred()) rethrow();
    }
    raise_message(g, TypeError(), "KORVEXTSLIBS0600E",
                  {nb::str(builtin("repr")(field)), nb::str(builtin("repr")(id)),
                   nb::str(builtin("repr")(value)), nb::str(builtin("repr")(required))});
}

// Adds `value` to the counts; values that cannot be mapping keys are skipped.
void count_value(nb::dict &counts, handle value) {
    // A hash of -1 with TypeError means an unhashable value, for example a dict inside a list
    // field; it is dropped from the counts rather than failing the report.
    if (PyObject_Hash(value.ptr()) == -1) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) rethrow();
        PyErr_Clear();
        return;
    }
    // PyDict_GetItemWithError returns a borrowed pointer or null; borrowing null leaves `n`
    // invalid, which marks a first sighting. Values "a", "b", "a" end as {"a": 2, "b": 1}.
    object n = nb::borrow(PyDict_GetItemWithError(counts.ptr(), value.ptr()));
    if (!n.is_valid() && PyErr_Occurred()) rethrow();
    counts[value] = py_int(n.is_valid() ? to_int64(n) + 1 : 1);
}

// The distinct values of `field` over the kept alerts, most frequent first
// (ties in order of first appearance), at most `limit` of them. A list value
// counts each of its elements.
std::vector<object> frequent_values(nb::list kept, handle field, size_t limit) {
    nb::dict counts;
    for (handle alert : kept) {
        object value = item(alert, field);
        // Only one level is unpacked: a list inside a list is counted as a single value, and so is
        // skipped if unhashable.
        if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
            for (handle element : value) count_value(counts, element);
        } else {
            count_value(counts, value);
        }
    }
    std::vector<std::pair<object, int64_t>> ranked;
    // The dict keeps insertion order, so the stable descending sort breaks ties by first
    // appearance: counts a:1, b:2, c:2 rank b, c, a.
    for (auto [value, n] : counts) ranked.emplace_back(nb::borrow(value), to_int64(n));
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto &a, const auto &b) { return a.second > b.second; });
    std::vector<object> out;
    // Stops at `limit` or at the number of distinct values, whichever is smaller.
    for (size_t i = 0; i < ranked.size() && i < limit; ++i) out.push_back(ranked[i].first);
    return out;
}

}  // namespace

object filter_alerts(const Globals &g, handle alerts, handle constraints, handle verbose) {
    // Without constraints the result is a deep copy, so changing it never touches the caller's
    // alerts; with constraints the kept list holds the very same alert objects.
    if (is_none(constraints)) return g["copy"].attr("deepcopy")(alerts);
    std::vector<std::pair<object, object>> entries;
    // Any mapping with `items()` works; its pairs are copied once so they can be walked again for
    // every alert and for the report.
    for (handle pair : constraints.attr("items")()) {
        auto [field, required] = unpack<2>(pair);
        entries.emplace_back(field, required);
    }
    nb::list kept;
    for (handle alert : alerts) {
        // Every entry is looked up, also after one has failed: a missing field
        // is an error whatever the other entries say.
        bool all = true;
        for (const auto &[field, required] : entries) {
            object value = item(alert, field);
            // The call is written before `&& all` so it still runs after an earlier entry failed,
            // so a missing field or a non-container value raises for every alert.
            all = field_contains(g, alert, field, value, required) && all;
        }
        if (all) kept.append(alert);
    }
    if (!truthy(verbose)) return kept;
    // `dict(...)` makes the shown form a plain dict repr whatever mapping type was passed in.
    object shown = builtin("repr")(builtin("dict")(constraints));
    print({nb::str("INFO: Filtered alerts using constraints={}\n --> got {} out of {}")
               .attr("format")(shown, py_int(length(kept)), py_int(length(alerts)))});
    // One report line per constrained field, listing values from the kept alerts only.
    for (const auto &entry : entries) {
        nb::list texts;
        for (const object &value : frequent_values(kept, entry.first, 1000))
            texts.append(builtin("str")(value));
        print({nb::str("INFO: --> after filtering the field {} has unique values {}. Check if "
                       "that is ok.")
                   .attr("format")(entry.first, nb::str(", ").attr("join")(texts))});
    }
    return kept;
}

namespace {

// `tolist()` turns a numpy array into nested lists; numpy scalars left inside lists go through
// `_json_plain`. The result is a 1-D uint8 array of the UTF-8 bytes. `copy()` is needed because
// `frombuffer` over a bytes object gives a read-only view.
object encode_info(const Globals &g, handle info) {
    object listed = has_attr(info, "tolist") ? info.attr("tolist")() : nb::borrow(info);
    object text = g["json"].attr("dumps")(listed, "default"_a = g["_json_plain"]);
    object np = g["np"];
    return np.attr("frombuffer")(text.attr("encode")("utf-8"), "dtype"_a = np.attr("uint8"))
        .attr("copy")();
}

object decode_info(const Globals &g, handle data, handle key, handle filename, bool allow_pickle) {
    object np = g["np"];
    // Whatever array h5py returned is turned back into the exact byte string that `encode_info`
    // stored.
    object raw = np.attr("asarray")(data, "dtype"_a = np.attr("uint8")).attr("tobytes")();
    // A valid UTF-8 text never starts with byte 0x80, so a leading 0x80 can only come from the
    // pickled form.
    if (pickled_info(raw)) return alerts::unpickle_identifier_rows(g, raw, key, filename, allow_pickle);
    object value;
    try {
        value = g["json"].attr("loads")(raw.attr("decode")("utf-8"));
    } catch (nb::python_error &e) {
        // UnicodeDecodeError and json.JSONDecodeError are both ValueError subclasses, so this one
        // test covers bad UTF-8 and bad JSON alike.
        if (!e.matches(PyExc_ValueError)) throw;  // JSON and UTF-8 decoding errors
        raise_message(g, ValueError(), "KORVEXTSLIBS0625E",
                      {nb::borrow(key), nb::borrow(filename), builtin("str")(nb::borrow(e.value()))});
    }
    // Only a top-level list is accepted. A stored "{}" raises KORVEXTSLIBS0625E ending in "a JSON
    // dict".
    if (!is_list(value))
        raise_message(g, ValueError(), "KORVEXTSLIBS0625E",
                      {nb::borrow(key), nb::borrow(filename),
                       nb::str("a JSON ") + builtin("type")(value).attr("__name__")});
    return value;
}

}  // namespace

// numpy scalars (float32 among them) as the plain numbers JSON can write.
object json_default(const Globals &g, handle value) {
    // np.generic is the base of every numpy scalar, so float32, int64 and similar become plain
    // Python numbers through `item()`.
    if (is_instance(value, g["np"].attr("generic"))) return value.attr("item")();
    // Anything else raises the same kind of TypeError that json itself raises, and `json.dumps`
    // passes it on to its caller.
    raise(TypeError(), "Object of type " + to_str(builtin("type")(value).attr("__name__")) +
                           " is not JSON serializable");
}

void write_info(const Globals &g, handle h5file, handle key, handle info) {
    // The stored array comes from `encode_info`, so `read_info` can decode it again.
    h5file.attr("create_dataset")(key, "data"_a = encode_info(g, info));
}

object read_info(const Globals &g, handle h5file, handle key, bool allow_pickle) {
    object ds = item(h5file, key);
    // The dataset is checked with `dataset_fits_file` before any of its data are read; on failure
    // the message names the key, the file and the dataset shape.
    if (!dataset_fits_file(ds))
        raise_message(g, ValueError(), "KORVEXTSLIBS1455E",
                      {nb::borrow(key), h5file.attr("filename"), builtin("tuple")(ds.attr("shape"))});
    // `ds[()]` reads the whole dataset into memory as one numpy array.
    return decode_info(g, item(ds, nb::make_tuple()), key, h5file.attr("filename"), allow_pickle);
}

// An empty dataset is not taken as pickled; `length` is tested first so that `item(raw, 0)` is
// never reached on empty bytes.
bool pickled_info(handle raw) { return length(raw) > 0 && to_int64(item(raw, 0)) == 0x80; }

}  // namespace hfr

namespace {

// name, value: the HDF5 keys of the feature file.
const char *const kKeys[][2] = {
    {"TRAINSET_X_KEY", "X_train"},
    {"TRAINSET_Y_KEY", "Y_train"},
    {"TRAINSET_Y_ORIG_KEY", "Y_train_original"},
    {"TRAINSET_FILENAMES", "trainset_filenames"},
    {"TRAINSET_DESCR_KEY", "X_train_descr"},
    {"TRAINSET_SIMID", "trainset_simid"},
    {"TRAINSET_UNQID", "trainset_info"},
    {"DEVSET_X_KEY", "X_dev"},
    {"DEVSET_Y_KEY", "Y_dev"},
    {"DEVSET_Y_ORIG_KEY", "Y_dev_original"},
    {"DEVSET_FILENAMES", "devset_filenames"},
    {"DEVSET_SIMID", "devset_simid"},
    {"DEVSET_UNQID", "devset_info"},
    {"METASET_X_KEY", "X_meta"},
    {"METASET_Y_KEY", "Y_meta"},
    {"METASET_Y_ORIG_KEY", "Y_meta_original"},
    {"METASET_FILENAMES", "metaset_filenames"},
    {"METASET_SIMID", "metaset_simid"},
    {"METASET_UNQID", "metaset_info"},
    {"TESTSET_X_KEY", "X_test"},
    {"TESTSET_Y_KEY", "Y_test"},
    {"TESTSET_Y_ORIG_KEY", "Y_test_original"},
    {"TESTSET_FILENAMES", "testset_filenames"},
    {"TESTSET_SIMID", "testset_simid"},
    {"TESTSET_UNQID", "testset_info"},
    {"X_STDSCALER", "x_stdscalerobj"},
    {"INP_STDSCALER", "inp_stdscalerobj"},
    {"INP_STDDIMS", "inp_stddims"},
};

// Set as the module `__doc__` below.
const char *const kModuleDoc =
    "\nCommand-line tool to generate feature files for the autonencoder trainer "
    "'recon_train_console'\nINPUT: Halyard data source (json format)\n"
    "OUTPUT: HDF5-formatted feature file with various partitions\n";

const char *const kFilterDoc =
    "Select the alerts whose constrained fields contain the required values.\n\n"
    "Parameters\n----------\nalerts : list of dict\n    The alerts; never changed.\n"
    "constraints : mapping or None\n    Field name to required value, all of which must hold: "
    "a substring of a text field, an element of a list field. None selects everything.\n"
    "verbose : bool\n    Print how many alerts were kept and, per constrained field, its "
    "surviving values (most frequent first, at most 1000; a list field's elements are counted "
    "one by one, values that cannot be counted are left out).\n\n"
    "Returns\n-------\nlist\n    The kept alerts themselves, in input order; with None "
    "constraints a deep copy of ``alerts``.\n\n"
    "Raises\n------\nKeyError\n    An alert lacks a constrained field.\n"
    "TypeError\n    A constrained field holds a value that is neither text nor a list "
    "(KORVEXTSLIBS0600E), or a text field is tested for a value that is not text.\n";

const char *const kPartitionDoc =
    "Split time-ordered windows into training, dev and test partitions.\n\n"
    "The newest int(rt * N) windows form the test partition, the int(rd * N) windows before "
    "them the dev partition and all older windows the training partition; any of them may be "
    "empty and then keeps the window shape [0, ...].\n\n"
    "Parameters\n----------\nF : array_like\n    The windows [N, W, S], oldest first.\n"
    "rd, rt : float\n    Dev and test fractions, each in [0, 1].\nverbose : bool\n"
    "    Print the partition sizes.\n\n"
    "Returns\n-------\ndict\n    \"X_train\", \"Y_train\", \"X_dev\", \"Y_dev\", \"X_test\", "
    "\"Y_test\" (independent copies) and the int64 positions \"trainset_simid\", "
    "\"devset_simid\", \"testset_simid\".\n\n"
    "Raises\n------\nValueError\n    A fraction outside [0, 1], more dev and test windows than "
    "windows (KORVEXTSLIBS0606E).\n";

}  // namespace

// Module initialisation; each lambda captures `g` by value and reads module globals when it is
// called, so the imports below only have to exist before the first call, not before the `def`s.
KVX_MODULE(halyard_features_cli_runner,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "halyard_features_cli_runner") {
    // `g` reads and writes the module namespace: `g["np"]`, `g["json"]` and the key constants all
    // resolve here.
    Globals g(m);
    set_attr(m, "__doc__", nb::str(kModuleDoc));
    // The aliases are the names the code looks up, such as `g["np"]` and `g["copy"]`; renaming an
    // alias breaks those lookups.
    import_as(m, "collections", "collections");
    import_as(m, "numpy", "np");
    import_as(m, "h5py", "h5");
    import_as(m, "json", "json");
    import_as(m, "argparse", "argparse");
    import_as(m, "os", "os");
    import_as(m, "datetime", "datetime");
    import_as(m, "copy", "copy");
    import_as(m, "sys", "sys");
    // These helpers are reached through `g["timeStampedToTimeEquidistant"]` and
    // `g["timeEquidistantToWindowed"]` during windowing.
    import_from(m, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.causal_feed_shims",
                {"timeEquidistantToWindowed", "timeStampedToTimeEquidistant"});
    import_from(m,
                "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
                "app_adapter_halyard_features",
                {"appAdapterHalyardFeatures"});
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // Each pair becomes a module global, for example TRAINSET_X_KEY = "X_train".
    // `partition_features` builds names such as "TRAINSET" + "_X_KEY" and looks them up, so these
    // names must stay as they are.
    for (const auto &key : kKeys) g.set(key[0], nb::str(key[1]));

    // `verbose` defaults to True, so direct callers get the report unless they turn it off.
    def(m, "filter_alerts", {arg("alerts"), arg("constraints"), arg("verbose", true)},
        [g](handle alerts, handle constraints, handle verbose) {
            return hfr::filter_alerts(g, alerts, constraints, verbose);
        },
        kFilterDoc);
    // `_json_plain` is exposed as a module function so `g["_json_plain"]` can be passed as the
    // `default` of `json.dumps`.
    def(m, "_json_plain", {arg("value")},
        [g](handle value) { return hfr::json_default(g, value); });
    def(m, "partition_features",
        {arg("F"), arg("rd"), arg("rt"), arg("verbose", true)},
        [g](handle F, handle rd, handle rt, handle verbose) {
            return hfr::partition_features(g, F, rd, rt, verbose);
        },
        kPartitionDoc);
    // `arg_none` lets `argv` be None, and argparse's `parse_args(None)` then reads `sys.argv[1:]`.
    def(m, "main", {arg_none("argv")}, [g](handle argv) { return hfr::run_main(g, argv); },
        "Run the feature-extraction program on a command line (``sys.argv[1:]`` when None).\n\n"
        "Returns\n-------\nint\n    0 on success, 1 when the run failed (the error is reported "
        "on one line of standard error). Usage errors (unknown options, bad option values, a "
        "window length whose windows memory cannot hold) and ``--help`` end with SystemExit (2 "
        "and 0).\n");
    def(m, "write_info", {arg("h5file"), arg("key"), arg("info")},
        [g](handle f, handle key, handle info) { hfr::write_info(g, f, key, info); },
        "Store a per-window identifier table in an open HDF5 file.\n\n"
        "The table is kept as the UTF-8 JSON text of its nested list, one uint8 element per "
        "byte, in a one-dimensional dataset under ``key``.\n\n"
        "Parameters\n----------\nh5file : h5py.File\n    The file, open for writing.\n"
        "key : str\n    The dataset name (\"trainset_info\", \"devset_info\", "
        "\"testset_info\").\ninfo : array_like or list\n    Identifiers [windows, window length], "
        "text or whole numbers.\n");
    // `allow_pickle` defaults to False and is made a C++ bool with `truthy`, so any truthy Python
    // value enables the pickled form.
    def(m, "read_info", {arg("h5file"), arg("key"), arg("allow_pickle", false)},
        [g](handle f, handle key, handle allow) { return hfr::read_info(g, f, key, truthy(allow)); },
        "Read a per-window identifier table stored by ``write_info``.\n\n"
        "Parameters\n----------\nh5file : h5py.File\n    The open file.\nkey : str\n"
        "    The dataset name.\nallow_pickle : bool, default=False\n    Also read a table in "
        "the older form, the pickled identifier array; only plain\n    data (arrays, lists, "
        "texts, numbers) is read from it.\n\nReturns\n-------\nlist\n    The identifiers as "
        "nested lists [windows][window length].\n\nRaises\n------\nValueError\n    A table in "
        "the pickled form without allow_pickle (KORVEXTSLIBS1352E), or one\n    that is damaged "
        "(KORVEXTSLIBS1354E) or holds no identifier rows (KORVEXTSLIBS1353E).\n");
}
