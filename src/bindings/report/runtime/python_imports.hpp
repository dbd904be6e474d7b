// Import statements of velqor.report, run as the module's own code would run them.
#pragma once
#include <pybind11/pybind11.h>

namespace velqor::report {

/// `import <name>`: the top-level package of a dotted name, as the statement binds it.
pybind11::object import_module(const char* name, const pybind11::dict& globals);

/// `import <dotted.name> as alias`: the innermost module of the dotted name.
pybind11::object import_module_as(const char* dotted_name, const pybind11::dict& globals);

/// `from <package> import <name>`; ImportError "cannot import name <name>" when it is absent.
pybind11::object import_from(const char* package, const char* name, const pybind11::dict& globals);

/// The namespace of the running function of velqor.report, for its import statements.
pybind11::dict running_namespace();

}  // namespace velqor::report
