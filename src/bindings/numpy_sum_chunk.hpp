// How the process's numpy chunks long sums (kernels::numpy_sum_chunk), read
// from its version once: a process imports one numpy.
#pragma once
#include <Python.h>

#include <cstdint>
#include <cstdlib>

#include "pairwise_sum.hpp"
#include "py_ref.hpp"

namespace velqor {

/// The sum chunk of the numpy in use. Call it first from the module's start-up,
/// before any function of the module can run on another thread: later calls
/// only read the value. Throws PythonErrorSet when numpy's version cannot be read.
inline std::int64_t numpy_sum_chunk_in_use() {
    static const std::int64_t chunk = [] {
        PyRef numpy = checked(PyImport_ImportModule("numpy"));
        PyRef version = checked(PyObject_GetAttrString(numpy.get(), "__version__"));
        const char* text = PyUnicode_AsUTF8(version.get());
        if (!text) throw PythonErrorSet{};
        return kernels::numpy_sum_chunk(std::atoi(text));
    }();
    return chunk;
}

}  // namespace velqor
