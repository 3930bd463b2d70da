#include "infer/inputs.hpp"

#include <algorithm>
#include <bit>
#include <string_view>
#include <utility>

#include "support/panic.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {

namespace {

constexpr std::uint64_t POSITIVE_ZERO_BITS = 0x0000000000000000ULL;
constexpr std::uint64_t ONE_BITS = 0x3FF0000000000000ULL;

// A key naming a feature below n_features: "f", an optional "+", one or more digits whose
// value fits in 64 bits. Leading zeros are allowed ("f01" names feature 1).
bool is_valid_feature_key(std::string_view key, std::size_t n_features) {
    if (key.empty() || key.front() != 'f') return false;
    key.remove_prefix(1);
    if (!key.empty() && key.front() == '+') key.remove_prefix(1);
    if (key.empty()) return false;
    std::uint64_t value = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return false;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    return value < n_features;
}

// Checks and bins one feature's values; the length has been checked by the caller.
std::expected<InferenceColumn, InferenceError> build_column(
    std::size_t feature, std::vector<double>&& values,
    const std::optional<std::vector<NumericBinBoundary>>& boundaries) {
    InferenceColumn column;
    if (!boundaries) {
        column.binary = true;
        column.bytes.resize(values.size());
        for (std::size_t row = 0; row < values.size(); ++row) {
            std::uint64_t bits = std::bit_cast<std::uint64_t>(values[row]);
            if (bits == ONE_BITS) {
                column.bytes[row] = 1;
            } else if (bits == POSITIVE_ZERO_BITS) {
                column.bytes[row] = 0;
            } else {
                return std::unexpected(
                    InferenceError{InferenceError::InvalidBinaryValue{feature, row, values[row]}});
            }
        }
        return column;
    }
    const std::vector<NumericBinBoundary>& list = *boundaries;
    column.bins.resize(values.size());
    if (!list.empty()) {
        // Keys once per feature, so the scan per value compares plain integers.
        std::vector<std::uint64_t> keys(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            keys[i] = total_order_key(list[i].upper_bound);
        }
        const std::uint16_t last_bin = list.back().bin;
        // Trained boundaries ascend, and then the first bound at or above a value is found by
        // binary search with the same answer as the scan; an imported list that does not
        // ascend keeps the scan in list order.
        if (std::is_sorted(keys.begin(), keys.end())) {
            // Branch-free lower bound: random inputs would mispredict every step of a
            // branching search.
            const std::uint64_t* first = keys.data();
            const std::size_t n = keys.size();
            for (std::size_t row = 0; row < values.size(); ++row) {
                const std::uint64_t key = total_order_key(values[row]);
                const std::uint64_t* base = first;
                std::size_t len = n;
                while (len > 1) {
                    const std::size_t half = len / 2;
                    base += base[half - 1] < key ? half : 0;
                    len -= half;
                }
                const std::size_t index =
                    static_cast<std::size_t>(base - first) + (*base < key ? 1 : 0);
                column.bins[row] = index == n ? last_bin : list[index].bin;
            }
        } else {
            for (std::size_t row = 0; row < values.size(); ++row) {
                const std::uint64_t key = total_order_key(values[row]);
                std::uint16_t bin = last_bin;
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    if (keys[i] >= key) {
                        bin = list[i].bin;
                        break;
                    }
                }
                column.bins[row] = bin;
            }
        }
    }
    column.values = std::move(values);
    return column;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// InferenceTable

InferenceTable::InferenceTable(std::vector<InferenceColumn> columns, std::size_t n_rows)
    : columns_(std::move(columns)), n_rows_(n_rows) {
    for (const InferenceColumn& c : columns_) {
        const bool sized = c.binary ? c.bytes.size() == n_rows
                                    : (c.values.size() == n_rows && c.bins.size() == n_rows);
        expect(sized, "inference column holds n_rows entries");
    }
}

const InferenceColumn& InferenceTable::column(std::size_t index) const {
    if (index >= columns_.size()) {
        panic("index out of bounds: the len is " + std::to_string(columns_.size()) +
              " but the index is " + std::to_string(index));
    }
    return columns_[index];
}

void InferenceTable::check_row(std::size_t row) const {
    if (row >= n_rows_) {
        panic("index out of bounds: the len is " + std::to_string(n_rows_) + " but the index is " +
              std::to_string(row));
    }
}

double InferenceTable::feature_value(std::size_t feature, std::size_t row) const {
    const InferenceColumn& c = column(feature);
    check_row(row);
    return c.binary ? (c.bytes[row] ? 1.0 : 0.0) : c.values[row];
}

bool InferenceTable::is_binary_feature(std::size_t feature) const { return column(feature).binary; }

std::uint16_t InferenceTable::binned_value(std::size_t column_index, std::size_t row) const {
    const InferenceColumn& c = column(column_index);
    check_row(row);
    return c.binary ? c.bytes[row] : c.bins[row];
}

std::optional<bool> InferenceTable::binary_value(std::size_t column_index, std::size_t row) const {
    const InferenceColumn& c = column(column_index);
    check_row(row);
    if (!c.binary) return std::nullopt;
    return c.bytes[row] != 0;
}

FeatureSource InferenceTable::column_source(std::size_t column_index) const {
    return FeatureSource::real(column_index);
}

bool InferenceTable::is_binary_column(std::size_t column_index) const {
    return column(column_index).binary;
}

double InferenceTable::target_value(std::size_t row) const {
    check_row(row);
    return 0.0;
}

bool InferenceTable::is_canary(std::size_t) const { return false; }

BinnedColumnView InferenceTable::binned_column_view(std::size_t column_index) const {
    const InferenceColumn& c = column(column_index);
    BinnedColumnView view;
    view.n_rows = n_rows_;
    if (c.binary) {
        view.storage = BinStorage::U8;
        view.binary = true;
        view.data = c.bytes.data();
    } else {
        view.storage = BinStorage::U16;
        view.data = c.bins.data();
    }
    return view;
}

void InferenceTable::gather_binned(std::size_t column_index, std::span<const std::size_t> rows,
                                   std::uint16_t* out) const {
    const InferenceColumn& c = column(column_index);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        check_row(rows[i]);
        out[i] = c.binary ? c.bytes[rows[i]] : c.bins[rows[i]];
    }
}

void InferenceTable::gather_targets(std::span<const std::size_t> rows, double* out) const {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        check_row(rows[i]);
        out[i] = 0.0;
    }
}

void InferenceTable::gather_feature_values(std::size_t feature, std::span<const std::size_t> rows,
                                           double* out) const {
    const InferenceColumn& c = column(feature);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        check_row(rows[i]);
        out[i] = c.binary ? (c.bytes[rows[i]] ? 1.0 : 0.0) : c.values[rows[i]];
    }
}

// ---------------------------------------------------------------------------------------------
// Binning and checks

std::string feature_name(std::size_t index) { return "f" + std::to_string(index); }

std::uint16_t bin_numeric_value(double value, std::span<const NumericBinBoundary> boundaries) {
    if (boundaries.empty()) return 0;
    const std::uint64_t key = total_order_key(value);
    for (const NumericBinBoundary& b : boundaries) {
        if (total_order_key(b.upper_bound) >= key) return b.bin;
    }
    return boundaries.back().bin;
}

std::expected<bool, InferenceError> binary_input_value(double value, std::size_t feature_index,
                                                       std::size_t row_index) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    if (bits == ONE_BITS) return true;
    if (bits == POSITIVE_ZERO_BITS) return false;
    return std::unexpected(
        InferenceError{InferenceError::InvalidBinaryValue{feature_index, row_index, value}});
}

std::expected<InferenceTable, InferenceError> build_inference_table(
    std::vector<std::vector<double>> columns, const BinBoundaries& boundaries) {
    const std::size_t f = boundaries.size();
    if (columns.size() != f) {
        return std::unexpected(InferenceError{InferenceError::FeatureCountMismatch{f, columns.size()}});
    }
    const std::size_t n_rows = f == 0 ? 0 : columns[0].size();
    std::vector<InferenceColumn> built;
    built.reserve(f);
    for (std::size_t i = 0; i < f; ++i) {
        if (columns[i].size() != n_rows) {
            return std::unexpected(InferenceError{
                InferenceError::ColumnLengthMismatch{feature_name(i), n_rows, columns[i].size()}});
        }
        auto column = build_column(i, std::move(columns[i]), boundaries[i]);
        if (!column) return std::unexpected(std::move(column.error()));
        built.push_back(std::move(*column));
    }
    return InferenceTable(std::move(built), n_rows);
}

std::expected<InferenceTable, InferenceError> prepare_row_input(const InferenceRows& rows,
                                                                const BinBoundaries& boundaries) {
    const std::size_t f = boundaries.size();
    for (std::size_t r = 0; r < rows.size(); ++r) {
        if (rows[r].size() != f) {
            return std::unexpected(InferenceError{InferenceError::RaggedRows{r, f, rows[r].size()}});
        }
    }
    std::vector<std::vector<double>> columns(f);
    for (std::size_t j = 0; j < f; ++j) {
        columns[j].resize(rows.size());
        for (std::size_t r = 0; r < rows.size(); ++r) columns[j][r] = rows[r][j];
    }
    return build_inference_table(std::move(columns), boundaries);
}

std::expected<InferenceTable, InferenceError> prepare_column_input(
    std::vector<std::vector<double>> columns, std::size_t n_rows, const BinBoundaries& boundaries) {
    const std::size_t f = boundaries.size();
    if (n_rows == 0) return build_inference_table(std::vector<std::vector<double>>(f), boundaries);
    if (columns.size() != f) {
        return std::unexpected(InferenceError{InferenceError::RaggedRows{0, f, columns.size()}});
    }
    for (const auto& column : columns) expect(column.size() == n_rows, "matrix columns hold n_rows values");
    return build_inference_table(std::move(columns), boundaries);
}

std::expected<InferenceTable, InferenceError> prepare_named_input(NamedColumns named,
                                                                  const BinBoundaries& boundaries) {
    const std::size_t f = boundaries.size();
    if (named.size() != f) {
        for (std::size_t i = 0; i < f; ++i) {
            std::string name = feature_name(i);
            if (!named.contains(name)) {
                return std::unexpected(InferenceError{InferenceError::MissingFeature{std::move(name)}});
            }
        }
        for (const auto& [key, column] : named) {
            if (!is_valid_feature_key(key, f)) {
                return std::unexpected(InferenceError{InferenceError::UnexpectedFeature{key}});
            }
        }
    }
    const std::size_t expected_length = named.empty() ? 0 : named.begin()->second.size();
    std::vector<std::vector<double>> columns;
    columns.reserve(f);
    for (std::size_t i = 0; i < f; ++i) {
        std::string name = feature_name(i);
        auto it = named.find(name);
        if (it == named.end()) {
            return std::unexpected(InferenceError{InferenceError::MissingFeature{std::move(name)}});
        }
        if (it->second.size() != expected_length) {
            return std::unexpected(InferenceError{InferenceError::ColumnLengthMismatch{
                std::move(name), expected_length, it->second.size()}});
        }
        // The input is consumed, so the column moves instead of being copied.
        columns.push_back(std::move(it->second));
    }
    return build_inference_table(std::move(columns), boundaries);
}

std::expected<InferenceTable, InferenceError> prepare_sparse_input(
    std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists, const BinBoundaries& boundaries) {
    const std::size_t f = boundaries.size();
    if (n_features != f) {
        return std::unexpected(InferenceError{InferenceError::FeatureCountMismatch{f, n_features}});
    }
    if (row_lists.size() > n_features) unreachable("validated feature count");
    std::vector<std::vector<double>> columns(f);
    for (std::size_t i = 0; i < f; ++i) {
        if (boundaries[i]) {
            return std::unexpected(
                InferenceError{InferenceError::InvalidBinaryValue{i, 0, 1.0}});
        }
        std::vector<double>& column = columns[i];
        column.assign(n_rows, 0.0);
        if (i < row_lists.size()) {
            for (std::size_t r : row_lists[i]) {
                if (r >= n_rows) {
                    return std::unexpected(InferenceError{
                        InferenceError::ColumnLengthMismatch{feature_name(i), n_rows, r + 1}});
                }
                column[r] = 1.0;
            }
        }
    }
    return build_inference_table(std::move(columns), boundaries);
}

std::expected<InferenceTable, InferenceError> prepare_table_input(const TableAccess& table,
                                                                  const BinBoundaries& boundaries) {
    const std::size_t f = boundaries.size();
    if (table.n_features() != f) {
        return std::unexpected(
            InferenceError{InferenceError::FeatureCountMismatch{f, table.n_features()}});
    }
    const std::size_t n_rows = table.n_rows();
    std::vector<InferenceColumn> built;
    built.reserve(f);
    for (std::size_t i = 0; i < f; ++i) {
        std::vector<double> values(n_rows);
        table.read_feature_column(i, values.data());
        auto column = build_column(i, std::move(values), boundaries[i]);
        if (!column) return std::unexpected(std::move(column.error()));
        built.push_back(std::move(*column));
    }
    return InferenceTable(std::move(built), n_rows);
}

const BinBoundaries& model_bin_boundaries(const TrainedModel& model) {
    return std::visit([](const auto& m) -> const BinBoundaries& { return m.bin_boundaries; },
                      model.as_variant());
}

}  // namespace wendlemoor
