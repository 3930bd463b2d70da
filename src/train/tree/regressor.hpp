#pragma once
// Single regression trees (cart, randomized, oblivious) under the mean or median criterion:
// the driver, the node builder, the split search and the oblivious level builder.
//
// Floating-point sums whose neutral start is not pinned by the algorithm itself (target sums
// of nodes and partitions, impurity sums, running left totals) start from -0.0, the exact
// identity of IEEE addition: a node whose targets are all -0.0 predicts -0.0. The per-bin
// lists of a histogram start zeroed (+0.0).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "data/table.hpp"
#include "model/model.hpp"
#include "train/learner.hpp"
#include "train/split_candidate.hpp"
#include "train/options.hpp"

namespace wendlemoor {

// Trains one regression tree over every row of `table`. With a pool in `learner` the
// candidate columns of a node (or level) are scored in parallel on it; the tree is the same
// either way.
// `criterion` must be Mean or Median (anything else is a broken invariant).
std::expected<DecisionTreeRegressor, TargetError> train_regression_tree(
    const TableAccess& table, RegressionTreeKind kind, Criterion criterion, const LearnerContext& learner,
    const TreeSettings& options);

// Read-only state of one tree while it grows.
struct RegressionContext {
    const TableAccess& table;
    TreeSettings options;
    std::vector<double> targets;  // one per table row
    LearnerContext learner;
    bool randomized = false;  // kind Randomized: one random threshold per candidate column
    Criterion criterion = Criterion::Mean;
    // Per binned column, asked once per tree.
    std::vector<std::uint8_t> binary_column;
    std::vector<std::uint8_t> canary_column;
    std::size_t max_bins = 0;
};

RegressionContext make_regression_context(const TableAccess& table, std::vector<double> targets,
                                          const TreeSettings& options, const LearnerContext& learner,
                                          bool randomized, Criterion criterion);

// ---------------------------------------------------------------------------------------
// Histograms (mean criterion): counts and target sums of one column over one node's rows.

struct NumericRegressionHistogram {
    std::vector<std::uint64_t> counts;     // max_bins entries, by bin
    std::vector<double> sums;              // max_bins entries
    std::vector<double> sums_of_squares;   // max_bins entries
    std::vector<std::uint16_t> present_bins;  // bins with a non-zero count, ascending
    friend bool operator==(const NumericRegressionHistogram&,
                           const NumericRegressionHistogram&) = default;
};

struct BooleanRegressionHistogram {
    std::uint64_t false_count = 0;
    double false_sum = 0.0;
    double false_sum_of_squares = 0.0;
    std::uint64_t true_count = 0;
    double true_sum = 0.0;
    double true_sum_of_squares = 0.0;
    friend bool operator==(const BooleanRegressionHistogram&,
                           const BooleanRegressionHistogram&) = default;
};

using RegressionHistogram = std::variant<NumericRegressionHistogram, BooleanRegressionHistogram>;
using RegressionHistogramList = std::vector<RegressionHistogram>;  // index = column

RegressionHistogram column_regression_histogram(const RegressionContext& context,
                                                std::size_t column,
                                                std::span<const std::size_t> rows);
RegressionHistogramList build_regression_histograms(const RegressionContext& context,
                                                    std::span<const std::size_t> rows);
// Column by column, parent minus sibling (present bins recomputed from the counts).
RegressionHistogramList subtract_histograms(const RegressionHistogramList& parent,
                                            const RegressionHistogramList& sibling);

// ---------------------------------------------------------------------------------------
// Split search of one node.

// Mean: the best split of `column` from its histogram; other criteria go to the row search.
std::optional<SplitCandidate> regression_feature_split(const RegressionContext& context,
                                                       const RegressionHistogram& histogram,
                                                       std::size_t column,
                                                       std::span<const std::size_t> rows);
// The row-based search (median criterion): every threshold partitions the rows.
// `parent_impurity`, when given, is regression_impurity of `rows` (shared by the columns of
// a node instead of being recomputed per column).
std::optional<SplitCandidate> regression_feature_split_from_rows(
    const RegressionContext& context, std::size_t column, std::span<const std::size_t> rows,
    std::optional<double> parent_impurity = std::nullopt);
// One threshold of the row-based search.
std::optional<SplitCandidate> evaluate_regression_split(std::span<const std::size_t> rows,
                                                        std::size_t column,
                                                        std::uint16_t threshold,
                                                        double parent_impurity,
                                                        const RegressionContext& context);

// Mean: sum of squared deviations from the mean; Median: sum of absolute deviations from
// the median; 0 without rows. Targets in row order. The median's sort asks `stop` (optional)
// between stretches; once it is raised the answer means nothing.
double regression_impurity(std::span<const std::size_t> rows, std::span<const double> targets,
                           Criterion criterion, const StopSignal* stop = nullptr);
// Mean of the two middle sorted targets for an even count; 0 without rows. Asks `stop` as
// regression_impurity does.
double median_of_rows(std::span<const std::size_t> rows, std::span<const double> targets,
                      const StopSignal* stop = nullptr);

// The randomized threshold of a column: one of `bins`, drawn from a stream seeded by the
// column and the node's rows in their current order; none for no bins.
std::optional<std::uint16_t> random_candidate_bin(std::span<const std::uint16_t> bins,
                                                  std::size_t column,
                                                  std::span<const std::size_t> rows);

// Seed of a node's candidate sampling, from its depth and its rows in their current order.
std::uint64_t regression_node_seed(std::uint64_t seed, std::size_t depth,
                                   std::span<const std::size_t> rows);

// Grows the subtree over `rows` (rearranged in place), appending its nodes post-order, and
// returns the index of its root. `inherited` holds the node's histograms when the parent
// passed them down (mean criterion), else none. Runs without recursion, so deep trees
// cannot exhaust the stack.
std::size_t build_regression_node(const RegressionContext& context,
                                  std::vector<RegressorNode>& nodes, std::span<std::size_t> rows,
                                  std::size_t depth,
                                  std::optional<RegressionHistogramList> inherited);

// ---------------------------------------------------------------------------------------
// Oblivious trees.

// One node of the current level: its stretch start..end of the shared row array.
struct RegressionPartition {
    std::optional<double> variance;  // none when empty
    std::size_t start = 0;
    std::size_t end = 0;
    double value = 0.0;
    double sum = -0.0;
    double sum_of_squares = -0.0;
    std::size_t size() const { return end - start; }
};

RegressorObliviousTree build_oblivious_regressor(const RegressionContext& context);

// The best threshold of `column` as the split of a whole level.
std::optional<SplitCandidate> regression_level_split_search(
    const RegressionContext& context, std::span<const std::size_t> rows, std::size_t column,
    std::span<const RegressionPartition> partitions);
// The exact search alone (every distinct bin of the level's rows as a threshold), which the
// level search uses for the median criterion and when the mean per-bin scan finds nothing.
std::optional<SplitCandidate> regression_level_general_search(
    const RegressionContext& context, std::span<const std::size_t> rows, std::size_t column,
    std::span<const RegressionPartition> partitions);
std::optional<SplitCandidate> evaluate_level_threshold_regression(
    std::span<const std::size_t> rows, std::span<const RegressionPartition> partitions,
    std::size_t column, std::uint16_t threshold, const RegressionContext& context);
// The bins of every row of every partition, in partition and row order. Asks `stop`
// (optional) between stretches of rows; once it is raised the bins are partial.
std::vector<std::uint16_t> collect_node_bins(const TableAccess& table,
                                             std::span<const std::size_t> rows,
                                             std::span<const RegressionPartition> partitions,
                                             std::size_t column, const StopSignal* stop = nullptr);

}  // namespace wendlemoor
