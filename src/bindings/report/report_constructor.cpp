// Report(...): stores the back-test, derives update date, asset type and last trading date.
#include "report/data_keys.hpp"
#include "report/runtime/class_namespace.hpp"
#include "report/runtime/python_ops.hpp"

namespace py = pybind11;

namespace velqor::report {

namespace {

/// The last date whose weights differ from the date before; the first date when none does.
py::object last_trading_date_of(const py::object& position) {
    // diff subtracts the previous row, leaving the first row all NaN, which sum turns into 0, so
    // the first date never counts as a change. Example: rows [0.5, 0.5], [0.5, 0.5], [0, 1] give
    // sums 0, 0, 1, so the third date is returned.
    py::object change = position.attr("diff")().attr("abs")().attr("sum")(py::arg("axis") = 1);
    py::object change_dates = change[compare(change, Py_NE, py::int_(0))].attr("index");
    // A table whose weights never change yields no change dates, and the first date is returned
    // instead.
    if (py::len(change_dates) != 0) {
        return change_dates[py::int_(-1)];
    }
    return position.attr("index")[py::int_(0)];
}

py::object report_init(py::object self, py::object creturn, py::object position, py::object fee_ratio,
                       py::object tax_ratio, py::object trade_at, py::object next_trading_date) {
    self.attr("creturn") = creturn;
    self.attr("position") = position;
    self.attr("benchmark") = py::none();
    self.attr("fee_ratio") = fee_ratio;
    self.attr("tax_ratio") = tax_ratio;
    self.attr("trade_at") = trade_at;
    // The date of the table's last row, whether or not the weights changed on it.
    self.attr("update_date") = position.attr("index")[py::int_(-1)];
    // asset_type is decided from the column labels alone.
    self.attr("asset_type") = data_keys().attr("asset_type")(position.attr("columns"));
    self.attr("last_trading_date") = last_trading_date_of(position);
    self.attr("next_trading_date") = next_trading_date;
    // __init__ must return None, or Python raises TypeError when the instance is created.
    return py::none();
}

}  // namespace

void register_constructor(ClassNamespace& report) {
    report.method(
        "__init__",
        {{{"self"}, {"creturn"}, {"position"}, {"fee_ratio"}, {"tax_ratio"}, {"trade_at"}, {"next_trading_date"}}},
        [](NativeArguments& a) {
            // Arguments pass in signature order; defaults are not given, so all seven must be
            // supplied.
            return report_init(a.values[0], a.values[1], a.values[2], a.values[3], a.values[4], a.values[5],
                               a.values[6]);
        },
        "Store a finished back-test: the value curve (a Series by date), the position table\n"
        "(dates by instrument ids, holding weights), the fee and tax ratios (fractions), the\n"
        "price field at which trades execute (\"close\", \"open\", ...) and the next trading\n"
        "date. Derives update_date, asset_type (\"crypto\" when a column label holds\n"
        "\"USDT\", else \"tw_stock\") and last_trading_date; benchmark stays None.");
}

}  // namespace velqor::report
