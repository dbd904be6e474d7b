// Report.display and Report.create_performance_figure (planned; not built yet).
#include "report/report_members.hpp"

#include "report/error_translation.hpp"

namespace py = pybind11;

namespace velqor::report {

object display(object) {
    raise_python_error(PyExc_NotImplementedError, "Report.display is not implemented yet");
}

object create_performance_figure(object, object) {
    raise_python_error(PyExc_NotImplementedError, "Report.create_performance_figure is not implemented yet");
}

}  // namespace velqor::report
