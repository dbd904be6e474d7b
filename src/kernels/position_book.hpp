// The holdings of one simulation run and the two trading operations on them.
#pragma once
#include <cstdint>
#include <vector>

#include "array_view.hpp"
#include "recorder_hooks.hpp"
#include "trading_costs.hpp"

namespace velqor::kernels {

/// Money value held per position column, iterated in ascending column order.
///
/// Columns are dense small integers, so presence and value live in flat arrays
/// (O(1) look-ups on every rebalance column) and the held columns are kept in a
/// sorted list for the ordered passes over the holdings.
class PositionBook {
public:
    explicit PositionBook(std::int64_t n_columns)
        : value_(static_cast<std::size_t>(n_columns), 0.0),
          present_(static_cast<std::size_t>(n_columns), 0) {}

    bool contains(int sid) const { return present_[static_cast<std::size_t>(sid)] != 0; }
    double value(int sid) const { return value_[static_cast<std::size_t>(sid)]; }
    void set_value(int sid, double v) { value_[static_cast<std::size_t>(sid)] = v; }
    /// Sets the value, adding the column first when it is absent.
    void put(int sid, double v);
    void erase(int sid);

    /// Held columns in ascending order.
    const std::vector<int>& columns() const { return columns_; }
    bool empty() const { return columns_.empty(); }
    std::int64_t capacity() const { return static_cast<std::int64_t>(present_.size()); }

    /// Cash plus every holding, added one by one in ascending column order.
    double balance(double cash) const;

private:
    std::vector<double> value_;
    std::vector<char> present_;
    std::vector<int> columns_;
};

/// Moves one holding to the target value `position`, settles it against `cash`
/// with fee and tax, notifies the recorder, and returns the new cash.
double set_position(PositionBook& book, int sid, double position, double cash,
                    const TradingCosts& costs, const RecorderHooks& recorder,
                    bool check_null = true, bool set_null = false);

/// Spreads the portfolio's balance over the relative weights `weights` (one per
/// position column, each target capped at `position_limit` x balance) and
/// returns the new cash. `sum_chunk` is how numpy chunks the weights' sum.
double rebalance(PositionBook& book, const VectorView<double>& weights, double cash,
                 const TradingCosts& costs, double position_limit,
                 const RecorderHooks& recorder, std::int64_t sum_chunk = 0);

}  // namespace velqor::kernels
