// Python operations that pybind11 spells differently from the interpreter.
#pragma once
#include <pybind11/pybind11.h>

namespace velqor::report {

/// `left <op> right` as the interpreter evaluates it (element-wise for pandas objects).
/// C API: pybind11's comparisons reduce the result to a bool.
inline pybind11::object compare(const pybind11::handle& left, int op, const pybind11::handle& right) {
    PyObject* result = PyObject_RichCompare(left.ptr(), right.ptr(), op);
    if (!result) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

/// `bool(value)`.
inline bool is_true(const pybind11::handle& value) {
    return static_cast<bool>(pybind11::bool_(pybind11::reinterpret_borrow<pybind11::object>(value)));
}

/// `left == right`, reduced to one truth value as an `if` would.
inline bool equals(const pybind11::handle& left, const pybind11::handle& right) {
    return is_true(compare(left, Py_EQ, right));
}

/// `item in container`. C API: pybind11's contains() calls `__contains__` only,
/// where `in` falls back on iteration.
inline bool contains(const pybind11::handle& container, const pybind11::handle& item) {
    const int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) {
        throw pybind11::error_already_set();
    }
    return found != 0;
}

/// `abs(value)`. C API: pybind11 has no spelling of it.
inline pybind11::object absolute(const pybind11::handle& value) {
    PyObject* result = PyNumber_Absolute(value.ptr());
    if (!result) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

}  // namespace velqor::report
