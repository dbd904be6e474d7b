// Report.create_performance_figure and Report.display: the four-row performance
// figure (cumulative return, drawdown, 20-row rolling return, stock count) and
// its display in a notebook with the last date's weights.
#include "report/runtime/class_namespace.hpp"
#include "report/runtime/module_globals.hpp"
#include "report/runtime/native_function.hpp"
#include "report/runtime/python_imports.hpp"
#include "report/runtime/python_ops.hpp"

namespace py = pybind11;
using namespace pybind11::literals;

namespace velqor::report {

namespace {

/// diff(s, period): the value over the value `period` rows earlier, minus 1.
py::object rolling_return(NativeArguments& call) {
    const py::object& s = call.values[0];
    // Example: with period 20, row 25 gives s[25] / s[5] - 1. The first 20 rows come out NaN
    // because shift leaves nothing before them.
    return s / s.attr("shift")(call.values[1]) - py::int_(1);
}

py::object make_diff() {
    // A new function object is made on each figure build, and it is named as a local of
    // create_performance_figure.
    return make_native_function("diff", "Report.create_performance_figure.<locals>.diff",
                                {{{"s"}, {"period"}}}, rolling_return);
}

py::dict range_button(int count, const char* label, const char* step, const char* stepmode) {
    return py::dict("count"_a = count, "label"_a = label, "step"_a = step, "stepmode"_a = stepmode);
}

// The range buttons (1m, 6m, YTD, 1y, all) and a thin range slider. The x axes are shared, so they
// zoom every row.
py::dict bottom_date_axis() {
    py::list buttons;
    buttons.append(range_button(1, "1m", "month", "backward"));
    buttons.append(range_button(6, "6m", "month", "backward"));
    buttons.append(range_button(1, "YTD", "year", "todate"));
    buttons.append(range_button(1, "1y", "year", "backward"));
    buttons.append(py::dict("step"_a = "all"));
    return py::dict("rangeselector"_a = py::dict("buttons"_a = buttons, "x"_a = 0, "y"_a = 1),
                    "rangeslider"_a = py::dict("visible"_a = true, "thickness"_a = 0.1), "type"_a = "date");
}

/// An exception that a notebook user raises to stop, or the interpreter to exit.
bool stops_the_program(const py::error_already_set& error) {
    // Only these two are re-raised by display; every other Python error is swallowed there.
    return error.matches(PyExc_KeyboardInterrupt) || error.matches(PyExc_SystemExit);
}

py::object create_performance_figure(py::object performance_detail, py::object nstocks) {
    py::dict globals = running_namespace();
    // The imports happen inside the call, so a missing plotly raises here; display then drops that
    // error.
    py::object make_subplots = import_from("plotly.subplots", "make_subplots", globals);
    py::object go = import_module_as("plotly.graph_objs", globals);
    py::object diff = make_diff();

    // The drawdown table is indexed separately, so its traces use its own dates.
    py::object drawdowns = performance_detail.attr("to_drawdown_series")();
    py::list row_heights;
    for (int height : {2, 1, 1, 1}) row_heights.append(height);
    py::object fig = go.attr("Figure")(
        make_subplots("rows"_a = 4, "cols"_a = 1, "shared_xaxes"_a = true, "row_heights"_a = row_heights));
    py::object add_scatter = fig.attr("add_scatter");

    py::object dates = performance_detail.attr("index");
    py::object drawdown_dates = drawdowns.attr("index");
    py::object strategy = performance_detail["strategy"];
    // The rebased level becomes a return: 150 becomes 0.5, which the ",.0%" tick format shows as
    // 50%.
    add_scatter("x"_a = dates, "y"_a = strategy / py::int_(100) - py::int_(1), "name"_a = "strategy", "row"_a = 1,
                "col"_a = 1, "legendgroup"_a = "performance", "fill"_a = "tozeroy");
    add_scatter("x"_a = drawdown_dates, "y"_a = drawdowns["strategy"], "name"_a = "strategy - drawdown", "row"_a = 2,
                "col"_a = 1, "legendgroup"_a = "drawdown", "fill"_a = "tozeroy");
    // The window is 20 rows of the table, not a calendar month.
    add_scatter("x"_a = dates, "y"_a = diff(strategy, 20), "name"_a = "strategy - month rolling return",
                "row"_a = 3, "col"_a = 1, "legendgroup"_a = "rolling performance", "fill"_a = "tozeroy");

    // Benchmark traces share the strategy's legend groups, so a legend click hides or shows both
    // together; grey lines set them apart.
    if (performance_detail.attr("columns").contains("benchmark")) {
        py::object benchmark = performance_detail["benchmark"];
        add_scatter("x"_a = dates, "y"_a = benchmark / py::int_(100) - py::int_(1), "name"_a = "benchmark",
                    "row"_a = 1, "col"_a = 1, "legendgroup"_a = "performance", "line"_a = py::dict("color"_a = "gray"));
        add_scatter("x"_a = drawdown_dates, "y"_a = drawdowns["benchmark"], "name"_a = "benchmark - drawdown",
                    "row"_a = 2, "col"_a = 1, "legendgroup"_a = "drawdown", "line"_a = py::dict("color"_a = "gray"));
        add_scatter("x"_a = dates, "y"_a = diff(benchmark, 20), "name"_a = "benchmark - month rolling return",
                    "row"_a = 3, "col"_a = 1, "legendgroup"_a = "rolling performance", "fill"_a = "tozeroy",
                    "line"_a = py::dict("color"_a = "rgba(0,0,0,0.2)"));
    }
    // The stock count uses its own index, which may cover dates that the performance table
    // dropped.
    add_scatter("x"_a = nstocks.attr("index"), "y"_a = nstocks, "name"_a = "nstocks", "row"_a = 4, "col"_a = 1,
                "fill"_a = "tozeroy");

    // Only the first three y axes get percent ticks; the stock count in row 4 stays a plain
    // number.
    fig.attr("update_layout")(
        "legend"_a = py::dict("bgcolor"_a = "rgba(0,0,0,0)"),
        "margin"_a = py::dict("l"_a = 60, "r"_a = 20, "t"_a = 40, "b"_a = 20), "height"_a = 600, "width"_a = 800,
        "xaxis4"_a = bottom_date_axis(), "yaxis"_a = py::dict("tickformat"_a = ",.0%"),
        "yaxis2"_a = py::dict("tickformat"_a = ",.0%"), "yaxis3"_a = py::dict("tickformat"_a = ",.0%"));
    return fig;
}

py::object display(py::object self) {
    py::object pd = report_global("pd");
    py::object creturn = self.attr("creturn");
    py::object benchmark = self.attr("benchmark");
    py::dict columns;
    columns["strategy"] = creturn;
    if (!benchmark.is_none()) {
        columns["benchmark"] = benchmark.attr("dropna")();
    }
    // The dict columns align on dates, and dropna keeps only dates where every column has a value.
    // A missing benchmark gives a strategy-only table.
    py::object performance_detail = pd.attr("DataFrame")(columns).attr("dropna")().attr("rebase")();

    // Showing is best effort: a missing plotly or IPython, or a failing figure, ends
    // in silence. An interrupt or exit request still stops the caller.
    try {
        py::object position = self.attr("position");
        // For each date, this counts the instruments with a non-zero position.
        py::object nstocks = compare(position, Py_NE, py::int_(0)).attr("sum")("axis"_a = 1);
        // The figure builder is looked up on the instance, so an override on a subclass or the
        // instance is the one used.
        py::object fig = self.attr("create_performance_figure")(performance_detail, nstocks);
        py::object last_weights = position.attr("iloc")[py::int_(-1)];
        py::object show = import_from("IPython.display", "display", running_namespace());
        show(fig);
        // Only the non-zero weights of the last row are shown.
        show(last_weights[compare(last_weights, Py_NE, py::int_(0))]);
        show(position.attr("index")[py::int_(-1)]);
    } catch (py::error_already_set& error) {
        if (stops_the_program(error)) {
            // Interrupts and exit requests reach the caller; any other Python error ends the
            // display silently.
            throw;
        }
    } catch (...) {
        // a C++ failure inside the guarded steps is dropped like any other
    }
    // The method always returns None when it returns, whether or not anything was shown.
    return py::none();
}

}  // namespace

void register_performance_figure(ClassNamespace& report) {
    report.method("display", {{{"self"}}, 1}, [](NativeArguments& a) { return display(a.values[0]); },
                  "Show the performance figure, the last date's non-zero weights and that date in a\n"
                  "notebook. Building the performance table may raise; drawing and showing are best\n"
                  "effort and fail silently (without plotly or IPython nothing is shown).");
    // Registered without self, so both the class and instances call it with just the two tables.
    report.static_method(
        "create_performance_figure", {{{"performance_detail"}, {"nstocks"}}},
        [](NativeArguments& a) { return create_performance_figure(a.values[0], a.values[1]); },
        "The four-row plotly figure of a performance table rebased to 100 (column \"strategy\",\n"
        "optionally \"benchmark\"): cumulative return, drawdown, 20-row rolling return, and the\n"
        "number of stocks held (nstocks, a Series by date).");
}

}  // namespace velqor::report
