/*
 * Builds class Report the way a class statement would, by filling a namespace dict and calling
 * `type` with it, so members appear in the order they are inserted. Each member is a native
 * function whose lambda forwards the bound argument values, in signature order, to a body function
 * defined elsewhere. Static members are wrapped in builtins.staticmethod, and two members pass
 * through the `allow_asset_types` decorator read from the module globals, so that global must be
 * bound before make_report_class runs. make_cal_atr builds the module-level function the same way.
 */
#include "report/report_class.hpp"

#include "report/module_globals.hpp"
#include "report/native_function.hpp"
#include "report/report_members.hpp"
#include "report/trade_analysis.hpp"

namespace py = pybind11;

namespace velqor::report {

namespace {

using args = NativeArguments;

// Imported again at each call; py::module_::import returns the module already held in sys.modules.
py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

// Members gated for ["tw_stock"]: the decorator is made before the function it guards.
py::object gated_for_tw_stock(const char* name, const char* qualname, const NativeSignature& signature,
                              NativeBody body) {
    py::list allowed;
    allowed.append("tw_stock");
    py::object decorator = report_global("allow_asset_types")(allowed);
    py::object function = make_native_function(name, qualname, signature, body);
    return decorator(function);
}

}  // namespace

py::object make_report_class() {
    py::object none = py::none();
    py::dict ns;
    // Set in the namespace so the class names itself velqor.report.Report instead of taking a
    // module name from the caller.
    ns["__module__"] = "velqor.report";
    ns["__qualname__"] = "Report";

    // Each lambda reads a.values by position in its signature, so reordering parameters here
    // without reordering the indices hands values to the wrong parameters.
    ns["__init__"] = make_native_function(
        "__init__", "Report.__init__",
        {{{"self"}, {"creturn"}, {"position"}, {"fee_ratio"}, {"tax_ratio"}, {"trade_at"}, {"next_trading_date"}}},
        [](args& a) { return report_init(a.values[0], a.values[1], a.values[2], a.values[3], a.values[4],
                                         a.values[5], a.values[6]); });
    ns["get_benchmark"] = make_native_function("get_benchmark", "Report.get_benchmark", {{{"self"}}, 1},
                                               [](args& a) { return get_benchmark(a.values[0]); });
    ns["get_price"] = make_native_function(
        "get_price", "Report.get_price", {{{"self"}, {"price_at"}, {"adj", py::bool_(true)}}},
        [](args& a) { return get_price(a.values[0], a.values[1], a.values[2]); });
    ns["get_stock_names"] = make_native_function("get_stock_names", "Report.get_stock_names", {{{"self"}}, 1},
                                                 [](args& a) { return get_stock_names(a.values[0]); });
    ns["display"] = make_native_function("display", "Report.display", {{{"self"}}, 1},
                                         [](args& a) { return display(a.values[0]); });
    // Wrapped in staticmethod, so a call through an instance passes no self and performance_detail
    // arrives first.
    ns["create_performance_figure"] = builtin("staticmethod")(make_native_function(
        "create_performance_figure", "Report.create_performance_figure", {{{"performance_detail"}, {"nstocks"}}},
        [](args& a) { return create_performance_figure(a.values[0], a.values[1]); }));
    // Defaults in the signature, None for name and False for pelvar_charts, are applied before the
    // body runs, so the body always receives all three values.
    ns["upload"] = make_native_function(
        "upload", "Report.upload", {{{"self"}, {"name", none}, {"pelvar_charts", py::bool_(false)}}},
        [](args& a) { return upload(a.values[0], a.values[1], a.values[2]); });
    ns["position_info"] = make_native_function("position_info", "Report.position_info",
                                               {{{"self"}, {"position"}}},
                                               [](args& a) { return position_info(a.values[0], a.values[1]); });
    ns["get_ndays_return"] = builtin("staticmethod")(make_native_function(
        "get_ndays_return", "Report.get_ndays_return", {{{"creturn"}, {"n"}}},
        [](args& a) { return get_ndays_return(a.values[0], a.values[1]); }));
    ns["get_return"] = make_native_function(
        "get_return", "Report.get_return",
        {{{"self"}, {"trade_at"}, {"stock_id"}, {"sdate"}, {"edate", none}}},
        [](args& a) { return get_return(a.values[0], a.values[1], a.values[2], a.values[3], a.values[4]); });
    // The decorated object, whatever allow_asset_types returns, is what the class stores under
    // this name.
    ns["get_trade_record"] = gated_for_tw_stock(
        "get_trade_record", "Report.get_trade_record",
        {{{"self"},
          {"time_scale", none},
          {"edge_ratio_series", py::bool_(false)},
          {"edge_ratio_time_range", none},
          {"atr_freq", py::int_(21)}}},
        [](args& a) { return get_trade_record(a.values[0], a.values[1], a.values[2], a.values[3], a.values[4]); });
    ns["display_pelvar_analysis"] = gated_for_tw_stock(
        "display_pelvar_analysis", "Report.display_pelvar_analysis",
        {{{"self"},
          {"plot_data", none},
          {"stop_loss", py::int_(0)},
          {"take_profit", py::int_(0)},
          {"edge_ratio", py::bool_(false)},
          {"edge_ratio_time_range", none},
          {"atr_freq", py::int_(21)}}},
        [](args& a) { return display_pelvar_analysis(a.values[0], a.values[1], a.values[2], a.values[3],
                                                     a.values[4], a.values[5], a.values[6]); });

    // PyType_Type is the built-in `type`; calling it with name, bases and namespace creates the
    // class, as `class Report(object)` would.
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type("Report", py::make_tuple(builtin("object")), ns);
}

// Module-level, so its qualname equals its name; time_period defaults to 14.
py::object make_cal_atr() {
    return make_native_function("cal_atr", "cal_atr", {{{"time_period", py::int_(14)}}},
                                [](args& a) { return cal_atr(a.values[0]); });
}

}  // namespace velqor::report
