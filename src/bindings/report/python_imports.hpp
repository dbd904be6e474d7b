// Import statements as the module's own code runs them: at start-up, and inside
// the operations that import a library at every call.
#pragma once
#include <pybind11/pybind11.h>

namespace velqor::report {

/// `import <name>`, resolved against the namespace `globals`.
pybind11::object import_module(const char* name, PyObject* globals);

/// `from <package> import <name>`; ImportError "cannot import name <name>" when
/// the package lacks the name.
pybind11::object import_from(const char* package, const char* name, PyObject* globals);

}  // namespace velqor::report
