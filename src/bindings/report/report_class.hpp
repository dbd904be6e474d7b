// Class Report of velqor.report.
#pragma once
#include <pybind11/pybind11.h>

namespace velqor::report {

/// Builds class Report: `type("Report", (object,), namespace)` with its members in order.
/// Reads `allow_asset_types` from the module globals, so bind that first.
pybind11::object make_report_class();

/// The module function `cal_atr(time_period=14)`.
pybind11::object make_cal_atr();

}  // namespace velqor::report
