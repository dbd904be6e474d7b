// The one place where C++ exceptions of the report module become Python errors.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace velqor::report {

/// Sets the Python error `type` with `message` and throws it as pybind11::error_already_set.
[[noreturn]] void raise_python_error(PyObject* type, const std::string& message);

/// The same with a message object (a str made by Python, kept as it is).
[[noreturn]] void raise_python_error(PyObject* type, const pybind11::handle& message);

/// Inside a `catch (...)`: turns the exception in flight into the pending Python error.
void translate_active_exception() noexcept;

}  // namespace velqor::report
