/*
 * Turns one trade's price column into its excursion profile in two passes over a shared
 * ExcursionPath. trace_excursion reads the column from the entry row and records, per row offset,
 * the running high, the running low and the offset where that low was set. write_excursion_profile
 * then samples the path every window_step offsets, and once more at the exit, into four-value
 * blocks relative to the entry price, and ends with the exit return. trace_excursion must run for
 * the trade before its profile is written.
 */
#include "excursion_profile.hpp"

#include <algorithm>
#include <climits>

#include "kernel_errors.hpp"

namespace velqor::kernels {

// Matches numpy's price[row][col]: row() wraps and checks the row, then a negative col counts from
// the row's end, so col -1 of 5 columns reads column 4.
double price_item(const MatrixView<double>& price, std::int64_t row, std::int64_t col) {
    const VectorView<double> r = price.row(row);
    std::int64_t c = col < 0 ? col + r.size : col;
    if (c < 0 || c >= r.size) throw ArrayIndexError(col, 0, r.size);
    return r[c];
}

void trace_excursion(const MatrixView<double>& price, std::int64_t col, std::int64_t entry_row,
                     std::int64_t exit_row, int window, ExcursionPath& path) {
    path.high.clear();
    path.low.clear();
    path.low_offset.clear();
    path.entry_price = price_item(price, entry_row, col);
    path.exit_offset = exit_row - entry_row;

    // Reads to the later of the exit row and entry_row + window, capped at the last row: entry 5,
    // exit 8 and window 10 on 12 rows give end 11, so 7 rows are seen.
    std::int64_t end = exit_row;
    if (entry_row + window > end) end = entry_row + window;
    if (end >= price.rows) end = price.rows - 1;
    const std::int64_t rows_seen = std::max<std::int64_t>(end - entry_row + 1, 0);
    if (rows_seen == 0) return;

    // Read the column first: independent loads in a tight loop overlap their
    // memory latency (one scattered element per row of a row-major matrix).
    const auto n = static_cast<std::size_t>(rows_seen);
    path.column.resize(n);
    if (entry_row >= 0 && col >= 0 && col < price.cols) {
        // Every row up to `end` lies inside the matrix: read them unchecked.
        for (std::int64_t k = 1; k < rows_seen; ++k) path.column[static_cast<std::size_t>(k)] = price(entry_row + k, col);
    } else {
        // A negative entry row or an out-of-range column goes through price_item, so it wraps or
        // fails as numpy indexing does.
        for (std::int64_t k = 1; k < rows_seen; ++k)
            path.column[static_cast<std::size_t>(k)] = price_item(price, entry_row + k, col);
    }

    path.high.reserve(n);
    path.low.reserve(n);
    path.low_offset.reserve(n);
    const double e = path.entry_price;
    // Offset 0 is the entry itself, so index k of each vector means k rows after entry.
    path.high.push_back(e);
    path.low.push_back(e);
    path.low_offset.push_back(0);
    for (std::int64_t k = 1; k < rows_seen; ++k) {
        const double x = path.column[static_cast<std::size_t>(k)];
        // Strict tests: a repeated level keeps its first offset, NaN changes nothing.
        path.high.push_back(x > path.high.back() ? x : path.high.back());
        if (x < path.low.back()) {
            path.low.push_back(x);
            path.low_offset.push_back(k);
        } else {
            path.low.push_back(path.low.back());
            path.low_offset.push_back(path.low_offset.back());
        }
    }
}

std::int64_t excursion_profile_length(int window, int window_step) {
    // window - 1 wraps like the 32-bit int it is.
    const auto span = static_cast<int>(static_cast<unsigned int>(window) - 1u);
    if (window_step == 0) throw IntegerDivisionError();
    if (window_step == -1 && span == INT_MIN)
        throw DivisionOverflowError();
    int steps = span / window_step;
    if ((span % window_step != 0) && ((span < 0) != (window_step < 0))) --steps;  // floor
    // One block for each offset 0, step, 2*step up to window - 1, plus the exit block and the
    // return: window 10 and step 3 give 4*3 + 9 = 21.
    const std::int64_t length = 4 * static_cast<std::int64_t>(steps) + 9;
    if (length < 0) throw NegativeSizeError();
    return length;
}

namespace {

struct ProfileWriter {
    double* profile;
    std::int64_t length;

    void put(std::int64_t position, double value) const {
        if (position < 0 || position >= length) throw BufferIndexError(0);
        profile[position] = value;
    }
};

double relative(double value, double entry_price) {
    if (entry_price == 0) throw FloatDivisionError();
    return value / entry_price - 1;
}

void write_block(const ProfileWriter& out, std::int64_t at, const ExcursionPath& path,
                 std::int64_t offset) {
    const auto seen = static_cast<std::int64_t>(path.low.size());
    if (offset < 0 || offset >= seen) throw BufferIndexError(0);
    const auto k = static_cast<std::size_t>(offset);
    const double e = path.entry_price;
    const double low = relative(path.low[k], e);
    const double high = relative(path.high[k], e);
    // The highest price up to the row where the running low was set.
    const double high_before_low = relative(path.high[static_cast<std::size_t>(path.low_offset[k])], e);
    if (1 + high == 0) throw FloatDivisionError();
    const double low_against_high = (1 + low) / (1 + high) - 1;
    out.put(at, low);
    out.put(at + 1, high);
    out.put(at + 2, high_before_low);
    out.put(at + 3, low_against_high);
}

}  // namespace

void write_excursion_profile(const ExcursionPath& path, int window, int window_step,
                             const MatrixView<double>& price, std::int64_t col,
                             std::int64_t exit_row, double* profile, std::int64_t length) {
    const ProfileWriter out{profile, length};
    const auto seen = static_cast<std::int64_t>(path.low.size());
    // A negative window does not bound the offsets: only the rows seen do.
    const std::int64_t bound = window < 0 ? seen : std::min<std::int64_t>(window, seen);
    if (window_step > 0) {
        std::int64_t j = 0;
        for (std::int64_t i = 0; i < bound; i += window_step, ++j) write_block(out, 4 * j, path, i);
    }
    const std::int64_t exit_block = length - 5;
    // The exit block sits just before the return; an exit past the matrix falls back to the last
    // row seen, and an empty path gives offset -1, which write_block refuses.
    write_block(out, exit_block, path, std::min(path.exit_offset, seen - 1));
    out.put(length - 1, relative(price_item(price, exit_row, col), path.entry_price));
}

}  // namespace velqor::kernels
