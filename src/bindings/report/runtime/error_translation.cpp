/*
 * Turns C++ exceptions into pending Python errors. The raise helpers set the Python error and then
 * throw, so the error unwinds through C++ frames. A slot's catch block calls
 * translate_active_exception to make the exception in flight the pending Python error before the
 * slot returns null.
 */
#include "report/runtime/error_translation.hpp"

#include "kernel_error_translation.hpp"

namespace py = pybind11;

namespace velqor::report {

void raise_python_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void raise_python_error(PyObject* type, const py::handle& message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void translate_active_exception() noexcept {
    try {
        // Rethrowing the exception in flight lets one catch chain sort it by type. This must run
        // inside a catch block, because a bare throw with no active exception calls
        // std::terminate.
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (...) {
        // Kernel failures and standard exceptions, as the engine modules translate them.
        set_python_error_from_current();
    }
}

}  // namespace velqor::report
