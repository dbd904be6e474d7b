#include "report/runtime/python_imports.hpp"

#include "report/runtime/error_translation.hpp"
#include "report/runtime/module_globals.hpp"

#include <string>

namespace py = pybind11;

namespace velqor::report {

namespace {

/// What an import statement runs: the builtins' `__import__` (which a tool may
/// have replaced) with the function's globals, no locals, `fromlist` and level 0.
/// C API: the running frame's builtins, which an import statement uses.
py::object import_level_zero(const char* name, const py::dict& globals, PyObject* fromlist) {
    PyObject* import_function = PyDict_GetItemString(PyEval_GetBuiltins(), "__import__");
    if (!import_function) {
        raise_python_error(PyExc_ImportError, "__import__ not found");
    }
    py::object from = fromlist ? py::reinterpret_borrow<py::object>(fromlist) : py::object(py::none());
    return py::reinterpret_borrow<py::object>(import_function)(py::str(name), globals, py::none(), from, 0);
}

}  // namespace

py::object import_module(const char* name, const py::dict& globals) {
    return import_level_zero(name, globals, nullptr);
}

py::object import_module_as(const char* dotted_name, const py::dict& globals) {
    py::object module = import_module(dotted_name, globals);
    // Walked down attribute by attribute, falling back on sys.modules as the
    // interpreter does for a submodule not (yet) set on its parent.
    const std::string dotted(dotted_name);
    std::size_t start = dotted.find('.');
    while (start != std::string::npos) {
        const std::size_t end = dotted.find('.', start + 1);
        const std::string part = dotted.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
        // C API: only an AttributeError means the name is missing (pybind11's getattr clears any error).
        PyObject* child = PyObject_GetAttrString(module.ptr(), part.c_str());
        if (!child) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
                throw py::error_already_set();
            }
            PyErr_Clear();
            py::object modules = py::module_::import("sys").attr("modules");
            py::str full(dotted.substr(0, end));
            if (!modules.contains(full)) {
                raise_python_error(PyExc_ImportError, "cannot import name " + part);
            }
            module = modules[full];
        } else {
            module = py::reinterpret_steal<py::object>(child);
        }
        start = end;
    }
    return module;
}

py::object import_from(const char* package, const char* name, const py::dict& globals) {
    py::tuple fromlist = py::make_tuple(py::str(name));
    py::object source = import_level_zero(package, globals, fromlist.ptr());
    // C API: only an AttributeError means the name is missing, as above.
    PyObject* value = PyObject_GetAttrString(source.ptr(), name);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
        raise_python_error(PyExc_ImportError, std::string("cannot import name ") + name);
    }
    return py::reinterpret_steal<py::object>(value);
}

py::dict running_namespace() {
    PyObject* globals = current_report_namespace();
    return globals ? py::reinterpret_borrow<py::dict>(globals) : py::dict();
}

}  // namespace velqor::report
