#pragma once
// Internal to the second-order learner: the columns as one tree's hot loops read them.
//
// Boosting hands its trees a row-subset view: every bin read would go through the view's
// row map into the whole table. A tree therefore first copies each column's bins of its own
// rows into a compact array (or points at the table's array when there is no row map), and
// each histogram pass first lines the node's derivatives up in row order, so that the
// per-column loops read one small array at random and the rest in sequence. The sums are
// taken in exactly the order of the table-reading loops (column_gradient_histogram), so the
// results are the same bits. Columns that cannot be read directly, or whose bins would be
// out of range, keep the table-reading path with its checks.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "data/table.hpp"
#include "train/tree/second_order/internal.hpp"
#include "train/tree/second_order/row_bin_matrix.hpp"
#include "train/tree/second_order/scratch.hpp"

namespace wendlemoor::second_order_detail {

class TreeColumns {
public:
    enum class Kind : std::uint8_t { Table, Boolean, U8, U16 };

    // Every column prepared now when `all`, else only as prepare_columns asks.
    TreeColumns(const TableAccess& table, const ThreadPool* pool, bool all = true);

    // Prepares the listed columns (distinct, in range) that are not prepared yet.
    void prepare_columns(std::span<const std::size_t> columns, const ThreadPool* pool);

    // Prepares column c unless it is; calls for different columns may run concurrently.
    void ensure(std::size_t c) {
        if (prepared_[c]) return;
        prepare(c, table_.n_rows(), table_.max_bins());
        prepared_[c] = 1;
    }

    bool prepared(std::size_t c) const { return prepared_[c] != 0; }

    // Prepares a numeric column not prepared yet and, in the same pass, sums its histogram
    // over all rows in row order (ordered[r] holding row r's derivatives), which is the root's
    // histogram. None (the column then prepared as usual) when the column is not one of
    // bytes or 16-bit bins read directly, or holds a bin out of range.
    template <class BinSumsT>
    bool prepare_with_sums(std::size_t c, const Derivative* ordered, std::vector<BinSumsT>& sums) {
        const std::size_t n = table_.n_rows();
        const std::size_t m = table_.max_bins();
        const BinnedColumnView v = table_.binned_column_view(c);
        bool done = false;
        if (!table_.is_binary_column(c) && v.storage == BinStorage::U8) {
            done = copy_and_sum(v.u8(), v.row_map, n, m, ordered, owned_u8_[c], sums, u8_[c]);
            if (done) kinds_[c] = Kind::U8;
        } else if (!table_.is_binary_column(c) && v.storage == BinStorage::U16) {
            done = copy_and_sum(v.u16(), v.row_map, n, m, ordered, owned_u16_[c], sums, u16_[c]);
            if (done) kinds_[c] = Kind::U16;
        }
        if (!done) {
            owned_u8_[c].clear();
            owned_u16_[c].clear();
            u8_[c] = nullptr;
            u16_[c] = nullptr;
            prepare(c, n, m);
        }
        prepared_[c] = 1;
        return done;
    }

    // From now on reads whole rows from `source` (see start_row_copy) instead of columns,
    // copying them into `scratch`.
    void read_rows_from(RowBinSource source, TreeScratch& scratch);
    bool row_major() const { return source_.matrix != nullptr; }
    bool rows_gathered() const { return row_bins_ != nullptr; }
    // Room for the tree's copy of its rows out of the source matrix, in the tree's row order
    // (later passes index the copy by the tree's own row numbers); whoever fills it hands it
    // back through finish_row_copy.
    std::uint8_t* start_row_copy(bool with_packed);
    void finish_row_copy(std::uint8_t* copy) { row_bins_ = copy; }
    // Room for the packed blocks (with_packed), at the same rows as the copy.
    std::uint8_t* packed_room() { return packed_bins_; }
    // The source matrix and the tree's rows in it (whoever copies rows out checks that each
    // lies below source_limit()).
    const std::uint8_t* source_bins() const { return source_.matrix->row(0); }
    std::size_t source_limit() const { return source_.matrix->n_rows(); }
    const std::size_t* source_rows() const { return source_.rows.data(); }
    // Row r's bins start at row_bins() + r * stride(); column c is byte c (Boolean as 0/1).
    const std::uint8_t* row_bins() const { return row_bins_; }
    std::size_t stride() const { return source_.matrix->stride(); }
    // The same bins again in blocks of PACKED_WIDTH columns, each block its rows' bytes
    // back to back: column c of row r is packed_column(c)[r * PACKED_WIDTH]. A pass that
    // reads a few columns over many rows fetches only their blocks. Made by the root's copy
    // when asked for (start_row_copy), else absent.
    static constexpr std::size_t PACKED_WIDTH = 4;
    bool packed() const { return packed_bins_ != nullptr; }
    // Whether a node of n rows holds enough of the tree's rows for the packed blocks to be
    // the cheaper read: a scattered row costs a line either way, one per block read.
    bool dense(std::size_t n) const { return 8 * n >= table_.n_rows(); }
    std::size_t packed_blocks() const { return (table_.n_columns() + PACKED_WIDTH - 1) / PACKED_WIDTH; }
    const std::uint8_t* packed_block(std::size_t b) const {
        return packed_bins_ + b * source_.rows.size() * PACKED_WIDTH;
    }
    const std::uint8_t* packed_column(std::size_t c) const {
        return packed_block(c / PACKED_WIDTH) + c % PACKED_WIDTH;
    }
    bool binary(std::size_t c) const { return binary_[c] != 0; }

    const TableAccess& table() const { return table_; }
    Kind kind(std::size_t c) const { return kinds_[c]; }
    const std::uint8_t* u8(std::size_t c) const { return u8_[c]; }
    const std::uint16_t* u16(std::size_t c) const { return u16_[c]; }

private:
    template <class Bin, class BinSumsT>
    static bool copy_and_sum(const Bin* d, const std::size_t* row_map, std::size_t n,
                             std::size_t m, const Derivative* ordered, std::vector<Bin>& owned,
                             std::vector<BinSumsT>& sums, const Bin*& bins_out) {
        sums.assign(m, BinSumsT{});
        auto add = [&](std::size_t r, Bin b) {
            BinSumsT& x = sums[b];
            x.count += 1;
            x.g += ordered[r].g;
            x.h += ordered[r].h;
        };
        if (!row_map) {
            for (std::size_t r = 0; r < n; ++r) {
                const Bin b = d[r];
                if (static_cast<std::size_t>(b) >= m) return false;
                add(r, b);
            }
            bins_out = d;
            return true;
        }
        owned.resize(n);
        Bin* out = owned.data();
        // The mapped reads land anywhere in the column: ask for them a stretch ahead.
        const std::size_t ahead = n > PREFETCH_AHEAD ? n - PREFETCH_AHEAD : 0;
        std::size_t r = 0;
        for (; r < ahead; ++r) {
            __builtin_prefetch(d + row_map[r + PREFETCH_AHEAD]);
            const Bin b = d[row_map[r]];
            if (static_cast<std::size_t>(b) >= m) return false;
            out[r] = b;
            add(r, b);
        }
        for (; r < n; ++r) {
            const Bin b = d[row_map[r]];
            if (static_cast<std::size_t>(b) >= m) return false;
            out[r] = b;
            add(r, b);
        }
        bins_out = out;
        return true;
    }

    void prepare(std::size_t c, std::size_t n, std::size_t m);

    const TableAccess& table_;
    std::vector<Kind> kinds_;
    std::vector<const std::uint8_t*> u8_;
    std::vector<const std::uint16_t*> u16_;
    std::vector<std::vector<std::uint8_t>> owned_u8_;
    std::vector<std::vector<std::uint16_t>> owned_u16_;
    std::vector<std::uint8_t> prepared_;
    // Row mode.
    RowBinSource source_;
    std::vector<std::uint8_t> binary_;
    TreeScratch* scratch_ = nullptr;
    const std::uint8_t* row_bins_ = nullptr;
    std::uint8_t* packed_bins_ = nullptr;
};

}  // namespace wendlemoor::second_order_detail
