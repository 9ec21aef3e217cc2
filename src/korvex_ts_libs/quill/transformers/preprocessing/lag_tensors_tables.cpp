// Validated tables, window geometry and gathering.
//
// A transform validates the table and the window specification through the
// object, then describes each output row as a list of (row offset, column)
// slots relative to the window end point; the window kernel fills the final
// array in one pass with the interpreter lock released.
#include "lag_tensors_parts.hpp"

#include <kvx/kernels/windows.hpp>

#include <algorithm>
#include <cstring>
#include <string>

namespace lag_tensors {

using namespace kvx;
using namespace nb::literals;
namespace kk = kvx::kernels;

object f64_dtype() { return numpy().attr("dtype")("float64"); }

object shape_of(handle X) {
    if (has_attr(X, "shape")) return X.attr("shape");
    return numpy().attr("asarray")(X).attr("shape");
}

Table table_of(object arr) {
    object np = numpy();
    if (!is_instance(arr, np.attr("ndarray")) && has_attr_safe(arr, "toarray"))
        arr = arr.attr("toarray")();  // sparse input: cut its dense form
    object dtype = arr.attr("dtype");
    if (to_str(dtype.attr("kind")) == "O")
        arr = arr.attr("astype")(f64_dtype());
    else if (!truthy(dtype.attr("isnative")))  // the kernels read the machine's byte order
        arr = arr.attr("astype")(dtype.attr("newbyteorder")("="));
    Table t;
    t.arr = np.attr("ascontiguousarray")(arr);
    t.v = view(t.arr);
    t.rows = t.v.shape.size() > 0 ? t.v.shape[0] : 0;
    t.cols = t.v.shape.size() > 1 ? t.v.shape[1] : 0;
    return t;
}

Table as_dtype(const Table &t, handle dtype) {
    if (eq(t.dtype(), dtype)) return t;
    return table_of(t.arr.attr("astype")(dtype));
}

// ---------------------------------------------------------------------------
// Validation

namespace {

// scikit-learn's check_array as bound at import. While the module global still
// holds it, a plain numeric two-dimensional ndarray is validated here: such a
// table passes check_array unchanged exactly when all its values are finite,
// and anything else (or a non-finite value) goes to check_array itself, which
// raises its own error. This keeps the per-call cost of a transform small.
PyObject *g_sklearn_check_array = nullptr;
// scikit-learn's check_is_fitted as bound at import: while the module global
// still holds it, an object that holds its fitted column count is taken as
// fitted without the call (the check would pass).
PyObject *g_sklearn_check_is_fitted = nullptr;

// A validated table must be two-dimensional.
Table two_dimensional(const Globals &g, object arr) {
    Table t = table_of(std::move(arr));
    if (t.v.shape.size() != 2)
        raise_message(g, ValueError(), "KORVEXTSLIBS0200E", {py_int((int64_t)t.v.shape.size())});
    return t;
}

// scikit-learn's check_array with sparse input accepted; `keep_dtype` passes
// dtype=None (the element type is kept), otherwise its numeric conversion runs.
object check_array(const Globals &g, handle data, bool keep_dtype) {
    if (keep_dtype) return g["check_array"](data, "accept_sparse"_a = true, "dtype"_a = none());
    return g["check_array"](data, "accept_sparse"_a = true);
}

}  // namespace

void remember_check_array(const Globals &g) {
    g_sklearn_check_array = g["check_array"].inc_ref().ptr();
    g_sklearn_check_is_fitted = g["check_is_fitted"].inc_ref().ptr();
}

// The table of a C-contiguous two-dimensional ndarray in the machine's byte
// order whose element type is a float of 4 or 8 bytes or an integer, with its
// kind ('f', 'i' or 'u'); false for anything else (nothing decided then).
bool plain_numeric_table(handle data, Table &t, char &kind) {
    Py_buffer buf;
    if (PyObject_GetBuffer(data.ptr(), &buf, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return false;
    }
    const char *f = buf.format ? buf.format : "B";
    const bool one_code = f[0] != '\0' && f[1] == '\0';
    kind = !one_code                          ? '\0'
           : std::strchr("df", f[0])          ? 'f'
           : std::strchr("bhilq", f[0])       ? 'i'
           : std::strchr("BHILQ", f[0])       ? 'u'
                                              : '\0';
    const bool ok = kind != '\0' && buf.ndim == 2;
    if (ok) {
        t.arr = nb::borrow(data);
        t.v.owner = t.arr;
        t.v.data = static_cast<char *>(buf.buf);
        t.v.itemsize = buf.itemsize;
        t.v.format = f;
        t.v.shape.assign(buf.shape, buf.shape + 2);
        t.rows = buf.shape[0];
        t.cols = buf.shape[1];
    }
    PyBuffer_Release(&buf);
    return ok;
}

bool validated_natively(const Globals &g, handle data, Table &out) {
    if (!g_sklearn_check_array || g["check_array"].ptr() != g_sklearn_check_array) return false;
    if (Py_TYPE(data.ptr()) != (PyTypeObject *)numpy().attr("ndarray").ptr()) return false;
    // The common case, a C-contiguous numeric table, read from its buffer.
    Table fast;
    char fast_kind = 0;
    if (plain_numeric_table(data, fast, fast_kind)) {
        if (fast.rows < 1 || fast.cols < 1) return false;
        bool finite = true;
        if (fast_kind == 'f') {
            const int64_t n = fast.rows * fast.cols;
            const char *p = fast.v.data;
            const bool wide = fast.v.itemsize == 8;
            without_gil([&] {
                finite = wide ? kk::all_finite(reinterpret_cast<const double *>(p), n)
                              : kk::all_finite(reinterpret_cast<const float *>(p), n);
            });
        }
        if (!finite) return false;
        out = fast;
        return true;
    }
    object dtype = data.attr("dtype");
    std::string kind = to_str(dtype.attr("kind"));
    int64_t isz = nb::cast<int64_t>(dtype.attr("itemsize"));
    if (!(kind == "i" || kind == "u" || (kind == "f" && (isz == 8 || isz == 4)))) return false;
    if (nb::cast<int64_t>(data.attr("ndim")) != 2) return false;
    Table t = table_of(nb::borrow(data));
    if (t.rows < 1 || t.cols < 1) return false;
    if (kind == "f") {
        bool finite = true;
        int64_t n = t.rows * t.cols;
        const char *p = t.v.data;
        without_gil([&] {
            finite = isz == 8 ? kk::all_finite(reinterpret_cast<const double *>(p), n)
                              : kk::all_finite(reinterpret_cast<const float *>(p), n);
        });
        if (!finite) return false;
    }
    out = t;
    return true;
}

// self._check_meta_data(shape) and self._check_window_params(), straight to
// their bodies when they are the base class's own.
void meta_data_check(const Globals &g, handle self, handle shape) {
    if (kept_method(self, "_check_meta_data"))
        time_tensor_meta_check(g, self, shape);
    else
        self.attr("_check_meta_data")(shape);
}

void window_params_check(const Globals &g, handle self) {
    if (kept_method(self, "_check_window_params"))
        time_tensor_window_check(g, self);
    else
        self.attr("_check_window_params")();
}

// What cannot be a table (None, a mapping, a text, a single value, more than two
// dimensions) is refused with the package's shared check before its shape is
// read; element types and one-dimensional input are left to check_array, as
// before. A two-dimensional ndarray, the common case, needs no call.
static void refuse_non_table(const Globals &g, handle X) {
    if (Py_TYPE(X.ptr()) == (PyTypeObject *)numpy().attr("ndarray").ptr() &&
        nb::cast<int64_t>(X.attr("ndim")) == 2)
        return;
    g["check_table"](X, "one_dimensional"_a = none(), "numbers_only"_a = false);
}

object fitted_column_count(const Globals &g, handle self, handle X) {
    refuse_non_table(g, X);
    // The look-back enters the row arithmetic of the meta-data check: one that is
    // not a whole number (or a list of them) is named first.
    object L = g["get_max_lookback"](self.attr("lookback_win"));
    if (PyBool_Check(L.ptr()) || !is_instance(L, import("numbers").attr("Integral")))
        raise_message(g, TypeError(), "KORVEXTSLIBS1412E", {builtin("repr")(self.attr("lookback_win"))});
    meta_data_check(g, self, shape_of(X));
    const bool current = has_skip(self);
    if (current) window_params_check(g, self);
    Table t;
    const bool native = current && validated_natively(g, X, t);
    object arr = native ? t.arr : check_array(g, X, current);
    object width = arr.attr("shape")[1];
    // Column lists that name no column of the table are refused here, once, with
    // the shared check's texts (a position outside is a ValueError and an IndexError).
    // Without windows (a look-back below 0) only the feature columns are read.
    g["check_columns"](self.attr("feature_col_index"), width, "feature_col_index");
    if (to_int64(g["get_max_lookback"](self.attr("lookback_win"))) > 0) {
        g["check_columns"](self.attr("target_col_index"), width, "target_col_index");
        if (has_attr_safe(self, "look_ahead_fcol_index"))
            g["check_columns"](self.attr("look_ahead_fcol_index"), width, "look_ahead_fcol_index");
    }
    return width;
}

// The steps every transform shares: the object's own meta-data check on the
// table's shape, validation, the fitted state and the fitted column count.
static Table validated_table(const Globals &g, handle self, handle X, bool legacy) {
    refuse_non_table(g, X);
    // Windows are numbers even where fit kept the element type: a text that does
    // not read as a number is named here (a ValueError, as the conversion's).
    const bool numeric = Py_TYPE(X.ptr()) == (PyTypeObject *)numpy().attr("ndarray").ptr() &&
                         std::string("fiub").find(to_str(X.attr("dtype").attr("kind"))) !=
                             std::string::npos;
    if (!numeric) g["check_table"](X, "one_dimensional"_a = none());
    meta_data_check(g, self, shape_of(X));
    object data = nb::borrow(X);
    if (is_instance(X, g["pd"].attr("DataFrame"))) data = X.attr("values");
    Table t;
    const bool native = validated_natively(g, data, t);
    object arr = native ? t.arr : check_array(g, data, !legacy);
    object check_is_fitted = g["check_is_fitted"];
    if (check_is_fitted.ptr() != g_sklearn_check_is_fitted || !has_state(self, "n_features_"))
        check_is_fitted(self, "n_features_");
    if (!eq(arr.attr("shape")[1], state(self, "n_features_")))
        raise_message(g, ValueError(), "KORVEXTSLIBS0032E");
    return native ? t : two_dimensional(g, arr);
}

bool has_skip(handle self) { return has_state(self, "skip_observation"); }

namespace {

PyObject *g_flatten = nullptr;
struct KeptMethod {
    const char *name;
    PyObject *owner = nullptr;     // the class whose dictionary holds it
    PyObject *function = nullptr;  // the function found there at start-up
};
KeptMethod g_kept[] = {{"_check_meta_data"}, {"_check_window_params"}, {"new_transform"}};

// The interned string of a name given as a literal, made once per literal.
PyObject *name_key(const char *name) {
    static std::vector<std::pair<const char *, PyObject *>> keys;
    for (const auto &[text, key] : keys)
        if (text == name) return key;
    PyObject *key = PyUnicode_InternFromString(name);
    if (!key) kvx::rethrow();
    keys.emplace_back(name, key);
    return key;
}

// Whether no class of Flatten (itself or a base) defines `name`. The answer is
// kept for the class's current version tag, which the interpreter renews
// whenever Flatten or a base is changed.
bool flatten_classes_lack(const char *name) {
    static unsigned int version = 0;
    static std::vector<std::pair<const char *, bool>> answers;
    PyTypeObject *type = (PyTypeObject *)g_flatten;
    const bool valid = (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag;
    if (valid && type->tp_version_tag == version) {
        for (const auto &[text, lacks] : answers)
            if (text == name) return lacks;
    }
    const bool lacks = _PyType_Lookup(type, name_key(name)) == nullptr;
    const bool now_valid = (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag;
    if (now_valid) {
        if (type->tp_version_tag != version) answers.clear();
        version = type->tp_version_tag;
        answers.emplace_back(name, lacks);
    }
    return lacks;
}

// The object's own dictionary when it is an exact Flatten, else null (borrowed:
// the object keeps it).
PyObject *flatten_dict(handle self) {
    if (!g_flatten || (PyObject *)Py_TYPE(self.ptr()) != g_flatten) return nullptr;
    PyObject *dict = PyObject_GenericGetDict(self.ptr(), nullptr);
    if (!dict) {
        PyErr_Clear();
        return nullptr;
    }
    Py_DECREF(dict);  // held by the object
    return dict;
}

}  // namespace

object state(handle self, const char *name) {
    if (PyObject *dict = flatten_dict(self))
        if (PyObject *v = PyDict_GetItemWithError(dict, name_key(name))) return nb::borrow(v);
    return self.attr(name);
}

bool has_state(handle self, const char *name) {
    if (PyObject *dict = flatten_dict(self)) {
        if (PyDict_GetItemWithError(dict, name_key(name))) return true;
        // Neither the object nor a class holds it.
        if (flatten_classes_lack(name)) return false;
    }
    return has_attr_safe(self, name);
}

void set_state(handle self, const char *name, handle value) {
    if (PyObject *dict = flatten_dict(self)) {
        if (PyDict_SetItem(dict, name_key(name), value.ptr()) < 0) kvx::rethrow();
        return;
    }
    kvx::set_attr(self, name, value);
}

void remember_flatten(handle flatten, handle time_tensor_transformer) {
    g_flatten = flatten.inc_ref().ptr();
    for (KeptMethod &k : g_kept) {
        for (handle cls : {flatten, time_tensor_transformer}) {
            PyObject *f = PyDict_GetItemString(((PyTypeObject *)cls.ptr())->tp_dict, k.name);
            if (!f) continue;
            k.owner = cls.inc_ref().ptr();
            k.function = Py_NewRef(f);
            break;
        }
    }
}

bool kept_method(handle self, const char *name) {
    PyObject *dict = flatten_dict(self);
    if (!dict || PyDict_GetItemWithError(dict, name_key(name))) return false;
    for (const KeptMethod &k : g_kept) {
        if (std::strcmp(k.name, name) != 0 || !k.owner) continue;
        // Found first in Flatten's dictionary, then in its base's.
        PyObject *own = PyDict_GetItemString(((PyTypeObject *)g_flatten)->tp_dict, name);
        if (k.owner == g_flatten) return own == k.function;
        if (own) return false;
        return PyDict_GetItemString(((PyTypeObject *)k.owner)->tp_dict, name) == k.function;
    }
    return false;
}

Prepared prepare(const Globals &g, handle self, handle X, bool legacy) {
    Prepared p;
    p.t = validated_table(g, self, X, legacy);
    object lookback_win = state(self, "lookback_win");
    object L = legacy ? lookback_win : g["get_max_lookback"](lookback_win);
    if (lt(nb::int_(0), L))
        p.windowed = true;
    else if (!lt(nb::int_(-1), L))
        p.windowed = false;
    else
        raise_message(g, Exception(), "KORVEXTSLIBS0033E", {nb::str(lookback_win)});
    p.H = to_int64(state(self, "pred_win"));
    int64_t skip = legacy ? 0 : to_int64(state(self, "skip_observation"));
    if (p.windowed) {
        p.L = to_int64(L);
        p.first_end = p.L + skip;
        p.n = std::max<int64_t>(0, p.t.rows - p.H - p.first_end + 1);
    } else {
        p.first_end = skip;
        p.n = std::max<int64_t>(0, p.t.rows - skip);
    }
    return p;
}

// ---------------------------------------------------------------------------
// Columns

void out_of_bounds(int64_t index, int64_t axis, int64_t size) {
    raise(IndexError(), "index " + std::to_string(index) + " is out of bounds for axis " +
                            std::to_string(axis) + " with size " + std::to_string(size));
}

std::vector<int64_t> columns_of(handle list, int64_t n_cols) {
    std::vector<int64_t> out;
    for (handle item : nb::borrow<nb::sequence>(list)) {
        int64_t c = to_int64(item);
        if (c < -n_cols || c >= n_cols) out_of_bounds(c, 1, n_cols);
        out.push_back(c < 0 ? c + n_cols : c);
    }
    return out;
}

std::vector<int64_t> window_columns(handle self, const char *name, const Prepared &p) {
    object list = state(self, name);
    if (p.windowed) return columns_of(list, p.t.cols);
    return std::vector<int64_t>((size_t)length(list), 0);
}

// ---------------------------------------------------------------------------
// Gathering

void check_rows(const Globals &g, int64_t lo_off, int64_t hi_off, int64_t first_end, int64_t n,
                int64_t rows) {
    if (n <= 0) return;
    int64_t lo = first_end + lo_off, hi = first_end + n - 1 + hi_off;
    if (lo < 0 || hi >= rows)
        raise_message(g, IndexError(), "KORVEXTSLIBS0201E", {py_int(lo), py_int(hi), py_int(rows)});
}

object gather(const Globals &g, const Table &t, const Slots &s, int64_t first_end, int64_t n,
              const std::vector<Py_ssize_t> &shape, handle dtype) {
    if (!s.row.empty()) {
        auto [lo, hi] = std::minmax_element(s.row.begin(), s.row.end());
        check_rows(g, *lo, *hi, first_end, n, t.rows);
    }
    auto [arr, out] = empty_like_dtype(shape, dtype);
    if (n > 0 && s.size() > 0) {
        std::vector<kk::Run> runs = kk::make_runs(s.row, s.col, t.cols);
        const char *src = t.v.data;
        int64_t cols = t.cols;
        size_t itemsize = (size_t)t.v.itemsize;
        without_gil([&] { kk::gather_windows(src, cols, itemsize, first_end, n, runs, out.data); });
    }
    return arr;
}

void reshape_error(const Globals &g, int64_t size, int64_t width) {
    raise_message(g, ValueError(), "KORVEXTSLIBS0202E", {py_int(size), py_int(width)});
}

}  // namespace lag_tensors
