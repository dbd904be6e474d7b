// Tables moved one row earlier, as `ffill().shift(-1).dropna(how="all")` and
// `shift(-1).dropna(how="all")` leave them: the value at a date is the one of
// the following row, and rows without any value are left out.
#pragma once
#include <cstdint>
#include <vector>

#include "array_view.hpp"

namespace velqor::kernels {

/// First row kept of the forward-filled prices moved one row earlier. Kept rows
/// run from it to rows - 2: after the fill only leading rows can be empty.
/// Equals rows - 1 (nothing kept) when the table holds no price at all.
std::int64_t first_row_followed_by_price(const MatrixView<double>& prices);

/// Forward-filled prices moved one row earlier, rows first_row .. rows - 2, into
/// `out` (column-major, (rows - 1 - first_row) x cols).
void fill_next_row_prices(const MatrixView<double>& prices, std::int64_t first_row, double* out);

/// Rows r (r < rows - 1) whose following row holds a value in some column.
std::vector<std::int64_t> rows_followed_by_value(const MatrixView<double>& table);

}  // namespace velqor::kernels
