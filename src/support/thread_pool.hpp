#pragma once
// A pool of logical size n (n >= 2), built on a oneTBB task_arena. threads() is n, and callers
// size and split their work by it. The arena itself holds at most as many slots as the thread
// library allows to run at once (fewer under a restricting CPU mask, down to 1), so a larger
// request never makes the library warn. Work submitted through the pool runs inside the arena
// (a calling thread that finds every slot taken hands its work over and waits); results are
// combined by the callers in a fixed order, so neither the arena's size nor its
// scheduling ever changes a result.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wendlemoor {

class ThreadPool {
public:
    // Fails with the text of the failure (never throws).
    static std::expected<std::shared_ptr<ThreadPool>, std::string> create(std::size_t threads);
    ~ThreadPool();
    std::size_t threads() const { return threads_; }

    // Runs f(i) for every i in [0, n) on the pool; returns when all are done.
    // Exceptions (panics) thrown by f are rethrown on the calling thread.
    void parallel_for(std::size_t n, const std::function<void(std::size_t)>& f) const;
    // Runs f(begin, end) over chunks of [0, n) of at most `grain` items.
    void parallel_chunks(std::size_t n, std::size_t grain,
                         const std::function<void(std::size_t, std::size_t)>& f) const;
    // Runs f inside the arena (so nested parallel work uses this pool's slots).
    void run(const std::function<void()>& f) const;

private:
    explicit ThreadPool(std::size_t threads);
    struct Impl;
    std::unique_ptr<Impl> impl_;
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
