// velqor.pelvar: the trade recorder. The engine drives it through the native
// entry points published in `__pyx_capi__`; Python reads its lists.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <numpy/arrayobject.h>

#include <cmath>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

#include "error_reporting.hpp"
#include "excursion_profile.hpp"
#include "ndarray_args.hpp"
#include "py_ref.hpp"
#include "pycompat.hpp"
#include "recorder_capi.hpp"

namespace velqor {
using namespace kernels;
namespace {

constexpr const char* kSourceFile = "velqor/pelvar";

// ---------------------------------------------------------------------------
// Module state, one set per process. `entry` and `position` are published by
// address so that the engine always sees the arrays of the latest run.
PyObject* g_module_dict = nullptr;  // strong reference, lives as long as the process
PyArrayObject* g_price = nullptr;   // the caller's matrix itself (or None): never copied
std::map<int, int> g_pos2price;
int g_date = 0;
int g_window = 0;
int g_window_step = 0;
PyArrayObject* entry = nullptr;
PyArrayObject* position = nullptr;

PyObject* as_object(PyArrayObject* a) { return reinterpret_cast<PyObject*>(a); }

void replace_array(PyArrayObject*& slot, PyObject* value) {
    Py_INCREF(value);
    PyObject* old = as_object(slot);
    slot = reinterpret_cast<PyArrayObject*>(value);
    Py_XDECREF(old);
}

// The recorder's lists, looked up by name at every use (Python code may rebind
// them); their key objects are made once.
enum RecorderList { kTrades, kTradePositions, kProfiles };

PyRef module_list(RecorderList which) {
    static const char* const names[] = {"trades", "trade_positions", "pelvar"};
    static PyObject* keys[] = {nullptr, nullptr, nullptr};
    if (!keys[which]) keys[which] = checked(PyUnicode_InternFromString(names[which])).release();
    return module_global(g_module_dict, keys[which]);
}

/// Indexing a None array fails as the kernels' reads of one do.
void require_subscriptable(PyArrayObject* a) {
    if (as_object(a) == Py_None) throw NoneArrayError();
}

/// The recorder keeps numpy arrays only: TypeError "Cannot convert <type> to numpy.ndarray" otherwise.
void require_ndarray(PyObject* obj) {
    if (PyArray_Check(obj)) return;
    PyErr_Format(PyExc_TypeError, "Cannot convert %.200s to %.200s", Py_TYPE(obj)->tp_name, PyArray_Type.tp_name);
    throw PythonErrorSet{};
}

/// Whether the recorder may read and write `arr` in place: a one-dimensional,
/// aligned, writeable array of native `type_num` elements.
bool is_direct(PyArrayObject* arr, int type_num) {
    return as_object(arr) != Py_None && PyArray_NDIM(arr) == 1 && PyArray_ISALIGNED(arr) &&
           PyArray_ISWRITEABLE(arr) && PyArray_ISNOTSWAPPED(arr) &&
           PyArray_EquivTypenums(PyArray_TYPE(arr), type_num);
}

/// Address of element `index` (negative indexes count from the end), with
/// numpy's IndexError outside the array.
char* element(PyArrayObject* arr, int index) {
    const npy_intp size = PyArray_DIM(arr, 0);
    const npy_intp i = index < 0 ? index + size : index;
    if (i < 0 || i >= size) throw ArrayIndexError(index, 0, size);
    return static_cast<char*>(PyArray_DATA(arr)) + i * PyArray_STRIDE(arr, 0);
}

/// `arr[index] = value`; the arrays made by the recorder take the direct path,
/// anything else numpy's own item assignment.
template <class T>
void set_item(PyArrayObject* arr, int type_num, int index, T value) {
    if (is_direct(arr, type_num)) {
        *reinterpret_cast<T*>(element(arr, index)) = value;
        return;
    }
    if (as_object(arr) == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object does not support item assignment");
        throw PythonErrorSet{};
    }
    PyRef key = checked(PyLong_FromLong(index));
    PyRef item = checked(std::is_integral<T>::value ? PyLong_FromLongLong(static_cast<long long>(value))
                                                    : PyFloat_FromDouble(static_cast<double>(value)));
    if (PyObject_SetItem(as_object(arr), key.get(), item.get()) < 0) throw PythonErrorSet{};
}

/// `arr[index]` as numpy's scalar of the array's type.
PyRef get_item(PyArrayObject* arr, int index) {
    require_subscriptable(arr);
    if (PyArray_NDIM(arr) == 1 && PyArray_ISALIGNED(arr) && PyArray_ISNOTSWAPPED(arr))
        return checked(PyArray_Scalar(element(arr, index), PyArray_DESCR(arr), as_object(arr)));
    PyRef key = checked(PyLong_FromLong(index));
    return checked(PyObject_GetItem(as_object(arr), key.get()));
}

/// `lst.append(item)` for whatever object is stored under the name.
void append_to(RecorderList list, PyObject* item) {
    PyRef lst = module_list(list);
    if (PyList_CheckExact(lst.get())) {
        if (PyList_Append(lst.get(), item) < 0) throw PythonErrorSet{};
        return;
    }
    checked(PyObject_CallMethod(lst.get(), "append", "O", item));
}

/// Empties the list stored under the name in place.
void clear_list(RecorderList list) {
    PyRef lst = module_list(list);
    PyRef all = checked(PySlice_New(nullptr, nullptr, nullptr));
    if (PyObject_DelItem(lst.get(), all.get()) < 0) throw PythonErrorSet{};
}

PyRef new_profile(std::int64_t length, double fill) {
    npy_intp dims[1] = {static_cast<npy_intp>(length)};
    PyRef arr = checked(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
    auto* data = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(arr.get())));
    for (std::int64_t k = 0; k < length; ++k) data[k] = fill;
    return arr;
}

/// The excursion profile of one trade; raises (with its own traceback entry).
PyRef pelvar_analysis(int sid, int entry_row, int exit_row) {
    try {
        const int col = g_pos2price[sid];  // an unmapped column reads price column 0 from now on
        require_subscriptable(g_price);
        const MatrixView<double> price = matrix_view<double>(as_object(g_price));
        static ExcursionPath path;  // one trade at a time: its storage is reused
        trace_excursion(price, col, entry_row, exit_row, g_window, path);
        const std::int64_t length = excursion_profile_length(g_window, g_window_step);
        PyRef profile = new_profile(length, -1.0);
        auto* out = static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(profile.get())));
        write_excursion_profile(path, g_window, g_window_step, price, col, exit_row, out, length);
        return profile;
    } catch (...) {
        set_python_error_from_current();
        add_traceback("velqor.pelvar.pelvar_analysis", kSourceFile, g_module_dict);
        throw PythonErrorSet{};
    }
}

/// Stands in for a profile that could not be computed, so that the three
/// lists stay parallel: the profile's own length (when it has one) of NaN.
PyRef failed_profile() {
    std::int64_t length = 0;
    try {
        length = excursion_profile_length(g_window, g_window_step);
    } catch (const std::exception&) {
        length = 0;
    }
    try {
        return new_profile(length, std::numeric_limits<double>::quiet_NaN());
    } catch (const PythonErrorSet&) {
        PyErr_Clear();  // too large to allocate: an empty profile keeps the place
        return new_profile(0, 0.0);
    }
}

void fail_entry_point(const char* qualified_name) {
    add_traceback(qualified_name, kSourceFile, g_module_dict);
    report_unraisable(qualified_name);
}

// ---------------------------------------------------------------------------
// Native entry points.

void start_analysis(PyArrayObject* price, std::map<int, int> pos2price, int n, int window,
                    int window_step) {
    try {
        PyObject* matrix = as_object(price);
        if (matrix != Py_None) {
            require_ndarray(matrix);
            if (!check_ndarray_layout(matrix, ElementType::Float64, 2)) throw PythonErrorSet{};
        }
        replace_array(g_price, matrix);
        g_pos2price = pos2price;
        g_window = window;
        g_window_step = window_step;
        clear_list(kTrades);
        clear_list(kTradePositions);
        clear_list(kProfiles);

        PyRef np = module_global(g_module_dict, "org_np");
        PyRef zeros = checked(PyObject_GetAttrString(np.get(), "zeros"));
        PyRef size = checked(PyLong_FromLong(n));
        PyRef kwargs = checked(PyDict_New());
        for (PyArrayObject** slot : {&entry, &position}) {
            PyObject* dtype = slot == &entry ? reinterpret_cast<PyObject*>(&PyLong_Type)
                                             : reinterpret_cast<PyObject*>(&PyFloat_Type);
            if (PyDict_SetItemString(kwargs.get(), "dtype", dtype) < 0) throw PythonErrorSet{};
            PyRef args = checked(PyTuple_Pack(1, size.get()));
            PyRef arr = checked(PyObject_Call(zeros.get(), args.get(), kwargs.get()));
            require_ndarray(arr.get());
            replace_array(*slot, arr.get());
        }
    } catch (...) {
        set_python_error_from_current();
        fail_entry_point("velqor.pelvar.start_analysis");
    }
}

void record_date(int row) { g_date = row; }

void record_entry(int sid, double value) {
    try {
        set_item<npy_int64>(entry, NPY_INT64, sid, g_date);
        set_item<double>(position, NPY_DOUBLE, sid, value);
    } catch (...) {
        set_python_error_from_current();
        fail_entry_point("velqor.pelvar.record_entry");
    }
}

void record_exit(int sid) {
    try {
        PyRef entry_row = get_item(entry, sid);
        PyRef trade = checked(PyList_New(3));
        PyList_SET_ITEM(trade.get(), 0, checked(PyLong_FromLong(sid)).release());
        PyList_SET_ITEM(trade.get(), 1, entry_row.release());
        PyList_SET_ITEM(trade.get(), 2, checked(PyLong_FromLong(g_date)).release());
        append_to(kTrades, trade.get());
        append_to(kTradePositions, get_item(position, sid).get());

        PyRef again = get_item(entry, sid);
        const long row = PyLong_AsLong(again.get());
        if (row == -1 && PyErr_Occurred()) throw PythonErrorSet{};
        PyRef profile;
        try {
            profile = pelvar_analysis(sid, static_cast<int>(row), g_date);
        } catch (const PythonErrorSet&) {
            // The profile's error waits while the placeholder goes in (any list
            // type may be stored under the name, so no call runs with it set).
            PyObject *type, *value, *tb;
            PyErr_Fetch(&type, &value, &tb);
            try {
                append_to(kProfiles, failed_profile().get());
            } catch (const PythonErrorSet&) {
                PyErr_Clear();
            }
            PyErr_Restore(type, value, tb);
            throw;
        }
        append_to(kProfiles, profile.get());
    } catch (...) {
        set_python_error_from_current();
        fail_entry_point("velqor.pelvar.record_exit");
    }
}

// ---------------------------------------------------------------------------
// Python-visible.

PyObject* end_analysis(PyObject*, PyObject*) {
    try {
        PyRef trades = module_list(kTrades);
        PyRef positions = module_list(kTradePositions);
        PyRef profiles = module_list(kProfiles);
        return PyTuple_Pack(3, trades.get(), positions.get(), profiles.get());
    } catch (...) {
        set_python_error_from_current();
        add_traceback("velqor.pelvar.end_analysis", kSourceFile, g_module_dict);
        return nullptr;
    }
}

PyMethodDef methods[] = {
    {"end_analysis", end_analysis, METH_NOARGS,
     "end_analysis()\n--\n\n"
     "The recorder's own lists (trades, trade_positions, pelvar) of the last\n"
     "velqor.kalvex.backtest_ run, one element per closed long holding, in closing\n"
     "order: [position column, entry row, exit row]; the value it opened with; its\n"
     "excursion profile, a float64 array of 4 * ((pelvar_window - 1) //\n"
     "pelvar_window_step) + 9 values: the running low, running high, high before the\n"
     "low and low against high, relative to the entry price, every pelvar_window_step\n"
     "rows over the first pelvar_window rows after entry (-1 past the last price date)\n"
     "and at the exit row, then the trade's return. The next run empties these same\n"
     "lists: copy them to keep them."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Start-up.

PyObject* capsule(void* pointer, const char* signature) {
    return checked(PyCapsule_New(pointer, signature, nullptr)).release();
}

template <class Fn>
void* function_address(Fn fn) {
    return reinterpret_cast<void*>(fn);
}

int pelvar_exec(PyObject* module) {
    try {
        g_module_dict = PyModule_GetDict(module);
        Py_INCREF(g_module_dict);
        for (PyArrayObject** slot : {&entry, &position, &g_price}) replace_array(*slot, Py_None);

        namespace capi = recorder_capi;
        PyRef table = checked(PyDict_New());
        const struct {
            const char* name;
            void* pointer;
            const char* signature;
        } published[] = {
            {"entry", &entry, capi::kArrayVariable},
            {"position", &position, capi::kArrayVariable},
            {"start_analysis", function_address<capi::StartAnalysis>(start_analysis), capi::kStartAnalysis},
            {"record_date", function_address<capi::RecordDate>(record_date), capi::kRecordDate},
            {"record_entry", function_address<capi::RecordEntry>(record_entry), capi::kRecordEntry},
            {"record_exit", function_address<capi::RecordExit>(record_exit), capi::kRecordExit},
        };
        for (const auto& e : published) {
            PyRef cap = PyRef::steal(capsule(e.pointer, e.signature));
            if (PyDict_SetItemString(table.get(), e.name, cap.get()) < 0) throw PythonErrorSet{};
        }
        set_attr(module, capi::kTableName, std::move(table));

        if (_import_array() < 0) throw PythonErrorSet{};
        set_attr(module, "org_np", checked(PyImport_ImportModule("numpy")));

        npy_intp empty_matrix[2] = {0, 0};
        PyRef price = checked(PyArray_ZEROS(2, empty_matrix, NPY_DOUBLE, 0));
        replace_array(g_price, price.get());
        for (const char* name : {"trades", "trade_positions", "pelvar"})
            set_attr(module, name, checked(PyList_New(0)));
        npy_intp empty[1] = {0};
        PyRef entries = checked(PyArray_ZEROS(1, empty, NPY_LONG, 0));
        replace_array(entry, entries.get());
        PyRef positions = checked(PyArray_ZEROS(1, empty, NPY_DOUBLE, 0));
        replace_array(position, positions.get());
        return 0;
    } catch (...) {
        set_python_error_from_current();
        add_traceback("init velqor.pelvar", kSourceFile, nullptr);
        return -1;
    }
}

PyModuleDef_Slot slots[] = VELQOR_MODULE_SLOTS(pelvar_exec);
PyModuleDef pelvar_def = {PyModuleDef_HEAD_INIT, "velqor.pelvar", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace velqor

extern "C" VELQOR_EXPORT PyObject* PyInit_pelvar(void) { return velqor::init_module(velqor::pelvar_def); }
