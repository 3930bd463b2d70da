#include "support/thread_pool.hpp"

#include "support/exit_flush.hpp"
#include "support/fork_state.hpp"
#include "support/stop.hpp"
#include "support/shared_calls.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace wendlemoor {

namespace {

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

// A child forked by a stop check that ran inside the parallel work of a pool with more than one
// slot: the threads that held the rest of the work are not in the child, which cannot finish
// it, and waiting for them would last for ever. It ends at once, saying why.
[[noreturn]] void end_child_forked_in_parallel_work() {
    static constexpr char message[] =
        "wendlemoor: this process was forked in the middle of parallel work (training a model or "
        "building a Table) whose other threads the child does not have; the child cannot finish it "
        "and exits with status 70\n";
    static_cast<void>(!write(STDERR_FILENO, message, sizeof message - 1));
    static_cast<void>(flush_output_streams_without_waiting());
    _exit(70);
}

// Marks the calling thread as inside a Single pool's parallel work for its span. A stop check
// that forks there (a signal handler) leaves the child inside work it cannot finish; with one
// slot, all of it runs on this thread, and the child finishes it.
class InsideParallelWork final : public AroundStopChecks {
public:
    explicit InsideParallelWork(bool several_slots) : several_slots_(several_slots) {}
    void after_check() override {
        if (several_slots_ && in_forked_child()) end_child_forked_in_parallel_work();
    }

private:
    const bool several_slots_;
};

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

}  // namespace

struct ThreadPool::Impl {
    Impl(std::size_t threads, Callers callers) : callers(callers), concurrency(arena_concurrency(threads)) {
        if (callers == Callers::Single) {
            // One slot is kept for the thread that calls in; nested work shares the others.
            arena = std::make_unique<tbb::task_arena>(concurrency, 1);
            arena->initialize();
        } else {
            shared = std::make_unique<SharedCalls>(concurrency, allowed_threads());
        }
    }

    // Runs f(i) for every i in [0, n).
    void parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) const {
        if (callers == Callers::Many) {
            shared->run(n, f);
            return;
        }
        const InsideParallelWork inside(concurrency > 1);
        arena->execute([&] {
            tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1),
                              [&](const tbb::blocked_range<std::size_t>& r) {
                                  for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
                              });
        });
    }

    const Callers callers;
    const int concurrency;
    // Single: the arena every call runs in.
    std::unique_ptr<tbb::task_arena> arena;
    // Many: the calls, their helpers and their turns (support/shared_calls.hpp).
    std::unique_ptr<SharedCalls> shared;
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

std::size_t ThreadPool::arenas() const {
    if (inline_only()) return 0;
    return impl_->arena || (impl_->shared && impl_->shared->has_workers()) ? 1 : 0;
}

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
