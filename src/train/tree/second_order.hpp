#pragma once
// The second-order tree learner behind gradient boosting: it grows a regression tree from
// per-row gradients and hessians (not targets), with Newton-step leaves -G/(H + lambda), and
// reports whether the best root split (or first level) fell on a canary column.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "data/table.hpp"
#include "model/model.hpp"
#include "train/split_candidate.hpp"
#include "train/learner.hpp"
#include "train/options.hpp"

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

// Every column's bins of a table with one row's bins side by side (Boolean columns as 0/1),
// for trees that read whole rows: a row at a scattered position is then one cache line rather
// than one per column. Built once per boosting run and read by every round's tree.
class RowBinMatrix {
public:
    // None when some column's bins do not fit a byte (or lie beyond the table's bin count), or
    // when the copy would take more than a small share of the machine's memory.
    static std::optional<RowBinMatrix> build(const TableAccess& table, const ThreadPool* pool);

    // Moves keep the buffer, and with it the alignment of the rows; copies would not.
    RowBinMatrix(RowBinMatrix&&) = default;
    RowBinMatrix& operator=(RowBinMatrix&&) = default;
    RowBinMatrix(const RowBinMatrix&) = delete;
    RowBinMatrix& operator=(const RowBinMatrix&) = delete;

    std::size_t n_rows() const { return n_rows_; }
    std::size_t n_columns() const { return n_columns_; }
    // Bytes from one row's bins to the next row's.
    std::size_t stride() const { return stride_; }
    const std::uint8_t* row(std::size_t r) const { return bytes_.data() + offset_ + r * stride_; }

private:
    RowBinMatrix() = default;

    std::size_t n_rows_ = 0;
    std::size_t n_columns_ = 0;
    std::size_t stride_ = 0;
    // Rows start at a cache-line boundary, offset_ bytes into bytes_.
    std::size_t offset_ = 0;
    std::vector<std::uint8_t> bytes_;
};

// A tree's rows in a RowBinMatrix: row i of the tree's table is row rows[i] of the matrix,
// whose table the tree's reads through a row-subset view.
struct RowBinSource {
    const RowBinMatrix* matrix = nullptr;
    std::span<const std::size_t> rows;
};

// Memory that trees grow in, kept from one tree to the next (a boosting run grows its trees
// one after another): each tree then finds its row lists and row copies' pages already
// mapped instead of faulting in and zeroing fresh ones. Contents are whatever the previous
// tree left; every user writes before it reads.
class TreeScratch {
public:
    enum Slot : std::size_t {
        RowList,
        Derivatives,
        RowCopy,
        PackedCopy,
        MovedRows,
        MovedDerivatives,
        MoveSources,
        Sides,
        SLOTS
    };
    // Room for n values of the trivially copyable T in `slot`, on a cache-line boundary; it
    // stays valid until the slot is taken again.
    template <class T>
    T* take(Slot slot, std::size_t n) {
        return reinterpret_cast<T*>(bytes(slot, n, sizeof(T)));
    }

private:
    std::uint8_t* bytes(Slot slot, std::size_t n, std::size_t size);

    std::unique_ptr<std::uint8_t[]> owned_[SLOTS];
    std::size_t capacity_[SLOTS] = {};
};

// Row r of `table` owns gradients[r] and hessians[r]. With a pool in `learner` the candidate
// columns of a node or level are scored on it (same tree either way). `row_bins`, when given,
// is another way to read the same bins (the tree is the same either way). `scratch`, when
// given, is where the tree's working memory comes from (not used by two trees at once).
std::expected<SecondOrderTreeFit, SecondOrderTreeError> train_second_order_tree(
    const TableAccess& table, std::span<const double> gradients, std::span<const double> hessians,
    RegressionTreeKind kind, const LearnerContext& learner, const SecondOrderOptions& options,
    RowBinSource row_bins = {}, TreeScratch* scratch = nullptr);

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

// ---------------------------------------------------------------------------------------
// Split search (exposed for tests).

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
