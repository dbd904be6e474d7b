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

template <class T>
VectorView<T> vector_view(PyObject* obj) {
    VectorView<T> v;
    if (obj == Py_None) {
        v.none = true;
        return v;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    v.data = static_cast<const char*>(PyArray_DATA(a));
    v.size = PyArray_DIM(a, 0);
    v.stride = PyArray_STRIDE(a, 0);
    return v;
}

template <class T>
MatrixView<T> matrix_view(PyObject* obj) {
    MatrixView<T> m;
    if (obj == Py_None) {
        m.none = true;
        return m;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(obj);
    m.data = static_cast<const char*>(PyArray_DATA(a));
    m.rows = PyArray_DIM(a, 0);
    m.cols = PyArray_DIM(a, 1);
    m.row_stride = PyArray_STRIDE(a, 0);
    m.col_stride = PyArray_STRIDE(a, 1);
    return m;
}

}  // namespace velqor
