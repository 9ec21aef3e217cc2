// Reading pickles that may hold plain data only.
//
// Several stored forms of the system (corpora, identifier datasets, encoder
// dictionaries, score files, older parameter files) were pickles. They are read
// here without running what a hostile file could ask for:
//
// - the file is read whole first and unpickled from memory, by the pure-Python
//   unpickler, whose memo is a dict: what it builds is bounded by the bytes
//   it was given (the C unpickler sizes its memo by the indices a file names);
// - a global is looked up only when it names plain data: the builtin
//   containers, datetime values, numpy arrays, dtypes and scalars, and pandas
//   frames, series, indexes, arrays, dtypes and time values. Anything else is
//   refused before its module is imported;
// - REDUCE may call only the functions the picklers of those types name (array
//   and index reconstructors, unpickle helpers) and a few plain constructors,
//   each checked so that it cannot allocate more than the file could describe.
//   Classes are otherwise made only through __new__ and __setstate__ (NEWOBJ,
//   BUILD), as the types themselves pickle.
#include "kvx/runtime.hpp"

#include <array>
#include <string_view>

namespace kvx {

using namespace nanobind::literals;

namespace {

constexpr const char *READER = "korvex_ts_libs._native";

[[noreturn]] void refuse(const std::string &text) {
    raise(import("pickle").attr("UnpicklingError"), text);
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Globals admitted by exact (module, name).
bool plain_global(const std::string &mod, const std::string &name) {
    static const std::array<std::pair<const char *, const char *>, 32> allowed = {{
        {"builtins", "list"},       {"builtins", "tuple"},      {"builtins", "dict"},
        {"builtins", "set"},        {"builtins", "frozenset"},  {"builtins", "bytearray"},
        {"builtins", "bytes"},      {"builtins", "str"},        {"builtins", "int"},
        {"builtins", "float"},      {"builtins", "bool"},       {"builtins", "complex"},
        {"builtins", "slice"},      {"builtins", "object"},     {"collections", "OrderedDict"},
        {"collections", "defaultdict"}, {"copyreg", "_reconstructor"}, {"_codecs", "encode"},
        {"datetime", "datetime"},   {"datetime", "date"},       {"datetime", "time"},
        {"datetime", "timedelta"},  {"datetime", "timezone"},   {"zoneinfo", "ZoneInfo"},
        {"builtins", "getattr"},    {"numpy", "ndarray"},
        {"numpy", "dtype"},         {"numpy._core.multiarray", "_reconstruct"},
        {"numpy._core.multiarray", "scalar"}, {"numpy.core.multiarray", "_reconstruct"},
        {"numpy.core.multiarray", "scalar"},  {"numpy._core.numeric", "_frombuffer"},
    }};
    for (auto &[m, n] : allowed)
        if (mod == m && name == n) return true;
    if (mod == "numpy.core.numeric" && name == "_frombuffer") return true;
    // pandas' text columns are arrow arrays: rebuilt from stored buffers, then validated
    if (mod == "pyarrow.lib" &&
        (name == "_restore_array" || name == "type_for_alias" || name == "py_buffer" || name == "chunked_array"))
        return true;
    // numpy 2's per-kind dtype classes (numpy.dtypes.Float64DType, ...)
    if (mod == "numpy.dtypes" && name.size() > 5 && name.substr(name.size() - 5) == "DType") return true;
    return false;
}

// pandas modules whose classes and unpickle helpers are plain data.
bool pandas_module(const std::string &mod) {
    static const std::array<const char *, 14> prefixes = {
        "pandas.core.frame",        "pandas.core.series",         "pandas.core.indexes.",
        "pandas.core.arrays.",      "pandas.core.dtypes.",        "pandas.core.internals.",
        "pandas._libs.tslibs.",     "pandas._libs.internals",     "pandas._libs.arrays",
        "pandas._libs.missing",     "pandas._libs.interval",      "pandas._libs.sparse",
        "pandas.tseries.offsets",   "pandas.arrays",
    };
    if (mod == "pandas") return true;
    for (const char *p : prefixes)
        if (starts_with(mod, p)) return true;
    return false;
}

bool unpickle_helper(const std::string &name) {
    return starts_with(name, "_unpickle") || starts_with(name, "_new_") || starts_with(name, "__pyx_unpickle");
}

// The object a pandas global names, when it is plain data: a class defined in
// one of the admitted modules, an unpickle helper of one, or a constant (NA, NaT).
object pandas_global(const std::string &mod, const std::string &name) {
    if (!pandas_module(mod) || (starts_with(name, "__") && !starts_with(name, "__pyx_unpickle"))) return object();
    object obj;
    try {
        obj = import(mod.c_str()).attr(name.c_str());
    } catch (nb::python_error &) {
        return object();
    }
    object where = builtin("getattr")(obj, "__module__", none());
    const bool own = is_str(where) && pandas_module(to_str(where));
    if (PyType_Check(obj.ptr())) return own ? obj : object();
    if (PyCallable_Check(obj.ptr())) return own && unpickle_helper(name) ? obj : object();
    return obj;  // a constant such as pandas.NA
}

// The number of bytes an array of `shape` and `dtype` takes, or -1 when the
// shape is not a plain tuple of non-negative integers.
int64_t array_bytes(handle shape, handle dtype) {
    object dims = is_instance(shape, builtin("int")) ? object(nb::make_tuple(shape)) : nb::borrow(shape);
    if (!is_instance(dims, builtin("tuple"))) return -1;
    int64_t itemsize = 8;
    try {
        itemsize = std::max<int64_t>(1, to_int64(import("numpy").attr("dtype")(dtype).attr("itemsize")));
    } catch (nb::python_error &) {
    }
    __int128 total = itemsize;
    for (handle d : dims) {
        if (!is_instance(d, builtin("int"))) return -1;
        int64_t n = to_int64(d);
        if (n < 0) return -1;
        total *= n;
        if (total > (__int128)1 << 62) return INT64_MAX;
    }
    return (int64_t)total;
}

struct Budget {
    int64_t bytes;  // what one constructor call may allocate: a multiple of the file
};

void check_alloc(const Budget &b, int64_t want, const char *what) {
    if (want < 0 || want > b.bytes)
        refuse(std::string("a plain-data pickle may not ask for a larger ") + what + " than its file could describe");
}

// A sized argument (a list, text, bytes) is bounded by the file; an iterable
// such as a lazy range is not.
bool materialised(handle v) {
    return PyList_Check(v.ptr()) || PyTuple_Check(v.ptr()) || PyUnicode_Check(v.ptr()) ||
           PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) || PyDict_Check(v.ptr()) ||
           PyAnySet_Check(v.ptr());
}

// The callable REDUCE is about to call, with its arguments; refuses what is
// not a plain-data constructor or may allocate beyond the budget.
void check_reduce(const Budget &b, handle func, nb::tuple args) {
    object np = import("numpy");
    object b_mod = import("builtins");
    const size_t n = args.size();
    auto is = [](handle a, handle c) { return a.ptr() == c.ptr(); };
    if (is(func, b_mod.attr("list")) || is(func, b_mod.attr("tuple")) || is(func, b_mod.attr("set")) ||
        is(func, b_mod.attr("frozenset")) || is(func, b_mod.attr("dict")) ||
        is(func, import("collections").attr("OrderedDict"))) {
        if (n > 1 || (n == 1 && !materialised(args[0])))
            refuse("a plain-data pickle builds containers from stored items only");
        return;
    }
    if (is(func, b_mod.attr("bytearray")) || is(func, b_mod.attr("bytes"))) {
        if (n >= 1 && !PyBytes_Check(args[0].ptr()) && !PyUnicode_Check(args[0].ptr()) && !PyList_Check(args[0].ptr()))
            refuse("a plain-data pickle builds bytes from stored bytes only");
        return;
    }
    if (is(func, b_mod.attr("str")) || is(func, b_mod.attr("int")) || is(func, b_mod.attr("float")) ||
        is(func, b_mod.attr("bool")) || is(func, b_mod.attr("complex")) || is(func, b_mod.attr("slice"))) {
        for (size_t i = 0; i < n; ++i)
            if (!PyUnicode_Check(args[i].ptr()) && !PyLong_Check(args[i].ptr()) && !PyFloat_Check(args[i].ptr()) &&
                !PyBytes_Check(args[i].ptr()) && !is_none(args[i]) && !PyComplex_Check(args[i].ptr()))
                refuse("a plain-data pickle builds numbers and texts from stored values only");
        return;
    }
    if (is(func, import("collections").attr("defaultdict"))) {
        if (n >= 1 && !is_none(args[0]) && !is(args[0], b_mod.attr("list")) && !is(args[0], b_mod.attr("dict")) &&
            !is(args[0], b_mod.attr("set")) && !is(args[0], b_mod.attr("int")) && !is(args[0], b_mod.attr("float")) &&
            !is(args[0], b_mod.attr("str")))
            refuse("a plain-data pickle's defaultdict may make only plain containers and numbers");
        if (n > 1 && !materialised(args[1])) refuse("a plain-data pickle builds containers from stored items only");
        return;
    }
    if (is(func, import("_codecs").attr("encode"))) {
        if (n != 2 || !PyUnicode_Check(args[0].ptr()) || !PyUnicode_Check(args[1].ptr()))
            refuse("a plain-data pickle encodes stored texts only");
        std::string enc = to_str(args[1]);
        if (enc != "latin1" && enc != "latin-1" && enc != "iso-8859-1")
            refuse("a plain-data pickle encodes stored texts as latin-1 only");
        return;
    }
    // a named time zone pickles as getattr(ZoneInfo, "_unpickle")(key, from_cache)
    object zi = import("zoneinfo").attr("ZoneInfo");
    if (is(func, b_mod.attr("getattr"))) {
        if (n != 2 || !is(args[0], zi) || !PyUnicode_Check(args[1].ptr()) || to_str(args[1]) != "_unpickle")
            refuse("a plain-data pickle may look up only a time zone's own reader");
        return;
    }
    if (eq(func, zi.attr("_unpickle"))) {
        if (n != 2 || !PyUnicode_Check(args[0].ptr())) refuse("a damaged time zone in a plain-data pickle");
        return;  // the key names a zone of the system's database; ZoneInfo refuses paths
    }
    object dt = import("datetime");
    for (const char *t : {"datetime", "date", "time", "timedelta", "timezone"})
        if (is(func, dt.attr(t))) return;
    if (is(func, np.attr("ndarray"))) {
        check_alloc(b, n >= 1 ? array_bytes(args[0], n >= 2 ? object(args[1]) : np.attr("float64")) : 0, "array");
        return;
    }
    if (is(func, np.attr("dtype"))) return;
    object core = import("numpy._core.multiarray");
    if (is(func, core.attr("_reconstruct"))) {
        if (n != 3) refuse("a damaged array in a plain-data pickle");
        check_alloc(b, array_bytes(args[1], np.attr("uint8")), "array");
        return;
    }
    if (is(func, core.attr("scalar"))) return;
    if (is(func, import("numpy._core.numeric").attr("_frombuffer"))) return;  // bounded by its buffer
    if (is(func, import("copyreg").attr("_reconstructor"))) return;          // cls and base came through find_class
    object modules = import("sys").attr("modules");
    if (contains_text(modules, "pyarrow.lib")) {
        object pa = item(modules, "pyarrow.lib");
        for (const char *f : {"_restore_array", "type_for_alias", "py_buffer", "chunked_array"})
            if (is(func, pa.attr(f))) return;  // what they make is validated in check_made
    }
    // pandas value types: dtypes, date offsets, time stamps and spans hold a few fields
    if (PyType_Check(func.ptr()) && contains_text(modules, "pandas")) {
        object pd = item(modules, "pandas");
        for (object base : {pd.attr("api").attr("extensions").attr("ExtensionDtype"),
                            pd.attr("tseries").attr("offsets").attr("BaseOffset"), pd.attr("Timestamp"),
                            pd.attr("Timedelta"), pd.attr("Period"), pd.attr("Interval")})
            if (PyObject_IsSubclass(func.ptr(), base.ptr()) == 1) return;
        // a frame's block manager, from stored blocks and axes (which it checks against each other)
        if (starts_with(to_str(func.attr("__module__")), "pandas.core.internals.")) return;
    }
    // pandas: its unpickle helpers only (classes are made with __new__)
    object where = builtin("getattr")(func, "__module__", none());
    object name = builtin("getattr")(func, "__name__", none());
    if (!PyType_Check(func.ptr()) && is_str(where) && is_str(name) && pandas_module(to_str(where)) &&
        unpickle_helper(to_str(name)))
        return;
    refuse("a plain-data pickle may not call " + to_repr(func));
}

// What REDUCE or NEWOBJ made: a pandas index may be lazy (a range of ten
// billion rows costs nothing until a frame or a copy fills it), so its length
// is held to the budget as if it were stored.
void check_made(const Budget &b, handle made) {
    object modules = import("sys").attr("modules");
    if (contains_text(modules, "pyarrow.lib")) {
        object pa = item(modules, "pyarrow.lib");
        if (is_instance(made, pa.attr("Array")) || is_instance(made, pa.attr("ChunkedArray"))) {
            try {
                made.attr("validate")("full"_a = true);
            } catch (nb::python_error &e) {
                if (!e.matches(PyExc_Exception)) throw;
                refuse("a damaged arrow array in a plain-data pickle: " + to_str(nb::borrow(e.value())));
            }
        }
    }
    if (!contains_text(modules, "pandas")) return;
    if (is_instance(made, item(modules, "pandas").attr("Index")) && 8 * (int64_t)length(made) > b.bytes)
        refuse("a plain-data pickle may not ask for a larger index than its file could describe");
}

// numpy takes a dtype's layout from its stored state as it stands: a damaged
// state can give a record type fields beyond its item size (every array of it
// then reads and writes outside its memory) or mark plain numbers as object
// references. A dtype's state is applied to a copy first and kept only when
// numpy, building the same description itself, makes the same layout.
void check_dtype_state(handle dtype, handle state) {
    object np = import("numpy");
    constexpr int64_t kLayoutFlags = 0x7f;  // all but the aligned-record flag
    object made, ref;
    try {
        made = np.attr("dtype")(dtype, "copy"_a = true);
        made.attr("__setstate__")(state);
        const int64_t flags = to_int64(made.attr("flags"));
        object names = made.attr("names");
        if (!is_none(names)) {
            object fields = made.attr("fields");
            nb::list formats, offsets, titles;
            bool titled = false;
            for (handle name : names) {
                object field = item(fields, name);
                formats.append(item(field, 0));
                offsets.append(item(field, 1));
                titled = titled || length(field) > 2;
                titles.append(length(field) > 2 ? object(item(field, 2)) : none());
            }
            nb::dict spec;
            spec["names"] = names;
            spec["formats"] = formats;
            spec["offsets"] = offsets;
            spec["itemsize"] = made.attr("itemsize");
            if (titled) spec["titles"] = titles;
            ref = np.attr("dtype")(spec, "align"_a = (flags & 0x80) != 0);
        } else if (!is_none(made.attr("subdtype"))) {
            object sub = made.attr("subdtype");
            ref = np.attr("dtype")(nb::make_tuple(item(sub, 0), item(sub, 1)));
        } else {
            ref = np.attr("dtype")(made.attr("str"));
        }
        if (to_int64(made.attr("itemsize")) == to_int64(ref.attr("itemsize")) &&
            (flags & kLayoutFlags) == (to_int64(ref.attr("flags")) & kLayoutFlags))
            return;
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    refuse("a damaged numpy dtype in a plain-data pickle");
}

// NEWOBJ / NEWOBJ_EX: cls.__new__(cls, *args, **kwargs). Builtin values and
// arrays get the checks of their constructors; other admitted classes (pandas,
// datetime) are made empty or from stored values and filled by BUILD.
void check_new(const Budget &b, handle cls, nb::tuple args, handle kwargs) {
    if (!PyType_Check(cls.ptr())) refuse("a damaged object in a plain-data pickle");
    object b_mod = import("builtins");
    for (const char *t : {"list", "tuple", "set", "frozenset", "dict", "bytes", "bytearray", "str", "int",
                          "float", "bool", "complex"}) {
        object base = b_mod.attr(t);
        if (PyObject_IsSubclass(cls.ptr(), base.ptr()) == 1) {
            if (!is_none(kwargs) && length(kwargs)) refuse("a damaged object in a plain-data pickle");
            check_reduce(b, base, args);
            return;
        }
    }
    if (PyObject_IsSubclass(cls.ptr(), import("numpy").attr("ndarray").ptr()) == 1) {
        if (args.size() == 0 && (is_none(kwargs) || !length(kwargs))) return;
        check_alloc(b, args.size() ? array_bytes(args[0], args.size() > 1 ? object(args[1]) : import("numpy").attr("float64")) : -1,
                    "array");
    }
}

object unpickler_class() {
    static PyObject *cls = nullptr;  // made once per process, never freed
    if (cls) return nb::borrow(cls);
    object pickle = import("pickle");
    object base = pickle.attr("_Unpickler");
    object compat = import("_compat_pickle");

    object find_class = make_function(
        "find_class", "RestrictedUnpickler.find_class", READER, {arg("self"), arg("module"), arg("name")},
        body(
            [compat](handle self, handle module, handle name) -> object {
                if (!is_str(module) || !is_str(name)) refuse("a damaged global in a plain-data pickle");
                object key = nb::make_tuple(module, name);
                object mapped_pair = compat.attr("NAME_MAPPING").attr("get")(key, key);
                std::string mod = to_str(item(mapped_pair, 0)), nm = to_str(item(mapped_pair, 1));
                mod = to_str(compat.attr("IMPORT_MAPPING").attr("get")(nb::str(mod.c_str()), nb::str(mod.c_str())));
                if (plain_global(mod, nm)) return import(mod.c_str()).attr(nm.c_str());
                if (starts_with(mod, "pandas")) {
                    object obj = pandas_global(mod, nm);
                    if (obj.is_valid()) return obj;
                }
                object classes = builtin("getattr")(self, "_kvx_classes", none());
                if (!is_none(classes)) {
                    object found = classes.attr("get")(nb::str((mod + "." + nm).c_str()));
                    if (!is_none(found)) return found;
                }
                refuse("a plain-data pickle may hold only containers, numbers, texts, numpy arrays and "
                       "pandas frames; it refers to " + mod + "." + nm);
            },
            3, "RestrictedUnpickler.find_class"));

    object load_reduce = make_function(
        "load_reduce", "RestrictedUnpickler.load_reduce", READER, {arg("self")},
        body(
            [](handle self) -> object {
                object stack = self.attr("stack");
                object args = stack.attr("pop")();
                object func = item(stack, -1);
                if (!PyTuple_Check(args.ptr())) refuse("a damaged call in a plain-data pickle");
                Budget b{to_int64(self.attr("_kvx_budget"))};
                check_reduce(b, func, nb::borrow<nb::tuple>(args));
                object made = func(*nb::borrow<nb::tuple>(args));
                check_made(b, made);
                set_item(stack, py_int(-1), made);
                return none();
            },
            1, "RestrictedUnpickler.load_reduce"));

    // NEWOBJ (cls, args) and NEWOBJ_EX (cls, args, kwargs): cls.__new__(cls, *args, **kwargs)
    auto make_new = [](handle self, bool with_kwargs) -> object {
        object stack = self.attr("stack");
        object kwargs = with_kwargs ? object(stack.attr("pop")()) : object(nb::dict());
        object args = stack.attr("pop")();
        object cls = stack.attr("pop")();
        if (!PyTuple_Check(args.ptr()) || !PyDict_Check(kwargs.ptr()))
            refuse("a damaged object in a plain-data pickle");
        Budget b{to_int64(self.attr("_kvx_budget"))};
        check_new(b, cls, nb::borrow<nb::tuple>(args), kwargs);
        object made = cls.attr("__new__")(cls, *nb::borrow<nb::tuple>(args), **nb::borrow<nb::dict>(kwargs));
        check_made(b, made);
        stack.attr("append")(made);
        return none();
    };
    object load_newobj = make_function(
        "load_newobj", "RestrictedUnpickler.load_newobj", READER, {arg("self")},
        body([make_new](handle self) { return make_new(self, false); }, 1, "RestrictedUnpickler.load_newobj"));
    object load_newobj_ex = make_function(
        "load_newobj_ex", "RestrictedUnpickler.load_newobj_ex", READER, {arg("self")},
        body([make_new](handle self) { return make_new(self, true); }, 1, "RestrictedUnpickler.load_newobj_ex"));

    // BUILD: a numpy dtype's state is checked before it is applied.
    object load_build = make_function(
        "load_build", "RestrictedUnpickler.load_build", READER, {arg("self")},
        body(
            [base](handle self) -> object {
                object stack = self.attr("stack");
                if (length(stack) < 2) refuse("a damaged plain-data pickle");
                object inst = item(stack, -2);
                if (is_instance(inst, import("numpy").attr("dtype"))) check_dtype_state(inst, item(stack, -1));
                return base.attr("load_build")(self);
            },
            1, "RestrictedUnpickler.load_build"));

    // The pure-Python reader makes the whole bytearray a length names before
    // reading it: read first, then make it from what is there.
    object load_bytearray8 = make_function(
        "load_bytearray8", "RestrictedUnpickler.load_bytearray8", READER, {arg("self")},
        body(
            [](handle self) -> object {
                object head = self.attr("read")(8);
                if (length(head) != 8) refuse("a truncated plain-data pickle");
                const uint64_t n = nb::cast<uint64_t>(builtin("int").attr("from_bytes")(head, "little"));
                if (n > (uint64_t)to_int64(self.attr("_kvx_budget"))) refuse("a truncated plain-data pickle");
                object data = self.attr("read")(py_int((int64_t)n));
                if ((uint64_t)length(data) != n) refuse("a truncated plain-data pickle");
                self.attr("append")(builtin("bytearray")(data));
                return none();
            },
            1, "RestrictedUnpickler.load_bytearray8"));

    nb::dict dispatch = nb::borrow<nb::dict>(base.attr("dispatch").attr("copy")());
    dispatch[py_int(0x96)] = load_bytearray8;
    dispatch[py_int('R')] = load_reduce;
    dispatch[py_int(0x81)] = load_newobj;
    dispatch[py_int(0x92)] = load_newobj_ex;
    dispatch[py_int('b')] = load_build;
    nb::dict ns;
    ns["__module__"] = nb::str(READER);
    ns["__doc__"] = nb::str("Unpickler of plain data: containers, numbers, texts, numpy arrays, pandas frames.");
    ns["find_class"] = find_class;
    ns["load_reduce"] = load_reduce;
    ns["dispatch"] = dispatch;
    object made = builtin("type")("RestrictedUnpickler", nb::make_tuple(base), ns);
    cls = made.release().ptr();
    return nb::borrow(cls);
}

}  // namespace

object restricted_load(handle source) { return restricted_load(source, none()); }

object restricted_load(handle source, const std::vector<std::string> &classes) {
    nb::dict admitted;
    for (const std::string &dotted : classes) {
        const size_t dot = dotted.rfind('.');
        admitted[nb::str(dotted.c_str())] =
            import(dotted.substr(0, dot).c_str()).attr(dotted.substr(dot + 1).c_str());
    }
    return restricted_load(source, admitted);
}

object restricted_load(handle source, handle classes) {
    object data, start;
    if (PyBytes_Check(source.ptr()) || PyByteArray_Check(source.ptr()) || PyMemoryView_Check(source.ptr())) {
        data = builtin("bytes")(source);
    } else if (is_str(source) || is_instance(source, import("os").attr("PathLike"))) {
        object f = builtin("open")(source, "rb");
        closing(f, [&](handle fh) { data = fh.attr("read")(); });
    } else {
        if (has_attr(source, "seekable") && truthy(source.attr("seekable")())) start = source.attr("tell")();
        data = source.attr("read")();
        if (!PyBytes_Check(data.ptr())) refuse("a pickle is read from a binary file");
    }
    object pickle = import("pickle");
    object buffer = import("io").attr("BytesIO")(data);
    object u = unpickler_class()(buffer);
    // One constructor call may allocate what the file could hold many times over,
    // never more: a 29-byte file cannot ask for gigabytes.
    u.attr("_kvx_budget") = py_int(64 * (int64_t)length(data) + (1 << 20));
    u.attr("_kvx_classes") = nb::borrow(classes);
    try {
        object value = u.attr("load")();
        // a file object is left just after the pickle, as pickle.load leaves it
        if (start.is_valid() && lt(buffer.attr("tell")(), py_int(length(data))))
            source.attr("seek")(start + buffer.attr("tell")());
        return value;
    } catch (nb::python_error &e) {
        if (e.matches(pickle.attr("UnpicklingError")) || !e.matches(PyExc_Exception)) throw;
        if (e.matches(PyExc_MemoryError)) throw;
        // Truncated or damaged files end in assorted errors of the unpickler.
        object err = nb::borrow(e.value());
        refuse("not a readable pickle (" + to_str(builtin("type")(err).attr("__name__")) + ": " + to_str(err) + ")");
    }
}

}  // namespace kvx
