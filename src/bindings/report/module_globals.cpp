#include "report/module_globals.hpp"

namespace py = pybind11;

namespace velqor::report {

namespace {
// Strong reference: the module's dictionary lives as long as the process.
PyObject* report_namespace = nullptr;
}  // namespace

void set_report_namespace(py::dict module_namespace) {
    PyObject* previous = report_namespace;
    report_namespace = module_namespace.release().ptr();
    Py_XDECREF(previous);
}

py::object report_global(const char* name) {
    py::str key(name);
    if (report_namespace) {
        PyObject* found = PyDict_GetItemWithError(report_namespace, key.ptr());
        if (found) {
            return py::reinterpret_borrow<py::object>(found);
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        PyObject* found = PyDict_GetItemWithError(builtins, key.ptr());
        if (found) {
            return py::reinterpret_borrow<py::object>(found);
        }
        if (PyErr_Occurred()) {
            throw py::error_already_set();
        }
    }
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

}  // namespace velqor::report
