/*
 * Collects a class's members into a dict the way a class body would, then builds the class with
 * type(name, (object,), namespace). Each member is a native function whose qualified name is
 * "<class>.<member>", and it records the report namespace current when it is made. static_method
 * and gated_method look up the module globals staticmethod and allow_asset_types at the moment a
 * member is added, so those names must be resolvable then. make_class should come after every
 * member has been added, because later additions do not reach a class already built.
 */
#include "report/runtime/class_namespace.hpp"

#include "report/runtime/module_globals.hpp"

namespace py = pybind11;

namespace velqor::report {

ClassNamespace::ClassNamespace(const char* module_name, const char* class_name) : class_name_(class_name) {
    namespace_["__module__"] = module_name;
    namespace_["__qualname__"] = class_name;
}

py::object ClassNamespace::function(const char* name, const NativeSignature& signature, NativeBody body,
                                    const char* doc) const {
    // Example: class "Report" and name "summary" give the qualname "Report.summary". The closure
    // is empty because these bodies need no captured values.
    const std::string qualname = class_name_ + "." + name;
    return make_native_function(name, qualname.c_str(), signature, body, py::tuple(), doc);
}

void ClassNamespace::method(const char* name, const NativeSignature& signature, NativeBody body, const char* doc) {
    namespace_[name] = function(name, signature, body, doc);
}

void ClassNamespace::static_method(const char* name, const NativeSignature& signature, NativeBody body,
                                   const char* doc) {
    namespace_[name] = report_global("staticmethod")(function(name, signature, body, doc));
}

void ClassNamespace::gated_method(const char* name, const py::object& asset_type, const NativeSignature& signature,
                                  NativeBody body) {
    py::list allowed;
    allowed.append(asset_type);
    // The gate receives a one-element list, so its refusal message shows the allowed types as that
    // list's str.
    py::object decorator = report_global("allow_asset_types")(allowed);
    namespace_[name] = decorator(function(name, signature, body, nullptr));
}

py::object ClassNamespace::make_class() const {
    // type and object come straight from the interpreter rather than through report_global, so
    // rebinding those names in the module does not change how the class is made.
    py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    py::object object = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    return type(class_name_, py::make_tuple(object), namespace_);
}

}  // namespace velqor::report
