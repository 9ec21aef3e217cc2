// The alert feature encoder of the incident-alert pipeline: alert objects
// (JSON mappings) to feature vectors of symbol indices, one per segment, in the
// feature versions v1 to v4, with frequency-capped symbol dictionaries learnt
// from training alerts. nltk's tokenizer is bound lazily and TensorFlow is
// never imported.
#include "app_adapter_halyard_features_parts.hpp"
#include "word_tokens.hpp"

using namespace kvx;
using namespace nb::literals;
using ahf::assertion_failed;

namespace {

// The order fixes the supported-versions text, "v4,v3,v2,v1", and the insertion order of
// version_to_func_map.
const char *const kVersions[] = {"v4", "v3", "v2", "v1"};
const char *const kEncoderDoc =
    "Feature vector of one alert in this feature version.\n\n"
    "Parameters\n----------\nalert : dict\n    The alert object.\nmaster_dict : dict\n"
    "    The encoder dictionaries.\ntext_preproc_fct : callable\n    Text to tokens (v1, v2).\n"
    "generate_descr : bool\n    Also return the feature descriptor.\n\n"
    "Returns\n-------\nlist or tuple\n    The vector, or (vector, descriptor).\n\n"
    "Raises\n------\nRuntimeError\n    A field the version needs is missing (v2 to v4).\n"
    "KeyError\n    A dictionary the version needs is missing.\n";

// A known symbol gets its dictionary value; an unknown one gets the null code len(d). For example,
// with {"a":0,"b":1}, "c" gives 2. A failing membership test, such as an unhashable entry,
// rethrows.
object encode_via_dict(handle entry, handle d) {
    if (PySequence_Contains(d.ptr(), entry.ptr()) == 1) return item(d, entry);
    if (PyErr_Occurred()) rethrow();
    return py_int(length(d));
}

// ("discrete", len(d) + 1): the segment's code count, the null code included.
object pair_for(handle d) { return nb::make_tuple("discrete", length(d) + 1); }

// Builds one alert's feature vector and, on request, its descriptor.
struct Vector {
    // Parallel lists: descr[i] describes values[i] when with_descr is set.
    nb::list values, descr;
    bool with_descr;
    void add(object value, handle d) {
        values.append(value);
        if (with_descr) descr.append(pair_for(d));
    }
    // The vector alone, or (vector, descriptor) when the descriptor was asked for.
    object result() const {
        if (with_descr) return nb::make_tuple(values, descr);
        return values;
    }
};

// A failing membership test raises instead of counting as absent.
bool has_field(handle alert, handle key) {
    int r = PySequence_Contains(alert.ptr(), key.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

// The alert has the field `key` (the feature version `version` encodes it).
void check_field(const Globals &g, handle alert, handle key, const char *version) {
    if (!has_field(alert, key))
        assertion_failed(g, "KORVEXTSLIBS0564E", {nb::borrow(key), nb::str(version)});
}

// The dictionary `d` of the field `key` has at least one entry.
void check_filled(const Globals &g, handle d, handle key) {
    if (length(d) == 0) assertion_failed(g, "KORVEXTSLIBS0563E", {nb::borrow(key)});
}

// One field looked up in its own dictionary (v2 to v4). The time difference
// has a segment when the dictionaries hold its table; an alert without the
// field gets that segment's null code.
void per_key(const Globals &g, Vector &v, handle alert, handle master, const char *constant,
             const char *format) {
    // The argument is the name of a module global, such as "EVENT_KEY", which is looked up to get
    // the field's key.
    object key = g[constant];
    const bool timedelta = eq(key, g["TIMEDELTA_KEY"]);
    // With no time-difference table, this segment is left out entirely, so v2 vectors are 11 or 12
    // long depending on the dictionaries.
    if (timedelta && !has_field(master, key)) return;
    object d = item(master, key);
    const bool present = has_field(alert, key);
    // Any other missing field is a RuntimeError naming the format. Only the time difference may be
    // absent from an alert.
    if (!present && !timedelta)
        raise(RuntimeError(), "ERROR: the key '" + to_str(key) + "' (needed for format " + format +
                                  ") not found in the alert object");
    check_filled(g, d, key);
    // An alert without the time difference gets that table's null code len(d).
    if (!present) {
        v.add(py_int(length(d)), d);
        return;
    }
    object symbol = item(alert, key);
    // The service field holds a sequence, and its first element is the symbol looked up.
    if (eq(key, g["SERVICE_KEY"])) symbol = item(symbol, 0);
    v.add(encode_via_dict(symbol, d), d);
}

// The resource segments: prefix of part 1, part 2 and its prefix, part 3 and its prefix.
void resource_block(const Globals &g, Vector &v, handle alert, handle master, int n_parts,
                    const char *version) {
    // The "resource" entry must hold exactly five dictionaries: part 1's prefix, then part 2 and
    // its prefix, then part 3 and its prefix.
    object key = g["RESOURCE_KEY"];
    object rd = item(master, key);
    if (length(rd) != 5) assertion_failed(g, "KORVEXTSLIBS0565E", {py_int(length(rd))});
    check_field(g, alert, key, version);
    object parts = item(alert, key).attr("split")(".");
    Py_ssize_t n = length(parts);
    std::vector<object> values;
    // The first dotted part is looked up only after ahf::prefix, in rd[0].
    values.push_back(encode_via_dict(ahf::prefix(g, item(parts, 0)), item(rd, 0)));
    for (int p = 1; p < n_parts; ++p) {
        object whole = item(rd, 2 * p - 1), cut = item(rd, 2 * p);
        // A resource with too few dotted parts gets both null codes. For example, "a.b" with 3
        // parts gives len(rd[3]) and len(rd[4]) for part 3.
        if (n > p) {
            object part = item(parts, p);
            values.push_back(encode_via_dict(part, whole));
            values.push_back(encode_via_dict(ahf::prefix(g, part), cut));
        } else {
            values.push_back(py_int(length(whole)));
            values.push_back(py_int(length(cut)));
        }
    }
    // Segment i is described by rd[i]. That holds because the values follow rd's order: 5 segments
    // for 3 parts, 3 segments for 2.
    for (size_t i = 0; i < values.size(); ++i) v.add(values[i], item(rd, (Py_ssize_t)i));
}

void text_step(const Globals &g, Vector &v, handle alert, handle master, handle preproc,
               const char *version) {
    object key = g["TEXT_KEY"];
    object td = item(master, key);
    check_filled(g, td, key);
    check_field(g, alert, key, version);
    // The tokens are joined with spaces and the first TEXTFIELD_TAKE_NCHARS (30) characters are
    // looked up whole. For example, a 40-character join keeps 30.
    object tokens = preproc(item(alert, key));
    object joined = nb::str(" ").attr("join")(tokens);
    object cut = item(joined, builtin("slice")(none(), g["TEXTFIELD_TAKE_NCHARS"]));
    v.add(encode_via_dict(cut, td), td);
}

object encode_v1(const Globals &g, handle alert, handle master, handle preproc, handle descr) {
    object sd = item(master, g["SERVICE_KEY"]);
    // Unused lookups, so a missing resource or text dictionary raises KeyError before anything is
    // encoded. v1 vectors have 8 segments.
    item(master, g["RESOURCE_KEY"]);
    object ed = item(master, g["EVENT_KEY"]);
    item(master, g["TEXT_KEY"]);
    Vector v{{}, {}, truthy(descr)};
    object skey = g["SERVICE_KEY"], ekey = g["EVENT_KEY"];
    check_filled(g, sd, skey);
    check_field(g, alert, skey, "v1");
    v.add(encode_via_dict(item(item(alert, skey), 0), sd), sd);
    resource_block(g, v, alert, master, 3, "v1");
    check_filled(g, ed, ekey);
    check_field(g, alert, ekey, "v1");
    v.add(encode_via_dict(item(alert, ekey), ed), ed);
    text_step(g, v, alert, master, preproc, "v1");
    return v.result();
}

object encode_v2(const Globals &g, handle alert, handle master, handle preproc, handle descr) {
    Vector v{{}, {}, truthy(descr)};
    // Field segments in this order, then 5 resource segments and the text: 11 segments, or 12 with
    // the time difference.
    for (const char *k : {"REGION_KEY", "DATACENTER_KEY", "SERVICE_KEY", "EVENT_KEY",
                          "SEVERITY_KEY", "TIMEDELTA_KEY"})
        per_key(g, v, alert, master, k, "v2");
    resource_block(g, v, alert, master, 3, "v2");
    text_step(g, v, alert, master, preproc, "v2");
    return v.result();
}

// Event plus part 1's prefix, part 2 and part 2's prefix: 4 segments. The text function is not
// used.
object encode_v3(const Globals &g, handle alert, handle master, handle descr) {
    Vector v{{}, {}, truthy(descr)};
    per_key(g, v, alert, master, "EVENT_KEY", "v3");
    resource_block(g, v, alert, master, 2, "v3");
    return v.result();
}

// Event, severity and 5 resource segments: 7 segments.
object encode_v4(const Globals &g, handle alert, handle master, handle descr) {
    Vector v{{}, {}, truthy(descr)};
    per_key(g, v, alert, master, "EVENT_KEY", "v2");
    per_key(g, v, alert, master, "SEVERITY_KEY", "v2");
    resource_block(g, v, alert, master, 3, "v4");
    return v.result();
}

object my_tokenize(const Globals &g, handle s) {
    // Any token with at least one digit character becomes "$NUM". For example, "disk01" becomes
    // "$NUM" and "disk" is kept.
    object tokens = kvx::alerts::word_tokens(g["word_tokenize"], s);
    nb::list out;
    object num = nb::str("$NUM");
    for (handle token : tokens) {
        bool digit = false;
        for (handle ch : token)
            if (truthy(ch.attr("isdigit")())) {
                digit = true;
                break;
            }
        out.append(digit ? num : nb::borrow(token));
    }
    return out;
}

void init(const Globals &g, handle self, handle version, handle verbose, handle dicts,
          nb::tuple argv, nb::dict kwargs) {
    // Further arguments go to the base, which ignores them; a keyword the
    // encoder does not know is most likely a misspelt parameter, so it is
    // named in a warning.
    for (auto [name, value] : kwargs)
        import("warnings").attr("warn")(
            message(g, "KORVEXTSLIBS0567W", {builtin("repr")(name)}), builtin("UserWarning"));
    // Each keyword was warned about above but is still passed to the base class with the
    // positional extras.
    g["InputAdapterRawToEncoded"].attr("__init__")(self, *argv, **kwargs);
    nb::dict funcs;
    std::string names;
    for (const char *v : kVersions) {
        // Bound attributes are looked up on self, so a subclass's encoder methods end up in the
        // map.
        funcs[v] = self.attr(("encode_one_halyard_alert_" + std::string(v)).c_str());
        names += names.empty() ? v : std::string(",") + v;
    }
    set_attr(self, "version_to_func_map", funcs);
    // The version must be a key of the map. A failing membership test, such as an unhashable
    // version, is cleared and reported as unsupported.
    if (PySequence_Contains(funcs.ptr(), version.ptr()) != 1) {
        if (PyErr_Occurred()) PyErr_Clear();
        raise(ValueError(), "ERROR: requested feature version " + to_str(version) +
                                " is not supported (supported versions: " + names + ")");
    }
    set_attr(self, "feature_version", version);
    set_attr(self, "verbose", verbose);
    set_attr(self, "verbose_prefix", builtin("type")(self).attr("__name__"));
    // The dictionaries are stored as given; the default is None until fit() or load() sets them.
    set_attr(self, "encoder_dicts", dicts);
}

// The alert list of fit and encode: a list whose every entry is a mapping.
void check_alert_list(const Globals &g, handle alerts) {
    // Rejects a non-list, then the first entry that is not a Mapping.
    if (!is_list(alerts))
        assertion_failed(g, "KORVEXTSLIBS1406E", {builtin("type")(alerts).attr("__name__")}, true);
    object mapping = import("collections.abc").attr("Mapping");
    for (handle alert : alerts)
        if (!is_instance(alert, mapping))
            assertion_failed(g, "KORVEXTSLIBS1406E",
                             {nb::str("a list holding ") +
                              nb::str(builtin("type")(alert).attr("__name__"))},
                             true);
}

object fit(const Globals &g, handle self, handle alerts, handle count_floor) {
    check_alert_list(g, alerts);
    // Called through self, so a subclass's generate_lookup_dicts is used. The dictionaries replace
    // encoder_dicts only after ahf::require_filled returns.
    object dicts = self.attr("generate_lookup_dicts")(
        "alerts"_a = alerts, "encoder_version"_a = self.attr("feature_version"),
        "count_floor"_a = count_floor, "verbose"_a = self.attr("verbose"));
    ahf::require_filled(g, self, dicts, count_floor, alerts);
    set_attr(self, "encoder_dicts", dicts);
    return dicts;
}

object generate_static_features(const Globals &g, handle self, handle alerts, handle id_field) {
    check_alert_list(g, alerts);
    // An empty list is rejected because the descriptor is taken from the first alert.
    if (length(alerts) == 0) assertion_failed(g, "KORVEXTSLIBS1407E");
    object encoder = item(self.attr("version_to_func_map"), self.attr("feature_version"));
    object master = self.attr("encoder_dicts");
    object tokenize = g["appAdapterHalyardFeatures"].attr("my_tokenize");
    // Only the descriptor is kept from this extra encoding; every alert, the first included, is
    // then encoded without one.
    object descr = item(encoder(item(alerts, 0), master, tokenize, true), 1);
    nb::list rows, ids;
    for (handle alert : alerts) {
        rows.append(encoder(alert, master, tokenize, false));
        ids.append(item(alert, id_field));
    }
    object np = g["np"];
    // The rows share one length, because the segments depend only on the version and the
    // dictionaries. Each row becomes one line of the int64 array.
    object X = np.attr("array")(rows, "dtype"_a = np.attr("int64"));
    object id_array = np.attr("array")(ids);
    if (length(X) != length(id_array))
        assertion_failed(g, "KORVEXTSLIBS0566E", {py_int(length(X)), py_int(length(id_array))});
    if (truthy(self.attr("verbose")))
        print({nb::str((to_str(self.attr("verbose_prefix")) + " (INFO): Processed " +
                        std::to_string(length(alerts)) + " original alerts").c_str())});
    return nb::make_tuple(X, id_array, descr);
}

}  // namespace

KVX_MODULE(app_adapter_halyard_features,
           "korvex_ts_libs.deps.corvid.ml.causal_modeling.examples.ops_alert_pipeline."
           "app_adapter_halyard_features") {
    Globals g(m);
    import_from(m, "korvex_ts_libs.deps.corvid.ml.causal_modeling.algorithms.causal_feed_shims",
                {"InputAdapterRawToEncoded"});
    import_as(m, "lazy_import", "lazy_import");
    import_as(m, "collections", "collections");
    import_as(m, "numpy", "np");
    import_as(m, "json", "json");
    import_as(m, "pickle", "pickle");
    import_from(m, "korvex_ts_libs.utils.messages.messages", {"Messages"});
    // A lazy callable, so nltk is imported only on the first tokenization.
    g.set("word_tokenize",
          g["lazy_import"].attr("lazy_callable")("nltk.tokenize.word_tokenize"));
    g.set("SERVICE_KEY", nb::str("service"));
    g.set("RESOURCE_KEY", nb::str("resource"));
    g.set("EVENT_KEY", nb::str("event"));
    g.set("TEXT_KEY", nb::str("text"));
    // Number of leading characters of the joined tokens used as the text symbol.
    g.set("TEXTFIELD_TAKE_NCHARS", py_int(30));
    g.set("RESOURCEFIELD_TAKE_NCHARS", py_int(3));
    g.set("REGION_KEY", nb::str("region"));
    g.set("DATACENTER_KEY", nb::str("datacenter"));
    g.set("SEVERITY_KEY", nb::str("severity"));
    g.set("TIMEDELTA_KEY", nb::str("timedelta"));

    std::string mod = PyModule_GetName(m.ptr());
    const char *qual = "appAdapterHalyardFeatures.my_tokenize";
    // Built once. It is the default text function of every encoder and is also exposed on the
    // class as a staticmethod.
    object tokenize = make_function("my_tokenize", qual, mod, {arg("s")},
                                    body([g](handle s) { return my_tokenize(g, s); }, 1, qual),
                                    "Word tokens of a text, every token with a digit as \"$NUM\".");
    // One parameter list for all four encoders. v3 and v4 accept a text function and ignore it.
    std::vector<Param> enc_params = {arg("alert"), arg("master_dict"),
                                     arg("text_preproc_fct", tokenize),
                                     arg("generate_descr", false)};

    Class c(m, "appAdapterHalyardFeatures", {g["InputAdapterRawToEncoded"]},
            "Alert feature encoder: alerts to feature vectors of symbol indices.\n\n"
            "Parameters\n----------\nfeature_version : str\n    \"v1\" to \"v4\".\n"
            "verbose : bool\n    Progress lines.\nencoder_dicts : dict or None\n"
            "    Encoder dictionaries, stored unchanged.\n");
    c.def("__init__",
          {arg("feature_version", "v4"), arg("verbose", true), arg_none("encoder_dicts"),
           star_args("argv"), star_kwargs("kwargs")},
          [g](handle self, handle version, handle verbose, handle dicts, nb::tuple argv,
              nb::dict kwargs) { init(g, self, version, verbose, dicts, argv, kwargs); });
    c.def("fit", {arg("alerts"), arg("count_floor", 200)},
          [g](handle self, handle alerts, handle floor) { return fit(g, self, alerts, floor); },
          "Learn the encoder dictionaries from training alerts.\n\n"
          "Parameters\n----------\nalerts : list of dict\n    Training alerts.\n"
          "count_floor : int\n    Count a region, datacenter, service or severity symbol must "
          "exceed (v2 to v4).\n\nReturns\n-------\ndict\n    The encoder dictionaries.\n\n"
          "Raises\n------\nValueError\n    A dictionary the version encodes came out empty.\n");
    c.def("encode", {arg("alerts"), arg("id_field", "id")},
          [](handle self, handle alerts, handle id_field) {
              return self.attr("generate_static_features")(alerts, "id_field"_a = id_field);
          },
          "Encode alerts: (feature array, alert ids, feature descriptor).");
    c.def("get_encoder_params", {}, [](handle self) { return self.attr("encoder_dicts"); },
          "The encoder dictionaries (the object itself, not a copy).");
    c.def("load", {arg("f"), arg("allow_pickle", false)},
          [g](handle self, handle f, handle allow) { ahf::load(g, self, f, allow); },
          "Read the encoder dictionaries from a JSON file or readable handle.\n\n"
          "Parameters\n----------\nf : str or file\n    Path or handle.\nallow_pickle : bool\n"
          "    Read a path not ending in \"json\" in the obsolete serialised form (only "
          "mappings, lists, texts and numbers are accepted).\n");
    c.def("save", {arg("f")}, [g](handle self, handle f) { ahf::save(g, self, f); },
          "Write the encoder dictionaries as JSON (indent 4) to a path or writable handle.");
    // The same function object that the encoders use as their default.
    c.constant("my_tokenize", builtin("staticmethod")(tokenize));
    c.staticmethod("encode_via_dict", {arg("entry"), arg("d")},
                   [](handle entry, handle d) { return encode_via_dict(entry, d); },
                   "Index of `entry` in `d`, or the null code len(d).");
    c.staticmethod("encode_one_halyard_alert_v1", enc_params,
                   [g](handle a, handle md, handle pre, handle descr) {
                       return encode_v1(g, a, md, pre, descr);
                   }, kEncoderDoc);
    c.staticmethod("encode_one_halyard_alert_v2", enc_params,
                   [g](handle a, handle md, handle pre, handle descr) {
                       return encode_v2(g, a, md, pre, descr);
                   }, kEncoderDoc);
    c.staticmethod("encode_one_halyard_alert_v3", enc_params,
                   [g](handle a, handle md, handle, handle descr) {
                       return encode_v3(g, a, md, descr);
                   }, kEncoderDoc);
    c.staticmethod("encode_one_halyard_alert_v4", enc_params,
                   [g](handle a, handle md, handle, handle descr) {
                       return encode_v4(g, a, md, descr);
                   }, kEncoderDoc);
    c.staticmethod("generate_capped_dict",
                   {arg("values"), arg("count_floor"), arg("verbose", true)},
                   [g](handle values, handle floor, handle verbose) {
                       return ahf::generate_capped_dict(g, values, floor, verbose);
                   },
                   "Dictionary of the symbols counted more than `count_floor` times.\n\n"
                   "Indices follow descending count, ties in first-occurrence order.\n\n"
                   "Returns\n-------\ndict\n    Symbol to index.\n");
    c.staticmethod("generate_lookup_dicts",
                   {arg("alerts"), arg("encoder_version", "v1"), arg("count_floor", 200),
                    arg("verbose", true)},
                   [g](handle alerts, handle version, handle floor, handle verbose) {
                       return ahf::generate_lookup_dicts(g, alerts, version, floor, verbose);
                   },
                   "Learn the encoder dictionaries of a feature version from training alerts.\n\n"
                   "Returns\n-------\ndict\n    Field name to dictionary; \"resource\" holds "
                   "five.\n\nRaises\n------\nValueError\n    Unknown version.\n");
    c.def("generate_static_features", {arg("alerts"), arg("id_field", "id")},
          [g](handle self, handle alerts, handle id_field) {
              return generate_static_features(g, self, alerts, id_field);
          },
          "Encode a non-empty list of alerts.\n\n"
          "Returns\n-------\ntuple\n    (int64 feature array [alerts, segments], array of "
          "alert ids, feature descriptor).\n");
    // Completes the class after all methods and constants are defined.
    c.finish();
}
