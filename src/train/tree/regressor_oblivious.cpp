// Oblivious regression trees: one (column, threshold) split shared by every node of a level.
#include <algorithm>
#include <cmath>
#include <numeric>

#include "support/panic.hpp"
#include "support/total_order.hpp"
#include "train/stop_passes.hpp"
#include "train/tree/regressor.hpp"
#include "train/tree/regressor_internal.hpp"
#include "train/tree/split_search.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {

using namespace regression_detail;

namespace {

// Grows a regression tree level by level, where one column and threshold split each node of a
// level at once. The nodes are partitions, adjacent stretches of one row array. Each round scores
// the candidate columns against the current partitions, then rearranges the rows inside each
// stretch and replaces each partition with its left and right child. Under the mean criterion a
// column is first scored from sums; the slower search over the separated target values follows
// when that finds nothing, and serves the median directly. Scoring only reads the rows and
// partitions, so both must stay unchanged until the winner of the level is known.
std::span<const std::size_t> rows_of(std::span<const std::size_t> rows, const RegressionPartition& p) {
    return rows.subspan(p.start, p.end - p.start);
}

// A partition over start..end of `rows` with its sums, value and variance; an empty one
// takes `empty_value` and no variance.
RegressionPartition make_partition(const RegressionContext& context, std::span<const std::size_t> rows,
                                   std::size_t start, std::size_t end, double empty_value) {
    RegressionPartition p;
    p.start = start;
    p.end = end;
    const double* y = context.targets.data();
    // The sums run in the current row order, and floating-point addition depends on order, so a
    // rearranged stretch can give slightly different last bits.
    for (std::size_t i = start; i < end; ++i) {
        const double t = y[rows[i]];
        p.sum += t;
        p.sum_of_squares += t * t;
    }
    const std::size_t n = end - start;
    if (n == 0) {
        // The caller passes the parent's value here, so a leaf that no training row reaches still
        // predicts what its nearest non-empty ancestor did.
        p.value = empty_value;
        return p;
    }
    const double count = static_cast<double>(n);
    const double mean = p.sum / count;
    p.value = context.criterion == Criterion::Mean
                  ? mean
                  : median_of_rows(rows.subspan(start, n), context.targets, context.learner.stop);
    // Population variance around the mean, also under the median criterion. Targets 1 and 3 give
    // 10 / 2 - 2 * 2 = 1.
    p.variance = p.sum_of_squares / count - mean * mean;
    return p;
}

// Mixes only the tree's seed and the level, not the rows as regression_node_seed does, because one
// candidate sample serves all partitions of the level. At level 0 the product is 0, so just the
// seed and the constant remain.
std::uint64_t regression_level_seed(std::uint64_t seed, std::size_t level) {
    return rotl64(static_cast<std::uint64_t>(level) * 0x9E3779B97F4A7C15ULL, 11) ^ (seed ^ 0x0B11A10CULL);
}

// Impurities of every partition (which do not depend on the column), in partition order.
std::vector<double> partition_impurities(const RegressionContext& context, std::span<const std::size_t> rows,
                                         std::span<const RegressionPartition> partitions) {
    std::vector<double> out(partitions.size());
    std::vector<double> values, scratch;
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        gather_row_targets(rows_of(rows, partitions[i]), context.targets, values);
        // The slot order must follow the partitions, since the general searches pair out[i] with
        // partitions[i].
        out[i] = impurity_of_values(values, context.criterion, scratch, context.learner.stop);
    }
    return out;
}

// Mean criterion, boolean column: left sums per partition, right = the partition minus left.
std::optional<SplitCandidate> boolean_level_sums(const RegressionContext& context,
                                                 std::span<const std::size_t> rows, std::size_t column,
                                                 std::span<const RegressionPartition> partitions) {
    const std::uint64_t min_leaf = context.options.min_samples_leaf;
    const double* y = context.targets.data();
    double total = 0.0;
    bool any = false;
    for (const RegressionPartition& p : partitions) {
        const auto part_rows = rows_of(rows, p);
        std::uint64_t n_left = 0;
        double sl = -0.0, ql = -0.0;
        for_each_boolean_asking(context.table, column, part_rows, context.learner.stop, [&](std::size_t i, bool value) {
            // False rows form the left side and are the only ones summed; the true side comes from
            // the partition's totals below, which saves a second accumulation.
            if (value) return;
            const double t = y[part_rows[i]];
            n_left += 1;
            sl += t;
            ql += t * t;
        });
        const std::uint64_t size = p.size();
        const std::uint64_t n_right = size - n_left;
        // A partition with a side below the minimum adds nothing to the score, but it does not
        // veto the split: if the column wins, build_oblivious_regressor divides this partition
        // too.
        if (n_left < min_leaf || n_right < min_leaf) continue;
        const double sr = p.sum - sl, qr = p.sum_of_squares - ql;
        // The gain is the partition's squared error minus that of its two sides. With targets 1, 1
        // on false and 5, 5 on true, the partition has sum 12 and squares 52, so 52 - 144 / 4 =
        // 16; both sides have error 0 and the gain is 16.
        total += sse(size, p.sum, p.sum_of_squares) - (sse(n_left, sl, ql) + sse(n_right, sr, qr));
        any = true;
    }
    // The stop is asked after the passes because an interrupted one leaves partial left sums,
    // which would make the subtracted right sums wrong as well. A NaN total fails the comparison
    // and gives none.
    if (any && total > 0.0 && !stop_raised(context.learner.stop)) return SplitCandidate{column, total, 0};
    return std::nullopt;
}

// General evaluation of a boolean column: every partition split by its rows.
std::optional<SplitCandidate> boolean_level_general(const RegressionContext& context,
                                                    std::span<const std::size_t> rows, std::size_t column,
                                                    std::span<const RegressionPartition> partitions) {
    const std::uint64_t min_leaf = context.options.min_samples_leaf;
    const std::vector<double> impurities = partition_impurities(context, rows, partitions);
    std::vector<double> values, left, right, scratch;
    double total = 0.0;
    for (std::size_t i = 0; i < partitions.size(); ++i) {
        const auto part_rows = rows_of(rows, partitions[i]);
        gather_row_targets(part_rows, context.targets, values);
        left.clear();
        right.clear();
        // The index k is a position within part_rows, not a table row, so it reads the matching
        // entry of values, which was gathered in the same order.
        for_each_boolean_asking(context.table, column, part_rows, context.learner.stop,
                                [&](std::size_t k, bool value) { (value ? right : left).push_back(values[k]); });
        if (left.size() < min_leaf || right.size() < min_leaf) continue;
        // The grouping is the same as in numeric_level_general and
        // evaluate_level_threshold_regression. Regrouping the terms may change the rounding of the
        // score, and with it which of two nearly equal candidates wins.
        total = (total + impurities[i]) -
                (impurity_of_values(left, context.criterion, scratch, context.learner.stop) +
                 impurity_of_values(right, context.criterion, scratch, context.learner.stop));
    }
    // The stop is not asked here: a total computed while it was raised can still be returned, and
    // the level loop discards it by asking the stop after the search.
    if (total > 0.0) return SplitCandidate{column, total, 0};
    return std::nullopt;
}

// Mean criterion, numeric column: every threshold of every partition scored in one pass over
// the partition's rows. None when a bin is out of range, when no partition has two present
// bins, or when no threshold scores above 0.
std::optional<SplitCandidate> numeric_level_per_bin(const RegressionContext& context,
                                                    std::span<const std::size_t> rows, std::size_t column,
                                                    std::span<const RegressionPartition> partitions) {
    const std::size_t m = context.max_bins;
    const std::uint64_t min_leaf = context.options.min_samples_leaf;
    const double* y = context.targets.data();
    // Scores accumulate over all partitions, while counts, sums and squares describe one partition
    // at a time. A bin that gets no contribution stays at 0 and so cannot be a positive best.
    std::vector<double> scores(m, 0.0);
    std::vector<std::uint64_t> counts(m, 0);
    std::vector<double> sums(m, -0.0), squares(m, -0.0);
    std::vector<std::uint16_t> present;
    bool usable = false;
    for (const RegressionPartition& p : partitions) {
        const auto part_rows = rows_of(rows, p);
        if (part_rows.empty()) continue;
        present.clear();
        bool out_of_range = false;
        auto add = [&](std::size_t i, std::uint16_t bin) {
            if (out_of_range) return;
            // The bin indexes arrays of m entries, so a larger one must be caught before the
            // writes. The flag makes the rest of the pass do nothing, and the none returned
            // afterwards sends the caller to the general search, which keeps no arrays sized by
            // max_bins.
            if (bin >= m) {
                out_of_range = true;
                return;
            }
            const double t = y[part_rows[i]];
            // The zero count marks the first row of a bin, so each bin enters present once, in
            // order of appearance.
            if (counts[bin] == 0) present.push_back(bin);
            counts[bin] += 1;
            sums[bin] += t;
            squares[bin] += t * t;
        };
        // A stopped pass leaves the bins half counted: the caller ends without this answer.
        if (!for_each_bin_asking(context.table, column, part_rows, context.learner.stop, add)) {
            return std::nullopt;
        }
        if (out_of_range) return std::nullopt;
        // The running left totals below are valid only if bins are visited in ascending order.
        std::sort(present.begin(), present.end());
        // With a single present bin no threshold can separate the partition's rows, so it has
        // nothing to score.
        if (present.size() >= 2) {
            usable = true;
            const std::uint64_t size = p.size();
            const double parent = sse(size, p.sum, p.sum_of_squares);
            std::uint64_t n_left = 0;
            double sl = -0.0, ql = -0.0;
            for (std::uint16_t b : present) {
                n_left += counts[b];
                sl += sums[b];
                ql += squares[b];
                const std::uint64_t n_right = size - n_left;
                if (n_left < min_leaf || n_right < min_leaf) continue;
                const double sr = p.sum - sl, qr = p.sum_of_squares - ql;
                // Bins 1, 1, 4 with targets 2, 4, 9 give a parent error of 101 - 225 / 3 = 26. At
                // bin 1 the left side has error 20 - 36 / 2 = 2 and the right side 0, so scores[1]
                // grows by 24. A partition adds only at bins present in it: thresholds 2 and 3
                // would divide these rows the same way but receive nothing from it.
                scores[b] += parent - (sse(n_right, sr, qr) + sse(n_left, sl, ql));
            }
        }
        // Clearing just the touched bins avoids a pass over all m entries per partition. The next
        // partition relies on it, both for its sums and for the zero-count test that fills
        // present.
        for (std::uint16_t b : present) {
            counts[b] = 0;
            sums[b] = -0.0;
            squares[b] = -0.0;
        }
    }
    if (!usable) return std::nullopt;
    const auto best = argmax_positive_score(std::move(scores));
    if (!best) return std::nullopt;
    return SplitCandidate{column, best->second, static_cast<std::uint16_t>(best->first)};
}

// The exact level search of a numeric column with precomputed partition impurities.
std::optional<SplitCandidate> numeric_level_general(const RegressionContext& context,
                                                    std::span<const std::size_t> rows, std::size_t column,
                                                    std::span<const RegressionPartition> partitions) {
    const std::uint64_t min_leaf = context.options.min_samples_leaf;
    // Each threshold below passes over every row of the level: the pacer asks the learner's
    // stop once such passes add up to a stretch. Once it is raised the answer means nothing.
    const StopSignal* stop = context.learner.stop;
    StopPacer pacer(stop);
    const std::vector<std::uint16_t> bins = collect_node_bins(context.table, rows, partitions, column, stop);
    // This must come before the bins are used: a stopped collection is shorter than the level, and
    // the per-partition subspans below would reach past its end.
    if (stop_raised(stop)) return std::nullopt;
    // The highest bin is among the thresholds although it leaves the right side of each partition
    // empty; the minimum leaf check decides whether such a side counts.
    const std::vector<std::uint16_t> thresholds = distinct_ascending(bins);
    if (thresholds.empty()) return std::nullopt;
    const std::vector<double> impurities = partition_impurities(context, rows, partitions);
    // The targets in the same partition and row order as `bins`.
    std::vector<double> values;
    values.reserve(bins.size());
    for (const RegressionPartition& p : partitions) {
        for (std::size_t r : rows_of(rows, p)) values.push_back(context.targets[r]);
    }
    std::vector<double> left, right, scratch;
    std::optional<SplitCandidate> best;
    // The row limit is tested on the whole level, which bounds each partition as well. The mean
    // criterion and larger levels take the plain loop further down.
    if (context.criterion == Criterion::Median && bins.size() <= median_sweep_limit) {
        // One sweep per partition, all advanced through the same ascending thresholds.
        std::vector<MedianSweep> sweeps;
        sweeps.reserve(partitions.size());
        std::size_t offset = 0;
        for (const RegressionPartition& p : partitions) {
            // Each sweep is given spans into values and bins, so neither vector may be resized or
            // destroyed while the sweeps are in use.
            sweeps.emplace_back(std::span<const double>(values).subspan(offset, p.size()),
                                std::span<const std::uint16_t>(bins).subspan(offset, p.size()), stop);
            offset += p.size();
        }
        for (std::uint16_t t : thresholds) {
            // One threshold is charged as a pass over all rows of the level, which is what the
            // impurity sums over the partitions can cost.
            if (pacer.stop_after(bins.size())) return std::nullopt;
            double total = 0.0;
            for (std::size_t i = 0; i < partitions.size(); ++i) {
                MedianSweep& sweep = sweeps[i];
                // The sweep has to move before its counts are read, since they describe the last
                // threshold it was advanced to. The ascending thresholds meet its rule that they
                // never decrease.
                sweep.advance_to(t);
                if (sweep.left_count() < min_leaf || sweep.right_count() < min_leaf) continue;
                const auto [left_impurity, right_impurity] = sweep.impurities();
                // Targets 1, 2, 9 with bins 0, 0, 1 have median 2 and impurity 8. Threshold 0
                // leaves 1, 2 with median 1.5 and impurity 1 against a lone 9 with 0, so the gain
                // is 7.
                total = (total + impurities[i]) - (left_impurity + right_impurity);
            }
            if (!(total > 0.0)) continue;
            // Ties resolve as in the plain loop below: equal scores at bins 2 and 5 give 5. Both
            // paths must agree, or the size of the level would change the tree.
            if (!best || !total_less(total, best->score)) best = SplitCandidate{column, total, t};
        }
        return best;
    }
    for (std::uint16_t t : thresholds) {
        if (pacer.stop_after(bins.size())) return std::nullopt;
        double total = 0.0;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < partitions.size(); ++i) {
            const std::size_t size = partitions[i].size();
            split_values(std::span<const double>(values).subspan(offset, size),
                         std::span<const std::uint16_t>(bins).subspan(offset, size), t, left, right);
            // The offset moves before the leaf check, because skipping it on continue would hand
            // the next partition this one's values and bins.
            offset += size;
            if (left.size() < min_leaf || right.size() < min_leaf) continue;
            total = (total + impurities[i]) - (impurity_of_values(left, context.criterion, scratch, stop) +
                                               impurity_of_values(right, context.criterion, scratch, stop));
        }
        if (!(total > 0.0)) continue;
        // Later thresholds win ties: the highest bin among equal scores.
        if (!best || !total_less(total, best->score)) best = SplitCandidate{column, total, t};
    }
    return best;
}

}  // namespace

std::vector<std::uint16_t> collect_node_bins(const TableAccess& table, std::span<const std::size_t> rows,
                                             std::span<const RegressionPartition> partitions,
                                             std::size_t column, const StopSignal* stop) {
    std::vector<std::uint16_t> out;
    out.reserve(rows.size());
    for (const RegressionPartition& p : partitions) {
        if (!for_each_bin_asking(table, column, rows_of(rows, p), stop,
                                 [&](std::size_t, std::uint16_t bin) { out.push_back(bin); })) {
            break;
        }
    }
    return out;
}

// Scores a single threshold straight from the rows, recomputing each partition's impurity instead
// of taking it precomputed, and passing no stop to the impurity calls. Partitions with a side
// below the minimum are left out of the total, as in the searches.
std::optional<SplitCandidate> evaluate_level_threshold_regression(
    std::span<const std::size_t> rows, std::span<const RegressionPartition> partitions,
    std::size_t column, std::uint16_t threshold, const RegressionContext& context) {
    const std::uint64_t min_leaf = context.options.min_samples_leaf;
    double total = 0.0;
    for (const RegressionPartition& p : partitions) {
        const auto part_rows = rows_of(rows, p);
        auto [left, right] = partition_by_threshold(context.table, column, part_rows, threshold);
        if (left.size() < min_leaf || right.size() < min_leaf) continue;
        total = (total + regression_impurity(part_rows, context.targets, context.criterion)) -
                (regression_impurity(left, context.targets, context.criterion) +
                 regression_impurity(right, context.targets, context.criterion));
    }
    if (total > 0.0) return SplitCandidate{column, total, threshold};
    return std::nullopt;
}

std::optional<SplitCandidate> regression_level_general_search(
    const RegressionContext& context, std::span<const std::size_t> rows, std::size_t column,
    std::span<const RegressionPartition> partitions) {
    check_criterion(context.criterion);
    if (context.binary_column[column]) return boolean_level_general(context, rows, column, partitions);
    return numeric_level_general(context, rows, column, partitions);
}

std::optional<SplitCandidate> regression_level_split_search(
    const RegressionContext& context, std::span<const std::size_t> rows, std::size_t column,
    std::span<const RegressionPartition> partitions) {
    check_criterion(context.criterion);
    if (context.criterion == Criterion::Mean) {
        auto fast = context.binary_column[column] ? boolean_level_sums(context, rows, column, partitions)
                                                  : numeric_level_per_bin(context, rows, column, partitions);
        // A split found from the sums is final and the general search is not consulted. When
        // stopped, even an empty answer is returned at once, so that no costly search starts whose
        // result would be thrown away.
        if (fast || stop_raised(context.learner.stop)) return fast;
    }
    return regression_level_general_search(context, rows, column, partitions);
}

RegressorObliviousTree build_oblivious_regressor(const RegressionContext& context) {
    check_criterion(context.criterion);
    const TableAccess& table = context.table;
    const TreeSettings& options = context.options;
    const std::size_t n_rows = table.n_rows();
    const std::size_t n_columns = context.binary_column.size();
    std::vector<std::size_t> rows;
    RegressorObliviousTree tree;
    // Stopped, the tree is a bare leaf (the training entry throws it away).
    if (!all_rows_asking_stop(rows, n_rows, context.learner.stop)) {
        tree.leaf_values.push_back(0.0);
        tree.leaf_sample_counts.push_back(0);
        tree.leaf_variances.push_back(std::nullopt);
        return tree;
    }

    // The root partition covers all rows; 0.0 is its value only when the table has none.
    std::vector<RegressionPartition> partitions{make_partition(context, rows, 0, n_rows, 0.0)};
    // 2^levels partitions: the training entry refuses deeper oblivious trees; the cap here
    // keeps direct callers within the same bound.
    const std::size_t max_levels =
        static_cast<std::size_t>(std::min<std::uint64_t>(options.max_depth, MAX_OBLIVIOUS_LEVELS));
    for (std::size_t level = 0; level < max_levels; ++level) {
        // One partition large enough keeps the whole level going, and the smaller ones are then
        // split along with it.
        const bool splittable = std::any_of(partitions.begin(), partitions.end(), [&](const auto& p) {
            return p.size() >= options.min_samples_split;
        });
        if (!splittable || context.learner.stopped()) break;

        std::vector<std::size_t> candidates;
        if (options.max_features) {
            candidates = sample_features(n_columns, static_cast<std::size_t>(*options.max_features),
                                         regression_level_seed(options.seed, level));
        } else {
            candidates.resize(n_columns);
            std::iota(candidates.begin(), candidates.end(), std::size_t{0});
        }
        const std::span<const std::size_t> level_rows(rows);
        const std::span<const RegressionPartition> level_partitions(partitions);
        const auto best = best_split_over<SplitCandidate>(
            candidates, context.learner.pool, [&](std::size_t column) {
                return regression_level_split_search(context, level_rows, column, level_partitions);
            });
        // A search that was stopped answered nothing to trust: the tree ends here.
        if (!best || !(best->score > 0.0) || context.canary_column[best->feature] ||
            stop_raised(context.learner.stop)) {
            break;
        }

        const std::size_t feature = static_cast<std::size_t>(best->feature);
        std::vector<RegressionPartition> next;
        next.reserve(partitions.size() * 2);
        // Children are appended left then right, so after two levels the order is LL, LR, RL, RR:
        // read as bits with right as 1, the path from the first level down is the index in
        // leaf_values. Changing this order would change which leaf a row belongs to.
        for (const RegressionPartition& p : partitions) {
            const std::size_t left = partition_rows_in_place(
                table, feature, best->threshold_bin, std::span<std::size_t>(rows).subspan(p.start, p.size()));
            // Both children are measured after the rows were rearranged, as make_partition reads
            // its stretch of the row array. An empty partition yields two empty children that
            // carry its value on.
            next.push_back(make_partition(context, rows, p.start, p.start + left, p.value));
            next.push_back(make_partition(context, rows, p.start + left, p.end, p.value));
        }
        partitions = std::move(next);

        double impurity = 0.0;
        std::vector<double> values, scratch;
        for (const RegressionPartition& p : partitions) {
            // An empty partition has no error to add, and sse would divide by its zero count.
            if (p.size() == 0) continue;
            if (context.criterion == Criterion::Mean) {
                impurity += sse(p.size(), p.sum, p.sum_of_squares);
            } else {
                gather_row_targets(rows_of(rows, p), context.targets, values);
                const double m = median_of_values(values, scratch, context.learner.stop);
                double deviations = -0.0;
                for (double y : values) deviations += std::fabs(y - m);
                impurity += deviations;
            }
        }
        // The impurity stored is the total over the new partitions, after the split, unlike the
        // one visit_node stores, which is the node's own before it splits.
        tree.levels.push_back(TreeLevel{best->feature, n_rows, impurity, best->score, best->threshold_bin});
    }

    tree.leaf_values.reserve(partitions.size());
    // There are 2^levels leaves, empty ones included; if no level was added, the root partition
    // becomes the single leaf.
    for (const RegressionPartition& p : partitions) {
        tree.leaf_values.push_back(p.value);
        tree.leaf_sample_counts.push_back(p.size());
        tree.leaf_variances.push_back(p.variance);
    }
    return tree;
}

}  // namespace wendlemoor
