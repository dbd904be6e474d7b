// Float64 rounding done the way numpy does it, so that native results equal
// what the same pandas expression gives bit for bit (not merely closely). The
// numpy-order sum is in pairwise_sum.hpp.
#pragma once
#include <cmath>
#include <cstdint>

namespace velqor::kernels {

/// numpy's `round(x, decimals)` for decimals >= 0: scale, round half to even, unscale.
/// Deliberately not a decimal-exact rounding: 1.005 becomes 1.0, as numpy gives.
inline double numpy_round(double value, int decimals) {
    double scale = 1.0;
    for (int i = 0; i < decimals; ++i) scale *= 10.0;
    const double scaled = value * scale;
    return std::rint(scaled) / scale;
}

}  // namespace velqor::kernels
