#include "position_book.hpp"

#include <algorithm>

#include "pairwise_sum.hpp"

namespace velqor::kernels {

void PositionBook::put(int sid, double v) {
    auto i = static_cast<std::size_t>(sid);
    if (!present_[i]) {
        present_[i] = 1;
        columns_.insert(std::lower_bound(columns_.begin(), columns_.end(), sid), sid);
    }
    value_[i] = v;
}

void PositionBook::erase(int sid) {
    auto i = static_cast<std::size_t>(sid);
    if (!present_[i]) return;
    present_[i] = 0;
    value_[i] = 0.0;
    columns_.erase(std::lower_bound(columns_.begin(), columns_.end(), sid));
}

double PositionBook::balance(double cash) const {
    double total = cash;
    for (int sid : columns_) total += value_[static_cast<std::size_t>(sid)];
    return total;
}

double set_position(PositionBook& book, int sid, double position, double cash,
                    const TradingCosts& costs, const RecorderHooks& recorder,
                    bool check_null, bool set_null) {
    const bool is_key = book.contains(sid);
    const bool exist = check_null ? is_key : true;

    // Only a long holding closed to nothing is a finished trade.
    if (position == 0) {
        if (is_key && book.value(sid) > 0) recorder.record_exit(sid);
    } else if (!is_key || book.value(sid) == 0) {
        recorder.record_entry(sid, position);
    }

    if (position == 0) {
        if (exist) {
            if (!is_key) book.put(sid, 0.0);
            cash = ((1 - costs.fee_ratio) - costs.tax_ratio) * book.value(sid) + cash;
            if (set_null)
                book.erase(sid);
            else
                book.set_value(sid, 0.0);
        }
        return cash;
    }

    if (!is_key) book.put(sid, 0.0);  // also with check_null false: a missing key reads 0
    double held = book.value(sid);
    double amount = position - held;
    if (amount > 0) {
        cash = cash - amount;
        book.set_value(sid, (1 - costs.fee_ratio) * amount + held);
    } else {
        // A target equal to the holding trades nothing and keeps the holding:
        // removing it here would drop its value from the portfolio.
        amount = -amount;
        cash = ((1 - costs.fee_ratio) - costs.tax_ratio) * amount + cash;
        book.set_value(sid, held - amount);
    }
    return cash;
}

double rebalance(PositionBook& book, const VectorView<double>& weights, double cash,
                 const TradingCosts& costs, double position_limit,
                 const RecorderHooks& recorder, std::int64_t sum_chunk) {
    const double balance = book.balance(cash);
    const double ratio = balance / (numpy_sum(weights, sum_chunk) + 1e-7);
    const double cap = position_limit * balance;
    for (std::int64_t sid = 0; sid < weights.size; ++sid) {
        double target = weights[sid] * ratio;
        if (target > cap) target = cap;
        const int column = static_cast<int>(sid);
        // Fast path: nothing held and nothing wanted leaves the book and recorder alone.
        if (target == 0 && !book.contains(column)) continue;
        cash = set_position(book, column, target, cash, costs, recorder, true, true);
    }
    return cash;
}

}  // namespace velqor::kernels
