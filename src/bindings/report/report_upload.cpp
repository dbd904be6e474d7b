// Report.upload to the report service (planned; not built yet).
#include "report/report_members.hpp"

#include "report/error_translation.hpp"

namespace py = pybind11;

namespace velqor::report {

object upload(object, object, object) {
    raise_python_error(PyExc_NotImplementedError, "Report.upload is not implemented yet");
}

}  // namespace velqor::report
