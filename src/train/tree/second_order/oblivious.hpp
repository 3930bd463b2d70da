#pragma once
// Internal to the second-order learner: oblivious trees, one (column, threshold) split shared
// by every node of a level.
#include <span>

#include "model/model.hpp"
#include "support/stop.hpp"
#include "support/thread_pool.hpp"
#include "train/tree/second_order.hpp"

namespace wendlemoor::second_order_detail {

struct ObliviousResult {
    RegressorObliviousTree tree;
    bool canary_at_root = false;
};

// The oblivious tree over every row of `table`.
ObliviousResult build_oblivious(const TableAccess& table, std::span<const double> gradients,
                                std::span<const double> hessians, const ThreadPool* pool,
                                const SecondOrderOptions& options, const StopSignal* stop);

}  // namespace wendlemoor::second_order_detail
