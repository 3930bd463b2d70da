#pragma once
// Internal to the second-order learner: node trees, grown from the root down, the two subtrees
// of a large node side by side on the pool.
#include <cstddef>
#include <span>

#include "model/model.hpp"
#include "support/stop.hpp"
#include "support/thread_pool.hpp"
#include "train/tree/second_order.hpp"
#include "train/tree/second_order/columns.hpp"
#include "train/tree/second_order/internal.hpp"

namespace wendlemoor::second_order_detail {

struct NodeTreeResult {
    RegressorNodeTree tree;
    bool canary_at_root = false;
};

// The node tree over `rows` (0..n-1 of the columns' table), pairs[i] holding the derivatives
// of rows[i]; both are reordered as the rows are partitioned. `scratch` gives the second row
// list of large nodes on the pool.
NodeTreeResult grow_node_tree(TreeColumns& columns, std::span<const double> gradients,
                              std::span<const double> hessians, RegressionTreeKind kind,
                              const ThreadPool* pool, const SecondOrderOptions& options,
                              TreeScratch& scratch, const StopSignal* stop,
                              std::span<std::size_t> rows, Derivative* pairs);

}  // namespace wendlemoor::second_order_detail
