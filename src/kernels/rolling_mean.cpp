#include "rolling_mean.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace velqor::kernels {
namespace {

// The running state of pandas' windowed mean: a Kahan-compensated sum (with
// separate compensations for added and removed values), the count of values,
// the count of negative ones and the run of equal values that lets a constant
// window return its value exactly.
struct WindowSum {
    std::int64_t count = 0;
    std::int64_t negative_count = 0;
    double sum = 0.0;
    double add_compensation = 0.0;
    double remove_compensation = 0.0;
    std::int64_t same_value_run = 0;
    double previous_value = 0.0;

    void add(double value) {
        if (std::isnan(value)) return;
        ++count;
        const double y = value - add_compensation;
        const double t = sum + y;
        add_compensation = t - sum - y;
        sum = t;
        if (std::signbit(value)) ++negative_count;
        if (value == previous_value) {
            ++same_value_run;
        } else {
            same_value_run = 1;
        }
        previous_value = value;
    }

    void remove(double value) {
        if (std::isnan(value)) return;
        --count;
        const double y = -value - remove_compensation;
        const double t = sum + y;
        remove_compensation = t - sum - y;
        sum = t;
        if (std::signbit(value)) --negative_count;
    }

    double mean(std::int64_t min_periods) const {
        if (count < min_periods || count <= 0) return std::numeric_limits<double>::quiet_NaN();
        const double result = sum / static_cast<double>(count);
        if (same_value_run >= count) return previous_value;
        if (negative_count == 0 && result < 0) return 0.0;
        if (negative_count == count && result > 0) return 0.0;
        return result;
    }
};

// pandas turns infinities into missing values before any rolling aggregation.
double as_window_value(double value) {
    return std::isinf(value) ? std::numeric_limits<double>::quiet_NaN() : value;
}

}  // namespace

void rolling_mean(const VectorView<double>& values, const RollingMeanSettings& settings, double* out) {
    const std::int64_t count = values.size;
    WindowSum state;
    std::int64_t previous_end = 0;
    std::int64_t previous_start = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t end = i + 1;
        const std::int64_t start = std::max<std::int64_t>(0, end - settings.window);
        if (i == 0 || start >= previous_end) {
            // A window that shares no row with the previous one starts afresh.
            state = WindowSum{};
            state.previous_value = start < count ? as_window_value(values[start]) : 0.0;
            state.same_value_run = 0;
            for (std::int64_t j = start; j < end; ++j) state.add(as_window_value(values[j]));
        } else {
            for (std::int64_t j = previous_start; j < start; ++j) state.remove(as_window_value(values[j]));
            for (std::int64_t j = previous_end; j < end; ++j) state.add(as_window_value(values[j]));
        }
        out[i] = state.mean(settings.min_periods);
        previous_start = start;
        previous_end = end;
    }
}

}  // namespace velqor::kernels
