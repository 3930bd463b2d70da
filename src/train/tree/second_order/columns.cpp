/*
 * Decides, column by column, how a tree will read its bins, and sets up the alternative of reading
 * whole rows. A column starts out as Table and is promoted to a direct array only once its storage
 * and bin values have been checked, so giving up at any point leaves a usable column. In row mode
 * the source is set first, then room for the copy is taken from the scratch memory.
 */
#include "train/tree/second_order/columns.hpp"

#include <algorithm>
#include <numeric>

#include "support/panic.hpp"

namespace wendlemoor::second_order_detail {

namespace {

// With row_map {7, 3}, out[0] is d[7] and out[1] is d[3].
template <class Bin>
void copy_through_map(const Bin* d, const std::size_t* row_map, std::size_t n, Bin* out) {
    for (std::size_t r = 0; r < n; ++r) out[r] = d[row_map[r]];
}

// Scans for the largest bin: with m = 10 a top bin of 9 passes and 10 fails. No rows pass for any
// m.
template <class Bin>
bool all_below(const Bin* bins, std::size_t n, std::size_t m) {
    Bin top = 0;
    for (std::size_t r = 0; r < n; ++r) top = std::max(top, bins[r]);
    return n == 0 || static_cast<std::size_t>(top) < m;
}

}  // namespace

TreeColumns::TreeColumns(const TableAccess& table, const ThreadPool* pool, bool all)
    : table_(table),
      kinds_(table.n_columns(), Kind::Table),
      u8_(table.n_columns(), nullptr),
      u16_(table.n_columns(), nullptr),
      owned_u8_(table.n_columns()),
      owned_u16_(table.n_columns()),
      prepared_(table.n_columns(), 0) {
    if (!all) return;
    std::vector<std::size_t> every(kinds_.size());
    std::iota(every.begin(), every.end(), std::size_t{0});
    prepare_columns(every, pool);
}

// The list of missing columns is built before the parallel pass and the flags are set after it. A
// column listed twice would be prepared by two tasks at once, hence the demand for distinct ones.
void TreeColumns::prepare_columns(std::span<const std::size_t> columns, const ThreadPool* pool) {
    std::vector<std::size_t> missing;
    for (std::size_t c : columns) {
        if (!prepared_[c]) missing.push_back(c);
    }
    const std::size_t n = table_.n_rows();
    const std::size_t m = table_.max_bins();
    for_each_column(missing.size(), n, pool, [&](std::size_t i) {
        prepare(missing[i], n, m);
    });
    for (std::size_t c : missing) prepared_[c] = 1;
}

// Only records the source and the scratch, both of which must outlive their use here; no row is
// copied yet. Setting source_ is what makes row_major() true.
void TreeColumns::read_rows_from(RowBinSource source, TreeScratch& scratch) {
    scratch_ = &scratch;
    if (source.matrix == nullptr || source.matrix->n_columns() != table_.n_columns() ||
        source.rows.size() != table_.n_rows()) {
        unreachable("a row-bin source covers the tree's rows and columns");
    }
    source_ = source;
    binary_.resize(table_.n_columns());
    for (std::size_t c = 0; c < binary_.size(); ++c) {
        binary_[c] = table_.is_binary_column(c) ? 1 : 0;
    }
}

// Six columns need two packed blocks, so 100 rows take 2 * 100 * 4 = 800 bytes. rows_gathered()
// stays false until the filled copy is handed to finish_row_copy.
std::uint8_t* TreeColumns::start_row_copy(bool with_packed) {
    const RowBinMatrix& matrix = *source_.matrix;
    const std::size_t n = source_.rows.size();
    if (with_packed) {
        packed_bins_ = scratch_->take<std::uint8_t>(TreeScratch::PackedCopy,
                                                    packed_blocks() * n * PACKED_WIDTH);
    }
    return scratch_->take<std::uint8_t>(TreeScratch::RowCopy, n * matrix.stride());
}

// Writes only slots of column c, which lets different columns be prepared concurrently. Every
// early return leaves the kind as Table.
void TreeColumns::prepare(std::size_t c, std::size_t n, std::size_t m) {
    const BinnedColumnView v = table_.binned_column_view(c);
    if (table_.is_binary_column(c)) {
        if (!(v.binary && v.storage == BinStorage::U8)) return;
        // Copied even without a row map, because the stored bytes are normalised to 0 or 1.
        std::vector<std::uint8_t>& out = owned_u8_[c];
        out.resize(n);
        const std::uint8_t* d = v.u8();
        if (v.row_map) {
            copy_through_map(d, v.row_map, n, out.data());
            for (std::size_t r = 0; r < n; ++r) out[r] = out[r] != 0 ? 1 : 0;
        } else {
            for (std::size_t r = 0; r < n; ++r) out[r] = d[r] != 0 ? 1 : 0;
        }
        u8_[c] = out.data();
        kinds_[c] = Kind::Boolean;
        return;
    }
    // The column's bins in tree-row order (copied through the row map when there is one),
    // kept when every bin is below the bin count.
    auto take = [&](const auto* d, auto& owned, auto& slot, Kind kind) {
        // Without a row map the slot points into the table's own array, so the table must outlive
        // this object.
        const auto* bins = d;
        if (v.row_map) {
            owned.resize(n);
            copy_through_map(d, v.row_map, n, owned.data());
            bins = owned.data();
        }
        // The unchecked loops index their sums by these values, so a single bin at or above m
        // keeps the whole column on the table path.
        if (!all_below(bins, n, m)) return;
        slot = bins;
        kinds_[c] = kind;
    };
    if (v.storage == BinStorage::U8) {
        take(v.u8(), owned_u8_[c], u8_[c], Kind::U8);
    } else if (v.storage == BinStorage::U16) {
        take(v.u16(), owned_u16_[c], u16_[c], Kind::U16);
    }
}

}  // namespace wendlemoor::second_order_detail
