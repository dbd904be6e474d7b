#include "report/runtime/module_globals.hpp"

#include "module_namespace.hpp"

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

NamespaceScope::NamespaceScope(PyObject* module_namespace) : previous_(report_namespace) {
    report_namespace = module_namespace;
}

NamespaceScope::~NamespaceScope() {
    report_namespace = previous_;
}

py::object report_global(const char* name) {
    py::str key(name);
    PyObject* found = find_global(report_namespace, key.ptr());
    if (!found) {
        throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(found);
}

}  // namespace velqor::report
