/*
 * Sums gradients and hessians per bin over one node's rows, then scores a column's split from
 * those sums. A histogram is summed from the rows or obtained by subtracting a sibling's from the
 * parent's, and best_second_order_split turns it into a threshold and a gain. The level search
 * stores no histogram here: TableReader feeds it each partition's rows. Gradients and hessians are
 * indexed by table row, not by position in the row list. Bins up to and including the threshold go
 * left.
 */
#include "train/tree/second_order/split_search.hpp"

#include <cstdint>
#include <limits>

#include "support/rng.hpp"
#include "train/tree/second_order/bin_sums.hpp"
#include "train/tree/second_order/internal.hpp"
#include "train/tree/second_order/level_search.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {

using namespace second_order_detail;

namespace {

std::vector<GradientHistogram> build_histograms(const TableAccess& table,
                                                std::span<const double> gradients,
                                                std::span<const double> hessians,
                                                std::span<const std::size_t> rows,
                                                const ThreadPool* pool) {
    std::vector<GradientHistogram> out(table.n_columns());
    // Each index writes only its own out[c], sized beforehand, so tasks on a pool need no lock.
    for_each_column(out.size(), rows.size(), pool, [&](std::size_t c) {
        out[c] = column_gradient_histogram(table, c, gradients, hessians, rows);
    });
    return out;
}

// Reads a partition's rows through the table (the exposed level search).
struct TableReader {
    const TableAccess& table;
    std::span<const std::size_t> row_array;
    std::span<const double> gradients;
    std::span<const double> hessians;
    std::size_t column;
    template <class F>
    void booleans(const GradientPartition& p, F&& f) const {
        std::span<const std::size_t> rows = row_array.subspan(p.start, p.end - p.start);
        // i counts from the partition's start: with p.start = 10, i = 2 means row_array[12], and
        // that entry indexes the derivatives.
        for_each_boolean(table, column, rows, [&](std::size_t i, bool value) {
            f(value, gradients[rows[i]], hessians[rows[i]]);
        });
    }
    template <class F>
    void bins(const GradientPartition& p, F&& f) const {
        std::span<const std::size_t> rows = row_array.subspan(p.start, p.end - p.start);
        for_each_bin(table, column, rows, [&](std::size_t i, std::uint16_t bin) {
            f(bin, gradients[rows[i]], hessians[rows[i]]);
        });
    }
};

}  // namespace

GradientHistogram column_gradient_histogram(const TableAccess& table, std::size_t column,
                                            std::span<const double> gradients,
                                            std::span<const double> hessians,
                                            std::span<const std::size_t> rows) {
    GradientHistogram hist;
    if (table.is_binary_column(column)) {
        hist.boolean = true;
        for_each_boolean(table, column, rows, [&](std::size_t i, bool value) {
            const std::size_t r = rows[i];
            if (value) {
                hist.true_count += 1;
                hist.true_gradient_sum += gradients[r];
                hist.true_hessian_sum += hessians[r];
            } else {
                hist.false_count += 1;
                hist.false_gradient_sum += gradients[r];
                hist.false_hessian_sum += hessians[r];
            }
        });
        return hist;
    }
    const std::size_t m = table.max_bins();
    hist.counts.assign(m, 0);
    hist.gradient_sums.assign(m, 0.0);
    hist.hessian_sums.assign(m, 0.0);
    std::uint64_t* counts = hist.counts.data();
    double* gs = hist.gradient_sums.data();
    double* hs = hist.hessian_sums.data();
    for_each_bin(table, column, rows, [&](std::size_t i, std::uint16_t bin) {
        // Checked before the writes below, which go through raw pointers and would run past the
        // arrays.
        if (bin >= m) bin_out_of_bounds(bin, m);
        const std::size_t r = rows[i];
        counts[bin] += 1;
        gs[bin] += gradients[r];
        hs[bin] += hessians[r];
    });
    // Collected after the pass in bin order, so present_bins is ascending and free of duplicates;
    // the running left sums of the Cart scan depend on that order.
    for (std::size_t b = 0; b < m; ++b) {
        if (counts[b] != 0) hist.present_bins.push_back(static_cast<std::uint16_t>(b));
    }
    return hist;
}

std::vector<GradientHistogram> column_gradient_histograms(const TableAccess& table,
                                                          std::span<const double> gradients,
                                                          std::span<const double> hessians,
                                                          std::span<const std::size_t> rows) {
    return build_histograms(table, gradients, hessians, rows, nullptr);
}

void subtract_histograms(std::vector<GradientHistogram>& parent,
                         const std::vector<GradientHistogram>& sibling) {
    // Columns past the shorter list are dropped from parent. The rest pair up by position, so both
    // lists must hold the same columns in the same order.
    const std::size_t n = std::min(parent.size(), sibling.size());
    parent.resize(n);
    for (std::size_t c = 0; c < n; ++c) subtract_one(parent[c], sibling[c]);
}

// The score can be negative and min_gain_to_split is not applied here, so a returned split may
// still gain too little. `rows` must be the rows the histogram was summed over, since numeric
// columns take the node's size from it.
std::optional<SplitCandidate> best_second_order_split(const SecondOrderSearch& search,
                                                      const GradientHistogram& histogram,
                                                      std::size_t column,
                                                      std::span<const std::size_t> rows) {
    const double l2 = search.l2_regularization;
    const SideLimits limits{search.min_samples_leaf, search.min_sum_hessian_in_leaf};
    auto objective = [l2](double g, double h) { return second_order_objective(g, h, l2); };
    if (histogram.boolean) {
        const double gl = histogram.false_gradient_sum, hl = histogram.false_hessian_sum;
        const double gr = histogram.true_gradient_sum, hr = histogram.true_hessian_sum;
        if (!limits.valid(histogram.false_count, hl, histogram.true_count, hr)) {
            return std::nullopt;
        }
        // With l2 = 1, false sums G = -4, H = 3 and true sums G = 6, H = 5 give 0.5*16/4 +
        // 0.5*36/6 - 0.5*4/9 = 2 + 3 - 0.22 = 4.78. The threshold of 0 carries no information for
        // a boolean column.
        const double score = objective(gl, hl) + objective(gr, hr) - objective(gl + gr, hl + hr);
        return SplitCandidate{column, score, 0};
    }
    // An oblivious tree's numeric columns are scored over a whole level by
    // second_order_level_split_search.
    if (search.kind == RegressionTreeKind::Oblivious) return std::nullopt;
    const std::uint64_t n = rows.size();
    const std::size_t m = histogram.counts.size();
    if (search.kind == RegressionTreeKind::Cart) {
        // With a single occupied bin, every threshold leaves one side empty.
        if (histogram.present_bins.size() < 2) return std::nullopt;
        double g_total = 0.0, h_total = 0.0;
        for (std::size_t b = 0; b < m; ++b) {
            g_total += histogram.gradient_sums[b];
            h_total += histogram.hessian_sums[b];
        }
        const double parent = objective(g_total, h_total);
        double best_score = -std::numeric_limits<double>::infinity();
        std::optional<std::uint16_t> best_bin;
        std::uint64_t n_left = 0;
        double g_left = 0.0, h_left = 0.0;
        // Absent bins are skipped because ending the left side there repeats the previous split.
        // Counts {3, 0, 2, 5} give left sizes 3, 5 and 10, the last leaving no rows on the right.
        for (std::uint16_t b : histogram.present_bins) {
            n_left += histogram.counts[b];
            g_left += histogram.gradient_sums[b];
            h_left += histogram.hessian_sums[b];
            const double g_right = g_total - g_left;
            const double h_right = h_total - h_left;
            const std::uint64_t n_right = n - n_left;
            // n_right has wrapped around when n_left > n, so that test comes first and keeps the
            // wrapped value out of valid.
            if (n_left > n || !limits.valid(n_left, h_left, n_right, h_right)) continue;
            const double score = objective(g_right, h_right) + objective(g_left, h_left) - parent;
            // Strictly greater, so the lowest bin wins a tie and a NaN score is never taken.
            if (score > best_score) {
                best_score = score;
                best_bin = b;
            }
        }
        if (!best_bin) return std::nullopt;
        return SplitCandidate{column, best_score, *best_bin};
    }
    // Randomized: one threshold among the present bins, drawn from the node's rows.
    const std::size_t present = histogram.present_bins.size();
    if (present == 0) return std::nullopt;
    // The draw must be repeatable, so the seed comes from the column, the row count and the row
    // numbers in order, wrapping modulo 2^64. Rows {1, 2} and {2, 1} give different seeds, so
    // reordering a node's rows can change its threshold.
    std::uint64_t seed = ((static_cast<std::uint64_t>(column) << 32) | 0xA11CE551ULL) ^ n;
    for (std::size_t r : rows) seed = seed * 0x5851F42D4C957F2DULL + static_cast<std::uint64_t>(r) + 1;
    SeededStream stream = seeded_stream(seed);
    // Drawing an occupied bin keeps the left side non-empty: from {1, 4, 7}, index 1 gives
    // threshold 4. Drawing 7 would send every row left.
    const std::uint16_t threshold =
        histogram.present_bins[static_cast<std::size_t>(draw_index_wide(stream, present))];
    double g_total = 0.0, h_total = 0.0;
    for (std::size_t b = 0; b < m; ++b) {
        g_total += histogram.gradient_sums[b];
        h_total += histogram.hessian_sums[b];
    }
    std::uint64_t n_left = 0;
    double g_left = 0.0, h_left = 0.0;
    // A size_t counter gets past a threshold of 65535, where a 16-bit one would wrap and loop
    // forever.
    for (std::size_t b = 0; b <= threshold; ++b) {
        n_left += histogram.counts[b];
        g_left += histogram.gradient_sums[b];
        h_left += histogram.hessian_sums[b];
    }
    const double g_right = g_total - g_left;
    const double h_right = h_total - h_left;
    // Tested before the subtraction below, which would otherwise wrap around.
    if (n_left > n) return std::nullopt;
    const std::uint64_t n_right = n - n_left;
    if (!limits.valid(n_left, h_left, n_right, h_right)) return std::nullopt;
    const double score =
        objective(g_left, h_left) + objective(g_right, h_right) - objective(g_total, h_total);
    return SplitCandidate{column, score, threshold};
}

std::optional<SplitCandidate> second_order_level_split_search(
    const TableAccess& table, std::span<const std::size_t> row_array,
    std::span<const double> gradients, std::span<const double> hessians, std::size_t column,
    std::span<const GradientPartition> partitions, const SecondOrderSearch& search) {
    const TableReader reader{table, row_array, gradients, hessians, column};
    const bool binary = table.is_binary_column(column);
    return level_split_search(reader, binary, binary ? 0 : table.max_bins(), column, partitions,
                              search);
}

std::vector<double> leaf_values_second_order(std::span<const GradientPartition> partitions,
                                             double l2_regularization) {
    std::vector<double> values;
    values.reserve(partitions.size());
    for (const GradientPartition& p : partitions) {
        // Values follow partition order; G = -4, H = 3 with l2 = 1 gives 4 / 4 = 1.
        values.push_back(newton_step(p.gradient_sum, p.hessian_sum, l2_regularization));
    }
    return values;
}

}  // namespace wendlemoor
