#pragma once
// The choice of the best split among the candidate columns of one node or level, shared by
// the classification, regression and second-order learners.
//
// Rule: the largest score by the IEEE total order wins; between equal scores the candidate
// later in the candidate list wins; a column without a split never wins. Without a pool
// the candidates are scored in list order on the calling thread; otherwise they are cut
// into contiguous stretches scored on the learner's pool and the stretch results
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
#include "train/learner.hpp"

namespace wendlemoor {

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

// Scores every candidate with `evaluate(column) -> std::optional<Result>` (Result has a
// `double score`) and returns the winner by the rule above. `evaluate` must be safe to call
// concurrently for different columns when there is a pool. `work` (optional) estimates the
// rows each evaluation visits times the candidate count; work below PARALLEL_WORK stays on
// the calling thread.
template <class Result, class Evaluate>
std::optional<Result> best_split_over(std::span<const std::size_t> candidates, const ThreadPool* training_pool,
                                      Evaluate&& evaluate,
                                      std::size_t work = static_cast<std::size_t>(-1)) {
    const ThreadPool* pool = work >= PARALLEL_WORK ? training_pool : nullptr;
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
