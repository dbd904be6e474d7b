// The namespace of velqor.report as its operations see it: every global is looked
// up by name when it is used, so a rebinding after import (for instance of `data`)
// takes effect on the next call.
#pragma once
#include <pybind11/pybind11.h>

namespace velqor::report {

/// The global `name` of velqor.report: the module's namespace first, then the
/// builtins; NameError "name '<name>' is not defined" otherwise.
pybind11::object report_global(const char* name);

/// Makes `module_namespace` the namespace that report_global reads (module exec step).
void set_report_namespace(pybind11::dict module_namespace);

}  // namespace velqor::report
