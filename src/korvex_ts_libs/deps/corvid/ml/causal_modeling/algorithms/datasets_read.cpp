// Reading the dataset's JSON-lines files into data frames, and the helpers
// the training and test tables share.
#include "datasets_parts.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace kvx;
using namespace nb::literals;
namespace K = kvx::kernels;

namespace sockshop {

namespace {

// Returns false as soon as a kind outside allowed is seen, in which case has_needed may be
// incomplete. For example, kinds {Int, Null} with allowed {Int} gives false.
bool only(const K::JsonColumn &c, std::initializer_list<K::JsonKind> allowed, K::JsonKind needed,
          bool &has_needed) {
    has_needed = false;
    for (K::JsonKind k : c.kind) {
        if (k == needed) has_needed = true;
        if (std::find(allowed.begin(), allowed.end(), k) == allowed.end()) return false;
    }
    return true;
}

// Texts as Python's json gives them: a \u escape of a lone surrogate stands
// for that code point.
object decode_text(const std::string &s) {
    // A decode failure leaves a Python error set, which rethrow turns into a C++ exception.
    PyObject *o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!o) rethrow();
    return nb::steal(o);
}

// Stands in for a key a record lacks, the same marker pandas uses for absent values.
object nan_value() { return nb::float_(std::nan("")); }

// Builds a fresh float64 array of the record's count values, copied from the shared values buffer
// at start[r]. A count of 0 gives an empty array.
object vector_at(const Globals &g, const K::JsonColumn &c, size_t r) {
    auto [arr, v] = empty_f64({static_cast<Py_ssize_t>(c.count[r])});
    if (c.count[r] > 0)
        std::memcpy(v.data, c.values.data() + c.start[r], static_cast<size_t>(c.count[r]) * sizeof(double));
    (void)g;
    return arr;
}

// The representation is chosen in this order. All ints become an int64 array. Numbers with only
// missing or null among them become float64 with NaN. Equal-length vectors become rows of one 2-D
// block. Anything else becomes a Python list built kind by kind.
object column_values(const Globals &g, const K::JsonColumn &c, const char *data) {
    using JK = K::JsonKind;
    const size_t n = c.kind.size();
    object np = g["np"];
    bool has;
    // has must be true, so an empty column (n = 0) skips this branch and falls through to the
    // generic list.
    if (only(c, {JK::Int}, JK::Int, has) && has) {
        auto [arr, v] = empty_like_dtype({static_cast<Py_ssize_t>(n)}, np.attr("int64"));
        std::memcpy(v.data, c.whole.data(), n * sizeof(int64_t));
        return arr;
    }
    // The any_of test requires at least one Int or Float. A column of only Missing and Null values
    // is therefore not turned into NaNs here.
    if (only(c, {JK::Int, JK::Float, JK::Missing, JK::Null}, JK::Float, has) &&
        std::any_of(c.kind.begin(), c.kind.end(), [](JK k) { return k == JK::Int || k == JK::Float; })) {
        auto [arr, v] = empty_f64({static_cast<Py_ssize_t>(n)});
        double *out = v.f64();
        for (size_t r = 0; r < n; ++r)
            out[r] = (c.kind[r] == JK::Int || c.kind[r] == JK::Float) ? c.number[r] : std::nan("");
        return arr;
    }
    // Three records of 20 values each become one 3 × 20 block. list(block) gives 3 row views
    // sharing that block, which vector_rows can later point into without copying.
    if (only(c, {JK::Numbers}, JK::Numbers, has) && has && n > 0 &&
        std::all_of(c.count.begin(), c.count.end(), [&](int64_t k) { return k == c.count[0]; })) {
        const size_t width = static_cast<size_t>(c.count[0]);
        auto [block, v] = empty_f64({static_cast<Py_ssize_t>(n), static_cast<Py_ssize_t>(width)});
        double *rows = v.f64();
        for (size_t r = 0; r < n; ++r)
            std::copy_n(c.values.data() + c.start[r], width, rows + r * width);
        return builtin("list")(block);  // one row view per record
    }
    // Each entry of c.texts is decoded once up front, and records pick theirs by index c.text[r].
    std::vector<object> texts;
    for (const std::string &s : c.texts) texts.push_back(decode_text(s));
    nb::list out;
    for (size_t r = 0; r < n; ++r) {
        switch (c.kind[r]) {
        case JK::Missing: out.append(nan_value()); break;
        case JK::Null: out.append(none()); break;
        case JK::False: out.append(nb::bool_(false)); break;
        case JK::True: out.append(nb::bool_(true)); break;
        case JK::Int: out.append(py_int(c.whole[r])); break;
        case JK::Float: out.append(nb::float_(c.number[r])); break;
        case JK::String: out.append(texts[c.text[r]]); break;
        case JK::Numbers: out.append(vector_at(g, c, r)); break;
        // The record's raw JSON is the count bytes at data + start[r], so data must still be the
        // file's buffer. json.loads re-parses that slice.
        case JK::Other:
            out.append(g["json"].attr("loads")(
                decode_text(std::string(data + c.start[r], static_cast<size_t>(c.count[r])))));
            break;
        }
    }
    return out;
}

}  // namespace

object read_json_lines_frame(const Globals &g, handle path) {
    // The handle is closed on both paths, and the read error is rethrown unchanged.
    object fh = builtin("open")(path, "rb");
    object content;
    try {
        content = fh.attr("read")();
    } catch (...) {
        fh.attr("close")();
        throw;
    }
    fh.attr("close")();
    char *data = nullptr;
    Py_ssize_t size = 0;
    // data points into content's bytes, which stay alive to the end of this function. Both the
    // parser and the Other branch in column_values read from it.
    if (PyBytes_AsStringAndSize(content.ptr(), &data, &size) < 0) rethrow();
    K::JsonLines parsed;
    without_gil([&] { parsed = K::parse_json_lines(data, static_cast<size_t>(size)); });
    // A nonzero error_line signals a parse failure. "not_object" is reported with path and line,
    // and every other error also carries the parser's error text.
    if (parsed.error_line) {
        if (parsed.error == "not_object")
            raise_message(g, ValueError(), "KORVEXTSLIBS0530E", {nb::borrow(path), py_int(static_cast<int64_t>(parsed.error_line))});
        raise_message(g, ValueError(), "KORVEXTSLIBS0529E",
                      {nb::borrow(path), py_int(static_cast<int64_t>(parsed.error_line)), nb::str(parsed.error.c_str())});
    }
    nb::dict columns;
    for (const K::JsonColumn &c : parsed.columns)
        columns[decode_text(c.key)] = column_values(g, c, data);
    return g["pd"].attr("DataFrame")(columns);
}

// The object column is held in out.keep so that arrays pointed into stay alive. A cell exposing a
// 1-D C-contiguous "d" (C double) buffer is used in place; any other cell is read as a sequence
// and copied into store.
void vector_rows(const Globals &g, handle vectors, const std::vector<int64_t> &records, size_t width,
                 VectorRows &out) {
    object column = g["np"].attr("asarray")(vectors, "dtype"_a = builtin("object"));
    out.keep.push_back(column);
    View cells = view(column);  // the column's object pointers
    PyObject *const *cell = reinterpret_cast<PyObject *const *>(cells.data);
    for (int64_t r : records) {
        PyObject *v = cell[r];
        Py_buffer buf;
        if (PyObject_CheckBuffer(v) && PyObject_GetBuffer(v, &buf, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
            const bool plain = buf.ndim == 1 && buf.format && std::strcmp(buf.format, "d") == 0;
            const size_t len = plain ? static_cast<size_t>(buf.shape[0]) : 0;
            const double *data = static_cast<const double *>(buf.buf);
            // The buffer can be released before data is used, because the column held in out.keep
            // still owns the array.
            PyBuffer_Release(&buf);  // the column keeps the array, and so its memory, alive
            if (plain) {
                // Fewer than width values raises IndexError worded like numpy's out-of-bounds
                // message.
                if (len < width)
                    raise(IndexError(), "index " + std::to_string(len) + " is out of bounds for axis 0 with size " +
                                            std::to_string(len));
                out.rows.push_back(data);
                continue;
            }
        }
        // A failed PyObject_GetBuffer leaves an error set, so it must be cleared before the
        // sequence fallback calls back into Python.
        PyErr_Clear();
        handle h(v);
        if (static_cast<size_t>(length(h)) < width) raise(IndexError(), "list index out of range");
        std::vector<double> copy(width);
        for (size_t k = 0; k < width; ++k) copy[k] = to_double(item(h, static_cast<int64_t>(k)));
        // Moving a std::vector keeps its heap buffer. Pointers into earlier store entries
        // therefore stay valid when store itself reallocates.
        out.store.push_back(std::move(copy));
        out.rows.push_back(out.store.back().data());
    }
}

K::KeyGroups group_stamps(const Globals &g, handle stamps) {
    object np = g["np"];
    object arr = np.attr("asarray")(stamps);
    const std::string kind = to_str(arr.attr("dtype").attr("kind"));
    K::KeyGroups groups;
    if (kind == "i" || kind == "u" || kind == "b") {
        View v = view(np.attr("ascontiguousarray")(arr, "dtype"_a = np.attr("int64")));
        const auto *key = reinterpret_cast<const int64_t *>(v.data);
        const size_t n = static_cast<size_t>(v.size());
        without_gil([&] { groups = K::group_keys(key, n); });
    } else {
        object as_float = kind == "O" ? g["pd"].attr("to_numeric")(arr, "errors"_a = "coerce") : arr;
        View v = view(np.attr("ascontiguousarray")(as_float, "dtype"_a = np.attr("float64")));
        const double *key = v.f64();
        const size_t n = static_cast<size_t>(v.size());
        without_gil([&] { groups = K::group_keys(key, n); });
    }
    return groups;
}

object stamp_texts(const Globals &g, handle stamps, const K::KeyGroups &groups) {
    object arr = g["np"].attr("asarray")(stamps);
    nb::list out;
    object str = builtin("str");
    for (int64_t r : groups.first) {
        object value = item(arr, r);
        // Numpy scalars are turned into plain Python scalars before str, so the text matches
        // Python's own formatting.
        out.append(str(has_attr(value, "item") ? value.attr("item")() : value));
    }
    return out;
}

}  // namespace sockshop
