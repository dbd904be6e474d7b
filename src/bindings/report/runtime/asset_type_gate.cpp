/*
 * Builds the three-stage decorator allow_asset_types(asset_types) → decorator(function) →
 * wrapper(*args, **kwargs) out of native functions. Each stage passes what the next one needs
 * through its closure tuple: the outer call stores asset_types, and the decorator adds the
 * decorated function. The wrapper reads the asset_type attribute of its first positional argument,
 * which is the report instance when the wrapper is looked up as a method. It forwards every
 * argument unchanged when that value passes contains(asset_types, …), and otherwise raises
 * Exception naming the method and the allowed types.
 */
#include "report/runtime/asset_type_gate.hpp"

#include "report/runtime/error_translation.hpp"
#include "report/runtime/native_function.hpp"
#include "report/runtime/python_ops.hpp"

namespace py = pybind11;

namespace velqor::report {

namespace {

// wrapper(*args, **kwargs); closure: (asset_types, function).
py::object call_wrapper(NativeArguments& call) {
    // The closure order is fixed by call_decorator's make_tuple: index 0 is asset_types and index
    // 1 is the decorated function.
    py::object asset_types = call.closure[0];
    py::object function = call.closure[1];
    const py::tuple& args = call.extra_positional;
    // This matches Python's own args[0] on an empty tuple, so a wrapper called with no arguments
    // fails with IndexError before any attribute lookup.
    if (args.empty()) {
        raise_python_error(PyExc_IndexError, "tuple index out of range");
    }
    py::object asset_type = args[0].attr("asset_type");
    if (contains(asset_types, asset_type)) {
        // The whole positional tuple is forwarded, args[0] included, together with the keyword
        // dict that function_call copied, so the decorated function binds its own arguments.
        return function(*args, **call.extra_keywords);
    }
    // The refusal reads the attribute again, as the message is built after the test.
    py::str message = py::str("Report.") + py::str(function.attr("__name__")) + py::str(" for ") +
                      py::str(args[0].attr("asset_type")) +
                      py::str(" is not implemented. Allowed asset type: ") + py::str(asset_types);
    raise_python_error(PyExc_Exception, message);
}

// decorator(function, /); closure: (asset_types,).
py::object call_decorator(NativeArguments& call) {
    // This is a variadic signature with no named parameters, so function_call skips binding and
    // hands the raw tuple and keywords to call_wrapper.
    const NativeSignature wrapper_signature{{}, 0, true};
    return make_native_function("wrapper", "allow_asset_types.<locals>.decorator.<locals>.wrapper",
                                wrapper_signature, call_wrapper,
                                py::make_tuple(call.closure[0], call.values[0]));
}

py::object call_allow_asset_types(NativeArguments& call) {
    // positional_only is 1, so the single parameter "function" cannot be passed by keyword, as the
    // "/" in its text signature shows.
    const NativeSignature decorator_signature{{{"function"}}, 1};
    return make_native_function("decorator", "allow_asset_types.<locals>.decorator", decorator_signature,
                                call_decorator, py::make_tuple(call.values[0]));
}

}  // namespace

py::object make_allow_asset_types() {
    return make_native_function(
        "allow_asset_types", "allow_asset_types", NativeSignature{{{"asset_types"}}, 1}, call_allow_asset_types,
        py::tuple(),
        "A decorator that lets a method of Report run only for a report whose asset_type\n"
        "is in asset_types; any other report gets Exception(\"Report.<method> for <asset\n"
        "type> is not implemented. Allowed asset type: <asset_types>\") before the method\n"
        "sees its arguments. The wrapper is named \"wrapper\" and takes (*args, **kwargs).");
}

}  // namespace velqor::report
