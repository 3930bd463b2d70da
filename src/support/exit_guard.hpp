#pragma once
// The exit of a process while other threads are still inside the library's calls.
//
// Python ends a daemon thread only when it takes the interpreter lock back, so a thread whose
// call runs without the lock goes on through the interpreter's finalization and into exit().
// There the exit handlers destroy the static objects of the libraries loaded before, and the
// libraries are finalized, under threads that still use them: a thread that starts a pool then
// reads the thread library's global limits from objects already destroyed, whose virtual
// methods are gone ("pure virtual method called", std::terminate). Nothing can end such a
// thread, nor wait for it (a training may run for minutes). So the guard, an exit handler
// registered when the module is imported (after the thread library has registered its own,
// which therefore run after it), ends the process there while any call is inside: it writes out
// C stdio's pending output without waiting on a lock (support/exit_flush.hpp) and calls _exit
// with the exit status, as a forked child of a pool-using process ends. With no call inside,
// the exit goes on as usual: none can begin any more, since each begins holding the interpreter
// lock, which nobody takes again once the interpreter has finalized.
//
// Exit handlers registered after the guard run before it, so a static object that calls use and
// that is first made after the import (a function's static) is never destroyed.
#include <cstddef>

namespace wendlemoor {

// Registers the guard, once per process; throws std::runtime_error when the C library refuses.
void register_exit_guard();

// Counts the calling thread as inside a call for the object's life. Made while the thread
// holds the interpreter lock, so that the guard never misses a call that has begun; ended when
// the call has left every frame of the module, returning or unwinding (also the forced unwind
// of a thread that Python ends).
class InsideLibraryCall {
public:
    InsideLibraryCall() noexcept;
    ~InsideLibraryCall();
    InsideLibraryCall(const InsideLibraryCall&) = delete;
    InsideLibraryCall& operator=(const InsideLibraryCall&) = delete;
};

}  // namespace wendlemoor
