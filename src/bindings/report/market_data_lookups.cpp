// Price, benchmark and stock-name look-ups through the data module.
#include "report/report_members.hpp"

#include "report/error_translation.hpp"

namespace py = pybind11;

namespace velqor::report {

object get_benchmark(object) {
    raise_python_error(PyExc_NotImplementedError, "Report.get_benchmark is not implemented yet");
}

object get_price(object, object, object) {
    raise_python_error(PyExc_NotImplementedError, "Report.get_price is not implemented yet");
}

object get_stock_names(object) {
    raise_python_error(PyExc_NotImplementedError, "Report.get_stock_names is not implemented yet");
}

}  // namespace velqor::report
