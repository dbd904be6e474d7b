// Excursion profile of one closed trade: the running low, the running high,
// the high before the low and the low against the high, sampled every
// `window_step` rows over the first `window` rows after entry and once more at
// the exit row, followed by the trade's return. All relative to the entry price.
#pragma once
#include <cstdint>
#include <vector>

#include "array_view.hpp"

namespace velqor::kernels {

/// The price path of a trade from its entry row: running high and low, and the
/// offset at which the running low last fell.
struct ExcursionPath {
    double entry_price = 0.0;
    std::int64_t exit_offset = 0;  ///< exit row - entry row
    std::vector<double> high;
    std::vector<double> low;
    std::vector<std::int64_t> low_offset;
    std::vector<double> column;  ///< the prices read, kept for reuse
};

/// Reads `price[row][col]` with numpy's item-access errors.
double price_item(const MatrixView<double>& price, std::int64_t row, std::int64_t col);

/// Follows price column `col` from the entry row to the later of the exit row
/// and `window` rows after entry, never past the matrix's last row. `path` is
/// overwritten; passing the same one for every trade reuses its storage.
void trace_excursion(const MatrixView<double>& price, std::int64_t col, std::int64_t entry_row,
                     std::int64_t exit_row, int window, ExcursionPath& path);

/// Number of values of a profile: 4 x floor((window - 1) / window_step) + 9, as
/// 32-bit integer arithmetic with floor division defines it.
std::int64_t excursion_profile_length(int window, int window_step);

/// Writes the step blocks, the exit block and the return into `profile`
/// (`length` values, already filled with -1); the return reads `price[exit_row][col]`.
void write_excursion_profile(const ExcursionPath& path, int window, int window_step,
                             const MatrixView<double>& price, std::int64_t col,
                             std::int64_t exit_row, double* profile, std::int64_t length);

}  // namespace velqor::kernels
