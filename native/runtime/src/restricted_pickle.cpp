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

constexpr const char *DAMAGED_TABLE = "a damaged pandas table in a plain-data pickle";
constexpr const char *DAMAGED_DTYPE = "a damaged numpy dtype in a plain-data pickle";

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

// arrow makes an array from stored parts without holding them to its type (a
// text array stored with one buffer instead of three crashes the interpreter
// while it is made): each part (type, length, null count, offset, buffers,
// children, dictionary) must have the count of buffers and children its type
// has; their contents are validated in full once the array is made.
bool arrow_data_form(handle data, int depth) {
    if (depth > 64 || !PyTuple_Check(data.ptr()) || length(data) != 7) return false;
    object pa = item(import("sys").attr("modules"), "pyarrow.lib");
    handle type = item(data, 0), buffers = item(data, 4), children = item(data, 5), dictionary = item(data, 6);
    if (!is_instance(type, pa.attr("DataType"))) return false;
    for (int i = 1; i <= 3; ++i)
        if (!PyLong_Check(item(data, i).ptr())) return false;
    const int64_t n = to_int64(item(data, 1)), nulls = to_int64(item(data, 2)), offset = to_int64(item(data, 3));
    if (n < 0 || offset < 0 || nulls < -1 || nulls > n) return false;
    if (!PyList_Check(buffers.ptr()) || (int64_t)length(buffers) != to_int64(type.attr("num_buffers"))) return false;
    for (handle b : buffers)
        if (!is_none(b) && !is_instance(b, pa.attr("Buffer"))) return false;
    if (!PyList_Check(children.ptr()) || (int64_t)length(children) != to_int64(type.attr("num_fields"))) return false;
    for (handle c : children)
        if (!arrow_data_form(c, depth + 1)) return false;
    const bool dictionary_type = is_instance(type, pa.attr("DictionaryType"));
    if (dictionary_type != !is_none(dictionary)) return false;
    return is_none(dictionary) || arrow_data_form(dictionary, depth + 1);
}

// pandas' table blocks: the compiled block and manager code indexes by a block's
// placement and shape as given, and pandas leaves checking them to its callers
// (a block of the wrong dimension, or a placement past the columns, crashes the
// interpreter). A block's values, placement and dimension must agree as pandas'
// own checks require, and a manager's blocks must place each of its items once.
// A block's values as pandas keeps them: a numpy array or an extension array.
object block_values(handle values) {
    object arr = import("pandas.core.construction").attr("extract_array")(values, "extract_numpy"_a = true);
    if (!is_instance(arr, import("numpy").attr("ndarray")) &&
        !is_instance(arr, item(import("sys").attr("modules"), "pandas").attr("api").attr("extensions").attr("ExtensionArray")))
        refuse(DAMAGED_TABLE);
    return arr;
}

object block_placement(handle arr, handle placement, handle ndim) {
    object bp_cls = item(import("sys").attr("modules"), "pandas._libs.internals").attr("BlockPlacement");
    if (!PyLong_Check(ndim.ptr()) || (to_int64(ndim) != 1 && to_int64(ndim) != 2)) refuse(DAMAGED_TABLE);
    object place = is_instance(placement, bp_cls) ? nb::borrow(placement) : object(bp_cls(placement));
    import("pandas.core.internals.blocks").attr("check_ndim")(arr, place, ndim);
    // a one-dimensional extension array in a table is one column
    if (length(place) > std::max<Py_ssize_t>(length(arr), 1)) refuse(DAMAGED_TABLE);
    return place;
}

// The items a table's blocks (values, placement) place must be 0 .. n_items - 1,
// each once; each block spans the rows.
void check_manager_blocks(const std::vector<std::pair<object, object>> &blocks, Py_ssize_t n_items,
                          Py_ssize_t n_rows, int64_t ndim) {
    std::vector<char> seen((size_t)n_items, 0);
    Py_ssize_t placed = 0;
    for (auto &[arr, place] : blocks) {
        object shape = arr.attr("shape");
        const Py_ssize_t rows = ndim == 2 && length(shape) == 2 ? to_int64(item(shape, 1)) : length(arr);
        if (rows != n_rows) refuse(DAMAGED_TABLE);
        for (handle i : place.attr("as_array")) {
            const int64_t k = to_int64(i);
            if (k < 0 || k >= n_items || seen[(size_t)k]) refuse(DAMAGED_TABLE);
            seen[(size_t)k] = 1;
            ++placed;
        }
    }
    if (placed != n_items) refuse(DAMAGED_TABLE);
}

// REDUCE of a manager class: (blocks, axes, ...) as the manager pickles itself.
void check_manager_call(nb::tuple args) {
    if (args.size() < 2 || (!PyTuple_Check(args[0].ptr()) && !PyList_Check(args[0].ptr())) ||
        (!PyList_Check(args[1].ptr()) && !PyTuple_Check(args[1].ptr())))
        refuse(DAMAGED_TABLE);
    object block_cls = import("pandas.core.internals.blocks").attr("Block");
    object axes = nb::borrow(args[1]);
    const int64_t ndim = (int64_t)length(axes);
    if (ndim != 1 && ndim != 2) refuse(DAMAGED_TABLE);
    std::vector<std::pair<object, object>> blocks;
    for (handle b : args[0]) {
        if (!is_instance(b, block_cls)) refuse(DAMAGED_TABLE);
        blocks.emplace_back(block_values(b.attr("values")), b.attr("mgr_locs"));
    }
    check_manager_blocks(blocks, length(item(axes, 0)), length(item(axes, ndim - 1)), ndim);
}

// BUILD of a manager: the state pandas has pickled since 0.14.1.
void check_manager_state(handle state) {
    if (!PyTuple_Check(state.ptr()) || length(state) < 4 || !PyDict_Check(item(state, 3).ptr())) return;
    object extra = nb::borrow(item(state, 3));
    if (!contains_text(extra, "0.14.1")) return;  // pandas refuses it itself
    object s = item(extra, "0.14.1");
    if (!PyDict_Check(s.ptr()) || !contains_text(s, "axes") || !contains_text(s, "blocks"))
        refuse(DAMAGED_TABLE);
    object axes = item(s, "axes"), stored = item(s, "blocks");
    if (!PyList_Check(axes.ptr()) && !PyTuple_Check(axes.ptr())) refuse(DAMAGED_TABLE);
    if (!PyList_Check(stored.ptr()) && !PyTuple_Check(stored.ptr())) refuse(DAMAGED_TABLE);
    const int64_t ndim = (int64_t)length(axes);
    if (ndim != 1 && ndim != 2) refuse(DAMAGED_TABLE);
    std::vector<std::pair<object, object>> blocks;
    for (handle b : stored) {
        if (!PyDict_Check(b.ptr()) || !contains_text(b, "values") || !contains_text(b, "mgr_locs"))
            refuse(DAMAGED_TABLE);
        object arr = block_values(item(b, "values"));
        blocks.emplace_back(arr, block_placement(arr, item(b, "mgr_locs"), py_int(ndim)));
    }
    object ensure = import("pandas.core.indexes.api").attr("ensure_index");
    check_manager_blocks(blocks, length(ensure(item(axes, 0))), length(ensure(item(axes, ndim - 1))), ndim);
}

// What a refusal names: a function's or class's dotted name, else the type of
// the object. A damaged object's own repr may crash, so it is never asked for.
std::string describe(handle obj) {
    handle named = PyType_Check(obj.ptr()) || PyCallable_Check(obj.ptr()) ? obj : handle((PyObject *)Py_TYPE(obj.ptr()));
    std::string prefix = named.ptr() == obj.ptr() ? "" : "an object of type ";
    object mod = builtin("getattr")(named, "__module__", none());
    object name = builtin("getattr")(named, "__qualname__", none());
    if (!is_str(name)) name = builtin("getattr")(named, "__name__", nb::str("?"));
    if (!is_str(name)) return prefix + "?";
    return prefix + (is_str(mod) ? to_str(mod) + "." : std::string()) + to_str(name);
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
    // a bound class method is made anew on each lookup: compared by equality, which
    // only another method is asked for (an array's equality is elementwise)
    if ((PyCFunction_Check(func.ptr()) || PyMethod_Check(func.ptr())) && eq(func, zi.attr("_unpickle"))) {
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
        if (is(func, pa.attr("_restore_array"))) {
            if (n != 1 || !arrow_data_form(args[0], 0)) refuse("a damaged arrow array in a plain-data pickle");
            return;  // what it makes is validated in check_made
        }
        for (const char *f : {"type_for_alias", "py_buffer", "chunked_array"})
            if (is(func, pa.attr(f))) return;  // what they make is validated in check_made
    }
    // pandas value types: dtypes, date offsets, time stamps and spans hold a few fields
    if (PyType_Check(func.ptr()) && contains_text(modules, "pandas")) {
        object pd = item(modules, "pandas");
        for (object base : {pd.attr("api").attr("extensions").attr("ExtensionDtype"),
                            pd.attr("tseries").attr("offsets").attr("BaseOffset"), pd.attr("Timestamp"),
                            pd.attr("Timedelta"), pd.attr("Period"), pd.attr("Interval")})
            if (PyObject_IsSubclass(func.ptr(), base.ptr()) == 1) return;
        // a frame's block manager, from stored blocks and axes
        if (starts_with(to_str(func.attr("__module__")), "pandas.core.internals.")) {
            if (PyObject_IsSubclass(func.ptr(), import("pandas.core.internals.managers").attr("BaseBlockManager").ptr()) == 1)
                check_manager_call(args);
            return;
        }
    }
    // pandas: its unpickle helpers only (classes are made with __new__)
    object where = builtin("getattr")(func, "__module__", none());
    object name = builtin("getattr")(func, "__name__", none());
    if (!PyType_Check(func.ptr()) && is_str(where) && is_str(name) && pandas_module(to_str(where)) &&
        unpickle_helper(to_str(name))) {
        if (to_str(name) == "_unpickle_block") {
            if (n != 3) refuse(DAMAGED_TABLE);
            block_placement(block_values(args[0]), args[1], args[2]);
        }
        return;
    }
    refuse("a plain-data pickle may not call " + describe(func));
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

// The form numpy has pickled a dtype's state in since 2008 (version 3; 4 adds
// metadata): numpy's own reader crashes on some others, so nothing else reaches it.
bool dtype_state_form(handle state) {
    if (!PyTuple_Check(state.ptr()) || (length(state) != 8 && length(state) != 9)) return false;
    auto is_int = [](handle v) { return PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr()); };
    handle version = item(state, 0), endian = item(state, 1), subarray = item(state, 2), names = item(state, 3),
           fields = item(state, 4);
    if (!is_int(version) || to_int64(version) != (length(state) == 8 ? 3 : 4)) return false;
    if (!is_str(endian) || to_str(endian).size() != 1 || std::string("<>|=").find(to_str(endian)) == std::string::npos)
        return false;
    if (!is_none(subarray) && (!PyTuple_Check(subarray.ptr()) || length(subarray) != 2 ||
                               !is_instance(item(subarray, 0), import("numpy").attr("dtype")) ||
                               !PyTuple_Check(item(subarray, 1).ptr())))
        return false;
    if (is_none(names) != is_none(fields)) return false;
    if (!is_none(names)) {
        if (!PyTuple_Check(names.ptr()) || !PyDict_Check(fields.ptr())) return false;
        for (handle n : names)
            if (!is_str(n)) return false;
    }
    for (int i = 5; i < 8; ++i)
        if (!is_int(item(state, i))) return false;
    const int64_t flags = to_int64(item(state, 7));
    if (flags < 0 || flags > 0xff) return false;
    if (length(state) == 8) return true;
    // version 4: metadata, or (metadata, a time type's (unit, count, ...))
    handle extra = item(state, 8);
    if (is_none(extra) || PyDict_Check(extra.ptr())) return true;
    if (!PyTuple_Check(extra.ptr()) || length(extra) != 2) return false;
    handle meta = item(extra, 0), unit = item(extra, 1);
    if (!is_none(meta) && !PyDict_Check(meta.ptr())) return false;
    if (!PyTuple_Check(unit.ptr()) || length(unit) < 2 || length(unit) > 4) return false;
    if (!PyBytes_Check(item(unit, 0).ptr()) && !is_str(item(unit, 0))) return false;
    for (Py_ssize_t i = 1; i < length(unit); ++i)
        if (!is_int(item(unit, i))) return false;
    return true;
}

// numpy takes a dtype's layout from its stored state as it stands: a damaged
// state can give a record type fields beyond its item size (every array of it
// then reads and writes outside its memory) or mark plain numbers as object
// references. A dtype's state is applied to a copy first and kept only when
// numpy, building the same description itself, makes the same layout.
void check_dtype_state(handle dtype, handle state) {
    if (!dtype_state_form(state)) refuse(DAMAGED_DTYPE);
    // a time type's state carries its unit, and only a time type's does
    const std::string kind = to_str(dtype.attr("kind"));
    const bool timed = length(state) == 9 && PyTuple_Check(item(state, 8).ptr());
    if ((kind == "M" || kind == "m") != timed) refuse(DAMAGED_DTYPE);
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
    refuse(DAMAGED_DTYPE);
}

// numpy fills an array of objects from its stored list without holding the list
// to the stored shape: a short list crashes the interpreter. An array's state
// (version, shape, dtype, Fortran order, data) is held to its shape first.
void check_array_state(handle state) {
    if (!PyTuple_Check(state.ptr()) || (length(state) != 4 && length(state) != 5))
        refuse("a damaged array in a plain-data pickle");
    const Py_ssize_t at = length(state) - 4;
    object shape = item(state, at), dtype = item(state, at + 1), data = item(state, at + 3);
    object np = import("numpy");
    const int64_t cells = PyTuple_Check(shape.ptr()) ? array_bytes(shape, np.attr("uint8")) : -1;
    if (!is_instance(dtype, np.attr("dtype")) || cells < 0) refuse("a damaged array in a plain-data pickle");
    if (!truthy(dtype.attr("hasobject"))) return;  // numpy holds stored bytes to the shape itself
    if (!PyList_Check(data.ptr()) || (int64_t)length(data) != cells)
        refuse("a damaged array in a plain-data pickle: its objects do not fill its shape");
}

// pandas' array-backed values (time stamps, durations, periods, categories,
// numpy-backed and text arrays) take their array and dtype from the stored state
// unchecked, and their compiled code reads the array as the dtype says: one
// without an array, or holding codes past its categories, crashes the
// interpreter on first use, and a damaged file can use one while it is still
// being read. So each one is made holding an empty array of its kind, and the
// state a file gives it is checked as soon as it is applied.
bool backed_array_whole(handle obj) {
    object np = import("numpy"), pd = item(import("sys").attr("modules"), "pandas");
    object arr = builtin("getattr")(obj, "_ndarray", none());
    object dtype = builtin("getattr")(obj, "_dtype", none());
    if (!is_instance(arr, np.attr("ndarray")) || is_none(dtype)) return false;
    object adt = arr.attr("dtype");
    const std::string kind = to_str(adt.attr("kind"));
    object arrays = pd.attr("arrays");
    if (is_instance(obj, arrays.attr("DatetimeArray"))) {
        if (kind != "M") return false;
        if (is_instance(dtype, pd.attr("DatetimeTZDtype")))
            return eq(np.attr("dtype")(nb::str(("M8[" + to_str(dtype.attr("unit")) + "]").c_str())), adt);
        return eq(dtype, adt);
    }
    if (is_instance(obj, arrays.attr("TimedeltaArray"))) return kind == "m" && eq(dtype, adt);
    if (is_instance(obj, arrays.attr("PeriodArray")))
        return is_instance(dtype, pd.attr("PeriodDtype")) && eq(adt, np.attr("dtype")("int64"));
    if (is_instance(obj, pd.attr("Categorical"))) {
        if (!is_instance(dtype, pd.attr("CategoricalDtype")) || (kind != "i" && kind != "u")) return false;
        object categories = dtype.attr("categories");
        if (is_none(categories)) return false;
        if (to_int64(arr.attr("size")) == 0) return true;
        return to_int64(arr.attr("min")()) >= -1 && to_int64(arr.attr("max")()) < (int64_t)length(categories);
    }
    if (is_instance(obj, arrays.attr("StringArray")))
        return is_instance(dtype, pd.attr("StringDtype")) && kind == "O";
    if (is_instance(obj, arrays.attr("NumpyExtensionArray")))
        return is_instance(dtype, pd.attr("api").attr("extensions").attr("ExtensionDtype")) &&
               eq(builtin("getattr")(dtype, "numpy_dtype", none()), adt);
    return false;
}

bool is_backed_array(handle made) {
    object modules = import("sys").attr("modules");
    if (!contains_text(modules, "pandas._libs.arrays")) return false;
    return is_instance(made, item(modules, "pandas._libs.arrays").attr("NDArrayBacked"));
}

// A newly made array-backed value: an empty array of its kind until its state comes.
void settle_backed(handle made) {
    if (!is_backed_array(made)) return;
    object np = import("numpy"), pd = item(import("sys").attr("modules"), "pandas");
    object arrays = pd.attr("arrays"), empty = np.attr("empty");
    object state;
    if (is_instance(made, arrays.attr("DatetimeArray"))) {
        state = nb::make_tuple(np.attr("dtype")("M8[ns]"), empty(0, "M8[ns]"));
    } else if (is_instance(made, arrays.attr("TimedeltaArray"))) {
        state = nb::make_tuple(np.attr("dtype")("m8[ns]"), empty(0, "m8[ns]"));
    } else if (is_instance(made, arrays.attr("PeriodArray"))) {
        state = nb::make_tuple(pd.attr("PeriodDtype")("D"), empty(0, "int64"));
    } else if (is_instance(made, pd.attr("Categorical"))) {
        state = nb::make_tuple(pd.attr("CategoricalDtype")(nb::list()), empty(0, "int8"));
    } else if (is_instance(made, arrays.attr("StringArray"))) {
        state = nb::make_tuple(pd.attr("StringDtype")("python"), empty(0, builtin("object")));
    } else if (is_instance(made, arrays.attr("NumpyExtensionArray"))) {
        object plain = empty(0);
        state = nb::make_tuple(arrays.attr("NumpyExtensionArray")(plain).attr("dtype"), plain);
    } else {
        refuse("a plain-data pickle may not make an array of type " + describe(builtin("type")(made)));
    }
    made.attr("__setstate__")(state);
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
                settle_backed(made);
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
        settle_backed(made);
        stack.attr("append")(made);
        return none();
    };
    object load_newobj = make_function(
        "load_newobj", "RestrictedUnpickler.load_newobj", READER, {arg("self")},
        body([make_new](handle self) { return make_new(self, false); }, 1, "RestrictedUnpickler.load_newobj"));
    object load_newobj_ex = make_function(
        "load_newobj_ex", "RestrictedUnpickler.load_newobj_ex", READER, {arg("self")},
        body([make_new](handle self) { return make_new(self, true); }, 1, "RestrictedUnpickler.load_newobj_ex"));

    // BUILD: the state of a numpy dtype or array is checked before it is applied,
    // that of a pandas array-backed value as soon as it is.
    object load_build = make_function(
        "load_build", "RestrictedUnpickler.load_build", READER, {arg("self")},
        body(
            [base](handle self) -> object {
                object stack = self.attr("stack");
                if (length(stack) < 2) refuse("a damaged plain-data pickle");
                object inst = item(stack, -2);
                object np = import("numpy");
                if (is_instance(inst, np.attr("dtype"))) check_dtype_state(inst, item(stack, -1));
                if (is_instance(inst, np.attr("ndarray"))) check_array_state(item(stack, -1));
                object modules = import("sys").attr("modules");
                if (contains_text(modules, "pandas.core.internals.managers") &&
                    is_instance(inst, item(modules, "pandas.core.internals.managers").attr("BaseBlockManager")))
                    check_manager_state(item(stack, -1));
                base.attr("load_build")(self);
                if (is_backed_array(inst) && !backed_array_whole(inst))
                    refuse("a damaged pandas array in a plain-data pickle");
                // pandas' compiled cached properties take an object's _cache for a dict
                object attrs = builtin("getattr")(inst, "__dict__", none());
                object where = builtin("getattr")(builtin("type")(inst), "__module__", none());
                if (is_str(where) && starts_with(to_str(where), "pandas") && PyDict_Check(attrs.ptr()) &&
                    contains_text(attrs, "_cache") && !PyDict_Check(item(attrs, "_cache").ptr()))
                    refuse("a damaged pandas object in a plain-data pickle");
                return none();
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
