// The similarity-index cache: one NumPy .npz archive holding the numeric
// arrays of the embedding database and, as the uint8 member "__meta__", one
// JSON document with everything else (partition keys, identifiers that are not
// plain arrays, alert lists, the projection's settings). It is read with
// allow_pickle=False, so loading a cache runs no code.
//
// Members: "emb_db/<i>", "db_time_array/<i>", "db_alertid_array/<i>" (i: the
// position of the partition key in the entry's "keys"), "pca/<attribute>".
// Alerts are stored once in "alerts"; "alerts_for_db" refers to them by
// position, so partitions that share alerts share them again after loading.
#include "alert_similarity_index_parts.hpp"

using namespace nanobind::literals;

namespace asi {

namespace {

const char *const kFormat = "korvex-similarity-cache";
constexpr int64_t kVersion = 1;
const char *const kPcaArrays[] = {"components_", "mean_", "explained_variance_",
                                  "explained_variance_ratio_", "singular_values_"};
const char *const kPcaScalars[] = {"n_components_", "n_samples_", "noise_variance_",
                                   "n_features_in_", "whiten"};

struct Writer {
    const Globals &g;
    nb::dict arrays;
    nb::dict meta;
    nb::list alerts;
    nb::dict alert_pos;  // id(alert) -> position in `alerts`
};

// A mapping of partition key -> array: numeric and text arrays become
// members; arrays of Python objects (alert ids) go into the JSON document.
object write_table(Writer &w, const char *name, handle table) {
    if (is_none(table) || !has_attr(table, "keys")) return nb::borrow(table);
    object np = w.g["np"];
    nb::list keys;
    nb::dict json_items;
    Py_ssize_t i = 0;
    for (handle k : table) {
        keys.append(k);
        object arr = np.attr("asarray")(item(table, k));
        if (eq(arr.attr("dtype").attr("kind"), nb::str("O"))) {
            nb::dict entry;
            entry["shape"] = builtin("list")(arr.attr("shape"));
            entry["values"] = arr.attr("tolist")();
            json_items[builtin("str")(py_int(i))] = entry;
        } else {
            w.arrays[fmt("%s/%d", {nb::str(name), py_int(i)})] = arr;
        }
        ++i;
    }
    nb::dict out;
    out["keys"] = keys;
    out["objects"] = json_items;
    return out;
}

object alert_index(Writer &w, handle alert) {
    object key = builtin("id")(alert);
    if (!w.alert_pos.contains(key)) {
        w.alert_pos[key] = py_int(length(w.alerts));
        w.alerts.append(alert);
    }
    return w.alert_pos[key];
}

object write_alerts(Writer &w, handle alerts_for_db) {
    nb::dict out;
    if (has_attr(alerts_for_db, "keys")) {
        nb::list keys, parts;
        for (handle k : alerts_for_db) {
            keys.append(k);
            nb::list idx;
            for (handle a : item(alerts_for_db, k)) idx.append(alert_index(w, a));
            parts.append(idx);
        }
        out["keys"] = keys;
        out["parts"] = parts;
    } else if (is_list(alerts_for_db)) {
        nb::list idx;
        for (handle a : alerts_for_db) idx.append(alert_index(w, a));
        out["list"] = idx;
    } else {
        out["value"] = alerts_for_db;
    }
    return out;
}

object write_pca(Writer &w, handle pca) {
    if (is_none(pca)) return none();
    nb::dict out;
    for (const char *a : kPcaArrays)
        if (has_attr(pca, a)) w.arrays[nb::str((std::string("pca/") + a).c_str())] = pca.attr(a);
    for (const char *s : kPcaScalars)
        if (has_attr(pca, s)) out[s] = pca.attr(s);
    return out;
}

object read_table(const Globals &g, handle npz, const char *name, handle entry) {
    if (is_none(entry) || !has_attr(entry, "keys")) return nb::borrow(entry);
    object np = g["np"];
    nb::dict table;
    object objects = item(entry, "objects");
    Py_ssize_t i = 0;
    for (handle k : item(entry, "keys")) {
        object pos = builtin("str")(py_int(i));
        if (PySequence_Contains(objects.ptr(), pos.ptr()) == 1) {
            object e = item(objects, pos);
            object values = item(e, "values");
            object arr = np.attr("empty")(builtin("tuple")(item(e, "shape")),
                                          "dtype"_a = builtin("object"));
            // Filled element by element: np.array would split nested values.
            for (handle index : np.attr("ndindex")(arr.attr("shape"))) {
                object v = values;
                for (handle d : index) v = item(v, d);
                set_item(arr, index, v);
            }
            table[k] = arr;
        } else {
            table[k] = item(npz, fmt("%s/%d", {nb::str(name), py_int(i)}));
        }
        ++i;
    }
    return table;
}

object read_alerts(handle entry, handle alerts) {
    auto pick = [&](handle idx) {
        nb::list out;
        for (handle i : idx) out.append(item(alerts, i));
        return out;
    };
    if (PySequence_Contains(entry.ptr(), nb::str("parts").ptr()) == 1) {
        nb::dict out;
        object parts = item(entry, "parts");
        Py_ssize_t i = 0;
        for (handle k : item(entry, "keys")) out[k] = pick(item(parts, i++));
        return out;
    }
    if (PySequence_Contains(entry.ptr(), nb::str("list").ptr()) == 1)
        return pick(item(entry, "list"));
    return item(entry, "value");
}

object read_pca(handle npz, handle entry) {
    if (is_none(entry)) return none();
    object pca = import("sklearn.decomposition")
                     .attr("PCA")("n_components"_a = item(entry, "n_components_"),
                                  "whiten"_a = item(entry, "whiten"));
    for (const char *a : kPcaArrays) {
        std::string member = std::string("pca/") + a;
        if (PySequence_Contains(npz.attr("files").ptr(), nb::str(member.c_str()).ptr()) == 1)
            set_attr(pca, a, item(npz, member.c_str()));
    }
    for (const char *s : kPcaScalars)
        if (PySequence_Contains(entry.ptr(), nb::str(s).ptr()) == 1)
            set_attr(pca, s, item(entry, s));
    return pca;
}

bool has_key(handle mapping, const char *key) {
    return PySequence_Contains(mapping.ptr(), nb::str(key).ptr()) == 1;
}

}  // namespace

// NumPy scalars and arrays inside identifiers and alerts, as plain JSON values.
object json_default(handle value) {
    if (has_attr(value, "tolist")) return value.attr("tolist")();
    raise(TypeError(), to_str(fmt("Object of type %s is not JSON serializable",
                                  {builtin("type")(value).attr("__name__")})));
}

void dump_emb_db(const Globals &g, handle self, handle outfn) {
    if (BuildProgress *progress = BuildProgress::active())
        progress->line("writing the cache file (" + progress->elapsed() + ")");
    Writer w{g, {}, {}, {}, {}};
    object np = g["np"], json = g["json"];
    w.meta["format"] = kFormat;
    w.meta["version"] = py_int(kVersion);
    w.meta["emb_db"] = write_table(w, "emb_db", self.attr("emb_db"));
    w.meta["pca"] = write_pca(w, self.attr("pca"));
    w.meta["db_alertid_array"] = write_table(w, "db_alertid_array", self.attr("db_alertid_array"));
    w.meta["db_time_array"] = write_table(w, "db_time_array", self.attr("db_time_array"));
    w.meta["alerts_for_db"] = write_alerts(w, self.attr("alerts_for_db"));
    w.meta["info_db"] = self.attr("info_db");
    w.meta["timeids_db"] = self.attr("timeids_db");
    w.meta["pca_dim"] = self.attr("pca_dim");
    w.meta["alerts"] = w.alerts;
    object text;
    try {
        text = json.attr("dumps")(w.meta, "default"_a = g["_json_default"]);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
        object err = nb::borrow(e.value());
        raise_message(g, ValueError(), "KORVEXTSLIBS0651E",
                      {nb::str("the database"), builtin("str")(err)});
    }
    w.arrays["__meta__"] = np.attr("frombuffer")(text.attr("encode")("utf-8"), "dtype"_a = "uint8");
    // Written beside the target and renamed into place: a failed write leaves
    // any earlier cache as it was.
    write_beside(outfn, [&](handle tmp) {
        closing(builtin("open")(tmp, "wb"), [&](handle f) { np.attr("savez")(f, **w.arrays); });
    });
    if (verbose(self))
        say("INFO: Saved database file in %s. This file can be used with next instantiation",
            {nb::borrow(outfn)});
}

void load_emb_db(const Globals &g, handle self, handle cachefn) {
    object np = g["np"];
    object npz = np.attr("load")(cachefn, "allow_pickle"_a = false);
    auto close = [&] {
        if (has_attr(npz, "close")) npz.attr("close")();
    };
    try {
        if (!has_attr(npz, "files") ||
            PySequence_Contains(npz.attr("files").ptr(), nb::str("__meta__").ptr()) != 1)
            raise_message(g, ValueError(), "KORVEXTSLIBS0650E",
                          {builtin("repr")(cachefn), nb::str("no \"__meta__\" member")});
        object meta = g["json"].attr("loads")(
            item(npz, "__meta__").attr("tobytes")().attr("decode")("utf-8"));
        if (!has_attr(meta, "get") || !eq(meta.attr("get")("format"), nb::str(kFormat)) ||
            !eq(meta.attr("get")("version"), py_int(kVersion)))
            raise_message(g, ValueError(), "KORVEXTSLIBS0650E",
                          {builtin("repr")(cachefn), nb::str("unknown format or version")});
        require(has_key(meta, "emb_db") && has_key(meta, "db_alertid_array") &&
                has_key(meta, "db_time_array"));
        set_attr(self, "emb_db", read_table(g, npz, "emb_db", item(meta, "emb_db")));
        set_attr(self, "db_alertid_array",
                 read_table(g, npz, "db_alertid_array", item(meta, "db_alertid_array")));
        set_attr(self, "db_time_array",
                 read_table(g, npz, "db_time_array", item(meta, "db_time_array")));
        if (has_key(meta, "pca")) {
            set_attr(self, "pca", read_pca(npz, item(meta, "pca")));
            set_attr(self, "pca_dim", item(meta, "pca_dim"));
        }
        if (has_key(meta, "alerts_for_db"))
            set_attr(self, "alerts_for_db",
                     read_alerts(item(meta, "alerts_for_db"),
                                 has_key(meta, "alerts") ? item(meta, "alerts") : nb::list()));
        for (const char *k : {"info_db", "timeids_db"})
            if (has_key(meta, k)) set_attr(self, k, item(meta, k));
    } catch (...) {
        close();
        throw;
    }
    close();
    if (verbose(self)) say("INFO: Loaded database cache from %s", {nb::borrow(cachefn)});
}

}  // namespace asi
