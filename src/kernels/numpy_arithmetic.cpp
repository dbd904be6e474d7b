/*
 * Sums count contiguous doubles by viewing them with a one-double stride and passing the view to
 * the numpy-order sum.
 */
#include "numpy_arithmetic.hpp"

#include "pairwise_sum.hpp"

namespace velqor::kernels {

double numpy_sum(const double* values, std::int64_t count, std::int64_t chunk) {
    const VectorView<double> view{reinterpret_cast<const char*>(values), count, sizeof(double), false};
    return velqor::numpy_sum(view, chunk);
}

}  // namespace velqor::kernels
