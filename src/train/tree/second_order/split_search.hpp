#pragma once
// The second-order learner's histograms and split search (exposed for tests), with the
// objective it scores by and the Newton step its leaves take.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/table.hpp"
#include "model/model.hpp"
#include "train/split_candidate.hpp"

namespace wendlemoor {

// 0.5 * G^2 / (H + lambda), and 0 when H + lambda <= 0.
inline double second_order_objective(double g, double h, double l2) {
    const double denominator = h + l2;
    if (!(denominator > 0.0)) return 0.0;
    return 0.5 * (g * g) / denominator;
}

// -G / (H + lambda), and 0 when H + lambda <= 0.
inline double newton_step(double g, double h, double l2) {
    const double denominator = h + l2;
    if (!(denominator > 0.0)) return 0.0;
    return -g / denominator;
}

// Statistics of one column over the rows of one node.
struct GradientHistogram {
    bool boolean = false;
    // Numeric: max_bins entries each, indexed by bin; present_bins ascending.
    std::vector<std::uint64_t> counts;
    std::vector<double> gradient_sums;
    std::vector<double> hessian_sums;
    std::vector<std::uint16_t> present_bins;
    // Boolean.
    std::uint64_t false_count = 0;
    double false_gradient_sum = 0.0;
    double false_hessian_sum = 0.0;
    std::uint64_t true_count = 0;
    double true_gradient_sum = 0.0;
    double true_hessian_sum = 0.0;
};

// One node of the current level of an oblivious tree: rows start..end-1 of the row array.
struct GradientPartition {
    std::size_t start = 0;
    std::size_t end = 0;
    double gradient_sum = 0.0;
    double hessian_sum = 0.0;
};

// What the split searches read: the regularisation settings and min_samples_leaf.
struct SecondOrderSearch {
    std::uint64_t min_samples_leaf = 1;
    double l2_regularization = 1.0;
    double min_sum_hessian_in_leaf = 0.001;
    double min_gain_to_split = 0.0;
    RegressionTreeKind kind = RegressionTreeKind::Cart;
};

GradientHistogram column_gradient_histogram(const TableAccess& table, std::size_t column,
                                            std::span<const double> gradients,
                                            std::span<const double> hessians,
                                            std::span<const std::size_t> rows);
// One histogram per column 0..n_columns-1.
std::vector<GradientHistogram> column_gradient_histograms(const TableAccess& table,
                                                          std::span<const double> gradients,
                                                          std::span<const double> hessians,
                                                          std::span<const std::size_t> rows);
// parent - sibling, column by column (in place on `parent`).
void subtract_histograms(std::vector<GradientHistogram>& parent,
                         const std::vector<GradientHistogram>& sibling);

// The best split of one column for a node; rows in their current order (randomized seed).
std::optional<SplitCandidate> best_second_order_split(const SecondOrderSearch& search,
                                                      const GradientHistogram& histogram,
                                                      std::size_t column,
                                                      std::span<const std::size_t> rows);

// The score of one column as the split of a whole oblivious level.
std::optional<SplitCandidate> second_order_level_split_search(
    const TableAccess& table, std::span<const std::size_t> row_array,
    std::span<const double> gradients, std::span<const double> hessians, std::size_t column,
    std::span<const GradientPartition> partitions, const SecondOrderSearch& search);

// Per final partition, the Newton step.
std::vector<double> leaf_values_second_order(std::span<const GradientPartition> partitions,
                                             double l2_regularization);

}  // namespace wendlemoor
