#include "support/thread_pool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <cxxabi.h>

#include <algorithm>
#include <exception>
#include <new>

namespace wendlemoor {

namespace {

// The arena never asks for more threads than the thread library lets run at once: that
// limit follows the process's CPU mask (taskset, a container's CPU set, a batch allocation)
// or a lower limit set elsewhere in the process, and a larger request only gets a warning
// printed on stderr, not more threads. The pool's callers still size their work by the
// requested count, so the cap changes who runs each piece, never what is computed.
int arena_concurrency(std::size_t threads) {
    const std::size_t allowed =
        tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    return static_cast<int>(std::clamp<std::size_t>(allowed, 1, threads));
}

}  // namespace

struct ThreadPool::Impl {
    explicit Impl(std::size_t threads)
        : arena(arena_concurrency(threads), 1) {
        arena.initialize();
    }
    mutable tbb::task_arena arena;
};

ThreadPool::ThreadPool(std::size_t threads) : impl_(std::make_unique<Impl>(threads)), threads_(threads) {}

ThreadPool::~ThreadPool() = default;

std::expected<std::shared_ptr<ThreadPool>, std::string> ThreadPool::create(std::size_t threads) {
    if (threads < 2) return std::unexpected("a pool needs at least 2 threads, got " + std::to_string(threads));
    if (threads > 1u << 16) return std::unexpected("too many threads requested: " + std::to_string(threads));
    try {
        return std::shared_ptr<ThreadPool>(new ThreadPool(threads));
    } catch (abi::__forced_unwind&) {
        throw;  // the thread is being ended (pthread_exit): no failure to report, and it must go on
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    } catch (...) {
        return std::unexpected(std::string("unknown failure while starting the thread pool"));
    }
}

void ThreadPool::run(const std::function<void()>& f) const {
    impl_->arena.execute([&] { f(); });
}

void ThreadPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) const {
    if (n == 0) return;
    impl_->arena.execute([&] {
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
