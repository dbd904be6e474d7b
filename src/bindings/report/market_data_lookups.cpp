// Price, benchmark and stock-name look-ups through the data module. Each call
// reads `asset_type` and the module global `data` anew; nothing is cached.
#include "report/data_keys.hpp"
#include "report/runtime/class_namespace.hpp"
#include "report/runtime/module_globals.hpp"
#include "report/runtime/python_ops.hpp"


namespace py = pybind11;

namespace velqor::report {

namespace {

py::object get_price(py::object self, py::object price_at, py::object adj) {
    py::object key = data_keys().attr("price_key")(self.attr("asset_type"), price_at, adj);
    if (key.is_none()) {
        return py::none();
    }
    return report_global("data").attr("get")(key);
}

py::object get_benchmark(py::object self) {
    py::object asset_type = self.attr("asset_type");
    if (equals(asset_type, tw_stock())) {
        return report_global("data").attr("get")(data_keys().attr("BENCHMARK")).attr("squeeze")();
    }
    if (equals(asset_type, crypto())) {
        py::object pairs = report_global("data").attr("get")(data_keys().attr("price_key")(crypto(), "close"));
        // pct_change() as pandas' default computes it, a gap filled with the
        // pair's last price first, spelled out: pandas warns about that default
        // and is to drop it, which would change the index.
        py::object filled = pairs.attr("ffill")();
        return filled.attr("div")(filled.attr("shift")())
            .attr("sub")(1)
            .attr("mean")(py::arg("axis") = 1)
            .attr("add")(1)
            .attr("cumprod")()
            .attr("resample")("1d")
            .attr("last")();
    }
    return py::none();
}

py::object get_stock_names(py::object self) {
    (void)self;
    py::object stock_names = report_global("data").attr("cs").attr("get_stock_names")();
    if (equals(stock_names, py::dict())) {
        py::object categories = report_global("data").attr("get")(data_keys().attr("SECURITY_CATEGORIES"));
        // Row by row in table order; a repeated id keeps its last name.
        py::object names = report_global("dict")(report_global("zip")(categories["stock_id"], categories["name"]));
        report_global("data").attr("cs").attr("cache_stock_names")(names);
        stock_names = report_global("data").attr("cs").attr("get_stock_names")();
    }
    return stock_names;
}

}  // namespace

void register_market_data_lookups(ClassNamespace& report) {
    report.method("get_benchmark", {{{"self"}}, 1}, [](NativeArguments& a) { return get_benchmark(a.values[0]); },
                  "The benchmark as a Series by date: the total-return index of the Taiwan market for\n"
                  "\"tw_stock\", an equal-weighted daily index of every crypto pair for \"crypto\";\n"
                  "None for another asset type. Read from the data module at each call.");
    report.method(
        "get_price", {{{"self"}, {"price_at"}, {"adj", py::bool_(true)}}},
        [](NativeArguments& a) { return get_price(a.values[0], a.values[1], a.values[2]); },
        "The price table (dates by instrument ids) of the field price_at (\"open\", \"high\",\n"
        "\"low\", \"close\", \"volume\"), from the data module: adjusted prices when adj is true,\n"
        "raw prices otherwise (adj plays no part for crypto); None for another asset type.");
    report.method("get_stock_names", {{{"self"}}, 1},
                  [](NativeArguments& a) { return get_stock_names(a.values[0]); },
                  "The map from stock id to stock name of the data module's cache, filled from the\n"
                  "\"security_categories\" table when the cache is empty.");
}

}  // namespace velqor::report
