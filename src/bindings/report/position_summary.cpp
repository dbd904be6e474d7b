// Report.position_info: the holdings of the last two change dates of a position table.
#include "report/data_keys.hpp"
#include "report/runtime/class_namespace.hpp"
#include "report/runtime/module_globals.hpp"
#include "report/runtime/python_ops.hpp"

namespace py = pybind11;

namespace velqor::report {

namespace {

const char* const kept = "持有";
const char* const bought = "買進";
const char* const sold = "賣出";

py::object not_zero(const py::object& values) {
    return compare(values, Py_NE, py::int_(0));
}

py::object is_zero(const py::object& values) {
    return compare(values, Py_EQ, py::int_(0));
}

/// Status of every instrument held on either date, sorted by status text
/// ("持有" < "買進" < "賣出" by code point). A NaN weight compares as held.
py::object holding_status(const py::object& pd, const py::object& previous_row, const py::object& present_row) {
    py::object status = pd.attr("Series")(kept, py::arg("index") = present_row.attr("index"));
    // mask() rather than .loc assignment (see the note in position_info).
    status = status.attr("mask")(is_zero(previous_row) & not_zero(present_row), bought);
    status = status.attr("mask")(not_zero(previous_row) & is_zero(present_row), sold);
    status = status[not_zero(previous_row) | not_zero(present_row)];
    return status.attr("sort_values")();
}

/// For each listed stock, the last date on which its weight went from 0 (or from
/// before the table) to non-zero, as "%Y-%m-%d" text.
py::list entry_dates(const py::object& position, const py::object& listed) {
    py::object np = report_global("np");
    py::object held = not_zero(position.attr("loc")[py::make_tuple(py::slice(py::none(), py::none(), py::none()),
                                                                    listed)]);
    py::object entered = held & ~held.attr("shift")(py::arg("fill_value") = false);
    // Every listed stock is held on one of the two dates, so each column has an entry row.
    py::object rows_from_end = np.attr("argmax")(np.attr("flipud")(entered.attr("values")), py::arg("axis") = 0);
    py::object entry_rows = py::int_(py::len(position.attr("index")) - 1) - rows_from_end;
    return position.attr("index")[entry_rows].attr("strftime")("%Y-%m-%d").attr("tolist")();
}

py::object position_info(py::object self, py::object position) {
    py::object pd = report_global("pd");
    py::object index = position.attr("index");

    py::object change = position.attr("diff")().attr("abs")().attr("sum")(py::arg("axis") = 1);
    py::object change_dates = change[not_zero(change)].attr("index");
    const Py_ssize_t change_count = py::len(change_dates);
    py::object present_date = change_count > 0 ? change_dates[py::int_(-1)] : index[py::int_(0)];
    py::object previous_date = change_count > 1 ? change_dates[py::int_(-2)] : index[py::int_(0)];

    py::object previous_row = position.attr("loc")[previous_date];
    py::object present_row = position.attr("loc")[present_date];
    py::object status = holding_status(pd, previous_row, present_row);
    py::object listed = status.attr("index");

    py::object weights = present_row.attr("loc")[listed];
    py::list entries = entry_dates(position, listed);
    py::str present_text = present_date.attr("strftime")("%Y-%m-%d");
    py::list exits;
    for (py::handle word : status.attr("tolist")()) {
        exits.append(equals(word, py::str(sold)) ? py::object(present_text) : py::object(py::none()));
    }

    py::object trade_at = self.attr("trade_at");
    py::object get_return = self.attr("get_return");
    py::list returns;
    for (size_t i = 0; i < entries.size(); ++i) {
        returns.append(get_return(trade_at, listed[py::int_(i)], entries[i], exits[i]));
    }

    py::dict columns;
    columns["status"] = status.attr("values");
    columns["weight"] = weights.attr("values");
    columns["entry_date"] = entries;
    columns["exit_date"] = exits;
    columns["return"] = returns;
    py::object table = pd.attr("DataFrame")(columns, py::arg("index") = listed);
    py::list sort_keys;
    sort_keys.append("status");
    sort_keys.append("entry_date");
    // New tables rather than in-place edits: pandas' chained-assignment check counts
    // references and misreads in-place edits from native code.
    table = table.attr("sort_values")(sort_keys);
    py::dict no_date;
    no_date["entry_date"] = "";
    no_date["exit_date"] = "";
    table = table.attr("fillna")(no_date);

    if (equals(self.attr("asset_type"), tw_stock())) {
        py::object stock_names = self.attr("get_stock_names")();
        py::object name_of = stock_names.attr("get");
        py::list labels;
        for (py::handle stock_id : table.attr("index")) {
            labels.append(py::reinterpret_borrow<py::object>(stock_id) + name_of(stock_id, ""));
        }
        table.attr("index") = labels;
    }

    py::dict summary = table.attr("to_dict")("index");
    summary["update_date"] = self.attr("update_date").attr("strftime")("%Y-%m-%d");
    summary["next_trading_date"] = self.attr("next_trading_date").attr("strftime")("%Y-%m-%d");
    summary["trade_at"] = self.attr("trade_at");
    return std::move(summary);
}

}  // namespace

void register_position_summary(ClassNamespace& report) {
    report.method("position_info", {{{"self"}, {"position"}}},
                  [](NativeArguments& a) { return position_info(a.values[0], a.values[1]); },
                  "Summary of the holdings on the last two dates on which the weights of position\n"
                  "change: per stock its status (\"持有\", \"買進\" or \"賣出\"), weight, entry and exit\n"
                  "dates and return, then update_date, next_trading_date and trade_at.");
}

}  // namespace velqor::report
