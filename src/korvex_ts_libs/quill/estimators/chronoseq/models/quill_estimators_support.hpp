// Small helpers of the auto-ensemble estimators: integer and slice access on
// interpreter objects, the value-transform scheme names and the array work
// that runs in the kernels (value transforms, target code block, regrouping).
// Included once, by quill_estimators.cpp.
#pragma once

#include <kvx/runtime.hpp>
#include <kvx/kernels/value_transforms.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quill {

using namespace kvx;
namespace K = kvx::kernels;

inline int64_t to_i64(handle o) {
    object i = builtin("int")(o);
    long long v = PyLong_AsLongLong(i.ptr());
    if (v == -1 && PyErr_Occurred()) rethrow();
    return (int64_t)v;
}

inline object getitem(handle o, handle key) {
    PyObject *r = PyObject_GetItem(o.ptr(), key.ptr());
    if (!r) rethrow();
    return nb::steal(r);
}

// o[start:stop]; a missing bound is given as std::nullopt.
inline object slice(handle o, std::optional<int64_t> start, std::optional<int64_t> stop) {
    object a = start ? py_int(*start) : none();
    object b = stop ? py_int(*stop) : none();
    object s = nb::steal(PySlice_New(a.ptr(), b.ptr(), nullptr));
    if (!s.is_valid()) rethrow();
    return getitem(o, s);
}

inline int64_t n_rows(handle X) { return to_i64(item(X.attr("shape"), 0)); }
inline int64_t n_cols(handle X) { return to_i64(item(X.attr("shape"), 1)); }
inline int64_t ndim(handle X) { return to_i64(X.attr("ndim")); }


inline bool str_eq(handle o, const char *text) {
    return is_str(o) && nb::cast<std::string>(o) == text;
}

inline std::vector<int64_t> int_list(handle seq) {
    std::vector<int64_t> out;
    for (handle h : seq) out.push_back(to_i64(h));
    return out;
}

// Assertions follow the interpreter: skipped when it runs with -O.
inline bool assertions_enabled() {
    object flags = import("sys").attr("flags");
    return to_i64(flags.attr("optimize")) == 0;
}

inline void check_assert(bool ok, const char *text) {
    if (!ok && assertions_enabled()) raise(PyExc_AssertionError, text);
}

// Scheme names of the value transforms (exact, case-sensitive).
inline std::optional<K::ValueScheme> parse_scheme(handle s) {
    if (!is_str(s)) return std::nullopt;
    std::string n = nb::cast<std::string>(s);
    if (n == "log") return K::ValueScheme::Log;
    if (n == "mean_division") return K::ValueScheme::MeanDivision;
    if (n == "mean_substraction") return K::ValueScheme::MeanSubtraction;
    if (n == "mean_division_log") return K::ValueScheme::MeanDivisionLog;
    if (n == "mean_substraction_log") return K::ValueScheme::MeanSubtractionLog;
    if (n == "sqrt") return K::ValueScheme::Sqrt;
    if (n == "reciprocal") return K::ValueScheme::Reciprocal;
    if (n == "anscombe") return K::ValueScheme::Anscombe;
    if (n == "fisher") return K::ValueScheme::Fisher;
    return std::nullopt;
}

// A new C-contiguous float64 copy of `obj`.
inline object f64_copy(handle obj) {
    object np = numpy();
    return np.attr("array")(obj, nb::arg("dtype") = np.attr("float64"), nb::arg("order") = "C",
                            nb::arg("copy") = true);
}

inline bool is_ndarray(handle obj) { return is_instance(obj, numpy().attr("ndarray")); }

// Resolve a column index against a table width, as numpy does.
inline int64_t resolve_column(int64_t c, int64_t cols) {
    int64_t r = c < 0 ? c + cols : c;
    if (r < 0 || r >= cols)
        raise(IndexError(), "index " + std::to_string(c) + " is out of bounds for axis 1 with size " +
                                std::to_string(cols));
    return r;
}

}  // namespace quill
