// Trailing rolling mean over a fixed number of rows, computed as pandas'
// `rolling(window, min_periods).mean()` computes it, so results agree bit for bit.
#pragma once
#include <cstdint>

#include "array_view.hpp"

namespace velqor::kernels {

struct RollingMeanSettings {
    std::int64_t window = 0;       // rows in each window, the row itself included
    std::int64_t min_periods = 0;  // values needed in a window for a mean
};

/// Mean of the values present in each trailing window of `values` (NaN and
/// infinities are absent values) into `out`, one per value.
void rolling_mean(const VectorView<double>& values, const RollingMeanSettings& settings, double* out);

}  // namespace velqor::kernels
