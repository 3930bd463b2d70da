#include "train/tree/second_order.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>

#include "support/panic.hpp"
#include "support/rng.hpp"
#include "support/thread_pool.hpp"
#include "support/total_order.hpp"
#include "train/tree/split_search.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {

namespace {

constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;

bool finite_non_negative(double v) { return std::isfinite(v) && !(v < 0.0); }

[[noreturn]] void bin_out_of_bounds(std::size_t bin, std::size_t len) {
    panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
          std::to_string(bin));
}

// Shared by node and level search: does one side pass the leaf limits?
struct SideLimits {
    std::uint64_t min_samples_leaf;
    double min_hessian;
    bool valid(std::uint64_t n_left, double h_left, std::uint64_t n_right, double h_right) const {
        return h_right >= min_hessian && n_left >= min_samples_leaf &&
               n_right >= min_samples_leaf && h_left >= min_hessian;
    }
};

SecondOrderSearch search_of(const SecondOrderOptions& options, RegressionTreeKind kind) {
    return SecondOrderSearch{options.min_samples_leaf, options.l2_regularization,
                             options.min_sum_hessian_in_leaf, options.min_gain_to_split, kind};
}

// Runs f(column) for every column, on the training pool when the tree may use one; each
// call writes only its own slot, so the result does not depend on the schedule.
template <class F>
void for_each_column(std::size_t n_columns, std::size_t n_rows, std::size_t threads, F&& f) {
    // Small nodes are cheaper to count here than to hand out to the pool.
    constexpr std::size_t MIN_PARALLEL_CELLS = 16384;
    const ThreadPool* pool = threads >= 2 ? current_training_pool() : nullptr;
    if (pool == nullptr || n_columns < 2 || n_columns * n_rows < MIN_PARALLEL_CELLS) {
        for (std::size_t c = 0; c < n_columns; ++c) f(c);
        return;
    }
    pool->parallel_for(n_columns, [&](std::size_t c) { f(c); });
}

std::vector<GradientHistogram> build_histograms(const TableAccess& table,
                                                std::span<const double> gradients,
                                                std::span<const double> hessians,
                                                std::span<const std::size_t> rows,
                                                std::size_t threads) {
    std::vector<GradientHistogram> out(table.n_columns());
    for_each_column(out.size(), rows.size(), threads, [&](std::size_t c) {
        out[c] = column_gradient_histogram(table, c, gradients, hessians, rows);
    });
    return out;
}

void subtract_one(GradientHistogram& parent, const GradientHistogram& sibling) {
    if (parent.boolean != sibling.boolean) unreachable("histogram shapes must match");
    if (parent.boolean) {
        parent.false_count -= sibling.false_count;
        parent.false_gradient_sum -= sibling.false_gradient_sum;
        parent.false_hessian_sum -= sibling.false_hessian_sum;
        parent.true_count -= sibling.true_count;
        parent.true_gradient_sum -= sibling.true_gradient_sum;
        parent.true_hessian_sum -= sibling.true_hessian_sum;
        return;
    }
    const std::size_t m = std::min(parent.counts.size(), sibling.counts.size());
    parent.counts.resize(m);
    parent.gradient_sums.resize(m);
    parent.hessian_sums.resize(m);
    parent.present_bins.clear();
    for (std::size_t b = 0; b < m; ++b) {
        parent.counts[b] -= sibling.counts[b];
        parent.gradient_sums[b] -= sibling.gradient_sums[b];
        parent.hessian_sums[b] -= sibling.hessian_sums[b];
        if (parent.counts[b] != 0) parent.present_bins.push_back(static_cast<std::uint16_t>(b));
    }
}

// ---------------------------------------------------------------------------------------
// Node trees.

class NodeBuilder {
public:
    NodeBuilder(const TableAccess& table, std::span<const double> gradients,
                std::span<const double> hessians, RegressionTreeKind kind, std::size_t threads,
                const SecondOrderOptions& options)
        : table_(table),
          gradients_(gradients),
          hessians_(hessians),
          threads_(threads),
          options_(options),
          search_(search_of(options, kind)),
          canary_columns_(table.n_columns()) {
        for (std::size_t c = 0; c < canary_columns_.size(); ++c) {
            canary_columns_[c] = table.is_canary(c) ? 1 : 0;
        }
    }

    // Grows the tree over `rows` with an explicit stack of pending nodes, so that a deep
    // tree cannot exhaust the thread's stack. Nodes are appended in post-order: a node
    // after its left subtree, then its right subtree.
    std::size_t build(std::vector<RegressorNode>& nodes, std::span<std::size_t> rows) {
        struct Frame {
            std::span<std::size_t> rows;
            std::size_t depth = 0;
            std::optional<std::vector<GradientHistogram>> histograms;
            // Filled once the node has decided to split.
            int stage = 0;  // 0: not yet examined, 1: left built, 2: right built
            std::size_t left_rows = 0;
            std::optional<std::vector<GradientHistogram>> right_histograms;
            SplitCandidate best;
            double impurity = 0.0;
            std::size_t left_index = 0;
        };
        auto frame_of = [](std::span<std::size_t> rows, std::size_t depth,
                           std::optional<std::vector<GradientHistogram>> histograms) {
            Frame frame;
            frame.rows = rows;
            frame.depth = depth;
            frame.histograms = std::move(histograms);
            return frame;
        };
        std::vector<Frame> stack;
        stack.push_back(frame_of(rows, 0, std::nullopt));
        std::size_t returned = 0;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.stage == 0) {
                if (!examine(nodes, frame.rows, frame.depth, frame.histograms, frame.best,
                             frame.impurity, frame.left_rows, frame.right_histograms,
                             returned)) {
                    stack.pop_back();
                    continue;
                }
                frame.stage = 1;
                std::span<std::size_t> left = frame.rows.first(frame.left_rows);
                std::size_t depth = frame.depth + 1;
                std::optional<std::vector<GradientHistogram>> left_histograms =
                    std::move(frame.histograms);
                frame.histograms.reset();
                stack.push_back(frame_of(left, depth, std::move(left_histograms)));
                continue;
            }
            if (frame.stage == 1) {
                frame.left_index = returned;
                frame.stage = 2;
                std::span<std::size_t> right = frame.rows.subspan(frame.left_rows);
                std::size_t depth = frame.depth + 1;
                std::optional<std::vector<GradientHistogram>> right_histograms =
                    std::move(frame.right_histograms);
                frame.right_histograms.reset();
                stack.push_back(frame_of(right, depth, std::move(right_histograms)));
                continue;
            }
            nodes.push_back(RegressorBinary{std::nullopt, frame.best.feature, frame.left_index,
                                            returned, frame.rows.size(), frame.impurity,
                                            frame.best.score, frame.best.threshold_bin});
            returned = nodes.size() - 1;
            stack.pop_back();
        }
        return returned;
    }

    bool canary_at_root() const { return canary_at_root_; }

private:
    // Decides one node. A leaf is appended (its index left in `returned`) and false
    // returned; or the rows are partitioned, `histograms` becomes the left child's list,
    // `right_histograms` the right child's, and true is returned.
    bool examine(std::vector<RegressorNode>& nodes, std::span<std::size_t> rows,
                 std::size_t depth, std::optional<std::vector<GradientHistogram>>& histograms,
                 SplitCandidate& best_out, double& impurity, std::size_t& left_rows,
                 std::optional<std::vector<GradientHistogram>>& right_histograms,
                 std::size_t& returned) {
        const std::size_t n = rows.size();
        double g = 0.0;
        double h = 0.0;
        for (std::size_t r : rows) {
            g += gradients_[r];
            h += hessians_[r];
        }
        const double l2 = options_.l2_regularization;
        const double value = newton_step(g, h, l2);
        auto leaf = [&] {
            nodes.push_back(RegressorLeaf{std::nullopt, value, n});
            returned = nodes.size() - 1;
            return false;
        };
        if (!(h > 0.0) || n == 0 || depth >= options_.max_depth || n < options_.min_samples_split) {
            return leaf();
        }
        if (!histograms) histograms = build_histograms(table_, gradients_, hessians_, rows, threads_);
        const std::vector<GradientHistogram>& hist = *histograms;

        std::vector<std::size_t> candidates;
        if (options_.max_features) {
            candidates = sample_features(table_.n_columns(),
                                         static_cast<std::size_t>(*options_.max_features),
                                         node_seed(depth, rows));
        } else {
            candidates.resize(table_.n_columns());
            std::iota(candidates.begin(), candidates.end(), std::size_t{0});
        }
        std::span<const std::size_t> node_rows(rows.data(), rows.size());
        std::optional<SplitCandidate> best = best_split_over<SplitCandidate>(
            candidates, threads_, [&](std::size_t column) {
                return best_second_order_split(search_, hist[column], column, node_rows);
            });
        if (!best || !(best->score > options_.min_gain_to_split)) return leaf();
        if (canary_columns_[best->feature]) {
            if (depth == 0) canary_at_root_ = true;
            return leaf();
        }
        const std::size_t k =
            partition_rows_in_place(table_, best->feature, best->threshold_bin, rows);
        const std::size_t right_count = n - k;
        std::vector<GradientHistogram> parent = std::move(*histograms);
        if (right_count < k) {
            std::vector<GradientHistogram> fresh =
                build_histograms(table_, gradients_, hessians_, rows.subspan(k), threads_);
            subtract_histograms(parent, fresh);
            histograms = std::move(parent);
            right_histograms = std::move(fresh);
        } else {
            std::vector<GradientHistogram> fresh =
                build_histograms(table_, gradients_, hessians_, rows.first(k), threads_);
            subtract_histograms(parent, fresh);
            histograms = std::move(fresh);
            right_histograms = std::move(parent);
        }
        best_out = *best;
        impurity = second_order_objective(g, h, l2);
        left_rows = k;
        return true;
    }

    std::uint64_t node_seed(std::size_t depth, std::span<const std::size_t> rows) const {
        std::uint64_t s = rotl64(static_cast<std::uint64_t>(depth) * GOLDEN, 11) ^ options_.seed ^
                          0xA11CE5E1ULL;
        for (std::size_t r : rows) {
            s = (s * 0xA0761D6478BD642FULL) ^ (static_cast<std::uint64_t>(r) + 0xE7037ED1A0B428DBULL);
        }
        return s;
    }

    const TableAccess& table_;
    std::span<const double> gradients_;
    std::span<const double> hessians_;
    std::size_t threads_;
    const SecondOrderOptions& options_;
    SecondOrderSearch search_;
    std::vector<std::uint8_t> canary_columns_;
    bool canary_at_root_ = false;
};

// ---------------------------------------------------------------------------------------
// Oblivious trees.

struct ObliviousResult {
    RegressorObliviousTree tree;
    bool canary_at_root = false;
};

ObliviousResult build_oblivious(const TableAccess& table, std::span<const double> gradients,
                                std::span<const double> hessians, std::size_t threads,
                                const SecondOrderOptions& options) {
    const std::size_t n_rows = table.n_rows();
    const double l2 = options.l2_regularization;
    const SecondOrderSearch search = search_of(options, RegressionTreeKind::Oblivious);
    std::vector<std::size_t> row_array(n_rows);
    std::iota(row_array.begin(), row_array.end(), std::size_t{0});
    auto sums = [&](std::size_t start, std::size_t end) {
        GradientPartition p{start, end, 0.0, 0.0};
        for (std::size_t i = start; i < end; ++i) {
            p.gradient_sum += gradients[row_array[i]];
            p.hessian_sum += hessians[row_array[i]];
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
            if (p.end - p.start >= options.min_samples_split) {
                splittable = true;
                break;
            }
        }
        if (!splittable) break;
        std::vector<std::size_t> candidates;
        if (options.max_features) {
            const std::uint64_t seed = rotl64(static_cast<std::uint64_t>(level) * GOLDEN, 11) ^
                                       (options.seed ^ 0x0B11A10CULL);
            candidates = sample_features(table.n_columns(),
                                         static_cast<std::size_t>(*options.max_features), seed);
        } else {
            candidates.resize(table.n_columns());
            std::iota(candidates.begin(), candidates.end(), std::size_t{0});
        }
        std::optional<SplitCandidate> best =
            best_split_over<SplitCandidate>(candidates, threads, [&](std::size_t column) {
                return second_order_level_split_search(table, row_array, gradients, hessians,
                                                       column, partitions, search);
            });
        if (!best || !(best->score > options.min_gain_to_split)) break;
        if (table.is_canary(best->feature)) {
            if (level == 0) result.canary_at_root = true;
            break;
        }
        std::vector<GradientPartition> next;
        next.reserve(partitions.size() * 2);
        for (const GradientPartition& p : partitions) {
            std::span<std::size_t> rows(row_array.data() + p.start, p.end - p.start);
            const std::size_t k =
                partition_rows_in_place(table, best->feature, best->threshold_bin, rows);
            next.push_back(sums(p.start, p.start + k));
            next.push_back(sums(p.start + k, p.end));
        }
        partitions = std::move(next);
        double level_score = 0.0;
        for (const GradientPartition& p : partitions) {
            level_score += second_order_objective(p.gradient_sum, p.hessian_sum, l2);
        }
        result.tree.levels.push_back(
            TreeLevel{best->feature, n_rows, level_score, best->score, best->threshold_bin});
    }
    result.tree.leaf_values = leaf_values_second_order(partitions, l2);
    result.tree.leaf_sample_counts.reserve(partitions.size());
    for (const GradientPartition& p : partitions) {
        result.tree.leaf_sample_counts.push_back(p.end - p.start);
    }
    result.tree.leaf_variances.assign(partitions.size(), std::nullopt);
    return result;
}

}  // namespace

// -----------------------------------------------------------------------------------------
// Histograms and split search.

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
        if (bin >= m) bin_out_of_bounds(bin, m);
        const std::size_t r = rows[i];
        counts[bin] += 1;
        gs[bin] += gradients[r];
        hs[bin] += hessians[r];
    });
    for (std::size_t b = 0; b < m; ++b) {
        if (counts[b] != 0) hist.present_bins.push_back(static_cast<std::uint16_t>(b));
    }
    return hist;
}

std::vector<GradientHistogram> column_gradient_histograms(const TableAccess& table,
                                                          std::span<const double> gradients,
                                                          std::span<const double> hessians,
                                                          std::span<const std::size_t> rows) {
    return build_histograms(table, gradients, hessians, rows, 1);
}

void subtract_histograms(std::vector<GradientHistogram>& parent,
                         const std::vector<GradientHistogram>& sibling) {
    const std::size_t n = std::min(parent.size(), sibling.size());
    parent.resize(n);
    for (std::size_t c = 0; c < n; ++c) subtract_one(parent[c], sibling[c]);
}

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
        const double score = objective(gl, hl) + objective(gr, hr) - objective(gl + gr, hl + hr);
        return SplitCandidate{column, score, 0};
    }
    if (search.kind == RegressionTreeKind::Oblivious) return std::nullopt;
    const std::uint64_t n = rows.size();
    const std::size_t m = histogram.counts.size();
    if (search.kind == RegressionTreeKind::Cart) {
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
        for (std::uint16_t b : histogram.present_bins) {
            n_left += histogram.counts[b];
            g_left += histogram.gradient_sums[b];
            h_left += histogram.hessian_sums[b];
            const double g_right = g_total - g_left;
            const double h_right = h_total - h_left;
            const std::uint64_t n_right = n - n_left;
            if (n_left > n || !limits.valid(n_left, h_left, n_right, h_right)) continue;
            const double score = objective(g_right, h_right) + objective(g_left, h_left) - parent;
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
    std::uint64_t seed = ((static_cast<std::uint64_t>(column) << 32) | 0xA11CE551ULL) ^ n;
    for (std::size_t r : rows) seed = seed * 0x5851F42D4C957F2DULL + static_cast<std::uint64_t>(r) + 1;
    SeededStream stream = seeded_stream(seed);
    const std::uint16_t threshold =
        histogram.present_bins[static_cast<std::size_t>(draw_index_wide(stream, present))];
    double g_total = 0.0, h_total = 0.0;
    for (std::size_t b = 0; b < m; ++b) {
        g_total += histogram.gradient_sums[b];
        h_total += histogram.hessian_sums[b];
    }
    std::uint64_t n_left = 0;
    double g_left = 0.0, h_left = 0.0;
    for (std::size_t b = 0; b <= threshold; ++b) {
        n_left += histogram.counts[b];
        g_left += histogram.gradient_sums[b];
        h_left += histogram.hessian_sums[b];
    }
    const double g_right = g_total - g_left;
    const double h_right = h_total - h_left;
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
    const double l2 = search.l2_regularization;
    const SideLimits limits{search.min_samples_leaf, search.min_sum_hessian_in_leaf};
    auto objective = [l2](double g, double h) { return second_order_objective(g, h, l2); };
    if (table.is_binary_column(column)) {
        bool counted = false;
        double total = 0.0;
        for (const GradientPartition& p : partitions) {
            std::span<const std::size_t> rows = row_array.subspan(p.start, p.end - p.start);
            std::uint64_t n_left = 0;
            double g_left = 0.0, h_left = 0.0;
            for_each_boolean(table, column, rows, [&](std::size_t i, bool value) {
                if (value) return;
                n_left += 1;
                g_left += gradients[rows[i]];
                h_left += hessians[rows[i]];
            });
            const std::uint64_t n_right = rows.size() - n_left;
            const double g_right = p.gradient_sum - g_left;
            const double h_right = p.hessian_sum - h_left;
            if (!limits.valid(n_left, h_left, n_right, h_right)) continue;
            counted = true;
            total += (objective(g_right, h_right) + objective(g_left, h_left)) -
                     objective(p.gradient_sum, p.hessian_sum);
        }
        if (counted && total > search.min_gain_to_split) return SplitCandidate{column, total, 0};
        return std::nullopt;
    }
    const std::size_t m = table.max_bins();
    if (m == 0) return std::nullopt;
    std::vector<double> scores(m, 0.0);
    std::vector<std::uint8_t> marked(m, 0);
    std::vector<std::uint64_t> counts(m, 0);
    std::vector<double> gs(m, 0.0), hs(m, 0.0);
    std::vector<std::uint16_t> present;
    bool scorable = false;
    for (const GradientPartition& p : partitions) {
        std::span<const std::size_t> rows = row_array.subspan(p.start, p.end - p.start);
        present.clear();
        for_each_bin(table, column, rows, [&](std::size_t i, std::uint16_t bin) {
            if (bin >= m) bin_out_of_bounds(bin, m);
            if (counts[bin] == 0) present.push_back(bin);
            counts[bin] += 1;
            gs[bin] += gradients[rows[i]];
            hs[bin] += hessians[rows[i]];
        });
        std::sort(present.begin(), present.end());
        if (present.size() >= 2) {
            scorable = true;
            const std::uint64_t n = rows.size();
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
        if (!best || !total_less(scores[b], scores[*best])) best = b;
    }
    if (!best) return std::nullopt;
    return SplitCandidate{column, scores[*best], static_cast<std::uint16_t>(*best)};
}

std::vector<double> leaf_values_second_order(std::span<const GradientPartition> partitions,
                                             double l2_regularization) {
    std::vector<double> values;
    values.reserve(partitions.size());
    for (const GradientPartition& p : partitions) {
        values.push_back(newton_step(p.gradient_sum, p.hessian_sum, l2_regularization));
    }
    return values;
}

// -----------------------------------------------------------------------------------------
// Driver.

std::expected<SecondOrderTreeFit, SecondOrderTreeError> train_second_order_tree(
    const TableAccess& table, std::span<const double> gradients, std::span<const double> hessians,
    RegressionTreeKind kind, std::size_t threads, const SecondOrderOptions& options) {
    using E = SecondOrderTreeError;
    const std::size_t n_rows = table.n_rows();
    if (n_rows == 0) return std::unexpected(E{E::EmptyTable{}});
    if (gradients.size() != n_rows) {
        return std::unexpected(E{E::GradientLengthMismatch{n_rows, gradients.size()}});
    }
    if (hessians.size() != n_rows) {
        return std::unexpected(E{E::HessianLengthMismatch{n_rows, hessians.size()}});
    }
    if (!finite_non_negative(options.l2_regularization)) {
        return std::unexpected(E{E::InvalidL2Regularization{options.l2_regularization}});
    }
    if (!finite_non_negative(options.min_sum_hessian_in_leaf)) {
        return std::unexpected(E{E::InvalidMinSumHessianInLeaf{options.min_sum_hessian_in_leaf}});
    }
    if (!finite_non_negative(options.min_gain_to_split)) {
        return std::unexpected(E{E::InvalidMinGainToSplit{options.min_gain_to_split}});
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
        if (!std::isfinite(gradients[r])) {
            return std::unexpected(E{E::NonFiniteGradient{r, gradients[r]}});
        }
    }
    for (std::size_t r = 0; r < n_rows; ++r) {
        if (!std::isfinite(hessians[r])) return std::unexpected(E{E::NonFiniteHessian{r, hessians[r]}});
        if (hessians[r] < 0.0) return std::unexpected(E{E::NegativeHessian{r, hessians[r]}});
    }

    SecondOrderTreeFit fit;
    DecisionTreeRegressor& tree = fit.tree;
    if (kind == RegressionTreeKind::Oblivious) {
        ObliviousResult oblivious = build_oblivious(table, gradients, hessians, threads, options);
        tree.tree = std::move(oblivious.tree);
        fit.canary_at_root = oblivious.canary_at_root;
    } else {
        std::vector<std::size_t> rows(n_rows);
        std::iota(rows.begin(), rows.end(), std::size_t{0});
        NodeBuilder builder(table, gradients, hessians, kind, threads, options);
        RegressorNodeTree node_tree;
        node_tree.root = builder.build(node_tree.nodes, rows);
        tree.tree = std::move(node_tree);
        fit.canary_at_root = builder.canary_at_root();
    }
    tree.options = options.settings();
    tree.bin_boundaries = numeric_bin_boundaries(table);
    tree.num_features = table.n_features();
    tree.canaries = table.canaries();
    tree.tree_type = kind;
    tree.criterion = Criterion::Mean;
    return fit;
}

}  // namespace wendlemoor
