// What differs between CPython and PyPy for the modules: how a module
// initialises (multi-phase on CPython, single-phase on PyPy).
#pragma once
#include <Python.h>

// The init function must stay visible under -fvisibility=hidden; before Python
// 3.9 PyMODINIT_FUNC does not say so itself.
#if defined(__GNUC__)
#define VELQOR_EXPORT __attribute__((visibility("default")))
#else
#define VELQOR_EXPORT
#endif

// Slots of a module's multi-phase initialisation: its exec step. The modules
// keep process-wide state, so they refuse sub-interpreters.
#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x030C0000
#define VELQOR_MODULE_SLOTS(exec_fn)                                             \
    {{Py_mod_exec, reinterpret_cast<void*>(exec_fn)},                            \
     {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
     {0, nullptr}}
#else
#define VELQOR_MODULE_SLOTS(exec_fn) \
    {{Py_mod_exec, reinterpret_cast<void*>(exec_fn)}, {0, nullptr}}
#endif

namespace velqor {

/// The body of `PyInit_<name>` for a definition whose slots hold its exec step.
/// CPython initialises in two phases (PEP 489): the interpreter creates the
/// module, then runs the exec slot. PyPy gets the single-phase form: the module
/// is created here and the exec step runs before it is returned.
inline PyObject* init_module(PyModuleDef& definition) {
#ifdef PYPY_VERSION
    int (*exec_step)(PyObject*) = nullptr;
    for (PyModuleDef_Slot* slot = definition.m_slots; slot && slot->slot; ++slot) {
        if (slot->slot == Py_mod_exec) exec_step = reinterpret_cast<int (*)(PyObject*)>(slot->value);
    }
    // A slot-free copy: PyModule_Create refuses slots, and the definition itself
    // stays intact so that an import retried after a failure runs the exec step again.
    static PyModuleDef single_phase = [&definition] {
        PyModuleDef copy = definition;
        copy.m_slots = nullptr;
        copy.m_size = -1;
        return copy;
    }();
    PyObject* module = PyModule_Create(&single_phase);
    if (module && exec_step && exec_step(module) != 0) Py_CLEAR(module);
    return module;
#else
    return PyModuleDef_Init(&definition);
#endif
}

}  // namespace velqor
