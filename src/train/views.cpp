/*
 * Maps a list of rows onto an inner table and recycles the memory blocks that copied columns live
 * in. Constructing a RowSubsetView checks the row list, composes the row map with the inner view's
 * own, then copies targets and bins if asked; each step relies on what the one before it
 * established. Bin reads prefer the copies, then a raw view through a row map, and otherwise hand
 * translated row numbers to the inner table. A block acquired from BufferPool finds its way back
 * through its shared pointer's deleter.
 */
#include "train/views.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "data/stop_stretches.hpp"
#include "support/panic.hpp"

namespace wendlemoor {

namespace {

[[noreturn]] void row_out_of_bounds(std::size_t row, std::size_t len) {
    panic_beyond({"row", "rows of the subset"}, row, len);
}

}  // namespace

std::shared_ptr<std::uint64_t[]> BufferPool::acquire(std::size_t words) {
    std::unique_ptr<std::uint64_t[]> block;
    // A request for zero words still gets a block of one word.
    std::size_t size = std::max<std::size_t>(words, 1);
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        // The smallest free block that fits.
        std::size_t best = free_.size();
        for (std::size_t i = 0; i < free_.size(); ++i) {
            // Best fit: with free blocks of 10, 40 and 20 words, a request for 15 takes the one of
            // 20. On equal sizes the earlier block stays chosen.
            if (free_[i].words >= words &&
                (best == free_.size() || free_[i].words < free_[best].words)) {
                best = i;
            }
        }
        if (best < free_.size()) {
            block = std::move(free_[best].data);
            // The block keeps its full capacity, not the requested size, so it goes back to the
            // list able to serve larger requests again.
            size = free_[best].words;
            free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(best));
        }
        ++outstanding_;
        // Room for every block to come back without the release allocating.
        free_.reserve(free_.size() + outstanding_);
    }
    // Allocation happens outside the lock, so that other threads can acquire and release
    // meanwhile.
    if (!block) block.reset(new std::uint64_t[size]);
    // The deleter captures the pool by pointer and may run on whichever thread drops the last
    // owner, hence its own lock. Its push_back fits in the capacity reserved by acquire.
    return std::shared_ptr<std::uint64_t[]>(block.release(), [this, size](std::uint64_t* data) {
        const std::lock_guard<std::mutex> lock(mutex_);
        --outstanding_;
        free_.push_back(Free{std::unique_ptr<std::uint64_t[]>(data), size});
    });
}

RowSubsetView::RowSubsetView(std::vector<std::size_t> rows, const TableAccess& inner,
                             bool copy_bins, BufferPool* buffers, bool copy_targets,
                             const ThreadPool* pool, const StopSignal* stop)
    : rows_(std::move(rows)), inner_(inner) {
    check_rows(pool);
    // Composing probes column 0 and indexes the inner map with the listed rows, so it needs at
    // least one column and a row list already found in range.
    if (!rows_in_range_ || inner_.n_columns() == 0) return;
    if (!compose_inner_map()) return;
    if (copy_bins) copy_bins_and_targets(buffers, copy_targets, stop);
}

// Everything derived from the rows goes first: copies_ and targets_ point into storage_, and
// binned_column_view would still hand out copies left in place. Clearing rows_in_range_ shuts off
// the mapped views as well.
std::vector<std::size_t> RowSubsetView::release_rows() {
    copies_.clear();
    targets_ = nullptr;
    storage_.reset();
    composed_map_.clear();
    rows_in_range_ = false;
    row_limit_ = 0;
    return std::exchange(rows_, {});
}

// Each stretch yields its own finding, folded afterwards, so parallel stretches share no writable
// state. Rows {4, 1, 4} give a limit of 5; an empty list is in range with limit 0.
void RowSubsetView::check_rows(const ThreadPool* pool) {
    const std::size_t inner_rows = inner_.n_rows();
    struct Finding {
        std::size_t limit = 0;
        bool in_range = true;
    };
    const std::vector<Finding> found =
        stretch_results<Finding>(pool, rows_.size(), [&](std::size_t begin, std::size_t end) {
            Finding here;
            for (std::size_t i = begin; i < end; ++i) {
                const std::size_t r = rows_[i];
                here.in_range &= r < inner_rows;
                // For the largest size_t, r + 1 wraps to 0, but that row has already cleared
                // in_range, and the limit is then reset below.
                here.limit = std::max(here.limit, r + 1);
            }
            return here;
        });
    rows_in_range_ = true;
    row_limit_ = 0;
    for (const Finding& f : found) {
        rows_in_range_ = rows_in_range_ && f.in_range;
        row_limit_ = std::max(row_limit_, f.limit);
    }
    if (!rows_in_range_) row_limit_ = 0;
}

bool RowSubsetView::compose_inner_map() {
    // A row-mapped inner view (a view of a view) maps every column through the same list;
    // compose it once here so that later column views stay plain pointer reads.
    const BinnedColumnView probe = inner_.binned_column_view(0);
    if (!probe.available() || probe.row_map == nullptr) return true;
    // The listed rows are only known to lie below inner_.n_rows(), so a map of another length
    // can't be indexed with them. inner_map_source_ stays null, and mapped_column_view then
    // rejects the mapped columns.
    if (probe.n_rows != inner_.n_rows()) return false;
    inner_map_source_ = probe.row_map;
    inner_map_rows_ = probe.n_rows;
    composed_map_.resize(rows_.size());
    // Rows {2, 0} over an inner map {5, 7, 9} compose to {9, 5}.
    for (std::size_t i = 0; i < rows_.size(); ++i) composed_map_[i] = probe.row_map[rows_[i]];
    return true;
}

void RowSubsetView::copy_bins_and_targets(BufferPool* buffers, bool copy_targets, const StopSignal* stop) {
    const std::size_t n_columns = inner_.n_columns();
    const std::size_t n = rows_.size();
    const double* targets = copy_targets ? inner_.target_data() : nullptr;
    std::vector<BinnedColumnView> views(n_columns);
    // Targets first, then every column, each part starting on an 8-byte boundary.
    auto rounded = [](std::size_t bytes) { return (bytes + 7) / 8 * 8; };
    auto column_bytes = [&](const BinnedColumnView& view) {
        // With 5 rows, a U8 column takes 5 bytes rounded to 8 and a U16 column 10 rounded to 16.
        return rounded(n * (view.storage == BinStorage::U8 ? 1 : 2));
    };
    std::size_t total = targets != nullptr ? rounded(n * sizeof(double)) : 0;
    for (std::size_t c = 0; c < n_columns; ++c) {
        // copies_ is still empty here; the views come from the mapped path, which always sets a
        // row map, so the copy loops below use it without a null check.
        views[c] = mapped_column_view(c);
        if (views[c].available()) total += column_bytes(views[c]);
    }
    if (total == 0) return;
    // Every byte handed out is written below: no zero fill first.
    const std::size_t words = total / 8;
    storage_ = buffers != nullptr ? buffers->acquire(words)
                                  : std::make_shared_for_overwrite<std::uint64_t[]>(words);
    auto* at = reinterpret_cast<std::byte*>(storage_.get());
    if (targets != nullptr) {
        auto* out = reinterpret_cast<double*>(at);
        const std::size_t* rows = rows_.data();
        if (!for_stretches(stop, n, [out, targets, rows](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) out[i] = targets[rows[i]];
            })) {
            return;
        }
        // Set only once every target is written: a stopped copy leaves targets_ null.
        targets_ = out;
        at += n * sizeof(double);
    }
    copies_.resize(n_columns);
    for (std::size_t c = 0; c < n_columns; ++c) {
        const BinnedColumnView& view = views[c];
        // The entry keeps storage None, which sends binned_column_view to the mapped path for this
        // column.
        if (!view.available()) continue;
        BinCopy& copy = copies_[c];
        copy.storage = view.storage;
        copy.binary = view.binary;
        copy.data = at;
        at += column_bytes(view);
    }
    // Column by column: each gather's random reads stay within one column.
    for (std::size_t c = 0; c < n_columns; ++c) {
        const BinnedColumnView& view = views[c];
        if (!view.available()) continue;
        const std::size_t* map = view.row_map;
        bool whole = true;
        if (view.storage == BinStorage::U8) {
            auto* out = static_cast<std::uint8_t*>(copies_[c].data);
            const std::uint8_t* data = view.u8();
            // The closures hold copies: byte stores may alias anything reached by reference,
            // which would reload every captured pointer at every row.
            whole = for_stretches(stop, n, [out, data, map](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) out[i] = data[map[i]];
            });
        } else {
            auto* out = static_cast<std::uint16_t*>(copies_[c].data);
            const std::uint16_t* data = view.u16();
            whole = for_stretches(stop, n, [out, data, map](std::size_t begin, std::size_t end) {
                for (std::size_t i = begin; i < end; ++i) out[i] = data[map[i]];
            });
        }
        if (!whole) return;
    }
}

// Checks the position in this view only; whether the row found there exists in the inner table is
// what rows_in_range_ records.
std::size_t RowSubsetView::inner_row(std::size_t row) const {
    if (row >= rows_.size()) row_out_of_bounds(row, rows_.size());
    return rows_[row];
}

std::vector<std::size_t> RowSubsetView::inner_rows(std::span<const std::size_t> rows) const {
    std::vector<std::size_t> mapped(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) mapped[i] = inner_row(rows[i]);
    return mapped;
}

BinnedColumnView RowSubsetView::binned_column_view(std::size_t column) const {
    if (column < copies_.size() && copies_[column].storage != BinStorage::None) {
        const BinCopy& copy = copies_[column];
        BinnedColumnView view;
        view.storage = copy.storage;
        view.binary = copy.binary;
        view.data = copy.data;
        // No row map is set, because the copy already lies in this view's row order.
        view.n_rows = rows_.size();
        return view;
    }
    return mapped_column_view(column);
}

BinnedColumnView RowSubsetView::mapped_column_view(std::size_t column) const {
    if (!rows_in_range_) return {};
    BinnedColumnView view = inner_.binned_column_view(column);
    if (!view.available()) return {};
    if (view.row_map == nullptr) {
        // A raw view must reach the largest listed row, since hot loops read through it unchecked:
        // with row_limit_ 5, a column of 4 rows is refused.
        if (view.n_rows < row_limit_) return {};
        view.row_map = rows_.data();
    } else if (view.row_map == inner_map_source_ && view.n_rows == inner_map_rows_) {
        // The composed map holds only for the very map it was built from, hence the comparison of
        // both pointer and length; a column mapped through another list gets no raw view.
        view.row_map = composed_map_.data();
    } else {
        return {};
    }
    view.n_rows = rows_.size();
    return view;
}

void RowSubsetView::gather_binned(std::size_t column, std::span<const std::size_t> rows,
                                  std::uint16_t* out) const {
    const BinnedColumnView view = binned_column_view(column);
    if (!view.available()) {
        const std::vector<std::size_t> mapped = inner_rows(rows);
        inner_.gather_binned(column, mapped, out);
        return;
    }
    const std::size_t n = rows_.size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] >= n) row_out_of_bounds(rows[i], n);
        out[i] = view.at(rows[i]);
    }
}

void RowSubsetView::gather_targets(std::span<const std::size_t> rows, double* out) const {
    // inner_row doesn't check the listed row against the inner table, so the raw array is read
    // only when the whole list is in range.
    const double* data = rows_in_range_ ? inner_.target_data() : nullptr;
    if (data == nullptr) {
        const std::vector<std::size_t> mapped = inner_rows(rows);
        inner_.gather_targets(mapped, out);
        return;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) out[i] = data[inner_row(rows[i])];
}

void RowSubsetView::gather_feature_values(std::size_t feature, std::span<const std::size_t> rows,
                                          double* out) const {
    // Bin-boundary building reads whole columns through here: map the rows a stretch at a
    // time instead of allocating a mapped copy per call.
    constexpr std::size_t STRETCH = 1024;
    std::size_t mapped[STRETCH];
    for (std::size_t start = 0; start < rows.size(); start += STRETCH) {
        const std::size_t len = std::min(STRETCH, rows.size() - start);
        // The buffer is refilled per stretch: 2500 rows go through as 1024, 1024 and 452, each
        // written at its own offset in `out`.
        for (std::size_t i = 0; i < len; ++i) mapped[i] = inner_row(rows[start + i]);
        inner_.gather_feature_values(feature, std::span<const std::size_t>(mapped, len), out + start);
    }
}

}  // namespace wendlemoor
