// The standardising PCA embedder and its parameter file.
//
// save writes one line of UTF-8 JSON per call: the fitted attributes of the
// scikit-learn PCA and StandardScaler objects (numbers, strings and numeric
// arrays) and the two dimensions. load rebuilds the two objects from those
// attributes; nothing in the file can name a class or run code. Files of the
// older pickled form load only when asked (legacy_pickle=True), through the
// runtime's plain-data unpickler, which admits besides plain data only the
// PCA and StandardScaler classes of the parameters.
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

[[noreturn]] void damaged(const Globals &g, handle self, const std::string &what) {
    fail(g, ValueError(), self, "KORVEXTSLIBS0528E", {nb::str(what.c_str())});
}

// What one stored array or scalar may allocate: a multiple of its line, as
// for the older pickled form.
int64_t value_budget(handle line) { return 64 * (int64_t)length(line) + (1 << 20); }

// The element type of a stored array or scalar: the kinds save writes
// (booleans, numbers, texts, objects as plain JSON values), nothing else.
object stored_dtype(const Globals &g, handle self, handle text, const char *kinds) {
    if (!is_str(text)) damaged(g, self, "an element type is not a text");
    object dt;
    try {
        dt = to_str(text) == "object" ? g["np"].attr("dtype")(builtin("object")) : g["np"].attr("dtype")(text);
    } catch (nb::python_error &e) {
        if (!e.matches(TypeError()) && !e.matches(ValueError())) throw;
        damaged(g, self, "unknown element type " + to_str(text));
    }
    if (std::string(kinds).find(to_str(dt.attr("kind"))) == std::string::npos)
        damaged(g, self, "element type " + to_str(text) + " is not stored");
    return dt;
}

object decode_value(const Globals &g, handle self, handle v, handle line) {
    object np = g["np"];
    if (!is_instance(v, builtin("dict"))) return nb::borrow(v);
    if (contains_text(v, "__ndarray__")) {
        object dt = stored_dtype(g, self, item(v, "__ndarray__"), "biufUO");
        object shape = contains_text(v, "shape") ? item(v, "shape") : none();
        object data = contains_text(v, "data") ? item(v, "data") : none();
        if (!is_list(shape) || !is_list(data)) damaged(g, self, "an array without its shape or values");
        __int128 count = 1;
        for (handle d : shape) {
            if (!PyLong_Check(d.ptr()) || PyBool_Check(d.ptr()) || lt(d, py_int(0)) || lt(py_int(int64_t(1) << 40), d))
                damaged(g, self, "an array shape is not a list of sizes");
            count *= to_int64(d);
        }
        if (count != (__int128)length(data)) damaged(g, self, "an array's values do not fill its shape");
        if (count * to_int64(dt.attr("itemsize")) > value_budget(line))
            damaged(g, self, "an array is larger than its file could describe");
        try {
            return np.attr("asarray")(data, "dtype"_a = dt).attr("reshape")(builtin("tuple")(shape));
        } catch (nb::python_error &e) {
            if (!e.matches(TypeError()) && !e.matches(ValueError()) && !e.matches(PyExc_OverflowError)) throw;
            damaged(g, self, "array values that do not fit their element type");
        }
    }
    if (contains_text(v, "__scalar__")) {
        object dt = stored_dtype(g, self, item(v, "__scalar__"), "biufcU");
        try {
            return dt.attr("type")(contains_text(v, "value") ? item(v, "value") : none());
        } catch (nb::python_error &e) {
            if (!e.matches(TypeError()) && !e.matches(ValueError()) && !e.matches(PyExc_OverflowError)) throw;
            damaged(g, self, "a scalar that does not fit its element type");
        }
    }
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

object decode_estimator(const Globals &g, handle self, handle enc, handle line) {
    if (is_none(enc)) return none();
    if (!is_instance(enc, builtin("dict")) || !contains_text(enc, "class") || !contains_text(enc, "state"))
        damaged(g, self, "an estimator without its class or state");
    object cls_name = item(enc, "class"), state = item(enc, "state");
    if (!is_str(cls_name) || (to_str(cls_name) != "PCA" && to_str(cls_name) != "StandardScaler"))
        damaged(g, self, "unknown class " + to_str(builtin("repr")(cls_name)));
    if (!is_instance(state, builtin("dict"))) damaged(g, self, "an estimator state is not an object");
    object cls = g[to_str(cls_name).c_str()];
    object obj = cls.attr("__new__")(cls);
    for (auto [key, value] : nb::borrow<nb::dict>(state)) {
        // save writes the estimator's own attributes, never special names
        if (to_str(key).rfind("__", 0) == 0) damaged(g, self, "a special attribute name");
        set_attr(obj, to_str(key).c_str(), decode_value(g, self, value, line));
    }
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

}  // namespace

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
        fail(g, assertion_kind(TypeError()), self, "KORVEXTSLIBS1330E", {builtin("type")(X_in).attr("__name__")});
    object X = is_list(X_in) ? np.attr("asarray")(X_in) : nb::borrow(X_in);
    if (length(X.attr("shape")) < 2)
        fail(g, assertion_kind(ValueError()), self, "KORVEXTSLIBS1331E", {py_int(length(X.attr("shape")))});
    object shape = X.attr("shape");
    const bool fit = truthy(do_fit);
    // proj_dim components make the last axis of every embedding: a whole number of at least 1.
    object proj_dim = self.attr("proj_dim");
    if (fit && (PyBool_Check(proj_dim.ptr()) ||
                !(PyLong_Check(proj_dim.ptr()) || is_instance(proj_dim, np.attr("integer"))) ||
                lt(proj_dim, py_int(1))))
        fail(g, ValueError(), self, "KORVEXTSLIBS0533E", {builtin("repr")(proj_dim)});
    // Fitting learns orig_dim features; a whole-number orig_dim is held to that.
    object orig_dim = self.attr("orig_dim");
    if (fit && !PyBool_Check(orig_dim.ptr()) &&
        (PyLong_Check(orig_dim.ptr()) || is_instance(orig_dim, np.attr("integer"))) &&
        !eq(item(shape, -1), orig_dim))
        fail(g, ValueError(), self, "KORVEXTSLIBS1332E", {item(shape, -1), orig_dim});
    object flat_x = np.attr("reshape")(X, list_of({py_int(-1), item(shape, -1)}));
    object scaler = self.attr("stdscaler");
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

// Classes the older pickled form holds besides plain data.
object legacy_classes(const Globals &g) {
    nb::dict classes;
    classes["sklearn.decomposition._pca.PCA"] = g["PCA"];
    classes["sklearn.preprocessing._data.StandardScaler"] = g["StandardScaler"];
    return classes;
}

// Reads the parameters whole before any attribute changes, so a file that
// cannot be read leaves the embedder as it was.
void pca_load_params(const Globals &g, handle self, handle f, handle legacy_pickle) {
    object pcaobj, orig_dim, stdscaler, proj_dim;
    if (truthy(legacy_pickle)) {
        // the four items looked up as the stored dictionary gives them (a
        // missing one is the lookup's key error), all before any is set
        object d = restricted_load(f, legacy_classes(g));
        pcaobj = item(d, "pcaobj"), orig_dim = item(d, "orig_dim");
        stdscaler = item(d, "stdscaler"), proj_dim = item(d, "proj_dim");
    } else {
        object line = f.attr("readline")();
        if (is_instance(line, builtin("bytes"))) line = line.attr("decode")("utf-8", "replace");
        object d;
        try {
            d = g["json"].attr("loads")(line);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_RecursionError)) damaged(g, self, "nested too deeply");
            if (!e.matches(ValueError()) && !e.matches(TypeError())) throw;
            damaged(g, self, "not a JSON line");
        }
        if (!is_instance(d, builtin("dict")) || !contains_text(d, "format") || !is_str(item(d, "format")) ||
            to_str(item(d, "format")) != FORMAT)
            damaged(g, self, "no format mark");
        for (const char *key : {"pcaobj", "orig_dim", "stdscaler", "proj_dim"})
            if (!contains_text(d, key)) damaged(g, self, std::string("no ") + key);
        pcaobj = decode_estimator(g, self, item(d, "pcaobj"), line);
        stdscaler = decode_estimator(g, self, item(d, "stdscaler"), line);
        orig_dim = item(d, "orig_dim"), proj_dim = item(d, "proj_dim");
    }
    set_attr(self, "pcaobj", pcaobj);
    set_attr(self, "orig_dim", orig_dim);
    set_attr(self, "stdscaler", stdscaler);
    set_attr(self, "proj_dim", proj_dim);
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
