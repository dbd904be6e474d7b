// What differs between CPython and PyPy for our modules: how a module
// initialises (multi-phase on CPython, single-phase on PyPy) and how a
// synthetic frame is added to a traceback.
#pragma once
#include <Python.h>
#ifndef PYPY_VERSION
#include <frameobject.h>
#endif

namespace velqor {

/// Adds a traceback entry `funcname` (file `filename`) to the current exception.
inline void add_traceback(const char* funcname, const char* filename, PyObject* globals) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyCodeObject* code = PyCode_NewEmpty(filename, funcname, 0);
    PyFrameObject* frame = nullptr;
    if (code) {
        PyObject* g = globals ? globals : PyEval_GetBuiltins();
        frame = PyFrame_New(PyThreadState_Get(), code, g, nullptr);
    }
    PyErr_Clear();  // a failure to build the entry must not replace the real error
    PyErr_Restore(type, value, tb);
    if (frame) PyTraceBack_Here(frame);
    Py_XDECREF(reinterpret_cast<PyObject*>(frame));
    Py_XDECREF(reinterpret_cast<PyObject*>(code));
}

}  // namespace velqor

// The init function must stay visible under -fvisibility=hidden; older
// interpreters' PyMODINIT_FUNC does not say so itself.
#if defined(__GNUC__)
#define VELQOR_EXPORT __attribute__((visibility("default")))
#else
#define VELQOR_EXPORT
#endif

// VELQOR_MODULE_INIT(name, def, exec): the PyInit function of module `name`.
#ifdef PYPY_VERSION
#define VELQOR_MODULE_INIT(name, def, exec_fn)                         \
    extern "C" VELQOR_EXPORT PyObject* PyInit_##name(void) {           \
        PyObject* m = PyModule_Create(&(def));                         \
        if (!m) return nullptr;                                        \
        if ((exec_fn)(m) < 0) {                                        \
            Py_DECREF(m);                                              \
            return nullptr;                                            \
        }                                                              \
        return m;                                                      \
    }
#else
#define VELQOR_MODULE_INIT(name, def, exec_fn) \
    extern "C" VELQOR_EXPORT PyObject* PyInit_##name(void) { return PyModuleDef_Init(&(def)); }
#endif

// Slots for multi-phase initialisation; the modules keep process-wide state,
// so they refuse sub-interpreters.
#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x030C0000
#define VELQOR_MODULE_SLOTS(exec_fn)                                             \
    {{Py_mod_exec, reinterpret_cast<void*>(exec_fn)},                            \
     {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED}, \
     {0, nullptr}}
#else
#define VELQOR_MODULE_SLOTS(exec_fn) \
    {{Py_mod_exec, reinterpret_cast<void*>(exec_fn)}, {0, nullptr}}
#endif

#ifdef PYPY_VERSION
#define VELQOR_MODULE_DEF(def, name, methods, slots) \
    PyModuleDef def = {PyModuleDef_HEAD_INIT, name, nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr}
#else
#define VELQOR_MODULE_DEF(def, name, methods, slots) \
    PyModuleDef def = {PyModuleDef_HEAD_INIT, name, nullptr, 0, methods, slots, nullptr, nullptr, nullptr}
#endif
