// The one translation of C++ failures into Python exceptions, shared by the
// three modules (the report adds pybind11's own exception types in front).
// Every Python message text of a kernel failure is written here.
#pragma once
#include <Python.h>

#include <new>
#include <stdexcept>

#include "kernel_errors.hpp"
#include "py_ref.hpp"

namespace velqor {

/// Sets the Python exception for the exception being handled. Call only
/// inside a catch block.
inline void set_python_error_from_current() noexcept {
    using namespace kernels;
    try {
        throw;
    } catch (const PythonErrorSet&) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const BufferIndexError& e) {
        PyErr_Format(PyExc_IndexError, "Out of bounds on buffer access (axis %d)", e.axis);
    } catch (const ArrayIndexError& e) {
        PyErr_Format(PyExc_IndexError, "index %lld is out of bounds for axis %d with size %lld",
                     static_cast<long long>(e.index), e.axis, static_cast<long long>(e.size));
    } catch (const NoneArrayError&) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not subscriptable");
    } catch (const FloatDivisionError&) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    } catch (const IntegerDivisionError&) {
        PyErr_SetString(PyExc_ZeroDivisionError, "integer division or modulo by zero");
    } catch (const DivisionOverflowError&) {
        PyErr_SetString(PyExc_OverflowError, "value too large to perform division");
    } catch (const MissingLabelError& e) {  // as pandas' label look-up: the label itself
        PyErr_SetString(PyExc_KeyError, e.label.c_str());
    } catch (const EmptyWindowError&) {  // as pandas' positional read of a row
        PyErr_SetString(PyExc_IndexError, "single positional indexer is out-of-bounds");
    } catch (const NegativeSizeError&) {
        PyErr_SetString(PyExc_ValueError, "negative dimensions are not allowed");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::out_of_range& e) {  // of the standard library, e.g. vector::at
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unknown C++ exception in velqor");
    }
}

}  // namespace velqor
