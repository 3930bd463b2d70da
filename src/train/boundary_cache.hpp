#pragma once
// Bin boundaries of ensemble members without a sort per member.
//
// A member trains on a multiset of the table's rows (bootstrap draws, a gradient sample),
// and its boundaries depend only on the multiset of each feature's values. BoundaryCache
// sorts every numeric feature of the table once; a member's sorted value sequence then comes
// from one walk over that order with each row's multiplicity in the sample, and
// SortedBoundaryBuilder (data/binning.hpp) turns it into the same boundaries that
// rank_bin_boundaries gives after sorting.
//
// How an ensemble uses it (forests do this; boosting can do the same):
//   const BoundaryCache cache(table, pool);         // once per training call, over the very
//                                                   // table object the member views wrap
//   model.bin_boundaries = cache.full_boundaries(); // = numeric_bin_boundaries(table)
//   ... per member:
//   const RowSubsetView view(std::move(rows), table, &cache);
//   train_...(view, ...);  // numeric_bin_boundaries(view) now walks the cache; nothing
//                          // else in the learners changes
// The cache must outlive the views that carry it. It is only used when it was built over the
// view's inner table (same object) and every listed row lies inside it; otherwise
// numeric_bin_boundaries sorts as before. Results are bit-identical either way.
// Forests also let each member's view copy its bins and targets into the view's own row order
// (RowSubsetView's copy_bins, blocks from a BufferPool shared by the members: views.hpp), so
// that deep trees read bins sequentially instead of through the row map.
// Memory: 12 bytes per row and numeric feature (keys and a 32-bit row order); tables of
// 2^32 rows or more get no order (enabled() false) and members sort as before.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/table.hpp"
#include "model/model.hpp"

namespace wendlemoor {

class ThreadPool;

class BoundaryCache {
public:
    // Sorts the numeric features of `table` (features in parallel on `pool` when given).
    // Holds a reference to `table`, which must outlive the cache.
    explicit BoundaryCache(const TableAccess& table, const ThreadPool* pool = nullptr);

    const TableAccess& table() const { return table_; }
    bool enabled() const { return enabled_; }

    // numeric_bin_boundaries over the whole table (every row once).
    BinBoundaries full_boundaries(const ThreadPool* pool = nullptr) const;

    // numeric_bin_boundaries over a view whose rows are `rows` (rows of table(), any order,
    // repeats allowed; each must be below table().n_rows(), else panic). Only when enabled().
    BinBoundaries member_boundaries(std::span<const std::size_t> rows,
                                    const ThreadPool* pool = nullptr) const;

private:
    struct Feature {
        bool numeric = false;
        std::vector<std::uint64_t> keys;  // total-order keys, ascending
        std::vector<std::uint32_t> rows;  // rows[i] holds keys[i]
        // Where each run of equal keys starts, for features of at most MAX_RUNS values
        // (else empty).
        std::vector<std::uint32_t> runs;
    };

    template <class Count>
    BinBoundaries walk(const std::vector<Count>& counts, std::uint64_t n,
                       const ThreadPool* pool) const;

    const TableAccess& table_;
    BinsSetting bins_;
    std::size_t n_rows_ = 0;
    bool enabled_ = false;
    std::vector<Feature> features_;
};

}  // namespace wendlemoor
