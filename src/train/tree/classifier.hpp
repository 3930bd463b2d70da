#pragma once
// Classification trees: the driver that turns a table into a DecisionTreeClassifier, the
// rules its builders share (class counting, impurity, majority, stop rules, node seeds) and
// the three builders: binary nodes (cart, randomized), multiway nodes (id3, c45) and
// oblivious levels.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "data/table.hpp"
#include "model/model.hpp"
#include "train/learner.hpp"
#include "train/split_candidate.hpp"
#include "train/options.hpp"

namespace wendlemoor {

// Trains one classification tree on every row of `table`. Fails only on the targets
// (no rows, or a NaN/infinite target).
std::expected<DecisionTreeClassifier, TargetError> train_classifier_tree(
    const TableAccess& table, TreeType tree_type, Criterion criterion, const LearnerContext& learner,
    const TreeSettings& options);

// The class indices of a table's rows when the caller knows them already (an ensemble
// member's, taken from the ensemble's own): `labels` ascending by total order, each the
// label of some row, and of_row[r] the index into `labels` of row r's label; byte_of_row
// the same as bytes when every index fits one (else empty). The caller has checked the
// targets.
struct KnownClasses {
    std::vector<double> labels;
    std::vector<std::uint32_t> of_row;
    std::vector<std::uint8_t> byte_of_row;
    // Scratch for the tree's row list; only its capacity matters.
    std::vector<std::size_t> rows;
};

// train_classifier_tree with the class indices given instead of derived from the targets
// (which are not read): the same tree as from those targets. The vectors of `classes`
// come back (labels moved out, the rest with unspecified contents), so that a caller
// training tree after tree reuses their memory instead of faulting in fresh pages.
DecisionTreeClassifier train_classifier_tree(const TableAccess& table, TreeType tree_type,
                                             Criterion criterion, const LearnerContext& learner,
                                             const TreeSettings& options, KnownClasses& classes);

// Read-only state of one tree while it grows.
struct ClassifierContext {
    explicit ClassifierContext(const TableAccess& t) : table(t) {}
    const TableAccess& table;
    TreeSettings options;
    std::vector<std::uint32_t> class_of_row;  // class index of every table row
    // class_of_row as bytes when every class index fits one (else empty): the counting
    // loops read it, a quarter of the cache footprint.
    std::vector<std::uint8_t> class_byte;
    std::vector<double> class_labels;
    std::size_t n_classes = 0;
    LearnerContext learner;
    TreeType tree_type = TreeType::Cart;
    Criterion criterion = Criterion::Gini;
    // Per binned column, asked once per tree.
    std::vector<std::uint8_t> binary_column;
    std::vector<std::uint8_t> canary_column;
    std::size_t max_bins = 0;
    // Binary trees carry per-node class histograms of every column (columns x max_bins x
    // classes counts) only while one list stays within this many counts; beyond it (many
    // classes, many columns) each candidate column is counted from the node's rows when it
    // is scored. Both give the same counts, so the same tree.
    std::size_t histogram_cell_budget = std::size_t{1} << 22;
};

// The context of a tree over every row of `table`: targets checked, labels and class
// indices derived, column facts cached.
std::expected<ClassifierContext, TargetError> make_classifier_context(
    const TableAccess& table, TreeType tree_type, Criterion criterion, const LearnerContext& learner,
    const TreeSettings& options);
// The same context from known class indices (targets not read).
ClassifierContext make_classifier_context(const TableAccess& table, TreeType tree_type,
                                          Criterion criterion, const LearnerContext& learner,
                                          const TreeSettings& options, KnownClasses classes);

// Distinct targets ascending by total order (bit-pattern identity: -0.0 and 0.0 differ).
std::vector<double> sorted_class_labels(std::span<const double> targets);

// Rows per class. Asks `stop` (optional) between stretches of rows; once it is raised the
// counts mean nothing.
std::vector<std::uint64_t> class_counts(std::span<const std::size_t> rows,
                                        std::span<const std::uint32_t> class_of_row,
                                        std::size_t n_classes, const StopSignal* stop = nullptr);

// Gini: 1 - sum p^2; Entropy: -sum p log2 p over non-zero counts; sums in class order
// from -0.0. Any other criterion panics.
double class_impurity(std::span<const std::uint64_t> counts, double total, Criterion criterion);

// Index of the largest count, the lower index winning ties; 0 for an empty list.
std::size_t majority_class(std::span<const std::uint64_t> counts);

// Seed of a node's candidate sampling, mixing its depth and its rows in their current order.
std::uint64_t classifier_node_seed(std::uint64_t seed, std::size_t depth,
                                   std::span<const std::size_t> rows);
// Seed of an oblivious level's candidate sampling.
std::uint64_t classifier_level_seed(std::uint64_t seed, std::size_t level);

// The candidate columns of a node or level: all of them in order, or sampled.
std::vector<std::size_t> candidate_columns(std::size_t n_columns,
                                           const std::optional<std::uint64_t>& max_features,
                                           std::uint64_t seed);

// Builders (exposed for tests). Each appends its nodes post-order and returns the index of
// the node it built; `rows` is rearranged in place.
std::size_t build_binary_tree(const ClassifierContext& context, std::vector<ClassifierNode>& nodes,
                              std::span<std::size_t> rows);
std::size_t build_multiway_node(const ClassifierContext& context,
                                std::vector<ClassifierNode>& nodes, std::span<std::size_t> rows,
                                std::size_t depth);
ClassifierObliviousTree build_oblivious_classifier(const ClassifierContext& context);

// After a binary split the child with fewer rows gets freshly counted histograms (the left
// child when both sides are equal) and the other child the parent's minus those.
enum class ChildSide : std::uint8_t { Left, Right };
inline ChildSide fresh_histogram_child(std::size_t left_rows, std::size_t right_rows) {
    return right_rows < left_rows ? ChildSide::Right : ChildSide::Left;
}

// The best multiway split of one column over a node's rows.
struct MultiwayCandidate {
    std::vector<std::uint16_t> branch_bins;  // ascending
    std::uint64_t feature = 0;
    double score = 0.0;
};
std::optional<MultiwayCandidate> evaluate_multiway_split(const ClassifierContext& context,
                                                         std::size_t column,
                                                         std::span<const std::size_t> rows,
                                                         bool is_c45);

// One node of the current depth of an oblivious tree: its stretch of the shared row list.
struct LevelPartition {
    std::vector<std::uint64_t> class_counts;
    std::size_t start = 0;
    std::size_t end = 0;
    std::uint64_t class_index = 0;
};
std::optional<SplitCandidate> evaluate_oblivious_level(const ClassifierContext& context,
                                                       std::span<const std::size_t> rows,
                                                       std::size_t column,
                                                       std::span<const LevelPartition> partitions);

}  // namespace wendlemoor
