// Return of one instrument between two rows of its price column.
#pragma once
#include <cstdint>

#include "array_view.hpp"

namespace velqor::kernels {

/// A price column read in place; NaN marks no price.
using PriceColumn = VectorView<double>;

/// The last price at or before `row` (searching back to row 0); NaN when there is none.
double last_price_at_or_before(const PriceColumn& prices, std::int64_t row);

/// The first price at or after `row` (searching on to the last row); NaN when there is none.
double first_price_at_or_after(const PriceColumn& prices, std::int64_t row);

/// end price / start price - 1, the end price found backwards from `end_row` and the start
/// price forwards from `start_row`, independently of each other; IEEE division (0 gives inf).
double period_return(const PriceColumn& prices, std::int64_t start_row, std::int64_t end_row);

}  // namespace velqor::kernels
