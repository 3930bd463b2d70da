#pragma once
// Gradient boosting: an additive model of second-order regression trees for binary
// classification (logistic loss) or regression (squared error), with gradient-based
// one-side sampling and an early stop when a round's tree would open on a canary column.
// Unlike forests, boosting keeps the canary columns.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "data/table.hpp"
#include "support/thread_pool.hpp"
#include "model/model.hpp"
#include "train/learner.hpp"
#include "train/options.hpp"

namespace wendlemoor {

// `options` as given by the caller (boosting applies its own defaults); `criterion` is the
// one the entry resolved (SecondOrder). Rounds run in order; with a pool in `learner` each
// round's per-row work and its tree's candidate columns are spread over it. Every round's
// tree keeps the model's boundaries.
std::expected<GradientBoostedTrees, BoostingError> train_boosted(const TableAccess& table,
                                                                 const TrainingOptions& options,
                                                                 Criterion criterion,
                                                                 const LearnerContext& learner);

struct BinaryLabels {
    std::vector<double> labels;   // the two distinct targets, ascending by total order
    std::vector<double> encoded;  // 0.0 for labels[0], 1.0 for labels[1], per row
};

// The targets must be finite (NonFiniteTarget for the first that is not) and take exactly two
// distinct values (UnsupportedClassCount with the number found).
std::expected<BinaryLabels, BoostingError> binary_class_labels(const TableAccess& table);

// 0.0 when the row's target equals labels[0] bit for bit, else 1.0.
std::vector<double> encode_binary_targets(const TableAccess& table, std::span<const double> labels);

// (row, |gradients[row]|) for every entry of rows, in order.
std::vector<std::pair<std::size_t, double>> gradient_magnitudes(std::span<const std::size_t> rows,
                                                                std::span<const double> gradients);

// The entries of `rows` ordered by |gradients[row]| descending in the total order, equal
// magnitudes by row ascending: the order of gradient_magnitudes sorted that way. A radix sort
// (on `pool` when given and the list is long), so a round never pays for a comparison sort of
// every row.
std::vector<std::size_t> gradient_magnitude_order(std::span<const std::size_t> rows,
                                                 std::span<const double> gradients,
                                                 const ThreadPool* pool = nullptr);

// The rows one round trains on, with their (possibly scaled) derivatives: the largest
// gradients first, then a scaled random share of the others.
struct GradientSample {
    std::vector<std::size_t> rows;
    std::vector<double> gradients;
    std::vector<double> hessians;
};
GradientSample gradient_one_side_sample(std::span<const std::size_t> round_rows,
                                        std::span<const double> gradients,
                                        std::span<const double> hessians, double top,
                                        double other, std::uint64_t round_seed,
                                        const ThreadPool* pool = nullptr);

}  // namespace wendlemoor
