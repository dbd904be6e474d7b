// Report.position_info: the holdings of the last two change dates of a position table.
#include "report/report_members.hpp"

#include "report/error_translation.hpp"

namespace py = pybind11;

namespace velqor::report {

object position_info(object, object) {
    raise_python_error(PyExc_NotImplementedError, "Report.position_info is not implemented yet");
}

}  // namespace velqor::report
