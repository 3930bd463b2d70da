#include "python/support.hpp"

#include "python/numpy_api.hpp"

namespace wendlemoor::python {

void raise(PyObject* type, std::string_view message) {
    PyErr_SetString(type, std::string(message).c_str());
    throw_python_error();
}

namespace {

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing() != 0;
#else
    return _Py_IsFinalizing() != 0;
#endif
}

// The thread the interpreter itself takes for the main one (the one that runs signal handlers).
bool on_main_thread() {
#if PY_VERSION_HEX >= 0x030D0000
    Ref thread = Ref::check(PyImport_ImportModule("_thread"));
    Ref ident = Ref::check(PyObject_CallMethod(thread.get(), "_get_main_thread_ident", nullptr));
    const unsigned long long main_ident = PyLong_AsUnsignedLongLong(ident.get());
    if (main_ident == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return main_ident == PyThread_get_thread_ident();
#else
    return _PyOS_IsMainThread() != 0;
#endif
}

}  // namespace

void take_lock_back(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        thread_ended_by_python.store(true, std::memory_order_relaxed);
        throw;
    }
}

bool python_signal_raised(void* state) {
    // A finalizing interpreter ends a thread other than its own that takes the lock back, in
    // the middle of the work; and it has no more signals to deliver.
    if (interpreter_finalizing()) return false;
    auto* thread = static_cast<PyThreadState**>(state);
    // A turn lent for this check is not for others while we wait for the lock (its holder never
    // waits for a turn), only once a handler may run.
    AroundStopChecks::waiting_for_lock();
    take_lock_back(*thread);
    AroundStopChecks::running_code();
    const bool raised = PyErr_CheckSignals() != 0;
    *thread = PyEval_SaveThread();
    return raised;
}

bool python_signal_raised_holding_lock(void*) { return PyErr_CheckSignals() != 0; }

bool handles_signals_here() {
    return PyThreadState_GetInterpreter(PyThreadState_Get()) == PyInterpreterState_Main() && on_main_thread();
}

void raise_str_not_sequence() { raise_type_error(STR_NOT_SEQUENCE); }

bool str_not_sequence_pending() {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    // Only an exact TypeError: str() of a subclass could run the caller's code.
    bool refused = false;
    if (value != nullptr && Py_IS_TYPE(value, reinterpret_cast<PyTypeObject*>(PyExc_TypeError))) {
        PyObject* text = PyObject_Str(value);
        if (text == nullptr) {
            Py_XDECREF(type);
            Py_XDECREF(value);
            Py_XDECREF(traceback);
            throw_python_error();
        }
        refused = PyUnicode_CompareWithASCIIString(text, STR_NOT_SEQUENCE) == 0;
        Py_DECREF(text);
    }
    PyErr_Restore(type, value, traceback);
    return refused;
}

bool is_conversion_failure(const PythonError& error) {
    if (error.from_caller) return false;
    PyObject* pending = PyErr_Occurred();
    if (pending == nullptr) return false;
    if (PyErr_GivenExceptionMatches(pending, PyExc_RecursionError) ||
        PyErr_GivenExceptionMatches(pending, PyExc_MemoryError))
        return false;
    // Anything else (a RuntimeError or KeyError of the caller's __iter__, __float__ or
    // __index__, KeyboardInterrupt, SystemExit) is the caller's own failure, not a sign that
    // the input means something else.
    return PyErr_GivenExceptionMatches(pending, PyExc_TypeError) ||
           PyErr_GivenExceptionMatches(pending, PyExc_ValueError) ||
           PyErr_GivenExceptionMatches(pending, PyExc_OverflowError);
}

namespace {
PyObject* panic_type = nullptr;
}

PyObject* panic_exception_type() {
    if (panic_type == nullptr) {
        panic_type = PyErr_NewExceptionWithDoc(
            "wendlemoor.PanicException",
            "An internal invariant of wendlemoor was broken. Derived from BaseException so that "
            "`except Exception` does not swallow it.",
            PyExc_BaseException, nullptr);
    }
    return panic_type;
}

void set_panic(const char* text) noexcept {
    if (text == nullptr || *text == '\0') text = "wendlemoor panicked without a message";
    PyObject* type = panic_exception_type();
    if (type == nullptr) return;  // creating the class failed: its own exception stays set
    PyErr_SetString(type, text);
}

bool has_attr(PyObject* obj, const char* name) {
    PyObject* value = PyObject_GetAttrString(obj, name);
    if (value != nullptr) {
        Py_DECREF(value);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw_python_error(true);
}

Ref get_attr(PyObject* obj, const char* name) {
    return Ref::check_caller(PyObject_GetAttrString(obj, name));
}

Ref call_method(PyObject* obj, const char* name) {
    Ref method = get_attr(obj, name);
    return Ref::check_caller(PyObject_CallNoArgs(method.get()));
}

void rethrow_argument_error(const char* name) {
    if (name != nullptr && PyErr_ExceptionMatches(PyExc_TypeError)) {
        Ref cause = take_pending_exception();
        // The conversion's message; should str() of it fail (Ctrl-C meanwhile, a __str__ that
        // raises), that exception is raised instead.
        Ref text = Ref::check(cause ? PyObject_Str(cause.get()) : PyUnicode_FromString("invalid argument"));
        PyErr_Format(PyExc_TypeError, "argument '%s': %U", name, text.get());
        // The original error stays as the cause, as a chained exception.
        if (cause) set_cause_of_pending(std::move(cause));
    }
    throw_python_error();
}

Ref take_pending_exception() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
}

void set_cause_of_pending(Ref cause) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    PyException_SetCause(value, cause.release());
    PyErr_Restore(type, value, traceback);
}

namespace {
// An int or an object with __index__, as a Python int; TypeError otherwise.
Ref index_of(PyObject* obj, const char* name) {
    PyObject* index = PyNumber_Index(obj);
    if (index == nullptr) rethrow_argument_error(name);
    return Ref::steal(index);
}
}  // namespace

std::uint64_t to_u64(PyObject* obj, const char* name) {
    Ref index = index_of(obj, name);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_python_error();
    return v;
}

std::int64_t to_i64(PyObject* obj, const char* name) {
    Ref index = index_of(obj, name);
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    return v;
}

std::optional<std::uint64_t> to_optional_u64(PyObject* obj, const char* name) {
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    return to_u64(obj, name);
}

double to_f64(PyObject* obj, const char* name) {
    if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) rethrow_argument_error(name);
    return v;
}

std::optional<double> to_optional_f64(PyObject* obj, const char* name) {
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    return to_f64(obj, name);
}

bool is_true(PyObject* obj) {
    const int truth = PyObject_IsTrue(obj);
    if (truth < 0) throw_python_error(true);
    return truth == 1;
}

bool to_flag(PyObject* obj, const char* name) {
    if (PyBool_Check(obj)) return obj == Py_True;
    if (is_bool_scalar(obj)) return is_true(obj);
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'bool'",
                 Py_TYPE(obj)->tp_name);
    rethrow_argument_error(name);
}

std::optional<std::string> str_value(PyObject* obj) {
    if (!PyUnicode_Check(obj)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    if (text == nullptr) throw_python_error();  // lone surrogates cannot be encoded
    return std::string(text, static_cast<std::size_t>(size));
}

std::string to_string(PyObject* obj, const char* name) { return std::string(to_string_view(obj, name)); }

std::string_view to_string_view(PyObject* obj, const char* name) {
    if (PyUnicode_Check(obj)) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
        if (text == nullptr) throw_python_error();  // lone surrogates cannot be encoded
        return std::string_view(text, static_cast<std::size_t>(size));
    }
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'",
                 Py_TYPE(obj)->tp_name);
    rethrow_argument_error(name);
}

std::string type_name(PyObject* obj) { return Py_TYPE(obj)->tp_name; }

}  // namespace wendlemoor::python
