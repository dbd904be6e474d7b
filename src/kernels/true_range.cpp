#include "true_range.hpp"

#include <cmath>
#include <limits>
#include <vector>

namespace velqor::kernels {
namespace {

constexpr double missing = std::numeric_limits<double>::quiet_NaN();

// One stock's column of a table, forward-filled down the table's own rows;
// all missing when the table lacks the stock.
void fill_column(const MatrixView<double>& table, std::int64_t col, std::vector<double>& filled) {
    filled.assign(static_cast<std::size_t>(table.rows), missing);
    if (col < 0) return;
    double last = missing;
    for (std::int64_t r = 0; r < table.rows; ++r) {
        const double v = table(r, col);
        if (!std::isnan(v)) last = v;
        filled[static_cast<std::size_t>(r)] = last;
    }
}

double value_at(const std::vector<double>& filled, std::int64_t row) {
    return row < 0 ? missing : filled[static_cast<std::size_t>(row)];
}

// Largest of the candidates that are present (pandas' max with skipna).
double largest_present(double a, double b, double c) {
    double best = missing;
    for (double v : {a, b, c}) {
        if (!std::isnan(v) && (std::isnan(best) || v > best)) best = v;
    }
    return best;
}

}  // namespace

void average_true_range(const GridTable& close, const GridTable& high, const GridTable& low,
                        const GridShape& grid, const RollingMeanSettings& settings, double* out) {
    std::vector<double> close_col, high_col, low_col;
    std::vector<double> true_range(static_cast<std::size_t>(grid.rows));
    for (std::int64_t g = 0; g < grid.cols; ++g) {
        fill_column(close.values, close.col_of_grid_col[g], close_col);
        fill_column(high.values, high.col_of_grid_col[g], high_col);
        fill_column(low.values, low.col_of_grid_col[g], low_col);
        for (std::int64_t i = 0; i < grid.rows; ++i) {
            const std::int64_t close_row = close.row_of_grid_row[i];
            // shift(): the close of the previous row of the close table itself.
            const double previous_close = close_row > 0 ? value_at(close_col, close_row - 1) : missing;
            const double h = value_at(high_col, high.row_of_grid_row[i]);
            const double l = value_at(low_col, low.row_of_grid_row[i]);
            const double range = h - l;
            const double to_high = std::fabs(previous_close - h);
            const double to_low = std::fabs(previous_close - l);
            true_range[static_cast<std::size_t>(i)] = largest_present(range, to_high, to_low);
        }
        rolling_mean(make_vector_view(true_range.data(), grid.rows), settings, out + g * grid.rows);
    }
}

}  // namespace velqor::kernels
