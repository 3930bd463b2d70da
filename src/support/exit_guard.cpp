#include "support/exit_guard.hpp"

#include "support/exit_flush.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace wendlemoor {

namespace {

// Calls inside the module on every thread, and on this one (a signal handler run from a call's
// stop check may call the module again, on the same thread).
std::atomic<std::size_t> calls_inside{0};
constinit thread_local std::size_t calls_on_this_thread = 0;

void end_while_calls_run(int status, void*) {
    if (calls_inside.load(std::memory_order_acquire) == 0) return;
    static_cast<void>(flush_output_streams_without_waiting());
    _exit(status);
}

// A forked child keeps only the thread that forked: the calls of the others are not in it. A
// lock-free store, all a child handler of a threaded process may do.
void count_forking_thread_alone() {
    calls_inside.store(calls_on_this_thread, std::memory_order_relaxed);
}

std::once_flag guard_registered;

}  // namespace

void register_exit_guard() {
    std::call_once(guard_registered, [] {
        if (pthread_atfork(nullptr, nullptr, count_forking_thread_alone) != 0)
            throw std::runtime_error("cannot register the exit guard's fork handler");
        if (on_exit(end_while_calls_run, nullptr) != 0)
            throw std::runtime_error("cannot register the exit guard");
    });
}

InsideLibraryCall::InsideLibraryCall() noexcept {
    ++calls_on_this_thread;
    calls_inside.fetch_add(1, std::memory_order_relaxed);
}

// Release: the guard that reads no call inside also sees every call's work done.
InsideLibraryCall::~InsideLibraryCall() {
    calls_inside.fetch_sub(1, std::memory_order_release);
    --calls_on_this_thread;
}

}  // namespace wendlemoor
