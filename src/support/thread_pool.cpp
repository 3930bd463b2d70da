#include "support/thread_pool.hpp"

#include "support/exit_flush.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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
int arena_concurrency(std::size_t threads) {
    const std::size_t allowed =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return static_cast<int>(std::clamp<std::size_t>(allowed, 1, threads));
}

// One slot of every arena is kept for the thread that calls into it.
std::unique_ptr<tbb::task_arena> make_arena(int concurrency) {
    auto arena = std::make_unique<tbb::task_arena>(concurrency, 1);
    arena->initialize();
    return arena;
}

}  // namespace

struct ThreadPool::Impl {
    Impl(std::size_t threads, Callers callers)
        : callers(callers), concurrency(arena_concurrency(threads)) {
        idle.push_back(make_arena(concurrency));
        made = 1;
    }

    // Runs f in an arena: the one arena for Single callers, one leased for this call alone for
    // Many callers.
    template <class F>
    void execute(F&& f) const {
        if (callers == Callers::Single) {
            idle.front()->execute(std::forward<F>(f));
            return;
        }
        Lease lease(*this);
        lease.arena->execute(std::forward<F>(f));
    }

    // An arena taken off the free list (or made when none is idle) and put back on every path
    // out of the call, a panic included.
    struct Lease {
        explicit Lease(const Impl& impl) : impl(impl) {
            {
                const std::lock_guard<std::mutex> lock(impl.mutex);
                if (!impl.idle.empty()) {
                    arena = std::move(impl.idle.back());
                    impl.idle.pop_back();
                    return;
                }
            }
            // Made outside the lock: the library's set-up takes far longer than a lease.
            arena = make_arena(impl.concurrency);
            const std::lock_guard<std::mutex> lock(impl.mutex);
            // Room for every arena to come back without the return allocating.
            impl.idle.reserve(impl.made + 1);
            ++impl.made;
        }
        ~Lease() {
            const std::lock_guard<std::mutex> lock(impl.mutex);
            impl.idle.push_back(std::move(arena));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        const Impl& impl;
        std::unique_ptr<tbb::task_arena> arena;
    };

    const Callers callers;
    const int concurrency;
    // Single: the pool's one arena, always there. Many: the arenas no call holds.
    mutable std::vector<std::unique_ptr<tbb::task_arena>> idle;
    mutable std::size_t made = 0;
    mutable std::mutex mutex;  // guards idle and made for Many callers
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
    const std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->made;
}

bool ThreadPool::inline_only() const { return impl_ == nullptr || in_forked_child(); }

void ThreadPool::run(const std::function<void()>& f) const {
    if (inline_only()) {
        f();
        return;
    }
    impl_->execute([&] { f(); });
}

void ThreadPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) const {
    if (n == 0) return;
    if (inline_only()) {
        for (std::size_t i = 0; i < n; ++i) f(i);
        return;
    }
    impl_->execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, 1), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
        });
    });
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
