/*
 * Grows a tree in which all partitions of a level are cut by the same column and threshold. Each
 * round picks candidate columns, prepares them, scores each over the whole level, then partitions
 * every stretch of rows and replaces the list with the children. A partition is a range of
 * positions in both `row_array` and `ordered`, so the two must be reordered together. When no
 * further level is added, the partitions at hand become the leaves.
 */
#include "train/tree/second_order/oblivious.hpp"

#include <algorithm>
#include <numeric>
#include <optional>
#include <vector>

#include "train/tree/second_order/columns.hpp"
#include "train/tree/second_order/internal.hpp"
#include "train/tree/second_order/level_search.hpp"
#include "train/tree/second_order/partition.hpp"
#include "train/tree/split_search.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor::second_order_detail {

namespace {

// Reads a partition's rows through a tree's prepared columns; ordered[i] holds the
// derivatives of row_array[i].
struct ColumnReader {
    const TreeColumns& columns;
    const std::vector<std::size_t>& row_array;
    const std::vector<Derivative>& ordered;
    std::size_t column;
    template <class F>
    void booleans(const GradientPartition& p, F&& f) const {
        const std::uint8_t* bytes = columns.u8(column);
        for (std::size_t i = p.start; i < p.end; ++i) {
            // The column is indexed by row number, the derivatives by position, because `ordered`
            // moves with the rows and the column does not.
            f(bytes[row_array[i]] != 0, ordered[i].g, ordered[i].h);
        }
    }
    template <class F>
    void bins(const GradientPartition& p, F&& f) const {
        // Any other kind is read as 16-bit, so the caller must keep Table and Boolean columns away
        // from here.
        if (columns.kind(column) == TreeColumns::Kind::U8) {
            const std::uint8_t* bins = columns.u8(column);
            for (std::size_t i = p.start; i < p.end; ++i) {
                f(static_cast<std::uint16_t>(bins[row_array[i]]), ordered[i].g, ordered[i].h);
            }
        } else {
            const std::uint16_t* bins = columns.u16(column);
            for (std::size_t i = p.start; i < p.end; ++i) {
                f(bins[row_array[i]], ordered[i].g, ordered[i].h);
            }
        }
    }
};

}  // namespace

ObliviousResult build_oblivious(const TableAccess& table, std::span<const double> gradients,
                                std::span<const double> hessians, const ThreadPool* pool,
                                const SecondOrderOptions& options, const StopSignal* stop) {
    const std::size_t n_rows = table.n_rows();
    const double l2 = options.l2_regularization;
    const SecondOrderSearch search = search_of(options, RegressionTreeKind::Oblivious);
    std::vector<std::size_t> row_array(n_rows);
    std::iota(row_array.begin(), row_array.end(), std::size_t{0});
    // ordered[i] travels with row_array[i]; columns are prepared as candidates first need them.
    std::vector<Derivative> ordered(n_rows);
    // Rows are still in table order, so position and row number agree at this point only.
    for (std::size_t i = 0; i < n_rows; ++i) ordered[i] = Derivative{gradients[i], hessians[i]};
    TreeColumns columns(table, pool, false);
    // Sums are taken afresh over the stretch in its present order, so a child's must be asked for
    // after its parent has been partitioned.
    auto sums = [&](std::size_t start, std::size_t end) {
        GradientPartition p{start, end, 0.0, 0.0};
        for (std::size_t i = start; i < end; ++i) {
            p.gradient_sum += ordered[i].g;
            p.hessian_sum += ordered[i].h;
        }
        return p;
    };
    std::vector<GradientPartition> partitions{sums(0, n_rows)};
    ObliviousResult result;
    // 2^levels leaves: the training entry refuses deeper oblivious trees, and a direct caller
    // is held to the same bound rather than let the partition list outgrow memory.
    const std::size_t max_levels =
        std::min<std::uint64_t>(options.max_depth, MAX_OBLIVIOUS_LEVELS);
    for (std::size_t level = 0; level < max_levels; ++level) {
        bool splittable = false;
        for (const GradientPartition& p : partitions) {
            // One partition that is large enough keeps the level going, and the small ones are
            // then cut too: with a minimum of 10, sizes 4 and 12 both get split.
            if (p.end - p.start >= options.min_samples_split) {
                splittable = true;
                break;
            }
        }
        if (!splittable || stop_requested(stop)) break;
        std::vector<std::size_t> candidates;
        if (options.max_features) {
            // The level enters the seed, so each level draws its own sample, repeatable for the
            // same options.
            const std::uint64_t seed = rotl64(static_cast<std::uint64_t>(level) * GOLDEN, 11) ^
                                       (options.seed ^ 0x0B11A10CULL);
            candidates = sample_features(table.n_columns(),
                                         static_cast<std::size_t>(*options.max_features), seed);
        } else {
            candidates.resize(table.n_columns());
            std::iota(candidates.begin(), candidates.end(), std::size_t{0});
        }
        // Must precede the search, whose callback asks for each candidate's kind and reads its
        // prepared data.
        columns.prepare_columns(candidates, pool);
        std::optional<SplitCandidate> best =
            best_split_over<SplitCandidate>(candidates, pool, [&](std::size_t column) {
                // Such a column is read through the table itself, with the gradients and hessians
                // in table order rather than `ordered`.
                if (columns.kind(column) == TreeColumns::Kind::Table) {
                    return second_order_level_split_search(table, row_array, gradients,
                                                           hessians, column, partitions, search);
                }
                const ColumnReader reader{columns, row_array, ordered, column};
                const bool binary = columns.kind(column) == TreeColumns::Kind::Boolean;
                // The binary branch returns before using the bin count, so 0 is passed for it.
                return level_split_search(reader, binary, binary ? 0 : table.max_bins(), column,
                                          partitions, search);
            });
        // If this happens at level 0, the tree has no levels and a single leaf holding all rows.
        if (!best || !(best->score > options.min_gain_to_split)) break;
        // A winning canary ends the whole tree, not just one branch, and the canary itself is not
        // recorded as a level.
        if (table.is_canary(best->feature)) {
            if (level == 0) result.canary_at_root = true;
            break;
        }
        std::vector<GradientPartition> next;
        next.reserve(partitions.size() * 2);
        for (const GradientPartition& p : partitions) {
            std::span<std::size_t> rows(row_array.data() + p.start, p.end - p.start);
            std::span<Derivative> moved(ordered.data() + p.start, p.end - p.start);
            const std::size_t k =
                tree_partition(columns, best->feature, best->threshold_bin, rows, moved, pool);
            // Left then right, in partition order, makes a leaf's index its path in binary, first
            // level highest: right, left, right ends at leaf 5. A side without rows (k of 0, say)
            // is kept as an empty partition so that this numbering holds.
            next.push_back(sums(p.start, p.start + k));
            next.push_back(sums(p.start + k, p.end));
        }
        partitions = std::move(next);
        // Taken over the new children, so it is the level's objective after the cut, while
        // best->score is the gain.
        double level_score = 0.0;
        for (const GradientPartition& p : partitions) {
            level_score += second_order_objective(p.gradient_sum, p.hessian_sum, l2);
        }
        result.tree.levels.push_back(
            TreeLevel{best->feature, n_rows, level_score, best->score, best->threshold_bin});
    }
    result.tree.leaf_values = leaf_values_second_order(partitions, l2);
    result.tree.leaf_sample_counts.reserve(partitions.size());
    // Same order as the leaf values, so index i means the same leaf in both lists.
    for (const GradientPartition& p : partitions) {
        result.tree.leaf_sample_counts.push_back(p.end - p.start);
    }
    result.tree.leaf_variances.assign(partitions.size(), std::nullopt);
    return result;
}

}  // namespace wendlemoor::second_order_detail
