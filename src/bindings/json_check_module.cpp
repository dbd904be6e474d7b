// Module velqor._json_check: the JSON text check of the kernels over any
// contiguous bytes-like object, with the interpreter lock released while it
// runs (the report service checks documents of a hundred megabytes on a
// worker thread, and the event loop keeps serving meanwhile).
#include <pybind11/pybind11.h>

#include "json_check.hpp"
#include "pycompat.hpp"

namespace py = pybind11;

namespace velqor::json_check {
namespace {

using kernels::JsonFault;

const char* fault_name(JsonFault fault) {
    switch (fault) {
    case JsonFault::none: return "none";
    case JsonFault::expecting_value: return "expecting_value";
    case JsonFault::expecting_property_name: return "expecting_property_name";
    case JsonFault::expecting_colon: return "expecting_colon";
    case JsonFault::expecting_comma_or_bracket: return "expecting_comma_or_bracket";
    case JsonFault::expecting_comma_or_brace: return "expecting_comma_or_brace";
    case JsonFault::unterminated_string: return "unterminated_string";
    case JsonFault::control_character: return "control_character";
    case JsonFault::invalid_escape: return "invalid_escape";
    case JsonFault::invalid_unicode_escape: return "invalid_unicode_escape";
    case JsonFault::extra_data: return "extra_data";
    case JsonFault::too_many_values: return "too_many_values";
    case JsonFault::too_deep: return "too_deep";
    case JsonFault::integer_too_long: return "integer_too_long";
    }
    return "unknown";
}

/// The buffer of a bytes-like object, released when it goes out of scope; while
/// it is held a bytearray cannot be resized, so the bytes stay put without the lock.
class HeldBuffer {
public:
    explicit HeldBuffer(py::handle object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~HeldBuffer() { PyBuffer_Release(&view_); }
    HeldBuffer(const HeldBuffer&) = delete;
    HeldBuffer& operator=(const HeldBuffer&) = delete;

    const unsigned char* data() const { return static_cast<const unsigned char*>(view_.buf); }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

private:
    Py_buffer view_{};
};

py::object check(py::handle text, std::size_t max_values, std::size_t max_depth, std::size_t max_integer_digits) {
    HeldBuffer buffer(text);
    kernels::JsonLimits limits;
    limits.max_values = max_values;
    limits.max_depth = max_depth;
    limits.max_integer_digits = max_integer_digits;
    kernels::JsonVerdict verdict;
    {
        py::gil_scoped_release unlocked;
        verdict = kernels::check_json(buffer.data(), buffer.size(), limits);
    }
    if (verdict.fault == JsonFault::none) return py::none();
    return py::make_tuple(fault_name(verdict.fault), verdict.offset);
}

int exec_json_check(PyObject* module_object) {
    try {
        py::module_ module = py::reinterpret_borrow<py::module_>(module_object);
        module.def("check", &check, py::arg("text"), py::arg("max_values"), py::arg("max_depth"),
                   py::arg("max_integer_digits"),
                   "check(text, max_values, max_depth, max_integer_digits)\n\n"
                   "None when the UTF-8 bytes `text` are one JSON value as json.loads reads it\n"
                   "within the limits (max_integer_digits 0: none), else (fault, byte offset).");
        return 0;
    } catch (py::error_already_set& error) {
        error.restore();
        return -1;
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
        return -1;
    }
}

PyModuleDef_Slot json_check_slots[] = VELQOR_MODULE_SLOTS(exec_json_check);

PyModuleDef json_check_definition = {
    PyModuleDef_HEAD_INIT, "velqor._json_check", nullptr, 0, nullptr, json_check_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace velqor::json_check

extern "C" VELQOR_EXPORT PyObject* PyInit__json_check(void) {
    return velqor::init_module(velqor::json_check::json_check_definition);
}
