/*
 * Adds up, over a level's partitions, the gain of cutting them all by one column at one threshold,
 * and returns the best threshold or nothing. A binary column has a single possible cut and needs
 * one pass per partition; a binned one gathers counts and sums per bin, then sweeps the bins
 * upwards with a running left side. The right side is the partition's stored sums minus the left,
 * so those sums must belong to the same rows the reader yields.
 */
#pragma once
// Internal to the second-order learner: the score of one column as the split of a whole
// oblivious level, over any way of reading the level's rows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "support/total_order.hpp"
#include "train/split_candidate.hpp"
#include "train/tree/second_order/internal.hpp"
#include "train/tree/second_order/split_search.hpp"

namespace wendlemoor::second_order_detail {

// The level search over any way of reading a partition's rows: `reader.booleans(p, f)` calls
// f(value, g, h) and `reader.bins(p, f)` f(bin, g, h) for the rows of partition p in order.
template <class Reader>
std::optional<SplitCandidate> level_split_search(const Reader& reader, bool binary, std::size_t m,
                                                 std::size_t column,
                                                 std::span<const GradientPartition> partitions,
                                                 const SecondOrderSearch& search) {
    const double l2 = search.l2_regularization;
    const SideLimits limits{search.min_samples_leaf, search.min_sum_hessian_in_leaf};
    auto objective = [l2](double g, double h) { return second_order_objective(g, h, l2); };
    if (binary) {
        bool counted = false;
        double total = 0.0;
        for (const GradientPartition& p : partitions) {
            std::uint64_t n_left = 0;
            double g_left = 0.0, h_left = 0.0;
            reader.booleans(p, [&](bool value, double g, double h) {
                // False goes left, which is why the candidate below carries threshold 0: values up
                // to the threshold are the left side, as with bins.
                if (value) return;
                n_left += 1;
                g_left += g;
                h_left += h;
            });
            const std::uint64_t n_right = (p.end - p.start) - n_left;
            const double g_right = p.gradient_sum - g_left;
            const double h_right = p.hessian_sum - h_left;
            // A partition refused here adds nothing but does not veto the column. `counted`
            // matters when min_gain_to_split is negative: with every partition refused, a total of
            // 0 would beat -1 without any valid cut.
            if (!limits.valid(n_left, h_left, n_right, h_right)) continue;
            counted = true;
            total += (objective(g_right, h_right) + objective(g_left, h_left)) -
                     objective(p.gradient_sum, p.hessian_sum);
        }
        if (counted && total > search.min_gain_to_split) return SplitCandidate{column, total, 0};
        return std::nullopt;
    }
    if (m == 0) return std::nullopt;
    std::vector<double> scores(m, 0.0);
    std::vector<std::uint8_t> marked(m, 0);
    std::vector<std::uint64_t> counts(m, 0);
    std::vector<double> gs(m, 0.0), hs(m, 0.0);
    std::vector<std::uint16_t> present;
    bool scorable = false;
    for (const GradientPartition& p : partitions) {
        present.clear();
        reader.bins(p, [&](std::uint16_t bin, double g, double h) {
            // Checked before any indexing, as the arrays below have exactly m slots.
            if (bin >= m) bin_out_of_bounds(bin, m);
            if (counts[bin] == 0) present.push_back(bin);
            counts[bin] += 1;
            gs[bin] += g;
            hs[bin] += h;
        });
        // The sweep needs ascending bins: with 7, 2, 4 met in that order, the left side at bin 4
        // must hold bins 2 and 4.
        std::sort(present.begin(), present.end());
        if (present.size() >= 2) {
            scorable = true;
            const std::uint64_t n = p.end - p.start;
            const double parent = objective(p.gradient_sum, p.hessian_sum);
            std::uint64_t n_left = 0;
            double g_left = 0.0, h_left = 0.0;
            for (std::uint16_t b : present) {
                n_left += counts[b];
                g_left += gs[b];
                h_left += hs[b];
                const std::uint64_t n_right = n - n_left;
                const double g_right = p.gradient_sum - g_left;
                const double h_right = p.hessian_sum - h_left;
                if (!limits.valid(n_left, h_left, n_right, h_right)) continue;
                marked[b] = 1;
                scores[b] += (objective(g_right, h_right) + objective(g_left, h_left)) - parent;
            }
        }
        // The arrays are shared by all partitions, and a zero count is what marks a bin as new.
        // Clearing just the bins met avoids a pass over all m for a small partition.
        for (std::uint16_t b : present) {
            counts[b] = 0;
            gs[b] = 0.0;
            hs[b] = 0.0;
        }
    }
    if (!scorable) return std::nullopt;
    std::optional<std::size_t> best;
    for (std::size_t b = 0; b < m; ++b) {
        if (!marked[b] || !(scores[b] > search.min_gain_to_split)) continue;
        // On equal scores the later bin wins: 2.5 at bins 3 and 5 gives 5. A NaN score never gets
        // here, since it fails the comparison above.
        if (!best || !total_less(scores[b], scores[*best])) best = b;
    }
    if (!best) return std::nullopt;
    return SplitCandidate{column, scores[*best], static_cast<std::uint16_t>(*best)};
}

}  // namespace wendlemoor::second_order_detail
