// Report.get_return and Report.get_ndays_return.
#include "report/report_members.hpp"

#include "report/error_translation.hpp"

namespace py = pybind11;

namespace velqor::report {

object get_ndays_return(object, object) {
    raise_python_error(PyExc_NotImplementedError, "Report.get_ndays_return is not implemented yet");
}

object get_return(object, object, object, object, object) {
    raise_python_error(PyExc_NotImplementedError, "Report.get_return is not implemented yet");
}

}  // namespace velqor::report
