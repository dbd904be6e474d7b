// cal_atr: the ATR table of the adjusted close, high and low tables. pandas reads
// the tables and settles the labels of the result; the kernel does the numbers.
#include <pybind11/numpy.h>

#include <array>

#include "report/data_keys.hpp"
#include "report/runtime/native_function.hpp"
#include "report/runtime/module_globals.hpp"
#include "report/table_buffers.hpp"
#include "true_range.hpp"

namespace py = pybind11;

namespace velqor::report {
namespace {

bool same_labels(const py::handle& a, const py::handle& b) {
    return a.attr("equals")(b).cast<bool>();
}

// The axis of `a - b`: pandas aligns only axes that differ, by an outer join.
py::object aligned_axis(const py::object& a, const py::object& b) {
    return same_labels(a, b) ? a : a.attr("join")(b, py::arg("how") = "outer");
}

// One candidate of the true range (a difference of two tables), as its pairs
// (stock, date) are listed before the candidates are set side by side.
struct CandidateAxes {
    py::object stocks;
    py::object dates;
};

std::vector<bool> member_flags(const py::object& labels, const py::object& of) {
    auto flags = py::array_t<bool>::ensure(labels.attr("isin")(of));
    std::vector<bool> out(static_cast<std::size_t>(flags.size()));
    for (py::ssize_t i = 0; i < flags.size(); ++i) out[static_cast<std::size_t>(i)] = flags.data()[i];
    return out;
}

// Whether every pair of `next` is already a pair of one of `earlier`. Stocks are
// grouped by the earlier candidates that list them; each group's dates must all
// be listed by one of those candidates.
bool pairs_covered(const CandidateAxes& next, const std::vector<CandidateAxes>& earlier) {
    const std::size_t stocks = py::len(next.stocks), dates = py::len(next.dates);
    if (stocks == 0 || dates == 0) return true;
    std::vector<std::vector<bool>> stock_in, date_in;
    for (const CandidateAxes& e : earlier) {
        stock_in.push_back(member_flags(next.stocks, e.stocks));
        date_in.push_back(member_flags(next.dates, e.dates));
    }
    std::vector<bool> group_seen(std::size_t{1} << earlier.size(), false);
    for (std::size_t s = 0; s < stocks; ++s) {
        std::size_t group = 0;
        for (std::size_t e = 0; e < earlier.size(); ++e) {
            if (stock_in[e][s]) group |= std::size_t{1} << e;
        }
        group_seen[group] = true;
    }
    for (std::size_t group = 0; group < group_seen.size(); ++group) {
        if (!group_seen[group]) continue;
        for (std::size_t d = 0; d < dates; ++d) {
            bool found = false;
            for (std::size_t e = 0; e < earlier.size() && !found; ++e) {
                found = ((group >> e) & 1) && date_in[e][d];
            }
            if (!found) return false;
        }
    }
    return true;
}

// Common name of three axes, None unless all agree (pandas' name matching).
py::object shared_name(const std::array<py::object, 3>& axes) {
    py::object name = axes[0].attr("name");
    for (const py::object& axis : axes) {
        if (!name.equal(axis.attr("name"))) return py::none();
    }
    return name;
}

struct AtrGrid {
    py::object dates;
    py::object stocks;
};

// Labels of the ATR table as the pandas pipeline leaves them: the three
// candidates are concatenated (an unsorted union that adds only pairs not yet
// present), then unstacked in the order of the union's levels; an axis that
// grows by a candidate with different labels becomes the sorted union.
AtrGrid atr_grid(const py::object& close, const py::object& high, const py::object& low) {
    const py::object ci = close.attr("index"), hi = high.attr("index"), li = low.attr("index");
    const py::object cc = close.attr("columns"), hc = high.attr("columns"), lc = low.attr("columns");
    const std::array<CandidateAxes, 3> candidates = {
        CandidateAxes{aligned_axis(hc, lc), aligned_axis(hi, li)},
        CandidateAxes{aligned_axis(cc, hc), aligned_axis(ci, hi)},
        CandidateAxes{aligned_axis(cc, lc), aligned_axis(ci, li)},
    };
    py::object stocks = candidates[0].stocks;
    py::object dates = candidates[0].dates;
    std::vector<CandidateAxes> earlier = {candidates[0]};
    for (std::size_t k = 1; k < candidates.size(); ++k) {
        const CandidateAxes& next = candidates[k];
        if (!pairs_covered(next, earlier)) {
            if (!same_labels(stocks, next.stocks)) stocks = stocks.attr("union")(next.stocks);
            if (!same_labels(dates, next.dates)) dates = dates.attr("union")(next.dates);
        }
        earlier.push_back(next);
    }
    stocks = stocks.attr("rename")(shared_name({candidates[0].stocks, candidates[1].stocks, candidates[2].stocks}));
    dates = dates.attr("rename")(shared_name({candidates[0].dates, candidates[1].dates, candidates[2].dates}));
    return {dates, stocks};
}

struct PlacedTable {
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> rows;
    py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> cols;
    kernels::GridTable grid;
};

PlacedTable place_on_grid(const py::object& frame, const FloatTable& values, const AtrGrid& grid) {
    PlacedTable placed{int64_array(frame.attr("index").attr("get_indexer")(grid.dates)),
                       int64_array(frame.attr("columns").attr("get_indexer")(grid.stocks)),
                       {}};
    placed.grid.values = values.view;
    placed.grid.row_of_grid_row = vector_view_of(placed.rows);
    placed.grid.col_of_grid_col = vector_view_of(placed.cols);
    return placed;
}

py::object read_price_table(const char* field) {
    return report_global("data").attr("get")(adjusted_price_key(py::str(field)));
}

py::object cal_atr(py::object time_period) {
    const py::object close = read_price_table("close");
    const FloatTable close_values = float_table(close);
    const py::object high = read_price_table("high");
    const FloatTable high_values = float_table(high);
    const py::object low = read_price_table("low");
    const FloatTable low_values = float_table(low);

    const AtrGrid grid = atr_grid(close, high, low);

    // rolling(time_period, min_periods=int(time_period / 2)): pandas' own
    // rolling checks the window, so a bad one fails with pandas' error.
    const py::object pd = report_global("pd");
    const py::int_ min_periods(time_period / py::int_(2));
    pd.attr("DataFrame")().attr("rolling")(time_period, py::arg("min_periods") = min_periods);
    kernels::RollingMeanSettings settings;
    settings.window = time_period.cast<std::int64_t>();
    settings.min_periods = min_periods.cast<std::int64_t>();

    const PlacedTable placed_close = place_on_grid(close, close_values, grid);
    const PlacedTable placed_high = place_on_grid(high, high_values, grid);
    const PlacedTable placed_low = place_on_grid(low, low_values, grid);
    kernels::GridShape shape;
    shape.rows = static_cast<std::int64_t>(py::len(grid.dates));
    shape.cols = static_cast<std::int64_t>(py::len(grid.stocks));

    // Column-major, so that the frame's single block is this buffer, uncopied.
    py::array_t<double, py::array::f_style> atr({static_cast<py::ssize_t>(shape.rows),
                                                  static_cast<py::ssize_t>(shape.cols)});
    kernels::average_true_range(placed_close.grid, placed_high.grid, placed_low.grid, shape, settings,
                                atr.mutable_data());
    return pd.attr("DataFrame")(atr, py::arg("index") = grid.dates, py::arg("columns") = grid.stocks,
                                py::arg("copy") = false);
}

}  // namespace

py::object make_cal_atr() {
    return make_native_function(
        "cal_atr", "cal_atr", {{{"time_period", py::int_(14)}}},
        [](NativeArguments& a) { return cal_atr(a.values[0]); }, py::tuple(),
        "The ATR table (dates by stock ids): the time_period-row simple moving average of the\n"
        "true range of the forward-filled adjusted close, high and low prices, with values\n"
        "from int(time_period / 2) rows on.");
}

}  // namespace velqor::report
