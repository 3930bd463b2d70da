#pragma once
// What every tree learner shares: the options of one tree, candidate-column sampling, the
// two row partitions, target collection, per-model bin boundaries, the two argmax rules,
// and the fast per-column bin readers the learners' hot loops use.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "data/stop_stretches.hpp"
#include "data/table.hpp"
#include "support/panic.hpp"
#include "model/model.hpp"
#include "train/learner.hpp"
#include "train/options.hpp"

namespace wendlemoor {

// The options of one tree learner, as the entry (single tree) or the forest (member) fill
// them. max_features, limits and seed travel on as the tree's TreeSettings.
struct TreeOptions {
    std::optional<std::size_t> max_features;  // none: every column at every node
    std::size_t max_depth = DEFAULT_MAX_DEPTH;
    std::size_t min_samples_split = DEFAULT_MIN_SAMPLES_SPLIT;
    std::size_t min_samples_leaf = DEFAULT_MIN_SAMPLES_LEAF;
    Criterion criterion = Criterion::Gini;  // resolved, never Auto
    TreeType tree_type = TreeType::Cart;
    Task task = Task::Classification;
    std::uint64_t seed = 0;

    TreeSettings settings() const {
        TreeSettings s;
        if (max_features) s.max_features = static_cast<std::uint64_t>(*max_features);
        s.max_depth = max_depth;
        s.min_samples_split = min_samples_split;
        s.min_samples_leaf = min_samples_leaf;
        s.seed = seed;
        return s;
    }
};

// Candidate columns: with k < n, 0..n-1 shuffled by seeded_stream(seed) and cut to the
// first k (shuffled order, which is the evaluation order); otherwise 0..n-1 without a draw.
std::vector<std::size_t> sample_features(std::size_t n, std::size_t k, std::uint64_t seed);

// Rows whose bin is at most `threshold` go left; both lists keep the input order.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> partition_by_threshold(
    const TableAccess& table, std::size_t column, std::span<const std::size_t> rows,
    std::uint16_t threshold);

// false goes left, true right, order kept. A column without boolean values panics.
std::pair<std::vector<std::size_t>, std::vector<std::size_t>> partition_by_binary_feature(
    const TableAccess& table, std::size_t column, std::span<const std::size_t> rows);

// target_value(row) for start <= row < end; the first NaN or infinite value fails. Asks
// `stop` (optional) between stretches of rows; once it is raised the targets mean nothing.
std::expected<std::vector<double>, TargetError> collect_finite_targets(const TableAccess& table,
                                                                       std::size_t start,
                                                                       std::size_t end,
                                                                       const StopSignal* stop = nullptr);

// values[r] for every r of rows, in order (index beyond values: panic).
template <class T>
std::vector<T> gather_values(std::span<const T> values, std::span<const std::size_t> rows) {
    std::vector<T> out;
    out.reserve(rows.size());
    for (std::size_t r : rows) {
        if (r >= values.size()) panic_beyond({"row", "values"}, r, values.size());
        out.push_back(values[r]);
    }
    return out;
}

// Per real feature of `table` (all its rows, in row order): none for a binary feature, else
// rank_bin_boundaries of its raw values under the table's own bins setting (views forward
// bins_setting() to the table they wrap). Features are sorted in parallel on `pool`.
// Both ask `stop` (optional) between stretches of each feature's passes; once it is raised
// the boundaries mean nothing (the learner ends and the training entry answers Interrupted).
BinBoundaries numeric_bin_boundaries(const TableAccess& table, const ThreadPool* pool = nullptr,
                                     const StopSignal* stop = nullptr);
// Feature f's entry of numeric_bin_boundaries(table).
FeatureBoundaries feature_bin_boundaries(const TableAccess& table, std::size_t feature,
                                         const StopSignal* stop = nullptr);

// The boundaries a learner's tree keeps: the context's (an ensemble's) when it has them, else
// numeric_bin_boundaries of the table the tree trains on.
BinBoundaries tree_bin_boundaries(const TableAccess& table, const LearnerContext& learner);


// Among scores > 0 (NaN and non-positive skipped) the largest; the highest index wins ties.
std::optional<std::pair<std::size_t, double>> argmax_positive_score(std::vector<double> scores);

// ---------------------------------------------------------------------------------------
// Fast column reads for hot loops: one dispatch per column on the column's storage, then a
// tight loop over the row list. `f(i, bin)` is called for i = 0..rows.size()-1 in order with
// the bin of rows[i]. Columns without direct storage go through one gather_binned call.
template <class F>
void for_each_bin(const TableAccess& table, std::size_t column, std::span<const std::size_t> rows,
                  F&& f) {
    const BinnedColumnView v = table.binned_column_view(column);
    const std::size_t n = rows.size();
    const std::size_t* r = rows.data();
    if (v.storage == BinStorage::U8) {
        const std::uint8_t* d = v.u8();
        if (v.row_map) {
            for (std::size_t i = 0; i < n; ++i) f(i, static_cast<std::uint16_t>(d[v.row_map[r[i]]]));
        } else {
            for (std::size_t i = 0; i < n; ++i) f(i, static_cast<std::uint16_t>(d[r[i]]));
        }
    } else if (v.storage == BinStorage::U16) {
        const std::uint16_t* d = v.u16();
        if (v.row_map) {
            for (std::size_t i = 0; i < n; ++i) f(i, d[v.row_map[r[i]]]);
        } else {
            for (std::size_t i = 0; i < n; ++i) f(i, d[r[i]]);
        }
    } else {
        std::vector<std::uint16_t> bins(n);
        table.gather_binned(column, rows, bins.data());
        for (std::size_t i = 0; i < n; ++i) f(i, bins[i]);
    }
}

// Like for_each_bin for a boolean column: `f(i, is_true)`. A column that claims to be boolean
// but has no boolean values panics with "binary feature must expose boolean values".
template <class F>
void for_each_boolean(const TableAccess& table, std::size_t column,
                      std::span<const std::size_t> rows, F&& f) {
    const BinnedColumnView v = table.binned_column_view(column);
    if (v.binary && v.storage == BinStorage::U8) {
        const std::uint8_t* d = v.u8();
        const std::size_t n = rows.size();
        const std::size_t* r = rows.data();
        if (v.row_map) {
            for (std::size_t i = 0; i < n; ++i) f(i, d[v.row_map[r[i]]] != 0);
        } else {
            for (std::size_t i = 0; i < n; ++i) f(i, d[r[i]] != 0);
        }
        return;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::optional<bool> b = table.binary_value(column, rows[i]);
        if (!b) panic("binary feature must expose boolean values");
        f(i, *b);
    }
}

// for_each_bin and for_each_boolean over rows cut into stretches that ask `stop` (optional)
// between two, for the passes over a node's rows that may be a whole table's: `f` sees the same
// (i, value) calls in the same order. False when stopped (the pass then ended early). Before the
// first stretch only the flag is read: a small node's pass costs no check. The stretches are
// loops of these functions' own, calling `f` directly, so that the hot loops stay
// as tight as for_each_bin's (no index of a stretch for `f` to read back from memory).
template <class F>
bool for_each_bin_asking(const TableAccess& table, std::size_t column, std::span<const std::size_t> rows,
                         const StopSignal* stop, F&& f) {
    const BinnedColumnView v = table.binned_column_view(column);
    const std::size_t n = rows.size();
    const std::size_t* r = rows.data();
    // Without a signal one stretch covers every row.
    const std::size_t stretch = stop == nullptr ? std::max<std::size_t>(n, 1) : STOP_STRETCH;
    std::vector<std::uint16_t> gathered;
    for (std::size_t begin = 0; begin < n; begin += stretch) {
        if (stop != nullptr && (begin == 0 ? stop->raised() : stop->requested())) return false;
        const std::size_t end = std::min(n, begin + stretch);
        if (v.storage == BinStorage::U8) {
            const std::uint8_t* d = v.u8();
            if (v.row_map) {
                for (std::size_t i = begin; i < end; ++i) f(i, static_cast<std::uint16_t>(d[v.row_map[r[i]]]));
            } else {
                for (std::size_t i = begin; i < end; ++i) f(i, static_cast<std::uint16_t>(d[r[i]]));
            }
        } else if (v.storage == BinStorage::U16) {
            const std::uint16_t* d = v.u16();
            if (v.row_map) {
                for (std::size_t i = begin; i < end; ++i) f(i, d[v.row_map[r[i]]]);
            } else {
                for (std::size_t i = begin; i < end; ++i) f(i, d[r[i]]);
            }
        } else {
            gathered.resize(end - begin);
            table.gather_binned(column, rows.subspan(begin, end - begin), gathered.data());
            for (std::size_t i = begin; i < end; ++i) f(i, gathered[i - begin]);
        }
    }
    return stop == nullptr || !stop->raised();
}

template <class F>
bool for_each_boolean_asking(const TableAccess& table, std::size_t column,
                             std::span<const std::size_t> rows, const StopSignal* stop, F&& f) {
    const BinnedColumnView v = table.binned_column_view(column);
    const std::size_t n = rows.size();
    const std::size_t* r = rows.data();
    const std::size_t stretch = stop == nullptr ? std::max<std::size_t>(n, 1) : STOP_STRETCH;
    for (std::size_t begin = 0; begin < n; begin += stretch) {
        if (stop != nullptr && (begin == 0 ? stop->raised() : stop->requested())) return false;
        const std::size_t end = std::min(n, begin + stretch);
        if (v.binary && v.storage == BinStorage::U8) {
            const std::uint8_t* d = v.u8();
            if (v.row_map) {
                for (std::size_t i = begin; i < end; ++i) f(i, d[v.row_map[r[i]]] != 0);
            } else {
                for (std::size_t i = begin; i < end; ++i) f(i, d[r[i]] != 0);
            }
        } else {
            for (std::size_t i = begin; i < end; ++i) {
                std::optional<bool> b = table.binary_value(column, r[i]);
                if (!b) panic("binary feature must expose boolean values");
                f(i, *b);
            }
        }
    }
    return stop == nullptr || !stop->raised();
}

// The in-place split of a node's rows used by every learner: visiting the rows in order, a
// row goes left when the column is boolean and its value false, or the column is numeric
// and its bin is at most `threshold`; left rows are swapped to the front (keeping their
// order). Returns the number of left rows.
std::size_t partition_rows_in_place(const TableAccess& table, std::size_t column,
                                    std::uint16_t threshold, std::span<std::size_t> rows);

// Wrapping 64-bit left rotation, as the seed formulas use it.
inline std::uint64_t rotl64(std::uint64_t x, unsigned k) {
    k &= 63;
    return k == 0 ? x : (x << k) | (x >> (64 - k));
}

// The seed of a tree node: depth and tree seed mixed with the learner's own `salt`, then
// every row index of the node folded in, in order.
inline std::uint64_t node_seed_of_rows(std::uint64_t seed, std::size_t depth,
                                       std::span<const std::size_t> rows, std::uint64_t salt) {
    std::uint64_t h = rotl64(static_cast<std::uint64_t>(depth) * 0x9E3779B97F4A7C15ULL, 11) ^ seed ^ salt;
    for (std::size_t r : rows) {
        h = (h * 0xA0761D6478BD642FULL) ^ (static_cast<std::uint64_t>(r) + 0xE7037ED1A0B428DBULL);
    }
    return h;
}

}  // namespace wendlemoor
