// The costs of trading, shared by the engine and the report's trade returns.
#pragma once

namespace velqor::kernels {

/// `fee_ratio` is charged on every buy and every sell value; `tax_ratio` on
/// sell values only.
struct TradingCosts {
    double fee_ratio = 0.0;
    double tax_ratio = 0.0;
};

}  // namespace velqor::kernels
