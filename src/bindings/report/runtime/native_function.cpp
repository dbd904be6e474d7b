/*
 * Defines a Python callable type whose calls run a C++ body, made to look like a Python function.
 * It exposes __name__, __qualname__, __doc__, __text_signature__ and __code__, becomes a bound
 * method when looked up on an instance, and words its argument errors like the interpreter.
 * make_native_function checks the signature, builds the signature text and code object, and
 * records the report namespace current at creation. function_call installs that namespace for the
 * duration of each call. It then binds the arguments, or passes them raw for a variadic function,
 * runs the body, and turns any C++ exception into a Python error.
 */
#include "report/runtime/native_function.hpp"

#include "report/runtime/error_translation.hpp"
#include "report/runtime/module_globals.hpp"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace velqor::report {

namespace {

// ---------------------------------------------------------------------------
// Object layout
// ---------------------------------------------------------------------------

struct NativeFunctionObject {
    // Each PyObject* field below owns one reference, set in make_native_function and dropped in
    // function_clear; globals may be null.
    PyObject_HEAD
    NativeBody body;
    PyObject* name;             // str
    PyObject* qualname;         // str
    PyObject* doc;              // str or None
    PyObject* text_signature;   // str, "(a, b=None)"
    PyObject* code;             // code object with the parameters, no body
    PyObject* parameter_names;  // tuple of str
    PyObject* defaults;         // tuple of the defaults of the trailing parameters
    PyObject* closure;          // tuple
    PyObject* globals;          // dict: the namespace of the module that made the function
    // This is the count of leading parameters that cannot be passed by keyword; 0 means none.
    Py_ssize_t positional_only;
    int variadic;
};

NativeFunctionObject* as_function(PyObject* self) {
    return reinterpret_cast<NativeFunctionObject*>(self);
}

// ---------------------------------------------------------------------------
// Argument binding, worded like the interpreter's own errors
// ---------------------------------------------------------------------------

[[noreturn]] void raise_type_error(const NativeFunctionObject* function, const std::string& text) {
    // %U formats the qualname str object, giving messages such as "Report.summary() missing 1
    // required positional argument: 'x'".
    PyErr_Format(PyExc_TypeError, "%U() %s", function->qualname, text.c_str());
    throw py::error_already_set();
}

std::string quoted(PyObject* name) {
    return "'" + py::str(name).cast<std::string>() + "'";
}

// The names arrive already quoted. Example: one name gives 'a', two give 'a' and 'b', and three
// give 'a', 'b', and 'c' with a comma before "and".
std::string join_missing(const std::vector<std::string>& names) {
    if (names.size() == 1) {
        return names[0];
    }
    if (names.size() == 2) {
        return names[0] + " and " + names[1];
    }
    std::string text;
    for (size_t i = 0; i + 1 < names.size(); ++i) {
        text += names[i] + ", ";
    }
    return text + "and " + names.back();
}

// values gets one slot per parameter, and an empty py::object marks a slot not yet filled. The
// steps run in this order: positionals, then keywords, then the too-many-positionals check, then
// defaults and the missing-argument report. Because of that order, keyword errors are raised
// before a count error.
void bind_arguments(const NativeFunctionObject* function, PyObject* args, PyObject* kwargs,
                    std::vector<py::object>& values) {
    const Py_ssize_t parameter_count = PyTuple_GET_SIZE(function->parameter_names);
    const Py_ssize_t default_count = PyTuple_GET_SIZE(function->defaults);
    const Py_ssize_t given = PyTuple_GET_SIZE(args);
    values.assign(static_cast<size_t>(parameter_count), py::object());

    // Positionals beyond parameter_count are not stored here; the check after the keyword loop
    // reports them.
    for (Py_ssize_t i = 0; i < given && i < parameter_count; ++i) {
        values[i] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, i));
    }

    if (kwargs && PyDict_GET_SIZE(kwargs) > 0) {
        std::string positional_only_passed;
        PyObject* key;
        PyObject* value;
        Py_ssize_t cursor = 0;
        while (PyDict_Next(kwargs, &cursor, &key, &value)) {
            // A non-str key can only arrive through unpacking, as in f(**{1: 2}).
            if (!PyUnicode_Check(key)) {
                raise_type_error(function, "keywords must be strings");
            }
            Py_ssize_t found = -1;
            for (Py_ssize_t j = 0; j < parameter_count; ++j) {
                // The comparison may run Python __eq__ for str subclasses, so its failure (-1) is
                // propagated as the pending error.
                int equal = PyObject_RichCompareBool(key, PyTuple_GET_ITEM(function->parameter_names, j), Py_EQ);
                if (equal < 0) {
                    throw py::error_already_set();
                }
                if (equal) {
                    found = j;
                    break;
                }
            }
            // Positional-only names passed as keywords are collected rather than reported at once,
            // so a single message lists all of them. They never fill a slot.
            if (found >= 0 && found < function->positional_only) {
                positional_only_passed += (positional_only_passed.empty() ? "" : ", ") + quoted(key);
                continue;
            }
            if (found < 0) {
                raise_type_error(function, "got an unexpected keyword argument " + quoted(key));
            }
            // Dict keys are unique, so a slot that is already filled here was filled by a
            // positional argument.
            if (values[found]) {
                raise_type_error(function, "got multiple values for argument " + quoted(key));
            }
            values[found] = py::reinterpret_borrow<py::object>(value);
        }
        if (!positional_only_passed.empty()) {
            raise_type_error(function, "got some positional-only arguments passed as keyword arguments: " +
                                           positional_only_passed);
        }
    }

    // Example: 3 parameters with 1 default and 5 given gives "takes from 2 to 3 positional
    // arguments but 5 were given". With 1 parameter, no defaults and 2 given, the message is
    // "takes 1 positional argument but 2 were given".
    if (given > parameter_count) {
        std::string takes;
        bool plural = true;
        if (default_count > 0) {
            takes = "from " + std::to_string(parameter_count - default_count) + " to " +
                    std::to_string(parameter_count);
        } else {
            takes = std::to_string(parameter_count);
            plural = parameter_count != 1;
        }
        raise_type_error(function, "takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
                                       std::to_string(given) + (given == 1 ? " was" : " were") + " given");
    }

    std::vector<std::string> missing;
    // Defaults line up with the last default_count parameters. Example: 4 parameters and 2
    // defaults give first_default 2, so an empty slot 3 takes defaults[1].
    const Py_ssize_t first_default = parameter_count - default_count;
    for (Py_ssize_t j = 0; j < parameter_count; ++j) {
        if (values[j]) {
            continue;
        }
        if (j >= first_default) {
            values[j] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(function->defaults, j - first_default));
        } else {
            missing.push_back(quoted(PyTuple_GET_ITEM(function->parameter_names, j)));
        }
    }
    if (!missing.empty()) {
        raise_type_error(function, "missing " + std::to_string(missing.size()) + " required positional argument" +
                                       (missing.size() == 1 ? "" : "s") + ": " + join_missing(missing));
    }
}

// ---------------------------------------------------------------------------
// Type slots
// ---------------------------------------------------------------------------

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    const NativeFunctionObject* function = as_function(self);
    // The scope is built before the try block and lasts until return. It restores the previous
    // namespace even when binding or the body throws, so a nested call into another module
    // function sees that function's own globals.
    NamespaceScope scope(function->globals);
    try {
        NativeArguments call;
        call.closure = py::reinterpret_borrow<py::tuple>(function->closure);
        if (function->variadic) {
            call.extra_positional = py::reinterpret_borrow<py::tuple>(args);
            // The caller's keyword dict is copied so the body may keep or change it. PyDict_Copy
            // returns null on failure, and the next line turns that into a thrown error.
            call.extra_keywords = kwargs ? py::reinterpret_steal<py::dict>(PyDict_Copy(kwargs)) : py::dict();
            if (!call.extra_keywords) {
                throw py::error_already_set();
            }
        } else {
            bind_arguments(function, args, kwargs, call.values);
        }
        // release() hands the body's new reference to the interpreter as the call's result.
        return function->body(call).release().ptr();
    } catch (...) {
        // Any exception, including a binding error, becomes the pending Python error, and the null
        // return tells the interpreter so.
        translate_active_exception();
        return nullptr;
    }
}

// Bound like a Python function: looked up on an instance it becomes a method.
PyObject* function_get(PyObject* self, PyObject* instance, PyObject* /*owner*/) {
    // Looked up on the class, the function itself is returned. On an instance, a bound method is
    // returned that passes the instance first, which is what makes the gate wrapper's args[0] the
    // report.
    if (instance == nullptr || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

// Only defaults, closure and globals are reported to the collector. The other fields are released
// by function_clear but never visited.
int function_traverse(PyObject* self, visitproc visit, void* arg) {
    NativeFunctionObject* function = as_function(self);
    Py_VISIT(function->defaults);
    Py_VISIT(function->closure);
    Py_VISIT(function->globals);
#if !defined(PYPY_VERSION) && PY_VERSION_HEX >= 0x03090000
    Py_VISIT(Py_TYPE(self));  // instances of a heap type keep their type alive
#endif
    return 0;
}

int function_clear(PyObject* self) {
    NativeFunctionObject* function = as_function(self);
    Py_CLEAR(function->name);
    Py_CLEAR(function->qualname);
    Py_CLEAR(function->doc);
    Py_CLEAR(function->text_signature);
    Py_CLEAR(function->code);
    Py_CLEAR(function->parameter_names);
    Py_CLEAR(function->defaults);
    Py_CLEAR(function->closure);
    Py_CLEAR(function->globals);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Untracking first keeps the collector from visiting an object whose fields are being cleared.
    PyObject_GC_UnTrack(self);
    function_clear(self);
    type->tp_free(self);
    // The type was read before tp_free because the object's memory is gone after it.
    Py_DECREF(type);  // instances of a heap type hold a reference to it
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) {
    // Each getter returns a new reference. doc is None rather than null when no doc was given, so
    // it always has an object to return.
    Py_INCREF(as_function(self)->name);
    return as_function(self)->name;
}

PyObject* get_qualname(PyObject* self, void*) {
    Py_INCREF(as_function(self)->qualname);
    return as_function(self)->qualname;
}

PyObject* get_doc(PyObject* self, void*) {
    Py_INCREF(as_function(self)->doc);
    return as_function(self)->doc;
}

PyObject* get_text_signature(PyObject* self, void*) {
    Py_INCREF(as_function(self)->text_signature);
    return as_function(self)->text_signature;
}

PyObject* get_code(PyObject* self, void*) {
    Py_INCREF(as_function(self)->code);
    return as_function(self)->code;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getset, function_getset},
    {0, nullptr},
};

// Py_TPFLAGS_HAVE_GC is needed because closure, defaults and globals can form cycles, for example
// a module dict that holds a function which holds that dict.
PyType_Spec function_spec = {
    "velqor.report.native_function",
    sizeof(NativeFunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    function_slots,
};

PyTypeObject* function_type() {
    // Made once per process; the module keeps its functions for the process's life.
    static PyObject* type = PyType_FromSpec(&function_spec);
    if (!type) {
        throw py::error_already_set();
    }
    return reinterpret_cast<PyTypeObject*>(type);
}

// Example: parameters a and b=None with positional_only 1 give "(a, /, b=None)". Default values
// are shown through their repr.
std::string text_signature_of(const NativeSignature& signature) {
    if (signature.variadic) {
        return "(*args, **kwargs)";
    }
    std::string text = "(";
    for (size_t i = 0; i < signature.parameters.size(); ++i) {
        const NativeParameter& parameter = signature.parameters[i];
        if (i > 0) {
            text += ", ";
        }
        text += parameter.name;
        if (parameter.default_value) {
            text += "=" + py::repr(parameter.default_value).cast<std::string>();
        }
        // A positional_only of 0 never matches here, because i + 1 is at least 1.
        if (i + 1 == signature.positional_only) {
            text += ", /";
        }
    }
    return text + ")";
}

// A code object naming the parameters, compiled from an empty `def`. PyPy's inspect
// takes a class's `__init__` for its signature only when the method has a code
// object that is not a builtin's; CPython does not look at it.
py::object code_of(const char* name, const char* qualname, const NativeSignature& signature) {
    // The def carries only the parameter names, with no defaults. A variadic signature gives
    // "*args, **kwargs".
    std::string parameters;
    if (signature.variadic) {
        parameters = "*args, **kwargs";
    }
    for (size_t i = 0; i < signature.parameters.size(); ++i) {
        parameters += std::string(i > 0 ? ", " : "") + signature.parameters[i].name;
#if PY_VERSION_HEX >= 0x03080000  // 3.7 has no positional-only parameters in a def
        if (i + 1 == signature.positional_only) {
            parameters += ", /";
        }
#endif
    }
    // A name such as "<lambda>" cannot stand in a def: the code gets it afterwards,
    // where code objects can be renamed (3.8 and newer).
    py::str py_name(name);
    // A name that is not an identifier is compiled as "_" and renamed through replace below.
    const bool plain_name = py_name.attr("isidentifier")().cast<bool>();
    std::string source = std::string("def ") + (plain_name ? name : "_") + "(" + parameters + "):\n    pass\n";
    // The compiled module's co_consts hold the def's code object, and the loop takes the first
    // code constant it finds.
    py::object module_code = py::module_::import("builtins").attr("compile")(source, "<velqor.report>", "exec");
    for (py::handle constant : module_code.attr("co_consts")) {
        if (!PyCode_Check(constant.ptr())) {
            continue;
        }
        py::object code = py::reinterpret_borrow<py::object>(constant);
        // Without replace, the code object keeps the name it was compiled with.
        if (py::hasattr(code, "replace")) {
            py::dict names;
            names["co_name"] = py_name;
            // co_qualname is set only where code objects have it.
            if (py::hasattr(code, "co_qualname")) {
                names["co_qualname"] = py::str(qualname);
            }
            code = code.attr("replace")(**names);
        }
        return code;
    }
    throw std::logic_error("compiling a def gave no code object");
}

}  // namespace

// The default-ordering check throws std::invalid_argument for a required parameter after a
// defaulted one. Example: (a=1, b) is refused. Every Python object is built before allocation, so
// such a failure leaves no half-filled function.
py::object make_native_function(const char* name, const char* qualname, const NativeSignature& signature,
                                NativeBody body, py::tuple closure, const char* doc) {
    PyTypeObject* type = function_type();
    py::list names;
    py::list defaults;
    for (const NativeParameter& parameter : signature.parameters) {
        names.append(py::str(parameter.name));
        if (parameter.default_value) {
            defaults.append(parameter.default_value);
        } else if (!defaults.empty()) {
            throw std::invalid_argument("a required parameter follows one with a default");
        }
    }
    py::str text_signature(text_signature_of(signature));
    py::object code = code_of(name, qualname, signature);

    // tp_alloc zero-fills the object, so the pointer fields start out null until they are assigned
    // below.
    auto object = py::reinterpret_steal<py::object>(type->tp_alloc(type, 0));
    if (!object) {
        throw py::error_already_set();
    }
    NativeFunctionObject* function = as_function(object.ptr());
    function->body = body;
    function->name = py::str(name).release().ptr();
    function->qualname = py::str(qualname).release().ptr();
    // doc is stored as None when null, so get_doc always has an object to return.
    function->doc = (doc ? py::object(py::str(doc)) : py::object(py::none())).release().ptr();
    function->text_signature = text_signature.release().ptr();
    function->code = code.release().ptr();
    function->parameter_names = py::tuple(names).release().ptr();
    function->defaults = py::tuple(defaults).release().ptr();
    // A null closure handle is replaced by an empty tuple, so call.closure is always a tuple.
    function->closure = (closure ? closure : py::tuple()).release().ptr();
    // Like a Python function's globals, this is the namespace current at creation. It is null when
    // the function is made outside any NamespaceScope, and each call then installs that null.
    function->globals = current_report_namespace();
    Py_XINCREF(function->globals);
    function->positional_only = static_cast<Py_ssize_t>(signature.positional_only);
    function->variadic = signature.variadic ? 1 : 0;
    return object;
}

}  // namespace velqor::report
