// Two-phase module start-up shared by every extension module.
#include "kvx/runtime.hpp"

#include <cstddef>
#include <cstring>

namespace kvx {

namespace {

// Recovers the ModuleDef that holds this PyModuleDef by stepping back by the offset of its def
// member. This is valid only for the &md.def that module_init hands to the interpreter.
ModuleDef &from_def(PyModuleDef *def) {
    return *reinterpret_cast<ModuleDef *>(reinterpret_cast<char *>(def) -
                                          offsetof(ModuleDef, def));
}

// Create phase: at most one module object per process, and only in the
// interpreter that loaded the module first.
PyObject *create(PyObject *spec, PyModuleDef *def) {
    ModuleDef &md = from_def(def);
    int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
    // An id of -1 means no interpreter has claimed the module yet. The first create records its
    // id, and a create from any other interpreter fails with ImportError.
    if (md.interpreter_id == -1) {
        md.interpreter_id = current;
    } else if (md.interpreter_id != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    // Once exec has stored a module, each later create returns that same object with a new
    // reference. module_exec then sees md.module == m and returns 0.
    if (md.module) return Py_NewRef(md.module);
    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    return module;
}

bool version_matches(const char *compiled, const char *running) {
    // The compiled prefix must be followed by a separator. With compiled "3.1" and running "3.12.0
    // ...", running[3] is '2', so the result is false.
    size_t n = std::strlen(compiled);
    return std::strncmp(compiled, running, n) == 0 &&
           (running[n] == '.' || running[n] == ' ' || running[n] == '\0' ||
            (running[n] >= 'a' && running[n] <= 'z') || running[n] == '+');
}

}  // namespace

// Exec phase: version check, registration, then the module body. The
// definition comes from the module's own forwarder, never from the object,
// so a foreign object handed to the exec slot is refused, not trusted.
int module_exec(ModuleDef &md, PyObject *m) {
    // Exec on the stored module is a successful no-op; any other object means a second
    // initialisation and fails.
    if (md.module) {
        if (md.module == m) return 0;
        PyErr_Format(PyExc_RuntimeError,
                     "Module '%s' has already been imported. Re-initialisation is not "
                     "supported.",
                     md.short_name);
        return -1;
    }
    const char *compiled = KVX_STR(PY_MAJOR_VERSION) "." KVX_STR(PY_MINOR_VERSION);
    const char *running = Py_GetVersion();
    if (!version_matches(compiled, running)) {
        char rt[16] = {0};
        size_t i = 0;
        int dots = 0;
        // Copies the running version up to its second dot or first space, at most 15 characters.
        // For example, "3.12.1 (main...)" gives "3.12".
        for (; running[i] && i < sizeof(rt) - 1; ++i) {
            if (running[i] == '.' && ++dots == 2) break;
            if (running[i] == ' ') break;
            rt[i] = running[i];
        }
        // A mismatch only warns; it fails only if warnings are turned into errors.
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compiletime version %s of module '%.100s' does not match "
                             "runtime version %s",
                             compiled, md.dotted_name, rt) < 0)
            return -1;
    }
    // Set before registration and the body, so the failure path below can release it with
    // Py_CLEAR.
    md.module = Py_NewRef(m);
    bool ok = nb::register_module(m) && md.bind_state(m);
    if (ok) {
        PyObject *modules = PyImport_GetModuleDict();
        ok = PyDict_SetItemString(modules, md.dotted_name, m) == 0;
    }
    if (ok) {
        // python_error is restored unchanged, std::exception becomes ImportError with its message,
        // and anything else becomes SystemError.
        try {
            md.body(m);
        } catch (nb::python_error &e) {
            e.restore();
            ok = false;
        } catch (std::exception &e) {
            PyErr_SetString(PyExc_ImportError, e.what());
            ok = false;
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
            ok = false;
        }
    }
    if (ok) return 0;
    // A failed import leaves nothing behind: the next import starts again.
    std::string entry = std::string("init ") + md.dotted_name;
    _PyTraceback_Add(entry.c_str(), md.dotted_name, 1);
    PyObject *type, *value, *tb;
    // The pending error is saved so the lookup and removal below cannot replace it. PyErr_Clear
    // drops whatever they raise.
    PyErr_Fetch(&type, &value, &tb);
    PyObject *modules = PyImport_GetModuleDict();
    PyObject *registered = PyDict_GetItemString(modules, md.dotted_name);
    // Removes the entry only when it is this module, leaving any other module under that name.
    if (registered == m) PyDict_DelItemString(modules, md.dotted_name);
    PyErr_Clear();
    Py_CLEAR(md.module);
    PyErr_Restore(type, value, tb);
    return -1;
}

PyObject *module_init(ModuleDef &md) {
    // A null m_name means the slots and def are not built yet; later calls reuse md.def.
    if (!md.def.m_name) {
        md.slots[0] = {Py_mod_create, (void *)&create};
        // The exec slot takes md.exec, not module_exec directly; the zero entry ends the slot
        // list.
        md.slots[1] = {Py_mod_exec, (void *)md.exec};
        md.slots[2] = {0, nullptr};
        PyModuleDef d{};
        d.m_base = PyModuleDef_HEAD_INIT;
        d.m_name = md.dotted_name;
        d.m_doc = nullptr;
        d.m_size = 0;
        d.m_slots = md.slots;
        md.def = d;
    }
    return PyModuleDef_Init(&md.def);
}

}  // namespace kvx
