#pragma once
// Prediction inputs checked against a model's features and binned with the boundaries the
// model stored at training time, giving an `InferenceTable` that predictors read through
// `TableAccess` like any training table.
//
// Binning: the bin of a numeric value v is the bin of the first boundary (in list order)
// whose upper bound is at least v in the IEEE total order, else the bin of the last
// boundary; an empty list gives bin 0. Comparing by the total order (not by `<=`) puts every
// training value back into the bin it had in training, -0.0, +0.0 and NaNs included. A binary
// feature accepts exactly the bit patterns of +0.0 and 1.0.
//
// Every preparation returns the complete table or the first error in check order; it never
// returns part of a table.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/table.hpp"
#include "infer/errors.hpp"
#include "train/model.hpp"

namespace wendlemoor {

// Rows of 64-bit floats, row-major.
using InferenceRows = std::vector<std::vector<double>>;
// Feature name to column; std::string orders keys byte-wise, so f10 comes before f2.
using NamedColumns = std::map<std::string, std::vector<double>>;

// One feature of an inference table: its values and its bins. A binary feature keeps one
// byte per row (0 or 1) that serves as both the value and the bin column.
struct InferenceColumn {
    bool binary = false;
    std::vector<double> values;         // numeric only
    std::vector<std::uint16_t> bins;    // numeric only
    std::vector<std::uint8_t> bytes;    // binary only
};

class InferenceTable final : public TableAccess {
public:
    InferenceTable() = default;
    InferenceTable(std::vector<InferenceColumn> columns, std::size_t n_rows);

    const std::vector<InferenceColumn>& columns() const { return columns_; }

    std::size_t n_rows() const override { return n_rows_; }
    std::size_t n_features() const override { return columns_.size(); }
    std::size_t canaries() const override { return 0; }
    std::size_t max_bins() const override { return MAX_BINS; }
    std::size_t n_columns() const override { return columns_.size(); }
    double feature_value(std::size_t feature, std::size_t row) const override;
    bool is_binary_feature(std::size_t feature) const override;
    std::uint16_t binned_value(std::size_t column, std::size_t row) const override;
    std::optional<bool> binary_value(std::size_t column, std::size_t row) const override;
    FeatureSource column_source(std::size_t column) const override;
    bool is_binary_column(std::size_t column) const override;
    double target_value(std::size_t row) const override;
    bool is_canary(std::size_t column) const override;

    BinsSetting bins_setting() const override { return BinsSetting::automatic(); }
    BinnedColumnView binned_column_view(std::size_t column) const override;
    void gather_binned(std::size_t column, std::span<const std::size_t> rows,
                       std::uint16_t* out) const override;
    void gather_targets(std::span<const std::size_t> rows, double* out) const override;
    void gather_feature_values(std::size_t feature, std::span<const std::size_t> rows,
                               double* out) const override;

private:
    const InferenceColumn& column(std::size_t index) const;
    void check_row(std::size_t row) const;

    std::vector<InferenceColumn> columns_;
    std::size_t n_rows_ = 0;
};

// "f{index}": the name of a feature in every message and lookup.
std::string feature_name(std::size_t index);

// The bin of a numeric value under one feature's boundaries (rule above).
std::uint16_t bin_numeric_value(double value, std::span<const NumericBinBoundary> boundaries);

// The 0/1 check of one value of a binary feature: +0.0 gives false, 1.0 true, anything else
// (-0.0, NaN, 0.5, 2.0) InvalidBinaryValue.
std::expected<bool, InferenceError> binary_input_value(double value, std::size_t feature_index,
                                                       std::size_t row_index);

// The common last step: F columns in feature order (F = boundaries.size()).
// FeatureCountMismatch, then per column in order: ColumnLengthMismatch against column 0's
// length, then the binary check of a binary feature's values.
std::expected<InferenceTable, InferenceError> build_inference_table(
    std::vector<std::vector<double>> columns, const BinBoundaries& boundaries);

// RaggedRows for the first row whose length is not F, then as build_inference_table.
std::expected<InferenceTable, InferenceError> prepare_row_input(const InferenceRows& rows,
                                                                const BinBoundaries& boundaries);

// A rectangular matrix given as its W columns of n_rows values each (a NumPy array read by
// column): the same answer as prepare_row_input of its rows, without building one vector per
// row. Rows of width W != F give RaggedRows at row 0; with no rows, F empty columns.
std::expected<InferenceTable, InferenceError> prepare_column_input(
    std::vector<std::vector<double>> columns, std::size_t n_rows, const BinBoundaries& boundaries);

// Feature names f0 .. f{F-1}: MissingFeature / UnexpectedFeature (only when the key count is
// not F), then ColumnLengthMismatch against the first key's column, then the table checks.
std::expected<InferenceTable, InferenceError> prepare_named_input(NamedColumns columns,
                                                                  const BinBoundaries& boundaries);

// Sparse 0/1 input: per feature the rows holding 1 (any order, repeats allowed).
// FeatureCountMismatch; then per feature: InvalidBinaryValue (feature, 0, 1.0) for a numeric
// feature, ColumnLengthMismatch (name, n_rows, r + 1) for a row index r >= n_rows.
std::expected<InferenceTable, InferenceError> prepare_sparse_input(
    std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists, const BinBoundaries& boundaries);

// A data-layer table given for prediction: its raw values are binned with the model's
// boundaries and checked like rows (FeatureCountMismatch when its feature count is not F, the
// binary check for the model's binary features); the table's own bins are not read. For the
// training table itself the bins come out the same as the table's own.
std::expected<InferenceTable, InferenceError> prepare_table_input(const TableAccess& table,
                                                                  const BinBoundaries& boundaries);

// The bin boundaries of any trained model (a forest's and a boosted model's own list).
const BinBoundaries& model_bin_boundaries(const TrainedModel& model);

}  // namespace wendlemoor
