// Argument checks and zero-copy views of the numpy arrays that callers pass.
// Include after numpy/arrayobject.h.
#pragma once
#include <Python.h>
#include <numpy/arrayobject.h>

#include <cstdint>

#include "array_view.hpp"
#include "py_ref.hpp"

namespace velqor {

using kernels::MatrixView;
using kernels::VectorView;

enum class ElementType { Float64, Int64, Object };

/// An ndarray (or subclass) or None; TypeError otherwise.
inline bool check_ndarray_or_none(PyObject* obj, const char* argname) {
    if (obj == Py_None || PyArray_Check(obj)) return true;
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                 argname, PyArray_Type.tp_name, Py_TYPE(obj)->tp_name);
    return false;
}

inline const char* element_type_name(ElementType t) {
    switch (t) {
        case ElementType::Float64: return "float64";
        case ElementType::Int64: return "int64";
        default: return "object";
    }
}

/// Number of dimensions and element type of an array (None passes); ValueError otherwise.
inline bool check_ndarray_layout(PyObject* obj, ElementType type, int ndim) {
    if (obj == Py_None) return true;
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    if (PyArray_NDIM(a) != ndim) {
        PyErr_Format(PyExc_ValueError, "Buffer has wrong number of dimensions (expected %d, got %d)", ndim,
                     PyArray_NDIM(a));
        return false;
    }
    const int t = PyArray_TYPE(a);
    bool ok = false;
    switch (type) {
        case ElementType::Float64: ok = t == NPY_DOUBLE && PyArray_ISNOTSWAPPED(a); break;
        case ElementType::Int64: ok = PyArray_EquivTypenums(t, NPY_INT64) && PyArray_ISNOTSWAPPED(a); break;
        case ElementType::Object: ok = t == NPY_OBJECT; break;
    }
    if (!ok) {
        PyRef got = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
        PyErr_Format(PyExc_ValueError, "Buffer dtype mismatch, expected '%s' but got '%s'",
                     element_type_name(type), got ? PyUnicode_AsUTF8(got.get()) : "?");
        return false;
    }
    return true;
}

/// The array argument `obj` (checked one-dimensional) as a view; None gives a view marked none.
template <class T>
VectorView<T> vector_view(PyObject* obj) {
    if (obj == Py_None) {
        VectorView<T> none;
        none.none = true;
        return none;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    return kernels::make_vector_view<T>(PyArray_DATA(a), PyArray_DIMS(a), PyArray_STRIDES(a));
}

/// The array argument `obj` (checked two-dimensional) as a view; None gives a view marked none.
template <class T>
MatrixView<T> matrix_view(PyObject* obj) {
    if (obj == Py_None) {
        MatrixView<T> none;
        none.none = true;
        return none;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    return kernels::make_matrix_view<T>(PyArray_DATA(a), PyArray_DIMS(a), PyArray_STRIDES(a));
}

}  // namespace velqor
