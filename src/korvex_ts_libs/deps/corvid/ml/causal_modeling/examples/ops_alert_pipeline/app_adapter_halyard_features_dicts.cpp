// Symbol dictionaries of the alert feature encoder: frequency-capped learning
// from training alerts, and the JSON dictionaries file.
#include "app_adapter_halyard_features_parts.hpp"

using namespace nanobind::literals;

namespace ahf {

namespace {

object slice_to(handle n) { return builtin("slice")(none(), n); }

bool has_key(handle alert, handle key) {
    int r = PySequence_Contains(alert.ptr(), key.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

// The text symbol of an alert: tokens joined with blanks, cut to TEXTFIELD_TAKE_NCHARS.
object text_symbol(const Globals &g, handle alert) {
    object cls = g["appAdapterHalyardFeatures"];
    object tokens = cls.attr("my_tokenize")(item(alert, g["TEXT_KEY"]));
    return item(nb::str(" ").attr("join")(tokens), slice_to(g["TEXTFIELD_TAKE_NCHARS"]));
}

nb::list field_values(const Globals &g, handle alerts, const char *key, bool first_entry) {
    nb::list out;
    object k = g[key];
    for (handle alert : alerts) {
        object v = item(alert, k);
        out.append(first_entry ? item(v, 0) : v);
    }
    return out;
}

// Any symbol other than a text would come back from the JSON file as a text
// and then no longer match: refuse it before writing anything.
void require_text_symbols(const Globals &g, handle self, handle dicts) {
    if (!PyDict_Check(dicts.ptr())) return;
    for (auto [name, value] : nb::borrow<nb::dict>(dicts)) {
        std::vector<object> tables;
        if (is_list(value))
            for (handle d : value) tables.push_back(nb::borrow(d));
        else
            tables.push_back(nb::borrow(value));
        for (const object &d : tables) {
            if (!PyDict_Check(d.ptr())) continue;
            for (auto [symbol, index] : nb::borrow<nb::dict>(d))
                if (!is_str(symbol))
                    raise_message(g, ValueError(), "KORVEXTSLIBS0561E",
                                  {self.attr("verbose_prefix"), nb::borrow(name),
                                   builtin("repr")(symbol)});
        }
    }
}

[[noreturn]] void unsupported_handle(handle self, handle f) {
    raise(ValueError(), to_str(self.attr("verbose_prefix")) +
                            " (ERROR): unsupported handle type " + to_str(builtin("type")(f)));
}

object read_json_file(const Globals &g, handle self, handle path) {
    object fh = builtin("open")(path, "rb");
    object data;
    try {
        data = fh.attr("read")();
        fh.attr("close")();
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    try {
        return parse_json(data, path);
    } catch (python_error &e) {
        // The obsolete serialised form starts with the protocol marker 0x80.
        if (length(data) > 0 && to_int64(item(data, 0)) == 0x80)
            raise_message(g, ValueError(), "KORVEXTSLIBS0562E",
                          {self.attr("verbose_prefix"), nb::borrow(path)});
        throw;
    }
}

// The obsolete serialised form, read as plain data only (mappings, lists,
// texts and numbers; no class is loaded and nothing it names is run).
object read_obsolete_file(handle path) { return restricted_load(path); }

}  // namespace

void assertion_failed(const Globals &g, const char *message_id, std::vector<object> fill_ins,
                      bool type_error) {
    raise_message(g, assertion_kind(type_error ? TypeError() : ValueError()), message_id,
                  std::move(fill_ins));
}

object prefix(const Globals &g, handle part) {
    return item(part, slice_to(g["RESOURCEFIELD_TAKE_NCHARS"]));
}

object generate_capped_dict(const Globals &g, handle values, handle count_floor, handle verbose) {
    if (!is_instance(count_floor, import("numbers").attr("Real")) || PyBool_Check(count_floor.ptr()) ||
        lt(count_floor, py_int(0)))
        assertion_failed(g, "KORVEXTSLIBS1408E", {builtin("repr")(count_floor)});
    // most_common sorts by count, stable on the first-occurrence order of ties.
    object ranked = g["collections"].attr("Counter")(values).attr("most_common")();
    nb::dict out;
    int64_t index = 0;
    for (handle pair : ranked) {
        auto [symbol, count] = unpack<2>(pair);
        if (lt(count_floor, count)) out[symbol] = py_int(index++);
    }
    if (truthy(verbose))
        print({nb::str(("INFO: generate_capped_dict: created a dict with " +
                        std::to_string(index) + " entries").c_str())});
    return out;
}

object generate_lookup_dicts(const Globals &g, handle alerts, handle version, handle count_floor,
                             handle verbose) {
    bool v1 = eq(version, nb::str("v1"));
    bool later = eq(version, nb::str("v2")) || eq(version, nb::str("v3")) ||
                 eq(version, nb::str("v4"));
    if (!v1 && !later)
        raise(ValueError(), "ERROR: unsupported encoder format " + to_str(version));
    object cls = g["appAdapterHalyardFeatures"];
    auto capped = [&](object values, handle floor, handle talk) {
        return cls.attr("generate_capped_dict")(values, floor, talk);
    };
    nb::dict dicts;
    object zero = py_int(0);
    if (v1) {
        dicts[g["SERVICE_KEY"]] = capped(field_values(g, alerts, "SERVICE_KEY", true), zero,
                                         nb::bool_(true));
        dicts[g["EVENT_KEY"]] = capped(field_values(g, alerts, "EVENT_KEY", false), zero, verbose);
    } else {
        dicts[g["REGION_KEY"]] =
            capped(field_values(g, alerts, "REGION_KEY", false), count_floor, verbose);
        dicts[g["DATACENTER_KEY"]] =
            capped(field_values(g, alerts, "DATACENTER_KEY", false), count_floor, verbose);
        dicts[g["SERVICE_KEY"]] =
            capped(field_values(g, alerts, "SERVICE_KEY", true), count_floor, verbose);
        dicts[g["EVENT_KEY"]] = capped(field_values(g, alerts, "EVENT_KEY", false), zero, verbose);
        dicts[g["SEVERITY_KEY"]] =
            capped(field_values(g, alerts, "SEVERITY_KEY", false), count_floor, verbose);
        // The time-difference dictionary exists when the first training alert
        // has the field; it counts the alerts that have it (one without it is
        // encoded with the null code).
        object key = g["TIMEDELTA_KEY"];
        if (length(alerts) > 0 && has_key(item(alerts, 0), key)) {
            nb::list deltas;
            for (handle alert : alerts)
                if (has_key(alert, key)) deltas.append(item(alert, key));
            dicts[key] = capped(deltas, py_int(1), verbose);
        }
    }
    nb::list lists[5];
    object dot = nb::str(".");
    for (handle alert : alerts) {
        object parts = item(alert, g["RESOURCE_KEY"]).attr("split")(dot);
        Py_ssize_t n = length(parts);
        lists[0].append(prefix(g, item(parts, 0)));
        if (n > 1) {
            lists[1].append(item(parts, 1));
            lists[2].append(prefix(g, item(parts, 1)));
        }
        if (n > 2) {
            lists[3].append(item(parts, 2));
            lists[4].append(prefix(g, item(parts, 2)));
        }
    }
    nb::list resource;
    for (auto &values : lists) resource.append(capped(values, py_int(5), verbose));
    dicts[g["RESOURCE_KEY"]] = resource;
    nb::list texts;
    for (handle alert : alerts) texts.append(text_symbol(g, alert));
    dicts[g["TEXT_KEY"]] = capped(texts, py_int(10), verbose);
    return dicts;
}

// The dictionaries an encoder of this version cannot work without must have
// entries; a training set too small for the count floor is refused at fit.
void require_filled(const Globals &g, handle self, handle dicts, handle count_floor,
                    handle alerts) {
    std::string version = to_str(self.attr("feature_version"));
    std::vector<const char *> keys;
    if (version == "v1") keys = {"SERVICE_KEY", "EVENT_KEY", "TEXT_KEY"};
    if (version == "v2")
        keys = {"REGION_KEY", "DATACENTER_KEY", "SERVICE_KEY", "EVENT_KEY", "SEVERITY_KEY",
                "TIMEDELTA_KEY", "TEXT_KEY"};
    if (version == "v3") keys = {"EVENT_KEY"};
    if (version == "v4") keys = {"EVENT_KEY", "SEVERITY_KEY"};
    nb::list empty;
    for (const char *k : keys) {
        object key = g[k];
        if (PySequence_Contains(dicts.ptr(), key.ptr()) == 1 && length(item(dicts, key)) == 0)
            empty.append(key);
    }
    if (length(empty) > 0)
        raise_message(g, ValueError(), "KORVEXTSLIBS0560E",
                      {self.attr("verbose_prefix"), nb::str(", ").attr("join")(empty),
                       py_int(length(alerts)), nb::borrow(count_floor)});
}

void save(const Globals &g, handle self, handle f) {
    object dicts = self.attr("encoder_dicts");
    if (is_none(dicts))
        raise(RuntimeError(), to_str(self.attr("verbose_prefix")) +
                                  " (ERROR): Save request failed. Encoder parameters not set.");
    bool writable = has_attr(f, "write");
    if (!writable && !is_str(f)) unsupported_handle(self, f);
    require_text_symbols(g, self, dicts);
    if (writable) {
        g["json"].attr("dump")(dicts, f, "indent"_a = 4);
        return;
    }
    object fh = builtin("open")(f, "wt");
    try {
        g["json"].attr("dump")(dicts, fh, "indent"_a = 4);
        fh.attr("close")();
    } catch (...) {
        fh.attr("close")();
        throw;
    }
}

void load(const Globals &g, handle self, handle f, handle allow_pickle) {
    object dicts;
    try {
        if (has_attr(f, "read")) {
            // named in errors by its file name, or else as it prints
            object name = builtin("getattr")(f, "name", none());
            dicts = read_json(f, is_none(name) ? builtin("repr")(f) : name);
        } else if (is_str(f)) {
            std::string name = nb::cast<std::string>(f);
            bool json_name = name.size() >= 4 && name.compare(name.size() - 4, 4, "json") == 0;
            if (truthy(allow_pickle) && !json_name) {
                dicts = read_obsolete_file(f);
                if (truthy(self.attr("verbose")))
                    print({nb::str("WARN: Pickle encoder dict format is obsolete!")});
            } else {
                dicts = read_json_file(g, self, f);
            }
        } else {
            unsupported_handle(self, f);
        }
    } catch (python_error &e) {
        // whatever JSON value the file holds is taken; only text nested deeper
        // than the parser goes is refused, as other unreadable text is
        if (!e.matches(PyExc_RecursionError)) throw;
        raise_message(g, ValueError(), "KORVEXTSLIBS1457E", {self.attr("verbose_prefix")});
    }
    set_attr(self, "encoder_dicts", dicts);
}

}  // namespace ahf
