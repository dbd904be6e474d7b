// Net percentage returns of trades after fee and tax, the ATR as a percentage of
// the entry price, the edge ratio, and the per-horizon edge-ratio summary.
#pragma once
#include <cstdint>

#include "array_view.hpp"
#include "trading_costs.hpp"

namespace velqor::kernels {

/// What is done to a rounded return before missing and infinite values become 0.
enum class ReturnClamp {
    none,        // `return`
    absolute,    // `mae_return`
    floor_zero,  // `b_mfe_return`, `g_mfe_return`: negative values become 0
};

/// ((P - tax*P - fee*(E + P)) / E - 1) * 100 rounded to 2 decimals, clamped, with
/// missing and infinite results 0. Every view of a call holds one value per trade. Returns true when pandas, clamping value by
/// value, would leave an integer column of zeros: every value was below 0 (for
/// floor_zero), or every value was missing or infinite when the non-finite
/// clamp ran; never for an empty column.
bool net_returns(const VectorView<double>& entry_price, const VectorView<double>& sell_price,
                 const TradingCosts& costs, ReturnClamp clamp, double* out);

/// atr / entry_price * 100 rounded to 2 decimals; missing or infinite as it falls.
void atr_percent(const VectorView<double>& atr, const VectorView<double>& entry_price, double* out);

/// g_mfe_return / mae_return, unrounded (infinite or missing where it falls).
void edge_ratios(const VectorView<double>& g_mfe_return, const VectorView<double>& mae_return, double* out);

struct EdgeRatioSummary {
    double mean_edge_ratio = 0.0;
    double mean_atr = 0.0;
};

/// Sum of g_mfe_return / atr_return over sum of mae_return / atr_return (each sum
/// without its +inf terms, missing terms skipped), and the mean of atr_return.
EdgeRatioSummary summarize_edge_ratio(const VectorView<double>& g_mfe_return, const VectorView<double>& mae_return,
                                      const VectorView<double>& atr_return, std::int64_t sum_chunk = 0);

}  // namespace velqor::kernels
