// numpy buffers of the pandas tables that the trade analysis reads and builds,
// handed to the kernels as plain views (no copy when the table is float64).
#pragma once
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "array_view.hpp"

namespace velqor::report {

/// A table's values as float64 with the array that owns them.
struct FloatTable {
    pybind11::array values;
    kernels::MatrixView<double> view;
};

/// A one-dimensional numpy array seen as a kernel view.
template <class T, int Flags>
kernels::VectorView<T> vector_view_of(const pybind11::array_t<T, Flags>& values) {
    return kernels::make_vector_view<T>(values.data(), values.shape(), values.strides());
}

/// `frame.to_numpy(dtype="float64")` seen as a kernel view.
FloatTable float_table(const pybind11::handle& frame);

/// Any integer sequence (a numpy indexer, a list) as contiguous int64.
pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast>
int64_array(const pybind11::handle& values);

/// A new numpy array holding a copy of `values`.
template <class T>
pybind11::array_t<T> numpy_copy(const std::vector<T>& values) {
    pybind11::array_t<T> out(static_cast<pybind11::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

}  // namespace velqor::report
