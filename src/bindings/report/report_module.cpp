// Module velqor.report: start-up binds the libraries and the package's components
// as module globals, then the gate, class Report and cal_atr.
#include <pybind11/pybind11.h>

#include "report/asset_type_gate.hpp"
#include "report/error_translation.hpp"
#include "report/module_globals.hpp"
#include "report/python_imports.hpp"
#include "pycompat.hpp"
#include "report/report_class.hpp"

namespace py = pybind11;
using namespace velqor::report;

namespace {

int exec_report(PyObject* module_object) {
    try {
        py::module_ module = py::reinterpret_borrow<py::module_>(module_object);
        py::dict globals = module.attr("__dict__");
        NamespaceScope scope(globals.ptr());

        globals["pd"] = import_module("pandas", globals);
        globals["np"] = import_module("numpy", globals);
        for (const char* name : {"requests", "math", "json", "os", "ffn"}) {
            globals[name] = import_module(name, globals);
        }
        globals["get_token"] = import_from("velqor", "get_token", globals);
        globals["data"] = import_from("velqor", "data", globals);
        globals["logger"] = import_from("velqor.utils", "logger", globals);
        globals["allow_asset_types"] = make_allow_asset_types();
        globals["Report"] = make_report_class();
        globals["cal_atr"] = make_cal_atr();
        return 0;
    } catch (...) {
        translate_active_exception();
        return -1;
    }
}

PyModuleDef_Slot report_slots[] = VELQOR_MODULE_SLOTS(exec_report);

PyModuleDef report_definition = {
    PyModuleDef_HEAD_INIT, "velqor.report", nullptr, 0, nullptr, report_slots, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" VELQOR_EXPORT PyObject* PyInit_report(void) {
    return velqor::init_module(report_definition);
}
