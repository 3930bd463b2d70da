#pragma once
// Internal to the second-order learner: a node's histograms read row by row from the
// row-major copy of the tree's rows (RowBinMatrix), a few columns at a time.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "support/stop.hpp"
#include "support/thread_pool.hpp"
#include "train/tree/second_order/columns.hpp"
#include "train/tree/second_order/internal.hpp"
#include "train/tree/second_order/split_search.hpp"

namespace wendlemoor::second_order_detail {

// The histograms of the columns `wanted` over `rows` from the row-major copy, which the root
// (`all_rows`) makes first. On a pool the columns are split into groups, one task each;
// `beside`, when given, runs as one more task beside the groups (after the copy, which
// takes the whole pool). The passes over rows ask `stop` (optional) between stretches; once it
// is raised the histograms have their shapes but mean nothing.
void row_histograms(TreeColumns& columns, std::span<const std::size_t> rows,
                    std::span<const Derivative> ordered, const ThreadPool* pool, bool all_rows,
                    std::span<const std::size_t> wanted, std::vector<GradientHistogram>& out,
                    const std::function<void()>* beside, const StopSignal* stop = nullptr);

}  // namespace wendlemoor::second_order_detail
