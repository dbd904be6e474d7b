// Report(...): stores the back-test, derives update date, asset type and last trading date.
#include "report/report_members.hpp"

#include "report/python_ops.hpp"

namespace py = pybind11;

namespace velqor::report {

namespace {

/// "crypto" when any column label holds "USDT" (case-sensitive), else "tw_stock".
py::str asset_type_of(const py::object& position) {
    py::object found = position.attr("columns").attr("str").attr("find")("USDT");
    bool no_pair = is_true(compare(found, Py_EQ, py::int_(-1)).attr("all")());
    return py::str(no_pair ? "tw_stock" : "crypto");
}

/// The last date whose weights differ from the date before; the first date when none does.
py::object last_trading_date_of(const py::object& position) {
    py::object change = position.attr("diff")().attr("abs")().attr("sum")(py::arg("axis") = 1);
    py::object change_dates = change[compare(change, Py_NE, py::int_(0))].attr("index");
    if (py::len(change_dates) != 0) {
        return change_dates[py::int_(-1)];
    }
    return position.attr("index")[py::int_(0)];
}

}  // namespace

object report_init(object self, object creturn, object position, object fee_ratio, object tax_ratio,
                   object trade_at, object next_trading_date) {
    self.attr("creturn") = creturn;
    self.attr("position") = position;
    self.attr("benchmark") = py::none();
    self.attr("fee_ratio") = fee_ratio;
    self.attr("tax_ratio") = tax_ratio;
    self.attr("trade_at") = trade_at;
    self.attr("update_date") = position.attr("index")[py::int_(-1)];
    self.attr("asset_type") = asset_type_of(position);
    self.attr("last_trading_date") = last_trading_date_of(position);
    self.attr("next_trading_date") = next_trading_date;
    return py::none();
}

}  // namespace velqor::report
