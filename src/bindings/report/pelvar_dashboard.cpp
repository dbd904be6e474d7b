// Report.display_pelvar_analysis, the MAE/MFE dashboard (planned; not built yet).
#include "report/report_members.hpp"

#include "report/error_translation.hpp"

namespace py = pybind11;

namespace velqor::report {

object display_pelvar_analysis(object, object, object, object, object, object, object) {
    raise_python_error(PyExc_NotImplementedError, "Report.display_pelvar_analysis is not implemented yet");
}

}  // namespace velqor::report
