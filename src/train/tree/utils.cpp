#include "train/tree/utils.hpp"

#include <cmath>
#include <numeric>

#include "support/rng.hpp"
#include "support/thread_pool.hpp"
#include "support/total_order.hpp"
#include "train/stop_passes.hpp"
#include "train/tree/split_search.hpp"
#include "train/views.hpp"

namespace wendlemoor {

std::vector<std::size_t> sample_features(std::size_t n, std::size_t k, std::uint64_t seed) {
    std::vector<std::size_t> columns(n);
    std::iota(columns.begin(), columns.end(), std::size_t{0});
    if (k >= n) return columns;
    SeededStream stream = seeded_stream(seed);
    shuffle(stream, std::span<std::size_t>(columns));
    columns.resize(k);
    return columns;
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>> partition_by_threshold(
    const TableAccess& table, std::size_t column, std::span<const std::size_t> rows,
    std::uint16_t threshold) {
    std::pair<std::vector<std::size_t>, std::vector<std::size_t>> out;
    for_each_bin(table, column, rows, [&](std::size_t i, std::uint16_t bin) {
        (bin <= threshold ? out.first : out.second).push_back(rows[i]);
    });
    return out;
}

std::pair<std::vector<std::size_t>, std::vector<std::size_t>> partition_by_binary_feature(
    const TableAccess& table, std::size_t column, std::span<const std::size_t> rows) {
    std::pair<std::vector<std::size_t>, std::vector<std::size_t>> out;
    for_each_boolean(table, column, rows, [&](std::size_t i, bool value) {
        (value ? out.second : out.first).push_back(rows[i]);
    });
    return out;
}

std::expected<std::vector<double>, TargetError> collect_finite_targets(const TableAccess& table,
                                                                       std::size_t start,
                                                                       std::size_t end,
                                                                       const StopSignal* stop) {
    std::vector<double> targets;
    if (end <= start) return targets;
    const double* data = table.target_data();
    if (data == nullptr || end > table.n_rows()) data = nullptr;
    std::optional<std::size_t> bad;
    build_asking_stop(targets, end - start, stop, [&](std::size_t begin, std::size_t stretch_end) {
        if (bad) return;
        if (data != nullptr) {
            std::copy(data + start + begin, data + start + stretch_end, targets.begin() + static_cast<std::ptrdiff_t>(begin));
        } else {
            for (std::size_t i = begin; i < stretch_end; ++i) targets[i] = table.target_value(start + i);
        }
        for (std::size_t i = begin; i < stretch_end; ++i) {
            if (!std::isfinite(targets[i])) {
                bad = i;
                return;
            }
        }
    });
    // The first non-finite target fails, wherever the copy reached (a stopped copy's targets
    // are read by no one).
    if (bad) return std::unexpected(TargetError{TargetError::NonFiniteTarget{start + *bad, targets[*bad]}});
    return targets;
}

BinBoundaries numeric_bin_boundaries(const TableAccess& table, const ThreadPool* pool,
                                     const StopSignal* stop) {
    const std::size_t n_features = table.n_features();
    BinBoundaries::List out(n_features);
    // Features are independent: each fills its own slot. Once stopped, the features not yet
    // begun are left empty.
    for_each_index(pool, n_features, [&](std::size_t f) {
        if (stop_requested(stop)) return;
        out[f] = feature_bin_boundaries(table, f, stop);
    });
    return out;
}

FeatureBoundaries feature_bin_boundaries(const TableAccess& table, std::size_t feature,
                                         const StopSignal* stop) {
    if (table.is_binary_feature(feature)) return {};
    const std::size_t n_rows = table.n_rows();
    // The column's pages are faulted in a stretch at a time, asking the stop, before the copy.
    std::vector<double> values;
    if (!build_asking_stop(values, n_rows, stop, [](std::size_t, std::size_t) {})) return {};
    table.read_feature_column(feature, values.data());
    // A table binned its own values under Auto: its byte bins give the boundaries in one pass,
    // without ranking the values again.
    const BinsSetting bins = table.bins_setting();
    const BinnedColumnView v = table.binned_column_view(feature);
    if (bins.is_auto() && v.storage == BinStorage::U8 && !v.binary && v.row_map == nullptr &&
        v.n_rows == n_rows) {
        return auto_bin_boundaries(values, v.u8(), stop);
    }
    return rank_bin_boundaries(values, bins, stop);
}

BinBoundaries tree_bin_boundaries(const TableAccess& table, const LearnerContext& learner) {
    if (learner.bin_boundaries != nullptr) return *learner.bin_boundaries;
    return numeric_bin_boundaries(table, learner.pool, learner.stop);
}

std::optional<std::pair<std::size_t, double>> argmax_positive_score(std::vector<double> scores) {
    std::optional<std::pair<std::size_t, double>> best;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const double s = scores[i];
        if (!(s > 0.0)) continue;
        if (!best || s >= best->second) best = std::pair{i, s};
    }
    return best;
}

std::size_t partition_rows_in_place(const TableAccess& table, std::size_t column,
                                    std::uint16_t threshold, std::span<std::size_t> rows) {
    std::size_t k = 0;
    // The swap of a left row, written as selects: a split's sides alternate unpredictably,
    // and both stores happen either way (with i == k both store the same row).
    auto place = [&](std::size_t i, bool left) {
        const std::size_t here = rows[i];
        const std::size_t front = rows[k];
        rows[i] = left ? front : here;
        rows[k] = left ? here : front;
        k += left ? 1 : 0;
    };
    // The visit reads rows[i] before any swap touches position i (swaps only reach
    // positions below i), so reading through the live span is safe.
    if (table.is_binary_column(column)) {
        for_each_boolean(table, column, rows, [&](std::size_t i, bool value) { place(i, !value); });
    } else if (const BinnedColumnView v = table.binned_column_view(column);
               v.storage == BinStorage::U8 && v.row_map == nullptr) {
        // A node's rows are scattered over the column: the bin a stretch ahead is asked for
        // early (its position is not yet reached by any swap, so it holds the row that
        // will be read there).
        constexpr std::size_t AHEAD = 16;
        const std::uint8_t* bins = v.u8();
        const std::size_t n = rows.size();
        const std::size_t ahead = n > AHEAD ? n - AHEAD : 0;
        std::size_t i = 0;
        for (; i < ahead; ++i) {
            __builtin_prefetch(bins + rows[i + AHEAD]);
            place(i, bins[rows[i]] <= threshold);
        }
        for (; i < n; ++i) place(i, bins[rows[i]] <= threshold);
    } else {
        for_each_bin(table, column, rows,
                     [&](std::size_t i, std::uint16_t bin) { place(i, bin <= threshold); });
    }
    return k;
}

}  // namespace wendlemoor
