// Sum of a float64 vector in exactly the order numpy's `sum` adds: numpy's
// reduction starts from the first element and adds the pairwise sum of the
// rest (blocks of 128, eight accumulators). Weights are scaled by this sum, so
// matching numpy bit for bit keeps targets identical to a numpy-based driver.
#pragma once
#include <cstdint>

#include "array_view.hpp"

namespace velqor {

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

/// numpy-compatible sum of a float64 vector (0.0 for an empty one).
inline double numpy_sum(const VectorView<double>& v) {
    if (v.size == 0) return 0.0;
    return v[0] + detail::pairwise_block_sum(v.data + v.stride, v.size - 1, v.stride);
}

}  // namespace velqor
