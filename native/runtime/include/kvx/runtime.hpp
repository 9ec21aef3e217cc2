// The module runtime: what every korvex_ts_libs extension module is written against.
//
// A module source reads like the module itself:
//
//     KVX_MODULE(chronoseq, "korvex_ts_libs.quill.estimators.utils.chronoseq") {
//         kvx::import_from(m, "multiprocessing", {"cpu_count"});
//         kvx::def(m, "get_max_lookback", {kvx::arg("lookback_win")},
//                  [g = kvx::Globals(m)](kvx::Args &a) -> kvx::object { ... });
//     }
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

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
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

// Make a native callable. `qualname` may contain dots (Class.method).
object make_function(const std::string &name, const std::string &qualname,
                     const std::string &module, std::vector<Param> params, Body body,
                     const char *doc = nullptr);

// Define a module-level function and bind it in the module.
object def(handle module, const char *name, std::vector<Param> params, Body body,
           const char *doc = nullptr);

// ---------------------------------------------------------------------------
// Classes with Python bases

class Class {
public:
    Class(handle module, const char *name, std::vector<object> bases, const char *doc = nullptr);
    // Instance method: the first parameter is `self` and is added here.
    Class &def(const char *name, std::vector<Param> params, Body body, const char *doc = nullptr);
    Class &classmethod(const char *name, std::vector<Param> params, Body body,
                       const char *doc = nullptr);  // first slot is `cls`
    Class &staticmethod(const char *name, std::vector<Param> params, Body body,
                        const char *doc = nullptr);
    Class &property(const char *name, Body getter, Body setter = nullptr,
                    const char *doc = nullptr);  // getter slot 0 = self; setter (self, value)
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

private:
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

// getattr that counts any failure as absent (the error is discarded).
bool has_attr_safe(handle obj, const char *name);
object builtin(const char *name);
bool is_instance(handle obj, handle cls);
bool truthy(handle obj);
// Whole numbers through the index protocol (int, bool, numpy integers); TypeError otherwise.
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
[[noreturn]] void raise_message(const Globals &g, handle kind, const char *message_id,
                                std::vector<object> fill_ins = {});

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
    double *f64() const { return reinterpret_cast<double *>(data); }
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
    PyModuleDef def;
    PyModuleDef_Slot slots[3];
    PyObject *module = nullptr;          // the one module object of the process
    bool executed = false;
    int64_t interpreter_id = -1;
};

PyObject *module_init(ModuleDef &md);
int module_exec(ModuleDef &md, PyObject *module);

}  // namespace kvx
#pragma GCC visibility pop

#define KVX_STR2(x) #x
#define KVX_STR(x) KVX_STR2(x)

#define KVX_MODULE(name, dotted)                                                    \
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
