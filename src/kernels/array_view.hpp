// Read-only, strided views of caller-owned arrays, the one way kernels take an
// array to read (they write into contiguous buffers the caller sized). Views
// never copy: the engine reads the caller's matrices in place, whatever their strides.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel_errors.hpp"

namespace velqor::kernels {

template <class T>
inline T load(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // safe for unaligned buffers, one load on x86
    return v;
}

/// One-dimensional strided view; `none` marks an argument given as None.
template <class T>
struct VectorView {
    const char* data = nullptr;
    std::int64_t size = 0;
    std::int64_t stride = sizeof(T);
    bool none = false;

    T operator[](std::int64_t i) const { return load<T>(data + i * stride); }

    /// Bounds-checked read with the buffer-access error (negative indexes wrap).
    T at(std::int64_t i) const {
        if (none) throw NoneArrayError();
        if (i < 0) i += size;
        if (i < 0 || i >= size) throw BufferIndexError(0);
        return (*this)[i];
    }
};

/// Two-dimensional strided view (rows x cols).
template <class T>
struct MatrixView {
    const char* data = nullptr;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::int64_t row_stride = 0;
    std::int64_t col_stride = sizeof(T);
    bool none = false;

    T operator()(std::int64_t r, std::int64_t c) const {
        return load<T>(data + r * row_stride + c * col_stride);
    }

    /// Bounds-checked read with the buffer-access error (negative indexes wrap).
    T at(std::int64_t r, std::int64_t c) const {
        if (none) throw NoneArrayError();
        if (r < 0) r += rows;
        if (r < 0 || r >= rows) throw BufferIndexError(0);
        if (c < 0) c += cols;
        if (c < 0 || c >= cols) throw BufferIndexError(1);
        return (*this)(r, c);
    }

    /// Row `r` as a vector, with numpy's item-access error for a missing row.
    VectorView<T> row(std::int64_t r) const {
        if (none) throw NoneArrayError();
        std::int64_t i = r < 0 ? r + rows : r;
        if (i < 0 || i >= rows) throw ArrayIndexError(r, 0, rows);
        return VectorView<T>{data + i * row_stride, cols, col_stride, false};
    }
};

/// The view of an array as numpy and the buffer protocol describe one: the
/// address of its first element, and per axis its length and byte stride.
template <class T, class Extent>
VectorView<T> make_vector_view(const void* data, const Extent* shape, const Extent* strides) {
    return VectorView<T>{static_cast<const char*>(data), static_cast<std::int64_t>(shape[0]),
                         static_cast<std::int64_t>(strides[0]), false};
}

/// The view of `size` values one after another from `data`.
template <class T>
VectorView<T> make_vector_view(const T* data, std::int64_t size) {
    const std::int64_t stride = sizeof(T);
    return make_vector_view<T>(data, &size, &stride);
}

template <class T, class Extent>
MatrixView<T> make_matrix_view(const void* data, const Extent* shape, const Extent* strides) {
    return MatrixView<T>{static_cast<const char*>(data),          static_cast<std::int64_t>(shape[0]),
                         static_cast<std::int64_t>(shape[1]),     static_cast<std::int64_t>(strides[0]),
                         static_cast<std::int64_t>(strides[1]), false};
}

}  // namespace velqor::kernels
