#include "train/tree/second_order.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

#include "support/memory.hpp"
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
void for_each_column(std::size_t n_columns, std::size_t n_rows, const ThreadPool* pool, F&& f) {
    // Small nodes are cheaper to count here than to hand out to the pool.
    if (pool == nullptr || n_columns < 2 || n_columns * n_rows < PARALLEL_WORK) {
        for (std::size_t c = 0; c < n_columns; ++c) f(c);
        return;
    }
    pool->parallel_for(n_columns, [&](std::size_t c) { f(c); });
}

std::vector<GradientHistogram> build_histograms(const TableAccess& table,
                                                std::span<const double> gradients,
                                                std::span<const double> hessians,
                                                std::span<const std::size_t> rows,
                                                const ThreadPool* pool) {
    std::vector<GradientHistogram> out(table.n_columns());
    for_each_column(out.size(), rows.size(), pool, [&](std::size_t c) {
        out[c] = column_gradient_histogram(table, c, gradients, hessians, rows);
    });
    return out;
}

// ---------------------------------------------------------------------------------------
// The columns as one tree's hot loops read them.
//
// Boosting hands its trees a row-subset view: every bin read would go through the view's
// row map into the whole table. A tree therefore first copies each column's bins of its own
// rows into a compact array (or points at the table's array when there is no row map), and
// each histogram pass first lines the node's derivatives up in row order, so that the
// per-column loops read one small array at random and the rest in sequence. The sums are
// taken in exactly the order of the table-reading loops (column_gradient_histogram), so the
// results are the same bits. Columns that cannot be read directly, or whose bins would be
// out of range, keep the table-reading path with its checks.

struct Derivative {
    double g;
    double h;
};

// How many rows ahead a loop reading bins at scattered rows asks for the next ones.
constexpr std::size_t PREFETCH_AHEAD = 16;
// The same for whole rows of the row-major copy, which is larger and further from the core.
constexpr std::size_t ROW_PREFETCH_AHEAD = 64;
// Nodes with at least this many rows decide their rows' sides on the pool.
constexpr std::size_t PARALLEL_PARTITION_ROWS = std::size_t{1} << 16;
// Nodes with at least this many rows take their sums and seed as parallel chains.
constexpr std::size_t PARALLEL_CHAIN_ROWS = std::size_t{1} << 16;

// The first row whose gradient is not finite and the first whose hessian is not finite or
// is negative (n when there is none), in stretches on the pool; `pairs`, when given,
// receives every row's derivatives in the same pass.
std::pair<std::size_t, std::size_t> check_derivatives(const ThreadPool* pool,
                                                      std::span<const double> gradients,
                                                      std::span<const double> hessians,
                                                      Derivative* pairs) {
    using Firsts = std::pair<std::size_t, std::size_t>;
    const std::size_t n = gradients.size();
    const std::vector<Firsts> found =
        stretch_results<Firsts>(pool, n, [&](std::size_t begin, std::size_t end) {
            const double* g = gradients.data();
            const double* h = hessians.data();
            if (pairs != nullptr) {
                for (std::size_t i = begin; i < end; ++i) pairs[i] = Derivative{g[i], h[i]};
            }
            Firsts first{n, n};
            for (std::size_t i = begin; i < end; ++i) {
                if (first.first == n && !std::isfinite(g[i])) first.first = i;
                if (first.second == n && (!std::isfinite(h[i]) || h[i] < 0.0)) first.second = i;
            }
            return first;
        });
    Firsts first{n, n};
    for (const Firsts& f : found) {
        first.first = std::min(first.first, f.first);
        first.second = std::min(first.second, f.second);
    }
    return first;
}

class TreeColumns {
public:
    enum class Kind : std::uint8_t { Table, Boolean, U8, U16 };

    // Every column prepared now when `all`, else only as prepare_columns asks.
    TreeColumns(const TableAccess& table, const ThreadPool* pool, bool all = true)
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

    // Prepares the listed columns (distinct, in range) that are not prepared yet.
    void prepare_columns(std::span<const std::size_t> columns, const ThreadPool* pool) {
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
    void read_rows_from(RowBinSource source, TreeScratch& scratch) {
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

    template <class Bin>
    static void copy_through_map(const Bin* d, const std::size_t* row_map, std::size_t n, Bin* out) {
        for (std::size_t r = 0; r < n; ++r) out[r] = d[row_map[r]];
    }

    void prepare(std::size_t c, std::size_t n, std::size_t m) {
        const BinnedColumnView v = table_.binned_column_view(c);
        if (table_.is_binary_column(c)) {
            if (!(v.binary && v.storage == BinStorage::U8)) return;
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
        if (v.storage == BinStorage::U8) {
            const std::uint8_t* d = v.u8();
            const std::uint8_t* bins = d;
            if (v.row_map) {
                std::vector<std::uint8_t>& out = owned_u8_[c];
                out.resize(n);
                copy_through_map(d, v.row_map, n, out.data());
                bins = out.data();
            }
            if (!all_below(bins, n, m)) return;
            u8_[c] = bins;
            kinds_[c] = Kind::U8;
        } else if (v.storage == BinStorage::U16) {
            const std::uint16_t* d = v.u16();
            const std::uint16_t* bins = d;
            if (v.row_map) {
                std::vector<std::uint16_t>& out = owned_u16_[c];
                out.resize(n);
                copy_through_map(d, v.row_map, n, out.data());
                bins = out.data();
            }
            if (!all_below(bins, n, m)) return;
            u16_[c] = bins;
            kinds_[c] = Kind::U16;
        }
    }

    template <class Bin>
    static bool all_below(const Bin* bins, std::size_t n, std::size_t m) {
        Bin top = 0;
        for (std::size_t r = 0; r < n; ++r) top = std::max(top, bins[r]);
        return n == 0 || static_cast<std::size_t>(top) < m;
    }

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

constexpr std::size_t CACHE_LINE = 64;

// The first cache-line boundary at or after p.
template <class T>
T* line_aligned(T* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return p + ((CACHE_LINE - a % CACHE_LINE) % CACHE_LINE);
}

std::uint8_t* TreeColumns::start_row_copy(bool with_packed) {
    const RowBinMatrix& matrix = *source_.matrix;
    const std::size_t n = source_.rows.size();
    if (with_packed) {
        packed_bins_ = scratch_->take<std::uint8_t>(TreeScratch::PackedCopy,
                                                    packed_blocks() * n * PACKED_WIDTH);
    }
    return scratch_->take<std::uint8_t>(TreeScratch::RowCopy, n * matrix.stride());
}

// One bin's running sums, kept together so that a row touches one cache line.
struct BinSums {
    double g = 0.0;
    double h = 0.0;
    std::uint64_t count = 0;
};

template <class Bin>
void accumulate_bins(const Bin* bins, std::span<const std::size_t> rows, const Derivative* d,
                     BinSums* sums) {
    const std::size_t n = rows.size();
    const std::size_t* r = rows.data();
    auto add = [&](std::size_t i) {
        BinSums& s = sums[bins[r[i]]];
        s.count += 1;
        s.g += d[i].g;
        s.h += d[i].h;
    };
    // A node's rows are scattered over the column: the loads are asked for a stretch ahead.
    const std::size_t ahead = n > PREFETCH_AHEAD ? n - PREFETCH_AHEAD : 0;
    std::size_t i = 0;
    for (; i < ahead; ++i) {
        __builtin_prefetch(bins + r[i + PREFETCH_AHEAD]);
        add(i);
    }
    for (; i < n; ++i) add(i);
}

// The two sides of a Boolean column over `rows`. Each row adds to both sides, -0.0 to the
// side it is not on (x + -0.0 is x for every x), so the sums are those of the branching
// loop, without a branch the data would mispredict.
void accumulate_booleans(const std::uint8_t* bytes, std::span<const std::size_t> rows,
                         const Derivative* d, GradientHistogram& hist) {
    const std::size_t n = rows.size();
    const std::size_t* r = rows.data();
    std::uint64_t true_count = 0;
    double tg = hist.true_gradient_sum, th = hist.true_hessian_sum;
    double fg = hist.false_gradient_sum, fh = hist.false_hessian_sum;
    auto add = [&](std::size_t i) {
        const bool value = bytes[r[i]] != 0;
        true_count += value ? 1 : 0;
        tg += value ? d[i].g : -0.0;
        th += value ? d[i].h : -0.0;
        fg += value ? -0.0 : d[i].g;
        fh += value ? -0.0 : d[i].h;
    };
    const std::size_t ahead = n > PREFETCH_AHEAD ? n - PREFETCH_AHEAD : 0;
    std::size_t i = 0;
    for (; i < ahead; ++i) {
        __builtin_prefetch(bytes + r[i + PREFETCH_AHEAD]);
        add(i);
    }
    for (; i < n; ++i) add(i);
    hist.true_count += true_count;
    hist.false_count += n - true_count;
    hist.true_gradient_sum = tg;
    hist.true_hessian_sum = th;
    hist.false_gradient_sum = fg;
    hist.false_hessian_sum = fh;
}

GradientHistogram numeric_histogram(const BinSums* sums, std::size_t m) {
    GradientHistogram hist;
    hist.counts.resize(m);
    hist.gradient_sums.resize(m);
    hist.hessian_sums.resize(m);
    for (std::size_t b = 0; b < m; ++b) {
        hist.counts[b] = sums[b].count;
        hist.gradient_sums[b] = sums[b].g;
        hist.hessian_sums[b] = sums[b].h;
        if (sums[b].count != 0) hist.present_bins.push_back(static_cast<std::uint16_t>(b));
    }
    return hist;
}

// column_gradient_histogram over `rows`, whose derivatives `ordered` holds in row order.
GradientHistogram tree_column_histogram(const TreeColumns& columns, std::size_t c,
                                        std::span<const std::size_t> rows,
                                        std::span<const Derivative> ordered,
                                        std::span<const double> gradients,
                                        std::span<const double> hessians) {
    const TreeColumns::Kind kind = columns.kind(c);
    if (kind == TreeColumns::Kind::Table) {
        return column_gradient_histogram(columns.table(), c, gradients, hessians, rows);
    }
    GradientHistogram hist;
    const Derivative* d = ordered.data();
    if (kind == TreeColumns::Kind::Boolean) {
        hist.boolean = true;
        accumulate_booleans(columns.u8(c), rows, d, hist);
        return hist;
    }
    const std::size_t m = columns.table().max_bins();
    std::vector<BinSums> sums(m);
    if (kind == TreeColumns::Kind::U8) {
        accumulate_bins(columns.u8(c), rows, d, sums.data());
    } else {
        accumulate_bins(columns.u16(c), rows, d, sums.data());
    }
    return numeric_histogram(sums.data(), sums.size());
}

// Adds rows [begin, end) to the sums of `Width` columns, column j's bin of row r read at
// col[j][r * stride] and summed from base[j]; `row_of(i)` gives the i-th row.
template <std::size_t Width, class RowOf>
void accumulate_row_block(RowOf row_of, std::size_t begin, std::size_t end, const Derivative* d,
                          const std::uint8_t* const* col, std::size_t stride,
                          BinSums* const* base) {
    const std::uint8_t* c[Width];
    BinSums* b[Width];
    for (std::size_t j = 0; j < Width; ++j) {
        c[j] = col[j];
        b[j] = base[j];
    }
    for (std::size_t i = begin; i < end; ++i) {
        const std::size_t at = row_of(i) * stride;
        const double g = d[i].g;
        const double h = d[i].h;
        // Unrolled, so that the columns' pointers stay in registers.
#pragma GCC unroll 8
        for (std::size_t j = 0; j < Width; ++j) {
            BinSums& s = b[j][c[j][at]];
            s.count += 1;
            s.g += g;
            s.h += h;
        }
    }
}

// Where a pass over rows reads its bins: column j's bin of row r at col[j][r * stride], the
// rows' bytes lying on the lines starting at lines[k] + r * stride.
struct RowBinReads {
    std::vector<const std::uint8_t*> col;
    std::vector<const std::uint8_t*> lines;
    std::size_t stride = 0;
};

// Sums over n rows of the columns of `reads` (row i being index[i], or i when index is null):
// sums[j * slots + bin] for column j. Every (column, bin) sum takes the rows in order, as the
// column-by-column loops do, so the bits are theirs. Rows go in blocks small enough to stay in
// the nearest cache while the block's columns are added a few at a time, so the adds to
// different columns overlap and each scattered row is fetched once. `copy_to`, when given,
// receives each row's `copy_bytes` bytes starting at its first line, in order.
void accumulate_row_group(const RowBinReads& reads, const std::size_t* index, std::size_t n,
                          const Derivative* d, std::size_t slots, BinSums* sums,
                          std::uint8_t* copy_to, std::size_t copy_bytes) {
    constexpr std::size_t BLOCK = 256;
    constexpr std::size_t MOST = 8;
    const std::size_t width = reads.col.size();
    const std::size_t stride = reads.stride;
    std::vector<BinSums*> bases(width);
    for (std::size_t j = 0; j < width; ++j) bases[j] = sums + j * slots;
    auto block = [&](auto row_of, std::size_t begin, std::size_t end) {
        if (copy_to != nullptr) {
            // Local copies, as the byte stores may alias what the closure reaches.
            std::uint8_t* const to = copy_to;
            const std::uint8_t* const from = reads.lines[0];
            const std::size_t bytes = copy_bytes;
            const std::size_t step = stride;
            for (std::size_t i = begin; i < end; ++i) {
                std::memcpy(to + i * bytes, from + row_of(i) * step, bytes);
            }
        }
        for (std::size_t j = 0; j < width; j += MOST) {
            const std::uint8_t* const* col = reads.col.data() + j;
            BinSums* const* base = bases.data() + j;
            switch (std::min(MOST, width - j)) {
                case 1: accumulate_row_block<1>(row_of, begin, end, d, col, stride, base); break;
                case 2: accumulate_row_block<2>(row_of, begin, end, d, col, stride, base); break;
                case 3: accumulate_row_block<3>(row_of, begin, end, d, col, stride, base); break;
                case 4: accumulate_row_block<4>(row_of, begin, end, d, col, stride, base); break;
                case 5: accumulate_row_block<5>(row_of, begin, end, d, col, stride, base); break;
                case 6: accumulate_row_block<6>(row_of, begin, end, d, col, stride, base); break;
                case 7: accumulate_row_block<7>(row_of, begin, end, d, col, stride, base); break;
                default: accumulate_row_block<8>(row_of, begin, end, d, col, stride, base); break;
            }
        }
    };
    for (std::size_t begin = 0; begin < n; begin += BLOCK) {
        const std::size_t end = std::min(n, begin + BLOCK);
        if (index == nullptr) {
            block([](std::size_t i) { return i; }, begin, end);
            continue;
        }
        // The next block's rows, fetched while this one is summed.
        const std::size_t next_end = std::min(n, end + BLOCK);
        for (const std::uint8_t* line : reads.lines) {
            for (std::size_t i = end; i < next_end; ++i) __builtin_prefetch(line + index[i] * stride);
        }
        block([index](std::size_t i) { return index[i]; }, begin, end);
    }
}

// The histograms of the columns `wanted` over `rows` from the row-major copy, which the root
// (`all_rows`) makes first. On a pool the columns are split into groups, one task each;
// `beside`, when given, runs as one more task beside the groups (after the copy, which
// takes the whole pool).
void row_histograms(TreeColumns& columns, std::span<const std::size_t> rows,
                    std::span<const Derivative> ordered, const ThreadPool* pool, bool all_rows,
                    std::span<const std::size_t> wanted, std::vector<GradientHistogram>& out,
                    const std::function<void()>* beside) {
    const bool gather = all_rows && !columns.rows_gathered();
    if (!gather && !columns.rows_gathered()) {
        unreachable("a node's rows come from the root's row copy");
    }
    const std::size_t m = columns.table().max_bins();
    const std::size_t slots = std::max<std::size_t>(m, 2);
    const std::size_t tree_rows = std::max<std::size_t>(columns.table().n_rows(), 1);
    // Every group reads all of the node's rows again. Nodes holding a small share of the
    // tree's rows grow side by side with others, which keeps the pool busy; they take fewer
    // groups, in step with their share.
    std::size_t groups = 1;
    if (pool != nullptr && wanted.size() > 1 && rows.size() * wanted.size() >= PARALLEL_WORK) {
        const std::size_t by_share = (2 * pool->threads() * rows.size() + tree_rows - 1) / tree_rows;
        groups = std::clamp<std::size_t>(by_share, 1, std::min(wanted.size(), pool->threads()));
    }
    const std::size_t per = (wanted.size() + groups - 1) / groups;
    groups = (wanted.size() + per - 1) / per;
    // Groups of a node dense in the tree's rows read the packed blocks: a group then fetches
    // its few columns' bytes instead of every row's whole line. In a sparse node each row
    // costs a line either way, and the whole row's line is then the one to fetch.
    const bool with_packed = gather && pool != nullptr && columns.packed_blocks() > 1;
    const bool dense = columns.dense(rows.size());
    // Alone, the root sums while it copies; groups would each fetch every scattered source row,
    // so on the pool the copy is made first, spread over row stretches, and then read in order.
    const bool fused = gather && groups == 1;
    std::uint8_t* copy = gather ? columns.start_row_copy(with_packed && !fused) : nullptr;
    if (fused) {
        const std::size_t* index = columns.source_rows();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (index[i] >= columns.source_limit()) {
                unreachable("a row-bin source's rows lie in its matrix");
            }
        }
    }
    if (gather && !fused) {
        std::atomic<bool> inside{true};
        const std::size_t n = rows.size();
        constexpr std::size_t W = TreeColumns::PACKED_WIDTH;
        for_row_stretches(pool, n, [&](std::size_t begin, std::size_t end) {
            // Local copies: the byte stores below may alias anything reached through the
            // closure, which would reload every captured value at every row.
            const std::size_t stride = columns.stride();
            const std::uint8_t* const from = columns.source_bins();
            const std::size_t* const index = columns.source_rows();
            std::uint8_t* const packed = columns.packed_room();
            const std::size_t blocks = packed != nullptr ? columns.packed_blocks() : 0;
            std::uint8_t* const to = copy;
            const std::size_t row_count = n;
            const std::size_t limit = columns.source_limit();
            bool ok = true;
            for (std::size_t i = begin; i < end; ++i) {
                if (i + ROW_PREFETCH_AHEAD < end) {
                    __builtin_prefetch(from + index[i + ROW_PREFETCH_AHEAD] * stride);
                }
                // A row beyond the matrix is never read: the copy takes row 0 and the tree
                // stops below.
                const std::size_t r = index[i];
                ok &= r < limit;
                const std::uint8_t* line = from + (r < limit ? r : 0) * stride;
                std::memcpy(to + i * stride, line, stride);
                for (std::size_t k = 0; k < blocks; ++k) {
                    std::memcpy(packed + (k * row_count + i) * W, line + k * W, W);
                }
            }
            if (!ok) inside.store(false, std::memory_order_relaxed);
        });
        if (!inside.load()) unreachable("a row-bin source's rows lie in its matrix");
    }
    const bool use_packed = columns.packed() && groups > 1 && dense;
    auto run = [&](std::size_t gi) {
        const std::span<const std::size_t> group =
            wanted.subspan(gi * per, std::min(per, wanted.size() - gi * per));
        RowBinReads reads;
        const std::uint8_t* row_base = fused ? columns.source_bins() : gather ? copy : columns.row_bins();
        if (use_packed) {
            reads.stride = TreeColumns::PACKED_WIDTH;
            for (std::size_t c : group) {
                reads.col.push_back(columns.packed_column(c));
                const std::uint8_t* block = columns.packed_block(c / TreeColumns::PACKED_WIDTH);
                if (reads.lines.empty() || reads.lines.back() != block) reads.lines.push_back(block);
            }
        } else {
            reads.stride = columns.stride();
            for (std::size_t c : group) reads.col.push_back(row_base + c);
            reads.lines.push_back(row_base);
        }
        const std::size_t* index = fused ? columns.source_rows() : all_rows ? nullptr : rows.data();
        std::vector<BinSums> sums(group.size() * slots);
        accumulate_row_group(reads, index, rows.size(), ordered.data(), slots, sums.data(),
                             fused ? copy : nullptr, columns.stride());
        for (std::size_t j = 0; j < group.size(); ++j) {
            const BinSums* s = sums.data() + j * slots;
            GradientHistogram& hist = out[group[j]];
            if (columns.binary(group[j])) {
                hist.boolean = true;
                hist.false_count = s[0].count;
                hist.false_gradient_sum = s[0].g;
                hist.false_hessian_sum = s[0].h;
                hist.true_count = s[1].count;
                hist.true_gradient_sum = s[1].g;
                hist.true_hessian_sum = s[1].h;
            } else {
                hist = numeric_histogram(s, m);
            }
        }
    };
    if (beside != nullptr) {
        pool->parallel_for(groups + 1, [&](std::size_t gi) {
            if (gi == groups) {
                (*beside)();
            } else {
                run(gi);
            }
        });
    } else if (groups == 1) {
        run(0);
    } else {
        pool->parallel_for(groups, run);
    }
    if (gather) columns.finish_row_copy(copy);
}

// One histogram per column in `wanted` (ascending, distinct), the others left empty;
// ordered[i] holds the derivatives of rows[i].
// Each column is prepared (when it is not yet) in the same task that first reads it, while
// its fresh copy is still in cache.
// `all_rows`: rows are every row of the table in order (the root), so a column prepared here
// sums its histogram while it is copied.
// `beside` (only with a pool): a task run on the pool alongside the histograms.
std::vector<GradientHistogram> tree_histograms(TreeColumns& columns,
                                               std::span<const double> gradients,
                                               std::span<const double> hessians,
                                               std::span<const std::size_t> rows,
                                               std::span<const Derivative> ordered,
                                               const ThreadPool* pool, bool all_rows,
                                               std::span<const std::size_t> wanted,
                                               const std::function<void()>* beside = nullptr) {
    std::vector<GradientHistogram> out(columns.table().n_columns());
    if (beside != nullptr && pool == nullptr) unreachable("a task beside histograms needs a pool");
    if (wanted.empty()) {
        if (beside != nullptr) (*beside)();
        return out;
    }
    if (columns.row_major()) {
        row_histograms(columns, rows, ordered, pool, all_rows, wanted, out, beside);
        return out;
    }
    if (beside != nullptr) {
        pool->parallel_for(2, [&](std::size_t task) {
            if (task == 0) {
                (*beside)();
            } else {
                out = tree_histograms(columns, gradients, hessians, rows, ordered, pool, all_rows,
                                      wanted);
            }
        });
        return out;
    }
    for_each_column(wanted.size(), rows.size(), pool, [&](std::size_t i) {
        const std::size_t c = wanted[i];
        if (all_rows && !columns.prepared(c)) {
            std::vector<BinSums> sums;
            if (columns.prepare_with_sums(c, ordered.data(), sums)) {
                out[c] = numeric_histogram(sums.data(), sums.size());
                return;
            }
        }
        columns.ensure(c);
        out[c] = tree_column_histogram(columns, c, rows, ordered, gradients, hessians);
    });
    return out;
}

// Working memory for moving a large node's rows on the pool, each array as long as the node.
struct PartitionRoom {
    std::uint8_t* sides = nullptr;
    std::uint32_t* sources = nullptr;
    std::size_t* rows = nullptr;
    Derivative* derivatives = nullptr;
};

// The moves of the in-place partition below (left rows swapped to the front one at a time),
// made on the pool with the same result. With k_q the number of left rows before q, its
// step q leaves at position q the row that stood at q (a right row, or a left row with
// k_q == q), or else the one position k_q held after step k_q; nothing writes position q
// after step q unless it becomes the front, which the right side's positions never do.
// So the left rows end in their own order at the front and right position p ends with
// the row first found by following p -> k_p from left position to left position. One
// serial pass over the sides finds those sources (only sides and 32-bit positions, where
// the moves would carry rows and derivatives); the rows and their derivatives then move
// in parallel stretches, into the room's rows and derivatives (the node's rows then live
// there). `lefts[c]` counts the left rows of the c-th stretch of `grain`.
std::size_t move_on_pool(std::span<std::size_t> rows, std::span<Derivative> ordered,
                         const std::uint8_t* sides, std::span<const std::size_t> lefts,
                         std::size_t grain, const PartitionRoom& room, const ThreadPool& pool) {
    const std::size_t n = rows.size();
    std::uint32_t* source = room.sources;
    std::size_t k = 0;
    for (std::size_t q = 0; q < n; ++q) {
        // With k == q (every row so far went left) the row stays where it is.
        const auto here = static_cast<std::uint32_t>(q);
        const std::uint32_t front = k < q ? source[k] : here;
        const std::size_t left = sides[q];
        source[q] = left != 0 ? front : here;
        k += left;
    }
    std::vector<std::size_t> first_left(lefts.size());
    std::size_t total = 0;
    for (std::size_t c = 0; c < lefts.size(); ++c) {
        first_left[c] = total;
        total += lefts[c];
    }
    if (total != k) unreachable("a partition counts as many left rows as its sides say");
    const std::size_t* r = rows.data();
    const Derivative* d = ordered.data();
    std::size_t* moved_rows = room.rows;
    Derivative* moved_derivatives = room.derivatives;
    pool.parallel_chunks(n, grain, [&, k](std::size_t begin, std::size_t end) {
        std::size_t* __restrict to_rows = moved_rows;
        Derivative* __restrict to_derivatives = moved_derivatives;
        const std::size_t* __restrict from_rows = r;
        const Derivative* __restrict from_derivatives = d;
        const std::uint8_t* __restrict side = sides;
        // Every row up to the stretch's last left row is copied to the next left slot, with
        // no branch on its side: a right row's copy there is overwritten by the left row
        // after it, within the stretch.
        std::size_t last = end;
        while (last > begin && side[last - 1] == 0) --last;
        std::size_t at = first_left[begin / grain];
        for (std::size_t q = begin; q < last; ++q) {
            to_rows[at] = from_rows[q];
            to_derivatives[at] = from_derivatives[q];
            at += side[q];
        }
        const std::uint32_t* __restrict from = source;
        // The sources wander over the node: they are asked for a stretch ahead.
        constexpr std::size_t AHEAD = 32;
        for (std::size_t p = std::max(begin, k); p < end; ++p) {
            if (p + AHEAD < end) {
                __builtin_prefetch(from_rows + from[p + AHEAD]);
                __builtin_prefetch(from_derivatives + from[p + AHEAD]);
            }
            to_rows[p] = from_rows[from[p]];
            to_derivatives[p] = from_derivatives[from[p]];
        }
    });
    return k;
}

// partition_rows_in_place through the tree's columns, moving each row's derivatives along
// with it (ordered[i] belongs to rows[i] before and after). `room`, when given, lets a large
// node move its rows on the pool, out of place: `*into_room` then says that the partitioned
// rows and derivatives are the room's, not `rows` and `ordered`.
std::size_t tree_partition(const TreeColumns& columns, std::size_t column,
                           std::uint16_t threshold, std::span<std::size_t> rows,
                           std::span<Derivative> ordered, const ThreadPool* pool,
                           const PartitionRoom* room = nullptr, bool* into_room = nullptr) {
    if (into_room != nullptr) *into_room = false;
    std::size_t k = 0;
    // Position i is first written at step i (swaps reach back only), so whether a row goes
    // left may be read from the row list as it stands at that step or before the loop.
    // Swaps written as selects (both stores happen; with i == k they store the same
    // values): which side a row takes is data the branch predictor cannot learn.
    const std::size_t ahead = columns.row_major() ? ROW_PREFETCH_AHEAD : PREFETCH_AHEAD;
    auto run = [&](auto left_of, auto touch) {
        std::size_t* r = rows.data();
        Derivative* d = ordered.data();
        const std::size_t n = rows.size();
        for (std::size_t i = 0; i < n; ++i) {
            // r[i + ahead] is not written before its own step, so it is the row read then.
            if (i + ahead < n) touch(r[i + ahead]);
            const std::size_t row = r[i];
            const bool left = left_of(i, row);
            const std::size_t front = r[k];
            const Derivative here_d = d[i];
            const Derivative front_d = d[k];
            r[i] = left ? front : row;
            r[k] = left ? row : front;
            d[i] = left ? front_d : here_d;
            d[k] = left ? here_d : front_d;
            k += left ? 1 : 0;
        }
    };
    // On a pool, the scattered reads that decide each row's side run first, spread over the
    // pool; the moves, whose order makes the result, then follow those answers (on the pool
    // when there is room for it, else alone).
    auto decide = [&](auto left_of, auto touch) {
        const std::size_t n = rows.size();
        if (pool == nullptr || n < PARALLEL_PARTITION_ROWS) {
            run(left_of, touch);
            return;
        }
        std::unique_ptr<std::uint8_t[]> own;
        std::uint8_t* sides = room != nullptr ? room->sides : nullptr;
        if (sides == nullptr) {
            own = std::make_unique_for_overwrite<std::uint8_t[]>(n);
            sides = own.get();
        }
        constexpr std::size_t grain = PARALLEL_PARTITION_ROWS / 4;
        std::vector<std::size_t> lefts((n + grain - 1) / grain);
        const std::size_t* r = rows.data();
        auto stretch = [&](std::size_t begin, std::size_t end) {
            // Local copies: the byte stores below may alias anything reached through a
            // reference, which would reload every captured value at every row.
            const auto is_left = left_of;
            const auto fetch = touch;
            const std::size_t* const row = r;
            std::uint8_t* const side = sides;
            const std::size_t lead = ahead;
            std::size_t count = 0;
            for (std::size_t i = begin; i < end; ++i) {
                if (i + lead < end) fetch(row[i + lead]);
                const bool left = is_left(i, row[i]);
                side[i] = left ? 1 : 0;
                count += left ? 1 : 0;
            }
            lefts[begin / grain] = count;
        };
        pool->parallel_chunks(n, grain, stretch);
        if (room != nullptr && into_room != nullptr && n <= std::numeric_limits<std::uint32_t>::max()) {
            k = move_on_pool(rows, ordered, sides, lefts, grain, *room, *pool);
            *into_room = true;
            return;
        }
        const std::uint8_t* side = sides;
        run([side](std::size_t i, std::size_t) { return side[i] != 0; }, [](std::size_t) {});
    };
    auto touch_in = [](const auto* bins, std::size_t stride) {
        return [bins, stride](std::size_t r) { __builtin_prefetch(bins + r * stride); };
    };
    const TreeColumns::Kind kind = columns.kind(column);
    if (columns.row_major()) {
        // The column's packed block holds sixteen rows' bins to a line where the row copy
        // holds two: the one column is read there.
        const bool packed = columns.packed();
        const std::uint8_t* bins =
            packed ? columns.packed_column(column) : columns.row_bins() + column;
        const std::size_t stride = packed ? TreeColumns::PACKED_WIDTH : columns.stride();
        if (columns.binary(column)) {
            decide([bins, stride](std::size_t, std::size_t r) { return bins[r * stride] == 0; },
                   touch_in(bins, stride));
        } else {
            decide([bins, stride, threshold](
                       std::size_t, std::size_t r) { return bins[r * stride] <= threshold; },
                   touch_in(bins, stride));
        }
    } else if (kind == TreeColumns::Kind::Boolean) {
        const std::uint8_t* bytes = columns.u8(column);
        decide([bytes](std::size_t, std::size_t r) { return bytes[r] == 0; }, touch_in(bytes, 1));
    } else if (kind == TreeColumns::Kind::U8) {
        const std::uint8_t* bins = columns.u8(column);
        decide([bins, threshold](std::size_t, std::size_t r) { return bins[r] <= threshold; },
               touch_in(bins, 1));
    } else if (kind == TreeColumns::Kind::U16) {
        const std::uint16_t* bins = columns.u16(column);
        decide([bins, threshold](std::size_t, std::size_t r) { return bins[r] <= threshold; },
               touch_in(bins, 1));
    } else {
        const TableAccess& table = columns.table();
        std::vector<std::uint8_t> left(rows.size());
        if (table.is_binary_column(column)) {
            for_each_boolean(table, column, rows,
                             [&](std::size_t i, bool value) { left[i] = value ? 0 : 1; });
        } else {
            for_each_bin(table, column, rows,
                         [&](std::size_t i, std::uint16_t bin) { left[i] = bin <= threshold; });
        }
        run([&left](std::size_t i, std::size_t) { return left[i] != 0; }, [](std::size_t) {});
    }
    return k;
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

// A node's gradient and hessian sums (each over its rows in order) and its seed.
struct NodeSums {
    double g = 0.0;
    double h = 0.0;
    std::uint64_t seed = 0;
};

class NodeBuilder {
public:
    NodeBuilder(TreeColumns& columns, std::span<const double> gradients,
                std::span<const double> hessians, RegressionTreeKind kind, const ThreadPool* pool,
                const SecondOrderOptions& options, TreeScratch& scratch,
                const StopSignal* stop = nullptr)
        : stop_(stop),
          scratch_(scratch),
          table_(columns.table()),
          columns_(columns),
          gradients_(gradients),
          hessians_(hessians),
          pool_(pool),
          options_(options),
          search_(search_of(options, kind)),
          canary_columns_(table_.n_columns()) {
        for (std::size_t c = 0; c < canary_columns_.size(); ++c) {
            canary_columns_[c] = table_.is_canary(c) ? 1 : 0;
        }
    }

    // Grows the tree over `rows`. Nodes are appended in post-order: a node after its left
    // subtree, then its right subtree.
    // pairs[i] holds the derivatives of rows[i] (rows being 0..n-1 here), in memory the
    // builder may reorder.
    std::size_t build(std::vector<RegressorNode>& nodes, std::span<std::size_t> rows,
                      Derivative* pairs) {
        const std::size_t n = rows.size();
        n_rows_ = n;
        rows_base_[0] = rows.data();
        derivatives_[0] = pairs;
        if (pool_ != nullptr && n >= PARALLEL_PARTITION_ROWS) {
            sides_ = scratch_.take<std::uint8_t>(TreeScratch::Sides, n);
            sources_ = scratch_.take<std::uint32_t>(TreeScratch::MoveSources, n);
            rows_base_[1] = scratch_.take<std::size_t>(TreeScratch::MovedRows, n);
            derivatives_[1] = scratch_.take<Derivative>(TreeScratch::MovedDerivatives, n);
        }
        return grow(nodes, rows, 0, std::nullopt, std::nullopt);
    }

    bool canary_at_root() const { return canary_at_root_; }

private:
    // Subtrees of nodes with at least this many rows grow side by side on the pool (each
    // node's own pass over its rows is serial work), down to this depth; below, or without
    // a pool, a subtree grows on the calling thread.
    static constexpr std::size_t SIDE_BY_SIDE_ROWS = PARALLEL_WORK;
    static constexpr std::size_t SIDE_BY_SIDE_DEPTH = 24;

    // The subtree over `rows` (at `depth`, with its histograms when the parent passed them
    // down) appended to `nodes`; returns the index of its root. The two children of a split
    // node grow into lists of their own, spliced back as the serial walk would have appended
    // them (left subtree, right subtree, node), so the tree is the same.
    std::size_t grow(std::vector<RegressorNode>& nodes, std::span<std::size_t> rows,
                     std::size_t depth, std::optional<std::vector<GradientHistogram>> histograms,
                     std::optional<NodeSums> sums) {
        if (pool_ == nullptr || rows.size() < SIDE_BY_SIDE_ROWS || depth >= SIDE_BY_SIDE_DEPTH) {
            return grow_here(nodes, rows, depth, std::move(histograms), sums);
        }
        SplitCandidate best;
        double impurity = 0.0;
        std::size_t left_rows = 0;
        std::optional<std::vector<GradientHistogram>> right_histograms;
        std::optional<NodeSums> right_sums;
        std::size_t returned = 0;
        if (!examine(nodes, rows, depth, histograms, sums, best, impurity, left_rows,
                     right_histograms, right_sums, returned)) {
            return returned;
        }
        std::vector<RegressorNode> side[2];
        std::size_t root[2] = {0, 0};
        pool_->parallel_for(2, [&](std::size_t s) {
            if (s == 0) {
                root[0] = grow(side[0], rows.first(left_rows), depth + 1, std::move(histograms),
                               sums);
            } else {
                root[1] = grow(side[1], rows.subspan(left_rows), depth + 1,
                               std::move(right_histograms), right_sums);
            }
        });
        std::size_t at[2] = {0, 0};
        for (std::size_t s = 0; s < 2; ++s) {
            const std::size_t offset = nodes.size();
            for (RegressorNode& node : side[s]) {
                if (auto* b = std::get_if<RegressorBinary>(&node)) {
                    b->left += offset;
                    b->right += offset;
                }
                nodes.push_back(std::move(node));
            }
            at[s] = root[s] + offset;
        }
        nodes.push_back(RegressorBinary{std::nullopt, best.feature, at[0], at[1], rows.size(),
                                        impurity, best.score, best.threshold_bin});
        return nodes.size() - 1;
    }

    // grow on the calling thread, with an explicit stack of pending nodes, so that a deep
    // tree cannot exhaust the thread's stack.
    std::size_t grow_here(std::vector<RegressorNode>& nodes, std::span<std::size_t> rows,
                          std::size_t start_depth,
                          std::optional<std::vector<GradientHistogram>> start_histograms,
                          std::optional<NodeSums> start_sums) {
        struct Frame {
            std::span<std::size_t> rows;
            std::size_t depth = 0;
            std::optional<std::vector<GradientHistogram>> histograms;
            std::optional<NodeSums> sums;
            // Filled once the node has decided to split.
            int stage = 0;  // 0: not yet examined, 1: left built, 2: right built
            std::size_t left_rows = 0;
            std::optional<std::vector<GradientHistogram>> right_histograms;
            std::optional<NodeSums> right_sums;
            SplitCandidate best;
            double impurity = 0.0;
            std::size_t left_index = 0;
        };
        auto frame_of = [](std::span<std::size_t> rows, std::size_t depth,
                           std::optional<std::vector<GradientHistogram>> histograms,
                           std::optional<NodeSums> sums) {
            Frame frame;
            frame.rows = rows;
            frame.depth = depth;
            frame.histograms = std::move(histograms);
            frame.sums = sums;
            return frame;
        };
        std::vector<Frame> stack;
        stack.push_back(frame_of(rows, start_depth, std::move(start_histograms), start_sums));
        std::size_t returned = 0;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.stage == 0) {
                if (!examine(nodes, frame.rows, frame.depth, frame.histograms, frame.sums,
                             frame.best, frame.impurity, frame.left_rows, frame.right_histograms,
                             frame.right_sums, returned)) {
                    stack.pop_back();
                    continue;
                }
                frame.stage = 1;
                std::span<std::size_t> left = frame.rows.first(frame.left_rows);
                std::size_t depth = frame.depth + 1;
                std::optional<std::vector<GradientHistogram>> left_histograms =
                    std::move(frame.histograms);
                frame.histograms.reset();
                const std::optional<NodeSums> left_sums = frame.sums;
                stack.push_back(frame_of(left, depth, std::move(left_histograms), left_sums));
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
                const std::optional<NodeSums> right_sums = frame.right_sums;
                stack.push_back(frame_of(right, depth, std::move(right_histograms), right_sums));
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

    // Decides one node. A leaf is appended (its index left in `returned`) and false
    // returned; or the rows are partitioned, `histograms` becomes the left child's list,
    // `right_histograms` the right child's, and true is returned.
    bool examine(std::vector<RegressorNode>& nodes, std::span<std::size_t>& rows,
                 std::size_t depth, std::optional<std::vector<GradientHistogram>>& histograms,
                 std::optional<NodeSums>& sums, SplitCandidate& best_out, double& impurity,
                 std::size_t& left_rows,
                 std::optional<std::vector<GradientHistogram>>& right_histograms,
                 std::optional<NodeSums>& right_sums, std::size_t& returned) {
        const std::size_t n = rows.size();
        std::span<Derivative> ordered = derivatives_of(rows);
        // Only the root comes without its sums and histograms from a parent. A large root
        // sums its rows while its histograms are worked out, unless the columns to work out
        // depend on its seed, or it will be a leaf whatever its sums. Its sums take one
        // task beside the column groups: a pool slot the groups leave free, once the rows'
        // copy, which takes every slot, is done.
        if (!sums && !histograms && pool_ != nullptr && n >= PARALLEL_CHAIN_ROWS &&
            !seed_decides_columns(depth)) {
            const std::vector<std::size_t> wanted = wanted_columns(n, depth, 0);
            if (!wanted.empty()) {
                const std::function<void()> beside = [&] {
                    sums = sums_of(rows, ordered, depth, false);
                };
                histograms = tree_histograms(columns_, gradients_, hessians_, rows, ordered,
                                             pool_, depth == 0, wanted, &beside);
            }
        }
        if (!sums) sums = sums_of(rows, ordered, depth);
        const double g = sums->g;
        const double h = sums->h;
        const std::uint64_t seed = sums->seed;
        sums.reset();
        const double l2 = options_.l2_regularization;
        const double value = newton_step(g, h, l2);
        auto leaf = [&] {
            nodes.push_back(RegressorLeaf{std::nullopt, value, n});
            returned = nodes.size() - 1;
            return false;
        };
        // A stop request makes every remaining node a leaf.
        if (!(h > 0.0) || n == 0 || depth >= options_.max_depth || n < options_.min_samples_split ||
            stop_requested(stop_)) {
            return leaf();
        }
        if (!histograms) {
            // Only the root builds its own list without a parent: its rows are still 0..n-1.
            histograms = tree_histograms(columns_, gradients_, hessians_, rows, ordered, pool_,
                                         depth == 0, wanted_columns(n, depth, seed));
        }
        const std::vector<GradientHistogram>& hist = *histograms;

        const std::vector<std::size_t> candidates = candidates_of(seed);
        std::span<const std::size_t> node_rows(rows.data(), rows.size());
        std::optional<SplitCandidate> best = best_split_over<SplitCandidate>(
            candidates, pool_, [&](std::size_t column) {
                return best_second_order_split(search_, hist[column], column, node_rows);
            });
        if (!best || !(best->score > options_.min_gain_to_split)) return leaf();
        if (canary_columns_[best->feature]) {
            if (depth == 0) canary_at_root_ = true;
            return leaf();
        }
        const PartitionRoom room = room_of(rows);
        bool moved = false;
        const std::size_t k =
            tree_partition(columns_, best->feature, best->threshold_bin, rows, ordered, pool_,
                           room.rows != nullptr ? &room : nullptr, &moved);
        if (moved) {
            // The rows now live in the other list, at the same place.
            rows = std::span<std::size_t>(room.rows, n);
            ordered = std::span<Derivative>(room.derivatives, n);
        }
        // The smaller child sums its rows; the larger one is its parent minus the smaller.
        // Only the columns a child will read are worked out: none for a child that will be a
        // leaf, its candidates for one whose children will be (each column's bits are the
        // same whichever others are worked out with it).
        // The children's own sums and seeds are worked out here, beside the smaller child's
        // histograms on the pool, unless the columns to work out depend on the seeds.
        const bool right_smaller = n - k < k;
        const std::span<std::size_t> small = right_smaller ? rows.subspan(k) : rows.first(k);
        const std::span<std::size_t> large = right_smaller ? rows.first(k) : rows.subspan(k);
        const std::span<Derivative> small_ordered = right_smaller ? ordered.subspan(k) : ordered.first(k);
        const std::span<Derivative> large_ordered = right_smaller ? ordered.first(k) : ordered.subspan(k);
        NodeSums small_sums;
        NodeSums large_sums;
        auto both_sums = [&](std::size_t task) {
            if (task == 0) {
                small_sums = sums_of(small, small_ordered, depth + 1);
            } else {
                large_sums = sums_of(large, large_ordered, depth + 1);
            }
        };
        const bool side_by_side = pool_ != nullptr && n >= PARALLEL_CHAIN_ROWS;
        const bool seeds_first = seed_decides_columns(depth + 1);
        if (seeds_first) {
            if (side_by_side) {
                pool_->parallel_for(2, both_sums);
            } else {
                both_sums(0);
                both_sums(1);
            }
        }
        const std::vector<std::size_t> large_wanted =
            wanted_columns(large.size(), depth + 1, large_sums.seed);
        std::vector<std::size_t> direct = wanted_columns(small.size(), depth + 1, small_sums.seed);
        if (direct.size() < table_.n_columns()) {
            direct.insert(direct.end(), large_wanted.begin(), large_wanted.end());
            std::sort(direct.begin(), direct.end());
            direct.erase(std::unique(direct.begin(), direct.end()), direct.end());
        }
        std::vector<GradientHistogram> parent = std::move(*histograms);
        std::vector<GradientHistogram> fresh;
        auto small_histograms = [&] {
            fresh = tree_histograms(columns_, gradients_, hessians_, small, small_ordered, pool_,
                                    false, direct);
        };
        if (seeds_first) {
            small_histograms();
        } else if (side_by_side) {
            pool_->parallel_for(3, [&](std::size_t task) {
                if (task == 2) {
                    small_histograms();
                } else {
                    both_sums(task);
                }
            });
        } else {
            both_sums(0);
            both_sums(1);
            small_histograms();
        }
        for (std::size_t c : large_wanted) subtract_one(parent[c], fresh[c]);
        if (right_smaller) {
            histograms = std::move(parent);
            right_histograms = std::move(fresh);
            sums = large_sums;
            right_sums = small_sums;
        } else {
            histograms = std::move(fresh);
            right_histograms = std::move(parent);
            sums = small_sums;
            right_sums = large_sums;
        }
        best_out = *best;
        impurity = second_order_objective(g, h, l2);
        left_rows = k;
        return true;
    }

    // The columns a node would choose among, from its seed.
    std::vector<std::size_t> candidates_of(std::uint64_t seed) const {
        if (!options_.max_features) return all_columns();
        return sample_features(table_.n_columns(),
                               static_cast<std::size_t>(*options_.max_features), seed);
    }

    // The columns whose histograms a node of n rows at `depth` will read (ascending): none
    // when it will be a leaf whatever its rows hold, only its own candidates (from its seed)
    // when its children will be, else every column (its children's are derived from its own).
    std::vector<std::size_t> wanted_columns(std::size_t n, std::size_t depth,
                                            std::uint64_t seed) const {
        if (n == 0 || depth >= options_.max_depth || n < options_.min_samples_split) return {};
        if (!seed_decides_columns(depth)) return all_columns();
        std::vector<std::size_t> wanted = candidates_of(seed);
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        return wanted;
    }
    // Whether the columns a node at `depth` works out depend on its seed.
    bool seed_decides_columns(std::size_t depth) const {
        return options_.max_features.has_value() && depth + 1 >= options_.max_depth;
    }

    // A node's sums and seed: three independent chains over its rows (the seed, which only
    // the choice of candidate columns reads, skipped on the pool when nothing reads it). A
    // large node runs them side by side on the pool unless `chains_on_pool` is false; else
    // one loop carries all three, each bound by its own latency.
    NodeSums sums_of(std::span<const std::size_t> rows, std::span<const Derivative> ordered,
                     std::size_t depth, bool chains_on_pool = true) const {
        const std::size_t n = rows.size();
        NodeSums out;
        out.seed = node_seed_start(depth);
        if (chains_on_pool && pool_ != nullptr && n >= PARALLEL_CHAIN_ROWS) {
            const bool seeded = options_.max_features.has_value();
            pool_->parallel_for(seeded ? 3 : 2, [&](std::size_t chain) {
                if (chain == 0) {
                    double sum = 0.0;
                    for (std::size_t i = 0; i < n; ++i) sum += ordered[i].g;
                    out.g = sum;
                } else if (chain == 1) {
                    double sum = 0.0;
                    for (std::size_t i = 0; i < n; ++i) sum += ordered[i].h;
                    out.h = sum;
                } else {
                    std::uint64_t walk = out.seed;
                    for (std::size_t i = 0; i < n; ++i) walk = node_seed_step(walk, rows[i]);
                    out.seed = walk;
                }
            });
            return out;
        }
        for (std::size_t i = 0; i < n; ++i) {
            out.g += ordered[i].g;
            out.h += ordered[i].h;
            out.seed = node_seed_step(out.seed, rows[i]);
        }
        return out;
    }
    std::vector<std::size_t> all_columns() const {
        std::vector<std::size_t> all(table_.n_columns());
        std::iota(all.begin(), all.end(), std::size_t{0});
        return all;
    }

    // Which of the two row lists holds `rows` (not empty), and where in it.
    std::pair<std::size_t, std::size_t> place_of(std::span<const std::size_t> rows) const {
        const std::less<const std::size_t*> before;
        for (std::size_t list = 0; list < 2; ++list) {
            const std::size_t* base = rows_base_[list];
            if (base != nullptr && !before(rows.data(), base) && before(rows.data(), base + n_rows_)) {
                return {list, static_cast<std::size_t>(rows.data() - base)};
            }
        }
        unreachable("a node's rows lie in one of the tree's row lists");
    }

    // Room to partition `rows` out of place: the other list at the same place (none when
    // the tree has one list).
    PartitionRoom room_of(std::span<std::size_t> rows) const {
        if (rows_base_[1] == nullptr || rows.empty()) return {};
        const auto [list, at] = place_of(rows);
        return PartitionRoom{sides_ + at, sources_ + at, rows_base_[1 - list] + at,
                             derivatives_[1 - list] + at};
    }

    // The derivatives that travel with `rows`, a stretch of one of the row lists.
    std::span<Derivative> derivatives_of(std::span<std::size_t> rows) const {
        if (rows.empty()) return {};
        const auto [list, at] = place_of(rows);
        return std::span<Derivative>(derivatives_[list] + at, rows.size());
    }

    // The node seed: node_seed_start(depth), then node_seed_step over the rows in order.
    std::uint64_t node_seed_start(std::size_t depth) const {
        return rotl64(static_cast<std::uint64_t>(depth) * GOLDEN, 11) ^ options_.seed ^ 0xA11CE5E1ULL;
    }
    static std::uint64_t node_seed_step(std::uint64_t s, std::size_t row) {
        return (s * 0xA0761D6478BD642FULL) ^ (static_cast<std::uint64_t>(row) + 0xE7037ED1A0B428DBULL);
    }

    const StopSignal* stop_;
    TreeScratch& scratch_;
    const TableAccess& table_;
    TreeColumns& columns_;
    std::span<const double> gradients_;
    std::span<const double> hessians_;
    const ThreadPool* pool_;
    const SecondOrderOptions& options_;
    SecondOrderSearch search_;
    std::vector<std::uint8_t> canary_columns_;
    bool canary_at_root_ = false;
    // derivatives_[l][i] belongs to rows_base_[l][i]; partitions move both together. Large
    // nodes on the pool partition from one list into the other (second list absent
    // otherwise), with sides_ and sources_ as working memory beside them.
    std::size_t n_rows_ = 0;
    std::size_t* rows_base_[2] = {nullptr, nullptr};
    Derivative* derivatives_[2] = {nullptr, nullptr};
    std::uint8_t* sides_ = nullptr;
    std::uint32_t* sources_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// Oblivious trees.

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
                if (value) return;
                n_left += 1;
                g_left += g;
                h_left += h;
            });
            const std::uint64_t n_right = (p.end - p.start) - n_left;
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
            if (bin >= m) bin_out_of_bounds(bin, m);
            if (counts[bin] == 0) present.push_back(bin);
            counts[bin] += 1;
            gs[bin] += g;
            hs[bin] += h;
        });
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
// Reads a partition's rows through a tree's prepared columns; ordered[i] holds the
// derivatives of row_array[i].
struct ColumnReader {
    const TreeColumns& columns;
    const std::vector<std::size_t>& row_array;
    const std::vector<Derivative>& ordered;
    std::size_t column;
    template <class F>
    void booleans(const GradientPartition& p, F&& f) const {
        const std::uint8_t* bytes = columns.u8(column);
        for (std::size_t i = p.start; i < p.end; ++i) {
            f(bytes[row_array[i]] != 0, ordered[i].g, ordered[i].h);
        }
    }
    template <class F>
    void bins(const GradientPartition& p, F&& f) const {
        if (columns.kind(column) == TreeColumns::Kind::U8) {
            const std::uint8_t* bins = columns.u8(column);
            for (std::size_t i = p.start; i < p.end; ++i) {
                f(static_cast<std::uint16_t>(bins[row_array[i]]), ordered[i].g, ordered[i].h);
            }
        } else {
            const std::uint16_t* bins = columns.u16(column);
            for (std::size_t i = p.start; i < p.end; ++i) {
                f(bins[row_array[i]], ordered[i].g, ordered[i].h);
            }
        }
    }
};
struct ObliviousResult {
    RegressorObliviousTree tree;
    bool canary_at_root = false;
};

ObliviousResult build_oblivious(const TableAccess& table, std::span<const double> gradients,
                                std::span<const double> hessians, const ThreadPool* pool,
                                const SecondOrderOptions& options, const StopSignal* stop) {
    const std::size_t n_rows = table.n_rows();
    const double l2 = options.l2_regularization;
    const SecondOrderSearch search = search_of(options, RegressionTreeKind::Oblivious);
    std::vector<std::size_t> row_array(n_rows);
    std::iota(row_array.begin(), row_array.end(), std::size_t{0});
    // ordered[i] travels with row_array[i]; columns are prepared as candidates first need them.
    std::vector<Derivative> ordered(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) ordered[i] = Derivative{gradients[i], hessians[i]};
    TreeColumns columns(table, pool, false);
    auto sums = [&](std::size_t start, std::size_t end) {
        GradientPartition p{start, end, 0.0, 0.0};
        for (std::size_t i = start; i < end; ++i) {
            p.gradient_sum += ordered[i].g;
            p.hessian_sum += ordered[i].h;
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
        if (!splittable || stop_requested(stop)) break;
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
        columns.prepare_columns(candidates, pool);
        std::optional<SplitCandidate> best =
            best_split_over<SplitCandidate>(candidates, pool, [&](std::size_t column) {
                if (columns.kind(column) == TreeColumns::Kind::Table) {
                    return second_order_level_split_search(table, row_array, gradients,
                                                           hessians, column, partitions, search);
                }
                const ColumnReader reader{columns, row_array, ordered, column};
                const bool binary = columns.kind(column) == TreeColumns::Kind::Boolean;
                return level_split_search(reader, binary, binary ? 0 : table.max_bins(), column,
                                          partitions, search);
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
            std::span<Derivative> moved(ordered.data() + p.start, p.end - p.start);
            const std::size_t k =
                tree_partition(columns, best->feature, best->threshold_bin, rows, moved, pool);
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
    return build_histograms(table, gradients, hessians, rows, nullptr);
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
        values.push_back(newton_step(p.gradient_sum, p.hessian_sum, l2_regularization));
    }
    return values;
}

// -----------------------------------------------------------------------------------------
// Row-major bins.

std::uint8_t* TreeScratch::bytes(Slot slot, std::size_t n, std::size_t size) {
    if (n > (std::numeric_limits<std::size_t>::max() - CACHE_LINE) / size) {
        unreachable("scratch request within the address space");
    }
    const std::size_t need = n * size + CACHE_LINE;
    if (capacity_[slot] < need) {
        owned_[slot].reset();
        owned_[slot] = std::make_unique_for_overwrite<std::uint8_t[]>(need);
        capacity_[slot] = need;
    }
    return line_aligned(owned_[slot].get());
}

std::optional<RowBinMatrix> RowBinMatrix::build(const TableAccess& table, const ThreadPool* pool) {
    const std::size_t n = table.n_rows();
    const std::size_t n_columns = table.n_columns();
    const std::size_t m = table.max_bins();
    if (n == 0 || n_columns == 0) return std::nullopt;
    struct Source {
        const std::uint8_t* bins = nullptr;
        const std::size_t* row_map = nullptr;
        bool binary = false;
    };
    std::vector<Source> sources(n_columns);
    for (std::size_t c = 0; c < n_columns; ++c) {
        const BinnedColumnView v = table.binned_column_view(c);
        const bool binary = table.is_binary_column(c);
        if (v.storage != BinStorage::U8 || (binary && !v.binary)) return std::nullopt;
        sources[c] = Source{v.u8(), v.row_map, binary};
    }
    // A row within one cache line whenever it fits one.
    std::size_t stride = 1;
    while (stride < n_columns && stride < CACHE_LINE) stride *= 2;
    if (stride < n_columns) stride = (n_columns + 7) / 8 * 8;
    // The copy repeats the table's bins: worth it only while it stays a small share of memory.
    if (n > std::numeric_limits<std::size_t>::max() / stride / 2 ||
        n * stride > physical_memory_bytes() / 8) {
        return std::nullopt;
    }
    RowBinMatrix out;
    out.n_rows_ = n;
    out.n_columns_ = n_columns;
    out.stride_ = stride;
    out.bytes_.assign(n * stride + CACHE_LINE, 0);
    out.offset_ = static_cast<std::size_t>(line_aligned(out.bytes_.data()) - out.bytes_.data());
    std::uint8_t* bytes = out.bytes_.data() + out.offset_;
    constexpr std::size_t GRAIN = std::size_t{1} << 14;
    const std::size_t chunks = (n + GRAIN - 1) / GRAIN;
    // Per stretch of rows: whether every numeric bin lies below the table's bin count.
    std::vector<std::uint8_t> in_range(chunks, 1);
    for_each_index(pool, chunks, [&](std::size_t chunk) {
        const std::size_t begin = chunk * GRAIN;
        const std::size_t end = std::min(n, begin + GRAIN);
        for (std::size_t c = 0; c < n_columns; ++c) {
            // Local copies: the byte stores may alias whatever is reached through a reference.
            const Source source = sources[c];
            std::uint8_t* const column = bytes + c;
            const std::size_t step = stride;
            std::uint8_t top = 0;
            for (std::size_t r = begin; r < end; ++r) {
                const std::uint8_t b = source.bins[source.row_map ? source.row_map[r] : r];
                const std::uint8_t value = source.binary ? (b != 0 ? 1 : 0) : b;
                top = std::max(top, value);
                column[r * step] = value;
            }
            if (!source.binary && static_cast<std::size_t>(top) >= m) in_range[chunk] = 0;
        }
    });
    for (std::uint8_t ok : in_range) {
        if (!ok) return std::nullopt;
    }
    return out;
}

// -----------------------------------------------------------------------------------------
// Driver.

std::expected<SecondOrderTreeFit, SecondOrderTreeError> train_second_order_tree(
    const TableAccess& table, std::span<const double> gradients, std::span<const double> hessians,
    RegressionTreeKind kind, const LearnerContext& learner, const SecondOrderOptions& options,
    RowBinSource row_bins, TreeScratch* scratch) {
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
    TreeScratch own;
    TreeScratch& memory = scratch != nullptr ? *scratch : own;
    // Node trees read each row's derivatives as a pair, copied in the pass that checks them.
    Derivative* pairs = kind == RegressionTreeKind::Oblivious
                            ? nullptr
                            : memory.take<Derivative>(TreeScratch::Derivatives, n_rows);
    const auto [bad_gradient, r] = check_derivatives(learner.pool, gradients, hessians, pairs);
    if (bad_gradient < n_rows) {
        return std::unexpected(E{E::NonFiniteGradient{bad_gradient, gradients[bad_gradient]}});
    }
    if (r < n_rows) {
        if (!std::isfinite(hessians[r])) return std::unexpected(E{E::NonFiniteHessian{r, hessians[r]}});
        return std::unexpected(E{E::NegativeHessian{r, hessians[r]}});
    }

    SecondOrderTreeFit fit;
    DecisionTreeRegressor& tree = fit.tree;
    const ThreadPool* pool = learner.pool;
    auto grow = [&] {
        if (kind == RegressionTreeKind::Oblivious) {
            ObliviousResult oblivious = build_oblivious(table, gradients, hessians, pool, options, learner.stop);
            tree.tree = std::move(oblivious.tree);
            fit.canary_at_root = oblivious.canary_at_root;
            return;
        }
        const std::span<std::size_t> rows(memory.take<std::size_t>(TreeScratch::RowList, n_rows), n_rows);
        for_row_stretches(pool, n_rows, [&](std::size_t begin, std::size_t end) {
            std::iota(rows.begin() + static_cast<std::ptrdiff_t>(begin),
                      rows.begin() + static_cast<std::ptrdiff_t>(end), begin);
        });
        // Columns are prepared by the first histograms (every column at the root), or the
        // root copies its rows out of the row-major source.
        TreeColumns columns(table, pool, false);
        if (row_bins.matrix != nullptr) columns.read_rows_from(row_bins, memory);
        NodeBuilder builder(columns, gradients, hessians, kind, pool, options, memory, learner.stop);
        RegressorNodeTree node_tree;
        node_tree.root = builder.build(node_tree.nodes, rows, pairs);
        tree.tree = std::move(node_tree);
        fit.canary_at_root = builder.canary_at_root();
    };
    if (learner.bin_boundaries != nullptr) {
        grow();
        tree.bin_boundaries = *learner.bin_boundaries;
    } else if (pool != nullptr) {
        // The boundaries are only stored with the tree, never read while it grows: on a pool
        // the two run side by side (each a pool task that may fan out further).
        pool->parallel_for(2, [&](std::size_t task) {
            if (task == 0) {
                grow();
            } else {
                tree.bin_boundaries = numeric_bin_boundaries(table, pool);
            }
        });
    } else {
        grow();
        tree.bin_boundaries = numeric_bin_boundaries(table);
    }
    tree.options = options.settings();
    tree.num_features = table.n_features();
    tree.canaries = table.canaries();
    tree.tree_type = kind;
    tree.criterion = Criterion::Mean;
    return fit;
}

}  // namespace wendlemoor
