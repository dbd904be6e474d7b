/*
 * Computes a holding period's return from prices with NaN gaps: the start price is searched
 * forward from the start row, the end price backward from the end row, and their ratio less one is
 * returned.
 */
#include "period_return.hpp"

#include <cmath>
#include <limits>

namespace velqor::kernels {

double last_price_at_or_before(const PriceColumn& prices, std::int64_t row) {
    // A row past the end is clamped to the last row; a negative row skips the loop and gives NaN.
    for (std::int64_t r = row < prices.size ? row : prices.size - 1; r >= 0; --r) {
        double price = prices[r];
        if (!std::isnan(price)) {
            return price;
        }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

double first_price_at_or_after(const PriceColumn& prices, std::int64_t row) {
    for (std::int64_t r = row < 0 ? 0 : row; r < prices.size; ++r) {
        double price = prices[r];
        if (!std::isnan(price)) {
            return price;
        }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

double period_return(const PriceColumn& prices, std::int64_t start_row, std::int64_t end_row) {
    return last_price_at_or_before(prices, end_row) / first_price_at_or_after(prices, start_row) - 1.0;
}

}  // namespace velqor::kernels
