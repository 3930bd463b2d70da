#include "train/views.hpp"

#include <algorithm>
#include <string>

#include "support/panic.hpp"

namespace wendlemoor {

namespace {

[[noreturn]] void row_out_of_bounds(std::size_t row, std::size_t len) {
    panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
          std::to_string(row));
}

}  // namespace

RowSubsetView::RowSubsetView(std::vector<std::size_t> rows, const TableAccess& inner)
    : rows_(std::move(rows)), inner_(inner) {
    const std::size_t inner_rows = inner_.n_rows();
    rows_in_range_ = true;
    for (std::size_t r : rows_) {
        if (r >= inner_rows) {
            rows_in_range_ = false;
            break;
        }
        if (r + 1 > row_limit_) row_limit_ = r + 1;
    }
    if (!rows_in_range_ || inner_.n_columns() == 0) return;
    // A row-mapped inner view (a view of a view) maps every column through the same list;
    // compose it once here so that later column views stay plain pointer reads.
    const BinnedColumnView probe = inner_.binned_column_view(0);
    if (probe.available() && probe.row_map != nullptr) {
        if (probe.n_rows != inner_rows) return;
        inner_map_source_ = probe.row_map;
        inner_map_rows_ = probe.n_rows;
        composed_map_.resize(rows_.size());
        for (std::size_t i = 0; i < rows_.size(); ++i) composed_map_[i] = probe.row_map[rows_[i]];
    }
}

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
    if (!rows_in_range_) return {};
    BinnedColumnView view = inner_.binned_column_view(column);
    if (!view.available()) return {};
    if (view.row_map == nullptr) {
        if (view.n_rows < row_limit_) return {};
        view.row_map = rows_.data();
    } else if (view.row_map == inner_map_source_ && view.n_rows == inner_map_rows_) {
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
    if (view.storage == BinStorage::U8) {
        const std::uint8_t* data = view.u8();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i] >= n) row_out_of_bounds(rows[i], n);
            out[i] = data[view.row_map[rows[i]]];
        }
    } else {
        const std::uint16_t* data = view.u16();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i] >= n) row_out_of_bounds(rows[i], n);
            out[i] = data[view.row_map[rows[i]]];
        }
    }
}

void RowSubsetView::gather_targets(std::span<const std::size_t> rows, double* out) const {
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
        for (std::size_t i = 0; i < len; ++i) mapped[i] = inner_row(rows[start + i]);
        inner_.gather_feature_values(feature, std::span<const std::size_t>(mapped, len), out + start);
    }
}

}  // namespace wendlemoor
