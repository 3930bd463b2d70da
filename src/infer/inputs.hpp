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
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "data/table.hpp"
#include "infer/errors.hpp"
#include "model/model.hpp"
#include "support/page_aligned.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

// Rows of 64-bit floats, row-major.
using InferenceRows = std::vector<std::vector<double>>;
// Feature name to column; std::string orders keys byte-wise, so f10 comes before f2.
using NamedColumns = std::map<std::string, std::vector<double>>;

class ThreadPool;

// One feature of an inference table: its values and its bins. A binary feature keeps one
// byte per row (0 or 1) that serves as both the value and the bin column.
//
// Prediction inputs prepared with a plan (prepare_source_input) keep less: no values; a
// numeric feature whose bins all fit in a byte keeps them in `bytes` (`narrow`); a feature
// the model never reads keeps nothing (`skipped`; its checks still ran); and where the plan
// allows, a bin only compares with the model's thresholds as the true bin does. Reading
// what was not kept panics.
struct InferenceColumn {
    bool binary = false;
    std::vector<double> values;         // numeric only; empty when not kept
    // Placed in their pages, as the tree walks read them (support/page_aligned.hpp).
    StaggeredPageVector<std::uint16_t> bins;  // numeric only, unless narrow
    StaggeredPageVector<std::uint8_t> bytes;  // binary: 0/1; narrow numeric: the bins
    bool narrow = false;
    bool skipped = false;
};

class InferenceTable final : public TableAccess {
public:
    InferenceTable() = default;
    InferenceTable(std::vector<InferenceColumn> columns, std::size_t n_rows);
    // Large bin buffers go to the spares (support/spare_buffers.hpp) for the next input.
    ~InferenceTable() override;
    InferenceTable(const InferenceTable&) = default;
    InferenceTable(InferenceTable&&) = default;
    InferenceTable& operator=(const InferenceTable&) = default;
    InferenceTable& operator=(InferenceTable&&) = default;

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
    const InferenceColumn& binned(std::size_t index) const;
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
// feature, ColumnLengthMismatch (name, n_rows, r + 1) for a row index r >= n_rows. The table
// holds one byte per row and feature (binary columns keep no values). A raised `stop` (asked
// before each feature's column of many rows and between stretches of its row list) ends the
// preparation with a table that must never be walked.
std::expected<InferenceTable, InferenceError> prepare_sparse_input(
    std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists, const BinBoundaries& boundaries,
    const StopSignal* stop = nullptr);

// A data-layer table given for prediction: the raw values of its first F features are binned
// with the model's boundaries and checked like rows (the binary check for the model's binary
// features); features past F are ignored, fewer than F give FeatureCountMismatch. The table's
// own bins are not read. For the training table itself the bins come out the same as the
// table's own.
std::expected<InferenceTable, InferenceError> prepare_table_input(const TableAccess& table,
                                                                  const BinBoundaries& boundaries);

// ---------------------------------------------------------------------------------------------
// Prediction inputs read in place

// Element types a source column may hold; each is read as the 64-bit float it converts to
// (bool as 0.0 / 1.0, integers to the nearest float, float32 widened exactly).
enum class SourceElement : std::uint8_t { Float64, Bool, Int64, Int32, Float32 };

// One element at p (any alignment) as the 64-bit float it converts to.
template <SourceElement E>
double load_source_element(const char* p) {
    if constexpr (E == SourceElement::Float64) {
        double v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else if constexpr (E == SourceElement::Bool) {
        return *p != 0 ? 1.0 : 0.0;
    } else if constexpr (E == SourceElement::Int64) {
        std::int64_t v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<double>(v);
    } else if constexpr (E == SourceElement::Float32) {
        float v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<double>(v);
    } else {
        std::int32_t v;
        std::memcpy(&v, p, sizeof v);
        return static_cast<double>(v);
    }
}

// Columns of equal length read in place, at any alignment: element r of column c lies at
// columns[c] + r * strides[c] bytes. The caller keeps the memory alive and unchanged.
struct ColumnSources {
    SourceElement element = SourceElement::Float64;
    std::size_t n_rows = 0;
    std::vector<const char*> columns;
    std::vector<std::ptrdiff_t> strides;

    // A matrix whose element (r, c) lies at data + r * row_stride + c * col_stride bytes.
    static ColumnSources matrix(const char* data, std::size_t n_rows, std::size_t n_cols,
                                std::ptrdiff_t row_stride, std::ptrdiff_t col_stride,
                                SourceElement element);
    // Vectors of doubles, each n_rows long.
    static ColumnSources of(const std::vector<std::vector<double>>& columns, std::size_t n_rows);
};

// How a prediction prepares its input, from what its model's tests read (neither changes a
// result or an error):
//   used        one flag per feature, whether any test reads it (empty: all are read);
//   thresholds  per feature, when every test of it compares the bin with a threshold
//               (bin <= t, or its negation): those thresholds. The input may then give any
//               bin that compares with each of them as the true bin does, found by a search
//               over these thresholds alone. None (or an empty list) when a test needs the
//               exact bin (a multiway branch);
//   pool        the pool the work may be spread over (null: the calling thread); inputs of
//               fewer than PARALLEL_MIN_ROWS rows never go to it;
//   stop        the call's stop, asked between stretches of a few thousand rows (null: none),
//               also while a large input's columns are allocated, transposed or read out of a
//               `Table`. Binning a large input takes a CPU tens of milliseconds, many times that
//               on a CPU shared with other callers. A stopped preparation leaves rows unbinned
//               (or answers an empty table): its table must never be walked.
// Below this many rows no prediction work, binning included, goes to a pool: a small call
// answers sooner on its own thread than after handing work to others.
inline constexpr std::size_t PARALLEL_MIN_ROWS = 256;

struct PreparePlan {
    std::vector<bool> used;
    std::vector<std::optional<std::vector<std::uint16_t>>> thresholds;
    const ThreadPool* pool = nullptr;
    const StopSignal* stop = nullptr;
};

// Gathers a plan from the tests of a model or runtime.
class FeatureReads {
public:
    explicit FeatureReads(std::size_t n_features);
    // A test of `bin <= threshold` (or its negation) on the feature.
    void threshold_test(std::uint64_t feature, std::uint16_t threshold);
    // A test that needs the feature's exact bin.
    void exact_test(std::uint64_t feature);
    // Features beyond n_features are left out (a test of one stops the walk anyway). A raised
    // `stop` (asked between features) leaves the plan incomplete: it must not be used.
    PreparePlan plan(const StopSignal* stop = nullptr) const;

private:
    std::vector<bool> used_;
    std::vector<bool> exact_;
    std::vector<std::vector<std::uint16_t>> thresholds_;
};

// The plan of a trained model's tests (no pool). `stop` is asked between an ensemble's members
// and between features (4,000 deep trees take a CPU 50-90 ms to scan): once raised, the plan is
// incomplete and must not be used.
PreparePlan model_prepare_plan(const TrainedModel& model, const StopSignal* stop = nullptr);

// prepare_column_input without copies: RaggedRows at row 0 for a width other than F (with
// rows), then per feature in order the binary check of a binary feature (the first bad row
// of the first bad feature decides). Only used features are binned (as the plan allows), and
// no values are kept.
std::expected<InferenceTable, InferenceError> prepare_source_input(const ColumnSources& sources,
                                                                   const BinBoundaries& boundaries,
                                                                   const PreparePlan& plan);

// The same answers as prepare_row_input, prepare_named_input and prepare_table_input, kept as
// prepare_source_input keeps its table.
std::expected<InferenceTable, InferenceError> prepare_row_input(const InferenceRows& rows,
                                                                const BinBoundaries& boundaries,
                                                                const PreparePlan& plan);
std::expected<InferenceTable, InferenceError> prepare_named_input(NamedColumns columns,
                                                                  const BinBoundaries& boundaries,
                                                                  const PreparePlan& plan);
std::expected<InferenceTable, InferenceError> prepare_table_input(const TableAccess& table,
                                                                  const BinBoundaries& boundaries,
                                                                  const PreparePlan& plan);

}  // namespace wendlemoor
