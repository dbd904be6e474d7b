// Where the errors of the C-API modules are reported: the traceback entries
// they add, and the report of entry points that must never pass an error to
// their (native) caller. Kernel failures become Python exceptions in
// kernel_error_translation.hpp.
#pragma once
#include <Python.h>
#ifndef PYPY_VERSION
#include <frameobject.h>
#endif

#include "kernel_error_translation.hpp"
#include "module_namespace.hpp"
#include "py_ref.hpp"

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

/// Prints the current exception with its traceback, as the interpreter prints
/// an uncaught one (recording it as the last exception), then hands it to the
/// interpreter's report of unraisable exceptions with `context` and clears it.
inline void report_unraisable(const char* context) {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    Py_XINCREF(type);
    Py_XINCREF(value);
    Py_XINCREF(tb);
    PyErr_Restore(type, value, tb);
    PyErr_PrintEx(1);
    PyErr_Restore(type, value, tb);
    PyRef where = PyRef::steal(PyUnicode_FromString(context));
    if (!where) {
        PyErr_Clear();
        return;
    }
    PyErr_WriteUnraisable(where.get());
}

}  // namespace velqor
