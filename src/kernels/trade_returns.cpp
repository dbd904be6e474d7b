#include "trade_returns.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "numpy_arithmetic.hpp"
#include "pairwise_sum.hpp"

namespace velqor::kernels {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// pandas' nansum: missing terms count as 0 in place, then numpy's sum.
double sum_skipping_missing(std::vector<double>& terms, std::int64_t sum_chunk) {
    for (double& v : terms) {
        if (std::isnan(v)) v = 0.0;
    }
    return numpy_sum(make_vector_view(terms.data(), static_cast<std::int64_t>(terms.size())), sum_chunk);
}

// Ratios to the ATR percentage, without the +inf ones (missing and -inf stay).
std::vector<double> finite_above_ratios(const VectorView<double>& numerator, const VectorView<double>& atr_return) {
    std::vector<double> kept;
    kept.reserve(static_cast<std::size_t>(numerator.size));
    for (std::int64_t i = 0; i < numerator.size; ++i) {
        const double ratio = numerator[i] / atr_return[i];
        if (ratio != infinity) kept.push_back(ratio);
    }
    return kept;
}

}  // namespace

bool net_returns(const VectorView<double>& entry_price, const VectorView<double>& sell_price,
                 const TradingCosts& costs, ReturnClamp clamp, double* out) {
    const std::int64_t count = entry_price.size;
    // pandas' apply gives an integer column only when one clamp pass returns its
    // integer 0 for every value. Beside floats that 0 is stored as 0.0, so a value
    // the negative clamp replaced is a float to the non-finite clamp that follows.
    bool all_below_zero = true;   // the negative clamp replaced every value
    bool all_not_finite = true;   // the non-finite clamp replaced every value
    for (std::int64_t i = 0; i < count; ++i) {
        const double e = entry_price[i];
        const double p = sell_price[i];
        const double after_tax = p - costs.tax_ratio * p;
        const double net = after_tax - costs.fee_ratio * (e + p);
        double value = numpy_round((net / e - 1.0) * 100.0, 2);
        if (clamp == ReturnClamp::absolute) value = std::fabs(value);
        const bool below_zero = clamp == ReturnClamp::floor_zero && value < 0;
        if (below_zero) value = 0.0;
        all_below_zero = all_below_zero && below_zero;
        const bool not_finite = !std::isfinite(value);
        if (not_finite) value = 0.0;
        all_not_finite = all_not_finite && not_finite;
        out[i] = value;
    }
    // An empty column keeps its float dtype: apply has no value to infer from.
    return count > 0 && ((clamp == ReturnClamp::floor_zero && all_below_zero) || all_not_finite);
}

void atr_percent(const VectorView<double>& atr, const VectorView<double>& entry_price, double* out) {
    for (std::int64_t i = 0; i < atr.size; ++i) {
        out[i] = numpy_round(atr[i] / entry_price[i] * 100.0, 2);
    }
}

void edge_ratios(const VectorView<double>& g_mfe_return, const VectorView<double>& mae_return, double* out) {
    for (std::int64_t i = 0; i < g_mfe_return.size; ++i) out[i] = g_mfe_return[i] / mae_return[i];
}

EdgeRatioSummary summarize_edge_ratio(const VectorView<double>& g_mfe_return, const VectorView<double>& mae_return,
                                      const VectorView<double>& atr_return, std::int64_t sum_chunk) {
    std::vector<double> favourable = finite_above_ratios(g_mfe_return, atr_return);
    std::vector<double> adverse = finite_above_ratios(mae_return, atr_return);
    EdgeRatioSummary summary;
    summary.mean_edge_ratio = sum_skipping_missing(favourable, sum_chunk) / sum_skipping_missing(adverse, sum_chunk);

    std::vector<double> atr_terms(static_cast<std::size_t>(atr_return.size));
    for (std::int64_t i = 0; i < atr_return.size; ++i) atr_terms[static_cast<std::size_t>(i)] = atr_return[i];
    std::int64_t present = 0;
    for (double v : atr_terms) present += std::isnan(v) ? 0 : 1;
    const double atr_sum = sum_skipping_missing(atr_terms, sum_chunk);
    summary.mean_atr = present > 0 ? atr_sum / static_cast<double>(present)
                                   : std::numeric_limits<double>::quiet_NaN();
    return summary;
}

}  // namespace velqor::kernels
