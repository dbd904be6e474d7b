// What differs between the CPython and the PyPy build of the report module.
// Everything else is the same source for both interpreters.
#pragma once
#include <Python.h>

namespace velqor::compat {

/// Finishes `PyInit_<name>` for a module definition whose slots hold its exec step.
/// CPython initialises in two phases (PEP 489): the interpreter creates the module,
/// then runs the exec slot. PyPy's cpyext layer gets the single-phase form: the
/// module is created here and the exec step runs before it is returned.
inline PyObject* init_module(PyModuleDef& definition) {
#ifdef PYPY_VERSION
    int (*exec_step)(PyObject*) = nullptr;
    for (PyModuleDef_Slot* slot = definition.m_slots; slot && slot->slot; ++slot) {
        if (slot->slot == Py_mod_exec) {
            exec_step = reinterpret_cast<int (*)(PyObject*)>(slot->value);
        }
    }
    // A slot-free copy: PyModule_Create refuses slots, and the definition itself stays
    // intact so that an import retried after a failure runs the exec step again.
    static PyModuleDef single_phase = [&definition] {
        PyModuleDef copy = definition;
        copy.m_slots = nullptr;
        copy.m_size = -1;
        return copy;
    }();
    PyObject* module = PyModule_Create(&single_phase);
    if (module && exec_step && exec_step(module) != 0) {
        Py_CLEAR(module);
    }
    return module;
#else
    return PyModuleDef_Init(&definition);
#endif
}

}  // namespace velqor::compat
