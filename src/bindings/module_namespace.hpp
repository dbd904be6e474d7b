// Global-name look-ups of the modules, shared by the C-API modules and the
// report: a module's namespace first, then (as Python does) the builtins; and
// the binding of a module attribute.
#pragma once
#include <Python.h>

#include "py_ref.hpp"

namespace velqor {

/// The global `key` (a str) of `module_dict`, else of the builtins: a borrowed
/// reference, or null with NameError ("name '<key>' is not defined") or the
/// look-up's own error set.
inline PyObject* find_global(PyObject* module_dict, PyObject* key) {
    for (PyObject* scope : {module_dict, PyEval_GetBuiltins()}) {
        if (!scope) continue;
        PyObject* found = PyDict_GetItemWithError(scope, key);
        if (found || PyErr_Occurred()) return found;
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return nullptr;
}

/// The same as a new reference; throws PythonErrorSet when there is none.
inline PyRef module_global(PyObject* module_dict, PyObject* key) {
    PyObject* found = find_global(module_dict, key);
    if (!found) throw PythonErrorSet{};
    return PyRef::borrow(found);
}

/// The same for a name given as C text.
inline PyRef module_global(PyObject* module_dict, const char* name) {
    PyRef key = checked(PyUnicode_FromString(name));
    return module_global(module_dict, key.get());
}

/// Binds `value` as the module attribute `name`; throws PythonErrorSet on failure.
inline void set_attr(PyObject* module, const char* name, PyRef value) {
    if (PyModule_AddObject(module, name, value.get()) < 0) throw PythonErrorSet{};
    value.release();  // stolen by PyModule_AddObject only when it succeeds
}

}  // namespace velqor
