#pragma once
// The choice of the best split among the candidate columns of one node or level, shared by
// the classification, regression and second-order learners.
//
// Rule: the largest score by the IEEE total order wins; between equal scores the candidate
// later in the candidate list wins; a column without a split never wins. Below 2 threads
// the candidates are scored in list order on the calling thread; otherwise they are cut
// into contiguous stretches scored on the current training pool and the stretch results
// are reduced in list order, so the winner never depends on the thread count or on the
// schedule.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "support/thread_pool.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {

// The training pool that the current thread's training call runs in, or null. The training
// entry installs its pool with `TrainingPoolScope` inside the pool task; code that runs
// elsewhere (unit tests, pool worker threads of forest jobs) sees null and scores
// candidates sequentially, which gives the same result.
const ThreadPool* current_training_pool();

class TrainingPoolScope {
public:
    explicit TrainingPoolScope(const ThreadPool* pool);
    ~TrainingPoolScope();
    TrainingPoolScope(const TrainingPoolScope&) = delete;
    TrainingPoolScope& operator=(const TrainingPoolScope&) = delete;

private:
    const ThreadPool* previous_;
};

// One fold step: `next` (a later candidate) replaces `best` unless best's score is greater.
template <class Result>
void fold_best_split(std::optional<Result>& best, std::optional<Result>&& next) {
    if (!next) return;
    if (!best || !total_less(next->score, best->score)) best = std::move(next);
}

// Reduction of two stretch results, `left` covering earlier candidates than `right`.
template <class Result>
std::optional<Result> reduce_best_split(std::optional<Result> left, std::optional<Result> right) {
    if (!right) return left;
    if (!left) return right;
    return total_less(right->score, left->score) ? std::move(left) : std::move(right);
}

// Below this much work (rows visited times candidate columns) a node's candidates are scored
// on the calling thread: handing tiny nodes to the pool costs more than it saves, and the
// winner is the same either way.
inline constexpr std::size_t PARALLEL_SPLIT_WORK = std::size_t{1} << 14;

// Scores every candidate with `evaluate(column) -> std::optional<Result>` (Result has a
// `double score`) and returns the winner by the rule above. `evaluate` must be safe to call
// concurrently for different columns when threads >= 2. `work` (optional) estimates the
// rows each evaluation visits times the candidate count; small work stays sequential.
template <class Result, class Evaluate>
std::optional<Result> best_split_over(std::span<const std::size_t> candidates, std::size_t threads,
                                      Evaluate&& evaluate,
                                      std::size_t work = static_cast<std::size_t>(-1)) {
    const ThreadPool* pool =
        threads >= 2 && work >= PARALLEL_SPLIT_WORK ? current_training_pool() : nullptr;
    const std::size_t n = candidates.size();
    if (pool == nullptr || n < 2) {
        std::optional<Result> best;
        for (std::size_t column : candidates) fold_best_split(best, evaluate(column));
        return best;
    }
    const std::size_t workers = std::max<std::size_t>(pool->threads(), 1);
    const std::size_t grain = std::max<std::size_t>(1, (n + workers * 4 - 1) / (workers * 4));
    const std::size_t stretches = (n + grain - 1) / grain;
    std::vector<std::optional<Result>> partial(stretches);
    pool->parallel_for(stretches, [&](std::size_t s) {
        const std::size_t begin = s * grain;
        const std::size_t end = std::min(n, begin + grain);
        std::optional<Result> best;
        for (std::size_t i = begin; i < end; ++i) fold_best_split(best, evaluate(candidates[i]));
        partial[s] = std::move(best);
    });
    std::optional<Result> best;
    for (auto& p : partial) best = reduce_best_split(std::move(best), std::move(p));
    return best;
}

}  // namespace wendlemoor
