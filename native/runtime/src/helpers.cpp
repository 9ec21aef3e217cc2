// Globals, classes, errors, imports and array views of the module runtime.
#include "kvx/runtime.hpp"

#include <bit>
#include <cmath>
#include <cstring>

namespace kvx {

using namespace nanobind::literals;

// ---------------------------------------------------------------------------
// Errors

void rethrow() {
    // Always throws. Setting a SystemError when no error is pending guarantees the thrown
    // python_error has a Python exception behind it.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    throw nb::python_error();
}

// The text object becomes the exception value exactly as given.
void raise(handle kind, handle text) {
    PyErr_SetObject(kind.ptr(), text.ptr());
    throw nb::python_error();
}

void raise(handle kind, const std::string &text) {
    PyErr_SetString(kind.ptr(), text.c_str());
    throw nb::python_error();
}

object assertion_kind(handle kind) {
    const bool type_error = kind.ptr() == PyExc_TypeError;
    // TypeError maps to AssertionTypeError and every other kind to AssertionValueError.
    return import("korvex_ts_libs.utils.messages.messages").attr(type_error ? "AssertionTypeError" : "AssertionValueError");
}

// ---------------------------------------------------------------------------
// Globals

Globals::Globals(handle module) : module_(module), dict_(PyModule_GetDict(module.ptr())) {}

// Mirrors Python's global name lookup: the module dict first, then the builtins, then NameError.
// PyDict_GetItemString returns borrowed references.
object Globals::operator[](const char *name) const {
    PyObject *v = PyDict_GetItemString(dict_.ptr(), name);
    if (v) return nb::borrow(v);
    PyObject *b = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (b) return nb::borrow(b);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw nb::python_error();
}

// Looks only in the module dict, unlike operator[], which also falls back to the builtins.
bool Globals::has(const char *name) const {
    return PyDict_GetItemString(dict_.ptr(), name) != nullptr;
}

void Globals::set(const char *name, handle value) const {
    if (PyDict_SetItemString(dict_.ptr(), name, value.ptr()) < 0) rethrow();
}

// ---------------------------------------------------------------------------
// Classes

Class::Class(handle module, const char *name, std::vector<object> bases, const char *doc)
    : module_(module), name_(name), modname_(PyModule_GetName(module.ptr())),
      bases_(std::move(bases)) {
    // Prefills the namespace as a class statement body would, before any method is added.
    dict_["__module__"] = nb::str(modname_.c_str());
    dict_["__qualname__"] = nb::str(name);
    dict_["__doc__"] = doc ? object(nb::str(doc)) : object(nb::none());
}

Class &Class::method(const char *name, std::vector<Param> params, Body body, const char *doc) {
    dict_[name] = make_function(name, qual(name), modname_, std::move(params), std::move(body), doc);
    return *this;
}

// The finished function is passed through the builtin named by wrapper, and the result is what
// lands in the class dict.
Class &Class::wrapped(const char *wrapper, const char *name, std::vector<Param> params, Body body,
                      const char *doc) {
    object fn = make_function(name, qual(name), modname_, std::move(params), std::move(body), doc);
    dict_[name] = builtin(wrapper)(fn);
    return *this;
}

// Without a setter, the property gets None as fset and is read-only. The setter function gets no
// doc of its own.
Class &Class::property_body(const char *name, Body getter, Body setter, const char *doc) {
    object g = make_function(name, qual(name), modname_, {arg("self")}, std::move(getter), doc);
    object s = nb::none();
    if (setter)
        s = make_function(name, qual(name), modname_, {arg("self"), arg("value")},
                          std::move(setter));
    dict_[name] = builtin("property")(g, s, nb::none(), doc ? object(nb::str(doc)) : nb::none());
    return *this;
}

namespace {

// Names of the parameters that bind one value each (not *args / **kwargs), with
// their slot positions after `self`.
std::vector<std::pair<std::string, size_t>> named_slots(const std::vector<Param> &params) {
    // Slot numbers are shifted by one for the self parameter that the callers insert later. For
    // example, params (x, *rest, y) give [("x", 1), ("y", 3)].
    std::vector<std::pair<std::string, size_t>> out;
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].kind == Param::PositionalOrKeyword || params[i].kind == Param::KeywordOnly)
            out.emplace_back(params[i].name, i + 1);
    return out;
}

}  // namespace

// The __init__ stores each named parameter as an attribute of self under its own name; *args and
// **kwargs values are not stored.
Class &Class::init_storing(std::vector<Param> params, const char *doc) {
    auto slots = named_slots(params);
    params.insert(params.begin(), arg("self"));
    return method("__init__", std::move(params),
                  [slots](Args &a) -> object {
                      for (auto &[name, i] : slots) set_attr(a[0], name.c_str(), a[i]);
                      return nb::none();
                  },
                  doc);
}

// The __init__ passes every named parameter, plus the entries of **kwargs, as keywords to
// super().__init__; *args values are dropped.
Class &Class::init_forwarding(std::vector<Param> params, const char *doc) {
    auto slots = named_slots(params);
    Py_ssize_t var_kw = -1;
    for (size_t i = 0; i < params.size(); ++i)
        if (params[i].kind == Param::VarKeyword) var_kw = (Py_ssize_t)i + 1;
    params.insert(params.begin(), arg("self"));
    // super_ needs the class that finish() writes through cls_ only later, so the body
    // dereferences the captured holder at call time.
    auto cls = cls_;
    return method("__init__", std::move(params),
                  [slots, var_kw, cls](Args &a) -> object {
                      nb::dict kw;
                      for (auto &[name, i] : slots) kw[name.c_str()] = a[i];
                      if (var_kw >= 0)
                          for (auto [k, v] : nb::borrow<nb::dict>(a[(size_t)var_kw])) kw[k] = v;
                      super_(*cls, a[0]).attr("__init__")(**kw);
                      return nb::none();
                  },
                  doc);
}

Class &Class::constant(const char *name, handle value) {
    dict_[name] = value;
    return *this;
}

// After the base __setstate__ runs, each listed attribute still absent from the object is set to
// its given value.
Class &Class::restore_defaults(std::vector<std::pair<const char *, object>> defaults) {
    auto cls = cls_;
    return def("__setstate__", {arg("state")}, [cls, defaults](handle self, handle state) {
        super_(*cls, self).attr("__setstate__")(state);
        for (auto &[name, value] : defaults)
            if (!has_attr_safe(self, name)) set_attr(self, name, value);
    });
}

object Class::finish() {
    // The metaclass is the most derived metaclass of the bases, as for a class statement.
    PyObject *meta = (PyObject *)&PyType_Type;
    // A base's metaclass replaces the current choice when it derives from it; with bases of type
    // and of an ABCMeta subclass, the ABCMeta subclass wins.
    for (auto &b : bases_) {
        PyObject *bt = (PyObject *)Py_TYPE(b.ptr());
        if (PyType_IsSubtype((PyTypeObject *)bt, (PyTypeObject *)meta)) meta = bt;
    }
    nb::tuple bases = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)bases_.size()));
    for (size_t i = 0; i < bases_.size(); ++i)
        PyTuple_SET_ITEM(bases.ptr(), (Py_ssize_t)i, bases_[i].inc_ref().ptr());
    // Calls meta(name, bases, namespace), as a class statement does.
    object cls = nb::borrow(meta)(nb::str(name_.c_str()), bases, dict_);
    if (PyObject_SetAttrString(module_.ptr(), name_.c_str(), cls.ptr()) < 0) rethrow();
    *cls_ = cls;
    return cls;
}

object super_(handle cls, handle self) { return builtin("super")(cls, self); }

// ---------------------------------------------------------------------------
// Imports and small helpers

object import(const char *dotted) {
    PyObject *m = PyImport_ImportModule(dotted);
    if (!m) rethrow();
    return nb::steal(m);
}

// Behaves like "from dotted import names" with absolute imports (level 0), binding each name on
// module.
void import_from(handle module, const char *dotted, std::initializer_list<const char *> names) {
    nb::list fromlist;
    for (const char *n : names) fromlist.append(nb::str(n));
    PyObject *m = PyImport_ImportModuleLevel(dotted, nullptr, nullptr, fromlist.ptr(), 0);
    if (!m) rethrow();
    object mod = nb::steal(m);
    for (const char *n : names) {
        PyObject *v = PyObject_GetAttrString(mod.ptr(), n);
        if (!v) {
            // Any attribute error is cleared before the submodule is tried.
            PyErr_Clear();
            // "from package import submodule" where the submodule is not yet an attribute
            std::string sub = std::string(dotted) + "." + n;
            v = PyImport_ImportModule(sub.c_str());
            if (!v) {
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", n, dotted);
                throw nb::python_error();
            }
        }
        int rc = PyObject_SetAttrString(module.ptr(), n, v);
        // Setting the attribute takes its own reference, so the one from the lookup or import is
        // dropped whether or not the call succeeded.
        Py_DECREF(v);
        if (rc < 0) rethrow();
    }
}

void import_as(handle module, const char *dotted, const char *as_name) {
    object m = import(dotted);
    if (PyObject_SetAttrString(module.ptr(), as_name, m.ptr()) < 0) rethrow();
}

namespace {

// getattr(obj, name) without raising AttributeError: 1 found (the value in
// *out), 0 absent, -1 another error (set). A missing attribute of an ordinary
// class creates no exception object at all.
int lookup_attr(handle obj, const char *name, PyObject **out) {
    PyObject *key = PyUnicode_InternFromString(name);
    if (!key) return -1;
#if PY_VERSION_HEX >= 0x030D0000
    int found = PyObject_GetOptionalAttr(obj.ptr(), key, out);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), key, out);
#endif
    Py_DECREF(key);
    return found;
}

}  // namespace

// Only absence yields false; any other lookup error propagates as a C++ exception.
bool has_attr(handle obj, const char *name) {
    PyObject *v = nullptr;
    const int found = lookup_attr(obj, name, &v);
    if (found < 0) rethrow();  // not an AttributeError: passed on
    Py_XDECREF(v);
    return found == 1;
}

object item(handle obj, handle key) {
    PyObject *r = PyObject_GetItem(obj.ptr(), key.ptr());
    if (!r) rethrow();
    return nb::steal(r);
}

object item(handle obj, const char *key) { return item(obj, nb::str(key)); }

void set_item(handle obj, handle key, handle value) {
    if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) < 0) rethrow();
}

void set_attr(handle obj, const char *name, handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) rethrow();
}

void del_attr(handle obj, const char *name) {
    if (PyObject_DelAttrString(obj.ptr(), name) < 0) rethrow();
}

// Equivalent to Python's `text in container`.
bool contains_text(handle container, const char *text) {
    object t = nb::str(text);
    int r = PySequence_Contains(container.ptr(), t.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

// Reads at most n + 1 items, so even an endless iterator ends in "too many values". With n = 2 and
// four available items, three are read before the error.
std::vector<object> unpack(handle value, size_t n) {
    PyObject *it = PyObject_GetIter(value.ptr());
    if (!it) {
        // Replaces the generic TypeError with Python's own unpacking wording; other errors pass
        // through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(value.ptr())->tp_name);
        }
        rethrow();
    }
    object iter = nb::steal(it);
    std::vector<object> got;
    while (got.size() <= n) {
        PyObject *next = PyIter_Next(iter.ptr());
        if (!next) {
            if (PyErr_Occurred()) rethrow();
            break;
        }
        got.push_back(nb::steal(next));
    }
    if (got.size() < n) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected %zd, got %zd)",
                     (Py_ssize_t)n, (Py_ssize_t)got.size());
        rethrow();
    }
    if (got.size() > n) {
        PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)", (Py_ssize_t)n);
        rethrow();
    }
    return got;
}

object py_int(int64_t value) {
    PyObject *r = PyLong_FromLongLong((long long)value);
    if (!r) rethrow();
    return nb::steal(r);
}

// Errors derived from Exception count as "absent"; KeyboardInterrupt and SystemExit are rethrown.
bool has_attr_safe(handle obj, const char *name) {
    PyObject *v = nullptr;
    const int found = lookup_attr(obj, name, &v);
    if (found == 0) return false;
    if (found < 0) {
        // Only ordinary errors count as "absent"; interrupts pass through.
        if (PyErr_ExceptionMatches(PyExc_Exception)) {
            PyErr_Clear();
            return false;
        }
        rethrow();
    }
    Py_DECREF(v);
    return true;
}

// Reads the builtins of the current frame, as Python code running there would see them.
object builtin(const char *name) {
    PyObject *b = PyDict_GetItemString(PyEval_GetBuiltins(), name);
    if (!b) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(b);
}

bool is_instance(handle obj, handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

bool truthy(handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) rethrow();
    return r == 1;
}

// PyNumber_Index accepts only integers and __index__ objects, so a float raises TypeError. Values
// outside 64 bits raise OverflowError.
int64_t to_int64(handle obj) {
    PyObject *i = PyNumber_Index(obj.ptr());
    if (!i) rethrow();
    long long v = PyLong_AsLongLong(i);
    Py_DECREF(i);
    // -1 is also a valid result, so only the error indicator marks a failure.
    if (v == -1 && PyErr_Occurred()) rethrow();
    return (int64_t)v;
}

// Accepts anything with __float__; -1.0 is only a failure when an error is pending.
double to_double(handle obj) {
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) rethrow();
    return v;
}

bool is_none(handle obj) { return obj.ptr() == Py_None; }

// The result of __eq__ is reduced to its truth value, and errors from either step propagate.
bool eq(handle a, handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) rethrow();
    return r == 1;
}

bool lt(handle a, handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) rethrow();
    return r == 1;
}

std::string to_str(handle obj) {
    PyObject *s = PyObject_Str(obj.ptr());
    if (!s) rethrow();
    object so = nb::steal(s);
    // The UTF-8 buffer belongs to the str object, which so keeps alive until the return copies it
    // into the std::string.
    const char *c = PyUnicode_AsUTF8(s);
    if (!c) rethrow();
    return c;
}

std::string to_repr(handle obj) {
    PyObject *s = PyObject_Repr(obj.ptr());
    if (!s) rethrow();
    object so = nb::steal(s);
    const char *c = PyUnicode_AsUTF8(s);
    if (!c) rethrow();
    return c;
}

Py_ssize_t length(handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    if (n < 0) rethrow();
    return n;
}

object none() { return nb::none(); }

object list_of(const std::vector<object> &items) {
    nb::list l;
    for (auto &i : items) l.append(i);
    return l;
}

// Calls builtins.print with positional arguments only, so its default separator and end apply.
void print(std::initializer_list<object> items) {
    nb::tuple args = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)items.size()));
    Py_ssize_t i = 0;
    for (auto &o : items) PyTuple_SET_ITEM(args.ptr(), i++, o.inc_ref().ptr());
    PyObject *r = PyObject_Call(builtin("print").ptr(), args.ptr(), nullptr);
    if (!r) rethrow();
    Py_DECREF(r);
}

object logger(const char *name) { return import("logging").attr("getLogger")(name); }

namespace {

// Calls messages.get_message(*fill_ins, message_id=message_id).
object message_from(handle messages, const char *message_id, std::vector<object> fill_ins) {
    object get_message = messages.attr("get_message");
    nb::tuple args = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)fill_ins.size()));
    for (size_t i = 0; i < fill_ins.size(); ++i)
        PyTuple_SET_ITEM(args.ptr(), (Py_ssize_t)i, fill_ins[i].inc_ref().ptr());
    nb::dict kw;
    kw["message_id"] = nb::str(message_id);
    PyObject *r = PyObject_Call(get_message.ptr(), args.ptr(), kw.ptr());
    if (!r) rethrow();
    return nb::steal(r);
}

}  // namespace

// Uses whatever object the calling module binds to the global name Messages.
object message(const Globals &g, const char *message_id, std::vector<object> fill_ins) {
    return message_from(g["Messages"], message_id, std::move(fill_ins));
}

object catalogue_message(const char *message_id, std::vector<object> fill_ins) {
    return message_from(import("korvex_ts_libs.utils.messages.messages").attr("Messages"), message_id,
                        std::move(fill_ins));
}

void raise_message(const Globals &g, handle kind, const char *message_id,
                   std::vector<object> fill_ins) {
    object text = message(g, message_id, std::move(fill_ins));
    raise(kind, text);
}

// ---------------------------------------------------------------------------
// Arrays

Py_ssize_t View::size() const {
    // The product of the shape: 1 for zero dimensions, and 0 whenever any dimension is 0.
    Py_ssize_t n = 1;
    for (auto s : shape) n *= s;
    return n;
}

// A successful import stays cached, with its reference held for good; a failed import is not
// cached, so the next call tries again.
object numpy() {
    static PyObject *np = nullptr;
    if (!np) {
        np = PyImport_ImportModule("numpy");
        if (!np) rethrow();
    }
    return nb::borrow(np);
}

object as_f64(handle obj) {
    object np = numpy();
    return np.attr("ascontiguousarray")(obj, np.attr("float64"));
}

namespace {

// The first call caches a strong reference to numpy.ndarray.
PyTypeObject *ndarray_type() {
    static PyObject *type = nullptr;
    if (!type) type = numpy().attr("ndarray").inc_ref().ptr();
    return (PyTypeObject *)type;
}

}  // namespace

double *View::f64() const {
    // Kernels index the memory as doubles: any other element type would be read
    // wrong, and a narrower one past the array's end.
    const bool native_double = format == "d" || format == "=d" || format == "@d" ||
                               (format == "<d" && std::endian::native == std::endian::little) ||
                               (format == ">d" && std::endian::native == std::endian::big);
    if (itemsize != 8 || !native_double)
        raise(PyExc_TypeError, "a kernel takes native float64 values, not elements of format '" + format + "'");
    return reinterpret_cast<double *>(data);
}

View view(handle array, bool writable) {
    View v;
    Py_buffer buf;
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    // A C-contiguous ndarray of one or more dimensions is what
    // ascontiguousarray gives back for it: viewed as it is.
    bool own = false;
    // Only an exact ndarray, not a subclass, is exported directly. Anything else, and any export
    // that fails or is zero-dimensional, goes through ascontiguousarray. Writes through a
    // converted view reach that copy in owner, not the input.
    if (Py_IS_TYPE(array.ptr(), ndarray_type())) {
        if (PyObject_GetBuffer(array.ptr(), &buf, flags) == 0) {
            own = buf.ndim >= 1;
            if (!own) PyBuffer_Release(&buf);
        } else {
            // An export refused because of layout or writability is not an error here; the
            // conversion below is tried instead.
            PyErr_Clear();
        }
    }
    if (own) {
        v.owner = nb::borrow(array);
    } else {
        v.owner = numpy().attr("ascontiguousarray")(array);
        if (PyObject_GetBuffer(v.owner.ptr(), &buf, flags) < 0) rethrow();
    }
    v.data = static_cast<char *>(buf.buf);
    v.itemsize = buf.itemsize;
    // A null format means unsigned bytes under the buffer protocol.
    v.format = buf.format ? buf.format : "B";
    for (int i = 0; i < buf.ndim; ++i) v.shape.push_back(buf.shape[i]);
    // The array object keeps the memory alive; the buffer export itself is released now.
    PyBuffer_Release(&buf);
    return v;
}

// np.empty leaves the contents uninitialised; the returned view is writable and refers to the
// returned array.
std::pair<object, View> empty_like_dtype(std::vector<Py_ssize_t> shape, handle dtype) {
    nb::tuple t = nb::steal<nb::tuple>(PyTuple_New((Py_ssize_t)shape.size()));
    for (size_t i = 0; i < shape.size(); ++i)
        PyTuple_SET_ITEM(t.ptr(), (Py_ssize_t)i, PyLong_FromSsize_t(shape[i]));
    object arr = numpy().attr("empty")(t, dtype);
    View v = view(arr, true);
    return {arr, v};
}

std::pair<object, View> empty_f64(std::vector<Py_ssize_t> shape) {
    return empty_like_dtype(std::move(shape), numpy().attr("float64"));
}

// Creates an empty file ".<name>.<random>.part" in the target's directory and returns its path.
// mkstemp creates it with mode 0600, which is widened to what a normal open would give: with umask
// 022, 0666 & ~022 = 0644.
object temporary_beside(handle target) {
    object os = import("os"), path = os.attr("path");
    object where = path.attr("dirname")(path.attr("abspath")(target));
    // At most 200 bytes of the target's name, so that the temporary's name (15
    // bytes longer) fits wherever the target's does.
    object name = os.attr("fsencode")(path.attr("basename")(target));
    if (length(name) > 200) name = name[nb::slice(0, 200, 1)];
    object prefix = nb::str(".{}.").attr("format")(os.attr("fsdecode")(name));
    auto [fd, tmp] = unpack<2>(import("tempfile").attr("mkstemp")("dir"_a = where, "prefix"_a = prefix,
                                                                  "suffix"_a = ".part"));
    os.attr("close")(fd);
    try {
        // A umask can only be read by setting it, so the old value is put back right away.
        const int64_t mask = to_int64(os.attr("umask")(0));
        os.attr("umask")(mask);
        os.attr("chmod")(tmp, 0666 & ~mask);
    } catch (...) {
        // The temporary file is removed before the error propagates, so a failure leaves no file
        // behind.
        remove_quietly(tmp);
        throw;
    }
    return tmp;
}

// None is a no-op. Any OSError, a missing file included, is swallowed, while other errors
// propagate.
void remove_quietly(handle path) {
    if (is_none(path)) return;
    try {
        import("os").attr("unlink")(path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

// ---------------------------------------------------------------------------
// JSON files

void raise_chained(handle err, handle cause, handle code) {
    // PyException_SetCause steals a reference, hence the release of a new one. err is raised as
    // its own type, carrying the given cause.
    if (code.is_valid() && !is_none(code)) set_attr(err, "errno", code);
    if (cause.is_valid()) PyException_SetCause(err.ptr(), nb::borrow(cause).release().ptr());
    PyErr_SetObject((PyObject *)Py_TYPE(err.ptr()), err.ptr());
    throw nb::python_error();
}

object parse_json(handle text, handle name, handle object_hook) {
    object json = import("json");
    object hook = object_hook.is_valid() ? nb::borrow(object_hook) : none();
    try {
        return json.attr("loads")(text, "object_hook"_a = hook);
    } catch (nb::python_error &e) {
        object err = nb::borrow(e.value());
        object decode_error = json.attr("JSONDecodeError");
        // Rebuilt as JSONDecodeError(msg, doc, pos) with the catalogue text as msg, so the
        // position suffix is appended again and the original is kept as __cause__.
        if (e.matches(decode_error))
            // The class adds the position: "...: line L column C (char P)".
            raise_chained(decode_error(catalogue_message("KORVEXTSLIBS1668E",
                                                         {builtin("str")(name), err.attr("msg")}),
                                       err.attr("doc"), err.attr("pos")),
                          err);
        // Bytes input that is not valid Unicode becomes a ValueError with the same catalogue
        // message.
        if (e.matches(PyExc_UnicodeDecodeError))
            raise_chained(builtin("ValueError")(catalogue_message(
                              "KORVEXTSLIBS1668E", {builtin("str")(name), builtin("str")(err)})),
                          err);
        throw;
    }
}

object read_json(handle file, handle name, handle object_hook) {
    return parse_json(file.attr("read")(), name, object_hook);
}

object load_json(handle path, handle object_hook) {
    object data;
    // The whole file is read as bytes; json.loads detects UTF-8, UTF-16 or UTF-32 from the bytes
    // itself.
    closing(builtin("open")(path, "rb"), [&](handle f) { data = f.attr("read")(); });
    return parse_json(data, path, object_hook);
}

object load_json_bz2(handle path, handle object_hook) {
    object data;
    closing(import("bz2").attr("open")(path, "rb"), [&](handle f) {
        try {
            data = f.attr("read")();
        } catch (nb::python_error &e) {
            // A damaged stream is an OSError without errno, a truncated one an
            // EOFError; the system's own errors (errno set) stay as they are.
            object err = nb::borrow(e.value());
            const bool damaged = (e.matches(PyExc_OSError) && is_none(err.attr("errno"))) ||
                                 e.matches(PyExc_EOFError);
            if (!damaged) throw;
            // The replacement keeps the original exception's class, built from a single message
            // argument, and chains the original as its cause.
            raise_chained(builtin("type")(err)(catalogue_message(
                              "KORVEXTSLIBS1669E", {builtin("str")(path), builtin("str")(err)})),
                          err);
        }
    });
    return parse_json(data, path, object_hook);
}

int report_failure(const char *program, const nb::python_error &e) {
    // A bare throw rethrows the exception currently handled, so this must be called inside a catch
    // block. Non-Exception errors such as KeyboardInterrupt therefore continue.
    if (!e.matches(PyExc_Exception)) throw;  // the exception being handled by the caller
    object err = nb::borrow(e.value());
    import("sys").attr("stderr").attr("write")(nb::str("{}: {}: {}\n").attr("format")(
        program, builtin("type")(err).attr("__name__"), builtin("str")(err)));
    return 1;
}

bool dataset_fits_file(handle dataset) {
    // Python integers: damaged sizes may not fit 64 bits
    object declared = dataset.attr("nbytes");
    object stored = dataset.attr("id").attr("get_storage_size")();
    // True when declared ≤ stored × 1100 + 1048576. With 1000 bytes stored, the limit is 1100000 +
    // 1048576 = 2148576 bytes.
    return !lt(stored * py_int(1100) + py_int(1 << 20), declared);
}

}  // namespace kvx
