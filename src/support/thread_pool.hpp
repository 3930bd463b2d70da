#pragma once
// A pool of logical size n (n >= 2), built on oneTBB task arenas. threads() is n, and callers
// size and split their work by it. An arena holds at most as many slots as the thread library
// allows to run at once (fewer under a restricting CPU mask, down to 1), so a larger request
// never makes the library warn. Results are combined by the callers in a fixed order, so
// neither the arena's size nor its scheduling ever changes a result.
//
// Who calls a pool decides how it is built (Callers):
// - Single: one call at a time, whose work may call the pool again from its workers (training,
//   building a Table). All of it runs in one arena, so nested work shares its slots.
// - Many: independent calls from several threads at once (an optimized model's predictions),
//   made without the interpreter lock. Each call runs on its calling thread, helped by the
//   process's workers (one arena shared by every Many pool at the same thread limit, not one
//   per pool), and long calls take the process's turns: support/shared_calls.hpp holds the
//   rules.
//
// Fork: once a process has made a pool, its forked children (and theirs) never call the thread
// library again: the parent's threads may have held the library's locks when the process was
// copied, and no thread is left in the child to release them. There every pool, copied from
// the parent or made in the child, runs its work on the calling thread in index order (same
// results: the logical size still splits the work); a copied pool is never released, its
// arenas are leaked; and the child's normal exit writes out the output streams no other thread
// holds (support/exit_flush.hpp) and ends the process before the library's exit-time cleanup
// runs. A child of a process that never made a pool is unaffected. A child forked by a stop
// check that ran inside a Single pool's parallel work of more than one slot (a signal handler
// during forest training) cannot finish that work, whose other threads it does not have: it
// writes why on stderr, writes out its output streams as above and ends with status 70. With
// one slot the whole work is on its thread, and it finishes as any child does.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wendlemoor {

class ThreadPool {
public:
    enum class Callers { Single, Many };

    // Fails with the text of the failure (never throws).
    static std::expected<std::shared_ptr<ThreadPool>, std::string> create(std::size_t threads,
                                                                          Callers callers = Callers::Single);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    std::size_t threads() const { return threads_; }
    // The arenas this pool holds: 1, or 0 for a Many pool that may run one thread and in a
    // forked child, where it makes none.
    std::size_t arenas() const;

    // Runs f(i) for every i in [0, n) on the pool; returns when all are done.
    // Exceptions (panics) thrown by f are rethrown on the calling thread.
    void parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) const;
    // Runs f(begin, end) over chunks of [0, n) of at most `grain` items.
    void parallel_chunks(std::size_t n, std::size_t grain,
                         const std::function<void(std::size_t, std::size_t)>& f) const;
    // Runs f inside the pool's arena (so nested parallel work uses this pool's slots).
    void run(const std::function<void()>& f) const;

private:
    ThreadPool(std::size_t threads, Callers callers);
    // True when the work runs on the calling thread: in a forked child of a pool-using process.
    bool inline_only() const;

    struct Impl;
    std::unique_ptr<Impl> impl_;  // null in a forked child
    std::size_t threads_;
};

// Runs f(i) for i in [0, n): on the pool when there is one, else in order on this thread.
void for_each_index(const ThreadPool* pool, std::size_t n,
                    const std::function<void(std::size_t)>& f);

// Rows per stretch when per-row work is spread over a pool.
inline constexpr std::size_t ROW_GRAIN = std::size_t{1} << 15;

// Runs f(begin, end) over [0, n): in stretches of ROW_GRAIN rows on the pool when there is one
// and n spans two of them, else at once. Callers write each row's own results only, so the
// split never changes a value.
template <class F>
void for_row_stretches(const ThreadPool* pool, std::size_t n, F&& f) {
    if (pool == nullptr || n < 2 * ROW_GRAIN) {
        f(std::size_t{0}, n);
        return;
    }
    pool->parallel_chunks(n, ROW_GRAIN, [&](std::size_t begin, std::size_t end) { f(begin, end); });
}

// What f(begin, end) returns for each stretch for_row_stretches makes of [0, n), in stretch
// order (one stretch, at least, even for n = 0), for the caller to fold in a fixed order.
template <class T, class F>
std::vector<T> stretch_results(const ThreadPool* pool, std::size_t n, F&& f) {
    const std::size_t stretches =
        pool == nullptr || n < 2 * ROW_GRAIN ? 1 : (n + ROW_GRAIN - 1) / ROW_GRAIN;
    std::vector<T> out(stretches);
    for_row_stretches(pool, n, [&](std::size_t begin, std::size_t end) {
        out[begin / ROW_GRAIN] = f(begin, end);
    });
    return out;
}

}  // namespace wendlemoor
