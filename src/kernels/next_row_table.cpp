/*
 * Builds the row-shifted tables without pandas. first_row_followed_by_price finds where the kept
 * rows start. fill_next_row_prices forward-fills each column while writing row r into kept
 * position r - 1 - first_row. rows_followed_by_value lists the rows whose next row has any non-NaN
 * value.
 */
#include "next_row_table.hpp"

#include <cmath>
#include <limits>

namespace velqor::kernels {

std::int64_t first_row_followed_by_price(const MatrixView<double>& prices) {
    if (prices.rows == 0) return 0;
    std::int64_t first_price_row = prices.rows;
    for (std::int64_t c = 0; c < prices.cols; ++c) {
        // Only rows above the earliest price found so far are scanned, so later columns stop
        // sooner.
        for (std::int64_t r = 0; r < first_price_row; ++r) {
            if (!std::isnan(prices(r, c))) {
                first_price_row = r;
                break;
            }
        }
    }
    if (first_price_row == prices.rows) return prices.rows - 1;
    // One row before the first price, since shifting moves that price up: a first price at row 2
    // gives first_row 1.
    return first_price_row > 0 ? first_price_row - 1 : 0;
}

void fill_next_row_prices(const MatrixView<double>& prices, std::int64_t first_row, double* out) {
    const std::int64_t kept = prices.rows - 1 - first_row;
    if (kept <= 0) return;
    for (std::int64_t c = 0; c < prices.cols; ++c) {
        double last = std::numeric_limits<double>::quiet_NaN();
        double* column = out + c * kept;
        for (std::int64_t r = 0; r < prices.rows; ++r) {
            const double v = prices(r, c);
            if (!std::isnan(v)) last = v;
            const std::int64_t kept_row = r - 1 - first_row;
            if (kept_row >= 0) column[kept_row] = last;
        }
    }
}

std::vector<std::int64_t> rows_followed_by_value(const MatrixView<double>& table) {
    std::vector<std::int64_t> rows;
    for (std::int64_t r = 0; r + 1 < table.rows; ++r) {
        for (std::int64_t c = 0; c < table.cols; ++c) {
            if (!std::isnan(table(r + 1, c))) {
                rows.push_back(r);
                break;
            }
        }
    }
    return rows;
}

}  // namespace velqor::kernels
