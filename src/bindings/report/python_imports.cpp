/*
 * Runs the import statements `import name` and `from package import name` from native code through
 * PyImport_ImportModuleLevelObject at level 0, turning any failed import into a raised Python
 * error.
 */
#include "report/python_imports.hpp"

namespace py = pybind11;

namespace velqor::report {

py::object import_module(const char* name, PyObject* globals) {
    PyObject* module = PyImport_ImportModuleLevelObject(py::str(name).ptr(), globals, nullptr, nullptr, 0);
    if (!module) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(module);
}

py::object import_from(const char* package, const char* name, PyObject* globals) {
    py::tuple fromlist = py::make_tuple(py::str(name));
    // A non-empty fromlist makes the call return the package itself, such as velqor.utils rather
    // than velqor, and load `name` as a submodule when it is one.
    PyObject* module = PyImport_ImportModuleLevelObject(py::str(package).ptr(), globals, nullptr, fromlist.ptr(), 0);
    if (!module) {
        throw py::error_already_set();
    }
    py::object source = py::reinterpret_steal<py::object>(module);
    PyObject* value = PyObject_GetAttrString(source.ptr(), name);
    if (!value) {
        // Only an AttributeError becomes ImportError; any other lookup failure propagates
        // unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name %s", name);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

}  // namespace velqor::report
