// The module runtime: what every korvex_ts_libs extension module is written against.
//
// A module source reads like the module itself:
//
//     KVX_MODULE(chronoseq, "korvex_ts_libs.quill.estimators.utils.chronoseq") {
//         Globals g(m);
//         import_from(m, "multiprocessing", {"cpu_count"});
//         def(m, "get_max_lookback", {arg("lookback_win")},
//             [](handle lookback_win) { return get_max_lookback(lookback_win); });
//         Class c(m, "Lagger", {g["BaseEstimator"]}, "Doc.");
//         c.init_storing({arg("lags"), arg("horizon", 1)})
//          .def("fit", {arg("X"), arg_none("y")}, fit);   // object fit(handle self, handle X, handle y)
//         c.finish();
//     }
//
// A body names its arguments in its own parameter list, one per declared
// parameter (a method's first is `self`); the count is checked when the
// function is made. Parameters are `handle` or `object` (a `*args` slot may be
// taken as `nb::tuple`, a `**kwargs` slot as `nb::dict`); a body returns an
// object, a value nanobind can cast, or nothing (None).
//
// - KVX_MODULE gives two-phase (PEP 489) start-up: one module object per
//   process, refused in a second interpreter, version check, idempotent exec,
//   "init <dotted name>" traceback entry and clean removal on a failed body.
// - kvx::def / kvx::Class::def make native callables with real signatures
//   (inspect.signature, __defaults__) that bind as methods.
// - kvx::Class builds a class by calling the metaclass of its Python bases.
// - kvx::Globals reads module globals at call time (tests may patch them).
// - kvx::raise_message raises a catalogued message as the requested kind.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <Python.h>

#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#pragma GCC visibility push(default)
namespace kvx {

namespace nb = nanobind;
using nb::handle;
using nb::object;

// ---------------------------------------------------------------------------
// Errors

// Thrown after a Python error has been set; the call boundary restores it.
using python_error = nb::python_error;

// Raise `kind(text)` as a Python exception (throws).
[[noreturn]] void raise(handle kind, const std::string &text);
[[noreturn]] void raise(handle kind, handle text);
// The kind of a failed check that the library states as an assertion: a class
// that is an AssertionError and also `kind` (ValueError or TypeError), from the
// message catalogue's module, so callers that catch either keep working. Such
// checks run whatever the interpreter's -O setting.
object assertion_kind(handle kind);
// Re-throw the currently set Python error as a C++ exception.
[[noreturn]] void rethrow();

// ---------------------------------------------------------------------------
// Module globals read at call time

class Globals {
public:
    Globals() = default;
    explicit Globals(handle module);
    // Look a name up in the module's namespace now; NameError when missing.
    object operator[](const char *name) const;
    bool has(const char *name) const;
    void set(const char *name, handle value) const;
    handle module() const { return module_; }
    handle dict() const { return dict_; }

private:
    handle module_;
    handle dict_;
};

// ---------------------------------------------------------------------------
// Native callables

struct Param {
    enum Kind { PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };
    std::string name;
    object default_value;  // null handle: required
    Kind kind = PositionalOrKeyword;
};

// Required positional-or-keyword parameter.
Param arg(const char *name);
// Parameter with a default; the default object is made once, here, and shared.
template <typename T> Param arg(const char *name, T &&value) {
    return Param{name, nb::cast(std::forward<T>(value)), Param::PositionalOrKeyword};
}
Param arg_none(const char *name);       // default None
Param arg_empty_list(const char *name); // default: one new list, shared by every call
Param star_args(const char *name = "args");
Param star_kwargs(const char *name = "kwargs");
template <typename T> Param kwonly(const char *name, T &&value) {
    return Param{name, nb::cast(std::forward<T>(value)), Param::KeywordOnly};
}

// Arguments after binding, one slot per declared parameter (a *args slot holds
// a tuple, a **kwargs slot a dict).
class Args {
public:
    object &operator[](size_t i) { return values_[i]; }
    const object &operator[](size_t i) const { return values_[i]; }
    size_t size() const { return values_.size(); }
    std::vector<object> values_;
};

using Body = std::function<object(Args &)>;

namespace detail {

template <typename T> struct callable : callable<decltype(&std::remove_cvref_t<T>::operator())> {};
template <typename C, typename R, typename... A> struct callable<R (C::*)(A...) const> {
    static constexpr size_t arity = sizeof...(A);
    using result = R;
    using args = std::tuple<A...>;
};
template <typename C, typename R, typename... A>
struct callable<R (C::*)(A...)> : callable<R (C::*)(A...) const> {};
template <typename R, typename... A> struct callable<R (*)(A...)> {
    static constexpr size_t arity = sizeof...(A);
    using result = R;
    using args = std::tuple<A...>;
};
template <typename R, typename... A> struct callable<R (&)(A...)> : callable<R (*)(A...)> {};
template <typename R, typename... A> struct callable<R(A...)> : callable<R (*)(A...)> {};

template <typename T> decltype(auto) slot_as(object &slot) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<D, handle> || std::is_same_v<D, object>)
        return (slot);
    else
        return nb::borrow<D>(slot);  // only for *args (tuple) and **kwargs (dict) slots
}

template <typename R> object to_object(R &&r) {
    using D = std::remove_cvref_t<R>;
    if constexpr (std::is_base_of_v<handle, D>)
        return nb::borrow(r);
    else
        return nb::cast(std::forward<R>(r));
}

template <typename F, size_t... I>
object invoke_named(F &f, Args &a, std::index_sequence<I...>) {
    using T = callable<F>;
    if constexpr (std::is_void_v<typename T::result>) {
        f(slot_as<std::tuple_element_t<I, typename T::args>>(a[I])...);
        return nb::none();
    } else {
        return to_object(f(slot_as<std::tuple_element_t<I, typename T::args>>(a[I])...));
    }
}

// The count of parameters a body takes must match the declared parameters.
void check_arity(const std::string &qualname, size_t takes, size_t declared);

}  // namespace detail

// A Body from a callable that takes one argument per declared parameter (or,
// for the few bodies that walk their slots, a callable taking Args&).
template <typename F> Body body(F &&f, size_t n_params, const std::string &qualname) {
    using D = std::remove_cvref_t<F>;
    if constexpr (std::is_invocable_v<D &, Args &>) {
        return Body(std::forward<F>(f));
    } else {
        constexpr size_t N = detail::callable<D>::arity;
        detail::check_arity(qualname, N, n_params);
        return [fn = D(std::forward<F>(f))](Args &a) mutable -> object {
            return detail::invoke_named(fn, a, std::make_index_sequence<N>{});
        };
    }
}

// Make a native callable. `qualname` may contain dots (Class.method).
object make_function(const std::string &name, const std::string &qualname,
                     const std::string &module, std::vector<Param> params, Body body,
                     const char *doc = nullptr);

// Define a module-level function and bind it in the module.
object def_body(handle module, const char *name, std::vector<Param> params, Body body,
                const char *doc = nullptr);
template <typename F>
object def(handle module, const char *name, std::vector<Param> params, F &&fn,
           const char *doc = nullptr) {
    size_t n = params.size();
    return def_body(module, name, std::move(params), body(std::forward<F>(fn), n, name), doc);
}

// ---------------------------------------------------------------------------
// Classes with Python bases

// The class a Class builder makes, for bodies that need it before it exists
// (super(), isinstance): bodies capture the reference, finish() fills it.
class ClassRef {
public:
    explicit ClassRef(std::shared_ptr<object> cls) : cls_(std::move(cls)) {}
    handle get() const { return *cls_; }
    operator handle() const { return *cls_; }

private:
    std::shared_ptr<object> cls_;
};

class Class {
public:
    Class(handle module, const char *name, std::vector<object> bases, const char *doc = nullptr);
    // Instance method: the body's first parameter is `self`, added here.
    template <typename F>
    Class &def(const char *name, std::vector<Param> params, F &&fn, const char *doc = nullptr) {
        params.insert(params.begin(), arg("self"));
        size_t n = params.size();
        return method(name, std::move(params), body(std::forward<F>(fn), n, qual(name)), doc);
    }
    // Class method: the body's first parameter is `cls`.
    template <typename F>
    Class &classmethod(const char *name, std::vector<Param> params, F &&fn,
                       const char *doc = nullptr) {
        params.insert(params.begin(), arg("cls"));
        size_t n = params.size();
        return wrapped("classmethod", name, std::move(params),
                       body(std::forward<F>(fn), n, qual(name)), doc);
    }
    template <typename F>
    Class &staticmethod(const char *name, std::vector<Param> params, F &&fn,
                        const char *doc = nullptr) {
        size_t n = params.size();
        return wrapped("staticmethod", name, std::move(params),
                       body(std::forward<F>(fn), n, qual(name)), doc);
    }
    // Property: getter(self), optional setter(self, value).
    template <typename G>
    Class &property(const char *name, G &&getter, const char *doc = nullptr) {
        return property_body(name, body(std::forward<G>(getter), 1, qual(name)), nullptr, doc);
    }
    template <typename G, typename S>
    Class &property(const char *name, G &&getter, S &&setter, const char *doc = nullptr) {
        return property_body(name, body(std::forward<G>(getter), 1, qual(name)),
                             body(std::forward<S>(setter), 2, qual(name)), doc);
    }
    // __init__ that stores each parameter as the attribute of the same name.
    Class &init_storing(std::vector<Param> params, const char *doc = nullptr);
    // __init__ that passes each parameter by keyword to the base class's __init__.
    Class &init_forwarding(std::vector<Param> params, const char *doc = nullptr);
    // The class being built (valid inside bodies once finish() has run).
    ClassRef ref() const { return ClassRef(cls_); }
    Class &constant(const char *name, handle value);
    // __setstate__ that restores the stored state, then fills the attributes an
    // object stored by an older version lacks with the given values.
    Class &restore_defaults(std::vector<std::pair<const char *, object>> defaults);
    template <typename T>
        requires(!std::is_convertible_v<T, handle>)
    Class &constant(const char *name, T &&value) {
        return constant(name, nb::cast(std::forward<T>(value)));
    }
    // Create the class through the metaclass of its bases and bind it in the module.
    object finish();

    Class &method(const char *name, std::vector<Param> params, Body body, const char *doc);

private:
    std::string qual(const char *name) const { return name_ + "." + name; }
    Class &wrapped(const char *wrapper, const char *name, std::vector<Param> params, Body body,
                   const char *doc);
    Class &property_body(const char *name, Body getter, Body setter, const char *doc);

    handle module_;
    std::string name_, modname_;
    std::vector<object> bases_;
    nb::dict dict_;
    std::shared_ptr<object> cls_ = std::make_shared<object>();  // set by finish()
};

// Explicit super(): super(cls, self).
object super_(handle cls, handle self);

// ---------------------------------------------------------------------------
// Imports, attributes, small helpers

object import(const char *dotted);
// from <dotted> import names... : bind each name in the module.
void import_from(handle module, const char *dotted, std::initializer_list<const char *> names);
// import <dotted> as <as_name>
void import_as(handle module, const char *dotted, const char *as_name);

// a Python int
object py_int(int64_t value);
// hasattr(): only a missing attribute (AttributeError) counts as absent.
bool has_attr(handle obj, const char *name);
// getattr that counts any ordinary failure as absent (the error is discarded).
bool has_attr_safe(handle obj, const char *name);
// isinstance(obj, list)
inline bool is_list(handle obj) { return PyList_Check(obj.ptr()); }
inline bool is_str(handle obj) { return PyUnicode_Check(obj.ptr()); }
// obj[key]
object item(handle obj, handle key);
object item(handle obj, const char *key);
template <typename I>
    requires std::is_integral_v<I>
object item(handle obj, I index) {
    return item(obj, py_int((int64_t)index));
}
// obj[key] = value
void set_item(handle obj, handle key, handle value);
void set_attr(handle obj, const char *name, handle value);
void del_attr(handle obj, const char *name);
// text in container (the `in` operator with a str)
bool contains_text(handle container, const char *text);
// a, b, ... = value, with the interpreter's errors for the wrong count.
std::vector<object> unpack(handle value, size_t n);
template <size_t N> std::array<object, N> unpack(handle value) {
    std::vector<object> got = unpack(value, N);
    std::array<object, N> out;
    for (size_t i = 0; i < N; ++i) out[i] = std::move(got[i]);
    return out;
}

object builtin(const char *name);
bool is_instance(handle obj, handle cls);
bool truthy(handle obj);
// Whole numbers: anything with __index__ (int, bool, numpy integers); a float,
// even 2.0, is a TypeError, as for range() and indexing.
int64_t to_int64(handle obj);
double to_double(handle obj);
bool is_none(handle obj);
bool eq(handle a, handle b);
bool lt(handle a, handle b);
std::string to_str(handle obj);
std::string to_repr(handle obj);
Py_ssize_t length(handle obj);
object none();
object list_of(const std::vector<object> &items);

// Print through builtins.print (so sys.stdout is read at call time).
void print(std::initializer_list<object> items);
object logger(const char *name);

// Catalogued messages: Messages.get_message(*fill_ins, message_id=id), read
// from the module globals at call time, then raise kind(text).
object message(const Globals &g, const char *message_id, std::vector<object> fill_ins = {});
// The same text from the catalogue's own module, for runtime code that has no
// module globals to read it from.
object catalogue_message(const char *message_id, std::vector<object> fill_ins = {});
[[noreturn]] void raise_message(const Globals &g, handle kind, const char *message_id,
                                std::vector<object> fill_ins = {});

// Runs fn inside the context manager `ctx`: fn(entered) with what
// ctx.__enter__() gave, or fn() when it takes nothing. __exit__ runs on the
// way out whatever happens, and an error of fn propagates.
template <typename F> object within(object ctx, F &&fn) {
    object entered = ctx.attr("__enter__")();
    try {
        object r;
        if constexpr (std::is_invocable_v<F &, object>)
            r = fn(entered);
        else
            r = fn();
        ctx.attr("__exit__")(none(), none(), none());
        return r;
    } catch (...) {
        ctx.attr("__exit__")(none(), none(), none());
        throw;
    }
}

// Runs fn(f) on an open file-like object and closes it afterwards, also when
// fn fails.
template <typename F> void closing(object f, F &&fn) {
    try {
        fn(f);
    } catch (...) {
        f.attr("close")();
        throw;
    }
    f.attr("close")();
}

// A new, closed, empty file in the directory of `target` (so renaming it onto
// `target` replaces it in one step), with the permissions a new file gets
// under the process's umask: ".<name>.<random>.part", <name> the target's name
// cut to 200 bytes, so that it fits wherever the target's name does. Returns
// its path.
object temporary_beside(handle target);
void remove_quietly(handle path);  // unlink; a missing file (or None) is fine

// Whether reading the whole of an h5py dataset stays within a multiple of what
// the file stores for it: the bytes its shape and type declare are at most
// 1100 times its stored bytes (more than any deflate ratio) plus 1 MiB. A
// damaged or crafted file may declare a shape its file never held (unwritten
// chunks read as fill values); reading it whole would allocate that much.
bool dataset_fits_file(handle dataset);

// Raises the exception object `err`, chained to `cause` (its __cause__) and
// with errno `code` when they are given (not None).
[[noreturn]] void raise_chained(handle err, handle cause, handle code = handle());

// JSON read from a user's files. parse_json is json.loads of `text` (str, or
// bytes in UTF-8, -16 or -32) with `object_hook` (none: plain dicts), where
// text that is not JSON raises a json.JSONDecodeError (a ValueError) whose
// message names `name` and keeps the decoder's message and position
// (KORVEXTSLIBS1668E: ... : line L column C (char P)); bytes that are no text
// raise a ValueError with the same text and the codec's reason. Text nested
// deeper than the parser goes is its RecursionError, as it is.
object parse_json(handle text, handle name, handle object_hook = handle());
// The JSON value of the file `path`, read whole; errors name `path`.
object load_json(handle path, handle object_hook = handle());
// The same of a bzip2-compressed file: a damaged or truncated stream is the
// decompressor's error kind (OSError, EOFError) with a text that names `path`
// (KORVEXTSLIBS1669E).
object load_json_bz2(handle path, handle object_hook = handle());
// The JSON value of the open file `file` (text or binary), read whole from where
// it stands; errors name `name`.
object read_json(handle file, handle name, handle object_hook = handle());

// Unpickles plain data only: containers, numbers, texts, datetime values, numpy
// arrays and pandas frames, series and indexes. `source` is bytes, a path or a
// binary file object (read whole). A global naming anything else, calls that
// together could allocate more than a multiple of the file, and a damaged or
// truncated file all raise pickle.UnpicklingError; nothing a file names is
// imported or run beyond the plain-data types themselves, and only objects the
// load has just made are given a stored state (never a module, a class or a
// shared object).
object restricted_load(handle source);
// The same, also admitting the classes of `classes`, a dict from "module.name"
// to the class: such an object is made empty and filled from its stored state
// (NEWOBJ, BUILD), as scikit-learn's estimators pickle. A file object is left
// just after the pickle.
object restricted_load(handle source, handle classes);
// The same, with the classes named by their dotted names ("sklearn.decomposition._pca.PCA"),
// imported when the file is read.
object restricted_load(handle source, const std::vector<std::string> &classes);

// Called while a Python error is handled (inside a catch block): a write the
// system refused for want of room (EFBIG: the file size limit, ENOSPC: a full
// disk, EDQUOT: the quota) becomes an OSError with the same errno whose text
// names `target` and the cause (KORVEXTSLIBS1662E), chained to the system's
// error; any other error is thrown on as it is.
[[noreturn]] void rethrow_write_failure(handle target, const nb::python_error &e);

// What an output's path may name, for check_outputs and the writers.
enum class OutputPlace {
    File,             // a file, written whole into a folder that exists
    FileInNewFolder,  // a file in a folder the program makes before it writes the file
    Directory,        // a directory replaced whole (it may hold none of the inputs)
};

// Refuses an output no file may be written to, before anything is written;
// links are never followed (a link standing there is replaced, whatever it
// points at). A device, a FIFO or a socket is refused (NotARegularFileError,
// KORVEXTSLIBS1665E), a folder too unless `place` is Directory (IsAFolderError,
// EISDIR, 1666E), and with `place` File an output whose folder does not exist
// (NoSuchFolderError, ENOENT or ENOTDIR, 1667E). Each error names the output as
// given; each kind, from the message catalogue's module, is a ValueError and the
// fitting OSError.
void check_output_place(handle output, OutputPlace place = OutputPlace::File);

// A new temporary file beside `target` for write_aside, once check_output_place
// admits `target`. When the system refuses to make it, the error names
// `target`: a folder that does not exist (NoSuchFolderError, 1667E), any other
// cause (a full disk, a folder that may not be written) its own kind of
// OSError and errno with the text of KORVEXTSLIBS1662E.
object temporary_for(handle target);

// Puts written temporary files in place: moves are (temporary, target) pairs
// (a None temporary is skipped), renamed in order once every target has been
// checked again just before (so none is put in place when one is refused): a
// device, a FIFO, a socket or a folder standing at a target is never replaced.
// When a check or a rename fails, every temporary not yet renamed is removed,
// and the error names its target as temporary_for's errors do.
void put_in_place(const std::vector<std::pair<handle, handle>> &moves);

// The first half of write_beside, for a program that puts several files in
// place together once all of them are written: fill(path) writes a temporary
// file beside `target` (temporary_for), whose path is returned; the caller puts
// it in place (put_in_place) or removes it (remove_quietly). When fill fails
// the temporary file is removed and a refused write names `target`
// (rethrow_write_failure).
template <typename F> object write_aside(handle target, F &&fill) {
    object tmp = temporary_for(target);
    try {
        fill(tmp);
        return tmp;
    } catch (nb::python_error &e) {
        remove_quietly(tmp);
        rethrow_write_failure(target, e);
    } catch (...) {
        remove_quietly(tmp);
        throw;
    }
}

// Writes `target` whole or not at all: fill(path) writes a temporary file
// beside it, which then replaces `target` (put_in_place: a link standing there
// is replaced, never followed; a device, a FIFO, a socket or a folder never);
// when fill or the rename fails the temporary file is removed, `target` stays
// as it was, and the error names `target`.
template <typename F> void write_beside(handle target, F &&fill) {
    object tmp = write_aside(target, std::forward<F>(fill));
    put_in_place({{tmp, target}});
}

// An HDF5 file's bytes on their way to `path`: a file object for h5py's
// "fileobj" driver that writes with pwrite. It never reports a failed write to
// HDF5 (after one, the library's objects cannot be closed safely, and closing
// the file crashes the process): the first failure is kept, later writes go
// nowhere, and close_hdf5_sink raises the kept OSError once the HDF5 file is
// closed. Reads of bytes never written give zeros.
object hdf5_sink(handle path);
// Closes the sink's file; raises the write failure it kept, if any.
void close_hdf5_sink(handle sink);

// Writes an HDF5 file for `target` as write_aside writes a file: fill(file)
// fills an h5py.File open for writing on a temporary file beside `target`,
// through hdf5_sink. A failed write (a full disk, the file size limit) ends as
// the OSError that names `target`, also when HDF5 or fill failed because of it,
// and the temporary file is removed.
template <typename F> object write_hdf5_aside(handle target, F &&fill) {
    return write_aside(target, [&](handle tmp) {
        object sink = hdf5_sink(tmp);
        try {
            closing(import("h5py").attr("File")(sink, "w"), fill);
        } catch (nb::python_error &) {
            close_hdf5_sink(sink);  // the write failure, when there was one, is the cause
            throw;
        }
        close_hdf5_sink(sink);
    });
}

// Writes `target` as an HDF5 file, whole or not at all (write_hdf5_aside, then
// the rename of write_beside): an existing `target` stays as it was when the
// writing fails.
template <typename F> void write_hdf5_beside(handle target, F &&fill) {
    object tmp = write_hdf5_aside(target, std::forward<F>(fill));
    put_in_place({{tmp, target}});
}

// Outputs that are inputs. The first of `inputs` (paths; None is skipped) that
// writing `output` would destroy: the same file once ".." and links are
// resolved, or the same file on disk; with `holds`, for an output directory
// that is replaced whole, also an input inside it. None when there is none.
object output_clash(handle output, handle inputs, bool holds = false);
// A ValueError naming the first of `outputs` that is (or, for a Directory,
// holds) one of `inputs`, and that input (KORVEXTSLIBS1660E, 1661E); then
// check_output_place of each output.
void check_outputs(handle outputs, handle inputs, OutputPlace place = OutputPlace::File);
// The same for a program: the argument parser's usage line with that text and
// exit status 2 (SystemExit), before anything is written.
void guard_outputs(handle parser, handle outputs, handle inputs,
                   OutputPlace place = OutputPlace::File);

// A program's report of a failed run: "<program>: <Kind>: <text>" on
// sys.stderr, and the exit status 1. Anything that is not an ordinary
// exception (KeyboardInterrupt, SystemExit) is thrown on.
int report_failure(const char *program, const nb::python_error &e);

// Exception kinds
inline handle Exception() { return PyExc_Exception; }
inline handle ValueError() { return PyExc_ValueError; }
inline handle TypeError() { return PyExc_TypeError; }
inline handle RuntimeError() { return PyExc_RuntimeError; }
inline handle AttributeError() { return PyExc_AttributeError; }
inline handle NotImplementedError() { return PyExc_NotImplementedError; }
inline handle IndexError() { return PyExc_IndexError; }

// ---------------------------------------------------------------------------
// Arrays: contiguous views of numpy arrays for the kernels

struct View {
    object owner;  // keeps the viewed array alive
    char *data = nullptr;
    Py_ssize_t itemsize = 0;
    std::vector<Py_ssize_t> shape;
    std::string format;
    Py_ssize_t size() const;
    // The data as doubles; a TypeError unless the array holds native float64.
    double *f64() const;
};

object numpy();
// np.ascontiguousarray(obj, dtype=float64)
object as_f64(handle obj);
// C-contiguous view of a numpy array (made contiguous with a copy when needed).
View view(handle array, bool writable = false);
// New uninitialised float64 array of the given shape, and its view.
std::pair<object, View> empty_f64(std::vector<Py_ssize_t> shape);
std::pair<object, View> empty_like_dtype(std::vector<Py_ssize_t> shape, handle dtype);

// Run `fn` with the interpreter lock released.
template <typename F> void without_gil(F &&fn) {
    nb::gil_scoped_release release;
    fn();
}

// ---------------------------------------------------------------------------
// Module start-up

struct ModuleDef {
    const char *short_name;
    const char *dotted_name;
    void (*body)(handle module);
    // Binds the binding library's state inside the module's own shared object.
    bool (*bind_state)(PyObject *module);
    int (*exec)(PyObject *module);  // forwards to module_exec with this definition
    PyModuleDef def{};
    PyModuleDef_Slot slots[3]{};
    PyObject *module = nullptr;          // the one module object of the process
    bool executed = false;
    int64_t interpreter_id = -1;
};

PyObject *module_init(ModuleDef &md);
int module_exec(ModuleDef &md, PyObject *module);

namespace detail {
// True when `dotted` ends in "." followed by `short_name`.
constexpr bool last_part_is(std::string_view dotted, std::string_view short_name) {
    return dotted.size() > short_name.size() && dotted.ends_with(short_name) &&
           dotted[dotted.size() - short_name.size() - 1] == '.';
}
}  // namespace detail

}  // namespace kvx
#pragma GCC visibility pop

#define KVX_STR2(x) #x
#define KVX_STR(x) KVX_STR2(x)

#define KVX_CAT2(a, b) a##b
#define KVX_CAT(a, b) KVX_CAT2(a, b)

// KVX_MODULE(name, "korvex_ts_libs.<path>.name") { body }
// The dotted name must be the one the module is built under (korvex_module()
// in native/modules.cmake passes it as the macro KVX_MODULE_DOTTED), and
// `name` its last part: the interpreter finds PyInit_<name> in the library of
// that path. (The macro's name is pasted together so that it never appears in
// the modules' shared precompiled header, which a definition on the command
// line would otherwise invalidate.)
#define KVX_MODULE(name, dotted)                                                    \
    static_assert(std::string_view(dotted) ==                                       \
                      std::string_view(KVX_CAT(KVX_MODULE_, DOTTED)),               \
                  "KVX_MODULE: the dotted name differs from the module's "          \
                  "korvex_module() name in native/modules.cmake");                  \
    static_assert(::kvx::detail::last_part_is(dotted, #name),                      \
                  "KVX_MODULE: the short name must be the dotted name's last part"); \
    static void kvx_module_body_##name(::kvx::handle m);                            \
    static bool kvx_module_bind_##name(PyObject *m) {                               \
        return ::nanobind::register_module(m);                                      \
    }                                                                               \
    static int kvx_module_exec_##name(PyObject *m);                                 \
    static ::kvx::ModuleDef kvx_module_def_##name{KVX_STR(name), dotted,             \
                                                  &kvx_module_body_##name,           \
                                                  &kvx_module_bind_##name,           \
                                                  &kvx_module_exec_##name};          \
    static int kvx_module_exec_##name(PyObject *m) {                                \
        return ::kvx::module_exec(kvx_module_def_##name, m);                        \
    }                                                                               \
    extern "C" __attribute__((visibility("default"))) PyObject *PyInit_##name(void) { \
        return ::kvx::module_init(kvx_module_def_##name);                           \
    }                                                                               \
    static void kvx_module_body_##name([[maybe_unused]] ::kvx::handle m)
