// The native callable type: a C++ body behind a Python-visible signature.
//
// It binds as a method (descriptor, METHOD_DESCRIPTOR fast path), carries
// __name__, __qualname__, __module__, __doc__, __defaults__, __kwdefaults__,
// a real __signature__ built on first use, and a __dict__ for callers that
// tag functions. Pickle refers to it by qualified name.
#include "kvx/runtime.hpp"

#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>

namespace kvx {

namespace {

// Instances are allocated by PyObject_GC_New, which runs no C++ constructors, so every C++
// container is held through a raw pointer. These are created in make_function and deleted in
// dealloc. The Python-visible fields hold one strong reference each, or null.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // Null until the generic __dict__ getter (tp_dictoffset points here) creates it on first use.
    PyObject *dict;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *signature;
    std::vector<Param> *params;
    // One entry per element of params, at the same index, each a reference returned by
    // PyUnicode_InternFromString. bind compares keyword names against these by pointer first.
    std::vector<PyObject *> *interned;  // parameter names, interned
    Body *body;
    // Counts Param::PositionalOrKeyword entries only; bind uses it to decide when further
    // positional arguments spill into *args.
    Py_ssize_t n_positional;  // positional-or-keyword parameters
    Py_ssize_t var_pos;       // index of *args or -1
    Py_ssize_t var_kw;        // index of **kwargs or -1
};

// Sets a TypeError reading "name() what" and returns nullptr; callers in bind ignore the result
// and return false.
PyObject *type_error(FunctionObject *f, const std::string &what) {
    PyErr_Format(PyExc_TypeError, "%U() %s", f->name, what.c_str());
    return nullptr;
}

// Bind positional and keyword arguments to the declared parameters.
bool bind(FunctionObject *f, PyObject *const *args, size_t nargsf, PyObject *kwnames,
          Args &out) {
    // Each slot of out.values_ starts as an invalid object, meaning "not bound yet"; duplicate
    // detection and default filling both rely on that state.
    const auto &params = *f->params;
    const auto &names = *f->interned;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    out.values_.assign(params.size(), object());

    std::vector<PyObject *> extra;
    Py_ssize_t pos_slot = 0;
    // Positional arguments fill PositionalOrKeyword slots in declaration order, skipping other
    // kinds. For params [x, y, *rest] and f(1, 2, 3, 4), 1 and 2 go to x and y, while 3 and 4
    // collect in extra.
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        // Skip to the next positional-or-keyword parameter.
        while (pos_slot < (Py_ssize_t)params.size() &&
               params[pos_slot].kind != Param::PositionalOrKeyword)
            ++pos_slot;
        if (i < f->n_positional && pos_slot < (Py_ssize_t)params.size()) {
            out.values_[pos_slot] = nb::borrow(args[i]);
            ++pos_slot;
        } else if (f->var_pos >= 0) {
            extra.push_back(args[i]);
        } else {
            // With n_positional 1 and three arguments, the message reads "takes 1 positional
            // argument but 3 were given".
            type_error(f, "takes " + std::to_string(f->n_positional) +
                              " positional argument" + (f->n_positional == 1 ? "" : "s") +
                              " but " + std::to_string(nargs) + " were given");
            return false;
        }
    }
    // The tuple is built even when extra is empty, so a *args parameter is always bound, possibly
    // to ().
    if (f->var_pos >= 0) {
        PyObject *t = PyTuple_New((Py_ssize_t)extra.size());
        if (!t) return false;
        for (size_t i = 0; i < extra.size(); ++i) {
            // PyTuple_SET_ITEM steals a reference, and extra holds borrowed pointers from args, so
            // each item is increfed first.
            Py_INCREF(extra[i]);
            PyTuple_SET_ITEM(t, (Py_ssize_t)i, extra[i]);
        }
        out.values_[f->var_pos] = nb::steal(t);
    }
    nb::dict kw_extra;
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            // Vectorcall places keyword values right after the positional ones in the same array.
            PyObject *value = args[nargs + k];
            Py_ssize_t found = -1;
            // First pass: identity against the interned names, which matches whenever the caller's
            // key is the same interned string. *args and **kwargs names are skipped, so they
            // cannot be bound by keyword.
            for (size_t p = 0; p < params.size(); ++p) {
                if (params[p].kind == Param::VarPositional || params[p].kind == Param::VarKeyword)
                    continue;
                if (names[p] == key) { found = (Py_ssize_t)p; break; }
            }
            if (found < 0) {
                // Second pass, only after an identity miss: compares by value, for keys that are
                // equal strings but not the interned objects.
                for (size_t p = 0; p < params.size(); ++p) {
                    if (params[p].kind == Param::VarPositional ||
                        params[p].kind == Param::VarKeyword)
                        continue;
                    int r = PyUnicode_Compare(names[p], key);
                    // PyUnicode_Compare returns -1 both for "less" and on error, so the error
                    // indicator tells them apart.
                    if (r == -1 && PyErr_Occurred()) return false;
                    if (r == 0) { found = (Py_ssize_t)p; break; }
                }
            }
            if (found >= 0) {
                // The slot may already hold a positional argument or an earlier keyword, as in
                // f(1, x=2) for parameter x.
                if (out.values_[found].is_valid()) {
                    type_error(f, "got multiple values for argument '" +
                                      std::string(PyUnicode_AsUTF8(key)) + "'");
                    return false;
                }
                out.values_[found] = nb::borrow(value);
            } else if (f->var_kw >= 0) {
                kw_extra[key] = nb::borrow(value);
            } else {
                type_error(f, "got an unexpected keyword argument '" +
                                  std::string(PyUnicode_AsUTF8(key)) + "'");
                return false;
            }
        }
    }
    // Assigned even when empty, so a **kwargs parameter is always a dict.
    if (f->var_kw >= 0) out.values_[f->var_kw] = kw_extra;
    // The default object itself is stored, not a copy: a mutable default such as the list from
    // arg_empty_list is shared by every call. Keyword-only parameters without a default end here
    // as missing.
    for (size_t p = 0; p < params.size(); ++p) {
        if (out.values_[p].is_valid()) continue;
        if (params[p].default_value.is_valid()) {
            out.values_[p] = params[p].default_value;
        } else {
            type_error(f, "missing required argument: '" + params[p].name + "'");
            return false;
        }
    }
    return true;
}

// Binds, runs the body and maps an invalid result to None. Every C++ exception becomes a pending
// Python error and a nullptr return.
PyObject *call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Args a;
    try {
        if (!bind(f, args, nargsf, kwnames, a)) return nullptr;
        object result = (*f->body)(a);
        if (!result.is_valid()) Py_RETURN_NONE;
        return result.release().ptr();
    } catch (nb::python_error &e) {
        e.restore();
    } catch (nb::builtin_exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (std::bad_alloc &) {
        PyErr_NoMemory();
    } catch (std::bad_cast &e) {
        PyErr_Format(PyExc_TypeError, "%U(): %s", f->name, e.what());
    } catch (std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
    return nullptr;
}

// Untracked first so the collector never traverses an object whose fields are being cleared.
void dealloc(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyObject_GC_UnTrack(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->signature);
    // Each interned name carries its own reference; Py_XDECREF tolerates a failed intern that left
    // null.
    if (f->interned)
        for (PyObject *o : *f->interned) Py_XDECREF(o);
    delete f->interned;
    delete f->params;
    delete f->body;
    PyObject_GC_Del(self);
}

// Visits only the containers that can form cycles. The name, qualname, module and doc strings are
// not visited; Py_VISIT skips null default values.
int traverse(PyObject *self, visitproc visit, void *arg) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->signature);
    if (f->params)
        for (auto &p : *f->params) Py_VISIT(p.default_value.ptr());
    return 0;
}

// Access through the class (obj null), or with obj None, yields the function itself; any other
// instance yields a bound method.
PyObject *descr_get(PyObject *self, PyObject *obj, PyObject *) {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Built once and cached in f->signature, so later edits to __annotations__ do not show. A failure
// leaves the cache null, and the next access tries again.
PyObject *get_signature(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    if (f->signature) return Py_NewRef(f->signature);
    try {
        object inspect = import("inspect");
        object Parameter = inspect.attr("Parameter");
        // Annotations set on the function (__annotations__) show in its signature.
        PyObject *annotations =
            f->dict ? PyDict_GetItemString(f->dict, "__annotations__") : nullptr;
        nb::list ps;
        for (auto &p : *f->params) {
            // Every kind other than the three checked below, including PositionalOrKeyword, maps
            // to POSITIONAL_OR_KEYWORD.
            const char *kind = "POSITIONAL_OR_KEYWORD";
            if (p.kind == Param::VarPositional) kind = "VAR_POSITIONAL";
            if (p.kind == Param::KeywordOnly) kind = "KEYWORD_ONLY";
            if (p.kind == Param::VarKeyword) kind = "VAR_KEYWORD";
            nb::dict kw;
            if (p.default_value.is_valid()) kw["default"] = p.default_value;
            if (annotations && PyDict_Check(annotations)) {
                PyObject *ann = PyDict_GetItemString(annotations, p.name.c_str());
                if (ann) kw["annotation"] = nb::borrow(ann);
            }
            // Equivalent to inspect.Parameter(name, kind, default=..., annotation=...), passing
            // only the keywords that apply.
            ps.append(Parameter(nb::str(p.name.c_str()), Parameter.attr(kind), **kw));
        }
        object sig = inspect.attr("Signature")(ps);
        // release hands the new reference over to the cache field.
        f->signature = sig.release().ptr();
        return Py_NewRef(f->signature);
    } catch (nb::python_error &e) {
        e.restore();
        return nullptr;
    }
}

// For (a, b=None, c=[]), returns (None, []). Only positional-or-keyword defaults count, in
// declaration order; when there are none, the result is None.
PyObject *get_defaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    std::vector<PyObject *> d;
    for (auto &p : *f->params)
        if (p.kind == Param::PositionalOrKeyword && p.default_value.is_valid())
            d.push_back(p.default_value.ptr());
    if (d.empty()) Py_RETURN_NONE;
    PyObject *t = PyTuple_New((Py_ssize_t)d.size());
    for (size_t i = 0; i < d.size(); ++i) PyTuple_SET_ITEM(t, (Py_ssize_t)i, Py_NewRef(d[i]));
    return t;
}

// A fresh dict on every access, so changing it does not affect the defaults bind applies; None
// when no keyword-only parameter has a default.
PyObject *get_kwdefaults(PyObject *self, void *) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    PyObject *d = nullptr;
    for (auto &p : *f->params)
        if (p.kind == Param::KeywordOnly && p.default_value.is_valid()) {
            if (!d) d = PyDict_New();
            PyDict_SetItemString(d, p.name.c_str(), p.default_value.ptr());
        }
    if (!d) Py_RETURN_NONE;
    return d;
}

// The getter reports None for a null field. The setter stores any object as given; deletion passes
// null, which clears the field.
#define KVX_STRING_FIELD(field)                                                    \
    PyObject *get_##field(PyObject *self, void *) {                                \
        auto *f = reinterpret_cast<FunctionObject *>(self);                        \
        return Py_NewRef(f->field ? f->field : Py_None);                           \
    }                                                                              \
    int set_##field(PyObject *self, PyObject *value, void *) {                     \
        auto *f = reinterpret_cast<FunctionObject *>(self);                        \
        Py_XSETREF(f->field, Py_XNewRef(value));                                   \
        return 0;                                                                  \
    }
KVX_STRING_FIELD(name)
KVX_STRING_FIELD(qualname)
KVX_STRING_FIELD(module)
KVX_STRING_FIELD(doc)
#undef KVX_STRING_FIELD

PyObject *reduce(PyObject *self, PyObject *) {
    // pickle treats a string returned by __reduce__ as a global name, looked up in the module
    // given by the object's __module__.
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return Py_NewRef(f->qualname);
}

PyObject *repr_fn(PyObject *self) {
    auto *f = reinterpret_cast<FunctionObject *>(self);
    return PyUnicode_FromFormat("<native function %U>", f->qualname);
}

// __signature__, __defaults__ and __kwdefaults__ have no setter and are therefore read-only.
PyGetSetDef getset[] = {
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, nullptr, nullptr, nullptr},
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyMethodDef methods[] = {{"__reduce__", reduce, METH_NOARGS, nullptr},
                         {nullptr, nullptr, 0, nullptr}};

PyTypeObject *function_type() {
    // Built once; the lambda's result is stored in a static, so a failed PyType_Ready yields null
    // on this and every later call.
    static PyTypeObject *type = [] {
        static PyTypeObject t{};
        // A zero-initialised static type object needs the reference count that
        // PyVarObject_HEAD_INIT would give it.
        Py_SET_REFCNT(reinterpret_cast<PyObject *>(&t), 1);  // as PyVarObject_HEAD_INIT
        t.tp_name = "korvex_native_function";
        t.tp_basicsize = sizeof(FunctionObject);
        t.tp_dealloc = dealloc;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        // Calls that arrive through tp_call are routed into the same vectorcall slot.
        t.tp_call = PyVectorcall_Call;
        t.tp_repr = repr_fn;
        // Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call obj.method(...) with obj as the
        // first argument, without creating a bound method object.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                     Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_traverse = traverse;
        t.tp_descr_get = descr_get;
        t.tp_getset = getset;
        t.tp_methods = methods;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        if (PyType_Ready(&t) < 0) return (PyTypeObject *)nullptr;
        return &t;
    }();
    return type;
}

}  // namespace

// An invalid default object marks the parameter as required.
Param arg(const char *name) { return Param{name, object(), Param::PositionalOrKeyword}; }
Param arg_none(const char *name) { return Param{name, nb::none(), Param::PositionalOrKeyword}; }
// The list is created once here, when the parameter list is built, and bind then hands that same
// list to every call.
Param arg_empty_list(const char *name) {
    return Param{name, nb::list(), Param::PositionalOrKeyword};
}
Param star_args(const char *name) { return Param{name, object(), Param::VarPositional}; }
Param star_kwargs(const char *name) { return Param{name, object(), Param::VarKeyword}; }

// Fields are set before PyObject_GC_Track, so traverse and dealloc never see uninitialised
// pointers.
object make_function(const std::string &name, const std::string &qualname,
                     const std::string &module, std::vector<Param> params, Body body,
                     const char *doc) {
    PyTypeObject *type = function_type();
    if (!type) rethrow();
    auto *f = PyObject_GC_New(FunctionObject, type);
    if (!f) rethrow();
    f->vectorcall = call;
    f->dict = nullptr;
    f->name = PyUnicode_FromString(name.c_str());
    f->qualname = PyUnicode_FromString(qualname.c_str());
    f->module = PyUnicode_FromString(module.c_str());
    f->doc = doc ? PyUnicode_FromString(doc) : Py_NewRef(Py_None);
    f->signature = nullptr;
    f->n_positional = 0;
    f->var_pos = f->var_kw = -1;
    f->interned = new std::vector<PyObject *>();
    // The kind indexes are computed while params is still the caller's vector, before it is moved
    // onto the heap.
    for (size_t i = 0; i < params.size(); ++i) {
        PyObject *s = PyUnicode_InternFromString(params[i].name.c_str());
        f->interned->push_back(s);
        if (params[i].kind == Param::PositionalOrKeyword) ++f->n_positional;
        if (params[i].kind == Param::VarPositional) f->var_pos = (Py_ssize_t)i;
        if (params[i].kind == Param::VarKeyword) f->var_kw = (Py_ssize_t)i;
    }
    f->params = new std::vector<Param>(std::move(params));
    f->body = new Body(std::move(body));
    PyObject_GC_Track(f);
    return nb::steal(reinterpret_cast<PyObject *>(f));
}

namespace detail {

// Throws std::logic_error, not a Python error, when the two counts differ.
void check_arity(const std::string &qualname, size_t takes, size_t declared) {
    if (takes != declared)
        throw std::logic_error(qualname + ": the body takes " + std::to_string(takes) +
                               " arguments but " + std::to_string(declared) +
                               " parameters are declared");
}

}  // namespace detail

// The same name serves as both __name__ and __qualname__. The function is also set as a module
// attribute before it is returned.
object def_body(handle module, const char *name, std::vector<Param> params, Body body,
                const char *doc) {
    std::string modname = PyModule_GetName(module.ptr());
    object fn = make_function(name, name, modname, std::move(params), std::move(body), doc);
    if (PyObject_SetAttrString(module.ptr(), name, fn.ptr()) < 0) rethrow();
    return fn;
}

}  // namespace kvx
