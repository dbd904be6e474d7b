// Completed long holdings of a weight table: a holding opens on the row where a
// stock's weight becomes above 0 and completes on the row where it stops being
// above 0. A holding still open on the last row is not complete.
#pragma once
#include <cstdint>
#include <vector>

#include "array_view.hpp"

namespace velqor::kernels {

struct CompletedHolding {
    std::int64_t column = 0;     // stock's column of the weight table
    std::int64_t entry_row = 0;  // row whose weight is the first above 0
    std::int64_t exit_row = 0;   // first following row not above 0 (0, negative or NaN)
};

/// Every completed holding, stocks in column order, each stock's in row order.
std::vector<CompletedHolding> completed_long_holdings(const MatrixView<double>& weights);

}  // namespace velqor::kernels
