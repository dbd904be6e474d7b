// Trade analysis of the report module (placeholder bodies until the trade analysis lands).
#include "report/trade_analysis.hpp"

#include "report/error_translation.hpp"

namespace py = pybind11;

namespace velqor::report {

py::object cal_atr(py::object) {
    raise_python_error(PyExc_NotImplementedError, "cal_atr is not implemented yet");
}

py::object get_trade_record(py::object, py::object, py::object, py::object, py::object) {
    raise_python_error(PyExc_NotImplementedError, "Report.get_trade_record is not implemented yet");
}

}  // namespace velqor::report
