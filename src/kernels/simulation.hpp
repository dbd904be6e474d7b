// The portfolio simulation over the price dates: valuation, stop-loss and
// take-profit exits, and rebalances to a weight matrix.
#pragma once
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "array_view.hpp"
#include "position_book.hpp"
#include "recorder_hooks.hpp"

namespace velqor::kernels {

/// The arrays of one run, all owned by the caller and read in place.
struct MarketArrays {
    MatrixView<double> price_values;        ///< price dates x price columns, NaN when missing
    VectorView<std::int64_t> price_index;   ///< ns since the epoch, one per price row
    MatrixView<double> pos_values;          ///< position dates x position columns, weights
    VectorView<std::int64_t> pos_index;     ///< ns since the epoch, one per position row
    VectorView<std::int64_t> resample;      ///< rebalance dates, ns since the epoch
};

struct SimulationSettings {
    TradingCosts costs;
    double stop_loss = -std::numeric_limits<double>::infinity();   ///< only the magnitude counts
    double take_profit = std::numeric_limits<double>::infinity();  ///< only the magnitude counts
    bool touched_exit = false;
    double position_limit = 1.0;
    std::int64_t weight_sum_chunk = 0;  ///< see numpy_sum
};

/// One back-test run. `prepare` sets up the per-run state (it raises the
/// set-up errors before the recorder is started); `run` walks the dates.
class Simulation {
public:
    Simulation(const MarketArrays& market, const SimulationSettings& settings,
               const std::map<int, int>& pos2price, const RecorderHooks& recorder);

    void prepare();
    /// Writes one portfolio value per price date into `creturn`.
    void run(double* creturn);

    /// Called with the error of a failed rebalance, which then yields cash 0.0.
    void (*on_rebalance_error)(const std::exception& error) = nullptr;

private:
    void mark_to_market(std::int64_t row);
    void sell_pending_exits();
    void carry_out_rebalance();
    bool weights_changed(std::int64_t from_row, std::int64_t to_row) const;

    MarketArrays market_;
    SimulationSettings settings_;
    RecorderHooks recorder_;
    std::vector<int> price_column_;  // position column -> price column (0 when unmapped)

    double cash_ = 1.0;
    PositionBook book_{0};
    std::vector<double> cum_return_;       // per position column, since the last rebalance
    // The price each holding was valued at and its row: the next date's
    // "previous price" without a second scattered read of the matrix.
    std::vector<double> last_price_;
    std::vector<std::int64_t> last_price_row_;
    std::vector<double> current_prices_;  // per held column, of the date being valued
    std::vector<double> ratios_;          // per held column: current over previous price
    std::vector<char> is_rebalance_date_;  // per price row
    double stop_loss_ratio_ = 0.0;
    double take_profit_ratio_ = 0.0;
    std::int64_t pos_id_ = 0;
    std::int64_t current_position_id_ = -1;
    bool should_rebalance_ = false;
    std::vector<int> exit_stocks_;
    bool exit_tomorrow_ = false;
    bool exit_today_ = false;
};

}  // namespace velqor::kernels
