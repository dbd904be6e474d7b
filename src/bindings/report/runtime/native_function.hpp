// Function-like objects for the members and functions of velqor.report.
//
// A builtin function does not bind as a method when stored in a class, and it
// cannot carry a qualified name or closure of its own. These objects behave like
// Python functions where the report needs it: `__name__`, `__qualname__`, `__doc__`, a
// `__text_signature__` that inspect.signature reads, binding through `__get__`,
// and argument errors worded as the interpreter words them.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

namespace velqor::report {

/// The arguments of one call, bound to the parameters of the function.
struct NativeArguments {
    std::vector<pybind11::object> values;  ///< one per named parameter, in order
    pybind11::tuple extra_positional;      ///< `*args` of a variadic function
    pybind11::dict extra_keywords;         ///< `**kwargs` of a variadic function (a new dict)
    pybind11::tuple closure;               ///< the values captured when the function was made
};

using NativeBody = pybind11::object (*)(NativeArguments&);

/// One named parameter; a null `default_value` marks it required.
struct NativeParameter {
    const char* name;
    pybind11::object default_value = pybind11::object();
};

/// How a function takes its arguments.
struct NativeSignature {
    std::vector<NativeParameter> parameters;
    size_t positional_only = 0;  ///< leading parameters that refuse keywords
    bool variadic = false;       ///< `(*args, **kwargs)`; then `parameters` is empty
};

/// A new function object of velqor.report calling `body`; `doc` (its `__doc__`) may be null.
pybind11::object make_native_function(const char* name, const char* qualname,
                                      const NativeSignature& signature, NativeBody body,
                                      pybind11::tuple closure = pybind11::tuple(), const char* doc = nullptr);

}  // namespace velqor::report
