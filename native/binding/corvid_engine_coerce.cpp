// Argument coercion and sequence conversion of the engine binding.
#include "corvid_engine_parts.hpp"

#include <cmath>
#include <cstring>
#include <string>

namespace corvid {

namespace {

// Gives the same message shape as the analytics TypeError: "who() argument 'param' must be wanted,
// not <type name>".
[[noreturn]] void type_error(handle v, const char *who, const char *param, const char *wanted) {
    std::string text = std::string(who) + "() argument '" + param + "' must be " + wanted +
                       ", not " + Py_TYPE(v.ptr())->tp_name;
    kvx::raise(kvx::TypeError(), text);
}

// std::to_string prints in fixed notation, so infinity shows as "inf" and 1e19 as
// "10000000000000000000.000000".
[[noreturn]] void not_finite(const char *who, const char *param, double d) {
    kvx::raise(kvx::ValueError(), std::string(who) + "() argument '" + param +
                                      "' must be a finite number, not " + std::to_string(d));
}

// Accepts Python ints and any object with __index__, such as numpy integer scalars.
bool is_index(handle v) {
    return PyLong_Check(v.ptr()) || PyIndex_Check(v.ptr());
}

// PyNumber_Index goes through __index__. An int beyond 64 bits makes PyLong_AsLongLong fail with
// OverflowError, which is rethrown. The PyErr_Occurred check tells a genuine -1 apart from that
// failure.
std::int64_t index_value(handle v) {
    PyObject *i = PyNumber_Index(v.ptr());
    if (!i) kvx::rethrow();
    long long r = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (r == -1 && PyErr_Occurred()) kvx::rethrow();
    return r;
}

// A float value of a float-like object (float, numpy floating scalars).
bool float_value(handle v, double &out) {
    // PyFloat_Check accepts float and its subclasses. Any other value returns false and leaves
    // `out` untouched.
    if (!PyFloat_Check(v.ptr())) return false;
    out = PyFloat_AS_DOUBLE(v.ptr());
    return true;
}

// Rejects NaN, the infinities and magnitudes at or above 9.2e18, just under the int64 limit of
// about 9.22e18, so the cast stays defined. The cast truncates toward zero, so -2.7 becomes -2.
std::int64_t truncated(double d, const char *who, const char *param) {
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) not_finite(who, param, d);
    return static_cast<std::int64_t>(d);
}

}  // namespace

// Ints and __index__ objects convert exactly, and floats are truncated. Strings, None and anything
// else raise TypeError asking for int.
std::int64_t int_arg(handle v, const char *who, const char *param) {
    if (is_index(v)) return index_value(v);
    double d;
    if (float_value(v, d)) return truncated(d, who, param);
    type_error(v, who, param, "int");
}

// A float strictly between 0 and 1 is kept as a fraction, and any other float is truncated.
// Example: 0.25 stays 0.25, 2.5 becomes 2.0 and 1.0 stays 1.0.
double size_arg(handle v, const char *who, const char *param) {
    if (is_index(v)) return static_cast<double>(index_value(v));
    double d;
    if (float_value(v, d)) {
        if (d > 0.0 && d < 1.0) return d;
        return static_cast<double>(truncated(d, who, param));
    }
    type_error(v, who, param, "int");
}

// Tries float first, then int-like values through PyFloat_AsDouble, where an int too large for a
// double raises OverflowError. Last it tries any non-complex object with nb_float. bool is an int,
// so True gives 1.0.
double real_arg(handle v, const char *who, const char *param) {
    double d;
    if (float_value(v, d)) return d;
    if (is_index(v)) {
        d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) kvx::rethrow();
        return d;
    }
    // numpy scalars of other float widths and other real numbers.
    if (Py_TYPE(v.ptr())->tp_as_number && Py_TYPE(v.ptr())->tp_as_number->nb_float &&
        !PyComplex_Check(v.ptr())) {
        d = PyFloat_AsDouble(v.ptr());
        if (d == -1.0 && PyErr_Occurred()) kvx::rethrow();
        return d;
    }
    type_error(v, who, param, "a real number");
}

// Any value is accepted, judged by Python truthiness.
bool bool_arg(handle v) { return kvx::truthy(v); }

// Falls back to real_arg and then truncation, so any real number with nb_float works as a tick.
// Example: 12.9 gives 12.
std::int64_t tick_arg(handle v, const char *who) {
    if (is_index(v)) return index_value(v);
    double d;
    if (float_value(v, d)) return truncated(d, who, "tick");
    return truncated(real_arg(v, who, "tick"), who, "tick");
}

// An object with __index__ that is also a sequence does not count as a scalar.
bool is_scalar(handle v) {
    return PyLong_Check(v.ptr()) || PyFloat_Check(v.ptr()) ||
           (PyIndex_Check(v.ptr()) && !PySequence_Check(v.ptr()));
}

namespace {

// A contiguous float64 copy of any array-like through numpy.
std::vector<double> via_numpy(handle seq) {
    // Converts through as_f64 and refuses anything that is not one-dimensional before copying.
    kvx::View view = kvx::view(kvx::as_f64(seq));
    if (view.shape.size() != 1) kvx::raise(kvx::ValueError(), "expected a one-dimensional sequence");
    return std::vector<double>(view.f64(), view.f64() + view.size());
}

}  // namespace

// Lists and tuples take a fast path without numpy. Exact floats are read directly, None becomes
// NaN and every other item goes through real_arg. Other inputs go through numpy, after strings and
// None have been refused.
std::vector<double> doubles_of(handle seq, const char *who, const char *param) {
    if (PyList_Check(seq.ptr()) || PyTuple_Check(seq.ptr())) {
        PyObject *fast = seq.ptr();
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        PyObject **items = PySequence_Fast_ITEMS(fast);
        std::vector<double> out(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *it = items[i];
            if (PyFloat_CheckExact(it)) {
                out[i] = PyFloat_AS_DOUBLE(it);
            } else if (it == Py_None) {
                out[i] = kvx::kNaN;  // a missing value
            } else {
                out[i] = real_arg(it, who, param);
            }
        }
        return out;
    }
    if (kvx::is_str(seq) || kvx::is_none(seq)) type_error(seq, who, param, "a sequence of numbers");
    return via_numpy(seq);
}

// In lists and tuples, exact ints are read directly, with overflow rethrown. Every other item goes
// through tick_arg.
std::vector<std::int64_t> ticks_of(handle seq, const char *who) {
    if (PyList_Check(seq.ptr()) || PyTuple_Check(seq.ptr())) {
        PyObject *fast = seq.ptr();
        Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
        PyObject **items = PySequence_Fast_ITEMS(fast);
        std::vector<std::int64_t> out(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject *it = items[i];
            if (PyLong_CheckExact(it)) {
                long long v = PyLong_AsLongLong(it);
                if (v == -1 && PyErr_Occurred()) kvx::rethrow();
                out[i] = v;
            } else {
                out[i] = tick_arg(it, who);
            }
        }
        return out;
    }
    if (kvx::is_str(seq) || kvx::is_none(seq)) type_error(seq, who, "ticks", "a sequence of ticks");
    // Integer, unsigned and bool dtypes are cast to int64 exactly. Any other dtype goes through
    // float64 and `truncated`, so a NaN tick raises ValueError.
    object arr = kvx::numpy().attr("asarray")(seq);
    std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (kind == "i" || kind == "u" || kind == "b") {
        kvx::View view = kvx::view(arr.attr("astype")("int64"));
        if (view.shape.size() != 1) kvx::raise(kvx::ValueError(), std::string(who) + ": ticks must be one-dimensional");
        const auto *p = reinterpret_cast<const std::int64_t *>(view.data);
        return std::vector<std::int64_t>(p, p + view.size());
    }
    std::vector<double> d = via_numpy(arr);
    std::vector<std::int64_t> out(d.size());
    for (std::size_t i = 0; i < d.size(); ++i) out[i] = truncated(d[i], who, "ticks");
    return out;
}

// Flattens the rows row by row, and row 0 fixes the width. With zero rows, n_cols is 0 and the
// result is empty. Example: rows [1, 2] and [3] raise "who: exogenous row 1 holds 1 values but row
// 0 holds 2".
std::vector<double> matrix_of(handle rows, const char *who, const char *param, std::size_t &n_rows,
                              std::size_t &n_cols) {
    object fast = nb::steal(PySequence_Fast(rows.ptr(), "the exogenous values must be a sequence of rows"));
    if (!fast.is_valid()) kvx::rethrow();
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject **items = PySequence_Fast_ITEMS(fast.ptr());
    n_rows = static_cast<std::size_t>(n);
    n_cols = 0;
    std::vector<double> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
        std::vector<double> row = doubles_of(items[i], who, param);
        if (i == 0) {
            n_cols = row.size();
            out.reserve(n_rows * n_cols);
        } else if (row.size() != n_cols) {
            kvx::raise(kvx::ValueError(), std::string(who) + ": exogenous row " + std::to_string(i) + " holds " +
                                              std::to_string(row.size()) + " values but row 0 holds " +
                                              std::to_string(n_cols));
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// Copies n doubles into a new float64 array. The copy is skipped when n is 0.
object array_of(const double *data, std::size_t n) {
    auto [arr, view] = kvx::empty_f64({static_cast<Py_ssize_t>(n)});
    if (n) std::memcpy(view.data, data, n * sizeof(double));
    return arr;
}

}  // namespace corvid
