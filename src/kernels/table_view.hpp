// Read-only views of float64 tables handed in by the bindings: a pointer plus
// strides, so numpy arrays of either memory order are read without a copy.
#pragma once
#include <cstdint>

namespace velqor::kernels {

/// A rows x cols float64 table; strides are in elements, not bytes.
struct TableView {
    const double* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t row_stride = 0;
    std::int64_t col_stride = 0;

    double at(std::int64_t row, std::int64_t col) const {
        return data[row * row_stride + col * col_stride];
    }
};

}  // namespace velqor::kernels
