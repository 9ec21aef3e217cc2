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
//
// Caches of the earlier form, one pickled mapping of the eight entries (the
// projection as a pickled scikit-learn PCA), are read only when the index was
// created with allow_pickle=True, and then through the runtime's restricted
// unpickler: plain data and the PCA, made from its stored state only.
//
// Reading trusts no size the file declares: a member is read only when the
// bytes its array header declares are there, and a member may not hold more
// bytes than the whole file, so loading needs memory of a small multiple of
// the file's size. A damaged file is refused with one ValueError that names
// the file and what was wrong.
#include "alert_similarity_index_parts.hpp"

#include <string>
#include <utility>
#include <vector>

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

// The cache file being read: the archive and its size in bytes.
struct Archive {
    const Globals &g;
    object npz;
    object path;
    int64_t bytes;
};

[[noreturn]] void damaged(const Archive &c, object why) {
    raise_message(c.g, ValueError(), "KORVEXTSLIBS0650E", {builtin("repr")(c.path), why});
}

// The array of member `name`, read only after its header was checked against
// the bytes the member holds.
object member(const Archive &c, const std::string &name) {
    object format = c.g["np"].attr("lib").attr("format");
    object zip = c.npz.attr("zip");
    object info = zip.attr("getinfo")(nb::str((name + ".npy").c_str()));
    int64_t held = to_int64(info.attr("file_size"));
    if (held > c.bytes)
        damaged(c, fmt("member %r declares %d bytes, more than the %d of the whole file",
                       {nb::str(name.c_str()), py_int(held), py_int(c.bytes)}));
    closing(zip.attr("open")(info), [&](handle fp) {
        object version = format.attr("read_magic")(fp);
        object header;
        if (eq(version, nb::make_tuple(py_int(1), py_int(0))))
            header = format.attr("read_array_header_1_0")(fp);
        else if (eq(version, nb::make_tuple(py_int(2), py_int(0))))
            header = format.attr("read_array_header_2_0")(fp);
        else
            damaged(c, fmt("member %r has the array format version %r",
                           {nb::str(name.c_str()), version}));
        auto [shape, fortran, dtype] = unpack<3>(header);
        if (truthy(dtype.attr("hasobject")))
            damaged(c, fmt("member %r holds Python objects", {nb::str(name.c_str())}));
        object declared = import("math").attr("prod")(shape) * dtype.attr("itemsize");
        object left = py_int(held) - fp.attr("tell")();
        if (declared > left)
            damaged(c, fmt("member %r declares %r elements of %d bytes, more than the %d bytes "
                           "it holds",
                           {nb::str(name.c_str()), shape, dtype.attr("itemsize"), left}));
    });
    return item(c.npz, name.c_str());
}

// An array of Python objects from its JSON entry, once the nested lists have
// the declared shape (so the array is no larger than the values read).
object object_array(const Archive &c, handle e) {
    object shape = item(e, "shape"), values = item(e, "values");
    if (!is_list(shape))
        damaged(c, fmt("an identifier table has the shape %r", {nb::borrow(shape)}));
    std::vector<Py_ssize_t> dims;
    for (handle d : shape) {
        if (!PyLong_Check(d.ptr()) || to_int64(d) < 0)
            damaged(c, fmt("an identifier table has the shape %r", {nb::borrow(shape)}));
        dims.push_back(static_cast<Py_ssize_t>(to_int64(d)));
    }
    auto fits = [&](auto &&self, handle v, std::size_t depth) -> bool {
        if (depth == dims.size()) return true;
        if (!is_list(v) || length(v) != dims[depth]) return false;
        for (handle x : v)
            if (!self(self, x, depth + 1)) return false;
        return true;
    };
    if (!fits(fits, values, 0))
        damaged(c, fmt("an identifier table does not have its declared shape %r",
                       {nb::borrow(shape)}));
    object arr = c.g["np"].attr("empty")(builtin("tuple")(shape), "dtype"_a = builtin("object"));
    // Filled element by element: np.array would split nested values.
    for (handle index : c.g["np"].attr("ndindex")(arr.attr("shape"))) {
        object v = values;
        for (handle d : index) v = item(v, d);
        set_item(arr, index, v);
    }
    return arr;
}

object read_table(const Archive &c, const char *name, handle entry) {
    if (is_none(entry) || !has_attr(entry, "keys")) return nb::borrow(entry);
    nb::dict table;
    object objects = item(entry, "objects");
    Py_ssize_t i = 0;
    for (handle k : item(entry, "keys")) {
        object pos = builtin("str")(py_int(i));
        if (PySequence_Contains(objects.ptr(), pos.ptr()) == 1)
            table[k] = object_array(c, item(objects, pos));
        else
            table[k] = member(c, std::string(name) + "/" + std::to_string(i));
        ++i;
    }
    return table;
}

object read_alerts(const Archive &c, handle entry, handle alerts) {
    Py_ssize_t n = length(alerts);
    auto pick = [&](handle idx) {
        nb::list out;
        for (handle i : idx) {
            if (!PyLong_Check(i.ptr()) || to_int64(i) < 0 || to_int64(i) >= n)
                damaged(c, fmt("an alert list refers to alert %r of %d",
                               {nb::borrow(i), py_int(n)}));
            out.append(item(alerts, i));
        }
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

object read_pca(const Archive &c, handle entry) {
    if (is_none(entry)) return none();
    object pca = import("sklearn.decomposition")
                     .attr("PCA")("n_components"_a = item(entry, "n_components_"),
                                  "whiten"_a = item(entry, "whiten"));
    for (const char *a : kPcaArrays) {
        std::string name = std::string("pca/") + a;
        if (PySequence_Contains(c.npz.attr("files").ptr(), nb::str(name.c_str()).ptr()) == 1)
            set_attr(pca, a, member(c, name));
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

namespace {

// The attributes a cache file gives, read whole before any is set.
struct Loaded {
    std::vector<std::pair<const char *, object>> attrs;
    bool pca_without_dim = false;
};

Loaded read_cache(const Archive &c) {
    if (!has_attr(c.npz, "files") || !has_attr(c.npz, "zip") ||
        PySequence_Contains(c.npz.attr("files").ptr(), nb::str("__meta__").ptr()) != 1)
        damaged(c, nb::str("no \"__meta__\" member"));
    object meta = c.g["json"].attr("loads")(
        member(c, "__meta__").attr("tobytes")().attr("decode")("utf-8"));
    if (!PyDict_Check(meta.ptr()) || !eq(meta.attr("get")("format"), nb::str(kFormat)) ||
        !eq(meta.attr("get")("version"), py_int(kVersion)))
        damaged(c, nb::str("unknown format or version"));
    require(has_key(meta, "emb_db") && has_key(meta, "db_alertid_array") &&
            has_key(meta, "db_time_array"));
    Loaded out;
    for (const char *k : {"emb_db", "db_alertid_array", "db_time_array"})
        out.attrs.emplace_back(k, read_table(c, k, item(meta, k)));
    if (has_key(meta, "pca")) {
        out.attrs.emplace_back("pca", read_pca(c, item(meta, "pca")));
        if (has_key(meta, "pca_dim"))
            out.attrs.emplace_back("pca_dim", item(meta, "pca_dim"));
        else
            out.pca_without_dim = true;
    }
    if (has_key(meta, "alerts_for_db")) {
        object alerts = has_key(meta, "alerts") ? item(meta, "alerts") : object(nb::list());
        if (!is_list(alerts)) damaged(c, nb::str("its alerts are not a list"));
        out.attrs.emplace_back("alerts_for_db", read_alerts(c, item(meta, "alerts_for_db"), alerts));
    }
    for (const char *k : {"info_db", "timeids_db"})
        if (has_key(meta, k)) out.attrs.emplace_back(k, item(meta, k));
    return out;
}

// The first bytes of a pickle of protocol 2 or later (the earlier caches were
// written with protocol 4); an archive begins "PK".
bool pickled(handle cachefn) {
    object head;
    closing(builtin("open")(cachefn, "rb"), [&](handle f) { head = f.attr("read")(2); });
    return length(head) == 2 && static_cast<unsigned char>(PyBytes_AS_STRING(head.ptr())[0]) == 0x80;
}

// A cache of the earlier form: one pickled mapping, read as plain data with its
// fitted PCA. The entries are checked as the archive's are, before any
// attribute is set.
Loaded read_pickled_cache(const Globals &g, handle cachefn) {
    object meta = restricted_load(cachefn, {"sklearn.decomposition._pca.PCA"});
    if (!PyDict_Check(meta.ptr()))
        raise_message(g, ValueError(), "KORVEXTSLIBS0650E",
                      {builtin("repr")(cachefn),
                       fmt("it holds a pickled %s, not a mapping",
                           {builtin("type")(meta).attr("__name__")})});
    require(has_key(meta, "emb_db") && has_key(meta, "db_alertid_array") &&
            has_key(meta, "db_time_array"));
    Loaded out;
    for (const char *k : {"emb_db", "db_alertid_array", "db_time_array"})
        out.attrs.emplace_back(k, item(meta, k));
    if (has_key(meta, "pca")) {
        object pca = item(meta, "pca");
        if (!is_none(pca) && !is_instance(pca, import("sklearn.decomposition").attr("PCA")))
            raise_message(g, ValueError(), "KORVEXTSLIBS0650E",
                          {builtin("repr")(cachefn),
                           fmt("its \"pca\" is a %s, not a fitted PCA or None",
                               {builtin("type")(pca).attr("__name__")})});
        out.attrs.emplace_back("pca", pca);
        if (has_key(meta, "pca_dim"))
            out.attrs.emplace_back("pca_dim", item(meta, "pca_dim"));
        else
            out.pca_without_dim = true;
    }
    for (const char *k : {"alerts_for_db", "info_db", "timeids_db"})
        if (has_key(meta, k)) out.attrs.emplace_back(k, item(meta, k));
    return out;
}

// The cache archive, read whole before any attribute is set.
Loaded read_archive(const Globals &g, handle cachefn) {
    int64_t bytes = to_int64(import("os").attr("path").attr("getsize")(cachefn));
    try {
        Archive c{g, g["np"].attr("load")(cachefn, "allow_pickle"_a = false),
                  nb::borrow(cachefn), bytes};
        auto close = [&] {
            if (has_attr(c.npz, "close")) c.npz.attr("close")();
        };
        Loaded loaded;
        try {
            loaded = read_cache(c);
        } catch (...) {
            close();
            throw;
        }
        close();
        return loaded;
    } catch (nb::python_error &e) {
        // A damaged file fails in many places of the archive, array and JSON
        // readers; it is reported as one error. A missing required key stays
        // the assertion error (a projection without its "pca_dim": the key
        // error, once "pca" is set), a file that cannot be opened the file
        // system's error.
        if (e.matches(PyExc_AssertionError) || e.matches(PyExc_OSError) ||
            e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception))
            throw;
        object err = nb::borrow(e.value());
        if (e.matches(PyExc_ValueError) &&
            to_str(builtin("str")(err)).rfind("KORVEXTSLIBS0650E", 0) == 0)
            throw;
        raise_message(g, ValueError(), "KORVEXTSLIBS0650E",
                      {builtin("repr")(cachefn),
                       fmt("%s: %s", {builtin("type")(err).attr("__name__"), builtin("str")(err)})});
    }
}

}  // namespace

void load_emb_db(const Globals &g, handle self, handle cachefn) {
    Loaded loaded;
    if (!pickled(cachefn)) {
        loaded = read_archive(g, cachefn);
    } else if (truthy(builtin("getattr")(self, "allow_pickle", nb::bool_(false)))) {
        loaded = read_pickled_cache(g, cachefn);
    } else {
        raise_message(g, ValueError(), "KORVEXTSLIBS1500E", {builtin("repr")(cachefn)});
    }
    for (auto &[name, value] : loaded.attrs) {
        set_attr(self, name, value);
        if (loaded.pca_without_dim && std::string(name) == "pca")
            raise(nb::handle(PyExc_KeyError), nb::str("pca_dim"));
    }
    if (verbose(self)) say("INFO: Loaded database cache from %s", {nb::borrow(cachefn)});
}

}  // namespace asi
