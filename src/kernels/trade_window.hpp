// Per-trade window statistics over the trade-price table: drawdown from the
// running peak, lowest and highest price, highest price before the first
// lowest, number of rows, and the ATR at the end of the window.
#pragma once
#include <cstdint>

#include "array_view.hpp"

namespace velqor::kernels {

/// The tables a trade is measured on and where each trade's windows lie.
struct TradeWindowInputs {
    MatrixView<double> trade_prices;  // trade-price table: dates x stocks
    // The shifted ATR table is read through the unshifted one: its row j is
    // row atr_rows[j] + 1 of `atr`.
    MatrixView<double> atr;
    VectorView<std::int64_t> atr_rows;

    // One value per trade in each.
    VectorView<std::int64_t> price_column;  // -1 when the stock has no column
    VectorView<std::int64_t> atr_column;    // -1 when the stock has no column
    // Rows dated from the entry signal date through the exit signal date, as
    // half-open ranges: [price_first, price_end) of the trade-price table and
    // [atr_first, atr_end) of the shifted ATR table.
    VectorView<std::int64_t> price_first;
    VectorView<std::int64_t> price_end;
    VectorView<std::int64_t> atr_first;
    VectorView<std::int64_t> atr_end;
};

struct TradeWindowSettings {
    // With a horizon each window is the first `horizon` rows from the entry
    // signal date on (Python slice stop: a negative one drops rows from the end);
    // the exit bounds are not read.
    bool use_horizon = false;
    std::int64_t horizon = 0;
};

/// Output columns, one element per trade.
struct TradeWindowStats {
    double* mdd = nullptr;          // largest drawdown in percent, 2 decimals
    std::int64_t* period = nullptr;
    double* atr = nullptr;
    double* mae_price = nullptr;
    double* b_mfe_price = nullptr;
    double* g_mfe_price = nullptr;
};

/// Throws for the first trade, in trade order, that cannot be measured, without
/// writing anything: MissingLabelError when its stock has no price or ATR column,
/// EmptyWindowError when its ATR window holds no row.
void check_trade_windows(const TradeWindowInputs& inputs, const TradeWindowSettings& settings);

/// Measures every trade; call only after check_trade_windows found no error.
void measure_trade_windows(const TradeWindowInputs& inputs, const TradeWindowSettings& settings,
                           const TradeWindowStats& out);

/// The trade price of each trade's stock on a given row (-1: the date is not a
/// row of the table, giving NaN), as the price map answers an exact date.
void trade_prices_on_rows(const MatrixView<double>& trade_prices, const VectorView<std::int64_t>& column,
                          const VectorView<std::int64_t>& row, double* out);

}  // namespace velqor::kernels
