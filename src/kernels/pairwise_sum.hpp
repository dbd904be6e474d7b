// Sum of a float64 vector in exactly the order numpy's `sum` adds: pairwise
// over blocks of at most 128 values with eight accumulators. Weights are scaled
// by this sum, so matching numpy bit for bit keeps every target identical to
// what a numpy-based computation of the same formula gives.
#pragma once
#include <cstdint>

#include "array_view.hpp"

namespace velqor::kernels {

namespace detail {
inline double pairwise_block_sum(const char* a, std::int64_t n, std::int64_t stride) {
    if (n < 8) {
        double res = -0.0;
        for (std::int64_t i = 0; i < n; ++i) res += load<double>(a + i * stride);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = load<double>(a + j * stride);
        std::int64_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (int j = 0; j < 8; ++j) r[j] += load<double>(a + (i + j) * stride);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += load<double>(a + i * stride);
        return res;
    }
    std::int64_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_block_sum(a, n2, stride) + pairwise_block_sum(a + n2 * stride, n - n2, stride);
}
}  // namespace detail

/// The `chunk` of numpy_sum for the numpy whose major version is `numpy_major`:
/// numpy before 2.0 adds long vectors in buffers of 8192 values, 2.0 and later
/// in one pairwise sum.
inline std::int64_t numpy_sum_chunk(int numpy_major) { return numpy_major < 2 ? 8192 : 0; }

/// numpy-compatible sum of a float64 vector (0.0 for an empty one). numpy
/// before 2.0 reduces long vectors in buffers of `chunk` (8192) values and adds
/// the chunks' sums in turn; 0 means one pairwise sum over the whole vector.
inline double numpy_sum(const VectorView<double>& v, std::int64_t chunk = 0) {
    if (chunk <= 0 || v.size <= chunk) return 0.0 + detail::pairwise_block_sum(v.data, v.size, v.stride);
    double total = 0.0;
    for (std::int64_t start = 0; start < v.size; start += chunk) {
        const std::int64_t n = v.size - start < chunk ? v.size - start : chunk;
        total += detail::pairwise_block_sum(v.data + start * v.stride, n, v.stride);
    }
    return total;
}

}  // namespace velqor::kernels
