// Small Python operations that pybind11 does not spell directly.
#pragma once
#include <pybind11/pybind11.h>

namespace velqor::report {

/// `left <op> right` as the interpreter evaluates it (element-wise for pandas objects).
inline pybind11::object compare(const pybind11::handle& left, int op, const pybind11::handle& right) {
    PyObject* result = PyObject_RichCompare(left.ptr(), right.ptr(), op);
    if (!result) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

/// `bool(value)`.
inline bool is_true(const pybind11::handle& value) {
    int truth = PyObject_IsTrue(value.ptr());
    if (truth < 0) {
        throw pybind11::error_already_set();
    }
    return truth != 0;
}

/// `left == right`, reduced to one truth value as an `if` would.
inline bool equals(const pybind11::handle& left, const pybind11::handle& right) {
    return is_true(compare(left, Py_EQ, right));
}

/// `abs(value)`.
inline pybind11::object absolute(const pybind11::handle& value) {
    PyObject* result = PyNumber_Absolute(value.ptr());
    if (!result) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

/// `-value`.
inline pybind11::object negated(const pybind11::handle& value) {
    PyObject* result = PyNumber_Negative(value.ptr());
    if (!result) {
        throw pybind11::error_already_set();
    }
    return pybind11::reinterpret_steal<pybind11::object>(result);
}

}  // namespace velqor::report
