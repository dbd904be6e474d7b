// Module velqor.report: start-up binds the libraries and the package's components
// as module globals, then the gate, class Report and cal_atr. Each area of the
// class registers its own members, in the class's member order.
#include <pybind11/pybind11.h>

#include "pycompat.hpp"
#include "report/runtime/asset_type_gate.hpp"
#include "report/runtime/class_namespace.hpp"
#include "report/runtime/error_translation.hpp"
#include "report/runtime/module_globals.hpp"
#include "report/runtime/python_imports.hpp"

namespace py = pybind11;

namespace velqor::report {

// Each registrar adds its members to the shared ClassNamespace.
void register_constructor(ClassNamespace& report);          // report_constructor.cpp
void register_market_data_lookups(ClassNamespace& report);  // market_data_lookups.cpp
void register_performance_figure(ClassNamespace& report);   // performance_figure.cpp
void register_upload(ClassNamespace& report);               // report_upload.cpp
void register_position_summary(ClassNamespace& report);     // position_summary.cpp
void register_period_returns(ClassNamespace& report);       // period_returns.cpp
void register_trade_record(ClassNamespace& report);         // trade_record.cpp
void register_pelvar_dashboard(ClassNamespace& report);     // pelvar_dashboard.cpp
py::object make_cal_atr();                                  // atr_table.cpp

namespace {

// The call order fixes the member order of the class.
py::object make_report_class() {
    ClassNamespace report("velqor.report", "Report");
    register_constructor(report);
    register_market_data_lookups(report);
    register_performance_figure(report);
    register_upload(report);
    register_position_summary(report);
    register_period_returns(report);
    register_trade_record(report);
    register_pelvar_dashboard(report);
    return report.make_class();
}

// Module exec slot of multi-phase initialisation: it returns 0 on success and -1 with a Python
// error set on failure, as the slot protocol requires.
int exec_report(PyObject* module_object) {
    try {
        py::module_ module = py::reinterpret_borrow<py::module_>(module_object);
        py::dict globals = module.attr("__dict__");
        NamespaceScope scope(globals.ptr());

        // Bound under the names pd and np; the loop binds the other libraries under their own
        // names.
        globals["pd"] = import_module("pandas", globals);
        globals["np"] = import_module("numpy", globals);
        for (const char* name : {"requests", "math", "json", "os", "ffn"}) {
            globals[name] = import_module(name, globals);
        }
        // A missing name raises ImportError, which aborts the whole module start-up through the
        // catch below.
        globals["get_token"] = import_from("velqor", "get_token", globals);
        globals["data"] = import_from("velqor", "data", globals);
        globals["logger"] = import_from("velqor.utils", "logger", globals);
        // The gate is bound before the class, so members built for Report can look it up through
        // the module globals.
        globals["allow_asset_types"] = make_allow_asset_types();
        globals["Report"] = make_report_class();
        globals["cal_atr"] = make_cal_atr();
        return 0;
    } catch (...) {
        // Any C++ exception, including error_already_set, is turned into the Python error
        // indicator here, since none may cross the C boundary of the exec slot.
        translate_active_exception();
        return -1;
    }
}

PyModuleDef_Slot report_slots[] = VELQOR_MODULE_SLOTS(exec_report);

PyModuleDef report_definition = {
    PyModuleDef_HEAD_INIT, "velqor.report", nullptr, 0, nullptr, report_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velqor::report

// The exported symbol must be PyInit_ plus the module's last name component, "report", for the
// import system to find it.
extern "C" VELQOR_EXPORT PyObject* PyInit_report(void) {
    return velqor::init_module(velqor::report::report_definition);
}
