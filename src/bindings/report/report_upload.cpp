// Report.upload: the report document, serialised and posted to the report service.
#include "report/data_keys.hpp"
#include "report/runtime/class_namespace.hpp"
#include "report/runtime/error_translation.hpp"
#include "report/runtime/module_globals.hpp"
#include "report/runtime/python_imports.hpp"
#include "report/runtime/python_ops.hpp"

#include <cmath>
#include <string>

namespace py = pybind11;

namespace velqor::report {

namespace {

const char* const forced_name_setting = "VELQOR_FORCED_STRATEGY_NAME";
const char* const host_setting = "VELQOR_REPORT_HOST";
const char* const timeout_setting = "VELQOR_REPORT_TIMEOUT";
const char* const ca_bundle_setting = "VELQOR_REPORT_CA_BUNDLE";
const double default_timeout_seconds = 60.0;
const char* const unnamed = "未命名";

/// velqor.upload_form, the path and fields that the service expects, looked up in
/// sys.modules at each use (imported on the first): no import statement of the
/// report's code.
py::module_ upload_form() {
    return py::module_::import("velqor.upload_form");
}

/// The environment variable `name`, read through the module's `os`; None when unset.
py::object setting(const char* name) {
    return report_global("os").attr("environ").attr("get")(name);
}

py::object date_text(const py::object& date) {
    return date.attr("strftime")("%Y-%m-%d");
}

/// The forced name, else `name`, else "未命名", each taken only when true.
py::object strategy_name(const py::object& name) {
    py::object forced = setting(forced_name_setting);
    if (is_true(forced)) {
        return forced;
    }
    if (is_true(name)) {
        return name;
    }
    return py::str(unnamed);
}

/// The text of each value up to its first blank: the date part of a timestamp.
py::object date_part(const py::object& column) {
    return column.attr("astype")(report_global("str")).attr("str").attr("split")(" ").attr("str")[py::int_(0)];
}

/// The five longest drawdowns, shortest of them first, keyed by start date.
py::dict longest_drawdowns(const py::object& details) {
    // ffn gives no table for a curve that never falls: there is no drawdown to send.
    if (details.is_none()) {
        return py::dict();
    }
    py::object longest = details.attr("sort_values")("Length").attr("tail")(5);
    longest = longest.attr("assign")(py::arg("Start") = date_part(longest["Start"]));
    longest = longest.attr("assign")(py::arg("End") = date_part(longest["End"]));
    return longest.attr("set_index")("Start").attr("to_dict")("index");
}

/// The statistics series as a dict, `start` and `end` as "%Y-%m-%d" text.
py::dict statistics(const py::object& stats_object) {
    py::dict stats = stats_object.attr("stats").attr("to_dict")();
    stats["start"] = date_text(stats["start"]);
    stats["end"] = date_text(stats["end"]);
    return stats;
}

/// The report's benchmark on every date of its curve, rebased to 100.
py::object benchmark_on_curve(const py::object& self, const py::object& creturn) {
    py::object benchmark = self.attr("get_benchmark")().attr("dropna")();
    benchmark = benchmark.attr("reindex")(creturn.attr("index"), py::arg("method") = "ffill");
    return benchmark.attr("ffill")().attr("rebase")().attr("values").attr("tolist")();
}

// ---------------------------------------------------------------- the service

/// Where and how the document is posted, read from the settings at each upload.
struct ServiceSettings {
    py::str url;
    py::object timeout;
    py::object verify;
};

bool is_plain_host(const std::string& host) {
    // host, host:port or [v6]:port; anything else would change the URL's meaning
    for (unsigned char c : host) {
        if (c <= ' ' || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#' || c == '@') {
            return false;
        }
    }
    return true;
}

py::str service_url() {
    py::object host = setting(host_setting);
    if (!is_true(host)) {
        raise_python_error(PyExc_RuntimeError, std::string("no report service host: set the environment variable ") +
                                                   host_setting + " to its host or host:port");
    }
    if (!is_plain_host(host.cast<std::string>())) {
        raise_python_error(PyExc_ValueError, std::string(host_setting) +
                                                 " must hold only a host or host:port (such as "
                                                 "reports.example.com:8443), without scheme, path or user");
    }
    return upload_form().attr("write_url")(host);
}

py::object service_timeout() {
    py::object text = setting(timeout_setting);
    if (!is_true(text)) {
        return py::float_(default_timeout_seconds);
    }
    double seconds = std::nan("");
    try {
        seconds = report_global("float")(text).cast<double>();
    } catch (const py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) {
            throw;
        }
    }
    if (!(std::isfinite(seconds) && seconds > 0)) {
        raise_python_error(PyExc_ValueError, std::string(timeout_setting) +
                                                 " must be a number of seconds above 0, not " +
                                                 py::repr(text).cast<std::string>());
    }
    return py::float_(seconds);
}

ServiceSettings read_service_settings() {
    ServiceSettings settings;
    settings.url = service_url();
    settings.timeout = service_timeout();
    // Always verified: by the named authority file when there is one, else by the
    // client's own trust store.
    py::object ca_bundle = setting(ca_bundle_setting);
    settings.verify = is_true(ca_bundle) ? ca_bundle : py::object(py::bool_(true));
    return settings;
}

/// The answer's JSON value, or {"status": "error", "message": text} when it holds none.
py::object parsed_answer(const py::object& text) {
    try {
        return report_global("json").attr("loads")(text);
    } catch (const py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) {
            throw;
        }
    }
    py::dict failure;
    failure["status"] = "error";
    failure["message"] = text;
    return failure;
}

// ---------------------------------------------------------------- the exchange

/// POSTs the form and returns the parsed answer, or the error answer of an
/// answer over the limit. `service.timeout` bounds each socket operation and
/// the exchange as a whole; past it, requests' Timeout is raised. The exchange
/// runs on a thread of its own, in Python only: see velqor.upload_exchange.
py::object post_form(const ServiceSettings& service, const py::dict& payload) {
    py::dict options;
    options["data"] = payload;
    options["timeout"] = service.timeout;
    options["verify"] = service.verify;
    // No redirects: the form, token included, goes to the configured host only.
    options["allow_redirects"] = false;
    options["stream"] = true;
    // Looked up in sys.modules at each upload (imported on the first): no import
    // statement of the report's code.
    py::object answer = py::module_::import("velqor.upload_exchange")
                            .attr("exchange")(report_global("requests"), service.url, options);
    if (!py::isinstance<py::str>(answer)) {
        return answer;  // the error answer of an answer over the limit
    }
    return parsed_answer(answer);
}

py::object upload(py::object self, py::object name, py::object pelvar_charts) {
    py::object document_id = strategy_name(name);

    py::object creturn = self.attr("creturn");
    py::object daily = creturn.attr("resample")("1d").attr("last")();
    py::object stats_object = daily.attr("calc_stats")();
    stats_object.attr("set_riskfree_rate")(0.02);
    py::dict drawdown_details = longest_drawdowns(stats_object.attr("drawdown_details"));
    py::dict stats = statistics(stats_object);

    // Crypto trades every calendar day; other curves keep their trading dates.
    py::object curve = creturn;
    if (equals(self.attr("asset_type"), crypto())) {
        curve = daily;
    }
    py::object rebased = curve.attr("ffill")().attr("dropna")().attr("rebase")();
    py::dict returns;
    returns["time"] = rebased.attr("index").attr("astype")(report_global("str")).attr("tolist")();
    returns["value"] = rebased.attr("tolist")();

    py::object benchmark = benchmark_on_curve(self, creturn);
    py::object return_table = stats_object.attr("return_table").attr("transpose")().attr("to_dict")();
    py::dict ndays_return;
    py::object get_ndays_return = self.attr("get_ndays_return");
    for (int n : {1, 5, 10, 20, 60}) {
        ndays_return[py::int_(n)] = get_ndays_return(rebased, n);
    }

    py::object to_html = import_from("plotly.io", "to_html", running_namespace());
    py::object dashboard_html = py::none();
    if (is_true(pelvar_charts)) {
        py::object figure = self.attr("display_pelvar_analysis")();
        if (is_true(figure)) {
            dashboard_html = to_html(figure, py::arg("full_html") = false, py::arg("include_plotlyjs") = "cdn");
        }
    }

    py::dict document;
    document["drawdown_details"] = drawdown_details;
    document["stats"] = stats;
    document["returns"] = returns;
    document["benchmark"] = benchmark;
    document["ndays_return"] = ndays_return;
    document["return_table"] = return_table;
    document["fee_ratio"] = self.attr("fee_ratio");
    document["tax_ratio"] = self.attr("tax_ratio");
    document["trade_at"] = self.attr("trade_at");
    document["asset_type"] = self.attr("asset_type");
    document["pelvar_plotly_html"] = dashboard_html;
    document["update_date"] = date_text(self.attr("update_date"));
    document["last_trading_date"] = date_text(self.attr("last_trading_date"));
    document["next_trading_date"] = date_text(self.attr("next_trading_date"));
    document["position"] = self.attr("position_info")(self.attr("position"));
    document["public_performance"] = false;
    document["public_code"] = false;
    document["public_position"] = false;

    py::object document_text = report_global("json").attr("dumps")(document);
    // The token lives only in this form: never in a message, a log or a file.
    py::dict payload = upload_form().attr("report_form")(document_text, report_global("get_token")(), document_id);

    // Read last, so that every setting is the one in force when the form is sent.
    return post_form(read_service_settings(), payload);
}

}  // namespace

void register_upload(ClassNamespace& report) {
    report.method(
        "upload", {{{"self"}, {"name", py::none()}, {"pelvar_charts", py::bool_(false)}}},
        [](NativeArguments& a) { return upload(a.values[0], a.values[1], a.values[2]); },
        "Post the report (statistics, returns, benchmark, n-day returns, position summary and,\n"
        "with pelvar_charts, the MAE/MFE dashboard) to the report service under the strategy\n"
        "name (VELQOR_FORCED_STRATEGY_NAME, else name, else \"未命名\"). The host comes from\n"
        "VELQOR_REPORT_HOST; returns the service's JSON answer.");
}

}  // namespace velqor::report
