#include "train/boundary_cache.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "data/sort_keys.hpp"
#include "support/panic.hpp"
#include "support/thread_pool.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {

namespace {

// The feature's keys in ascending order with their rows. The table's own bins of the feature
// rise with the values, so one pass places the rows bucket by bin and only the buckets (a
// few thousand rows each, in cache) need sorting; a final check of the order falls back to
// sorting everything when the bins did not rise with the values after all.
void sort_feature(const TableAccess& table, std::size_t f, std::vector<double>& values,
                  KeyRowScratch& scratch, std::vector<std::size_t>& starts,
                  std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& rows) {
    const std::size_t n = table.n_rows();
    values.resize(n);
    table.read_feature_column(f, values.data());
    keys.resize(n);
    rows.resize(n);
    const BinnedColumnView view = table.binned_column_view(f);
    if (n > 0 && view.available() && view.n_rows == n) {
        starts.assign((view.storage == BinStorage::U8 ? 256 : 65536) + 1, 0);
        for (std::size_t r = 0; r < n; ++r) ++starts[view.at(r) + 1];
        for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t at = next[view.at(r)]++;
            keys[at] = total_order_key(values[r]);
            rows[at] = static_cast<std::uint32_t>(r);
        }
        for (std::size_t b = 0; b + 1 < starts.size(); ++b) {
            const std::size_t begin = starts[b];
            const std::size_t len = starts[b + 1] - begin;
            if (len < 2) continue;
            sort_keys_with_rows(std::span(keys).subspan(begin, len),
                                std::span(rows).subspan(begin, len), scratch);
        }
        if (std::is_sorted(keys.begin(), keys.end())) return;
    } else {
        for (std::size_t r = 0; r < n; ++r) {
            keys[r] = total_order_key(values[r]);
            rows[r] = static_cast<std::uint32_t>(r);
        }
    }
    sort_keys_with_rows(keys, rows, scratch);
}

// Run starts are kept for features of few values, where they pay: a member then counts its
// distinct values run by run instead of row by row.
constexpr std::size_t MAX_RUNS = std::size_t{1} << 16;

void note_runs(const std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& runs) {
    runs.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (i == 0 || keys[i] != keys[i - 1]) {
            if (runs.size() == MAX_RUNS) {
                runs.clear();
                runs.shrink_to_fit();
                return;
            }
            runs.push_back(static_cast<std::uint32_t>(i));
        }
    }
}

}  // namespace

BoundaryCache::BoundaryCache(const TableAccess& table, const ThreadPool* pool)
    : table_(table), bins_(table.bins_setting()), n_rows_(table.n_rows()) {
    enabled_ = n_rows_ <= std::numeric_limits<std::uint32_t>::max();
    const std::size_t n_features = table.n_features();
    features_.resize(n_features);
    if (!enabled_ || n_features == 0) return;
    // One job per pool slot, each with its own buffers, taking every groups-th feature.
    const std::size_t groups = pool == nullptr ? 1 : std::min(pool->threads(), n_features);
    for_each_index(pool, groups, [&](std::size_t g) {
        std::vector<double> values;
        KeyRowScratch scratch;
        std::vector<std::size_t> starts;
        for (std::size_t f = g; f < n_features; f += groups) {
            if (table_.is_binary_feature(f)) continue;
            Feature& feature = features_[f];
            feature.numeric = true;
            sort_feature(table_, f, values, scratch, starts, feature.keys, feature.rows);
            note_runs(feature.keys, feature.runs);
        }
    });
}

BinBoundaries BoundaryCache::full_boundaries(const ThreadPool* pool) const {
    BinBoundaries out(features_.size());
    if (!enabled_) panic("boundary cache without a row order");
    for_each_index(pool, features_.size(), [&](std::size_t f) {
        if (!features_[f].numeric) return;
        out[f] = rank_bin_boundaries_sorted(features_[f].keys, bins_);
    });
    return out;
}

template <class Count>
BinBoundaries BoundaryCache::walk(const std::vector<Count>& counts, std::uint64_t n,
                                  const ThreadPool* pool) const {
    BinBoundaries out(features_.size());
    for_each_index(pool, features_.size(), [&](std::size_t f) {
        const Feature& feature = features_[f];
        if (!feature.numeric) return;
        SortedBoundaryBuilder builder(n, bins_);
        const std::uint64_t* keys = feature.keys.data();
        const std::uint32_t* rows = feature.rows.data();
        const Count* count = counts.data();
        builder.add_counted(keys, rows, n_rows_, count, feature.runs);
        out[f] = builder.finish();
    });
    return out;
}

BinBoundaries BoundaryCache::member_boundaries(std::span<const std::size_t> rows,
                                               const ThreadPool* pool) const {
    if (!enabled_) panic("boundary cache without a row order");
    // Byte counts keep the walk's random reads in cache; a row drawn 256 times or more (tiny
    // tables) switches to wide counts.
    std::vector<std::uint8_t> narrow(n_rows_, 0);
    bool overflow = false;
    for (std::size_t r : rows) {
        if (r >= n_rows_) {
            panic("index out of bounds: the len is " + std::to_string(n_rows_) +
                  " but the index is " + std::to_string(r));
        }
        overflow |= ++narrow[r] == 0;
    }
    if (!overflow) return walk(narrow, rows.size(), pool);
    narrow = {};
    std::vector<std::uint64_t> wide(n_rows_, 0);
    for (std::size_t r : rows) ++wide[r];
    return walk(wide, rows.size(), pool);
}

}  // namespace wendlemoor
