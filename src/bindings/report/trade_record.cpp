// Report.get_trade_record: pandas reads the position table and the data sets,
// settles dates and labels and assembles the record table; the kernels find the
// completed holdings, measure every trade's window and compute its returns.
#include <pybind11/numpy.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "next_row_table.hpp"
#include "numpy_sum_chunk.hpp"
#include "report/data_keys.hpp"
#include "report/runtime/class_namespace.hpp"
#include "report/runtime/module_globals.hpp"
#include "report/runtime/python_ops.hpp"
#include "report/table_buffers.hpp"
#include "trade_returns.hpp"
#include "trade_signals.hpp"
#include "trade_window.hpp"

namespace py = pybind11;

namespace velqor::report {
namespace {

using Int64Array = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
using DoubleArray = py::array_t<double>;

// ---------------------------------------------------------------------------
// Trades and the tables they are measured on

/// The completed holdings of the position table, one element per trade, in the
/// order of the trade signal table (stocks in column order, then by date).
struct TradeList {
    std::int64_t count = 0;
    py::object stock_ids;    // Index of the stocks' labels
    py::object entry_dates;  // entry signal dates (an Index of the position table's dates)
    py::object exit_dates;   // exit signal dates
    py::list weights;        // the weight on the entry signal date, as read from the stock's column
};

/// The weight at (rows[k], columns[k]) for every trade, read from each stock's own
/// column: a table-wide to_numpy() would turn an integer column into floats when
/// other columns are float. Columns of one dtype are read together, and the values
/// are handed over as Python scalars so that pandas infers the `position` dtype
/// from the traded weights alone, as it does for the trade signal table.
py::list traded_weights(const py::object& position, const std::vector<std::int64_t>& rows,
                        const std::vector<std::int64_t>& columns) {
    const py::list dtypes = position.attr("dtypes").attr("tolist")();
    const std::size_t column_count = py::len(dtypes);
    std::vector<py::object> group_dtype;
    std::vector<std::vector<std::int64_t>> group_columns;
    std::vector<std::size_t> group_of(column_count);
    std::vector<std::int64_t> place_in_group(column_count);
    for (std::size_t c = 0; c < column_count; ++c) {
        const py::object dtype = dtypes[c];
        std::size_t g = 0;
        while (g < group_dtype.size() && !group_dtype[g].equal(dtype)) ++g;
        if (g == group_dtype.size()) {
            group_dtype.push_back(dtype);
            group_columns.emplace_back();
        }
        group_of[c] = g;
        place_in_group[c] = static_cast<std::int64_t>(group_columns[g].size());
        group_columns[g].push_back(static_cast<std::int64_t>(c));
    }

    py::list weights(rows.size());
    for (std::size_t g = 0; g < group_dtype.size(); ++g) {
        std::vector<std::int64_t> trades, group_rows, group_cols;
        for (std::size_t k = 0; k < rows.size(); ++k) {
            const std::size_t c = static_cast<std::size_t>(columns[k]);
            if (group_of[c] != g) continue;
            trades.push_back(static_cast<std::int64_t>(k));
            group_rows.push_back(rows[k]);
            group_cols.push_back(place_in_group[c]);
        }
        if (trades.empty()) continue;
        py::object block = position;
        if (group_columns[g].size() != column_count) {
            block = position.attr("iloc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                         numpy_copy(group_columns[g]))];
        }
        const py::list picked = block.attr("to_numpy")()[py::make_tuple(numpy_copy(group_rows),
                                                                        numpy_copy(group_cols))]
                                    .attr("tolist")();
        for (std::size_t i = 0; i < trades.size(); ++i) {
            weights[static_cast<std::size_t>(trades[i])] = picked[i];
        }
    }
    return weights;
}

TradeList completed_trades(const py::object& position) {
    const FloatTable weights = float_table(position);
    const std::vector<kernels::CompletedHolding> holdings = kernels::completed_long_holdings(weights.view);
    std::vector<std::int64_t> columns, entry_rows, exit_rows;
    for (const kernels::CompletedHolding& h : holdings) {
        columns.push_back(h.column);
        entry_rows.push_back(h.entry_row);
        exit_rows.push_back(h.exit_row);
    }
    const Int64Array column_array = numpy_copy(columns);
    const Int64Array entry_array = numpy_copy(entry_rows);
    TradeList trades;
    trades.count = static_cast<std::int64_t>(holdings.size());
    trades.stock_ids = position.attr("columns").attr("take")(column_array);
    trades.entry_dates = position.attr("index").attr("take")(entry_array);
    trades.exit_dates = position.attr("index").attr("take")(numpy_copy(exit_rows));
    trades.weights = traded_weights(position, entry_rows, columns);
    return trades;
}

/// The trade-price table (adjusted trade prices forward-filled and moved one row
/// earlier) and the shifted ATR table, with every trade placed on both.
struct TradeTables {
    DoubleArray trade_prices;  // column-major, dates x stocks
    kernels::MatrixView<double> trade_price_view;
    py::object trade_price_dates;

    FloatTable atr;                      // the ATR table before its shift
    std::vector<std::int64_t> atr_rows;  // row j of the shifted table reads atr row atr_rows[j] + 1

    Int64Array price_column, atr_column;  // -1 where the stock has no column
    Int64Array price_first, price_end;    // rows dated entry .. exit of the trade-price table
    Int64Array atr_first, atr_end;        // the same dates on the shifted ATR table
    Int64Array entry_row, exit_row;       // rows of exactly the signal dates, -1 if none

    kernels::TradeWindowInputs window_inputs() const {
        kernels::TradeWindowInputs in;
        in.trade_prices = trade_price_view;
        in.atr = atr.view;
        in.atr_rows = kernels::make_vector_view(atr_rows.data(), static_cast<std::int64_t>(atr_rows.size()));
        in.price_column = vector_view_of(price_column);
        in.atr_column = vector_view_of(atr_column);
        in.price_first = vector_view_of(price_first);
        in.price_end = vector_view_of(price_end);
        in.atr_first = vector_view_of(atr_first);
        in.atr_end = vector_view_of(atr_end);
        return in;
    }
};

/// `data.get("etl:adj_" + trade_at).ffill().shift(-1).dropna(how="all")`.
py::object read_trade_prices(const py::object& self, TradeTables& tables) {
    const py::object prices = report_global("data").attr("get")(adjusted_price_key(self.attr("trade_at")));
    const FloatTable values = float_table(prices);
    const std::int64_t first_row = kernels::first_row_followed_by_price(values.view);
    const std::int64_t kept = std::max<std::int64_t>(0, values.view.rows - 1 - first_row);

    tables.trade_prices = py::array_t<double, py::array::f_style>(
        {static_cast<py::ssize_t>(kept), static_cast<py::ssize_t>(values.view.cols)});
    kernels::fill_next_row_prices(values.view, first_row, tables.trade_prices.mutable_data());
    tables.trade_price_view = kernels::make_matrix_view<double>(
        tables.trade_prices.data(), tables.trade_prices.shape(), tables.trade_prices.strides());
    tables.trade_price_dates = prices.attr("index")[py::slice(first_row, first_row + kept, 1)];
    return prices.attr("columns");
}

/// `cal_atr(atr_freq).shift(-1).dropna(how="all")`, through the module global.
py::object read_shifted_atr(const py::object& atr_freq, TradeTables& tables, py::object& atr_dates) {
    const py::object atr = report_global("cal_atr")(atr_freq);
    tables.atr = float_table(atr);
    tables.atr_rows = kernels::rows_followed_by_value(tables.atr.view);
    atr_dates = atr.attr("index").attr("take")(numpy_copy(tables.atr_rows));
    return atr.attr("columns");
}

Int64Array search(const py::object& dates, const py::object& values, const char* side) {
    return int64_array(dates.attr("searchsorted")(values, py::arg("side") = side));
}

/// Where each trade lies on the two tables, by label, as `.loc` finds it.
void place_trades(const TradeList& trades, const py::object& price_columns, const py::object& atr_columns,
                  const py::object& atr_dates, TradeTables& tables) {
    tables.price_column = int64_array(price_columns.attr("get_indexer")(trades.stock_ids));
    tables.atr_column = int64_array(atr_columns.attr("get_indexer")(trades.stock_ids));
    tables.price_first = search(tables.trade_price_dates, trades.entry_dates, "left");
    tables.price_end = search(tables.trade_price_dates, trades.exit_dates, "right");
    tables.atr_first = search(atr_dates, trades.entry_dates, "left");
    tables.atr_end = search(atr_dates, trades.exit_dates, "right");
    tables.entry_row = int64_array(tables.trade_price_dates.attr("get_indexer")(trades.entry_dates));
    tables.exit_row = int64_array(tables.trade_price_dates.attr("get_indexer")(trades.exit_dates));
}

// ---------------------------------------------------------------------------
// One pricing pass over all trades (a horizon of the edge ratio, or the table)

/// Columns of the trade returns table of one pass.
struct TradePass {
    /// Every column sized for `trades` trades, not yet written.
    explicit TradePass(py::ssize_t trades)
        : mdd(trades), atr(trades), mae_price(trades), b_mfe_price(trades), g_mfe_price(trades),
          exit_price(trades), entry_price(trades), period(trades), net_return(trades), mae_return(trades),
          b_mfe_return(trades), g_mfe_return(trades), atr_return(trades), edge_ratio(trades) {}

    DoubleArray mdd, atr, mae_price, b_mfe_price, g_mfe_price, exit_price, entry_price;
    py::array_t<std::int64_t> period;
    DoubleArray net_return, mae_return, b_mfe_return, g_mfe_return, atr_return, edge_ratio;
    // pandas' clamps leave an integer column of zeros (see kernels::net_returns)
    bool net_return_integer = false, mae_return_integer = false;
    bool b_mfe_return_integer = false, g_mfe_return_integer = false;
};

/// Runs `checks` over the trades; a trade without a column gets its stock's
/// label, which only the bindings know, before the error is translated.
template <class Checks>
void naming_trades(const TradeList& trades, Checks&& checks) {
    try {
        checks();
    } catch (kernels::MissingLabelError& error) {
        error.label = py::str(trades.stock_ids[py::int_(error.trade)]);
        throw;
    }
}

/// `.iloc[:time_scale]` takes an int or a numpy integer as slice stop, and
/// neither a bool (nor numpy's) nor a timedelta64, which numpy counts as an
/// integer; anything else (floats, objects with __index__) is rejected too.
bool is_positional_stop(const py::handle& value) {
    if (py::isinstance<py::bool_>(value)) return false;
    if (py::isinstance<py::int_>(value)) return true;
    const py::object np = report_global("np");
    return py::isinstance(value, np.attr("integer")) && !py::isinstance(value, np.attr("timedelta64"));
}

/// C API: `__index__` as slicing calls it, and an overflow flag in place of
/// pybind11's OverflowError, since a stop beyond int64 still slices.
std::int64_t slice_stop(const py::handle& value) {
    const py::object as_int = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!as_int) throw py::error_already_set();
    int overflow = 0;
    const long long stop = PyLong_AsLongLongAndOverflow(as_int.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    // Beyond int64 a stop takes every row, or none when negative.
    if (overflow > 0) return std::numeric_limits<std::int64_t>::max();
    if (overflow < 0) return std::numeric_limits<std::int64_t>::min();
    return stop;
}

/// The first trade reads its stock's column by label before it slices by
/// position, so a missing first stock is the error the call reports first.
kernels::TradeWindowSettings window_settings(const py::object& time_scale, const TradeTables& tables) {
    kernels::TradeWindowSettings settings;
    settings.use_horizon = is_true(time_scale);
    if (settings.use_horizon) {
        if (tables.price_column.data()[0] < 0) {
            throw kernels::MissingLabelError(0);
        }
        if (!is_positional_stop(time_scale)) {
            const std::string type_name = py::str(py::type::of(time_scale).attr("__name__"));
            const std::string index_name = py::str(py::type::of(tables.trade_price_dates).attr("__name__"));
            throw py::type_error("cannot do positional indexing on " + index_name + " with these indexers [" +
                                 py::str(time_scale).cast<std::string>() + "] of type " + type_name);
        }
        settings.horizon = slice_stop(time_scale);
    }
    return settings;
}

/// The report's fee or tax ratio as the column arithmetic takes it: Python and
/// numpy reals (bools included, as numpy multiplies them); text, None, Decimal,
/// complex and other objects raise TypeError instead of being converted.
double cost_ratio(const py::object& self, const char* name) {
    const py::object value = self.attr(name);
    const py::object np = report_global("np");
    const bool real = py::isinstance<py::float_>(value) || py::isinstance<py::int_>(value) ||
                      py::isinstance(value, np.attr("floating")) || py::isinstance(value, np.attr("integer")) ||
                      py::isinstance(value, np.attr("bool_"));
    if (!real || py::isinstance(value, np.attr("timedelta64"))) {
        const std::string type_name = py::str(py::type::of(value).attr("__name__"));
        throw py::type_error(std::string(name) + " must be a real number, not '" + type_name + "'");
    }
    return py::float_(value).cast<double>();
}

TradePass price_trades(const py::object& self, const TradeList& trades, const TradeTables& tables,
                       const py::object& time_scale) {
    if (trades.count == 0) {
        // The trade signal table has no columns to index by.
        throw py::key_error("None of ['stock_id', 'exit_sig_date'] are in the columns");
    }
    const std::int64_t n = trades.count;
    const kernels::TradeWindowInputs inputs = tables.window_inputs();
    kernels::TradeWindowSettings settings;
    naming_trades(trades, [&] {
        settings = window_settings(time_scale, tables);
        kernels::check_trade_windows(inputs, settings);
    });

    TradePass pass(n);
    kernels::TradeWindowStats stats;
    stats.mdd = pass.mdd.mutable_data();
    stats.period = pass.period.mutable_data();
    stats.atr = pass.atr.mutable_data();
    stats.mae_price = pass.mae_price.mutable_data();
    stats.b_mfe_price = pass.b_mfe_price.mutable_data();
    stats.g_mfe_price = pass.g_mfe_price.mutable_data();
    kernels::measure_trade_windows(inputs, settings, stats);

    const kernels::VectorView<std::int64_t> price_column = vector_view_of(tables.price_column);
    kernels::trade_prices_on_rows(tables.trade_price_view, price_column, vector_view_of(tables.exit_row),
                                  pass.exit_price.mutable_data());
    kernels::trade_prices_on_rows(tables.trade_price_view, price_column, vector_view_of(tables.entry_row),
                                  pass.entry_price.mutable_data());

    kernels::TradingCosts costs;
    costs.tax_ratio = cost_ratio(self, "tax_ratio");  // tax * P is the first product formed
    costs.fee_ratio = cost_ratio(self, "fee_ratio");
    const kernels::VectorView<double> entry = vector_view_of(pass.entry_price);
    using Clamp = kernels::ReturnClamp;
    pass.net_return_integer = kernels::net_returns(entry, vector_view_of(pass.exit_price), costs, Clamp::none,
                                                   pass.net_return.mutable_data());
    pass.mae_return_integer = kernels::net_returns(entry, vector_view_of(pass.mae_price), costs, Clamp::absolute,
                                                   pass.mae_return.mutable_data());
    pass.b_mfe_return_integer = kernels::net_returns(entry, vector_view_of(pass.b_mfe_price), costs,
                                                     Clamp::floor_zero, pass.b_mfe_return.mutable_data());
    pass.g_mfe_return_integer = kernels::net_returns(entry, vector_view_of(pass.g_mfe_price), costs,
                                                     Clamp::floor_zero, pass.g_mfe_return.mutable_data());
    kernels::atr_percent(vector_view_of(pass.atr), entry, pass.atr_return.mutable_data());
    kernels::edge_ratios(vector_view_of(pass.g_mfe_return), vector_view_of(pass.mae_return),
                         pass.edge_ratio.mutable_data());
    return pass;
}

// ---------------------------------------------------------------------------
// Results

py::list edge_ratio_records(const py::object& self, const TradeList& trades, const TradeTables& tables,
                            const py::object& edge_ratio_time_range) {
    py::object horizons = edge_ratio_time_range;
    if (horizons.is_none()) {
        py::list defaults;
        for (int t = 2; t < 40; t += 3) defaults.append(t);
        horizons = defaults;
    }
    const py::object float64 = report_global("np").attr("float64");
    py::list records;
    for (py::handle horizon : horizons) {
        const py::object t = py::reinterpret_borrow<py::object>(horizon);
        const TradePass pass = price_trades(self, trades, tables, t);
        const kernels::EdgeRatioSummary summary = kernels::summarize_edge_ratio(
            vector_view_of(pass.g_mfe_return), vector_view_of(pass.mae_return), vector_view_of(pass.atr_return),
            numpy_sum_chunk_in_use());  // so that the means equal pandas' bit for bit
        py::dict record;
        record["time_scale"] = t;
        record["mean_edge_ratio"] = float64(summary.mean_edge_ratio);
        record["mean_atr"] = float64(summary.mean_atr);
        records.append(record);
    }
    return records;
}

py::object return_column(const DoubleArray& values, bool integer, std::int64_t count) {
    if (!integer) return values;
    py::array_t<std::int64_t> zeros(count);
    std::fill(zeros.mutable_data(), zeros.mutable_data() + count, 0);
    return zeros;
}

/// The date following each trade-price date (date_map), NaT for none.
py::object next_trade_dates(const TradeTables& tables, const Int64Array& rows, std::int64_t count) {
    const std::int64_t dates = tables.trade_price_view.rows;
    std::vector<std::int64_t> next(static_cast<std::size_t>(count));
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t row = rows.data()[k];
        next[static_cast<std::size_t>(k)] = (row >= 0 && row + 1 < dates) ? row + 1 : -1;
    }
    return tables.trade_price_dates.attr("take")(numpy_copy(next), py::arg("allow_fill") = true,
                                                 py::arg("fill_value") = report_global("pd").attr("NaT"));
}

py::object trade_record_table(const TradeList& trades, const TradeTables& tables, const TradePass& pass) {
    const std::int64_t n = trades.count;
    // Columns as the record stands before its join with the categories.
    py::dict columns;
    columns["exit_sig_date"] = trades.exit_dates;
    columns["entry_sig_date"] = trades.entry_dates;
    columns["stock_id"] = trades.stock_ids;
    columns["mdd"] = pass.mdd;
    columns["position"] = trades.weights;
    columns["period"] = pass.period;
    columns["atr"] = pass.atr;
    columns["mae_price"] = pass.mae_price;
    columns["b_mfe_price"] = pass.b_mfe_price;
    columns["g_mfe_price"] = pass.g_mfe_price;
    columns["exit_price"] = pass.exit_price;
    columns["entry_price"] = pass.entry_price;
    columns["return"] = return_column(pass.net_return, pass.net_return_integer, n);
    columns["mae_return"] = return_column(pass.mae_return, pass.mae_return_integer, n);
    columns["b_mfe_return"] = return_column(pass.b_mfe_return, pass.b_mfe_return_integer, n);
    columns["g_mfe_return"] = return_column(pass.g_mfe_return, pass.g_mfe_return_integer, n);
    columns["atr_return"] = pass.atr_return;
    columns["edge_ratio"] = pass.edge_ratio;
    columns["entry_date"] = next_trade_dates(tables, tables.entry_row, n);
    columns["exit_date"] = next_trade_dates(tables, tables.exit_row, n);

    const py::object pd = report_global("pd");
    py::object record = pd.attr("DataFrame")(columns);
    const py::object categories = report_global("data").attr("get")(data_keys().attr("SECURITY_CATEGORIES"));
    record = record.attr("merge")(categories, py::arg("how") = "left", py::arg("on") = "stock_id");
    const py::object stock_ids = record["stock_id"];
    const py::object names = record["name"];
    // assign, not item assignment: called from here the frame looks like a
    // temporary to pandas, which would warn of chained assignment.
    record = record.attr("assign")(py::arg("stock_id") = stock_ids + py::str(" ") + names);
    py::list dropped;
    dropped.append("index");
    dropped.append("name");
    record = record.attr("drop")(py::arg("columns") = dropped);

    py::list selection;
    for (const char* name : {"entry_sig_date", "exit_sig_date", "entry_date", "exit_date", "stock_id", "market",
                             "category", "entry_price", "exit_price", "g_mfe_return", "mae_price", "b_mfe_price",
                             "return", "mae_return", "b_mfe_return", "g_mfe_price", "mdd", "position", "period",
                             "atr", "atr_return", "edge_ratio"}) {
        selection.append(name);
    }
    return record[selection];
}

py::object get_trade_record(py::object self, py::object time_scale, py::object edge_ratio_series,
                            py::object edge_ratio_time_range, py::object atr_freq) {
    const TradeList trades = completed_trades(self.attr("position"));

    TradeTables tables;
    const py::object price_columns = read_trade_prices(self, tables);
    py::object atr_dates;
    const py::object atr_columns = read_shifted_atr(atr_freq, tables, atr_dates);
    place_trades(trades, price_columns, atr_columns, atr_dates, tables);

    py::object edge_ratio_dataset = py::none();
    if (is_true(edge_ratio_series)) {
        edge_ratio_dataset = edge_ratio_records(self, trades, tables, edge_ratio_time_range);
    }

    const TradePass pass = price_trades(self, trades, tables, time_scale);
    return py::make_tuple(trade_record_table(trades, tables, pass), edge_ratio_dataset);
}

}  // namespace

void register_trade_record(ClassNamespace& report) {
    numpy_sum_chunk_in_use();  // read at start-up, before a call can run on another thread
    report.gated_method("get_trade_record", tw_stock(),
                        {{{"self"},
                          {"time_scale", py::none()},
                          {"edge_ratio_series", py::bool_(false)},
                          {"edge_ratio_time_range", py::none()},
                          {"atr_freq", py::int_(21)}}},
                        [](NativeArguments& a) {
                            return get_trade_record(a.values[0], a.values[1], a.values[2], a.values[3],
                                                    a.values[4]);
                        });
}

}  // namespace velqor::report
