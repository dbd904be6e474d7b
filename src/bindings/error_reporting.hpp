// Reporting the errors of entry points that must never pass one to their
// (native) caller, and module-global look-ups of the C-API modules. Kernel
// failures become Python exceptions in kernel_error_translation.hpp.
#pragma once
#include <Python.h>

#include "kernel_error_translation.hpp"
#include "module_namespace.hpp"
#include "py_ref.hpp"

namespace velqor {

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

/// Looks a name up in a module's namespace: new reference, or NameError.
inline PyRef module_global(PyObject* module_dict, const char* name) {
    PyRef key = checked(PyUnicode_FromString(name));
    return module_global(module_dict, key.get());
}

}  // namespace velqor
