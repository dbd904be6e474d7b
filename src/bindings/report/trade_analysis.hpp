// Trade analysis of the report module: the ATR table and the trade record table.
// The report module's class and module set-up call these; their bodies live in
// atr_table.cpp and trade_record.cpp (pandas glue) over the plain C++ kernels in
// src/kernels/.
#pragma once
#include <pybind11/pybind11.h>

namespace velqor::report {

/// `cal_atr(time_period=14)`: the ATR table (dates x stock ids).
pybind11::object cal_atr(pybind11::object time_period);

/// `Report.get_trade_record(...)` behind the asset-type gate: (records, edge-ratio records or None).
pybind11::object get_trade_record(pybind11::object self, pybind11::object time_scale,
                                  pybind11::object edge_ratio_series,
                                  pybind11::object edge_ratio_time_range,
                                  pybind11::object atr_freq);

}  // namespace velqor::report
