/*
 * Turns pandas tables and integer sequences into numpy buffers for the kernels. float_table asks
 * the frame for float64 values and returns the owning array together with its matrix view, so the
 * view's memory lives as long as the table.
 */
#include "report/table_buffers.hpp"

#include <algorithm>

namespace py = pybind11;

namespace velqor::report {

FloatTable float_table(const py::handle& frame) {
    py::array values = py::array::ensure(frame.attr("to_numpy")(py::arg("dtype") = "float64"));
    // The views read raw doubles: an 8-byte integer buffer would pass a size check.
    if (!values || values.ndim() != 2 || values.dtype().kind() != 'f' || values.itemsize() != sizeof(double)) {
        throw py::value_error("expected a two-dimensional float64 table");
    }
    return FloatTable{values, kernels::make_matrix_view<double>(values.data(), values.shape(), values.strides())};
}

py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> int64_array(const py::handle& values) {
    // ensure yields an empty handle when the conversion fails, which the check below turns into a
    // TypeError.
    auto converted = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!converted) {
        throw py::type_error("expected a sequence of integers");
    }
    return converted;
}

}  // namespace velqor::report
