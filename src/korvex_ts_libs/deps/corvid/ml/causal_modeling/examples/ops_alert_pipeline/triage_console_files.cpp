// The triage runner's own files: the ground truth it reads, and the result
// files it writes, only ever directly inside the output directory.
#include "triage_console_parts.hpp"

using namespace kvx;
using namespace nb::literals;

namespace kvx_triage {

namespace {

object path_fn(const Globals &g, const char *name) { return g["os"].attr("path").attr(name); }
object str_of(handle v) { return builtin("str")(v); }

bool pickled(handle raw) {
    return length(raw) >= 2 && static_cast<unsigned char>(PyBytes_AS_STRING(raw.ptr())[0]) == 0x80;
}

}  // namespace

// ---------------------------------------------------------------------------
// Ground truth: JSON; the earlier pickled list of entries only with
// allow_pickle, and then read as plain data

object load_ground_truth(const Globals &g, handle fn, bool allow_pickle) {
    object raw;
    closing(builtin("open")(fn, "rb"), [&](handle f) { raw = f.attr("read")(); });
    bool from_pickle = pickled(raw);
    if (from_pickle && !allow_pickle)
        raise_message(g, ValueError(), "KORVEXTSLIBS1501E", {nb::borrow(fn)});
    object data;
    if (from_pickle) {
        data = restricted_load(raw);  // anything but plain data: pickle.UnpicklingError
    } else {
        try {
            data = g["json"].attr("loads")(raw);
        } catch (nb::python_error &e) {
            // JSON and UTF-8 decoding errors, and nesting too deep for the parser
            if (!e.matches(PyExc_ValueError) && !e.matches(PyExc_RecursionError)) throw;
            raise_message(g, ValueError(), "KORVEXTSLIBS0662E",
                          {nb::borrow(fn), str_of(e.value())});
        }
    }
    nb::dict gt;
    int64_t entries = 0;
    if (is_instance(data, builtin("dict"))) {
        for (auto [k, v] : nb::borrow<nb::dict>(data)) {
            nb::list hits;
            if (is_list(v)) {
                for (handle a : v) hits.append(a);
            } else {
                hits.append(v);
            }
            entries += (int64_t)length(hits);
            gt[str_of(k)] = hits;
        }
    } else if (is_list(data) || (from_pickle && PyTuple_Check(data.ptr()))) {
        for (handle entry : data) {
            if (!(is_list(entry) || PyTuple_Check(entry.ptr())) || length(entry) < 3)
                raise_message(g, ValueError(), "KORVEXTSLIBS0663E",
                              {py_int(entries), nb::borrow(fn), builtin("repr")(entry)});
            ++entries;
            object key = str_of(item(entry, 0));
            if (!gt.contains(key)) gt[key] = nb::list();
            gt[key].attr("append")(item(entry, 2));
        }
    } else {
        raise_message(g, ValueError(), "KORVEXTSLIBS0662E",
                      {nb::borrow(fn), nb::str("neither a list nor an object")});
    }
    say(nb::str("INFO: Loaded ") + str_of(py_int(entries)) +
        nb::str(" entries from ground-truth file ") + str_of(fn));
    say(nb::str("INFO: Early-stopping due to no hits ACTIVE!"));
    return gt;
}

// ---------------------------------------------------------------------------
// Result files: only ever inside the output directory

object result_path(const Globals &g, handle outdir, handle incident, handle datacenter) {
    if (!plain_token(g, incident) || !plain_token(g, datacenter))
        raise_message(g, ValueError(), "KORVEXTSLIBS0661E",
                      {builtin("repr")(incident), builtin("repr")(datacenter),
                       nb::borrow(outdir)});
    object name = nb::str("results_") + nb::borrow(incident) + nb::str("_") +
                  nb::borrow(datacenter) + nb::str(".json");
    object path = path_fn(g, "join")(outdir, name);
    object parent = path_fn(g, "realpath")(path_fn(g, "dirname")(path_fn(g, "abspath")(path)));
    if (!eq(parent, path_fn(g, "realpath")(outdir)) ||
        !eq(path_fn(g, "basename")(path), name))
        raise_message(g, ValueError(), "KORVEXTSLIBS0661E",
                      {builtin("repr")(incident), builtin("repr")(datacenter),
                       nb::borrow(outdir)});
    return path;
}

// Written beside `path` (so inside the output directory) and renamed over it:
// a link already standing at `path` is replaced, never followed, and a failed
// write leaves no partial result.
void write_result(handle path, handle text) {
    write_beside(path, [&](handle tmp) {
        closing(builtin("open")(tmp, "w", "encoding"_a = "ascii"), [&](handle f) { f.attr("write")(text); });
    });
}

}  // namespace kvx_triage
