#pragma once
// The second-order tree learner behind gradient boosting: it grows a regression tree from
// per-row gradients and hessians (not targets), with Newton-step leaves -G/(H + lambda), and
// reports whether the best root split (or first level) fell on a canary column. Its parts live
// in second_order/; the three headers included below are the ones used outside it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "data/table.hpp"
#include "model/model.hpp"
#include "train/learner.hpp"
#include "train/options.hpp"
#include "train/tree/second_order/row_bin_matrix.hpp"
#include "train/tree/second_order/scratch.hpp"
#include "train/tree/second_order/split_search.hpp"

namespace wendlemoor {

// A TreeSettings (the first five fields, stored in the tree) followed by the three
// regularisation settings, which are not stored.
struct SecondOrderOptions {
    std::optional<std::uint64_t> max_features;
    std::uint64_t max_depth = DEFAULT_MAX_DEPTH;
    std::uint64_t min_samples_split = DEFAULT_MIN_SAMPLES_SPLIT;
    std::uint64_t min_samples_leaf = DEFAULT_MIN_SAMPLES_LEAF;
    std::uint64_t seed = 0;
    double l2_regularization = 1.0;
    double min_sum_hessian_in_leaf = 0.001;
    double min_gain_to_split = 0.0;

    TreeSettings settings() const {
        return TreeSettings{max_features, max_depth, min_samples_split, min_samples_leaf, seed};
    }
};

struct SecondOrderTreeFit {
    DecisionTreeRegressor tree;
    bool canary_at_root = false;
};

// Row r of `table` owns gradients[r] and hessians[r]. With a pool in `learner` the candidate
// columns of a node or level are scored on it (same tree either way). `row_bins`, when given,
// is another way to read the same bins (the tree is the same either way). `scratch`, when
// given, is where the tree's working memory comes from (not used by two trees at once).
std::expected<SecondOrderTreeFit, SecondOrderTreeError> train_second_order_tree(
    const TableAccess& table, std::span<const double> gradients, std::span<const double> hessians,
    RegressionTreeKind kind, const LearnerContext& learner, const SecondOrderOptions& options,
    RowBinSource row_bins = {}, TreeScratch* scratch = nullptr);

}  // namespace wendlemoor
