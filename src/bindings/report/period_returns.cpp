// Report.get_return and Report.get_ndays_return.
#include "report/runtime/class_namespace.hpp"
#include "report/runtime/module_globals.hpp"
#include "report/runtime/python_ops.hpp"

#include "period_return.hpp"

#include <optional>
#include <string>

namespace py = pybind11;

namespace velqor::report {

namespace {

/// A float64 column's buffer, read in place; none when the values offer no such
/// buffer (an extension array, say), which leaves get_return its element-wise path.
std::optional<py::buffer_info> float64_buffer(const py::object& values) {
    if (!py::isinstance<py::buffer>(values)) {
        return std::nullopt;
    }
    std::optional<py::buffer_info> buffer;
    try {
        buffer = py::reinterpret_borrow<py::buffer>(values).request();
    } catch (const py::error_already_set&) {
        return std::nullopt;  // a dtype without a buffer format, such as datetime64
    }
    const std::string& format = buffer->format;
    const bool float64 = format == "d" || format == "<d" || format == "=d" || format == "@d";
    if (buffer->ndim != 1 || buffer->itemsize != sizeof(double) || !float64) {
        return std::nullopt;
    }
    return buffer;
}

/// Row of the first date strictly after `date` (the length of the index when there is none).
Py_ssize_t first_row_after(const py::object& index, const py::object& date) {
    return index.attr("searchsorted")(date, py::arg("side") = "right").cast<Py_ssize_t>();
}

/// The walks of get_return element by element, for columns that are not plain float64:
/// NaN tested with `math.isnan`, the division left to the values' own arithmetic.
py::object period_return_of_objects(const py::object& series, Py_ssize_t start_row, Py_ssize_t end_row) {
    py::object isnan = report_global("math").attr("isnan");
    py::object by_position = series.attr("iloc");
    const Py_ssize_t length = py::len(series);
    py::object end_price = report_global("np").attr("nan");
    for (Py_ssize_t row = end_row; is_true(isnan(end_price)) && row > -1; --row) {
        end_price = by_position[py::int_(row)];
    }
    py::object start_price = report_global("np").attr("nan");
    for (Py_ssize_t row = start_row; is_true(isnan(start_price)) && row < length; ++row) {
        start_price = by_position[py::int_(row)];
    }
    return end_price / start_price - py::int_(1);
}

py::object get_ndays_return(py::object creturn, py::object n) {
    py::object by_position = creturn.attr("iloc");
    return by_position[py::int_(-1)] / by_position[py::int_(-1) - n] - py::int_(1);
}

py::object get_return(py::object self, py::object trade_at, py::object stock_id, py::object sdate, py::object edate) {
    // Fetched anew at every call: the summary of k stocks reads the table k times, so
    // nothing below copies the table or a column of it.
    py::object prices = self.attr("get_price")(trade_at, py::arg("adj") = true);
    py::object index = prices.attr("index");
    py::bool_ utc(!index.attr("tzinfo").is_none());
    py::object to_datetime = report_global("pd").attr("to_datetime");
    py::object start_date = to_datetime(sdate, py::arg("utc") = utc);
    py::object end_date = edate.is_none() ? edate : to_datetime(edate, py::arg("utc") = utc);

    if (!contains(prices.attr("columns"), stock_id)) {
        return py::int_(0);
    }
    py::object last_date = index[py::int_(-1)];
    if (is_true(compare(start_date, Py_GE, last_date))) {
        return py::int_(0);
    }

    py::object series = prices[stock_id];
    const Py_ssize_t length = py::len(index);
    const Py_ssize_t start_row = first_row_after(index, start_date);
    Py_ssize_t end_row = length - 1;
    if (!end_date.is_none() && !is_true(compare(end_date, Py_GE, last_date))) {
        end_row = first_row_after(index, end_date);
    }

    if (const std::optional<py::buffer_info> column = float64_buffer(series.attr("values"))) {
        const kernels::PriceColumn prices_in_place =
            kernels::make_vector_view<double>(column->ptr, column->shape.data(), column->strides.data());
        return py::float_(kernels::period_return(prices_in_place, start_row, end_row));
    }
    return period_return_of_objects(series, start_row, end_row);
}

}  // namespace

void register_period_returns(ClassNamespace& report) {
    report.static_method("get_ndays_return", {{{"creturn"}, {"n"}}},
                         [](NativeArguments& a) { return get_ndays_return(a.values[0], a.values[1]); },
                         "The last value of creturn over the value n rows before it, minus 1.");
    report.method(
        "get_return", {{{"self"}, {"trade_at"}, {"stock_id"}, {"sdate"}, {"edate", py::none()}}},
        [](NativeArguments& a) { return get_return(a.values[0], a.values[1], a.values[2], a.values[3], a.values[4]); },
        "Return of stock_id at the adjusted trade_at prices from the first price after sdate\n"
        "to the last price up to the first date after edate (None: the last date); 0 when the\n"
        "stock has no prices or sdate is on or after the last price date.");
}

}  // namespace velqor::report
