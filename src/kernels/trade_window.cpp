/*
 * Measures each trade's price window and shifted-ATR window, writing one value per trade into the
 * output columns. check_trade_windows must succeed first, because measure_trade_windows indexes
 * price and ATR columns and the last ATR row without checking them. Each window comes from the
 * stored entry and exit bounds, or from horizon_range when a horizon is set. Missing prices are
 * skipped in every statistic. trade_prices_on_rows is separate: it looks up one price per trade.
 */
#include "trade_window.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numpy_arithmetic.hpp"

namespace velqor::kernels {
namespace {

constexpr double missing = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

struct RowRange {
    std::int64_t first = 0;
    std::int64_t end = 0;
};

// `.loc[entry:]` then `.iloc[:horizon]`: Python slice semantics for the stop.
RowRange horizon_range(std::int64_t first, std::int64_t table_rows, std::int64_t horizon) {
    // Example with 10 table rows and first 7: horizon 5 gives available 3 and stop min(5, 3) = 3,
    // so rows [7, 10). Horizon -1 gives stop 3 - 1 = 2, so rows [7, 9). A first at or past the
    // table end gives an empty range.
    const std::int64_t available = std::max<std::int64_t>(0, table_rows - first);
    std::int64_t stop = horizon >= 0 ? horizon : std::max<std::int64_t>(0, available + horizon);
    stop = std::min(stop, available);
    return {first, first + stop};
}

RowRange price_range(const TradeWindowInputs& in, const TradeWindowSettings& s, std::int64_t k) {
    if (s.use_horizon) return horizon_range(in.price_first[k], in.trade_prices.rows, s.horizon);
    // The max turns an exit bound before the entry into an empty range, so period is 0 rather than
    // negative.
    return {in.price_first[k], std::max(in.price_first[k], in.price_end[k])};
}

RowRange atr_range(const TradeWindowInputs& in, const TradeWindowSettings& s, std::int64_t k) {
    if (s.use_horizon) return horizon_range(in.atr_first[k], in.atr_rows.size, s.horizon);
    return {in.atr_first[k], std::max(in.atr_first[k], in.atr_end[k])};
}

struct WindowPrices {
    const MatrixView<double>& table;
    std::int64_t col;
    double operator[](std::int64_t row) const { return table(row, col); }
};

// (price / running peak - 1) * 100 at its lowest, rounded, as a positive figure.
// The running peak skips missing prices and starts below every price (-inf), as
// pandas' cummax does; a missing ratio is skipped by the minimum.
double largest_drawdown(const WindowPrices& prices, RowRange range) {
    double peak = -infinity;
    double lowest = missing;
    for (std::int64_t r = range.first; r < range.end; ++r) {
        const double price = prices[r];
        if (std::isnan(price)) continue;
        peak = std::max(peak, price);
        // The first present price becomes the peak, so its drawdown is 0 and the minimum is never
        // positive. With no present price, lowest stays NaN and the result is NaN.
        const double ratio = price / peak;
        const double drawdown = (ratio - 1.0) * 100.0;
        if (std::isnan(drawdown)) continue;
        if (std::isnan(lowest) || drawdown < lowest) lowest = drawdown;
    }
    return std::fabs(numpy_round(lowest, 2));
}

}  // namespace

void check_trade_windows(const TradeWindowInputs& inputs, const TradeWindowSettings& settings) {
    for (std::int64_t k = 0; k < inputs.price_column.size; ++k) {
        // Nothing is written before a throw, since this loop only reads.
        if (inputs.price_column[k] < 0 || inputs.atr_column[k] < 0) throw MissingLabelError(k);
        const RowRange atr_rows = atr_range(inputs, settings, k);
        if (atr_rows.end <= atr_rows.first) throw EmptyWindowError(k);
    }
}

void measure_trade_windows(const TradeWindowInputs& inputs, const TradeWindowSettings& settings,
                           const TradeWindowStats& out) {
    for (std::int64_t k = 0; k < inputs.price_column.size; ++k) {
        const WindowPrices prices{inputs.trade_prices, inputs.price_column[k]};
        const RowRange window = price_range(inputs, settings, k);
        const RowRange atr_rows = atr_range(inputs, settings, k);

        out.period[k] = window.end - window.first;
        // The ATR window is non-empty after the check, so end - 1 is its last row. The +1 maps
        // that shifted row to the unshifted atr table.
        const std::int64_t last_atr_row = inputs.atr_rows[atr_rows.end - 1] + 1;
        out.atr[k] = inputs.atr(last_atr_row, inputs.atr_column[k]);
        out.mdd[k] = largest_drawdown(prices, window);

        double lowest = missing;
        double highest = missing;
        std::int64_t lowest_row = -1;  // first row holding the lowest price
        for (std::int64_t r = window.first; r < window.end; ++r) {
            const double price = prices[r];
            if (std::isnan(price)) continue;
            // The strict < keeps the earliest row among equal lowest prices. If no price is
            // present, lowest_row stays -1 and the next loop does not run.
            if (std::isnan(lowest) || price < lowest) {
                lowest = price;
                lowest_row = r;
            }
            if (std::isnan(highest) || price > highest) highest = price;
        }
        double highest_before_lowest = missing;
        for (std::int64_t r = window.first; r < lowest_row; ++r) {
            const double price = prices[r];
            if (std::isnan(price)) continue;
            if (std::isnan(highest_before_lowest) || price > highest_before_lowest) highest_before_lowest = price;
        }
        out.mae_price[k] = lowest;
        out.g_mfe_price[k] = highest;
        // When nothing is present before the lowest, for example when the lowest is the first
        // present price, the overall highest is used.
        out.b_mfe_price[k] = std::isnan(highest_before_lowest) ? highest : highest_before_lowest;
    }
}

void trade_prices_on_rows(const MatrixView<double>& trade_prices, const VectorView<std::int64_t>& column,
                          const VectorView<std::int64_t>& row, double* out) {
    for (std::int64_t k = 0; k < column.size; ++k) {
        // A -1 row or column gives NaN instead of reading the table.
        out[k] = (row[k] < 0 || column[k] < 0) ? missing : trade_prices(row[k], column[k]);
    }
}

}  // namespace velqor::kernels
