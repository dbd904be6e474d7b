#include "report/module_globals.hpp"

namespace py = pybind11;

namespace velqor::report {

namespace {
// One per thread: scopes nest on one thread's stack only, so a function that
// returns on one thread never takes the namespace away from a function still
// running on another (both may be inside Python code that released the GIL).
// Borrowed: whoever set it (a running function, the module's start-up) holds
// the dictionary for as long as the scope lasts.
thread_local PyObject* report_namespace = nullptr;
}  // namespace

PyObject* current_report_namespace() {
    return report_namespace;
}

namespace_scope::namespace_scope(PyObject* module_namespace) : previous_(report_namespace) {
    report_namespace = module_namespace;
}

namespace_scope::~namespace_scope() {
    report_namespace = previous_;
}

py::object report_global(const char* name) {
    py::str key(name);
    // The module's namespace first, then the builtins (both borrowed).
    for (PyObject* scope : {report_namespace, PyEval_GetBuiltins()}) {
        if (!scope) continue;
        PyObject* found = PyDict_GetItemWithError(scope, key.ptr());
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
