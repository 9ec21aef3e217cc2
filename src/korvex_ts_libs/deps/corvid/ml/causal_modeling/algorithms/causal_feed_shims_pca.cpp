// The standardising PCA embedder and its parameter file.
//
// save writes one line of UTF-8 JSON per call: the fitted attributes of the
// scikit-learn PCA and StandardScaler objects (numbers, strings and numeric
// arrays) and the two dimensions. load rebuilds the two objects from those
// attributes; nothing in the file can name a class or run code. Files of the
// older pickled form load only when asked (legacy_pickle=True), through an
// unpickler that admits the scikit-learn and numpy classes of the parameters.
#include "causal_feed_shims_parts.hpp"

using namespace kvx;
using namespace nb::literals;

namespace feeds {

namespace {

const char *const FORMAT = "staticPCAEmbedder-params";

// A JSON-ready form of one attribute value; None for values that are not kept.
object encode_value(const Globals &g, handle v, bool &kept) {
    object np = g["np"];
    kept = true;
    if (is_none(v) || PyBool_Check(v.ptr()) || PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) || is_str(v))
        return nb::borrow(v);
    if (is_instance(v, np.attr("generic")) && !is_instance(v, np.attr("object_"))) {
        nb::dict out;
        out["__scalar__"] = v.attr("dtype").attr("str");
        out["value"] = v.attr("item")();
        return out;
    }
    if (is_ndarray(g, v)) {
        const std::string kind = to_str(v.attr("dtype").attr("kind"));
        if (kind == "b" || kind == "i" || kind == "u" || kind == "f" || kind == "U" || kind == "O") {
            nb::dict out;
            out["__ndarray__"] = kind == "O" ? nb::str("object") : nb::str(v.attr("dtype").attr("str"));
            out["shape"] = builtin("list")(v.attr("shape"));
            out["data"] = v.attr("ravel")().attr("tolist")();
            return out;
        }
    }
    kept = false;
    return none();
}

object decode_value(const Globals &g, handle v) {
    object np = g["np"];
    if (!is_instance(v, builtin("dict"))) return nb::borrow(v);
    if (contains_text(v, "__ndarray__")) {
        object dt = item(v, "__ndarray__");
        object data = np.attr("asarray")(item(v, "data"), "dtype"_a = to_str(dt) == "object" ? object(builtin("object")) : dt);
        return data.attr("reshape")(builtin("tuple")(item(v, "shape")));
    }
    if (contains_text(v, "__scalar__"))
        return np.attr("dtype")(item(v, "__scalar__")).attr("type")(item(v, "value"));
    return nb::borrow(v);
}

object encode_estimator(const Globals &g, handle est) {
    if (is_none(est)) return none();
    nb::dict state;
    nb::dict attrs = nb::borrow<nb::dict>(builtin("vars")(est));
    for (auto [key, value] : attrs) {
        bool kept;
        object enc = encode_value(g, value, kept);
        if (kept) state[key] = enc;
    }
    nb::dict out;
    out["class"] = est.type().attr("__name__");
    out["state"] = state;
    return out;
}

object decode_estimator(const Globals &g, handle self, handle enc) {
    if (is_none(enc)) return none();
    std::string name = to_str(item(enc, "class"));
    if (name != "PCA" && name != "StandardScaler")
        fail(g, ValueError(), self, "KORVEXTSLIBS0528E", {nb::str(("unknown class " + name).c_str())});
    object cls = g[name.c_str()];
    object obj = cls.attr("__new__")(cls);
    nb::dict state = nb::borrow<nb::dict>(item(enc, "state"));
    for (auto [key, value] : state) set_attr(obj, to_str(key).c_str(), decode_value(g, value));
    return obj;
}

object plain_number(handle v) {
    // numpy scalars as their Python values, so the dimensions stay JSON numbers
    if (has_attr(v, "item") && !is_str(v) && !PyLong_Check(v.ptr()) && !PyFloat_Check(v.ptr()))
        return v.attr("item")();
    return nb::borrow(v);
}

[[noreturn]] void unsupported_handle(handle self, handle f) {
    raise(ValueError(), prefix_of(self) + " (ERROR): unsupported handle type " + to_str(f.type()));
}

// Allow-list of the globals a pickled parameter file of the older form names.
bool allowed_global(const std::string &module, const std::string &name) {
    static const std::pair<const char *, const char *> allowed[] = {
        {"sklearn.decomposition._pca", "PCA"},
        {"sklearn.preprocessing._data", "StandardScaler"},
        {"numpy.core.multiarray", "_reconstruct"},
        {"numpy._core.multiarray", "_reconstruct"},
        {"numpy.core.multiarray", "scalar"},
        {"numpy._core.multiarray", "scalar"},
        {"numpy", "ndarray"},
        {"numpy", "dtype"},
    };
    for (auto &[m, n] : allowed)
        if (module == m && name == n) return true;
    return false;
}

}  // namespace

void register_params_unpickler(const Globals &g, handle m) {
    Class c(m, "_ParamsUnpickler", {g["pickle"].attr("Unpickler")},
            "Unpickler for the older parameter files: admits only the classes they hold.");
    auto cls = c.ref();
    c.def("find_class", {arg("module"), arg("name")}, [g, cls](handle self, handle module, handle name) {
        std::string mod = to_str(module), nm = to_str(name);
        if (!allowed_global(mod, nm))
            raise(g["pickle"].attr("UnpicklingError"), "global '" + mod + "." + nm + "' is forbidden");
        return super_(cls, self).attr("find_class")(module, name);
    });
    c.finish();
}

void pca_init(const Globals &g, handle self, handle orig_dim, handle proj_dim, handle standardize,
              handle verbose) {
    set_attr(self, "orig_dim", orig_dim);
    set_attr(self, "proj_dim", proj_dim);
    set_attr(self, "pcaobj", none());
    set_attr(self, "stdscaler", truthy(standardize) ? g["StandardScaler"]() : none());
    set_attr(self, "verbose", verbose);
    set_attr(self, "verbose_prefix", self.type().attr("__name__"));
}

object pca_flatten_fit_transform(const Globals &g, handle self, handle X_in, handle do_fit) {
    object np = g["np"];
    if (!is_ndarray(g, X_in) && !is_list(X_in))
        fail(g, TypeError(), self, "KORVEXTSLIBS1330E", {builtin("type")(X_in).attr("__name__")});
    object X = is_list(X_in) ? np.attr("asarray")(X_in) : nb::borrow(X_in);
    if (length(X.attr("shape")) < 2)
        fail(g, ValueError(), self, "KORVEXTSLIBS1331E", {py_int(length(X.attr("shape")))});
    object shape = X.attr("shape");
    // Fitting learns orig_dim features; a whole-number orig_dim is held to that.
    object orig_dim = self.attr("orig_dim");
    if (truthy(do_fit) && !PyBool_Check(orig_dim.ptr()) &&
        (PyLong_Check(orig_dim.ptr()) || is_instance(orig_dim, np.attr("integer"))) &&
        !eq(item(shape, -1), orig_dim))
        fail(g, ValueError(), self, "KORVEXTSLIBS1332E", {item(shape, -1), orig_dim});
    object flat_x = np.attr("reshape")(X, list_of({py_int(-1), item(shape, -1)}));
    object scaler = self.attr("stdscaler");
    const bool fit = truthy(do_fit);
    object flat_xs = flat_x;
    if (!is_none(scaler)) {
        if (fit) {
            if (truthy(self.attr("verbose")))
                print({nb::str("%s (INFO): Generating standardization object.")
                           .attr("__mod__")(self.attr("verbose_prefix"))});
            flat_xs = scaler.attr("fit_transform")(flat_x);
        } else {
            flat_xs = scaler.attr("transform")(flat_x);
        }
    }
    object flat_xst;
    if (fit) {
        set_attr(self, "pcaobj", g["PCA"]("n_components"_a = self.attr("proj_dim")));
        flat_xst = self.attr("pcaobj").attr("fit_transform")(flat_xs);
    } else {
        flat_xst = self.attr("pcaobj").attr("transform")(flat_xs);
    }
    object lead = builtin("list")(item(shape, nb::slice(none(), py_int(-1), none())));
    lead.attr("append")(self.attr("proj_dim"));
    return np.attr("reshape")(flat_xst, lead);
}

void pca_dump_params(const Globals &g, handle self, handle f) {
    nb::dict d;
    d["format"] = FORMAT;
    d["pcaobj"] = encode_estimator(g, self.attr("pcaobj"));
    d["stdscaler"] = encode_estimator(g, self.attr("stdscaler"));
    d["proj_dim"] = plain_number(self.attr("proj_dim"));
    d["orig_dim"] = plain_number(self.attr("orig_dim"));
    object text = g["json"].attr("dumps")(d);
    f.attr("write")(text.attr("encode")("utf-8") + nb::bytes("\n", 1));
}

void pca_load_params(const Globals &g, handle self, handle f, handle legacy_pickle) {
    object d;
    if (truthy(legacy_pickle)) {
        d = g["_ParamsUnpickler"](f).attr("load")();
        set_attr(self, "pcaobj", item(d, "pcaobj"));
        set_attr(self, "orig_dim", item(d, "orig_dim"));
        set_attr(self, "stdscaler", item(d, "stdscaler"));
        set_attr(self, "proj_dim", item(d, "proj_dim"));
        return;
    }
    object line = f.attr("readline")();
    if (is_instance(line, builtin("bytes"))) line = line.attr("decode")("utf-8", "replace");
    try {
        d = g["json"].attr("loads")(line);
    } catch (nb::python_error &e) {
        if (!e.matches(ValueError())) throw;
        fail(g, ValueError(), self, "KORVEXTSLIBS0528E", {nb::str("not a JSON line")});
    }
    if (!is_instance(d, builtin("dict")) || !contains_text(d, "format") || to_str(item(d, "format")) != FORMAT)
        fail(g, ValueError(), self, "KORVEXTSLIBS0528E", {nb::str("no format mark")});
    set_attr(self, "pcaobj", decode_estimator(g, self, item(d, "pcaobj")));
    set_attr(self, "orig_dim", item(d, "orig_dim"));
    set_attr(self, "stdscaler", decode_estimator(g, self, item(d, "stdscaler")));
    set_attr(self, "proj_dim", item(d, "proj_dim"));
}

void pca_save(const Globals &g, handle self, handle f) {
    if (is_none(self.attr("pcaobj")))
        raise(RuntimeError(), prefix_of(self) + " (ERROR): Need to call fit() before save()");
    if (has_attr(f, "write")) {
        self.attr("_dump_params")(f);
    } else if (is_str(f)) {
        object fh = builtin("open")(f, "wb");
        try {
            self.attr("_dump_params")(fh);
        } catch (...) {
            fh.attr("close")();
            throw;
        }
        fh.attr("close")();
    } else {
        unsupported_handle(self, f);
    }
    (void)g;
}

void pca_load(const Globals &g, handle self, handle f, handle legacy_pickle) {
    if (has_attr(f, "read")) {
        self.attr("_load_params")(f, "legacy_pickle"_a = legacy_pickle);
    } else if (is_str(f)) {
        object fh = builtin("open")(f, "rb");
        try {
            self.attr("_load_params")(fh, "legacy_pickle"_a = legacy_pickle);
        } catch (...) {
            fh.attr("close")();
            throw;
        }
        fh.attr("close")();
    } else {
        unsupported_handle(self, f);
    }
    (void)g;
}

}  // namespace feeds
