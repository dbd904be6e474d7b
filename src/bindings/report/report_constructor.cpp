// Report(...): stores the back-test, derives update date, asset type and last trading date.
#include "report/report_members.hpp"

#include "report/error_translation.hpp"

namespace py = pybind11;

namespace velqor::report {

object report_init(object, object, object, object, object, object, object) {
    raise_python_error(PyExc_NotImplementedError, "Report.__init__ is not implemented yet");
}

}  // namespace velqor::report
