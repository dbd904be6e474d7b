// velqor.kalvex: the back-test engine. Argument checks, array access and the
// binding of the recorder live here; the simulation itself is plain C++.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <numpy/arrayobject.h>

#include <climits>
#include <map>
#include <string>
#include <unordered_map>

#include "error_reporting.hpp"
#include "ndarray_args.hpp"
#include "numpy_sum_chunk.hpp"
#include "py_ref.hpp"
#include "pycompat.hpp"
#include "recorder_capi.hpp"
#include "simulation.hpp"

namespace velqor {
using namespace kernels;
namespace {

// File name given to every traceback entry this module adds.
constexpr const char* kSourceFile = "velqor/kalvex";
constexpr const char* kRecorderModule = "velqor.pelvar";

// backtest_'s defaults, written once for its code and its signature text. The
// infinite ones are computed from org_np at import; the text names them that way,
// which inspect evaluates in this module's namespace.
#define KALVEX_DEFAULT_FEE_RATIO 0.001415
#define KALVEX_DEFAULT_TAX_RATIO 0.0
#define KALVEX_DEFAULT_POSITION_LIMIT 1.0
#define KALVEX_DEFAULT_PELVAR_WINDOW 30
#define KALVEX_DEFAULT_PELVAR_WINDOW_STEP 5
// Stringizing in two steps expands the macro first, so KALVEX_TEXT(KALVEX_DEFAULT_FEE_RATIO)
// becomes "0.001415" and not the macro's name.
#define KALVEX_TEXT(value) KALVEX_TEXT_OF(value)
#define KALVEX_TEXT_OF(value) #value

// ---------------------------------------------------------------------------
// Module state, bound once by a successful import.
PyObject* g_module_dict = nullptr;
PyArrayObject** g_entry = nullptr;     // bound for the contract, never read
PyArrayObject** g_position = nullptr;  // bound for the contract, never read
// Bound by kalvex_exec from the recorder's capsule table; backtest_ calls it without a null check,
// relying on a successful import.
recorder_capi::StartAnalysis g_start_analysis = nullptr;
// Hooks given to every Simulation; their three record functions are bound from the recorder
// module's capsules at import.
RecorderHooks g_recorder;
// Set at import to -inf and +inf from numpy's inf, and used when stop_loss or take_profit is not
// passed.
double g_default_stop_loss = 0.0;
double g_default_take_profit = 0.0;

// Thrown once a Python exception is already set; the catch blocks keep that exception and return
// nullptr or -1.
[[noreturn]] void throw_python_error() { throw PythonErrorSet{}; }

// ---------------------------------------------------------------------------
// Column map: position column -> price column, matching labels as UTF-8 bytes.

/// `label.encode('UTF-8')` as bytes; exact str takes the fast path.
std::string encoded_label(PyObject* label) {
    // A null slot of an object array is read as None; None has no encode method, so the call below
    // raises AttributeError.
    if (!label) label = Py_None;
    // An exact str uses its UTF-8 form directly. Subclasses and other objects go through their own
    // encode method, whose result must be bytes.
    if (PyUnicode_CheckExact(label)) {
        Py_ssize_t size = 0;
        const char* utf8 = PyUnicode_AsUTF8AndSize(label, &size);
        // Fails for text holding lone surrogates, which UTF-8 cannot encode.
        if (!utf8) throw_python_error();
        return std::string(utf8, static_cast<std::size_t>(size));
    }
    PyRef encoded = checked(PyObject_CallMethod(label, "encode", "s", "UTF-8"));
    if (!PyBytes_Check(encoded.get())) {
        PyErr_Format(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(encoded.get())->tp_name);
        throw_python_error();
    }
    return std::string(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
}

// Borrowed reference to element i of a 1-d object array; GETPTR1 applies the array's stride, so
// non-contiguous arrays read correctly.
PyObject* object_item(PyArrayObject* labels, npy_intp i) {
    return *reinterpret_cast<PyObject**>(PyArray_GETPTR1(labels, i));
}

// Raises the TypeError that iterating None would, before None is used as an array.
void require_iterable(PyObject* labels) {
    if (labels == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'NoneType' object is not iterable");
        throw_python_error();
    }
}

// Maps each position column to the price column with the same label bytes. Example: price labels
// [A, B, C] and position labels [C, X, A] give {0: 2, 2: 0}. X has no price column, so it is left
// out of the map.
std::map<int, int> map_columns(PyObject* price_columns, PyObject* pos_columns) {
    try {
        require_iterable(price_columns);
        auto* prices = reinterpret_cast<PyArrayObject*>(price_columns);
        std::unordered_map<std::string, unsigned int> price_column_of;
        const npy_intp n_prices = PyArray_DIM(prices, 0);
        price_column_of.reserve(static_cast<std::size_t>(n_prices));
        for (npy_intp i = 0; i < n_prices; ++i)  // a repeated label maps to its last column
            price_column_of[encoded_label(object_item(prices, i))] = static_cast<unsigned int>(i);

        require_iterable(pos_columns);
        auto* positions = reinterpret_cast<PyArrayObject*>(pos_columns);
        std::map<int, int> pos2price;
        // Position indices rise, so each emplace with an end hint appends in constant time.
        for (npy_intp i = 0; i < PyArray_DIM(positions, 0); ++i) {
            auto found = price_column_of.find(encoded_label(object_item(positions, i)));
            if (found != price_column_of.end()) pos2price.emplace_hint(pos2price.end(), static_cast<int>(i), static_cast<int>(found->second));
        }
        return pos2price;
    } catch (...) {
        set_python_error_from_current();
        add_traceback("velqor.kalvex.map_columns", kSourceFile, g_module_dict);
        throw PythonErrorSet{};
    }
}

// ---------------------------------------------------------------------------
// backtest_

/// Integer argument as a 32-bit int through the object's integer conversion.
int to_int(PyObject* obj) {
    // Accepts ints and any object with __int__ or __index__. Floats pass because float has an
    // integer conversion: 30.7 becomes 30.
    PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
    if (!PyLong_Check(obj) && !(nb && (nb->nb_int || nb->nb_index))) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        throw_python_error();
    }
    PyRef as_long = checked(PyLong_Check(obj) ? (Py_INCREF(obj), obj) : PyNumber_Long(obj));
    // PyLong_AsLong raises OverflowError past the range of long. The range check below narrows the
    // value further to 32 bits, which matters where long is 64 bits.
    const long v = PyLong_AsLong(as_long.get());
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    if (v < INT_MIN || v > INT_MAX) {
        PyErr_SetString(PyExc_OverflowError, "value too large to convert to int");
        throw_python_error();
    }
    return static_cast<int>(v);
}

// -1.0 is also a valid result, so failure is told apart by PyErr_Occurred.
double to_double(PyObject* obj) {
    const double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) throw_python_error();
    return v;
}

// Element count over all dimensions; for a 1-d date array this is its length. None raises the
// AttributeError that reading .size on None would.
npy_intp array_size(PyObject* arr) {
    if (arr == Py_None) {
        PyErr_SetString(PyExc_AttributeError, "'NoneType' object has no attribute 'size'");
        throw_python_error();
    }
    return PyArray_SIZE(reinterpret_cast<PyArrayObject*>(arr));
}

// Installed as the simulation's on_rebalance_error. A rebalance exception gets a traceback entry
// and is printed and reported as unraisable, not returned to the caller of backtest_.
void report_rebalance_error(const std::exception&) {
    set_python_error_from_current();
    add_traceback("velqor.kalvex.rebalance", kSourceFile, g_module_dict);
    report_unraisable("velqor.kalvex.rebalance");
}

// Steps run in a fixed order: parse arguments, build settings, check the arrays, map columns,
// allocate the curve, build views, prepare, start the recorder's analysis, then run.
PyObject* backtest_(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"price_values", "price_index", "price_columns", "pos_values", "pos_index",
                                     "pos_columns", "resample", "fee_ratio", "tax_ratio", "stop_loss",
                                     "take_profit", "touched_exit", "position_limit", "pelvar_window",
                                     "pelvar_window_step", nullptr};
    // The seven required arrays, in keyword order, so keywords[k] names arrays[k] in the checks'
    // messages.
    PyObject* arrays[7] = {};
    PyObject *fee = nullptr, *tax = nullptr, *stop = nullptr, *take = nullptr, *touched = nullptr,
             *limit = nullptr, *window = nullptr, *step = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOO|OOOOOOOO:backtest_", const_cast<char**>(keywords),
                                     &arrays[0], &arrays[1], &arrays[2], &arrays[3], &arrays[4], &arrays[5],
                                     &arrays[6], &fee, &tax, &stop, &take, &touched, &limit, &window, &step)) {
        // The argument error is already set by the parser; only the traceback entry is added.
        add_traceback("velqor.kalvex.backtest_", kSourceFile, g_module_dict);
        return nullptr;
    }
    try {
        SimulationSettings settings;
        // Each option left out stays nullptr and takes its default. An option passed as None is
        // not left out, so to_double raises TypeError for it.
        settings.costs.fee_ratio = fee ? to_double(fee) : KALVEX_DEFAULT_FEE_RATIO;
        settings.costs.tax_ratio = tax ? to_double(tax) : KALVEX_DEFAULT_TAX_RATIO;
        settings.stop_loss = stop ? to_double(stop) : g_default_stop_loss;
        settings.take_profit = take ? to_double(take) : g_default_take_profit;
        // When omitted, touched_exit keeps the value SimulationSettings starts with; otherwise the
        // object's truth value is used, and an error from it propagates.
        if (touched) {
            const int truth = PyObject_IsTrue(touched);
            if (truth < 0) throw_python_error();
            settings.touched_exit = truth != 0;
        }
        settings.position_limit = limit ? to_double(limit) : KALVEX_DEFAULT_POSITION_LIMIT;
        // Chunk size from numpy_sum_chunk_in_use, which kalvex_exec already calls once at import.
        settings.weight_sum_chunk = numpy_sum_chunk_in_use();
        const int pelvar_window = window ? to_int(window) : KALVEX_DEFAULT_PELVAR_WINDOW;
        const int pelvar_window_step = step ? to_int(step) : KALVEX_DEFAULT_PELVAR_WINDOW_STEP;

        // Expected dtype and rank for each entry of arrays: price and weight matrices are float64
        // 2-d, dates and resample are int64 1-d, and labels are object 1-d.
        static const struct {
            ElementType type;
            int ndim;
        } layout[7] = {{ElementType::Float64, 2}, {ElementType::Int64, 1}, {ElementType::Object, 1},
                       {ElementType::Float64, 2}, {ElementType::Int64, 1}, {ElementType::Object, 1},
                       {ElementType::Int64, 1}};
        // Every array is first checked as ndarray or None, so a non-array in any position is
        // reported before a layout error in an earlier one.
        for (int k = 0; k < 7; ++k)
            if (!check_ndarray_or_none(arrays[k], keywords[k])) throw_python_error();
        for (int k = 0; k < 7; ++k)
            if (!check_ndarray_layout(arrays[k], layout[k].type, layout[k].ndim)) throw_python_error();
        PyObject *price_values = arrays[0], *price_index = arrays[1], *price_columns = arrays[2],
                 *pos_values = arrays[3], *pos_index = arrays[4], *pos_columns = arrays[5],
                 *resample = arrays[6];

        // Label errors and None label arrays fail here, before the result array is allocated.
        const std::map<int, int> pos2price = map_columns(price_columns, pos_columns);
        // One curve value per price date; run writes them into the freshly allocated contiguous
        // float64 array.
        npy_intp n_dates = array_size(price_index);
        PyRef creturn = checked(PyArray_SimpleNew(1, &n_dates, NPY_DOUBLE));

        MarketArrays market;
        market.price_values = matrix_view<double>(price_values);
        market.price_index = vector_view<std::int64_t>(price_index);
        market.pos_values = matrix_view<double>(pos_values);
        market.pos_index = vector_view<std::int64_t>(pos_index);
        market.resample = vector_view<std::int64_t>(resample);

        Simulation simulation(market, settings, pos2price, g_recorder);
        // Set before prepare and run, so a rebalance error raised in either goes through this
        // handler.
        simulation.on_rebalance_error = report_rebalance_error;
        simulation.prepare();
        // The recorder keeps the caller's matrix itself until the next run.
        g_start_analysis(reinterpret_cast<PyArrayObject*>(price_values), pos2price,
                         static_cast<int>(array_size(pos_columns)), pelvar_window, pelvar_window_step);
        simulation.run(static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(creturn.get()))));
        // Passes the owned reference to the caller. Any earlier throw lets PyRef free the array
        // instead.
        return creturn.release();
    } catch (...) {
        set_python_error_from_current();
        add_traceback("velqor.kalvex.backtest_", kSourceFile, g_module_dict);
        return nullptr;
    }
}

// ---------------------------------------------------------------------------
// get_trade_stocks, ioft

/// `seq[k]` with the object's own item access.
PyRef item_at(PyObject* seq, Py_ssize_t k) {
    // Builds the index as a Python int so the object's own __getitem__ answers, as seq[k] would
    // for a list, tuple or array.
    PyRef index = checked(PyLong_FromSsize_t(k));
    return checked(PyObject_GetItem(seq, index.get()));
}

// Lists each trade recorded by pelvar. A trade is indexed as (position column, entry row, exit
// row), and its items become labels and dates from the arrays passed in.
PyObject* get_trade_stocks(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"pos_columns", "price_index", nullptr};
    PyObject *pos_columns = nullptr, *price_index = nullptr;
    try {
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:get_trade_stocks", const_cast<char**>(keywords),
                                         &pos_columns, &price_index) ||
            !check_ndarray_or_none(pos_columns, "pos_columns") || !check_ndarray_or_none(price_index, "price_index") ||
            !check_ndarray_layout(pos_columns, ElementType::Object, 1) ||
            !check_ndarray_layout(price_index, ElementType::Int64, 1))
            throw_python_error();

        // pelvar is read from the module globals on each call, so a rebinding of that attribute is
        // seen here.
        PyRef recorder = module_global(g_module_dict, "pelvar");
        PyRef trades = checked(PyObject_GetAttrString(recorder.get(), "trades"));
        PyRef result = checked(PyList_New(0));
        PyRef iterator = checked(PyObject_GetIter(trades.get()));
        PyRef one = checked(PyLong_FromLong(1));
        // i counts trades, so the item of trade_positions with the same position belongs to this
        // trade.
        for (Py_ssize_t i = 0;; ++i) {
            PyRef trade = PyRef::steal(PyIter_Next(iterator.get()));
            if (!trade) {
                if (PyErr_Occurred()) throw_python_error();
                break;
            }
            // Items in the order they are listed; the first that fails ends the listing.
            PyRef row = checked(PyList_New(9));
            // PyList_SET_ITEM takes over the reference that put releases. Slots not yet filled
            // stay null when a later item fails, and a list frees null slots without harm.
            auto put = [&row](Py_ssize_t k, PyRef item) { PyList_SET_ITEM(row.get(), k, item.release()); };
            put(0, checked(PyObject_GetItem(pos_columns, item_at(trade.get(), 0).get())));
            PyRef entry_row = item_at(trade.get(), 1);
            PyRef exit_row = item_at(trade.get(), 2);
            put(1, checked(PyObject_GetItem(price_index, entry_row.get())));
            put(2, checked(PyObject_GetItem(price_index, exit_row.get())));
            // Computed with Python arithmetic and indexing, so an entry at row 0 reads item -1,
            // which for an array is its last date.
            PyRef before_entry = checked(PyNumber_Subtract(entry_row.get(), one.get()));
            put(3, checked(PyObject_GetItem(price_index, before_entry.get())));
            PyRef before_exit = checked(PyNumber_Subtract(exit_row.get(), one.get()));
            put(4, checked(PyObject_GetItem(price_index, before_exit.get())));
            // trade_positions is fetched again for each trade.
            PyRef positions = checked(PyObject_GetAttrString(recorder.get(), "trade_positions"));
            put(5, item_at(positions.get(), i));
            // Length in rows: entry row 5 and exit row 12 give 7.
            put(6, checked(PyNumber_Subtract(exit_row.get(), entry_row.get())));
            put(7, entry_row);
            put(8, exit_row);
            if (PyList_Append(result.get(), row.get()) < 0) throw_python_error();
        }
        return result.release();
    } catch (...) {
        set_python_error_from_current();
        add_traceback("velqor.kalvex.get_trade_stocks", kSourceFile, g_module_dict);
        return nullptr;
    }
}

// Converts nanoseconds through float seconds: v = 1500000000 gives 1.5 seconds after the epoch, in
// local time. The division is done in floating point, so the value is not an exact count of
// nanoseconds.
PyObject* ioft(PyObject*, PyObject* v) {
    try {
        PyRef datetime_module = module_global(g_module_dict, "datetime");
        PyRef scale = checked(PyFloat_FromDouble(1e9));
        PyRef seconds = checked(PyNumber_TrueDivide(v, scale.get()));
        PyRef datetime_type = checked(PyObject_GetAttrString(datetime_module.get(), "datetime"));
        return checked(PyObject_CallMethod(datetime_type.get(), "fromtimestamp", "O", seconds.get())).release();
    } catch (...) {
        set_python_error_from_current();
        add_traceback("velqor.kalvex.ioft", kSourceFile, g_module_dict);
        return nullptr;
    }
}

// The first line followed by "--" is the signature that inspect reads. Its defaults come from the
// same macros as backtest_'s code, and the infinite ones are named as org_np expressions.
const char backtest_doc[] =
    "backtest_(price_values, price_index, price_columns, pos_values, pos_index, pos_columns, resample, "
    "fee_ratio=" KALVEX_TEXT(KALVEX_DEFAULT_FEE_RATIO) ", tax_ratio=" KALVEX_TEXT(KALVEX_DEFAULT_TAX_RATIO)
    ", stop_loss=-org_np.inf, take_profit=org_np.inf, touched_exit=False, "
    "position_limit=" KALVEX_TEXT(KALVEX_DEFAULT_POSITION_LIMIT) ", pelvar_window=" KALVEX_TEXT(
        KALVEX_DEFAULT_PELVAR_WINDOW) ", pelvar_window_step=" KALVEX_TEXT(KALVEX_DEFAULT_PELVAR_WINDOW_STEP) ")\n--\n\n"
    "Simulates a portfolio over the price dates and returns its value curve: a float64\n"
    "array with one value per price date, relative to a start capital of 1.0 (1.0 on the\n"
    "dates before the first position date). The trades it closes are kept by velqor.pelvar.\n"
    "\n"
    "The seven arrays are numpy arrays (None passes the checks but fails when used):\n"
    "  price_values   float64, one row per price date, one column per instrument; NaN\n"
    "                 where there is no price (the holding then keeps its value).\n"
    "  price_index    int64 dates of its rows, nanoseconds since the epoch, ascending.\n"
    "  price_columns  object, the instrument id (text) of each price column.\n"
    "  pos_values     float64, one row of relative target weights per position date.\n"
    "  pos_index      int64 dates of its rows, nanoseconds since the epoch, ascending.\n"
    "  pos_columns    object, the instrument ids of the weight columns, matched to\n"
    "                 price_columns by exact text; a column without a price column is\n"
    "                 valued with the prices of price column 0.\n"
    "  resample       int64 rebalance dates; each marks the last price date on or\n"
    "                 before it (the first price date when it lies before all of them).\n"
    "\n"
    "Rebalancing: at the end of a marked price date, the weight row that applies is the\n"
    "last one dated strictly before the next price date; when it is not the row applied\n"
    "last and, once a row has been applied, its weights differ from that row's, the\n"
    "portfolio moves to it on the next price date, at that date's prices. Each weight w\n"
    "becomes the target value w * balance / (sum of the row + 1e-7), balance being cash\n"
    "plus holdings, and a target above position_limit * balance is cut to it. Weights\n"
    "are thus relative: a row of positive weights spreads the whole balance whatever\n"
    "its sum. The sum is signed: a negative weight opens a short holding, which no cap\n"
    "bounds, and with mixed signs long and short weights offset each other in the\n"
    "divisor, so a row such as [0.5, -0.5] scales by balance / 1e-7: the long side is\n"
    "cut to position_limit * balance and the short side is not. A row holding NaN is\n"
    "never moved to once a row has been applied; as the first row it makes every\n"
    "target NaN.\n"
    "\n"
    "fee_ratio      charged on every amount bought and sold.\n"
    "tax_ratio      charged on every amount sold, by rebalances and exits alike.\n"
    "stop_loss, take_profit\n"
    "               only their absolute values count: a holding whose return since the\n"
    "               last rebalance falls below -|stop_loss| or rises above |take_profit|\n"
    "               is sold in full on the next price date; the defaults never trigger.\n"
    "touched_exit   sell such a holding at once instead, at exactly its threshold value.\n"
    "position_limit cap of one target value, as a fraction of the balance.\n"
    "pelvar_window, pelvar_window_step\n"
    "               rows after entry that each closed trade's excursion profile covers,\n"
    "               and the rows between its samples (see velqor.pelvar).";

// The keyword functions take three arguments; they are cast through a generic function pointer
// into the PyCFunction slot, and METH_KEYWORDS makes the interpreter call them with all three.
PyMethodDef methods[] = {
    {"backtest_", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(backtest_)),
     METH_VARARGS | METH_KEYWORDS, backtest_doc},
    {"get_trade_stocks", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(get_trade_stocks)),
     METH_VARARGS | METH_KEYWORDS,
     "get_trade_stocks(pos_columns, price_index)\n--\n\n"
     "The trades closed by the last backtest_ run, in closing order, one list each of:\n"
     "instrument id, entry date, exit date, date of the row before entry, date of the row\n"
     "before exit (int64 ns, items of price_index), entry value, length in rows, entry row\n"
     "and exit row. Pass the pos_columns and price_index given to that run."},
    {"ioft", ioft, METH_O,
     "ioft(v, /)\n--\n\n"
     "The naive local datetime of v nanoseconds since the epoch:\n"
     "datetime.datetime.fromtimestamp(v / 1e9)."},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Start-up.

template <class T>
T bind_entry(PyObject* table, const char* name, const char* kind, const char* signature) {
    // Borrowed reference. A missing name becomes an ImportError that names the recorder module.
    PyObject* cap = PyDict_GetItemString(table, name);
    if (!cap) {
        PyErr_Format(PyExc_ImportError, "%.200s does not export expected C %s %.200s", kRecorderModule, kind, name);
        throw_python_error();
    }
    const char* actual = PyCapsule_GetName(cap);
    if (PyErr_Occurred()) throw_python_error();
    // The capsule's name holds its signature text and must match exactly. A recorder declared
    // differently is refused at import instead of being called with the wrong types.
    if (!actual || std::string(actual) != signature) {
        PyErr_Format(PyExc_TypeError, "C %s %.200s.%.200s has wrong signature (expected %.500s, got %.500s)", kind,
                     kRecorderModule, name, signature, actual ? actual : "");
        throw_python_error();
    }
    // Passes back the name just read, so this lookup accepts the same capsule.
    void* pointer = PyCapsule_GetPointer(cap, actual);
    if (!pointer) throw_python_error();
    return reinterpret_cast<T>(pointer);
}

// Import-time setup. The module dict is bound first so traceback entries have globals, numpy's C
// API before any array call, then the recorder's capsules, then the module attributes that
// backtest_, get_trade_stocks and ioft read.
int kalvex_exec(PyObject* module) {
    try {
        g_module_dict = PyModule_GetDict(module);
        // The extra reference keeps the dict alive for the module's whole life, since every
        // function here reads it.
        Py_INCREF(g_module_dict);
        if (_import_array() < 0) throw_python_error();

        namespace capi = recorder_capi;
        PyRef recorder = checked(PyImport_ImportModule(kRecorderModule));
        PyRef table = checked(PyObject_GetAttrString(recorder.get(), capi::kTableName));
        g_entry = bind_entry<PyArrayObject**>(table.get(), "entry", "variable", capi::kArrayVariable);
        g_position = bind_entry<PyArrayObject**>(table.get(), "position", "variable", capi::kArrayVariable);
        g_start_analysis = bind_entry<capi::StartAnalysis>(table.get(), "start_analysis", "function", capi::kStartAnalysis);
        g_recorder.record_date = bind_entry<capi::RecordDate>(table.get(), "record_date", "function", capi::kRecordDate);
        g_recorder.record_entry = bind_entry<capi::RecordEntry>(table.get(), "record_entry", "function", capi::kRecordEntry);
        g_recorder.record_exit = bind_entry<capi::RecordExit>(table.get(), "record_exit", "function", capi::kRecordExit);

        set_attr(module, "org_np", checked(PyImport_ImportModule("numpy")));

        // from velqor import pelvar
        PyRef package = checked(PyImport_ImportModule("velqor"));
        // A failed attribute read is replaced by the message "from velqor import pelvar" would
        // give.
        PyObject* pelvar = PyObject_GetAttrString(package.get(), "pelvar");
        if (!pelvar) {
            PyErr_Clear();
            PyRef name = checked(PyUnicode_FromString("pelvar"));
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name.get());
            throw_python_error();
        }
        set_attr(module, "pelvar", PyRef::steal(pelvar));
        set_attr(module, "datetime", checked(PyImport_ImportModule("datetime")));

        // numpy is read back through the module global just set.
        PyRef np = module_global(g_module_dict, "org_np");
        PyRef inf = checked(PyObject_GetAttrString(np.get(), "inf"));
        PyRef minus_inf = checked(PyNumber_Negative(inf.get()));
        // The defaults become -inf and +inf, so stop-loss and take-profit never trigger unless
        // passed.
        g_default_stop_loss = to_double(minus_inf.get());
        g_default_take_profit = to_double(inf.get());
        numpy_sum_chunk_in_use();  // read here, before a run can start on another thread
        return 0;
    } catch (...) {
        set_python_error_from_current();
        // No globals are passed here, so add_traceback builds the entry with the builtins.
        add_traceback("init velqor.kalvex", kSourceFile, nullptr);
        return -1;
    }
}

// Multi-phase initialisation: kalvex_exec runs when the module object is executed.
PyModuleDef_Slot slots[] = VELQOR_MODULE_SLOTS(kalvex_exec);
PyModuleDef kalvex_def = {PyModuleDef_HEAD_INIT, "velqor.kalvex", nullptr, 0, methods, slots, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace velqor

// Entry point the interpreter looks up by name when importing velqor.kalvex.
extern "C" VELQOR_EXPORT PyObject* PyInit_kalvex(void) { return velqor::init_module(velqor::kalvex_def); }
