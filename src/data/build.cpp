/*
 * Turns feature values into a Table, whether they arrive as rows, as columns, as a strided matrix
 * or as sparse lists of row indices. Dense input is first tested cell by cell: if all values are
 * exactly 0.0 or 1.0 it becomes row lists and takes the sparse path, otherwise the columns are
 * binned one per task; build_dense_table goes straight to the dense path. Both paths check the
 * memory estimate, fill the real columns, derive the canary columns from them and then assemble
 * sources and targets. Work is split so that tasks write to separate slots or row ranges. A raised
 * stop signal leaves slots unfilled, so it is asked again after the parallel steps, before their
 * results are used.
 */
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include "data/canary.hpp"
#include "data/sort_keys.hpp"
#include "data/stop_stretches.hpp"
#include "data/table.hpp"
#include "support/errors.hpp"
#include "support/memory.hpp"
#include "support/panic.hpp"
#include "support/thread_pool.hpp"

namespace wendlemoor {

namespace {

// The pattern of +0.0. -0.0 has its sign bit set, so a column holding it counts as numeric.
constexpr std::uint64_t POSITIVE_ZERO_BITS = 0;
constexpr std::uint64_t ONE_BITS = 0x3FF0000000000000ULL;

// Compares bits, not values: with == a -0.0 would pass as 0.0, although the binning treats the two
// as distinct values. NaNs fail both tests and make a column numeric.
inline bool is_binary_bits(double v) {
    std::uint64_t b = std::bit_cast<std::uint64_t>(v);
    return b == POSITIVE_ZERO_BITS || b == ONE_BITS;
}

// Rough bookkeeping per binned column: the column handle, its source, the array header and
// the shared control block.
constexpr std::size_t COLUMN_OVERHEAD = sizeof(BinnedColumn) + sizeof(FeatureSource) + 64;

// The binned-column count n_features * (1 + canaries), or TooLarge when it cannot be
// represented; a table without features has no columns, whatever the canary rounds.
std::expected<std::size_t, DataError> column_count(std::size_t n_rows, std::size_t n_features,
                                                   std::size_t canaries) {
    // The zero count also protects the canary loops, which divide by n_features: with no columns
    // they have no iterations.
    if (n_features == 0) return 0;
    std::size_t rounds;
    std::size_t columns;
    // With 10 features and 2 canary rounds, rounds is 3 and columns is 30. The addition needs its
    // own check, since the largest size_t plus one would wrap to 0 and make the product look tiny.
    if (__builtin_add_overflow(canaries, std::size_t{1}, &rounds) ||
        __builtin_mul_overflow(n_features, rounds, &columns)) {
        return std::unexpected(DataError::too_large(n_rows, n_features, canaries));
    }
    return columns;
}

// Refuses, before allocating anything, a table that cannot fit into the machine's memory:
// absurd sizes would otherwise be granted by overcommit and end in the OOM killer.
std::optional<DataError> check_memory(std::size_t n_rows, std::size_t n_features,
                                      std::size_t canaries, std::size_t n_columns,
                                      std::size_t cell_bytes_per_column, std::size_t extra) {
    // The casts widen the operands before they are added and multiplied, so a product beyond 64
    // bits is seen instead of wrapping to a small number that would pass the check below.
    unsigned __int128 need = static_cast<unsigned __int128>(n_columns) *
                                 (COLUMN_OVERHEAD + static_cast<unsigned __int128>(cell_bytes_per_column)) +
                             extra;
    // Tested before the comparison with physical memory so that a size no size_t can hold is
    // reported as TooLarge, and a size that is merely more than this machine has as OutOfMemory.
    if (need > std::numeric_limits<std::size_t>::max()) {
        return DataError::too_large(n_rows, n_features, canaries);
    }
    if (need > physical_memory_bytes()) return DataError::out_of_memory(n_rows, n_columns);
    return std::nullopt;
}

// Runs a builder, turning allocation failure into OutOfMemory and impossible sizes reported
// by the standard containers into TooLarge.
template <class F>
std::expected<Table, DataError> guarded(std::size_t n_rows, std::size_t n_features,
                                        std::size_t canaries, F&& build) {
    // An error returned by build passes through unchanged; just the two exception types are
    // translated, and others propagate to the caller.
    try {
        return build();
    } catch (const std::bad_alloc&) {
        // The column count is worked out again because the error reports it. Zero stands in if it
        // cannot be represented.
        std::size_t columns = column_count(n_rows, n_features, canaries).value_or(0);
        return std::unexpected(DataError::out_of_memory(n_rows, columns));
    } catch (const std::length_error&) {
        return std::unexpected(DataError::too_large(n_rows, n_features, canaries));
    }
}

// The order is a contract with the loops that fill the columns: real features first, then one full
// set of features per canary round. With 3 features, the canary of feature 2 in round 1 sits at 3
// + 1 * 3 + 2 = 8.
std::vector<FeatureSource> column_sources(std::size_t n_features, std::size_t canaries,
                                          std::size_t n_columns) {
    std::vector<FeatureSource> sources;
    sources.reserve(n_columns);
    for (std::size_t f = 0; f < n_features; ++f) sources.push_back(FeatureSource::real(f));
    // column_count accepts any number of canary rounds when there are no features, so without this
    // return a huge count would spin through empty rounds.
    if (n_features == 0) return sources;
    for (std::size_t r = 0; r < canaries; ++r) {
        for (std::size_t f = 0; f < n_features; ++f) sources.push_back(FeatureSource::canary(f, r));
    }
    return sources;
}

// Sparse table from normalized lists (ascending, distinct, below n_rows).
std::expected<Table, DataError> sparse_from_lists(std::vector<std::vector<std::size_t>> lists,
                                                  std::vector<double> y, std::size_t n_rows,
                                                  std::size_t n_features, std::size_t canaries,
                                                  BinsSetting bins, const ThreadPool* pool,
                                                  const StopSignal* stop) {
    WENDLEMOOR_TRY(n_columns, column_count(n_rows, n_features, canaries));
    std::size_t nnz = 0;
    for (const auto& l : lists) nnz += l.size();
    // Estimates one row index per stored one and canary round: 1000 ones and 2 rounds give 2000
    // indices, 16000 bytes where size_t has 8 bytes. The feature lists themselves are already
    // allocated and are not counted.
    unsigned __int128 canary_bytes =
        n_features == 0 ? 0
                        : static_cast<unsigned __int128>(canaries) * nnz * sizeof(std::size_t);
    unsigned __int128 extra = canary_bytes + (canaries > 0 && n_features > 0 ? n_rows : 0);
    if (extra > std::numeric_limits<std::size_t>::max()) {
        return std::unexpected(DataError::too_large(n_rows, n_features, canaries));
    }
    // The cell size per column is 0 because list lengths differ between features; their bytes are
    // summed in extra instead.
    if (auto e = check_memory(n_rows, n_features, canaries, *n_columns, 0,
                              static_cast<std::size_t>(extra))) {
        return std::unexpected(*e);
    }
    return guarded(n_rows, n_features, canaries, [&]() -> std::expected<Table, DataError> {
        SparseColumns columns;
        columns.feature_values.reserve(n_features);
        columns.binned_columns.reserve(*n_columns);
        // The list is moved, not copied, and one shared list serves both as the raw feature and as
        // its binned column. It is const from here on, which is what lets both holders and the
        // canary tasks read it.
        for (auto& l : lists) {
            RowList shared = std::make_shared<const std::vector<std::size_t>>(std::move(l));
            columns.feature_values.push_back(shared);
            columns.binned_columns.push_back(shared);
        }
        // Each canary depends only on its own feature's list: any thread may make it.
        columns.binned_columns.resize(*n_columns);
        // The count cannot go below zero, as n_columns is n_features times at least one. All slots
        // exist before the tasks start, so they assign to their own element without the vector
        // growing under them.
        for_each_index(pool, *n_columns - n_features, [&](std::size_t i) {
            if (stop_requested(stop)) return;
            const std::size_t r = i / n_features, f = i % n_features;
            std::vector<std::uint8_t> mask;
            columns.binned_columns[n_features + i] = std::make_shared<const std::vector<std::size_t>>(
                make_sparse_canary_with(*columns.feature_values[f], n_rows, r, f, mask, stop));
        });
        // A skipped task leaves a null pointer in its slot, so the table must not be put together
        // after a stop.
        if (stop_raised(stop)) return std::unexpected(DataError::interrupted());
        auto sources = column_sources(n_features, canaries, *n_columns);
        auto targets = std::make_shared<const std::vector<double>>(std::move(y));
        return Table(bins, std::move(columns), std::move(sources), std::move(targets), n_rows,
                     n_features, canaries);
    });
}

// A stopped test answers anything: the caller asks `stop` next.
bool all_binary(const std::vector<std::vector<double>>& columns, const ThreadPool* pool,
                const StopSignal* stop) {
    std::vector<std::uint8_t> binary(columns.size(), 1);
    // Lets columns tell each other that the answer is known. Relaxed order is enough for the reads
    // inside the tasks, since they use the flag merely to skip work and read no other data on the
    // strength of it.
    std::atomic<bool> numeric_seen{false};
    for_each_index(pool, columns.size(), [&](std::size_t f) {
        // One numeric column decides: the others need not be read any more.
        if (numeric_seen.load(std::memory_order_relaxed)) return;
        const std::span<const double> column = columns[f];
        for_stretches(stop, column.size(), [&](std::size_t begin, std::size_t end) {
            // Asked again per stretch so that a long column under way also gives up soon after
            // another one turns out numeric. Returning false ends the walk over this column.
            if (numeric_seen.load(std::memory_order_relaxed)) return false;
            if (!is_binary_values(column.subspan(begin, end - begin))) {
                binary[f] = 0;
                numeric_seen.store(true, std::memory_order_relaxed);
                return false;
            }
            return true;
        });
    });
    // With no columns nothing is seen as numeric and the answer is true, so a table without
    // features takes the sparse path.
    return !numeric_seen.load();
}

// Rows are visited in ascending order and once each, so the lists already meet what
// sparse_from_lists demands and need no normalization. The column 1, 0, 1, 1 gives 0, 2, 3. Cells
// with any pattern other than 1.0 are left out, which is why the columns should be binary
// beforehand.
std::vector<std::vector<std::size_t>> rows_holding_one(
    const std::vector<std::vector<double>>& columns, const ThreadPool* pool, const StopSignal* stop) {
    std::vector<std::vector<std::size_t>> lists(columns.size());
    for_each_index(pool, columns.size(), [&](std::size_t f) {
        const auto& c = columns[f];
        for_stretches(stop, c.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                if (std::bit_cast<std::uint64_t>(c[r]) == ONE_BITS) lists[f].push_back(r);
            }
        });
    });
    return lists;
}

// Sort buffers lent to the tasks binning features, one slot per task at work: a task takes the
// first free slot, so no more slots are ever filled than tasks run at once, and every column a
// worker bins after its first sorts into buffers already in place (KeyedRowBuffers). Taking a
// slot is one atomic exchange, no lock.
class SortBufferLoans {
public:
    explicit SortBufferLoans(std::size_t tasks) : slots_(std::make_unique<Slot[]>(tasks)), n_(tasks) {}

    // f(buffers) with a free slot's buffers; at most `tasks` calls at a time.
    template <class F>
    void with(F&& f) {
        // The scan starts at slot 0 each time, so slots that were used before, with their buffers
        // already grown, are preferred over fresh ones.
        for (std::size_t i = 0; i < n_; ++i) {
            Slot& slot = slots_[i];
            // exchange returns the previous state: true means another task holds the slot, and
            // writing true again changes nothing. The acquire pairs with the release in Return, so
            // the last borrower's writes to the buffers are visible to the next one.
            if (slot.taken.exchange(true, std::memory_order_acquire)) continue;
            // Giving the slot back in a destructor also covers an exception from f, such as a
            // failed allocation while binning; otherwise the slot would stay taken.
            struct Return {
                Slot& slot;
                ~Return() { slot.taken.store(false, std::memory_order_release); }
            } give_back{slot};
            f(slot.buffers);
            return;
        }
        // With one slot per feature and one loan per feature task, a scanning task can find at
        // most n_features - 1 slots held by others, so dense_table does not get here.
        panic("more feature tasks at once than sort buffer slots");
    }

private:
    struct Slot {
        std::atomic<bool> taken{false};
        KeyedRowBuffers buffers;
    };
    // A Slot holds an atomic and can be neither copied nor moved, so the slots live in an array of
    // fixed size. Borrowers keep references into it for the length of their call.
    std::unique_ptr<Slot[]> slots_;
    std::size_t n_;
};

// The binned column (and raw column) of one dense feature; frees the feature's values once
// they are stored or binned.
void dense_feature(std::vector<double>& values, std::size_t n_rows, BinsSetting bins,
                   FeatureValues& raw, BinnedColumn& binned, const StopSignal* stop,
                   KeyedRowBuffers& buffers) {
    expect(values.size() == n_rows, "feature column length differs from the row count");
    // A binary column needs no binning: its 0 and 1 bytes are both the raw values and the bins,
    // and the two handles share one vector.
    if (is_binary_values(values)) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(n_rows);
        for (std::size_t r = 0; r < n_rows; ++r) {
            (*bytes)[r] = std::bit_cast<std::uint64_t>(values[r]) == ONE_BITS;
        }
        std::shared_ptr<const std::vector<std::uint8_t>> shared = std::move(bytes);
        raw = FeatureValues::boolean(shared);
        binned = BinnedColumn::boolean(shared);
    } else {
        // Binning must come before the next step, which moves the vector away and leaves values
        // empty. The move hands the doubles to the raw column without a second copy.
        binned = bin_feature_column(values, bins, stop, buffers);
        raw = FeatureValues::float64(std::make_shared<const std::vector<double>>(std::move(values)));
    }
    // Swapping with an empty vector returns the storage, whereas clear() would keep the capacity.
    // In the binary case this frees eight bytes per row while other features are still being
    // worked on.
    std::vector<double>().swap(values);
}

// The dense table from columns, with the capacity checks.
std::expected<Table, DataError> dense_table(std::vector<std::vector<double>> columns,
                                            std::vector<double> y, std::size_t n_rows,
                                            std::size_t n_features, std::size_t canaries,
                                            BinsSetting bins, const ThreadPool* pool,
                                            const StopSignal* stop) {
    WENDLEMOOR_TRY(n_columns, column_count(n_rows, n_features, canaries));
    // Counts one byte per cell, so a column is estimated at n_rows bytes plus its fixed overhead.
    if (auto e = check_memory(n_rows, n_features, canaries, *n_columns, n_rows, 0)) {
        return std::unexpected(*e);
    }
    return guarded(n_rows, n_features, canaries, [&]() -> std::expected<Table, DataError> {
        // Every feature's columns, and then every canary, depend on nothing but their own
        // feature: each is one task, written into its own slot.
        DenseColumns out;
        out.feature_values.resize(n_features);
        out.binned_columns.resize(*n_columns);
        // A stopped feature or canary leaves its slot as it is; the table is then not made.
        {
            // The loans live in a scope of their own so that the sort buffers are released before
            // the canary columns are allocated.
            SortBufferLoans loans(n_features);
            for_each_index(pool, n_features, [&](std::size_t f) {
                if (stop_requested(stop)) return;
                loans.with([&](KeyedRowBuffers& buffers) {
                    dense_feature(columns[f], n_rows, bins, out.feature_values[f],
                                  out.binned_columns[f], stop, buffers);
                });
            });
        }
        // This has to wait for the loop above, because a canary is made from its feature's
        // finished binned column. With 3 features, i = 4 means round 1 of feature 1, stored in
        // slot 7, the position column_sources gives it.
        for_each_index(pool, *n_columns - n_features, [&](std::size_t i) {
            if (stop_requested(stop)) return;
            const std::size_t r = i / n_features, f = i % n_features;
            out.binned_columns[n_features + i] = make_dense_canary(out.binned_columns[f], r, f, stop);
        });
        if (stop_raised(stop)) return std::unexpected(DataError::interrupted());
        auto sources = column_sources(n_features, canaries, *n_columns);
        auto targets = std::make_shared<const std::vector<double>>(std::move(y));
        return Table(bins, std::move(out), std::move(sources), std::move(targets), n_rows,
                     n_features, canaries);
    });
}

// build_table once the values are columns: sparse when every value is binary.
std::expected<Table, DataError> table_from_columns(std::vector<std::vector<double>> columns,
                                                   std::vector<double> y, std::size_t n_rows,
                                                   std::size_t canaries, BinsSetting bins,
                                                   const ThreadPool* pool, const StopSignal* stop) {
    // Without rows there are no features either: the width is that of a first row.
    if (n_rows == 0) std::vector<std::vector<double>>().swap(columns);
    std::size_t n_features = columns.size();
    const bool binary = all_binary(columns, pool, stop);
    // Must come before the answer is used: a test cut short has not seen all cells and may call
    // numeric columns binary.
    if (stop_raised(stop)) return std::unexpected(DataError::interrupted());
    if (binary) {
        std::vector<std::vector<std::size_t>> lists;
        // This allocates outside guarded, so it translates its own allocation failure.
        try {
            lists = rows_holding_one(columns, pool, stop);
        } catch (const std::bad_alloc&) {
            return std::unexpected(DataError::out_of_memory(n_rows, n_features));
        }
        if (stop_raised(stop)) return std::unexpected(DataError::interrupted());
        // The lists now hold all the information, so the doubles are freed before the sparse path
        // allocates its canaries.
        std::vector<std::vector<double>>().swap(columns);
        return sparse_from_lists(std::move(lists), std::move(y), n_rows, n_features, canaries,
                                 bins, pool, stop);
    }
    return dense_table(std::move(columns), std::move(y), n_rows, n_features, canaries, bins, pool,
                       stop);
}

// Calls visit(row, feature, value) for every cell of rows [r0, r1), in an order that follows
// memory (tiles of features over the rows when rows are contiguous-ish, whole columns
// otherwise); for any one feature, rows come in ascending order. Stops early when visit
// returns false.
template <class Visit>
bool visit_cells(const MatrixRef& x, std::size_t r0, std::size_t r1, Visit&& visit) {
    auto magnitude = [](std::ptrdiff_t s) { return s < 0 ? -s : s; };
    // The strides are signed, so their magnitudes decide which index moves least in memory; equal
    // strides take the tiled walk. With 150 features the tiles are 0 to 63, 64 to 127 and 128 to
    // 149, and all rows of the range are walked for one tile before the next begins.
    if (magnitude(x.feature_stride) <= magnitude(x.row_stride)) {
        constexpr std::size_t TILE = 64;
        for (std::size_t f0 = 0; f0 < x.n_features; f0 += TILE) {
            std::size_t f1 = std::min(x.n_features, f0 + TILE);
            for (std::size_t r = r0; r < r1; ++r) {
                for (std::size_t f = f0; f < f1; ++f) {
                    if (!visit(r, f, x.at(r, f))) return false;
                }
            }
        }
        return true;
    }
    for (std::size_t f = 0; f < x.n_features; ++f) {
        for (std::size_t r = r0; r < r1; ++r) {
            if (!visit(r, f, x.at(r, f))) return false;
        }
    }
    return true;
}

// Blocks of rows of about 64k cells, the unit of parallel work over a matrix's rows.
std::size_t row_block(std::size_t n_features) {
    // For 100 features a block is 65536 / 100 = 655 rows. For 100000 features the division gives 0
    // and is raised to 1, and a width of 0 is treated as 1 to avoid dividing by zero.
    return std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(n_features, 1));
}

// f(block, r0, r1) for every block of rows, on the pool when there is one; once `stop` is
// raised the remaining blocks are skipped (each asks it first: a block is a stretch).
template <class F>
void for_row_blocks(const ThreadPool* pool, std::size_t n_rows, std::size_t n_features, F&& f,
                    const StopSignal* stop = nullptr) {
    const std::size_t rows = row_block(n_features);
    // Rounds up so that the leftover rows get a block: 2000 rows in blocks of 655 make 4 blocks,
    // the last one running from 1965 to 2000 thanks to the min below. Zero rows make no blocks.
    const std::size_t blocks = (n_rows + rows - 1) / rows;
    for_each_index(pool, blocks, [&](std::size_t b) {
        if (stop_requested(stop)) return;
        f(b, b * rows, std::min(n_rows, (b + 1) * rows));
    });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool is_binary_values(std::span<const double> values) {
    // Stops at the first value that is neither 0.0 nor 1.0. An empty column passes and is stored
    // as boolean.
    for (double v : values) {
        if (!is_binary_bits(v)) return false;
    }
    return true;
}

// Works on borrowed values and so copies them, unlike dense_feature, which owns its column and can
// move it. The choice between boolean and float64 follows the same test.
FeatureValues feature_values_column(std::span<const double> values) {
    if (is_binary_values(values)) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(values.size());
        for (std::size_t r = 0; r < values.size(); ++r) {
            (*bytes)[r] = std::bit_cast<std::uint64_t>(values[r]) == ONE_BITS;
        }
        return FeatureValues::boolean(std::move(bytes));
    }
    return FeatureValues::float64(
        std::make_shared<const std::vector<double>>(values.begin(), values.end()));
}

// For a single column: the sort buffers last for this call. Code binning many columns gains by
// passing its own to the overload below.
BinnedColumn bin_feature_column(std::span<const double> values, BinsSetting bins,
                                const StopSignal* stop) {
    KeyedRowBuffers buffers;
    return bin_feature_column(values, bins, stop, buffers);
}

BinnedColumn bin_feature_column(std::span<const double> values, BinsSetting bins,
                                const StopSignal* stop, KeyedRowBuffers& buffers) {
    // Comes first so that a binary column keeps its own values as bins whatever the setting says.
    if (is_binary_values(values)) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(values.size());
        for (std::size_t r = 0; r < values.size(); ++r) {
            (*bytes)[r] = std::bit_cast<std::uint64_t>(values[r]) == ONE_BITS;
        }
        return BinnedColumn::boolean(std::move(bytes));
    }
    {
        // Under Auto the bins stay below 128 and go straight into bytes. For a fixed setting
        // rank_bins_u8 returns false without writing, and the scope frees the unused bytes before
        // the wider bins are made.
        auto narrow = std::make_shared<std::vector<std::uint8_t>>(values.size());
        if (rank_bins_u8(values, bins, narrow->data(), stop)) return BinnedColumn::uint8(std::move(narrow));
    }
    std::vector<std::uint16_t> bins16 = rank_bins(values, bins, stop, buffers);
    std::uint16_t top = 0;
    // The width follows the bins that occur, not the number asked for. Fixed(300) on 40 distinct
    // values tops out at bin 39 and fits into bytes, while on 1000 distinct values it reaches bin
    // 299 and needs 16 bits.
    for (std::uint16_t b : bins16) top = std::max(top, b);
    if (top <= 255) {
        auto narrow = std::make_shared<std::vector<std::uint8_t>>(bins16.size());
        for (std::size_t r = 0; r < bins16.size(); ++r) {
            (*narrow)[r] = static_cast<std::uint8_t>(bins16[r]);
        }
        return BinnedColumn::uint8(std::move(narrow));
    }
    return BinnedColumn::uint16(std::make_shared<const std::vector<std::uint16_t>>(std::move(bins16)));
}

std::expected<TableColumns, DataError> rows_to_columns(std::vector<std::vector<double>> rows,
                                                       std::vector<double> y,
                                                       const ThreadPool* pool,
                                                       const StopSignal* stop) {
    const std::size_t n_rows = rows.size();
    if (n_rows != y.size()) return std::unexpected(DataError::length_mismatch(n_rows, y.size()));
    const std::size_t width = n_rows == 0 ? 0 : rows[0].size();
    // All widths are checked before anything is allocated, and the first row that differs is the
    // one reported. The copy loop further down relies on this, as it reads width values from each
    // row without looking at its size.
    for (std::size_t i = 0; i < n_rows; ++i) {
        if (rows[i].size() != width) {
            return std::unexpected(DataError::ragged_row(i, width, rows[i].size()));
        }
    }
    TableColumns out;
    try {
        out.columns.resize(width);
        // Each column's pages are faulted in and zeroed here (tens of milliseconds of millions of
        // rows): a stretch of its own.
        for_each_index(pool, width, [&](std::size_t f) {
            if (!stop_requested(stop)) out.columns[f].resize(n_rows);
        });
        // Needed before the copy: a column skipped because of a stop is still empty, and writing
        // to it by row index would run past its end.
        if (stop_raised(stop)) return std::unexpected(DataError::interrupted());
        for_row_blocks(pool, n_rows, width, [&](std::size_t, std::size_t r0, std::size_t r1) {
            // Blocks cover disjoint rows, so although all tasks write into the same columns, no
            // two of them touch the same element or free the same row.
            for (std::size_t i = r0; i < r1; ++i) {
                const double* row = rows[i].data();
                for (std::size_t f = 0; f < width; ++f) out.columns[f][i] = row[f];
                std::vector<double>().swap(rows[i]);  // keeps the peak near one copy of the data
            }
        }, stop);
    } catch (const std::bad_alloc&) {
        return std::unexpected(DataError::out_of_memory(n_rows, width));
    }
    if (stop_raised(stop)) return std::unexpected(DataError::interrupted());
    out.y = std::move(y);
    out.n_rows = n_rows;
    out.n_features = width;
    return out;
}

// Unlike build_table, this does not look for an all-binary input: such columns become boolean
// columns of a dense table. Wrong sizes count as a caller's mistake here and go through expect
// instead of a DataError.
std::expected<Table, DataError> build_dense_table(std::vector<std::vector<double>> columns,
                                                  std::vector<double> y, std::size_t n_rows,
                                                  std::size_t n_features, std::size_t canaries,
                                                  BinsSetting bins, const ThreadPool* pool,
                                                  const StopSignal* stop) {
    expect(columns.size() == n_features, "feature column count differs from n_features");
    expect(y.size() == n_rows, "target count differs from the row count");
    return dense_table(std::move(columns), std::move(y), n_rows, n_features, canaries, bins, pool,
                       stop);
}

// rows_to_columns checks the shape and transposes, then table_from_columns picks sparse or dense
// storage. The rows are consumed on the way.
std::expected<Table, DataError> build_table(std::vector<std::vector<double>> rows,
                                            std::vector<double> y, std::size_t canaries,
                                            BinsSetting bins, const ThreadPool* pool,
                                            const StopSignal* stop) {
    WENDLEMOOR_TRY(columns, rows_to_columns(std::move(rows), std::move(y), pool, stop));
    std::size_t n_rows = columns->n_rows;
    return table_from_columns(std::move(columns->columns), std::move(columns->y), n_rows,
                              canaries, bins, pool, stop);
}

std::expected<Table, DataError> build_table_from_columns(std::vector<std::vector<double>> columns,
                                                         std::vector<double> y,
                                                         std::size_t n_rows,
                                                         std::size_t canaries, BinsSetting bins,
                                                         const ThreadPool* pool,
                                                         const StopSignal* stop) {
    // A target count that does not match is returned as an error, while a column of the wrong
    // length below is treated as a broken precondition.
    if (y.size() != n_rows) return std::unexpected(DataError::length_mismatch(n_rows, y.size()));
    for (const auto& c : columns) {
        expect(c.size() == n_rows, "feature column length differs from the row count");
    }
    return table_from_columns(std::move(columns), std::move(y), n_rows, canaries, bins, pool, stop);
}

// Reads the matrix in two passes: a test that ends early on a numeric cell, then either the row
// lists or a full copy into columns. Binary input therefore never gets a dense copy of doubles. x
// is taken by value, so narrowing its width for an empty matrix does not reach the caller.
std::expected<Table, DataError> build_table_from_matrix(MatrixRef x, std::span<const double> y,
                                                        std::size_t canaries, BinsSetting bins,
                                                        const ThreadPool* pool,
                                                        const StopSignal* stop) {
    const std::size_t n_rows = x.n_rows;
    if (y.size() != n_rows) return std::unexpected(DataError::length_mismatch(n_rows, y.size()));
    // Without rows there are no features either: the width is that of a first row.
    if (n_rows == 0) x.n_features = 0;
    const std::size_t n_features = x.n_features;
    std::vector<std::vector<double>> columns;
    std::vector<double> targets;
    try {
        std::atomic<bool> numeric_seen{false};
        for_row_blocks(pool, n_rows, n_features, [&](std::size_t, std::size_t r0, std::size_t r1) {
            if (numeric_seen.load(std::memory_order_relaxed)) return;
            // The visitor returns whether the cell is binary, so visit_cells leaves the block at
            // the first numeric cell and returns false.
            const bool binary = visit_cells(x, r0, r1, [](std::size_t, std::size_t, double v) {
                return is_binary_bits(v);
            });
            if (!binary) numeric_seen.store(true, std::memory_order_relaxed);
        }, stop);
        // Skipped blocks have tested nothing, so numeric_seen means something only once a stop is
        // ruled out.
        if (stop_raised(stop)) return std::unexpected(DataError::interrupted());
        targets.assign(y.begin(), y.end());
        if (!numeric_seen.load()) {
            // Each block lists its own rows; joined in block order, every list ascends.
            const std::size_t rows_per_block = row_block(n_features);
            // Must be the same count as in for_row_blocks, because the block number passed to the
            // callback indexes parts.
            const std::size_t blocks = (n_rows + rows_per_block - 1) / rows_per_block;
            std::vector<std::vector<std::vector<std::size_t>>> parts(blocks);
            for_row_blocks(pool, n_rows, n_features, [&](std::size_t b, std::size_t r0, std::size_t r1) {
                // The lists are local to the block, so tasks never append to a shared vector; the
                // finished set is then moved into the block's own slot.
                std::vector<std::vector<std::size_t>> lists(n_features);
                visit_cells(x, r0, r1, [&](std::size_t r, std::size_t f, double v) {
                    if (std::bit_cast<std::uint64_t>(v) == ONE_BITS) lists[f].push_back(r);
                    return true;
                });
                parts[b] = std::move(lists);
            }, stop);
            if (stop_raised(stop)) return std::unexpected(DataError::interrupted());
            std::vector<std::vector<std::size_t>> lists(n_features);
            // Summing the lengths first lets each list be allocated once. With 655 rows per block,
            // a feature with rows 3 and 9 in block 0 and row 700 in block 1 joins to 3, 9, 700,
            // ascending without a sort.
            for_each_index(pool, n_features, [&](std::size_t f) {
                std::size_t total = 0;
                for (const auto& part : parts) total += part[f].size();
                lists[f].reserve(total);
                for (const auto& part : parts) lists[f].insert(lists[f].end(), part[f].begin(), part[f].end());
            });
            // The partial lists are now duplicates of the joined ones; dropping them here keeps
            // both sets from being alive while the canaries are made.
            parts.clear();
            return sparse_from_lists(std::move(lists), std::move(targets), n_rows, n_features,
                                     canaries, bins, pool, stop);
        }
        columns.resize(n_features);
        // Each column's pages are faulted in and zeroed here: a stretch of its own.
        for_each_index(pool, n_features, [&](std::size_t f) {
            if (!stop_requested(stop)) columns[f].resize(n_rows);
        });
        // The copy below indexes columns by row, so it must not run when a stop has left one of
        // them empty.
        if (stop_raised(stop)) return std::unexpected(DataError::interrupted());
        for_row_blocks(pool, n_rows, n_features, [&](std::size_t, std::size_t r0, std::size_t r1) {
            visit_cells(x, r0, r1, [&](std::size_t r, std::size_t f, double v) {
                columns[f][r] = v;
                return true;
            });
        }, stop);
    } catch (const std::bad_alloc&) {
        return std::unexpected(DataError::out_of_memory(n_rows, n_features));
    } catch (const std::length_error&) {
        // The standard containers throw this when asked for more elements than they can ever hold,
        // which is a matter of size and not of free memory.
        return std::unexpected(DataError::too_large(n_rows, n_features, canaries));
    }
    // After a stop the skipped blocks still hold the zeros from resize, which must not be binned
    // as data.
    if (stop_raised(stop)) return std::unexpected(DataError::interrupted());
    return dense_table(std::move(columns), std::move(targets), n_rows, n_features, canaries, bins,
                       pool, stop);
}

// Brings caller-supplied lists into the form sparse_from_lists expects: ascending, without
// repeats, below n_rows. The tasks work in place, each on its own feature's list.
std::expected<std::vector<std::vector<std::size_t>>, DataError> normalize_sparse_columns(
    std::vector<std::vector<std::size_t>> columns, std::size_t n_rows, const ThreadPool* pool,
    const StopSignal* stop) {
    for_each_index(pool, columns.size(), [&](std::size_t f) {
        if (stop_requested(stop)) return;
        auto& list = columns[f];
        // Lists already in order skip the sort. Repeats do not count as disorder; they are removed
        // further down.
        if (!std::is_sorted(list.begin(), list.end())) {
            if (list.size() <= 16) {
                // Insertion sort, which needs no extra memory for these short lists. For 5, 2, 9,
                // 2 the first 2 moves ahead of 5, 9 stays, and the last 2 moves past 9 and 5,
                // giving 2, 2, 5, 9.
                for (std::size_t i = 1; i < list.size(); ++i) {
                    std::size_t v = list[i];
                    std::size_t j = i;
                    for (; j > 0 && list[j - 1] > v; --j) list[j] = list[j - 1];
                    list[j] = v;
                }
            } else {
                sort_row_indices(list, stop);
                // An interrupted sort may leave the list out of order, so the removal of repeats
                // is skipped; the check after the loop then discards everything.
                if (stop_raised(stop)) return;
            }
        }
        // unique drops equal neighbours only, which is why the list has to be sorted by now: 2, 2,
        // 5, 9 becomes 2, 5, 9.
        list.erase(std::unique(list.begin(), list.end()), list.end());
    });
    if (stop_raised(stop)) return std::unexpected(DataError::interrupted());
    for (std::size_t f = 0; f < columns.size(); ++f) {
        // In an ascending list the last index is the largest, so one comparison covers the whole
        // list. With 10 rows, index 9 passes and 10 is refused. The loop runs in feature order on
        // one thread, so the error names the lowest offending feature.
        if (!columns[f].empty() && columns[f].back() >= n_rows) {
            return std::unexpected(DataError::non_binary_sparse_column(f));
        }
    }
    return columns;
}

std::expected<Table, DataError> build_sparse_table(std::size_t n_rows, std::size_t n_features,
                                                   std::vector<std::vector<std::size_t>> columns,
                                                   std::vector<double> y, std::size_t canaries,
                                                   BinsSetting bins, const ThreadPool* pool,
                                                   const StopSignal* stop) {
    if (y.size() != n_rows) return std::unexpected(DataError::length_mismatch(n_rows, y.size()));
    if (columns.size() != n_features) {
        // A wrong number of lists is reported through the ragged-row error, carrying n_features as
        // the expected width and the number of lists as the one found.
        return std::unexpected(DataError::ragged_row(columns.size(), n_features, columns.size()));
    }
    // Caller lists may be unsorted or hold repeats, so they are normalized before
    // sparse_from_lists, which does not check its input.
    WENDLEMOOR_TRY(lists, normalize_sparse_columns(std::move(columns), n_rows, pool, stop));
    return sparse_from_lists(std::move(*lists), std::move(y), n_rows, n_features, canaries, bins,
                             pool, stop);
}

// The columns are read through a const reference and stay with the caller. The cells are not
// tested here: whatever is not exactly 1.0 is taken as zero, so the caller must already know that
// the columns are binary.
std::expected<Table, DataError> build_sparse_from_binary(
    const std::vector<std::vector<double>>& columns, std::vector<double> y, std::size_t n_rows,
    std::size_t n_features, std::size_t canaries, BinsSetting bins, const ThreadPool* pool,
    const StopSignal* stop) {
    expect(columns.size() == n_features, "feature column count differs from n_features");
    std::vector<std::vector<std::size_t>> lists;
    try {
        lists = rows_holding_one(columns, pool, stop);
    } catch (const std::bad_alloc&) {
        return std::unexpected(DataError::out_of_memory(n_rows, n_features));
    }
    if (stop_raised(stop)) return std::unexpected(DataError::interrupted());
    return sparse_from_lists(std::move(lists), std::move(y), n_rows, n_features, canaries, bins,
                             pool, stop);
}

}  // namespace wendlemoor
