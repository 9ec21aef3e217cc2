// Reading pickles that may hold plain data only.
//
// Several stored forms of the system (corpora, alert lists, identifier
// datasets, encoder dictionaries, similarity-index caches, ground truth, older
// parameter files) were pickles. They are read here without running what a
// hostile file could ask for, or letting it change the process:
//
// - the file is read whole first and unpickled from memory, by the pure-Python
//   unpickler, whose memo is a dict: what it builds is bounded by the bytes
//   it was given (the C unpickler sizes its memo by the indices a file names);
// - a global is looked up only when a table of exact names admits it
//   (restricted_pickle_globals.cpp): the builtin containers, datetime values,
//   numpy arrays, dtypes and scalars, and pandas frames, series, indexes,
//   arrays, dtypes, time values and the helpers their pickles call. Anything
//   else is refused before its module is imported; a module is never handed out;
// - REDUCE (and INST/OBJ) may call only those constructors and helpers, each
//   checked: a helper handed a class must be handed the kind it makes, and the
//   calls together may not allocate more than the file could describe;
// - classes are otherwise made empty through __new__ (NEWOBJ) and given their
//   stored state (BUILD), as the types themselves pickle; only an object this
//   load has just made, and nothing else holds, is given a state.
#include "restricted_pickle.hpp"

#include <array>
#include <string_view>

namespace kvx {

using namespace nanobind::literals;
using plain_pickle::refuse;

namespace {

constexpr const char *READER = "korvex_ts_libs._native";

constexpr const char *DAMAGED_TABLE = "a damaged pandas table in a plain-data pickle";
constexpr const char *DAMAGED_DTYPE = "a damaged numpy dtype in a plain-data pickle";


// The text of an error or a name for a refusal: a file's texts may hold lone
// surrogates (escaped here), and an error's text may quote a half-made object
// whose own text fails.
std::string printable(handle obj) {
    try {
        object text = builtin("str")(obj);
        return to_str(text.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8"));
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        return "?";
    }
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The bytes one cell of `dtype` takes: numpy's item size (a subarray type's
// covers its shape; an object cell is one reference). A pandas type counts as
// the numpy type it holds (its subtype or numpy_dtype), else as 8 bytes.
int64_t cell_bytes(handle dtype) {
    object np = import("numpy");
    for (object d : {nb::borrow(dtype), builtin("getattr")(dtype, "subtype", none()),
                     builtin("getattr")(dtype, "numpy_dtype", none())}) {
        if (is_none(d)) continue;
        try {
            return std::max<int64_t>(1, to_int64(np.attr("dtype")(d).attr("itemsize")));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
    }
    return 8;
}

// The number of bytes an array of `shape` and `dtype` takes, or -1 when the
// shape is not a plain tuple of non-negative integers.
int64_t array_bytes(handle shape, handle dtype) {
    object dims = is_instance(shape, builtin("int")) ? object(nb::make_tuple(shape)) : nb::borrow(shape);
    if (!is_instance(dims, builtin("tuple"))) return -1;
    __int128 total = cell_bytes(dtype);
    for (handle d : dims) {
        if (!is_instance(d, builtin("int"))) return -1;
        int64_t n = to_int64(d);
        if (n < 0) return -1;
        total *= n;
        if (total > (__int128)1 << 62) return INT64_MAX;
    }
    return (int64_t)total;
}

// What the constructor calls of one load may still allocate, together: a
// multiple of the file, kept on the unpickler and spent by each call.
struct Budget {
    handle unpickler;
};

void check_alloc(const Budget &b, int64_t want, const char *what) {
    const int64_t left = to_int64(b.unpickler.attr("_kvx_budget"));
    if (want < 0 || want > left)
        refuse(std::string("a plain-data pickle may not ask for a larger ") + what + " than its file could describe");
    b.unpickler.attr("_kvx_budget") = py_int(left - want);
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
    if (depth > 64 || !PyTuple_CheckExact(data.ptr()) || length(data) != 7) return false;
    object pa = item(import("sys").attr("modules"), "pyarrow.lib");
    handle type = item(data, 0), buffers = item(data, 4), children = item(data, 5), dictionary = item(data, 6);
    if (!is_instance(type, pa.attr("DataType"))) return false;
    for (int i = 1; i <= 3; ++i)
        if (!PyLong_Check(item(data, i).ptr())) return false;
    const int64_t n = to_int64(item(data, 1)), nulls = to_int64(item(data, 2)), offset = to_int64(item(data, 3));
    if (n < 0 || offset < 0 || nulls < -1 || nulls > n) return false;
    if (!PyList_CheckExact(buffers.ptr()) || (int64_t)length(buffers) != to_int64(type.attr("num_buffers"))) return false;
    for (handle b : buffers)
        if (!is_none(b) && !is_instance(b, pa.attr("Buffer"))) return false;
    if (!PyList_CheckExact(children.ptr()) || (int64_t)length(children) != to_int64(type.attr("num_fields"))) return false;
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
    if (args.size() < 2 || (!PyTuple_CheckExact(args[0].ptr()) && !PyList_CheckExact(args[0].ptr())) ||
        (!PyList_CheckExact(args[1].ptr()) && !PyTuple_CheckExact(args[1].ptr())))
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

// BUILD of a manager: the state pandas has pickled since 0.14.1, (axes,
// values, items, {"0.14.1": {"axes": [...], "blocks": [{"values", "mgr_locs"}, ...]}}),
// in exactly the built-in types pandas writes: pandas only asks its parts for
// keys and items, which other objects (a series indexed by "0.14.1") answer too.
void check_manager_state(handle state) {
    auto exact_dict_with = [](handle d, std::initializer_list<const char *> keys) {
        if (!PyDict_CheckExact(d.ptr())) return false;
        for (const char *k : keys)
            if (!contains_text(d, k)) return false;
        return true;
    };
    auto exact_sequence = [](handle v) { return PyList_CheckExact(v.ptr()) || PyTuple_CheckExact(v.ptr()); };
    if (!PyTuple_CheckExact(state.ptr()) || length(state) < 4 || !exact_dict_with(item(state, 3), {"0.14.1"}))
        refuse(DAMAGED_TABLE);
    object s = item(item(state, 3), "0.14.1");
    if (!exact_dict_with(s, {"axes", "blocks"})) refuse(DAMAGED_TABLE);
    object axes = item(s, "axes"), stored = item(s, "blocks");
    if (!exact_sequence(axes) || !exact_sequence(stored)) refuse(DAMAGED_TABLE);
    const int64_t ndim = (int64_t)length(axes);
    if (ndim != 1 && ndim != 2) refuse(DAMAGED_TABLE);
    std::vector<std::pair<object, object>> blocks;
    for (handle b : stored) {
        if (!exact_dict_with(b, {"values", "mgr_locs"})) refuse(DAMAGED_TABLE);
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

// An attribute of a module already imported, or None (a pandas helper is only
// ever called after find_class imported its module).
object loaded(const char *mod, const char *name) {
    object modules = import("sys").attr("modules");
    if (!contains_text(modules, mod)) return none();
    return builtin("getattr")(item(modules, mod), name, none());
}

// A helper handed a class makes an object of it: it must be handed `base` or
// a class derived from it.
void expect_class(handle cls, handle base, const char *what) {
    if (!PyType_Check(cls.ptr()) || PyObject_IsSubclass(cls.ptr(), base.ptr()) != 1)
        refuse(std::string("a plain-data pickle may make only ") + what + " here; it names " + describe(cls));
}

// pandas' index helpers (class, arguments): `cls.__new__(cls, **d)` or the
// class's own constructor from stored values. A dtype given converts the
// stored values: its cells are held to the budget.
void check_index_call(const Budget &b, nb::tuple args, const char *index_class) {
    if (args.size() != 2 || !PyDict_CheckExact(args[1].ptr())) refuse("a damaged pandas index in a plain-data pickle");
    object pd = item(import("sys").attr("modules"), "pandas");
    expect_class(args[0], pd.attr(index_class), "a pandas index");
    handle d = args[1];
    if (!contains_text(d, "dtype")) return;
    int64_t cells = 1;
    for (const char *values : {"data", "left", "right"})
        if (contains_text(d, values) && has_attr(item(d, values), "__len__"))
            cells = std::max<int64_t>(cells, (int64_t)length(item(d, values)));
    check_alloc(b, (int64_t)std::min<__int128>((__int128)cells * cell_bytes(item(d, "dtype")), INT64_MAX), "index");
}

// The array-backed values __pyx_unpickle_NDArrayBacked may make.
bool backed_kind(handle cls) {
    object pd = item(import("sys").attr("modules"), "pandas");
    object arrays = pd.attr("arrays");
    for (object kind : {arrays.attr("DatetimeArray"), arrays.attr("TimedeltaArray"), arrays.attr("PeriodArray"),
                        pd.attr("Categorical"), arrays.attr("StringArray"), arrays.attr("NumpyExtensionArray")})
        if (PyType_Check(cls.ptr()) && PyObject_IsSubclass(cls.ptr(), kind.ptr()) == 1) return true;
    return false;
}

// REDUCE of a pandas class or helper: true when it is one a plain-data pickle
// may call (checked), false when it is no pandas call at all.
bool check_pandas_call(const Budget &b, handle func, nb::tuple args) {
    auto is = [](handle a, handle c) { return a.ptr() == c.ptr(); };
    object pd = item(import("sys").attr("modules"), "pandas");
    if (PyType_Check(func.ptr())) {
        // value types: dtypes, date offsets, time stamps and spans hold a few fields;
        // pandas reads a time zone named "dateutil/<path>" from that path
        for (object base : {pd.attr("api").attr("extensions").attr("ExtensionDtype"),
                            pd.attr("tseries").attr("offsets").attr("BaseOffset"), pd.attr("Timestamp"),
                            pd.attr("Timedelta"), pd.attr("Period"), pd.attr("Interval")})
            if (PyObject_IsSubclass(func.ptr(), base.ptr()) == 1) {
                for (handle a : args)
                    if (is_str(a) && starts_with(to_str(a), "dateutil/"))
                        refuse("a plain-data pickle names time zones by key only; it names a file: " + printable(a));
                return true;
            }
        // a frame's block manager, from stored blocks and axes
        object managers = loaded("pandas.core.internals.managers", "BaseBlockManager");
        if (!is_none(managers) && PyObject_IsSubclass(func.ptr(), managers.ptr()) == 1) {
            check_manager_call(args);
            return true;
        }
        return false;
    }
    struct Helper {
        const char *mod, *name, *index_class;
    };
    static const Helper index_helpers[] = {
        {"pandas.core.indexes.base", "_new_Index", "Index"},
        {"pandas.core.indexes.datetimes", "_new_DatetimeIndex", "DatetimeIndex"},
        {"pandas.core.indexes.timedeltas", "_new_TimedeltaIndex", "TimedeltaIndex"},
        {"pandas.core.indexes.interval", "_new_IntervalIndex", "IntervalIndex"},
    };
    for (const Helper &h : index_helpers)
        if (is(func, loaded(h.mod, h.name))) {
            check_index_call(b, args, h.index_class);
            return true;
        }
    if (is(func, loaded("pandas._libs.internals", "_unpickle_block"))) {
        if (args.size() != 3) refuse(DAMAGED_TABLE);
        block_placement(block_values(args[0]), args[1], args[2]);
        return true;
    }
    // (class, checksum[, state]): an array-backed value, made empty, then given its state
    if (is(func, loaded("pandas._libs.arrays", "__pyx_unpickle_NDArrayBacked"))) {
        if (args.size() < 2) refuse("a damaged pandas array in a plain-data pickle");
        if (!backed_kind(args[0]))
            refuse("a plain-data pickle may make only pandas' time, period, category, text and numpy-backed "
                   "arrays here; it names " + describe(args[0]));
        return true;
    }
    // scalars from stored numbers: NaT, a duration, a time stamp (pandas checks their fields)
    for (auto [mod, name] : {std::pair{"pandas._libs.tslibs.nattype", "_nat_unpickle"},
                             std::pair{"pandas._libs.tslibs.timedeltas", "_timedelta_unpickle"},
                             std::pair{"pandas._libs.tslibs.timestamps", "_unpickle_timestamp"}})
        if (is(func, loaded(mod, name))) return true;
    return false;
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
        // a copy: the same stored list copied many times over is many lists
        if (n == 1) check_alloc(b, 16 * (int64_t)length(args[0]), "container");
        return;
    }
    // bytes(text, "latin-1") and str(bytes, "latin-1") as the pickler writes them:
    // any other codec would be looked up (and imported) by a name the file picks,
    // and a decompressing one could grow a few bytes into gigabytes
    const bool named_codec = n >= 2 && (is(func, b_mod.attr("bytearray")) || is(func, b_mod.attr("bytes")) ||
                                        is(func, b_mod.attr("str")));
    if (named_codec) {
        const std::string enc = PyUnicode_Check(args[1].ptr()) ? printable(args[1]) : std::string();
        if (n > 3 || (enc != "latin1" && enc != "latin-1" && enc != "iso-8859-1" && enc != "ascii" &&
                      enc != "utf-8" && enc != "utf8"))
            refuse("a plain-data pickle converts between bytes and texts as latin-1, ASCII or UTF-8 only");
    }
    if (is(func, b_mod.attr("bytearray")) || is(func, b_mod.attr("bytes"))) {
        if (n >= 1 && !PyBytes_Check(args[0].ptr()) && !PyUnicode_Check(args[0].ptr()) && !PyList_Check(args[0].ptr()))
            refuse("a plain-data pickle builds bytes from stored bytes only");
        if (n >= 1) check_alloc(b, 4 * (int64_t)length(args[0]), "bytes");
        return;
    }
    if (is(func, b_mod.attr("str")) || is(func, b_mod.attr("int")) || is(func, b_mod.attr("float")) ||
        is(func, b_mod.attr("bool")) || is(func, b_mod.attr("complex")) || is(func, b_mod.attr("slice"))) {
        for (size_t i = 0; i < n; ++i) {
            if (!PyUnicode_Check(args[i].ptr()) && !PyLong_Check(args[i].ptr()) && !PyFloat_Check(args[i].ptr()) &&
                !PyBytes_Check(args[i].ptr()) && !is_none(args[i]) && !PyComplex_Check(args[i].ptr()))
                refuse("a plain-data pickle builds numbers and texts from stored values only");
            if (PyUnicode_Check(args[i].ptr()) || PyBytes_Check(args[i].ptr()))
                check_alloc(b, 4 * (int64_t)length(args[i]), "text");
        }
        return;
    }
    if (is(func, import("collections").attr("defaultdict"))) {
        if (n >= 1 && !is_none(args[0]) && !is(args[0], b_mod.attr("list")) && !is(args[0], b_mod.attr("dict")) &&
            !is(args[0], b_mod.attr("set")) && !is(args[0], b_mod.attr("int")) && !is(args[0], b_mod.attr("float")) &&
            !is(args[0], b_mod.attr("str")))
            refuse("a plain-data pickle's defaultdict may make only plain containers and numbers");
        if (n > 1 && !materialised(args[1])) refuse("a plain-data pickle builds containers from stored items only");
        if (n > 1) check_alloc(b, 16 * (int64_t)length(args[1]), "container");
        return;
    }
    if (is(func, import("_codecs").attr("encode"))) {
        if (n != 2 || !PyUnicode_Check(args[0].ptr()) || !PyUnicode_Check(args[1].ptr()))
            refuse("a plain-data pickle encodes stored texts only");
        std::string enc = printable(args[1]);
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
    if (is(func, core.attr("_reconstruct"))) {  // (array class, shape, dtype): an array of that shape
        if (n != 3) refuse("a damaged array in a plain-data pickle");
        expect_class(args[0], np.attr("ndarray"), "an array");
        check_alloc(b, array_bytes(args[1], args[2]), "array");
        return;
    }
    // (dtype[, stored bytes or object]): a value of the dtype's item size, which
    // numpy fills with zeros when no bytes are given: charged like an array
    if (is(func, core.attr("scalar"))) {
        if (n < 1 || n > 2 || !is_instance(args[0], np.attr("dtype"))) refuse("a damaged numpy scalar in a plain-data pickle");
        // a scalar holding objects is made from its stored object only: numpy
        // fills one of an object subarray or record type from nothing
        if (truthy(args[0].attr("hasobject")) &&
            (n != 2 || to_str(args[0].attr("kind")) != "O" || !is_none(args[0].attr("subdtype")) ||
             !is_none(args[0].attr("names"))))
            refuse("a damaged numpy scalar in a plain-data pickle");
        check_alloc(b, cell_bytes(args[0]), "scalar");
        return;
    }
    if (is(func, import("numpy._core.numeric").attr("_frombuffer"))) return;  // bounded by its buffer
    // (class, object, state): object.__new__(class), filled by BUILD
    if (is(func, import("copyreg").attr("_reconstructor"))) {
        if (n != 3 || !PyType_Check(args[0].ptr()) || !is(args[1], b_mod.attr("object")))
            refuse("a plain-data pickle may make an object through copyreg only as object.__new__(class)");
        return;
    }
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
    if (contains_text(modules, "pandas") && check_pandas_call(b, func, args)) return;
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
                refuse("a damaged arrow array in a plain-data pickle: " + printable(nb::borrow(e.value())));
            }
            // an array of nulls has a length and no buffers: converted, it fills that length
            check_alloc(b, 8 * (int64_t)std::min<int64_t>(to_int64(builtin("len")(made)), INT64_MAX / 8), "array");
        }
    }
    if (!contains_text(modules, "pandas")) return;
    if (is_instance(made, item(modules, "pandas").attr("Index"))) check_alloc(b, 8 * (int64_t)length(made), "index");
}

// The form numpy has pickled a dtype's state in since 2008 (version 3; 4 adds
// metadata): numpy's own reader crashes on some others, so nothing else reaches it.
bool dtype_state_form(handle state) {
    if (!PyTuple_CheckExact(state.ptr()) || (length(state) != 8 && length(state) != 9)) return false;
    auto is_int = [](handle v) { return PyLong_CheckExact(v.ptr()); };
    handle version = item(state, 0), endian = item(state, 1), subarray = item(state, 2), names = item(state, 3),
           fields = item(state, 4);
    if (!is_int(version) || to_int64(version) != (length(state) == 8 ? 3 : 4)) return false;
    if (!is_str(endian) || to_str(endian).size() != 1 || std::string("<>|=").find(to_str(endian)) == std::string::npos)
        return false;
    if (!is_none(subarray) && (!PyTuple_CheckExact(subarray.ptr()) || length(subarray) != 2 ||
                               !is_instance(item(subarray, 0), import("numpy").attr("dtype")) ||
                               !PyTuple_CheckExact(item(subarray, 1).ptr())))
        return false;
    if (is_none(names) != is_none(fields)) return false;
    if (!is_none(names)) {
        if (!PyTuple_CheckExact(names.ptr()) || !PyDict_CheckExact(fields.ptr())) return false;
        for (handle n : names)
            if (!is_str(n) || PyDict_Contains(fields.ptr(), n.ptr()) != 1) return false;
        // each field (and title) a dtype at an offset, as numpy writes them
        object dtype_class = import("numpy").attr("dtype");
        for (handle f : nb::borrow<nb::dict>(fields).values()) {
            if (!PyTuple_CheckExact(f.ptr()) || (length(f) != 2 && length(f) != 3) ||
                !is_instance(item(f, 0), dtype_class) || !is_int(item(f, 1)) || to_int64(item(f, 1)) < 0)
                return false;
        }
    }
    for (int i = 5; i < 8; ++i)
        if (!is_int(item(state, i))) return false;
    const int64_t flags = to_int64(item(state, 7));
    if (flags < 0 || flags > 0xff) return false;
    if (length(state) == 8) return true;
    // version 4: metadata, or (metadata, a time type's (unit, count, ...))
    handle extra = item(state, 8);
    if (is_none(extra) || PyDict_CheckExact(extra.ptr())) return true;
    if (!PyTuple_CheckExact(extra.ptr()) || length(extra) != 2) return false;
    handle meta = item(extra, 0), unit = item(extra, 1);
    if (!is_none(meta) && !PyDict_CheckExact(meta.ptr())) return false;
    if (!PyTuple_CheckExact(unit.ptr()) || length(unit) < 2 || length(unit) > 4) return false;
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
    const bool timed = length(state) == 9 && PyTuple_CheckExact(item(state, 8).ptr());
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
// (version, shape, dtype, Fortran order, data) is held to its shape first, and
// what the shape takes to the budget.
void check_array_state(const Budget &b, handle state) {
    if (!PyTuple_CheckExact(state.ptr()) || (length(state) != 4 && length(state) != 5))
        refuse("a damaged array in a plain-data pickle");
    const Py_ssize_t at = length(state) - 4;
    object shape = item(state, at), dtype = item(state, at + 1), data = item(state, at + 3);
    object np = import("numpy");
    const int64_t cells = PyTuple_CheckExact(shape.ptr()) ? array_bytes(shape, np.attr("uint8")) : -1;
    if (!is_instance(dtype, np.attr("dtype")) || cells < 0) refuse("a damaged array in a plain-data pickle");
    // stored bytes must fill the array; stored objects are one per cell, and a
    // cell of a subarray type holds many
    check_alloc(b, array_bytes(shape, dtype), "array");
    if (!truthy(dtype.attr("hasobject"))) return;  // numpy holds stored bytes to the shape itself
    if (!PyList_CheckExact(data.ptr()) || (int64_t)length(data) != cells)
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
    // time values sit in a table's blocks as two dimensions; the others have one
    const int64_t ndim = to_int64(arr.attr("ndim"));
    const bool timed = is_instance(obj, pd.attr("arrays").attr("DatetimeArray")) ||
                       is_instance(obj, pd.attr("arrays").attr("TimedeltaArray")) ||
                       is_instance(obj, pd.attr("arrays").attr("PeriodArray"));
    if (ndim < 1 || ndim > (timed ? 2 : 1)) return false;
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
void check_new(const Budget &b, handle cls, nb::tuple args, nb::dict kwargs) {
    if (!PyType_Check(cls.ptr())) refuse("a damaged object in a plain-data pickle");
    object b_mod = import("builtins");
    for (const char *t : {"list", "tuple", "set", "frozenset", "dict", "bytes", "bytearray", "str", "int",
                          "float", "bool", "complex"}) {
        object base = b_mod.attr(t);
        if (PyObject_IsSubclass(cls.ptr(), base.ptr()) == 1) {
            if (kwargs.size()) refuse("a damaged object in a plain-data pickle");
            check_reduce(b, base, args);
            return;
        }
    }
    object np = import("numpy");
    if (PyObject_IsSubclass(cls.ptr(), np.attr("ndarray").ptr()) == 1) {
        // ndarray.__new__(cls, shape, dtype=float, buffer=None, offset=0, strides=None, order=None)
        if (args.size() == 0 && kwargs.size() == 0) return;  // numpy refuses it itself
        object shape = args.size() > 0 ? object(args[0]) : kwargs.contains("shape") ? object(kwargs["shape"]) : none();
        object dtype = args.size() > 1   ? object(args[1])
                       : kwargs.contains("dtype") ? object(kwargs["dtype"])
                                                  : np.attr("float64");
        check_alloc(b, is_none(shape) ? -1 : array_bytes(shape, dtype), "array");
        return;
    }
    // a pandas class is made empty and given its stored state by BUILD; its
    // __new__ is often its constructor, which would convert what it is given
    object where = builtin("getattr")(cls, "__module__", none());
    if (is_str(where) && starts_with(to_str(where), "pandas") && (args.size() || length(kwargs)))
        refuse("a plain-data pickle makes a pandas object empty and then gives it its stored state; "
               "it passes arguments to " + describe(cls));
}

// What REDUCE, NEWOBJ and INST/OBJ made (measuring `measure`) may take a
// stored state (BUILD) when no one else held it when it was made (one
// reference, the caller's): a cached or shared object (a numpy builtin dtype, a
// time zone from its cache, NaT) never takes a stored state.
object call_checked(handle self, handle func, nb::tuple args, plain_pickle::Measure measure) {
    Budget b{self};
    check_reduce(b, func, args);
    object made = func(*args);
    const bool fresh = Py_REFCNT(made.ptr()) == 1;
    check_made(b, made);
    settle_backed(made);
    plain_pickle::made(self, made, measure, fresh);
    return made;
}

object new_checked(handle self, handle cls, nb::tuple args, nb::dict kwargs, plain_pickle::Measure measure) {
    Budget b{self};
    check_new(b, cls, args, kwargs);
    object made = cls.attr("__new__")(cls, *args, **kwargs);
    const bool fresh = Py_REFCNT(made.ptr()) == 1;
    check_made(b, made);
    settle_backed(made);
    plain_pickle::made(self, made, measure, fresh);
    return made;
}

// A function or method of any kind (Python, builtin, bound, compiled), told by
// its type (a half-made pandas object answers attribute lookups by recursing):
// values that are merely callable (a weekday of a date offset) may take a state.
bool routine(handle obj) {
    handle kind = (PyObject *)Py_TYPE(obj.ptr());
    return PyFunction_Check(obj.ptr()) || PyCFunction_Check(obj.ptr()) || PyMethod_Check(obj.ptr()) ||
           has_attr(kind, "__code__") || has_attr(kind, "__func__");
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
                std::string mod = printable(item(mapped_pair, 0)), nm = printable(item(mapped_pair, 1));
                mod = printable(compat.attr("IMPORT_MAPPING").attr("get")(nb::str(mod.c_str()), nb::str(mod.c_str())));
                object obj = plain_pickle::admitted_global(mod, nm);
                if (obj.is_valid()) return obj;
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
                if (!PyTuple_CheckExact(args.ptr())) refuse("a damaged call in a plain-data pickle");
                const plain_pickle::Measure measure = plain_pickle::made_of(self, {args});
                set_item(stack, py_int(-1), call_checked(self, func, nb::borrow<nb::tuple>(args), measure));
                return none();
            },
            1, "RestrictedUnpickler.load_reduce"));

    // NEWOBJ (cls, args) and NEWOBJ_EX (cls, args, kwargs): cls.__new__(cls, *args, **kwargs)
    auto make_new = [](handle self, bool with_kwargs) -> object {
        object stack = self.attr("stack");
        object kwargs = with_kwargs ? object(stack.attr("pop")()) : object(nb::dict());
        object args = stack.attr("pop")();
        object cls = stack.attr("pop")();
        if (!PyTuple_CheckExact(args.ptr()) || !PyDict_CheckExact(kwargs.ptr()))
            refuse("a damaged object in a plain-data pickle");
        const plain_pickle::Measure measure = plain_pickle::made_of(self, {args, kwargs});
        stack.attr("append")(
            new_checked(self, cls, nb::borrow<nb::tuple>(args), nb::borrow<nb::dict>(kwargs), measure));
        return none();
    };
    object load_newobj = make_function(
        "load_newobj", "RestrictedUnpickler.load_newobj", READER, {arg("self")},
        body([make_new](handle self) { return make_new(self, false); }, 1, "RestrictedUnpickler.load_newobj"));
    object load_newobj_ex = make_function(
        "load_newobj_ex", "RestrictedUnpickler.load_newobj_ex", READER, {arg("self")},
        body([make_new](handle self) { return make_new(self, true); }, 1, "RestrictedUnpickler.load_newobj_ex"));

    // INST and OBJ (the instances of protocols 0 and 1): klass(*args), or
    // klass.__new__(klass) without arguments, checked as REDUCE and NEWOBJ are.
    object instantiate = make_function(
        "_instantiate", "RestrictedUnpickler._instantiate", READER, {arg("self"), arg("klass"), arg("args")},
        body(
            [](handle self, handle klass, handle args) -> object {
                if (!PyList_Check(args.ptr())) refuse("a damaged object in a plain-data pickle");
                const plain_pickle::Measure measure = plain_pickle::made_of_items(self, args);
                nb::tuple call_args = nb::borrow<nb::tuple>(builtin("tuple")(args));
                const bool plain_new = call_args.size() == 0 && PyType_Check(klass.ptr()) &&
                                       !has_attr(klass, "__getinitargs__");
                self.attr("append")(plain_new ? new_checked(self, klass, call_args, nb::dict(), measure)
                                              : call_checked(self, klass, call_args, measure));
                return none();
            },
            3, "RestrictedUnpickler._instantiate"));

    // BUILD: only an object this load made, and no one else held, takes a state
    // (never a module, a class or a function); the state of a numpy dtype or
    // array is checked before it is applied, that of a pandas array-backed
    // value as soon as it is.
    object load_build = make_function(
        "load_build", "RestrictedUnpickler.load_build", READER, {arg("self")},
        body(
            [base](handle self) -> object {
                object stack = self.attr("stack");
                if (length(stack) < 2) refuse("a damaged plain-data pickle");
                object inst = item(stack, -2);
                const plain_pickle::Measure measure = plain_pickle::made_of(self, {item(stack, -1)});
                if (!plain_pickle::take_state(self, inst) || PyType_Check(inst.ptr()) || PyModule_Check(inst.ptr()) ||
                    routine(inst))
                    refuse("a plain-data pickle gives a stored state only to an object it has just made; it gives "
                           "one to " + describe(inst));
                object np = import("numpy");
                if (is_instance(inst, np.attr("dtype"))) check_dtype_state(inst, item(stack, -1));
                if (is_instance(inst, np.attr("ndarray")))
                    check_array_state(Budget{self}, item(stack, -1));
                object modules = import("sys").attr("modules");
                if (contains_text(modules, "pandas.core.internals.managers") &&
                    is_instance(inst, item(modules, "pandas.core.internals.managers").attr("BaseBlockManager")))
                    check_manager_state(item(stack, -1));
                base.attr("load_build")(self);
                plain_pickle::state_given(self, inst, measure);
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
    plain_pickle::add_nesting_opcodes(dispatch);
    nb::dict ns;
    ns["__module__"] = nb::str(READER);
    ns["__doc__"] = nb::str("Unpickler of plain data: containers, numbers, texts, numpy arrays, pandas frames.");
    ns["find_class"] = find_class;
    ns["load_reduce"] = load_reduce;
    ns["_instantiate"] = instantiate;
    ns["dispatch"] = dispatch;
    object made = builtin("type")("RestrictedUnpickler", nb::make_tuple(base), ns);
    cls = made.release().ptr();
    return nb::borrow(cls);
}

}  // namespace

namespace plain_pickle {

void refuse(const std::string &text) { raise(import("pickle").attr("UnpicklingError"), text); }

}  // namespace plain_pickle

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
    // The constructor calls of one load may allocate, together, what the file
    // could hold many times over, never more: a 29-byte file cannot ask for
    // gigabytes, nor a small one for the same megabyte many times.
    const int64_t budget = 64 * (int64_t)length(data) + (1 << 20);
    u.attr("_kvx_budget") = py_int(budget);
    u.attr("_kvx_classes") = nb::borrow(classes);
    u.attr("_kvx_record") = plain_pickle::new_record(budget);  // depths, and who may take a state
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
        refuse("not a readable pickle (" + printable(builtin("type")(err).attr("__name__")) + ": " + printable(err) + ")");
    }
}

}  // namespace kvx
