/*
 * Maps C++ failures to Python errors: raise_python_error sets the given exception type and throws
 * error_already_set, and translate_active_exception, run inside a catch handler, leaves the
 * matching Python error pending.
 */
#include "report/error_translation.hpp"

#include <new>
#include <stdexcept>

namespace py = pybind11;

namespace velqor::report {

void raise_python_error(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

void translate_active_exception() noexcept {
    try {
        // Rethrows the exception being handled, so this may run only inside a catch handler; the
        // catches list derived types before std::exception so the more specific Python type wins.
        throw;
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range& error) {
        PyErr_SetString(PyExc_IndexError, error.what());
    } catch (const std::invalid_argument& error) {
        PyErr_SetString(PyExc_ValueError, error.what());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in velqor.report");
    }
}

}  // namespace velqor::report
