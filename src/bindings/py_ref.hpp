// Owning reference to a Python object: one release path instead of a
// Py_DECREF at every exit.
#pragma once
#include <Python.h>

#include <utility>

namespace velqor {

class PyRef {
public:
    PyRef() = default;
    /// Takes over a new reference (may be null).
    static PyRef steal(PyObject* p) { return PyRef(p); }
    /// Adds a reference to a borrowed object.
    static PyRef borrow(PyObject* p) {
        Py_XINCREF(p);
        return PyRef(p);
    }
    PyRef(const PyRef& other) : p_(other.p_) { Py_XINCREF(p_); }
    PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    PyRef& operator=(PyRef other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~PyRef() { Py_XDECREF(p_); }

    PyObject* get() const { return p_; }
    /// Gives up ownership, returning the new reference.
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

private:
    explicit PyRef(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

/// Thrown by binding code when a Python exception is already set.
struct PythonErrorSet {};

/// Checks a result from the C API: throws PythonErrorSet for null.
inline PyRef checked(PyObject* p) {
    if (!p) throw PythonErrorSet{};
    return PyRef::steal(p);
}

}  // namespace velqor
