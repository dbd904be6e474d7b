// Report.display_pelvar_analysis: the MAE/MFE dashboard, 13 panels on a 6 x 6
// grid drawn from the trade record table. Failures after the plotly imports go
// to the package logger and the method returns None.
#include "report/data_keys.hpp"
#include "report/runtime/class_namespace.hpp"
#include "report/runtime/error_translation.hpp"
#include "report/runtime/module_globals.hpp"
#include "report/runtime/native_function.hpp"
#include "report/runtime/python_imports.hpp"
#include "report/runtime/python_ops.hpp"

#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

namespace velqor::report {

namespace {

// Index 0 of colors_ holds the profit colour and index 1 the loss colour; set_f_data_color and the
// distplots depend on that order.
const char* const profit_color = "#69b0ea";
const char* const loss_color = "#F66095";

// Dashboard keeps a reference to this struct, so the caller's local must outlive the Dashboard, as
// it does in display_pelvar_analysis.
struct PlotlyModules {
    py::object px, ff, go, make_subplots;
};

/// The label function: "profit" above 0, else "loss" (a return of 0 is a loss).
py::object profit_or_loss(NativeArguments& call) {
    // A return of exactly 0 fails the strict comparison and is labelled loss.
    return py::str(is_true(compare(call.values[0], Py_GT, py::int_(0))) ? "profit" : "loss");
}

/// set_f_data_color(fig_data, color_set=None): the marker colour of one trace by
/// its legend group; closure: (colors,).
py::object set_f_data_color(NativeArguments& call) {
    py::object fig_data = call.values[0];
    // An explicit color_set wins; otherwise the closure's list, which is the [profit, loss]
    // colors_ list built in prepare.
    py::object color_set = call.values[1].is_none() ? py::object(call.closure[0]) : call.values[1];
    py::object group = fig_data["legendgroup"];
    // "profit" is tested first; "loss" takes the second colour, any other group the first.
    const bool loss = !equals(group, py::str("profit")) && equals(group, py::str("loss"));
    // Example: legendgroup "loss" picks index 1 (loss_color), while "profit" or any other group
    // picks index 0. The trace is changed in place and also returned, so add_traces can pass the
    // result straight to add_trace.
    fig_data["marker"]["color"] = color_set[py::int_(loss ? 1 : 0)];
    return fig_data;
}

/// `first, second = value`, with the interpreter's unpacking errors.
std::pair<py::object, py::object> unpack_pair(const py::object& value) {
    py::iterator items;
    try {
        // Only a TypeError from iter() is reworded into the unpacking message; any other error
        // propagates unchanged.
        items = py::iter(value);
    } catch (const py::error_already_set& error) {
        if (!error.matches(PyExc_TypeError)) throw;
        raise_python_error(PyExc_TypeError, std::string("cannot unpack non-iterable ") +
                                                Py_TYPE(value.ptr())->tp_name + " object");
    }
    std::vector<py::object> unpacked;
    // Collecting stops at the third item, so an endless iterator still ends with the "too many
    // values" error.
    for (py::handle item : items) {
        unpacked.push_back(py::reinterpret_borrow<py::object>(item));
        if (unpacked.size() > 2) {
            raise_python_error(PyExc_ValueError, "too many values to unpack (expected 2)");
        }
    }
    // Example: a one-item list gives "not enough values to unpack (expected 2, got 1)".
    if (unpacked.size() < 2) {
        raise_python_error(PyExc_ValueError,
                           "not enough values to unpack (expected 2, got " + std::to_string(unpacked.size()) + ")");
    }
    return {unpacked[0], unpacked[1]};
}

/// `round(value, 2)`.
py::object round2(const py::object& value) {
    // round is looked up by name each time, so a rebinding of round in the module namespace takes
    // effect here.
    return report_global("round")(value, 2);
}

// Builds one MAE/MFE figure per draw() call. prepare() replaces the stored inputs, so each
// instance is drawn once. Later panels read fields that earlier steps set: colors_,
// set_f_data_color_, and win_df_ and loss_df_.
class Dashboard {
public:
    Dashboard(const PlotlyModules& plotly, py::object trade_record, py::object edge_ratio_series,
              py::object stop_loss, py::object take_profit)
        : plotly_(plotly), trade_record_(std::move(trade_record)), edge_ratio_series_(std::move(edge_ratio_series)),
          stop_loss_(std::move(stop_loss)), take_profit_(std::move(take_profit)) {}

    py::object draw() {
        prepare();
        // grid_specs has 13 non-None cells, and the 13 titles fill them in row-major order.
        fig_ = plotly_.make_subplots("rows"_a = 6, "cols"_a = 6, "specs"_a = grid_specs(), "vertical_spacing"_a = 0.06,
                                     "horizontal_spacing"_a = 0.1, "subplot_titles"_a = subplot_titles());
        // This is made after prepare() so that the closure tuple already holds the filled colors_
        // list.
        set_f_data_color_ = make_native_function(
            "set_f_data_color", "Report.display_pelvar_analysis.<locals>.set_f_data_color",
            {{{"fig_data"}, {"color_set", py::none()}}}, set_f_data_color, py::make_tuple(colors_));
        return_histogram();
        edge_ratio_panel();
        // Row 2, columns 3 and 5 (MFE against MAE) get a box from (0, 0) to (stop_loss,
        // take_profit) in percent.
        for (int col : {3, 5}) rectangle(py::int_(0), py::int_(0), stop_loss_, take_profit_, 2, col);
        excursion_scatters();
        return_guides();
        // This must run before mdd_panels, whose distplot reads the win_df_ and loss_df_ it sets.
        distribution_panels();
        mdd_panels();
        violins();
        layout();
        return fig_;
    }

private:
    // ------------------------------------------------------------ inputs
    void prepare() {
        // dropna drops every trade with a missing value in any column before labels, sizes and
        // panels are computed.
        trade_record_ = trade_record_.attr("dropna")();
        edge_ratio_series_ = report_global("pd").attr("DataFrame")(edge_ratio_series_);
        // Scaled by 100 to match the percent axes. For example, a stop_loss of 0.1 gives a box
        // edge at 10, and the default of 0 gives a zero-width box.
        stop_loss_ = absolute(stop_loss_) * py::int_(100);
        take_profit_ = absolute(take_profit_) * py::int_(100);
        colors_ = py::list();
        colors_.append(profit_color);
        colors_.append(loss_color);
        py::object label = make_native_function("<lambda>", "Report.display_pelvar_analysis.<locals>.<lambda>",
                                                {{{"s"}}}, profit_or_loss);
        py::object returns = trade_record_["return"];
        // Each return is labelled "profit" or "loss" by the native lambda; the label drives the
        // colours, the splits and the violins.
        py::object profit_loss = returns.attr("apply")(label);
        // The magnitude of the return becomes the marker size, so a losing trade gets a marker as
        // large as a winning one of the same size.
        py::object size = returns.attr("abs")();
        // assign() gives a table of its own: the caller's table and the one that
        // dropna() may have sliced from it stay as they are.
        trade_record_ = trade_record_.attr("assign")("profit_loss"_a = profit_loss, "size"_a = size);
    }

    // Six rows of six cells: a dict starts a subplot spanning colspan columns, and None fills each
    // cell that a span covers.
    static py::list grid_specs() {
        auto span = [](int columns) { return py::dict("colspan"_a = columns); };
        auto row_of = [](std::initializer_list<py::object> entries) {
            py::list row;
            for (const py::object& entry : entries) row.append(entry);
            return row;
        };
        py::object none = py::none();
        py::list specs;
        specs.append(row_of({span(6), none, none, none, none, none}));
        // Only the Edge Ratio cell has a secondary y axis, which holds the ATR line.
        specs.append(row_of({py::dict("colspan"_a = 2, "secondary_y"_a = true), none, span(2), none, span(2), none}));
        for (int row = 3; row <= 4; ++row) specs.append(row_of({span(2), none, span(2), none, span(2), none}));
        specs.append(row_of({span(3), none, none, span(3), none, none}));
        specs.append(row_of({span(6), none, none, none, none, none}));
        return specs;
    }

    static py::list subplot_titles() {
        py::list titles;
        for (const char* title : {"Return Hist", "Edge Ratio", "B_MFE/MAE", "G_MFE/MAE", "MAE/Return", "B_MFE/Return",
                                  "G_MFE/Return", "MAE Distplot", "B_MFE Distplot", "G_MFE Distplot", "MDD Distplot",
                                  "MDD/G_MFE", "Ratio Violin"}) {
            titles.append(title);
        }
        return titles;
    }

    // ------------------------------------------------------------ adding to the grid
    void add_traces(const py::object& figure, int row, int col, bool recolour) {
        // Copies each trace of a plotly express or figure_factory figure into cell (row, col).
        // Recolouring needs a legendgroup key on the trace.
        for (py::handle trace : figure.attr("data")) {
            py::object item = py::reinterpret_borrow<py::object>(trace);
            fig_.attr("add_trace")(recolour ? set_f_data_color_(item) : item, "row"_a = row, "col"_a = col);
        }
    }

    void vertical_line(const py::object& x, const char* color, const char* position, const char* prefix, int row,
                       int col) {
        // The annotation text joins the prefix and the value. For example, "avg_return:" and 1.23
        // give "avg_return:1.23".
        fig_.attr("add_vline")("x"_a = x, "line_width"_a = 3, "line_dash"_a = "dash", "line_color"_a = color,
                               "annotation_position"_a = position,
                               "annotation_text"_a = py::str(prefix) + py::str(x), "row"_a = row, "col"_a = col);
    }

    void rectangle(const py::object& x0, const py::object& y0, const py::object& x1, const py::object& y1, int row,
                   int col) {
        fig_.attr("add_shape")("type"_a = "rect", "x0"_a = x0, "y0"_a = y0, "x1"_a = x1, "y1"_a = y1,
                               "line"_a = py::dict("color"_a = "#55701c", "width"_a = 2),
                               "fillcolor"_a = "PaleTurquoise", "opacity"_a = 0.5, "row"_a = row, "col"_a = col);
    }

    void aux_line(const py::object& end_x, const py::object& end_y, int row, int col) {
        // A straight line from the origin to (end_x, end_y), used as the y = x or y = -x guide.
        py::object line = plotly_.go.attr("Scatter")("x"_a = pair_list(end_x), "y"_a = pair_list(end_y), "mode"_a = "lines",
                                          "name"_a = "aux_line");
        fig_.attr("add_trace")(line, "row"_a = row, "col"_a = col);
    }

    static py::list pair_list(const py::object& end) {
        py::list values;
        values.append(0);
        values.append(end);
        return values;
    }

    py::object scatter(const char* x, const char* y, std::initializer_list<const char*> hover) {
        py::list hover_data;
        for (const char* column : hover) hover_data.append(column);
        // Points are coloured by the profit_loss label and sized by the size column added in
        // prepare.
        return plotly_.px.attr("scatter")(trade_record_, "x"_a = x, "y"_a = y, "color"_a = "profit_loss",
                                          "size"_a = "size", "hover_data"_a = hover_data);
    }

    py::object column(const char* name) const { return trade_record_[name]; }

    // ------------------------------------------------------------ panels
    void return_histogram() {
        add_traces(plotly_.px.attr("histogram")(trade_record_, "x"_a = "return", "color"_a = "profit_loss"), 1, 1,
                   true);
        py::object return_mean = round2(column("return").attr("mean")());
        py::object profit_loss = column("profit_loss");
        // The builtin sum of the boolean mask counts the winning trades.
        py::object winners = report_global("sum")(compare(profit_loss, Py_EQ, py::str("profit")));
        // Example: 3 profits among 4 trades give 3 / 4 * 100 = 75.0. With no rows left, 0 / 0
        // raises ZeroDivisionError.
        py::object win_ratio = round2(winners / py::int_(py::len(profit_loss)) * py::int_(100));
        vertical_line(return_mean, "green", "top left", "avg_return:", 1, 1);
        vertical_line(win_ratio, "purple", "top right", "win_ratio:", 1, 1);
    }

    void edge_ratio_panel() {
        // This is an identity test against the False object. Any other value, such as True for a
        // table with no rows or columns, skips the whole panel.
        if (edge_ratio_series_.attr("empty").ptr() != Py_False) {
            return;
        }
        py::object bars =
            plotly_.px.attr("bar")(edge_ratio_series_, "x"_a = "time_scale", "y"_a = "mean_edge_ratio");
        py::object atr_line = plotly_.px.attr("line")(edge_ratio_series_, "x"_a = "time_scale", "y"_a = "mean_atr");
        add_traces(bars, 2, 1, true);
        // The ATR traces go on the secondary y axis unchanged; only the bars are recoloured.
        for (py::handle trace : atr_line.attr("data")) {
            fig_.attr("add_trace")(trace, "row"_a = 2, "col"_a = 1, "secondary_y"_a = true);
        }
        // A reference line at edge ratio 1.
        fig_.attr("add_hline")("y"_a = 1, "line_width"_a = 3, "line_color"_a = "orange",
                               "annotation_text"_a = "benchmark", "row"_a = 2, "col"_a = 1);
    }

    void excursion_scatters() {
        // Row 2 plots each MFE against MAE; row 3 plots MAE and both MFEs against return.
        add_traces(scatter("mae_return", "b_mfe_return", {"stock_id", "return", "category"}), 2, 3, true);
        add_traces(scatter("mae_return", "g_mfe_return", {"stock_id", "return", "category"}), 2, 5, true);
        add_traces(scatter("return", "mae_return", {"stock_id", "category"}), 3, 1, true);
        add_traces(scatter("return", "b_mfe_return", {"stock_id", "category"}), 3, 3, true);
        add_traces(scatter("return", "g_mfe_return", {"stock_id", "category"}), 3, 5, true);
    }

    /// Row 3: the line y = -x (losses, MAE) or y = x (MFE) and the exit box.
    void return_guides() {
        py::int_ y0(0);
        py::float_ stretch(1.1);
        // Column 1 guides losses: a box from -stop_loss to the largest return, up to stop_loss,
        // and a line towards (min, |min|). Columns 3 and 5 box from the smallest return to
        // take_profit, with the line y = x.
        for (int n : {1, 3, 5}) {
            py::object max_return = column("return").attr("max")();
            py::object min_return = column("return").attr("min")();
            py::object x0, x1, y1, end_x, end_y;
            if (n == 1) {
                x0 = -stop_loss_;
                x1 = max_return;
                y1 = stop_loss_;
                end_x = min_return;
                end_y = absolute(min_return);
            } else {
                x0 = min_return;
                x1 = take_profit_;
                y1 = take_profit_;
                end_x = max_return;
                end_y = max_return;
            }
            // The 1.1 factor stretches the guide 10% past the extreme point. For example, a
            // minimum return of -20 sends the column-1 line to (-22, 22).
            aux_line(end_x * stretch, end_y * stretch, 3, n);
            rectangle(x0, y0, x1, y1, 3, n);
        }
    }

    // Two groups in colors_ order, profit first. The bins are 2 units of the column wide.
    py::object distplot(const char* name) {
        py::list groups;
        groups.append(win_df_[name].attr("values"));
        groups.append(loss_df_[name].attr("values"));
        py::list group_labels;
        group_labels.append("profit");
        group_labels.append("loss");
        return plotly_.ff.attr("create_distplot")(groups, group_labels, "bin_size"_a = 2, "colors"_a = colors_);
    }

    void distribution_panels() {
        py::object profit_loss = column("profit_loss");
        // Boolean masks split the prepared table; the labeller only produces these two labels, so
        // every row lands in one side.
        win_df_ = trade_record_[compare(profit_loss, Py_EQ, py::str("profit"))];
        loss_df_ = trade_record_[compare(profit_loss, Py_EQ, py::str("loss"))];
        const std::pair<int, const char*> cells[] = {{1, "mae_return"}, {3, "b_mfe_return"}, {5, "g_mfe_return"}};
        // Distplot traces are not recoloured, because create_distplot already coloured them from
        // colors_.
        for (const auto& cell : cells) add_traces(distplot(cell.second), 4, cell.first, false);
        for (const auto& cell : cells) {
            vertical_line(round2(column(cell.second).attr("mean")()), "purple", "top right", "mean:", 4, cell.first);
        }
    }

    void mdd_panels() {
        add_traces(distplot("mdd"), 5, 1, false);
        vertical_line(round2(column("mdd").attr("mean")()), "purple", "top right", "mdd_mean:", 5, 1);
        add_traces(scatter("g_mfe_return", "mdd", {"stock_id", "return", "category"}), 5, 4, true);
        // A y = x guide that runs 1% past the largest g_mfe_return.
        py::object aux_line_end = column("g_mfe_return").attr("max")() * py::float_(1.01);
        aux_line(aux_line_end, aux_line_end, 5, 4);
    }

    void violins() {
        py::list id_vars, value_vars;
        for (const char* name : {"entry_sig_date", "exit_sig_date", "stock_id", "profit_loss"}) id_vars.append(name);
        for (const char* name : {"return", "mae_return", "b_mfe_return", "g_mfe_return", "mdd"}) value_vars.append(name);
        // The table is melted to long form: one row per trade and measure, with the measure name
        // in "variable" and its number in "value".
        py::object tr_melt_df =
            report_global("pd").attr("melt")(trade_record_, "id_vars"_a = id_vars, "value_vars"_a = value_vars);
        // One violin trace per label goes into the same cell; violinmode "group" in layout() draws
        // them side by side.
        for (const auto& group : {std::pair<const char*, const char*>{"profit", profit_color}, {"loss", loss_color}}) {
            py::object rows = tr_melt_df[compare(tr_melt_df["profit_loss"], Py_EQ, py::str(group.first))];
            py::object violin = plotly_.go.attr("Violin")(
                "x"_a = rows["variable"], "y"_a = rows["value"], "line_color"_a = group.second,
                "legendgroup"_a = group.first, "scalegroup"_a = group.first, "name"_a = group.first,
                "box_visible"_a = true, "meanline_visible"_a = true, "fillcolor"_a = group.second, "opacity"_a = 0.6);
            fig_.attr("add_trace")(violin, "row"_a = 6, "col"_a = 1);
        }
    }

    // From the third subplot on, y axis numbers run one ahead of x axis numbers, because the Edge
    // Ratio cell's secondary axis takes yaxis3. For example, MAE/Return uses xaxis5 for return and
    // yaxis6 for mae, and the violin uses yaxis14.
    void layout() {
        auto titled = [](const char* title) { return py::dict("title"_a = title); };
        fig_.attr("update_layout")(
            "height"_a = 1750, "width"_a = 1350, "violinmode"_a = "group", "title_text"_a = "MAE/MFE Analysis",
            "yaxis"_a = titled("count"), "yaxis2"_a = py::dict("title"_a = "edge ratio", "showgrid"_a = false),
            "yaxis3"_a = titled("volatility"), "yaxis4"_a = titled("b_mfe(%)"), "yaxis5"_a = titled("g_mfe(%)"),
            "yaxis6"_a = titled("mae(%)"), "yaxis7"_a = titled("b_mfe(%)"), "yaxis8"_a = titled("g_mfe(%)"),
            "yaxis13"_a = titled("mdd(%)"), "yaxis14"_a = titled("return(%)"), "xaxis"_a = titled("return(%)"),
            "xaxis2"_a = titled("time_scale"), "xaxis3"_a = titled("mae(%)"), "xaxis4"_a = titled("mae(%)"),
            "xaxis5"_a = titled("return(%)"), "xaxis6"_a = titled("return(%)"), "xaxis7"_a = titled("return(%)"),
            "xaxis8"_a = titled("mae(%)"), "xaxis9"_a = titled("b_mfe(%)"), "xaxis10"_a = titled("g_mfe(%)"),
            "xaxis11"_a = titled("mdd(%)"), "xaxis12"_a = titled("g_mfe(%)"));
    }

    // A reference, not a copy (see PlotlyModules).
    const PlotlyModules& plotly_;
    py::object trade_record_, edge_ratio_series_, stop_loss_, take_profit_;
    py::list colors_;
    // These are set during draw(): fig_ and the colour function first, and the win and loss tables
    // by distribution_panels.
    py::object fig_, set_f_data_color_, win_df_, loss_df_;
};

py::object display_pelvar_analysis(py::object self, py::object plot_data, py::object stop_loss,
                                   py::object take_profit, py::object edge_ratio, py::object edge_ratio_time_range,
                                   py::object atr_freq) {
    py::dict globals = running_namespace();
    PlotlyModules plotly;
    // The imports sit outside the try, so their errors reach the caller instead of the logger.
    plotly.px = import_module_as("plotly.express", globals);
    plotly.ff = import_module_as("plotly.figure_factory", globals);
    plotly.go = import_module_as("plotly.graph_objects", globals);
    plotly.make_subplots = import_from("plotly.subplots", "make_subplots", globals);

    try {
        py::object records = plot_data;
        if (plot_data.is_none()) {
            // Without plot_data, the trade table and the edge ratio series come from
            // get_trade_record as one pair.
            records = self.attr("get_trade_record")("edge_ratio_time_range"_a = edge_ratio_time_range,
                                                    "edge_ratio_series"_a = edge_ratio, "atr_freq"_a = atr_freq);
        }
        std::pair<py::object, py::object> inputs = unpack_pair(records);
        return Dashboard(plotly, inputs.first, inputs.second, stop_loss, take_profit).draw();
    } catch (...) {
        translate_active_exception();
        // Default construction fetches the Python error that translate_active_exception just set,
        // whatever C++ or Python exception was caught.
        py::error_already_set error;
        // Only errors derived from Exception are logged; an interrupt or exit passes.
        if (!error.matches(PyExc_Exception)) {
            throw error;
        }
        // Only the exception value is logged; the method then returns None instead of raising.
        report_global("logger").attr("error")(error.value());
        return py::none();
    }
}

}  // namespace

void register_pelvar_dashboard(ClassNamespace& report) {
    // The defaults of 0 for stop_loss and take_profit give zero-size exit boxes; atr_freq defaults
    // to 21.
    report.gated_method("display_pelvar_analysis", tw_stock(),
                        {{{"self"},
                          {"plot_data", py::none()},
                          {"stop_loss", py::int_(0)},
                          {"take_profit", py::int_(0)},
                          {"edge_ratio", py::bool_(false)},
                          {"edge_ratio_time_range", py::none()},
                          {"atr_freq", py::int_(21)}}},
                        [](NativeArguments& a) {
                            return display_pelvar_analysis(a.values[0], a.values[1], a.values[2], a.values[3],
                                                           a.values[4], a.values[5], a.values[6]);
                        });
}

}  // namespace velqor::report
