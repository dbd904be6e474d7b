// A class of velqor.report built as a class statement builds it: members are
// defined one after another into a namespace, then `type(name, (object,), ns)`.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "report/runtime/native_function.hpp"

namespace velqor::report {

class ClassNamespace {
public:
    /// An empty namespace with `__module__` and `__qualname__` set.
    ClassNamespace(const char* module_name, const char* class_name);

    /// An instance method (qualified name "<class>.<name>"); `doc` may be null.
    void method(const char* name, const NativeSignature& signature, NativeBody body, const char* doc);

    /// A method made static before it is stored, callable without an instance.
    void static_method(const char* name, const NativeSignature& signature, NativeBody body, const char* doc);

    /// A method behind the asset-type gate for [`asset_type`]: the module global
    /// `allow_asset_types` is called first, then the method is made and decorated.
    /// The stored member is the gate's wrapper, which takes over nothing of the method.
    void gated_method(const char* name, const pybind11::object& asset_type, const NativeSignature& signature,
                      NativeBody body);

    /// `type(name, (object,), namespace)`.
    pybind11::object make_class() const;

private:
    pybind11::object function(const char* name, const NativeSignature& signature, NativeBody body,
                              const char* doc) const;

    std::string class_name_;
    pybind11::dict namespace_;
};

}  // namespace velqor::report
