#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "data/canary.hpp"
#include "data/table.hpp"
#include "support/errors.hpp"
#include "support/panic.hpp"

namespace wendlemoor {

namespace {

constexpr std::uint64_t POSITIVE_ZERO_BITS = 0;
constexpr std::uint64_t ONE_BITS = 0x3FF0000000000000ULL;

inline bool is_binary_bits(double v) {
    std::uint64_t b = std::bit_cast<std::uint64_t>(v);
    return b == POSITIVE_ZERO_BITS || b == ONE_BITS;
}

// Rough bookkeeping per binned column: the column handle, its source, the array header and
// the shared control block.
constexpr std::size_t COLUMN_OVERHEAD = sizeof(BinnedColumn) + sizeof(FeatureSource) + 64;

std::size_t physical_memory_bytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::size_t>::max();
    unsigned __int128 total = static_cast<unsigned __int128>(pages) * page_size;
    return total > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                           : static_cast<std::size_t>(total);
}

// The binned-column count n_features * (1 + canaries), or TooLarge when it cannot be
// represented; a table without features has no columns, whatever the canary rounds.
std::expected<std::size_t, DataError> column_count(std::size_t n_rows, std::size_t n_features,
                                                   std::size_t canaries) {
    if (n_features == 0) return 0;
    std::size_t rounds;
    std::size_t columns;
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
    unsigned __int128 need = static_cast<unsigned __int128>(n_columns) *
                                 (COLUMN_OVERHEAD + static_cast<unsigned __int128>(cell_bytes_per_column)) +
                             extra;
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
    try {
        return build();
    } catch (const std::bad_alloc&) {
        std::size_t columns = column_count(n_rows, n_features, canaries).value_or(0);
        return std::unexpected(DataError::out_of_memory(n_rows, columns));
    } catch (const std::length_error&) {
        return std::unexpected(DataError::too_large(n_rows, n_features, canaries));
    }
}

std::vector<FeatureSource> column_sources(std::size_t n_features, std::size_t canaries,
                                          std::size_t n_columns) {
    std::vector<FeatureSource> sources;
    sources.reserve(n_columns);
    for (std::size_t f = 0; f < n_features; ++f) sources.push_back(FeatureSource::real(f));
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
                                                  BinsSetting bins) {
    WENDLEMOOR_TRY(n_columns, column_count(n_rows, n_features, canaries));
    std::size_t nnz = 0;
    for (const auto& l : lists) nnz += l.size();
    unsigned __int128 canary_bytes =
        n_features == 0 ? 0
                        : static_cast<unsigned __int128>(canaries) * nnz * sizeof(std::size_t);
    unsigned __int128 extra = canary_bytes + (canaries > 0 && n_features > 0 ? n_rows : 0);
    if (extra > std::numeric_limits<std::size_t>::max()) {
        return std::unexpected(DataError::too_large(n_rows, n_features, canaries));
    }
    if (auto e = check_memory(n_rows, n_features, canaries, *n_columns, 0,
                              static_cast<std::size_t>(extra))) {
        return std::unexpected(*e);
    }
    return guarded(n_rows, n_features, canaries, [&]() -> std::expected<Table, DataError> {
        SparseColumns columns;
        columns.feature_values.reserve(n_features);
        columns.binned_columns.reserve(*n_columns);
        for (auto& l : lists) {
            RowList shared = std::make_shared<const std::vector<std::size_t>>(std::move(l));
            columns.feature_values.push_back(shared);
            columns.binned_columns.push_back(shared);
        }
        if (n_features > 0) {
            std::vector<std::uint8_t> mask;
            for (std::size_t r = 0; r < canaries; ++r) {
                for (std::size_t f = 0; f < n_features; ++f) {
                    columns.binned_columns.push_back(std::make_shared<const std::vector<std::size_t>>(
                        make_sparse_canary_with(*columns.feature_values[f], n_rows, r, f, mask)));
                }
            }
        }
        auto sources = column_sources(n_features, canaries, *n_columns);
        auto targets = std::make_shared<const std::vector<double>>(std::move(y));
        return Table(bins, std::move(columns), std::move(sources), std::move(targets), n_rows,
                     n_features, canaries);
    });
}

bool all_binary(const std::vector<std::vector<double>>& columns) {
    for (const auto& c : columns) {
        if (!is_binary_values(c)) return false;
    }
    return true;
}

std::vector<std::vector<std::size_t>> rows_holding_one(
    const std::vector<std::vector<double>>& columns) {
    std::vector<std::vector<std::size_t>> lists(columns.size());
    for (std::size_t f = 0; f < columns.size(); ++f) {
        const auto& c = columns[f];
        for (std::size_t r = 0; r < c.size(); ++r) {
            if (std::bit_cast<std::uint64_t>(c[r]) == ONE_BITS) lists[f].push_back(r);
        }
    }
    return lists;
}

// The dense table from columns, with the capacity checks.
std::expected<Table, DataError> dense_table(std::vector<std::vector<double>> columns,
                                            std::vector<double> y, std::size_t n_rows,
                                            std::size_t n_features, std::size_t canaries,
                                            BinsSetting bins) {
    WENDLEMOOR_TRY(n_columns, column_count(n_rows, n_features, canaries));
    if (auto e = check_memory(n_rows, n_features, canaries, *n_columns, n_rows, 0)) {
        return std::unexpected(*e);
    }
    return guarded(n_rows, n_features, canaries, [&]() -> std::expected<Table, DataError> {
        DenseColumns out;
        out.feature_values.reserve(n_features);
        out.binned_columns.reserve(*n_columns);
        for (std::size_t f = 0; f < n_features; ++f) {
            std::vector<double>& values = columns[f];
            expect(values.size() == n_rows, "feature column length differs from the row count");
            if (is_binary_values(values)) {
                auto bytes = std::make_shared<std::vector<std::uint8_t>>(n_rows);
                for (std::size_t r = 0; r < n_rows; ++r) {
                    (*bytes)[r] = std::bit_cast<std::uint64_t>(values[r]) == ONE_BITS;
                }
                std::shared_ptr<const std::vector<std::uint8_t>> shared = std::move(bytes);
                out.feature_values.push_back(FeatureValues::boolean(shared));
                out.binned_columns.push_back(BinnedColumn::boolean(shared));
            } else {
                out.binned_columns.push_back(bin_feature_column(values, bins));
                out.feature_values.push_back(FeatureValues::float64(
                    std::make_shared<const std::vector<double>>(std::move(values))));
            }
            std::vector<double>().swap(values);
        }
        if (n_features > 0) {
            for (std::size_t r = 0; r < canaries; ++r) {
                for (std::size_t f = 0; f < n_features; ++f) {
                    out.binned_columns.push_back(make_dense_canary(out.binned_columns[f], r, f));
                }
            }
        }
        auto sources = column_sources(n_features, canaries, *n_columns);
        auto targets = std::make_shared<const std::vector<double>>(std::move(y));
        return Table(bins, std::move(out), std::move(sources), std::move(targets), n_rows,
                     n_features, canaries);
    });
}

// build_table once the values are columns: sparse when every value is binary.
std::expected<Table, DataError> table_from_columns(std::vector<std::vector<double>> columns,
                                                   std::vector<double> y, std::size_t n_rows,
                                                   std::size_t canaries, BinsSetting bins) {
    std::size_t n_features = columns.size();
    if (all_binary(columns)) {
        std::vector<std::vector<std::size_t>> lists;
        try {
            lists = rows_holding_one(columns);
        } catch (const std::bad_alloc&) {
            return std::unexpected(DataError::out_of_memory(n_rows, n_features));
        }
        std::vector<std::vector<double>>().swap(columns);
        return sparse_from_lists(std::move(lists), std::move(y), n_rows, n_features, canaries,
                                 bins);
    }
    return dense_table(std::move(columns), std::move(y), n_rows, n_features, canaries, bins);
}

// Calls visit(row, feature, value) for every cell, in an order that follows memory (tiles of
// features over all rows when rows are contiguous-ish, whole columns otherwise); for any one
// feature, rows come in ascending order. Stops early when visit returns false.
template <class Visit>
bool visit_cells(const MatrixRef& x, Visit&& visit) {
    auto magnitude = [](std::ptrdiff_t s) { return s < 0 ? -s : s; };
    if (magnitude(x.feature_stride) <= magnitude(x.row_stride)) {
        constexpr std::size_t TILE = 64;
        for (std::size_t f0 = 0; f0 < x.n_features; f0 += TILE) {
            std::size_t f1 = std::min(x.n_features, f0 + TILE);
            for (std::size_t r = 0; r < x.n_rows; ++r) {
                for (std::size_t f = f0; f < f1; ++f) {
                    if (!visit(r, f, x.at(r, f))) return false;
                }
            }
        }
        return true;
    }
    for (std::size_t f = 0; f < x.n_features; ++f) {
        for (std::size_t r = 0; r < x.n_rows; ++r) {
            if (!visit(r, f, x.at(r, f))) return false;
        }
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool is_binary_values(std::span<const double> values) {
    for (double v : values) {
        if (!is_binary_bits(v)) return false;
    }
    return true;
}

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

BinnedColumn bin_feature_column(std::span<const double> values, BinsSetting bins) {
    if (is_binary_values(values)) {
        auto bytes = std::make_shared<std::vector<std::uint8_t>>(values.size());
        for (std::size_t r = 0; r < values.size(); ++r) {
            (*bytes)[r] = std::bit_cast<std::uint64_t>(values[r]) == ONE_BITS;
        }
        return BinnedColumn::boolean(std::move(bytes));
    }
    std::vector<std::uint16_t> bins16 = rank_bins(values, bins);
    std::uint16_t top = 0;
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
                                                       std::vector<double> y) {
    const std::size_t n_rows = rows.size();
    if (n_rows != y.size()) return std::unexpected(DataError::length_mismatch(n_rows, y.size()));
    const std::size_t width = n_rows == 0 ? 0 : rows[0].size();
    for (std::size_t i = 0; i < n_rows; ++i) {
        if (rows[i].size() != width) {
            return std::unexpected(DataError::ragged_row(i, width, rows[i].size()));
        }
    }
    TableColumns out;
    try {
        out.columns.assign(width, std::vector<double>(n_rows));
        for (std::size_t i = 0; i < n_rows; ++i) {
            const double* row = rows[i].data();
            for (std::size_t f = 0; f < width; ++f) out.columns[f][i] = row[f];
            std::vector<double>().swap(rows[i]);  // keeps the peak near one copy of the data
        }
    } catch (const std::bad_alloc&) {
        return std::unexpected(DataError::out_of_memory(n_rows, width));
    }
    out.y = std::move(y);
    out.n_rows = n_rows;
    out.n_features = width;
    return out;
}

std::expected<Table, DataError> build_dense_table(std::vector<std::vector<double>> columns,
                                                  std::vector<double> y, std::size_t n_rows,
                                                  std::size_t n_features, std::size_t canaries,
                                                  BinsSetting bins) {
    expect(columns.size() == n_features, "feature column count differs from n_features");
    expect(y.size() == n_rows, "target count differs from the row count");
    return dense_table(std::move(columns), std::move(y), n_rows, n_features, canaries, bins);
}

std::expected<Table, DataError> build_table(std::vector<std::vector<double>> rows,
                                            std::vector<double> y, std::size_t canaries,
                                            BinsSetting bins) {
    WENDLEMOOR_TRY(columns, rows_to_columns(std::move(rows), std::move(y)));
    std::size_t n_rows = columns->n_rows;
    return table_from_columns(std::move(columns->columns), std::move(columns->y), n_rows,
                              canaries, bins);
}

std::expected<Table, DataError> build_table_from_columns(std::vector<std::vector<double>> columns,
                                                         std::vector<double> y,
                                                         std::size_t n_rows,
                                                         std::size_t canaries, BinsSetting bins) {
    if (y.size() != n_rows) return std::unexpected(DataError::length_mismatch(n_rows, y.size()));
    for (const auto& c : columns) {
        expect(c.size() == n_rows, "feature column length differs from the row count");
    }
    return table_from_columns(std::move(columns), std::move(y), n_rows, canaries, bins);
}

std::expected<Table, DataError> build_table_from_matrix(MatrixRef x, std::span<const double> y,
                                                        std::size_t canaries, BinsSetting bins) {
    const std::size_t n_rows = x.n_rows;
    const std::size_t n_features = x.n_features;
    if (y.size() != n_rows) return std::unexpected(DataError::length_mismatch(n_rows, y.size()));
    std::vector<std::vector<double>> columns;
    std::vector<double> targets;
    try {
        bool binary = visit_cells(x, [](std::size_t, std::size_t, double v) {
            return is_binary_bits(v);
        });
        targets.assign(y.begin(), y.end());
        if (binary) {
            std::vector<std::vector<std::size_t>> lists(n_features);
            visit_cells(x, [&](std::size_t r, std::size_t f, double v) {
                if (std::bit_cast<std::uint64_t>(v) == ONE_BITS) lists[f].push_back(r);
                return true;
            });
            return sparse_from_lists(std::move(lists), std::move(targets), n_rows, n_features,
                                     canaries, bins);
        }
        columns.resize(n_features);
        for (auto& c : columns) c.resize(n_rows);
        visit_cells(x, [&](std::size_t r, std::size_t f, double v) {
            columns[f][r] = v;
            return true;
        });
    } catch (const std::bad_alloc&) {
        return std::unexpected(DataError::out_of_memory(n_rows, n_features));
    } catch (const std::length_error&) {
        return std::unexpected(DataError::too_large(n_rows, n_features, canaries));
    }
    return dense_table(std::move(columns), std::move(targets), n_rows, n_features, canaries, bins);
}

std::expected<std::vector<std::vector<std::size_t>>, DataError> normalize_sparse_columns(
    std::vector<std::vector<std::size_t>> columns, std::size_t n_rows) {
    for (auto& list : columns) {
        if (!std::is_sorted(list.begin(), list.end())) {
            if (list.size() <= 16) {
                for (std::size_t i = 1; i < list.size(); ++i) {
                    std::size_t v = list[i];
                    std::size_t j = i;
                    for (; j > 0 && list[j - 1] > v; --j) list[j] = list[j - 1];
                    list[j] = v;
                }
            } else {
                std::sort(list.begin(), list.end());
            }
        }
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    for (std::size_t f = 0; f < columns.size(); ++f) {
        if (!columns[f].empty() && columns[f].back() >= n_rows) {
            return std::unexpected(DataError::non_binary_sparse_column(f));
        }
    }
    return columns;
}

std::expected<Table, DataError> build_sparse_table(std::size_t n_rows, std::size_t n_features,
                                                   std::vector<std::vector<std::size_t>> columns,
                                                   std::vector<double> y, std::size_t canaries,
                                                   BinsSetting bins) {
    if (y.size() != n_rows) return std::unexpected(DataError::length_mismatch(n_rows, y.size()));
    if (columns.size() != n_features) {
        return std::unexpected(DataError::ragged_row(columns.size(), n_features, columns.size()));
    }
    WENDLEMOOR_TRY(lists, normalize_sparse_columns(std::move(columns), n_rows));
    return sparse_from_lists(std::move(*lists), std::move(y), n_rows, n_features, canaries, bins);
}

std::expected<Table, DataError> build_sparse_from_binary(
    const std::vector<std::vector<double>>& columns, std::vector<double> y, std::size_t n_rows,
    std::size_t n_features, std::size_t canaries, BinsSetting bins) {
    expect(columns.size() == n_features, "feature column count differs from n_features");
    std::vector<std::vector<std::size_t>> lists;
    try {
        lists = rows_holding_one(columns);
    } catch (const std::bad_alloc&) {
        return std::unexpected(DataError::out_of_memory(n_rows, n_features));
    }
    return sparse_from_lists(std::move(lists), std::move(y), n_rows, n_features, canaries, bins);
}

}  // namespace wendlemoor
