#include "support/thread_pool.hpp"

#include "support/exit_flush.hpp"
#include "support/stop.hpp"
#include "support/turns.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

namespace wendlemoor {

namespace {

// Set by the fork child handler, and then inherited by every later fork. The handler runs in
// a copy of a threaded process: a lock-free store is all it may do, since any lock may have
// been copied while another thread held it.
std::atomic<bool> forked_child{false};
static_assert(std::atomic<bool>::is_always_lock_free);

bool in_forked_child() { return forked_child.load(std::memory_order_relaxed); }

void mark_forked_child() { forked_child.store(true, std::memory_order_relaxed); }

// The thread library's own exit-time cleanup, registered when it was loaded, takes locks that
// the parent's threads may have held at the fork and waits for them for good. Exit handlers
// run in reverse order of registration, so this one, registered with the first pool, runs
// before that cleanup and ends a forked child first. By then the interpreter has finalized.
// The child's other threads still run, and one blocked reading a stream holds that stream's
// lock, so the flush that stands in for the normal exit's waits on no lock.
void end_forked_child(int status, void*) {
    if (!in_forked_child()) return;
    static_cast<void>(flush_output_streams_without_waiting());
    _exit(status);
}

std::once_flag fork_hooks;

void register_fork_hooks() {
    std::call_once(fork_hooks, [] {
        if (pthread_atfork(nullptr, nullptr, mark_forked_child) != 0)
            throw std::runtime_error("cannot register the thread pool's fork handler");
        if (on_exit(end_forked_child, nullptr) != 0)
            throw std::runtime_error("cannot register the thread pool's exit handler");
    });
}

// An arena never asks for more threads than the thread library lets run at once: that
// limit follows the process's CPU mask (taskset, a container's CPU set, a batch allocation)
// or a lower limit set elsewhere in the process, and a larger request only gets a warning
// printed on stderr, not more threads. The pool's callers still size their work by the
// requested count, so the cap changes who runs each piece, never what is computed.
std::size_t allowed_threads() {
    return std::max<std::size_t>(
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism), 1);
}

int arena_concurrency(std::size_t threads) {
    return static_cast<int>(std::min(allowed_threads(), threads));
}

// One call's indices, claimed one at a time by the calling thread and by the helpers it queued
// on the shared arena. Helpers that start after every index was claimed leave at once, so a
// helper may outlive the call: it holds the call by reference count, and it calls f only for an
// index it claimed while the caller still waits.
class SharedCall {
public:
    SharedCall(const void* pool, std::size_t n, const std::function<void(std::size_t)>& f)
        : pool_(pool), n_(n), f_(&f) {}

    // The pool whose work the calling thread is running, if any: a call of that pool from
    // inside its own work runs in place, never waiting for a turn its own caller holds.
    static const void* working_for() { return working_for_; }

    // Runs claimed indices until none is left. After a failure the rest are claimed and
    // counted without running, so the call ends soon; the first failure is kept for the caller.
    void work() {
        work([] {});
    }

    // The same, calling between() after each index this thread ran.
    template <class Between>
    void work(Between&& between) {
        struct Working {
            const void* previous = working_for_;
            explicit Working(const void* pool) { working_for_ = pool; }
            ~Working() { working_for_ = previous; }
        } working(pool_);
        for (std::size_t i; (i = next_.fetch_add(1, std::memory_order_relaxed)) < n_;) {
            if (!failed_.load(std::memory_order_relaxed)) {
                try {
                    (*f_)(i);
                } catch (abi::__forced_unwind&) {
                    finish();
                    throw;  // the calling thread is being ended; settle() still waits for the helpers
                } catch (...) {
                    fail(std::current_exception());
                }
            }
            finish();
            between();
        }
    }

    // Called by the caller on every way out: no index is claimed any more, and the caller waits
    // for those already claimed, so no helper runs f once the call has returned.
    void settle() {
        const std::size_t claimed = std::min(next_.exchange(n_, std::memory_order_relaxed), n_);
        for (std::size_t done; (done = finished_.load(std::memory_order_acquire)) != claimed;)
            finished_.wait(done, std::memory_order_acquire);
    }

    void rethrow_failure() const {
        if (failed_.load(std::memory_order_acquire)) std::rethrow_exception(failure_);
    }

private:
    void finish() {
        finished_.fetch_add(1, std::memory_order_release);
        finished_.notify_all();
    }

    void fail(std::exception_ptr failure) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (failed_.load(std::memory_order_relaxed)) return;
        failure_ = std::move(failure);
        failed_.store(true, std::memory_order_release);
    }

    inline static thread_local const void* working_for_ = nullptr;

    const void* const pool_;
    const std::size_t n_;
    const std::function<void(std::size_t)>* const f_;
    std::atomic<std::size_t> next_{0};
    std::atomic<std::size_t> finished_{0};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;  // guards failure_ while it is set
    std::exception_ptr failure_;
};

// How long a caller of a shared pool keeps its turn while others wait for one.
constexpr std::chrono::milliseconds TURN_QUANTUM{20};

}  // namespace

struct ThreadPool::Impl {
    Impl(std::size_t threads, Callers callers)
        : callers(callers), concurrency(arena_concurrency(threads)), turns(allowed_threads()) {
        if (callers == Callers::Single) {
            // One slot is kept for the thread that calls in; nested work shares the others.
            arena = std::make_unique<tbb::task_arena>(concurrency, 1);
        } else if (concurrency > 1) {
            // Workers only: every caller runs its own share on its own thread.
            arena = std::make_unique<tbb::task_arena>(concurrency - 1, 0);
        }
        if (arena) arena->initialize();
    }

    // Runs f(i) for every i in [0, n).
    void parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) const {
        if (callers == Callers::Single) {
            arena->execute([&] {
                tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                                  [&](const tbb::blocked_range<std::size_t>& r) {
                                      for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
                                  });
            });
            return;
        }
        share(n, f);
    }

    // Many callers: each call waits for a turn (one for each thread the library lets run, given
    // in the order the calls came), then claims its indices itself, on its own thread, beside
    // helpers queued on the one arena the callers share. So at most as many callers run as the
    // library allows threads, and the ones beyond wait asleep and take their turns in order:
    // the system never splits the CPUs among more running callers than it has, which it does
    // unevenly. The workers take the helpers from one queue and leave a call when its indices
    // run out, so they pass from call to call, and fill the CPUs while a caller is between its
    // turns. A caller never waits inside the thread library: its stop check runs while it
    // waits for its turn and between its own indices.
    void share(std::size_t n, const std::function<void(std::size_t)>& f) const {
        if (SharedCall::working_for() == this) {
            for (std::size_t i = 0; i < n; ++i) f(i);
            return;
        }
        const auto call = std::make_shared<SharedCall>(this, n, f);
        const StopSignal* const stop = ScopedStop::current();
        bool holds = turns.enter(stop);
        {
            struct Settle {
                Turns& turns;
                SharedCall& call;
                const bool& holds;
                ~Settle() {
                    call.settle();
                    if (holds) turns.leave();
                }
            } settle{turns, *call, holds};
            const std::size_t helpers = arena ? std::min<std::size_t>(n - 1, concurrency - 1) : 0;
            for (std::size_t h = 0; h < helpers; ++h) arena->enqueue([call] { call->work(); });
            // A long call hands its turn on once it has had a quantum and others wait, and
            // queues again: a large call then delays the small ones behind it by a quantum, not
            // by its whole length.
            auto turn_began = std::chrono::steady_clock::now();
            call->work([&] {
                if (!holds || turns.waiting() == 0) return;
                const auto now = std::chrono::steady_clock::now();
                if (now - turn_began < TURN_QUANTUM) return;
                holds = false;
                turns.leave();
                holds = turns.enter(stop);
                turn_began = std::chrono::steady_clock::now();
            });
        }
        call->rethrow_failure();
    }

    const Callers callers;
    const int concurrency;
    // Many: the callers' turns, one for each thread the library lets run (not the pool's
    // size): callers of a pool of fewer threads than the CPUs still run side by side.
    mutable Turns turns;
    // Single: the arena every call runs in. Many: the arena of the helpers (none when the thread
    // library lets only one thread run).
    std::unique_ptr<tbb::task_arena> arena;
};

ThreadPool::ThreadPool(std::size_t threads, Callers callers)
    : impl_(in_forked_child() ? nullptr : std::make_unique<Impl>(threads, callers)), threads_(threads) {}

ThreadPool::~ThreadPool() {
    // Releasing an arena calls into the thread library, whose state a forked child must leave
    // alone; the mutex and the lists may have been copied mid-change as well.
    if (in_forked_child()) static_cast<void>(impl_.release());
}

std::expected<std::shared_ptr<ThreadPool>, std::string> ThreadPool::create(std::size_t threads, Callers callers) {
    if (threads < 2) return std::unexpected("a pool needs at least 2 threads, got " + std::to_string(threads));
    if (threads > 1u << 16) return std::unexpected("too many threads requested: " + std::to_string(threads));
    try {
        // Marked before the first call into the thread library, so no child of a process that
        // has entered it goes unmarked.
        if (!in_forked_child()) register_fork_hooks();
        return std::shared_ptr<ThreadPool>(new ThreadPool(threads, callers));
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended (pthread_exit): no failure to report, and it must go on
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure while starting the thread pool"));
    }
}

std::size_t ThreadPool::arenas() const { return inline_only() || !impl_->arena ? 0 : 1; }

bool ThreadPool::inline_only() const { return impl_ == nullptr || in_forked_child(); }

void ThreadPool::run(const std::function<void()>& f) const {
    // Many callers nest no work, so their calls need no arena around them.
    if (inline_only() || impl_->callers == Callers::Many) {
        f();
        return;
    }
    impl_->arena->execute([&] { f(); });
}

void ThreadPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) const {
    if (n == 0) return;
    if (inline_only()) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    impl_->parallel_for(n, f);
}

void ThreadPool::parallel_chunks(std::size_t n, std::size_t grain,
                                 const std::function<void(std::size_t, std::size_t)>& f) const {
    if (n == 0) return;
    if (grain == 0) grain = 1;
    const std::size_t chunks = (n + grain - 1) / grain;
    parallel_for(chunks, [&](std::size_t c) {
        const std::size_t begin = c * grain;
        const std::size_t end = begin + grain < n ? begin + grain : n;
        f(begin, end);
    });
}

void for_each_index(const ThreadPool* pool, std::size_t n, const std::function<void(std::size_t)>& f) {
    if (pool) {
        pool->parallel_for(n, f);
        return;
    }
    for (std::size_t i = 0; i < n; ++i) f(i);
}

}  // namespace wendlemoor
