#include "train/tree/classifier.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "support/errors.hpp"
#include "support/panic.hpp"
#include "support/rng.hpp"
#include "support/thread_pool.hpp"
#include "support/total_order.hpp"
#include "train/stop_passes.hpp"
#include "train/tree/split_search.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {

// ---------------------------------------------------------------------------------------
// Shared rules

namespace {

// The setup's passes over every row ask the learner's stop once per this many rows: a few
// tenths of a millisecond each, so the asks are lost in the work, and a raised signal ends the
// setup well within the 50 ms between two checks.
constexpr std::size_t SETUP_STRETCH = std::size_t{1} << 16;

// The distinct total-order keys of `targets`, ascending. Targets hold few labels as a rule:
// they are collected into a short sorted list (a target's key is looked up there, most
// often found at once), and only beyond a few dozen labels is every key sorted. Asks `stop`
// (optional) between stretches of targets; once it is raised the keys mean nothing.
std::vector<std::uint64_t> distinct_sorted_keys(std::span<const double> targets,
                                                const StopSignal* stop) {
    constexpr std::size_t FEW = 64;
    std::vector<std::uint64_t> keys;
    std::uint64_t last = 0;
    bool have_last = false;
    for (std::size_t begin = 0; begin < targets.size(); begin += SETUP_STRETCH) {
        if (begin > 0 && stop_requested(stop)) return keys;
        const std::size_t end = std::min(targets.size(), begin + SETUP_STRETCH);
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint64_t key = total_order_key(targets[i]);
            if (have_last && key == last) continue;
            auto it = std::lower_bound(keys.begin(), keys.end(), key);
            if (it == keys.end() || *it != key) {
                if (keys.size() == FEW) {
                    build_asking_stop(keys, targets.size(), stop, [&](std::size_t from, std::size_t to) {
                        for (std::size_t j = from; j < to; ++j) keys[j] = total_order_key(targets[j]);
                    });
                    sort_asking_stop<true>(keys, std::less<std::uint64_t>{}, stop);
                    return keys;
                }
                keys.insert(it, key);
            }
            last = key;
            have_last = true;
        }
    }
    return keys;
}

std::vector<double> labels_of_keys(std::span<const std::uint64_t> keys) {
    std::vector<double> labels;
    labels.reserve(keys.size());
    // Invert the total-order key back to the value's bits.
    for (std::uint64_t k : keys) {
        const std::uint64_t bits = (k & 0x8000000000000000ULL) ? (k & 0x7FFFFFFFFFFFFFFFULL) : ~k;
        labels.push_back(std::bit_cast<double>(bits));
    }
    return labels;
}

}  // namespace

std::vector<double> sorted_class_labels(std::span<const double> targets) {
    return labels_of_keys(distinct_sorted_keys(targets, nullptr));
}

std::vector<std::uint64_t> class_counts(std::span<const std::size_t> rows,
                                        std::span<const std::uint32_t> class_of_row,
                                        std::size_t n_classes, const StopSignal* stop) {
    std::vector<std::uint64_t> counts(n_classes, 0);
    stretches_asking_stop(stop, rows.size(), [&](std::size_t begin, std::size_t end) {
        for (const std::size_t r : rows.subspan(begin, end - begin)) {
            if (r >= class_of_row.size()) panic_beyond({"row", "rows with a class"}, r, class_of_row.size());
            const std::uint32_t c = class_of_row[r];
            if (c >= n_classes) panic_beyond({"class", "classes"}, c, n_classes);
            ++counts[c];
        }
    });
    return counts;
}

double class_impurity(std::span<const std::uint64_t> counts, double total, Criterion criterion) {
    if (criterion == Criterion::Gini) {
        double sum = -0.0;
        for (std::uint64_t c : counts) {
            const double p = static_cast<double>(c) / total;
            sum = sum + p * p;
        }
        return 1.0 - sum;
    }
    if (criterion == Criterion::Entropy) {
        double e = -0.0;
        for (std::uint64_t c : counts) {
            if (c == 0) continue;
            const double p = static_cast<double>(c) / total;
            e = e - p * std::log2(p);
        }
        return e;
    }
    unreachable("classification impurity only supports gini or entropy");
}

std::size_t majority_class(std::span<const std::uint64_t> counts) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < counts.size(); ++i) {
        if (counts[i] > counts[best]) best = i;
    }
    return best;
}

std::uint64_t classifier_node_seed(std::uint64_t seed, std::size_t depth,
                                   std::span<const std::size_t> rows) {
    return node_seed_of_rows(seed, depth, rows, 0xC1A55EEDULL);
}

std::uint64_t classifier_level_seed(std::uint64_t seed, std::size_t level) {
    return rotl64(static_cast<std::uint64_t>(level) * 0x9E3779B97F4A7C15ULL, 11) ^
           (seed ^ 0x0B11A10CULL);
}

std::vector<std::size_t> candidate_columns(std::size_t n_columns,
                                           const std::optional<std::uint64_t>& max_features,
                                           std::uint64_t seed) {
    if (!max_features) return sample_features(n_columns, n_columns, 0);
    return sample_features(n_columns, static_cast<std::size_t>(*max_features), seed);
}

namespace {


bool is_binary(const ClassifierContext& ctx, std::size_t column) {
    return ctx.binary_column[column] != 0;
}

ClassifierLeaf make_leaf(std::vector<std::uint64_t> counts, std::size_t n) {
    ClassifierLeaf leaf;
    leaf.class_index = majority_class(counts);
    leaf.sample_count = n;
    leaf.class_counts = std::move(counts);
    return leaf;
}

std::size_t append(std::vector<ClassifierNode>& nodes, ClassifierNode node) {
    nodes.push_back(std::move(node));
    return nodes.size() - 1;
}

// The shared stop rules, tested before any column is scored.
bool stops_before_search(const ClassifierContext& ctx, std::span<const std::size_t> rows,
                         std::span<const std::uint64_t> counts, std::size_t depth) {
    if (rows.empty()) return true;
    if (depth >= ctx.options.max_depth) return true;
    if (rows.size() < ctx.options.min_samples_split) return true;
    return counts[ctx.class_of_row[rows.front()]] == rows.size();
}

// ---------------------------------------------------------------------------------------
// Binary nodes (cart, randomized)

// Class counts per bin of one column over one node's rows. Numeric: `bins` holds
// max_bins rows of n_classes counts, flattened. Boolean: the two sides.
struct ClassHistogram {
    bool boolean = false;
    std::vector<std::uint64_t> bins;
    std::vector<std::uint16_t> present_bins;
    std::vector<std::uint64_t> false_counts;
    std::vector<std::uint64_t> true_counts;
    std::uint64_t false_rows = 0;
    std::uint64_t true_rows = 0;
};
using Histograms = std::vector<ClassHistogram>;

// Every value a byte bin can take: byte columns are counted into this many bins and the
// bins beyond max_bins are looked for afterwards instead of tested per row.
constexpr std::size_t BYTE_BINS = 256;

// The byte array a column's histogram can be counted from directly (row r reads bins[r]),
// or null: a Boolean column must hold its values as bytes, a numeric one its bins.
const std::uint8_t* byte_bins(const ClassifierContext& ctx, std::size_t column,
                              const BinnedColumnView& v) {
    if (v.storage != BinStorage::U8 || v.row_map != nullptr) return nullptr;
    if (is_binary(ctx, column) && !v.binary) return nullptr;
    return v.u8();
}

// Counts (bin, class) pairs of a byte column over one node's scattered rows into
// counts[bin * k + class]. The bin loads are asked for a stretch ahead, which is what
// this loop waits on. `cls` is indexed by row, or with BY_POSITION by position in `rows`
// (the node's classes gathered once for all its candidate columns).
template <bool BY_POSITION, class Class>
void count_byte_bins(const std::uint8_t* bins, const Class* cls, std::span<const std::size_t> rows,
                     std::size_t k, std::uint64_t* counts) {
    constexpr std::size_t AHEAD = 16;
    const std::size_t* row = rows.data();
    const std::size_t n = rows.size();
    const std::size_t ahead = n > AHEAD ? n - AHEAD : 0;
    auto count = [&](std::size_t i) {
        const std::size_t r = row[i];
        const std::size_t c = BY_POSITION ? cls[i] : cls[r];
        counts[static_cast<std::size_t>(bins[r]) * k + c] += 1;
    };
    std::size_t i = 0;
    for (; i < ahead; ++i) {
        __builtin_prefetch(bins + row[i + AHEAD]);
        if constexpr (!BY_POSITION) __builtin_prefetch(cls + row[i + AHEAD]);
        count(i);
    }
    for (; i < n; ++i) count(i);
}

// The class bytes of a node's rows in row-list order, when the context has class bytes.
std::vector<std::uint8_t> node_class_bytes(const ClassifierContext& ctx,
                                           std::span<const std::size_t> rows) {
    std::vector<std::uint8_t> out;
    if (ctx.class_byte.empty()) return out;
    out.resize(rows.size());
    const std::uint8_t* cls = ctx.class_byte.data();
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = cls[rows[i]];
    return out;
}

// The byte-bin counts (BYTE_BINS * k entries) of one byte column over a node's rows;
// `node_classes` from node_class_bytes (empty: read the classes by row).
void count_byte_column(const ClassifierContext& ctx, const std::uint8_t* bins,
                       std::span<const std::size_t> rows, std::span<const std::uint8_t> node_classes,
                       std::uint64_t* counts) {
    if (!node_classes.empty()) {
        count_byte_bins<true>(bins, node_classes.data(), rows, ctx.n_classes, counts);
    } else if (!ctx.class_byte.empty()) {
        count_byte_bins<false>(bins, ctx.class_byte.data(), rows, ctx.n_classes, counts);
    } else {
        count_byte_bins<false>(bins, ctx.class_of_row.data(), rows, ctx.n_classes, counts);
    }
}

// `counts` becomes `n` zeros, a stretch at a time between asks of the learner's stop: with
// many classes a column's counts take hundreds of megabytes. False when stopped (`counts` is
// then shorter: nothing may be counted into it).
bool zeroed_counts(const ClassifierContext& ctx, std::vector<std::uint64_t>& counts, std::size_t n) {
    counts.clear();
    counts.reserve(n);
    return stretches_asking_stop(ctx.learner.stop, n, [&](std::size_t, std::size_t end) { counts.resize(end); });
}

// The byte-bin counts of a column over a node's rows (count_byte_column), asking the
// learner's stop between stretches of rows; false when stopped (the counts are then partial).
bool count_byte_column_asking(const ClassifierContext& ctx, const std::uint8_t* bins,
                              std::span<const std::size_t> rows, std::span<const std::uint8_t> node_classes,
                              std::uint64_t* counts) {
    return stretches_asking_stop(ctx.learner.stop, rows.size(), [&](std::size_t begin, std::size_t end) {
        count_byte_column(ctx, bins, rows.subspan(begin, end - begin),
                          node_classes.empty() ? node_classes : node_classes.subspan(begin, end - begin),
                          counts);
    });
}

// The histogram of a column from its byte-bin counts (BYTE_BINS * k entries): a Boolean
// column's false side is byte 0, its true side every other byte; a numeric column's bin is
// present when any class counted it. Each bin is k entries: with many classes the bins ask
// the learner's stop as they go, and a stopped histogram is left partial (its caller does not
// read it).
ClassHistogram byte_histogram(const ClassifierContext& ctx, std::size_t column,
                              std::span<const std::uint64_t> counts) {
    const std::size_t k = ctx.n_classes;
    StopPacer pacer(ctx.learner.stop);
    ClassHistogram h;
    if (is_binary(ctx, column)) {
        h.boolean = true;
        h.false_counts.assign(counts.begin(), counts.begin() + static_cast<std::ptrdiff_t>(k));
        h.true_counts.assign(k, 0);
        for (std::size_t b = 1; b < BYTE_BINS; ++b) {
            if (pacer.stop_after(k)) return h;
            for (std::size_t c = 0; c < k; ++c) h.true_counts[c] += counts[b * k + c];
        }
        for (std::size_t c = 0; c < k; ++c) {
            h.false_rows += h.false_counts[c];
            h.true_rows += h.true_counts[c];
        }
        return h;
    }
    const std::size_t m = ctx.max_bins;
    for (std::size_t b = 0; b < BYTE_BINS; ++b) {
        if (pacer.stop_after(k)) return h;
        bool any = false;
        for (std::size_t c = 0; c < k; ++c) any = any || counts[b * k + c] != 0;
        if (!any) continue;
        if (b >= m) panic_beyond({"bin", "bins of the histogram"}, b, m);
        h.present_bins.push_back(static_cast<std::uint16_t>(b));
    }
    if (m * k <= STOP_STRETCH) {
        h.bins.assign(m * k, 0);
        std::copy_n(counts.begin(), std::min(m, BYTE_BINS) * k, h.bins.begin());
        return h;
    }
    // Many classes: the counts of the first bins, then zeros up to max_bins, bin by bin.
    h.bins.reserve(m * k);
    for (std::size_t b = 0; b < m; ++b) {
        if (pacer.stop_after(k)) return h;
        if (b < BYTE_BINS) {
            const auto row = counts.begin() + static_cast<std::ptrdiff_t>(b * k);
            h.bins.insert(h.bins.end(), row, row + static_cast<std::ptrdiff_t>(k));
        } else {
            h.bins.resize(h.bins.size() + k, 0);
        }
    }
    return h;
}

ClassHistogram column_class_histogram(const ClassifierContext& ctx, std::size_t column,
                                      std::span<const std::size_t> rows) {
    const std::size_t k = ctx.n_classes;
    // Every pass below may cover a root's rows, or with many classes hundreds of megabytes of
    // counts: they ask the learner's stop, and a stopped histogram is left partial (its caller
    // does not read it).
    const StopSignal* stop = ctx.learner.stop;
    if (const std::uint8_t* bins = byte_bins(ctx, column, ctx.table.binned_column_view(column))) {
        std::vector<std::uint64_t> counts;
        if (!zeroed_counts(ctx, counts, BYTE_BINS * k) || !count_byte_column_asking(ctx, bins, rows, {}, counts.data())) {
            ClassHistogram partial;
            partial.boolean = is_binary(ctx, column);  // the shape a subtraction expects
            return partial;
        }
        return byte_histogram(ctx, column, counts);
    }
    const std::uint32_t* cls = ctx.class_of_row.data();
    ClassHistogram h;
    if (is_binary(ctx, column)) {
        h.boolean = true;
        h.false_counts.assign(k, 0);
        h.true_counts.assign(k, 0);
        std::uint64_t* fc = h.false_counts.data();
        std::uint64_t* tc = h.true_counts.data();
        // Counts, so no order to keep: the side is a select, not a branch.
        for_each_boolean_asking(ctx.table, column, rows, stop, [&](std::size_t i, bool value) {
            std::uint64_t* side = value ? tc : fc;
            side[cls[rows[i]]] += 1;
        });
        for (std::size_t c = 0; c < k; ++c) {
            h.false_rows += h.false_counts[c];
            h.true_rows += h.true_counts[c];
        }
        return h;
    }
    const std::size_t m = ctx.max_bins;
    const std::size_t* row = rows.data();
    bool beyond = false;
    if (!zeroed_counts(ctx, h.bins, m * k)) return h;
    std::vector<std::uint8_t> present(m, 0);
    std::uint64_t* counts = h.bins.data();
    std::uint8_t* flags = present.data();
    for_each_bin_asking(ctx.table, column, rows, stop, [&](std::size_t i, std::uint16_t bin) {
        if (bin < m) [[likely]] {
            counts[static_cast<std::size_t>(bin) * k + cls[row[i]]] += 1;
            flags[bin] = 1;
        } else {
            beyond = true;
        }
    });
    if (beyond) {
        panic("column " + std::to_string(column) + " holds a bin beyond the " + std::to_string(m) +
              " bins of the histogram");
    }
    for (std::size_t b = 0; b < m; ++b) {
        if (flags[b]) h.present_bins.push_back(static_cast<std::uint16_t>(b));
    }
    return h;
}

Histograms build_class_histograms(const ClassifierContext& ctx, std::span<const std::size_t> rows) {
    const std::size_t n_columns = ctx.table.n_columns();
    Histograms out(n_columns);
    // Integer counts: the same result whichever thread counts a column.
    for_each_index(ctx.learner.pool_for(rows.size() * n_columns), n_columns,
                   [&](std::size_t c) { out[c] = column_class_histogram(ctx, c, rows); });
    return out;
}

// parent -= sibling, column by column; the parent's lists become the other child's.
void subtract_class_histograms(Histograms& parent, const Histograms& sibling,
                               std::size_t n_classes) {
    const std::size_t n = std::min(parent.size(), sibling.size());
    parent.resize(n);
    for (std::size_t c = 0; c < n; ++c) {
        ClassHistogram& p = parent[c];
        const ClassHistogram& s = sibling[c];
        if (p.boolean != s.boolean) unreachable("histogram shapes must match");
        if (p.boolean) {
            for (std::size_t i = 0; i < std::min(p.false_counts.size(), s.false_counts.size()); ++i) {
                p.false_counts[i] -= s.false_counts[i];
            }
            for (std::size_t i = 0; i < std::min(p.true_counts.size(), s.true_counts.size()); ++i) {
                p.true_counts[i] -= s.true_counts[i];
            }
            p.false_rows -= s.false_rows;
            p.true_rows -= s.true_rows;
            continue;
        }
        const std::size_t len = std::min(p.bins.size(), s.bins.size());
        p.bins.resize(len);
        for (std::size_t i = 0; i < len; ++i) p.bins[i] -= s.bins[i];
        // Only bins present in the parent can still hold rows after the subtraction.
        std::size_t kept = 0;
        for (std::uint16_t b : p.present_bins) {
            const std::size_t base = static_cast<std::size_t>(b) * n_classes;
            bool any = false;
            for (std::size_t j = 0; j < n_classes && base + j < len; ++j) {
                if (p.bins[base + j] != 0) {
                    any = true;
                    break;
                }
            }
            if (any) p.present_bins[kept++] = b;
        }
        p.present_bins.resize(kept);
    }
}

double split_score(const ClassifierContext& ctx, double parent, std::span<const std::uint64_t> left,
                   std::uint64_t left_rows, std::span<const std::uint64_t> right,
                   std::uint64_t right_rows, double n) {
    const double l = static_cast<double>(left_rows);
    const double r = static_cast<double>(right_rows);
    return parent - ((l / n) * class_impurity(left, l, ctx.criterion) +
                     (r / n) * class_impurity(right, r, ctx.criterion));
}

std::optional<SplitCandidate> evaluate_boolean_split(const ClassifierContext& ctx,
                                                     std::size_t column,
                                                     std::span<const std::uint64_t> node_counts,
                                                     const ClassHistogram& h) {
    const std::uint64_t min_leaf = ctx.options.min_samples_leaf;
    if (h.true_rows < min_leaf || h.false_rows < min_leaf) return std::nullopt;
    const double e = static_cast<double>(h.true_rows);
    const double g = static_cast<double>(h.false_rows);
    const double f = g + e;
    const double score = class_impurity(node_counts, f, ctx.criterion) -
                         ((e / f) * class_impurity(h.true_counts, e, ctx.criterion) +
                          (g / f) * class_impurity(h.false_counts, g, ctx.criterion));
    return SplitCandidate{column, score, 0};
}

// The randomized threshold seed folds the node's rows with h -> h * A + (r + 1); that map
// is affine, so the fold over the rows is computed once per node as h -> h * mul + add and
// applied to each column's starting value.
struct RowFold {
    std::uint64_t mul = 1;
    std::uint64_t add = 0;
};

RowFold randomized_row_fold(std::span<const std::size_t> rows) {
    constexpr std::uint64_t a = 0x5851F42D4C957F2DULL;
    RowFold fold;
    for (std::size_t r : rows) {
        fold.mul = fold.mul * a;
        fold.add = fold.add * a + static_cast<std::uint64_t>(r) + 1;
    }
    return fold;
}

std::optional<SplitCandidate> search_binary_threshold(const ClassifierContext& ctx,
                                                      const ClassHistogram& h, std::size_t column,
                                                      std::size_t n_rows,
                                                      std::span<const std::uint64_t> node_counts,
                                                      const RowFold& fold) {
    if (ctx.tree_type != TreeType::Cart && ctx.tree_type != TreeType::Randomized) {
        return std::nullopt;
    }
    // A histogram counted while the stop was raised is partial.
    if (stop_raised(ctx.learner.stop)) return std::nullopt;
    if (h.boolean) return evaluate_boolean_split(ctx, column, node_counts, h);
    const std::size_t k = ctx.n_classes;
    // Each bin's scores pass over every class: with many classes the bins ask the stop.
    StopPacer pacer(ctx.learner.stop);
    const std::uint64_t min_leaf = ctx.options.min_samples_leaf;
    const std::uint64_t total = n_rows;
    const double n = static_cast<double>(n_rows);
    std::vector<std::uint64_t> left(k, 0);
    std::vector<std::uint64_t> right(k, 0);
    auto right_from_left = [&] {
        for (std::size_t c = 0; c < k; ++c) right[c] = node_counts[c] - left[c];
    };

    if (ctx.tree_type == TreeType::Cart) {
        if (h.present_bins.size() < 2) return std::nullopt;
        const double parent = class_impurity(node_counts, n, ctx.criterion);
        std::uint64_t left_rows = 0;
        double best_score = -std::numeric_limits<double>::infinity();
        std::optional<std::uint16_t> best_bin;
        for (std::uint16_t b : h.present_bins) {
            if (pacer.stop_after(k)) return std::nullopt;
            const std::uint64_t* entry = h.bins.data() + static_cast<std::size_t>(b) * k;
            for (std::size_t c = 0; c < k; ++c) {
                left[c] += entry[c];
                left_rows += entry[c];
            }
            const std::uint64_t right_rows = total - left_rows;
            if (left_rows < min_leaf || right_rows < min_leaf) continue;
            right_from_left();
            const double score = split_score(ctx, parent, left, left_rows, right, right_rows, n);
            if (score > best_score) {
                best_score = score;
                best_bin = b;
            }
        }
        if (!best_bin) return std::nullopt;
        return SplitCandidate{column, best_score, *best_bin};
    }

    // Randomized: one threshold drawn among the present bins.
    if (h.present_bins.empty()) return std::nullopt;
    const std::uint64_t start =
        static_cast<std::uint64_t>(n_rows) ^ ((static_cast<std::uint64_t>(column) << 32) | 0xC1A551F1ULL);
    const std::uint64_t seed = start * fold.mul + fold.add;
    SeededStream stream = seeded_stream(seed);
    const std::uint64_t i = draw_index_wide(stream, h.present_bins.size());
    const std::uint16_t threshold = h.present_bins[static_cast<std::size_t>(i)];
    std::uint64_t left_rows = 0;
    for (std::uint16_t b : h.present_bins) {
        if (b > threshold) break;
        if (pacer.stop_after(k)) return std::nullopt;
        const std::uint64_t* entry = h.bins.data() + static_cast<std::size_t>(b) * k;
        for (std::size_t c = 0; c < k; ++c) {
            left[c] += entry[c];
            left_rows += entry[c];
        }
    }
    const std::uint64_t right_rows = total - left_rows;
    if (right_rows < min_leaf || left_rows < min_leaf) return std::nullopt;
    right_from_left();
    const double parent = class_impurity(node_counts, n, ctx.criterion);
    return SplitCandidate{column, split_score(ctx, parent, left, left_rows, right, right_rows, n),
                          threshold};
}

}  // namespace

namespace {

// Whether nodes hand their histograms down to their children (building every column for the
// smaller child and subtracting for the larger) instead of counting each node's candidates
// afresh: not with few candidates per node (forests), where counting just the candidates
// of each node is less work, nor when a node's histograms would exceed the cell budget.
bool carries_histograms(const ClassifierContext& ctx) {
    const std::size_t n_columns = ctx.table.n_columns();
    const bool few_candidates =
        ctx.options.max_features && 2 * *ctx.options.max_features < n_columns;
    return !few_candidates &&
           (n_columns == 0 ||
            (std::max<std::size_t>(ctx.max_bins, 1) * std::max<std::size_t>(ctx.n_classes, 1) <=
             ctx.histogram_cell_budget / n_columns));
}

// A node's best split with the class counts of the rows it sends left, read off the
// winning column's histogram: the children's counts then need no pass over their rows.
struct ClassSplit {
    SplitCandidate split;
    double score = 0.0;  // split.score
    std::vector<std::uint64_t> left_counts;
};

// The class counts of the rows `split` sends left: a boolean column's false side, or a
// numeric column's bins up to the threshold.
std::vector<std::uint64_t> left_class_counts(const ClassifierContext& ctx, const ClassHistogram& h,
                                             const SplitCandidate& split, std::size_t n_classes) {
    if (h.boolean) return h.false_counts;
    std::vector<std::uint64_t> left(n_classes, 0);
    StopPacer pacer(ctx.learner.stop);
    for (std::uint16_t b : h.present_bins) {
        if (b > split.threshold_bin || pacer.stop_after(n_classes)) break;
        const std::uint64_t* entry = h.bins.data() + static_cast<std::size_t>(b) * n_classes;
        for (std::size_t c = 0; c < n_classes; ++c) left[c] += entry[c];
    }
    return left;
}

std::optional<ClassSplit> with_left_counts(const ClassifierContext& ctx, std::optional<SplitCandidate> split,
                                           const ClassHistogram& h, std::size_t n_classes) {
    if (!split) return std::nullopt;
    ClassSplit out{*split, split->score, left_class_counts(ctx, h, *split, n_classes)};
    return out;
}

// The best split of a node over its candidate columns, from the carried histograms or from
// counts of the node's rows.
std::optional<ClassSplit> best_binary_split(const ClassifierContext& ctx,
                                            std::span<std::size_t> rows, std::size_t depth,
                                            const std::vector<std::uint64_t>& counts_of_node,
                                            const Histograms& histograms, bool carry) {
    const std::size_t n_columns = ctx.table.n_columns();
    const std::vector<std::size_t> candidates =
        candidate_columns(n_columns, ctx.options.max_features,
                          ctx.options.max_features ? classifier_node_seed(ctx.options.seed, depth, rows) : 0);
    const RowFold fold =
        ctx.tree_type == TreeType::Randomized ? randomized_row_fold(rows) : RowFold{};
    const std::size_t k = ctx.n_classes;
    const std::size_t work = carry ? candidates.size() * std::max<std::size_t>(ctx.max_bins, 1) * k
                                   : candidates.size() * rows.size();
    if (!carry && (ctx.learner.pool_for(work) == nullptr || candidates.size() < 2)) {
        // On this thread: the node's classes are gathered once for all its byte-held
        // candidates (each count then reads one scattered array, not two), and every
        // candidate is scored in list order, as best_split_over does.
        const std::vector<std::uint8_t> node_classes = node_class_bytes(ctx, rows);
        std::vector<std::uint64_t> counts;
        std::optional<ClassSplit> best;
        for (const std::size_t c : candidates) {
            ClassHistogram h;
            if (const std::uint8_t* bins = byte_bins(ctx, c, ctx.table.binned_column_view(c))) {
                if (!zeroed_counts(ctx, counts, BYTE_BINS * k) ||
                    !count_byte_column_asking(ctx, bins, rows, node_classes, counts.data())) {
                    return std::nullopt;
                }
                h = byte_histogram(ctx, c, counts);
            } else {
                h = column_class_histogram(ctx, c, rows);
            }
            fold_best_split(best, with_left_counts(ctx,
                                      search_binary_threshold(ctx, h, c, rows.size(), counts_of_node, fold),
                                      h, k));
        }
        return best;
    }
    return best_split_over<ClassSplit>(
        candidates, ctx.learner.pool, [&](std::size_t c) {
            if (carry) {
                const ClassHistogram& h = histograms[c];
                return with_left_counts(ctx,
                    search_binary_threshold(ctx, h, c, rows.size(), counts_of_node, fold), h, k);
            }
            const ClassHistogram h = column_class_histogram(ctx, c, rows);
            return with_left_counts(ctx,
                search_binary_threshold(ctx, h, c, rows.size(), counts_of_node, fold), h, k);
        },
        work);
}

// A node that splits, waiting for its children: the left child is built first, then the
// right, then the node itself (post-order).
struct BinaryFrame {
    std::span<std::size_t> rows;
    std::size_t depth = 0;
    std::vector<std::uint64_t> counts;
    SplitCandidate split;
    double impurity = 0.0;
    std::size_t k = 0;  // rows of the left child: rows[0, k)
    std::vector<std::uint64_t> left_counts;
    std::vector<std::uint64_t> right_counts;
    Histograms left_histograms;
    Histograms right_histograms;
    std::size_t left_index = 0;
    int stage = 0;  // 0: left child pending, 1: right child pending, 2: both built
};

// The children's histograms from their parent's: the smaller child is built, the larger is
// the parent minus it.
void split_histograms(const ClassifierContext& ctx, BinaryFrame& frame, Histograms&& parent) {
    const std::span<std::size_t> rows = frame.rows;
    const std::size_t k = frame.k;
    if (fresh_histogram_child(k, rows.size() - k) == ChildSide::Right) {
        frame.right_histograms = build_class_histograms(ctx, rows.subspan(k));
        subtract_class_histograms(parent, frame.right_histograms, ctx.n_classes);
        frame.left_histograms = std::move(parent);
    } else {
        frame.left_histograms = build_class_histograms(ctx, rows.first(k));
        subtract_class_histograms(parent, frame.left_histograms, ctx.n_classes);
        frame.right_histograms = std::move(parent);
    }
}

ClassifierBinary binary_node(BinaryFrame& f, std::size_t right) {
    ClassifierBinary node;
    node.sample_count = f.rows.size();
    node.class_counts = std::move(f.counts);
    node.feature = f.split.feature;
    node.left = f.left_index;
    node.right = right;
    node.impurity = f.impurity;
    node.gain = f.split.score;
    node.threshold_bin = f.split.threshold_bin;
    return node;
}

}  // namespace

std::size_t build_binary_tree(const ClassifierContext& ctx, std::vector<ClassifierNode>& nodes,
                              std::span<std::size_t> all_rows) {
    // An explicit stack instead of recursion: a deep tree cannot overflow the thread's stack.
    std::vector<BinaryFrame> stack;
    std::size_t returned = 0;
    const bool carry = carries_histograms(ctx);

    // Decides a node: appends a leaf (its index left in `returned`), or partitions its rows
    // and pushes its frame. A stop request makes every remaining node a leaf.
    auto open = [&](std::span<std::size_t> rows, std::size_t depth,
                    std::optional<Histograms> given, std::vector<std::uint64_t> counts) {
        if (stops_before_search(ctx, rows, counts, depth) || ctx.learner.stopped()) {
            returned = append(nodes, make_leaf(std::move(counts), rows.size()));
            return;
        }
        Histograms histograms;
        if (carry) histograms = given ? std::move(*given) : build_class_histograms(ctx, rows);
        std::optional<ClassSplit> best = best_binary_split(ctx, rows, depth, counts, histograms, carry);
        // Histograms and scores made while the stop was raised mean nothing: a leaf.
        if (!best || ctx.canary_column[best->split.feature] || !(best->split.score > 0.0) ||
            stop_raised(ctx.learner.stop)) {
            returned = append(nodes, make_leaf(std::move(counts), rows.size()));
            return;
        }
        BinaryFrame frame;
        frame.impurity = class_impurity(counts, static_cast<double>(rows.size()), ctx.criterion);
        frame.k = partition_rows_in_place(ctx.table, best->split.feature, best->split.threshold_bin, rows);
        frame.left_counts = std::move(best->left_counts);
        frame.right_counts.resize(counts.size());
        std::uint64_t left_rows = 0;
        for (std::size_t c = 0; c < counts.size(); ++c) {
            expect(c < frame.left_counts.size() && frame.left_counts[c] <= counts[c],
                   "a child's class counts lie within its parent's");
            frame.right_counts[c] = counts[c] - frame.left_counts[c];
            left_rows += frame.left_counts[c];
        }
        expect(left_rows == frame.k, "the left child's class counts cover its rows");
        frame.rows = rows;
        frame.depth = depth;
        frame.counts = std::move(counts);
        frame.split = best->split;
        // Without carried histograms children count their own columns when they are scored.
        if (carry) split_histograms(ctx, frame, std::move(histograms));
        stack.push_back(std::move(frame));
    };

    open(all_rows, 0, std::nullopt, class_counts(all_rows, ctx.class_of_row, ctx.n_classes, ctx.learner.stop));
    while (!stack.empty()) {
        BinaryFrame& f = stack.back();
        if (f.stage == 0) {
            f.stage = 1;
            std::span<std::size_t> rows = f.rows.first(f.k);
            Histograms h = std::move(f.left_histograms);
            std::vector<std::uint64_t> counts = std::move(f.left_counts);
            const std::size_t depth = f.depth + 1;
            open(rows, depth, std::move(h), std::move(counts));  // may push: `f` is not used afterwards
            continue;
        }
        if (f.stage == 1) {
            f.stage = 2;
            f.left_index = returned;
            std::span<std::size_t> rows = f.rows.subspan(f.k);
            Histograms h = std::move(f.right_histograms);
            std::vector<std::uint64_t> counts = std::move(f.right_counts);
            const std::size_t depth = f.depth + 1;
            open(rows, depth, std::move(h), std::move(counts));
            continue;
        }
        ClassifierBinary node = binary_node(f, returned);
        stack.pop_back();
        returned = append(nodes, std::move(node));
    }
    return returned;
}

// ---------------------------------------------------------------------------------------
// Multiway nodes (id3, c45)

namespace {

// Row and class counts per observed bin of one column over a node's rows, counted into a
// per-thread table indexed by bin (grown when a bin lies beyond max_bins) of which only the
// touched bins are read and cleared again: nodes deep in a multiway tree hold few rows, and
// their evaluations must not pay for a fresh max_bins-sized table each. No parallel work
// may start while an evaluation holds the table: a thread waiting on the pool could steal
// another evaluation and reuse it.
struct BinCounter {
    std::vector<std::uint64_t> counts;  // bin * n_classes + class
    std::vector<std::uint64_t> totals;  // rows per bin
    std::vector<std::uint16_t> touched;
};

BinCounter& thread_bin_counter() {
    thread_local BinCounter counter;
    return counter;
}

}  // namespace

std::optional<MultiwayCandidate> evaluate_multiway_split(const ClassifierContext& ctx,
                                                         std::size_t column,
                                                         std::span<const std::size_t> rows,
                                                         bool is_c45) {
    const std::size_t k = ctx.n_classes;
    const std::uint32_t* cls = ctx.class_of_row.data();
    BinCounter& bc = thread_bin_counter();
    const std::size_t wanted = std::max<std::size_t>(ctx.max_bins, 2);
    if (bc.totals.size() < wanted || bc.counts.size() != bc.totals.size() * k) {
        bc.totals.assign(std::max(bc.totals.size(), wanted), 0);
        bc.counts.assign(bc.totals.size() * k, 0);
    }
    bc.touched.clear();
    // The touched bins are cleared again whatever the outcome (also when a
    // panic leaves the count half done).
    struct Clear {
        BinCounter& bc;
        std::size_t k;
        ~Clear() {
            for (std::uint16_t b : bc.touched) {
                bc.totals[b] = 0;
                std::fill_n(bc.counts.begin() + static_cast<std::ptrdiff_t>(b) * static_cast<std::ptrdiff_t>(k),
                            k, 0);
            }
        }
    } clear{bc, k};
    auto add = [&](std::uint16_t bin, std::uint32_t c) {
        if (bin >= bc.totals.size()) [[unlikely]] {
            bc.totals.resize(static_cast<std::size_t>(bin) + 1, 0);
            bc.counts.resize(bc.totals.size() * k, 0);
        }
        if (bc.totals[bin]++ == 0) bc.touched.push_back(bin);
        bc.counts[static_cast<std::size_t>(bin) * k + c] += 1;
    };
    const std::size_t* row = rows.data();
    // A root's rows: the count asks the learner's stop, and a stopped count answers nothing.
    const bool whole =
        is_binary(ctx, column)
            ? for_each_boolean_asking(ctx.table, column, rows, ctx.learner.stop,
                                      [&](std::size_t i, bool value) { add(value ? 1 : 0, cls[row[i]]); })
            : for_each_bin_asking(ctx.table, column, rows, ctx.learner.stop,
                                  [&](std::size_t i, std::uint16_t bin) { add(bin, cls[row[i]]); });
    if (!whole) return std::nullopt;
    std::sort(bc.touched.begin(), bc.touched.end());

    const std::size_t groups = bc.touched.size();
    if (groups < 2) return std::nullopt;
    for (std::uint16_t b : bc.touched) {
        if (bc.totals[b] < ctx.options.min_samples_leaf) return std::nullopt;
    }
    const double n = static_cast<double>(rows.size());
    std::vector<std::uint64_t> node_counts(k, 0);
    for (std::uint16_t b : bc.touched) {
        for (std::size_t c = 0; c < k; ++c) node_counts[c] += bc.counts[static_cast<std::size_t>(b) * k + c];
    }
    const double parent = class_impurity(node_counts, n, ctx.criterion);
    double weighted = -0.0;
    for (std::uint16_t b : bc.touched) {
        const double rg = static_cast<double>(bc.totals[b]);
        const std::span<const std::uint64_t> group(bc.counts.data() + static_cast<std::size_t>(b) * k, k);
        weighted = weighted + (rg / n) * class_impurity(group, rg, ctx.criterion);
    }
    const double gain = parent - weighted;
    double score = gain;
    if (is_c45) {
        double split_info = -0.0;
        for (std::uint16_t b : bc.touched) {
            const double p = static_cast<double>(bc.totals[b]) / n;
            split_info = split_info - p * std::log2(p);
        }
        if (split_info == 0.0) return std::nullopt;
        score = gain / split_info;
    }
    return MultiwayCandidate{bc.touched, column, score};
}

namespace {

// Branch position of every row (by the chosen column's bin), then a stable counting sort of
// the node's rows by branch. Returns the start offset of each branch (plus the end).
std::vector<std::size_t> partition_by_branch(const ClassifierContext& ctx, std::size_t column,
                                             std::span<const std::uint16_t> branch_bins,
                                             std::span<std::size_t> rows) {
    std::vector<std::uint32_t> branch(rows.size());
    auto branch_of = [&](std::uint16_t bin) -> std::uint32_t {
        auto it = std::lower_bound(branch_bins.begin(), branch_bins.end(), bin);
        if (it == branch_bins.end() || *it != bin) panic("branch bins must cover all observed bins");
        return static_cast<std::uint32_t>(it - branch_bins.begin());
    };
    // A root's rows take tenths of a second: the passes ask the learner's stop. A stopped
    // partition leaves the rows as they were and answers every branch empty (its children are
    // leaves, and the training entry throws the tree away).
    const StopSignal* stop = ctx.learner.stop;
    std::vector<std::size_t> start(branch_bins.size() + 1, 0);
    const bool whole =
        is_binary(ctx, column)
            ? for_each_boolean_asking(ctx.table, column, rows, stop,
                                      [&](std::size_t i, bool value) { branch[i] = branch_of(value ? 1 : 0); })
            : for_each_bin_asking(ctx.table, column, rows, stop,
                                  [&](std::size_t i, std::uint16_t bin) { branch[i] = branch_of(bin); });
    if (!whole) return start;
    for (std::uint32_t b : branch) ++start[b + 1];
    for (std::size_t b = 1; b < start.size(); ++b) start[b] += start[b - 1];
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    std::vector<std::size_t> placed(rows.size());
    if (!stretches_asking_stop(stop, rows.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) placed[next[branch[i]]++] = rows[i];
        })) {
        std::fill(start.begin(), start.end(), 0);
        return start;
    }
    std::copy(placed.begin(), placed.end(), rows.begin());
    return start;
}

}  // namespace

std::size_t build_multiway_node(const ClassifierContext& ctx, std::vector<ClassifierNode>& nodes,
                                std::span<std::size_t> all_rows, std::size_t base_depth) {
    struct Frame {
        std::span<std::size_t> rows;
        std::size_t depth = 0;
        std::vector<std::uint64_t> counts;
        MultiwayCandidate split;
        double impurity = 0.0;
        std::vector<std::size_t> starts;
        std::vector<MultiwayBranch> branches;
        bool awaiting = false;  // a child of this node is being built
    };
    std::vector<Frame> stack;
    std::size_t returned = 0;
    const std::size_t n_columns = ctx.table.n_columns();
    const bool is_c45 = ctx.tree_type == TreeType::C45;

    auto open = [&](std::span<std::size_t> rows, std::size_t depth) {
        std::vector<std::uint64_t> counts = class_counts(rows, ctx.class_of_row, ctx.n_classes, ctx.learner.stop);
        if (stops_before_search(ctx, rows, counts, depth) || ctx.learner.stopped()) {
            returned = append(nodes, make_leaf(std::move(counts), rows.size()));
            return;
        }
        if (ctx.tree_type != TreeType::Id3 && ctx.tree_type != TreeType::C45) {
            unreachable("multiway builder only supports id3/c45");
        }
        const std::vector<std::size_t> candidates = candidate_columns(
            n_columns, ctx.options.max_features,
            ctx.options.max_features ? classifier_node_seed(ctx.options.seed, depth, rows) : 0);
        std::optional<MultiwayCandidate> best = best_split_over<MultiwayCandidate>(
            candidates, ctx.learner.pool,
            [&](std::size_t c) { return evaluate_multiway_split(ctx, c, rows, is_c45); },
            candidates.size() * rows.size());
        if (!best || ctx.canary_column[best->feature] || !(best->score > 0.0) || stop_raised(ctx.learner.stop)) {
            returned = append(nodes, make_leaf(std::move(counts), rows.size()));
            return;
        }
        Frame frame;
        frame.impurity = class_impurity(counts, static_cast<double>(rows.size()), ctx.criterion);
        frame.starts = partition_by_branch(ctx, best->feature, best->branch_bins, rows);
        frame.rows = rows;
        frame.depth = depth;
        frame.counts = std::move(counts);
        frame.split = std::move(*best);
        stack.push_back(std::move(frame));
    };

    open(all_rows, base_depth);
    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.awaiting) {
            f.branches.push_back(MultiwayBranch{f.split.branch_bins[f.branches.size()], returned});
            f.awaiting = false;
        }
        const std::size_t i = f.branches.size();
        if (i < f.split.branch_bins.size()) {
            f.awaiting = true;
            std::span<std::size_t> rows = f.rows.subspan(f.starts[i], f.starts[i + 1] - f.starts[i]);
            const std::size_t depth = f.depth + 1;
            open(rows, depth);  // may push: `f` is not used afterwards
            continue;
        }
        ClassifierMultiway node;
        node.branches = std::move(f.branches);
        node.class_counts = std::move(f.counts);
        node.feature = f.split.feature;
        node.unmatched_class_index = majority_class(node.class_counts);
        node.sample_count = f.rows.size();
        node.impurity = f.impurity;
        node.gain = f.split.score;
        stack.pop_back();
        returned = append(nodes, std::move(node));
    }
    return returned;
}

// ---------------------------------------------------------------------------------------
// Oblivious trees

namespace {

// A partition's contribution to a level score, in rows: size * I(parent) - (R * I(right) +
// L * I(left)).
double level_term(const ClassifierContext& ctx, std::span<const std::uint64_t> parent,
                  std::uint64_t size, std::span<const std::uint64_t> left, std::uint64_t l,
                  std::span<const std::uint64_t> right, std::uint64_t r) {
    const double s = static_cast<double>(size);
    const double ld = static_cast<double>(l);
    const double rd = static_cast<double>(r);
    return s * class_impurity(parent, s, ctx.criterion) -
           (rd * class_impurity(right, rd, ctx.criterion) +
            ld * class_impurity(left, ld, ctx.criterion));
}

// The level term of partition p split with `left` (l rows) on the left and the rest on the
// right; none when a side keeps fewer than min_samples_leaf rows. `right` is scratch.
std::optional<double> partition_term(const ClassifierContext& ctx, const LevelPartition& p,
                                     std::span<const std::uint64_t> left, std::uint64_t l,
                                     std::span<std::uint64_t> right) {
    const std::uint64_t size = p.end - p.start;
    const std::uint64_t r = size - l;
    const std::uint64_t min_leaf = ctx.options.min_samples_leaf;
    if (l < min_leaf || r < min_leaf) return std::nullopt;
    for (std::size_t c = 0; c < right.size(); ++c) right[c] = p.class_counts[c] - left[c];
    return level_term(ctx, p.class_counts, size, left, l, right, r);
}

// Threshold by threshold over all partitions, for columns the per-bin path cannot score.
std::optional<SplitCandidate> oblivious_fallback(const ClassifierContext& ctx,
                                                 std::span<const std::size_t> rows,
                                                 std::size_t column,
                                                 std::span<const LevelPartition> partitions) {
    const std::size_t k = ctx.n_classes;
    // The bin of every row of every partition, by position in the shared row list.
    std::vector<std::uint16_t> bin_at(rows.size(), 0);
    for (const LevelPartition& p : partitions) {
        std::span<const std::size_t> part = rows.subspan(p.start, p.end - p.start);
        if (!for_each_bin_asking(ctx.table, column, part, ctx.learner.stop,
                                 [&](std::size_t i, std::uint16_t bin) { bin_at[p.start + i] = bin; })) {
            return std::nullopt;
        }
    }
    std::vector<std::uint16_t> thresholds;
    for (const LevelPartition& p : partitions) {
        thresholds.insert(thresholds.end(), bin_at.begin() + p.start, bin_at.begin() + p.end);
    }
    std::sort(thresholds.begin(), thresholds.end());
    thresholds.erase(std::unique(thresholds.begin(), thresholds.end()), thresholds.end());

    std::vector<std::uint64_t> left(k), right(k);
    std::optional<SplitCandidate> best;
    // Each threshold passes over every row of the level: the pacer asks the stop once such
    // passes add up to a stretch.
    StopPacer pacer(ctx.learner.stop);
    for (std::uint16_t t : thresholds) {
        if (pacer.stop_after(rows.size())) return std::nullopt;
        double total = 0.0;
        for (const LevelPartition& p : partitions) {
            std::fill(left.begin(), left.end(), 0);
            std::uint64_t l = 0;
            for (std::size_t pos = p.start; pos < p.end; ++pos) {
                if (bin_at[pos] <= t) {
                    ++left[ctx.class_of_row[rows[pos]]];
                    ++l;
                }
            }
            if (auto term = partition_term(ctx, p, left, l, right)) total += *term;
        }
        if (!(total > 0.0)) continue;
        if (!best || !total_less(total, best->score)) best = SplitCandidate{column, total, t};
    }
    return best;
}

}  // namespace

std::optional<SplitCandidate> evaluate_oblivious_level(const ClassifierContext& ctx,
                                                       std::span<const std::size_t> rows,
                                                       std::size_t column,
                                                       std::span<const LevelPartition> partitions) {
    const std::size_t k = ctx.n_classes;
    const std::uint32_t* cls = ctx.class_of_row.data();
    std::vector<std::uint64_t> left(k), right(k);

    if (is_binary(ctx, column)) {
        double total = 0.0;
        bool any = false;
        for (const LevelPartition& p : partitions) {
            std::fill(left.begin(), left.end(), 0);
            std::uint64_t l = 0;
            const bool whole = for_each_boolean_asking(ctx.table, column, rows.subspan(p.start, p.end - p.start),
                                                       ctx.learner.stop, [&](std::size_t i, bool value) {
                                                           if (!value) {
                                                               ++left[cls[rows[p.start + i]]];
                                                               ++l;
                                                           }
                                                       });
            if (!whole) return std::nullopt;
            auto term = partition_term(ctx, p, left, l, right);
            if (!term) continue;
            total += *term;
            any = true;
        }
        if (any && total > 0.0) return SplitCandidate{column, total, 0};
        return std::nullopt;
    }

    const std::size_t m = ctx.max_bins;
    if (m == 0) return oblivious_fallback(ctx, rows, column, partitions);
    std::vector<double> gains(m, 0.0);
    std::vector<std::uint64_t> hist(m * k, 0);
    std::vector<std::uint8_t> flags(m, 0);
    std::vector<std::uint16_t> present;
    bool any = false;
    for (const LevelPartition& p : partitions) {
        std::span<const std::size_t> part = rows.subspan(p.start, p.end - p.start);
        present.clear();
        bool out_of_range = false;
        const bool whole = for_each_bin_asking(ctx.table, column, part, ctx.learner.stop,
                                               [&](std::size_t i, std::uint16_t bin) {
            if (bin >= m) {
                out_of_range = true;
                return;
            }
            hist[static_cast<std::size_t>(bin) * k + cls[part[i]]] += 1;
            if (!flags[bin]) {
                flags[bin] = 1;
                present.push_back(bin);
            }
        });
        // A level's rows are a whole table's: a stopped count answers nothing.
        if (!whole) return std::nullopt;
        if (out_of_range) return oblivious_fallback(ctx, rows, column, partitions);
        std::sort(present.begin(), present.end());
        if (present.size() >= 2) {
            any = true;
            std::fill(left.begin(), left.end(), 0);
            std::uint64_t l = 0;
            for (std::uint16_t b : present) {
                const std::uint64_t* entry = hist.data() + static_cast<std::size_t>(b) * k;
                for (std::size_t c = 0; c < k; ++c) {
                    left[c] += entry[c];
                    l += entry[c];
                }
                if (auto term = partition_term(ctx, p, left, l, right)) gains[b] += *term;
            }
        }
        for (std::uint16_t b : present) {
            flags[b] = 0;
            std::fill_n(hist.begin() + static_cast<std::size_t>(b) * k, k, 0);
        }
    }
    if (any) {
        if (auto best = argmax_positive_score(std::move(gains))) {
            return SplitCandidate{column, best->second, static_cast<std::uint16_t>(best->first)};
        }
    }
    return oblivious_fallback(ctx, rows, column, partitions);
}

ClassifierObliviousTree build_oblivious_classifier(const ClassifierContext& ctx) {
    const std::size_t n = ctx.table.n_rows();
    const std::size_t n_columns = ctx.table.n_columns();
    std::vector<std::size_t> rows;
    // Stopped, no rows are read: the first level's check ends the tree.
    if (!all_rows_asking_stop(rows, n, ctx.learner.stop)) rows.clear();

    ClassifierObliviousTree tree;
    std::vector<std::uint64_t> root_counts = class_counts(rows, ctx.class_of_row, ctx.n_classes, ctx.learner.stop);
    const double level_impurity = class_impurity(root_counts, static_cast<double>(n), ctx.criterion);
    std::vector<LevelPartition> partitions;
    {
        LevelPartition root;
        root.class_index = majority_class(root_counts);
        root.class_counts = std::move(root_counts);
        root.start = 0;
        root.end = n;
        partitions.push_back(std::move(root));
    }
    // Direct callers are held to the same level cap as the training entry.
    const std::size_t max_levels =
        std::min<std::size_t>(ctx.options.max_depth, MAX_OBLIVIOUS_LEVELS);
    for (std::size_t level = 0; level < max_levels; ++level) {
        bool splittable = false;
        for (const LevelPartition& p : partitions) {
            if (p.end - p.start >= ctx.options.min_samples_split) {
                splittable = true;
                break;
            }
        }
        if (!splittable || ctx.learner.stopped()) break;
        const std::vector<std::size_t> candidates = candidate_columns(
            n_columns, ctx.options.max_features, classifier_level_seed(ctx.options.seed, level));
        std::optional<SplitCandidate> best = best_split_over<SplitCandidate>(
            candidates, ctx.learner.pool,
            [&](std::size_t c) { return evaluate_oblivious_level(ctx, rows, c, partitions); },
            candidates.size() * n);
        if (!best || !(best->score > 0.0) || ctx.canary_column[best->feature] || stop_raised(ctx.learner.stop)) {
            break;
        }

        std::vector<LevelPartition> next;
        next.reserve(partitions.size() * 2);
        for (const LevelPartition& p : partitions) {
            std::span<std::size_t> part = std::span(rows).subspan(p.start, p.end - p.start);
            const std::size_t j =
                partition_rows_in_place(ctx.table, best->feature, best->threshold_bin, part);
            LevelPartition left;
            left.class_counts = class_counts(part.first(j), ctx.class_of_row, ctx.n_classes);
            left.start = p.start;
            left.end = p.start + j;
            left.class_index = j > 0 ? majority_class(left.class_counts) : p.class_index;
            LevelPartition right;
            right.class_counts = class_counts(part.subspan(j), ctx.class_of_row, ctx.n_classes);
            right.start = p.start + j;
            right.end = p.end;
            right.class_index = j < part.size() ? majority_class(right.class_counts) : p.class_index;
            next.push_back(std::move(left));
            next.push_back(std::move(right));
        }
        partitions = std::move(next);
        tree.levels.push_back(TreeLevel{best->feature, n, level_impurity, best->score,
                                        best->threshold_bin});
    }
    for (LevelPartition& p : partitions) {
        tree.leaf_class_indices.push_back(p.class_index);
        tree.leaf_sample_counts.push_back(p.end - p.start);
        tree.leaf_class_counts.push_back(std::move(p.class_counts));
    }
    return tree;
}

// ---------------------------------------------------------------------------------------
// Driver

std::expected<ClassifierContext, TargetError> make_classifier_context(
    const TableAccess& table, TreeType tree_type, Criterion criterion, const LearnerContext& learner,
    const TreeSettings& options) {
    const std::size_t n = table.n_rows();
    if (n == 0) return std::unexpected(TargetError{TargetError::EmptyTarget{}});
    // The targets, the labels and every row's class take a few hundredths of a second per
    // million rows before the tree's first check: they ask the learner's stop between
    // stretches of rows. A stopped setup answers a context without classes, which means
    // nothing: train_classifier_tree grows no tree from it.
    WENDLEMOOR_TRY(targets, collect_finite_targets(table, 0, n, learner.stop));
    const auto stopped_context = [&] {
        ClassifierContext ctx(table);
        ctx.learner = learner;
        return ctx;
    };
    if (stop_raised(learner.stop)) return stopped_context();
    KnownClasses classes;
    const std::vector<std::uint64_t> label_keys = distinct_sorted_keys(*targets, learner.stop);
    if (stop_raised(learner.stop)) return stopped_context();
    classes.labels = labels_of_keys(label_keys);
    expect(classes.labels.size() <= std::numeric_limits<std::uint32_t>::max(),
           "class count exceeds the class index range");
    const bool whole = build_asking_stop(classes.of_row, n, learner.stop, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const std::uint64_t key = total_order_key((*targets)[r]);
            auto it = std::lower_bound(label_keys.begin(), label_keys.end(), key);
            if (it == label_keys.end() || *it != key) {
                panic("target value must exist in class label vocabulary");
            }
            classes.of_row[r] = static_cast<std::uint32_t>(it - label_keys.begin());
        }
    });
    if (!whole) return stopped_context();
    return make_classifier_context(table, tree_type, criterion, learner, options,
                                   std::move(classes));
}

ClassifierContext make_classifier_context(const TableAccess& table, TreeType tree_type,
                                          Criterion criterion, const LearnerContext& learner,
                                          const TreeSettings& options, KnownClasses classes) {
    const std::size_t n = table.n_rows();
    expect(classes.of_row.size() == n, "one class index per row");
    ClassifierContext ctx(table);
    ctx.options = options;
    ctx.class_labels = std::move(classes.labels);
    ctx.n_classes = ctx.class_labels.size();
    expect(ctx.n_classes <= std::numeric_limits<std::uint32_t>::max(),
           "class count exceeds the class index range");
    ctx.class_of_row = std::move(classes.of_row);
    ctx.class_byte = std::move(classes.byte_of_row);
    if (ctx.n_classes <= 256 && ctx.class_byte.size() != n) {
        // Stopped, the bytes are short: the tree then grows no further than its first check.
        build_asking_stop(ctx.class_byte, n, learner.stop, [&](std::size_t begin, std::size_t end) {
            // Local pointers: byte stores may alias anything reached by reference.
            std::uint8_t* const out = ctx.class_byte.data();
            const std::uint32_t* const classes_of_rows = ctx.class_of_row.data();
            for (std::size_t r = begin; r < end; ++r) out[r] = static_cast<std::uint8_t>(classes_of_rows[r]);
        });
    }
    ctx.learner = learner;
    ctx.tree_type = tree_type;
    ctx.criterion = criterion;
    const std::size_t n_columns = table.n_columns();
    ctx.binary_column.resize(n_columns);
    ctx.canary_column.resize(n_columns);
    for (std::size_t c = 0; c < n_columns; ++c) {
        ctx.binary_column[c] = table.is_binary_column(c) ? 1 : 0;
        ctx.canary_column[c] = table.is_canary(c) ? 1 : 0;
    }
    ctx.max_bins = table.max_bins();
    return ctx;
}

namespace {

void require_class_criterion(Criterion criterion) {
    // The impurity rule is fixed per tree: a bad criterion is a caller's broken invariant.
    if (criterion != Criterion::Gini && criterion != Criterion::Entropy) {
        unreachable("classification impurity only supports gini or entropy");
    }
}

DecisionTreeClassifier grow_classifier_tree(ClassifierContext& ctx, const TableAccess& table,
                                            TreeType tree_type, Criterion criterion,
                                            const LearnerContext& learner,
                                            const TreeSettings& options, std::vector<std::size_t>& rows) {
    const std::size_t n = table.n_rows();
    DecisionTreeClassifier model;
    if (tree_type == TreeType::Oblivious) {
        model.tree = build_oblivious_classifier(ctx);
    } else {
        // Stopped, the rows are short, and the tree is a bare leaf (the training entry throws
        // it away).
        if (!all_rows_asking_stop(rows, n, learner.stop)) rows.clear();
        ClassifierNodeTree node_tree;
        if (tree_type == TreeType::Id3 || tree_type == TreeType::C45) {
            node_tree.root = build_multiway_node(ctx, node_tree.nodes, rows, 0);
        } else {
            node_tree.root = build_binary_tree(ctx, node_tree.nodes, rows);
        }
        model.tree = std::move(node_tree);
    }
    model.max_features = options.max_features;
    model.max_depth = options.max_depth;
    model.min_samples_split = options.min_samples_split;
    model.min_samples_leaf = options.min_samples_leaf;
    model.seed = options.seed;
    model.class_labels = std::move(ctx.class_labels);
    model.bin_boundaries = tree_bin_boundaries(table, learner);
    model.num_features = table.n_features();
    model.canaries = table.canaries();
    model.tree_type = tree_type;
    model.criterion = criterion;
    return model;
}

}  // namespace

std::expected<DecisionTreeClassifier, TargetError> train_classifier_tree(
    const TableAccess& table, TreeType tree_type, Criterion criterion, const LearnerContext& learner,
    const TreeSettings& options) {
    require_class_criterion(criterion);
    WENDLEMOOR_TRY(made, make_classifier_context(table, tree_type, criterion, learner, options));
    // A setup that was stopped holds no classes to grow from; the training entry answers
    // Interrupted and throws this empty tree away.
    if (learner.stopped()) return DecisionTreeClassifier{};
    std::vector<std::size_t> rows;
    return grow_classifier_tree(*made, table, tree_type, criterion, learner, options, rows);
}

DecisionTreeClassifier train_classifier_tree(const TableAccess& table, TreeType tree_type,
                                             Criterion criterion, const LearnerContext& learner,
                                             const TreeSettings& options, KnownClasses& classes) {
    require_class_criterion(criterion);
    std::vector<std::size_t> rows = std::move(classes.rows);
    ClassifierContext ctx =
        make_classifier_context(table, tree_type, criterion, learner, options, std::move(classes));
    DecisionTreeClassifier model =
        grow_classifier_tree(ctx, table, tree_type, criterion, learner, options, rows);
    classes.of_row = std::move(ctx.class_of_row);
    classes.byte_of_row = std::move(ctx.class_byte);
    classes.rows = std::move(rows);
    return model;
}

}  // namespace wendlemoor
