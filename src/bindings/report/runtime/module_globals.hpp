// The namespace of velqor.report as its operations see it: every global is looked
// up by name when it is used, so a rebinding after import (for instance of `data`)
// takes effect on the next call. Like a Python function, each function of the
// module reads the namespace of the module that made it.
#pragma once
#include <pybind11/pybind11.h>

namespace velqor::report {

/// The global `name` of velqor.report: the running function's module namespace
/// first, then the builtins; NameError "name '<name>' is not defined" otherwise.
pybind11::object report_global(const char* name);

/// The namespace report_global reads now on this thread (borrowed; null
/// outside the module).
PyObject* current_report_namespace();

/// Makes `module_namespace` the namespace report_global reads on this thread
/// until the scope ends: while the module executes, and around every call of
/// its functions.
class NamespaceScope {
public:
    explicit NamespaceScope(PyObject* module_namespace);
    ~NamespaceScope();
    NamespaceScope(const NamespaceScope&) = delete;
    NamespaceScope& operator=(const NamespaceScope&) = delete;

private:
    PyObject* previous_;
};

}  // namespace velqor::report
