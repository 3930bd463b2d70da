// The second-order learner's entry: checks its inputs and derivatives, then grows a node tree
// or an oblivious tree.
#include "train/tree/second_order.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <utility>

#include "support/thread_pool.hpp"
#include "train/tree/second_order/columns.hpp"
#include "train/tree/second_order/internal.hpp"
#include "train/tree/second_order/node_builder.hpp"
#include "train/tree/second_order/oblivious.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {

using namespace second_order_detail;

namespace {

bool finite_non_negative(double v) { return std::isfinite(v) && !(v < 0.0); }

// The first row whose gradient is not finite and the first whose hessian is not finite or
// is negative (n when there is none), in stretches on the pool; `pairs`, when given,
// receives every row's derivatives in the same pass.
std::pair<std::size_t, std::size_t> check_derivatives(const ThreadPool* pool,
                                                      std::span<const double> gradients,
                                                      std::span<const double> hessians,
                                                      Derivative* pairs) {
    using Firsts = std::pair<std::size_t, std::size_t>;
    const std::size_t n = gradients.size();
    const std::vector<Firsts> found =
        stretch_results<Firsts>(pool, n, [&](std::size_t begin, std::size_t end) {
            const double* g = gradients.data();
            const double* h = hessians.data();
            if (pairs != nullptr) {
                for (std::size_t i = begin; i < end; ++i) pairs[i] = Derivative{g[i], h[i]};
            }
            Firsts first{n, n};
            for (std::size_t i = begin; i < end; ++i) {
                if (first.first == n && !std::isfinite(g[i])) first.first = i;
                if (first.second == n && (!std::isfinite(h[i]) || h[i] < 0.0)) first.second = i;
            }
            return first;
        });
    Firsts first{n, n};
    for (const Firsts& f : found) {
        first.first = std::min(first.first, f.first);
        first.second = std::min(first.second, f.second);
    }
    return first;
}

}  // namespace

std::expected<SecondOrderTreeFit, SecondOrderTreeError> train_second_order_tree(
    const TableAccess& table, std::span<const double> gradients, std::span<const double> hessians,
    RegressionTreeKind kind, const LearnerContext& learner, const SecondOrderOptions& options,
    RowBinSource row_bins, TreeScratch* scratch) {
    using E = SecondOrderTreeError;
    const std::size_t n_rows = table.n_rows();
    if (n_rows == 0) return std::unexpected(E{E::EmptyTable{}});
    if (gradients.size() != n_rows) {
        return std::unexpected(E{E::GradientLengthMismatch{n_rows, gradients.size()}});
    }
    if (hessians.size() != n_rows) {
        return std::unexpected(E{E::HessianLengthMismatch{n_rows, hessians.size()}});
    }
    if (!finite_non_negative(options.l2_regularization)) {
        return std::unexpected(E{E::InvalidL2Regularization{options.l2_regularization}});
    }
    if (!finite_non_negative(options.min_sum_hessian_in_leaf)) {
        return std::unexpected(E{E::InvalidMinSumHessianInLeaf{options.min_sum_hessian_in_leaf}});
    }
    if (!finite_non_negative(options.min_gain_to_split)) {
        return std::unexpected(E{E::InvalidMinGainToSplit{options.min_gain_to_split}});
    }
    TreeScratch own;
    TreeScratch& memory = scratch != nullptr ? *scratch : own;
    // Node trees read each row's derivatives as a pair, copied in the pass that checks them.
    Derivative* pairs = kind == RegressionTreeKind::Oblivious
                            ? nullptr
                            : memory.take<Derivative>(TreeScratch::Derivatives, n_rows);
    const auto [bad_gradient, r] = check_derivatives(learner.pool, gradients, hessians, pairs);
    if (bad_gradient < n_rows) {
        return std::unexpected(E{E::NonFiniteGradient{bad_gradient, gradients[bad_gradient]}});
    }
    if (r < n_rows) {
        if (!std::isfinite(hessians[r])) return std::unexpected(E{E::NonFiniteHessian{r, hessians[r]}});
        return std::unexpected(E{E::NegativeHessian{r, hessians[r]}});
    }

    SecondOrderTreeFit fit;
    DecisionTreeRegressor& tree = fit.tree;
    const ThreadPool* pool = learner.pool;
    auto grow = [&] {
        if (kind == RegressionTreeKind::Oblivious) {
            ObliviousResult oblivious = build_oblivious(table, gradients, hessians, pool, options, learner.stop);
            tree.tree = std::move(oblivious.tree);
            fit.canary_at_root = oblivious.canary_at_root;
            return;
        }
        const std::span<std::size_t> rows(memory.take<std::size_t>(TreeScratch::RowList, n_rows), n_rows);
        for_row_stretches(pool, n_rows, [&](std::size_t begin, std::size_t end) {
            std::iota(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                      rows.begin() + static_cast<std::ptrdiff_t>(end), begin);
        });
        // Columns are prepared by the first histograms (every column at the root), or the
        // root copies its rows out of the row-major source.
        TreeColumns columns(table, pool, false);
        if (row_bins.matrix != nullptr) columns.read_rows_from(row_bins, memory);
        NodeTreeResult grown = grow_node_tree(columns, gradients, hessians, kind, pool, options,
                                              memory, learner.stop, rows, pairs);
        tree.tree = std::move(grown.tree);
        fit.canary_at_root = grown.canary_at_root;
    };
    if (learner.bin_boundaries != nullptr) {
        grow();
        tree.bin_boundaries = *learner.bin_boundaries;
    } else if (pool != nullptr) {
        // The boundaries are only stored with the tree, never read while it grows: on a pool
        // the two run side by side (each a pool task that may fan out further).
        pool->parallel_for(2, [&](std::size_t task) {
            if (task == 0) {
                grow();
            } else {
                tree.bin_boundaries = numeric_bin_boundaries(table, pool, learner.stop);
            }
        });
    } else {
        grow();
        tree.bin_boundaries = numeric_bin_boundaries(table, nullptr, learner.stop);
    }
    tree.options = options.settings();
    tree.num_features = table.n_features();
    tree.canaries = table.canaries();
    tree.tree_type = kind;
    tree.criterion = Criterion::Mean;
    return fit;
}

}  // namespace wendlemoor
