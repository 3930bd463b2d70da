#pragma once
// The thin layer between the module and the CPython C API: owned references, the error
// boundary, release of the interpreter lock, probing of optional methods and the scalar
// argument conversions.
//
// Error model inside the module: code below a C API entry point may throw
//   PythonError            a Python exception is already set (the error indicator holds it);
//   wendlemoor::Panic      a broken invariant (becomes PanicException);
//   std::bad_alloc, std::length_error   allocation failure or an impossible size (MemoryError;
//                          training and prediction catch it first and say what did not fit).
// Every entry point that CPython calls runs its body inside `boundary(...)`, which catches all
// of them, so no C++ exception ever crosses into the interpreter.
//
// One unwind is not an exception and passes through untouched: when Python ends a thread
// (a daemon thread that takes the interpreter lock back while the interpreter finalizes),
// taking the lock does not return but unwinds the thread (pthread_exit, a forced unwind).
// Catching it for good, or letting it reach a destructor or a noexcept frame, ends the process
// with std::terminate. So every catch-all on a path that takes the lock back lets
// abi::__forced_unwind through first, the lock is taken back outside destructors, and
// nothing touches Python while that unwind runs (references still held are leaked, as the
// interpreter leaks those of the thread's own C frames).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "support/exit_guard.hpp"
#include "support/panic.hpp"
#include "support/stop.hpp"

namespace wendlemoor::python {

// ---------------------------------------------------------------------------------------------
// Errors

// Thrown while the Python error indicator is set. `from_caller` marks exceptions raised by the
// caller's own code (a probed method that was called, an attribute look-up failing with
// something other than AttributeError) and recursion-limit errors: they must reach the caller
// unchanged and are never swallowed by a probing step that tries the next interpretation.
struct PythonError {
    bool from_caller = false;
};

[[noreturn]] inline void throw_python_error(bool from_caller = false) {
    throw PythonError{from_caller};
}

// Sets `type` with `message` and throws PythonError.
[[noreturn]] void raise(PyObject* type, std::string_view message);
[[noreturn]] inline void raise_value_error(std::string_view message) {
    raise(PyExc_ValueError, message);
}
[[noreturn]] inline void raise_type_error(std::string_view message) {
    raise(PyExc_TypeError, message);
}
// The TypeError "'str' object cannot be converted to a sequence": the refusal of a str where a
// sequence of numbers or indices is expected.
inline constexpr const char* STR_NOT_SEQUENCE = "'str' object cannot be converted to a sequence";
[[noreturn]] void raise_str_not_sequence();
// Whether the pending exception (there must be one) is exactly that refusal.
bool str_not_sequence_pending();

// True when the pending Python exception (there must be one) may be discarded by a probing
// step that then tries the next interpretation of an input: a TypeError, ValueError or
// OverflowError of a conversion. Exceptions raised by the caller's own methods (`from_caller`),
// RecursionError, MemoryError and everything outside Exception (KeyboardInterrupt, SystemExit)
// must propagate.
bool is_conversion_failure(const PythonError& error);

// The class PanicException (derived from BaseException), created once per process.
PyObject* panic_exception_type();
// Sets PanicException with `text` (a generic text when empty). Never throws.
void set_panic(const char* text) noexcept;

// The text of a MemoryError whose cause the boundary cannot name.
inline constexpr const char* OUT_OF_MEMORY = "Not enough memory to complete the call.";

// Set once a thread of this process has been ended by Python while it ran module code (see
// the top of this file); from then on a reference is released only by a thread that holds
// the interpreter lock. Until then releasing costs no more than it always did.
inline std::atomic<bool> thread_ended_by_python{false};

// Whether this thread may still touch Python on its way out: false only in a thread that Python
// is ending, which no longer holds the lock.
inline bool may_touch_python() {
    return !thread_ended_by_python.load(std::memory_order_relaxed) || PyGILState_Check() != 0;
}

// Runs `body` (returning PyObject* or any other result type R) and turns every C++ exception
// into a Python exception; returns `failure` when one was raised. The forced unwind of a thread
// that Python ends passes through (it is no error of the call and must not be stopped). The
// call counts as inside the module until it has left this frame, so that a process exiting
// meanwhile is ended before its exit handlers destroy what the call may still use
// (support/exit_guard.hpp).
template <class R, class F>
R boundary_as(R failure, F&& body) {
    const InsideLibraryCall inside;
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        thread_ended_by_python.store(true, std::memory_order_relaxed);
        throw;
    } catch (const PythonError&) {
        if (!PyErr_Occurred()) set_panic("internal error: a Python error was reported but not set");
    } catch (const Panic& p) {
        set_panic(p.what());
    } catch (const std::bad_alloc&) {
        PyErr_SetString(PyExc_MemoryError, OUT_OF_MEMORY);
    } catch (const std::length_error&) {
        PyErr_SetString(PyExc_MemoryError, OUT_OF_MEMORY);
    } catch (const std::exception& e) {
        set_panic(e.what());
    } catch (...) {
        set_panic("");
    }
    return failure;
}

template <class F>
PyObject* boundary(F&& body) {
    return boundary_as<PyObject*>(nullptr, std::forward<F>(body));
}

// ---------------------------------------------------------------------------------------------
// Owned references

class Ref {
public:
    Ref() = default;
    Ref(const Ref& other) : p_(other.p_) { Py_XINCREF(p_); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }
    ~Ref() {
        if (p_ != nullptr && may_touch_python()) Py_DECREF(p_);
    }

    // Takes over a new reference (may be null).
    static Ref steal(PyObject* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Takes over a new reference returned by the C API; null means an exception is set.
    static Ref check(PyObject* p) {
        if (p == nullptr) throw_python_error();
        return steal(p);
    }
    // Like check, for results of calls into the caller's own code.
    static Ref check_caller(PyObject* p) {
        if (p == nullptr) throw_python_error(true);
        return steal(p);
    }
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return steal(p);
    }

    PyObject* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    PyObject* release() { return std::exchange(p_, nullptr); }

private:
    PyObject* p_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// The interpreter lock

// Takes the interpreter lock back (PyEval_RestoreThread). In a thread that Python ends instead,
// this starts the thread's forced unwind; the flag is set before any destructor of the module
// runs on the way out.
void take_lock_back(PyThreadState* state);

// Runs `work` on this thread after the lock was given up (`state` saved), then takes the lock
// back, outside any destructor, before returning the result or propagating the exception of
// the work. `state` is read only at the end: a stop check may update it meanwhile.
template <class F>
auto run_released(PyThreadState* const& state, F&& work) -> decltype(work()) {
    using R = decltype(work());
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> result;
    std::exception_ptr failure;
    try {
        if constexpr (std::is_void_v<R>) {
            work();
        } else {
            result.emplace(work());
        }
    } catch (abi::__forced_unwind&) {
        throw;  // the lock is not taken back: the thread is being ended
    } catch (...) {
        failure = std::current_exception();
    }
    take_lock_back(state);
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

// Releases the interpreter lock around `work`, which must touch no Python object, and takes
// it back before returning or propagating an exception.
template <class F>
auto run_without_interpreter_lock(F&& work) -> decltype(work()) {
    PyThreadState* const state = PyEval_SaveThread();
    return run_released(state, std::forward<F>(work));
}

// The stop check of work run without the interpreter lock: takes the lock back for just
// long enough to let Python act on pending signals (PyErr_CheckSignals). A handler that
// raises (Ctrl-C's KeyboardInterrupt) asks the work to stop and leaves its exception set,
// to be raised once the work has returned. `state` is the PyThreadState* saved when the
// lock was released, updated as the lock is given up again. Once the interpreter finalizes
// the lock is not taken back (the check answers false).
bool python_signal_raised(void* state);

// The stop check of work that keeps the interpreter lock: lets Python act on pending signals
// in place.
bool python_signal_raised_holding_lock(void*);

// Whether Python runs signal handlers on this thread: only the main thread of the main
// interpreter does, as the interpreter itself records it (whether or not `threading` was
// imported, or the thread was started through `_thread`). Elsewhere the check could never
// fire, and taking the lock back (which may wait for another thread's switch interval) would
// only cost time; in a daemon thread it could also end the thread inside the work. Needs the
// lock.
bool handles_signals_here();

// Like run_without_interpreter_lock, for long work that stops on Ctrl-C: `work` receives a
// StopSignal made on this thread whose check is python_signal_raised (the check runs on this
// thread only, at most every StopSignal::CHECK_INTERVAL; on a thread that handles no signals
// there is no check). When the signal was raised, the exception of the handler is pending
// after return: throw PythonError instead of using the result.
template <class F>
auto run_interruptible(F&& work) -> decltype(work(std::declval<const StopSignal&>())) {
    const bool check = handles_signals_here();
    PyThreadState* state = PyEval_SaveThread();
    const StopSignal stop(check ? StopCheck{&python_signal_raised, &state} : StopCheck{});
    const ScopedStop scoped(stop);  // also asked while the work waits for a shared pool's turn
    return run_released(state, [&] { return work(stop); });
}

// Long work that keeps the interpreter lock (loading and saving models): `work` receives a
// StopSignal whose check lets Python act on pending signals, on a thread that handles them.
// When the signal was raised, the result is dropped and the handler's exception raised
// (PythonError).
template <class F>
auto run_stoppable(F&& work) -> decltype(work(std::declval<const StopSignal&>())) {
    const StopSignal stop(handles_signals_here() ? StopCheck{&python_signal_raised_holding_lock, nullptr}
                                                 : StopCheck{});
    auto result = work(stop);
    if (stop.raised()) throw_python_error(true);
    return result;
}

// Bounds the depth of conversions that call a probed method and convert its result again
// (a `collect()` that returns another object with `collect`): RecursionError instead of a
// crashed process.
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) throw_python_error(true);
    }
    ~RecursionGuard() {
        if (may_touch_python()) Py_LeaveRecursiveCall();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// ---------------------------------------------------------------------------------------------
// Probing

// True when looking up `name` on `obj` succeeds (the value is dropped at once); false when the
// look-up raises AttributeError; any other exception propagates (from_caller).
bool has_attr(PyObject* obj, const char* name);
// Reads attribute `name`; every exception, AttributeError included, propagates (from_caller).
Ref get_attr(PyObject* obj, const char* name);
// Calls obj.name() without arguments; its exception propagates (from_caller).
Ref call_method(PyObject* obj, const char* name);

// ---------------------------------------------------------------------------------------------
// Scalar conversions

// An int (or an object with __index__) as an unsigned 64-bit value. A non-integer raises
// TypeError (prefixed "argument '{name}': " when name is given); a negative or too large int
// raises OverflowError without a prefix.
std::uint64_t to_u64(PyObject* obj, const char* name = nullptr);
// The same as a signed 64-bit value.
std::int64_t to_i64(PyObject* obj, const char* name = nullptr);
// None gives nullopt, anything else to_u64.
std::optional<std::uint64_t> to_optional_u64(PyObject* obj, const char* name);
// Anything Python converts to a float (float, int, __float__, __index__).
double to_f64(PyObject* obj, const char* name = nullptr);
std::optional<double> to_optional_f64(PyObject* obj, const char* name);
// A Python bool or a NumPy bool; an int is refused with TypeError.
bool to_flag(PyObject* obj, const char* name);
// PyObject_IsTrue with its error result (-1) turned into PythonError.
bool is_true(PyObject* obj);

// A str (None and other types raise TypeError with the prefix).
std::string to_string(PyObject* obj, const char* name = nullptr);
// The same text in place: the UTF-8 form the str keeps, valid while obj lives.
std::string_view to_string_view(PyObject* obj, const char* name = nullptr);

// The text of a Python str, or nullopt when obj is not a str.
std::optional<std::string> str_value(PyObject* obj);
// The name of obj's type, for messages.
std::string type_name(PyObject* obj);

// The pending exception, normalized and taken out of the error indicator, its traceback kept
// on it; null when none is pending.
Ref take_pending_exception();
// Makes `cause` the cause (`raise ... from cause`) of the pending exception.
void set_cause_of_pending(Ref cause);

// A function taking keywords (METH_VARARGS or METH_FASTCALL with METH_KEYWORDS) as the
// PyCFunction a PyMethodDef holds; through void (*)() so that the compiler does not warn of the
// cast between function types, which CPython calls by the flags.
template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Wraps a pending TypeError into "argument '{name}': {message}" (other exceptions are left as
// they are) and throws.
[[noreturn]] void rethrow_argument_error(const char* name);

}  // namespace wendlemoor::python
