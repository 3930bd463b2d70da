#pragma once
// Internal to the second-order learner: a node's histograms, summed bin by bin over its rows
// from the tree's columns (or, in row mode, from its row copy: row_reads.hpp).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "support/stop.hpp"
#include "support/thread_pool.hpp"
#include "train/tree/second_order/columns.hpp"
#include "train/tree/second_order/internal.hpp"
#include "train/tree/second_order/split_search.hpp"

namespace wendlemoor::second_order_detail {

// One bin's running sums, kept together so that a row touches one cache line.
struct BinSums {
    double g = 0.0;
    double h = 0.0;
    std::uint64_t count = 0;
};

// The histogram of a numeric column from its m bins' sums. Defined out of line: it runs once
// per column, and inlined into the row-wise groups it would change how their loops compile.
GradientHistogram numeric_histogram(const BinSums* sums, std::size_t m);

// One histogram per column in `wanted` (ascending, distinct), the others left empty;
// ordered[i] holds the derivatives of rows[i].
// Each column is prepared (when it is not yet) in the same task that first reads it, while
// its fresh copy is still in cache.
// `all_rows`: rows are every row of the table in order (the root), so a column prepared here
// sums its histogram while it is copied.
// `beside` (only with a pool): a task run on the pool alongside the histograms.
// `stop` (optional) is asked inside the passes over the row-major copy; once it is raised the
// histograms have their shapes but mean nothing.
std::vector<GradientHistogram> tree_histograms(TreeColumns& columns,
                                               std::span<const double> gradients,
                                               std::span<const double> hessians,
                                               std::span<const std::size_t> rows,
                                               std::span<const Derivative> ordered,
                                               const ThreadPool* pool, bool all_rows,
                                               std::span<const std::size_t> wanted,
                                               const std::function<void()>* beside = nullptr,
                                               const StopSignal* stop = nullptr);

// parent - sibling for one column, in place on `parent`.
void subtract_one(GradientHistogram& parent, const GradientHistogram& sibling);

}  // namespace wendlemoor::second_order_detail
