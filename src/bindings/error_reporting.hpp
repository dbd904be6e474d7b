// Turning kernel failures into Python exceptions, and reporting the errors of
// entry points that must never pass one to their (native) caller.
#pragma once
#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>

#include "kernel_errors.hpp"
#include "py_ref.hpp"

namespace velqor {

/// Sets the Python exception for the exception being handled. Call only
/// inside a catch block.
inline void set_python_error_from_current() {
    try {
        throw;
    } catch (const PythonErrorSet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const NoneArrayError& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::out_of_range& e) {  // buffer and item access
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::domain_error& e) {  // float and integer division by zero
        PyErr_SetString(PyExc_ZeroDivisionError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::invalid_argument& e) {  // negative sizes
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    }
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

/// Raises NameError as the interpreter does for a missing global.
inline void raise_name_error(const char* name) {
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
}

/// Looks a name up in a module's namespace: new reference, or NameError.
inline PyRef module_global(PyObject* module_dict, const char* name) {
    PyObject* v = PyDict_GetItemString(module_dict, name);
    if (!v) {
        raise_name_error(name);
        throw PythonErrorSet{};
    }
    return PyRef::borrow(v);
}

/// The same with a ready key object, for look-ups on a hot path.
inline PyRef module_global(PyObject* module_dict, PyObject* key) {
    PyObject* v = PyDict_GetItem(module_dict, key);
    if (!v) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
        throw PythonErrorSet{};
    }
    return PyRef::borrow(v);
}

}  // namespace velqor
