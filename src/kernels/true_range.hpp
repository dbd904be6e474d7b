// True range and its simple moving average (ATR) of adjusted close, high and low
// tables that may cover different dates and stocks. The bindings align the
// labels; this file only reads each table through its row and column maps.
#pragma once
#include <cstdint>

#include "rolling_mean.hpp"
#include "array_view.hpp"

namespace velqor::kernels {

/// One price table placed on the union grid of dates and stocks.
struct GridTable {
    MatrixView<double> values;
    VectorView<std::int64_t> row_of_grid_row;  // table row of each grid row, -1 if absent
    VectorView<std::int64_t> col_of_grid_col;  // table column of each grid column, -1 if absent
};

struct GridShape {
    std::int64_t rows = 0;  // dates of the union, ascending
    std::int64_t cols = 0;  // stocks of the union
};

/// ATR of every grid cell into `out` (column-major, rows x cols). Each table is
/// forward-filled down its own rows and the close is taken from the previous row
/// of the close table; the true range is the largest of high - low,
/// |previous close - high| and |previous close - low| that can be formed.
void average_true_range(const GridTable& close, const GridTable& high, const GridTable& low,
                        const GridShape& grid, const RollingMeanSettings& settings, double* out);

}  // namespace velqor::kernels
