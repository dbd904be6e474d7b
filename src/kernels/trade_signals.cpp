/*
 * Lists each column's runs of positive weights as column, entry row and the first row that is not
 * positive; a run lasting to the last row is never listed.
 */
#include "trade_signals.hpp"

namespace velqor::kernels {

std::vector<CompletedHolding> completed_long_holdings(const MatrixView<double>& weights) {
    std::vector<CompletedHolding> holdings;
    for (std::int64_t c = 0; c < weights.cols; ++c) {
        bool held = false;
        std::int64_t entry_row = 0;
        for (std::int64_t r = 0; r < weights.rows; ++r) {
            const bool above_zero = weights(r, c) > 0;  // false for NaN
            if (above_zero && !held) entry_row = r;
            if (!above_zero && held) holdings.push_back({c, entry_row, r});
            held = above_zero;
        }
    }
    return holdings;
}

}  // namespace velqor::kernels
