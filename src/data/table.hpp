#pragma once
// The prepared training set (`Table`), its read interface (`TableAccess`), table building and
// `DataError`. Include this one header; it pulls in binning and canaries.
//
// Reading bins fast (learners, predictors):
//   The 13 virtual operations of TableAccess cost one virtual call per cell. Hot loops should
//   instead, once per column, ask `binned_column_view(column)`:
//     BinnedColumnView v = table.binned_column_view(c);
//     if (v.storage == BinStorage::U8)        // UInt8 bins, or a Boolean column as bytes 0/1
//         bin = v.u8()[v.row_map ? v.row_map[r] : r];
//     else if (v.storage == BinStorage::U16)
//         bin = v.u16()[v.row_map ? v.row_map[r] : r];
//     else /* BinStorage::None */             // no direct storage (sparse table, some views)
//         fall back to gather_binned / binned_value.
//   `v.at(r)` does that dispatch for one row (not for the innermost loop of a big column).
//   Or let the table do it: `gather_binned(c, rows, out)` writes the bins of `rows` (any order,
//   repeats allowed) into out[0 .. rows.size()); `gather_targets(rows, out)` likewise for targets;
//   `target_data()` is the target array itself when the implementation has one (else nullptr).
//   A Boolean binned column is stored as one byte per row holding 0 or 1, so its view is U8 with
//   `binary` set; `binary_value` of such a column is `bin != 0`.
//   Views (NoCanaryView, RowSubsetView, InferenceTable) override the fast operations; a
//   RowSubsetView returns the inner view with `row_map` set to its row list (composing row maps
//   when the inner view already has one is the view's job: it then answers None).
//
// Errors: builders return std::expected<Table, DataError>. Besides the four data errors, two
// capacity variants exist so that nothing aborts the process on absurd inputs:
//   TooLarge    sizes whose product overflows a machine word, or that cannot be addressed;
//   OutOfMemory the table would need more memory than the machine has, or an allocation failed
//               (std::bad_alloc is caught inside the builders and never escapes).
// `DataError::is_memory_error()` is true for both: the Python layer raises MemoryError for them
// and ValueError (with message()) for the other four. A build handed a StopSignal that is
// raised answers Interrupted (see "Building tables" below); the Python layer then raises the
// signal handler's pending exception.
//
// Tables are immutable; copying a Table is cheap (arrays are shared by reference count, lists of
// column handles are copied) and observably deep. Any number of threads may read one table.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "data/binning.hpp"
#include "data/errors.hpp"

namespace wendlemoor {

class ThreadPool;

// ---------------------------------------------------------------------------------------------
// Column sources

struct FeatureSource {
    enum class Kind : std::uint8_t { Real, Canary };
    Kind kind = Kind::Real;
    std::size_t feature = 0;
    std::size_t round = 0;  // 0 for a real column

    static FeatureSource real(std::size_t feature) { return {Kind::Real, feature, 0}; }
    static FeatureSource canary(std::size_t feature, std::size_t round) {
        return {Kind::Canary, feature, round};
    }
    bool is_canary() const { return kind == Kind::Canary; }
    friend bool operator==(const FeatureSource&, const FeatureSource&) = default;
};

// ---------------------------------------------------------------------------------------------
// Fast column access

enum class BinStorage : std::uint8_t {
    None,  // no direct storage: use gather_binned or binned_value
    U8,    // const std::uint8_t* (UInt8 bins, or a Boolean column as bytes 0/1)
    U16,   // const std::uint16_t*
};

struct BinnedColumnView {
    BinStorage storage = BinStorage::None;
    bool binary = false;                  // the column is a Boolean column (bytes 0/1)
    const void* data = nullptr;           // indexed by stored row
    const std::size_t* row_map = nullptr; // nullable: row r reads data[row_map[r]]
    std::size_t n_rows = 0;               // rows of the view (length of row_map when set)

    bool available() const { return storage != BinStorage::None; }
    const std::uint8_t* u8() const { return static_cast<const std::uint8_t*>(data); }
    const std::uint16_t* u16() const { return static_cast<const std::uint16_t*>(data); }
    // Unchecked read of row r; only when available().
    std::uint16_t at(std::size_t r) const {
        std::size_t i = row_map ? row_map[r] : r;
        return storage == BinStorage::U8 ? u8()[i] : u16()[i];
    }
};

// ---------------------------------------------------------------------------------------------
// The read interface

class TableAccess {
public:
    virtual ~TableAccess() = default;

    // The 13 operations, in dispatch order. Two indices: column (or feature) first, then row.
    virtual std::size_t n_rows() const = 0;
    virtual std::size_t n_features() const = 0;
    virtual std::size_t canaries() const = 0;
    virtual std::size_t max_bins() const = 0;
    virtual std::size_t n_columns() const = 0;
    virtual double feature_value(std::size_t feature, std::size_t row) const = 0;
    virtual bool is_binary_feature(std::size_t feature) const = 0;
    virtual std::uint16_t binned_value(std::size_t column, std::size_t row) const = 0;
    virtual std::optional<bool> binary_value(std::size_t column, std::size_t row) const = 0;
    virtual FeatureSource column_source(std::size_t column) const = 0;
    virtual bool is_binary_column(std::size_t column) const = 0;
    virtual double target_value(std::size_t row) const = 0;
    virtual bool is_canary(std::size_t column) const = 0;

    // --- Beyond the 13: fast paths and facts that views must forward. ---

    // The setting the table's numeric columns were binned with (the bin-boundary builder needs
    // Auto vs Fixed, which max_bins cannot tell). Table answers its own; views must forward to
    // their inner table. The default panics, so a view that forgets shows up at once.
    virtual BinsSetting bins_setting() const;

    // Direct storage of a binned column; default: None.
    virtual BinnedColumnView binned_column_view(std::size_t column) const;

    // out[i] = binned_value(column, rows[i]). Default: through the view when available, else
    // per cell. Panics on an out-of-range column or (dense) row, like binned_value.
    virtual void gather_binned(std::size_t column, std::span<const std::size_t> rows,
                               std::uint16_t* out) const;
    // out[i] = target_value(rows[i]). Default: through target_data() when set, else per cell.
    virtual void gather_targets(std::span<const std::size_t> rows, double* out) const;
    // out[i] = feature_value(feature, rows[i]). Default: per cell (Table overrides).
    virtual void gather_feature_values(std::size_t feature, std::span<const std::size_t> rows,
                                       double* out) const;
    // The n_rows targets in row order, when stored as one array; default nullptr.
    virtual const double* target_data() const;

    // The bins / raw values of rows 0 .. n_rows-1 into out[0 .. n_rows). Defaults go through
    // the view (or gather_binned) and gather_feature_values; a sparse Table fills them from its
    // row lists.
    virtual void read_binned_column(std::size_t column, std::uint16_t* out) const;
    virtual void read_feature_column(std::size_t feature, double* out) const;
};

// ---------------------------------------------------------------------------------------------
// Columns of a table

// A raw value column of a dense table.
class FeatureValues {
public:
    enum class Kind : std::uint8_t { Float64, Boolean };
    static FeatureValues float64(std::shared_ptr<const std::vector<double>> values);
    static FeatureValues boolean(std::shared_ptr<const std::vector<std::uint8_t>> bytes);

    Kind kind() const { return kind_; }
    std::size_t size() const;
    double value(std::size_t row) const;  // Boolean: 1.0 or 0.0; panics beyond size
    // Float64: the values, else empty. Boolean: the bytes 0/1, else empty.
    std::span<const double> float64_values() const;
    std::span<const std::uint8_t> boolean_bytes() const;

private:
    Kind kind_ = Kind::Float64;
    std::shared_ptr<const std::vector<double>> doubles_;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

// A binned column of a dense table.
class BinnedColumn {
public:
    enum class Kind : std::uint8_t { UInt8, UInt16, Boolean };
    static BinnedColumn uint8(std::shared_ptr<const std::vector<std::uint8_t>> bins);
    static BinnedColumn uint16(std::shared_ptr<const std::vector<std::uint16_t>> bins);
    static BinnedColumn boolean(std::shared_ptr<const std::vector<std::uint8_t>> bytes);

    Kind kind() const { return kind_; }
    std::size_t size() const;
    std::uint16_t bin(std::size_t row) const;  // panics beyond size
    // UInt8 and Boolean (bytes 0/1): the bytes, else empty. UInt16: the bins, else empty.
    std::span<const std::uint8_t> u8_values() const;
    std::span<const std::uint16_t> u16_values() const;
    BinnedColumnView view() const;
    friend bool operator==(const BinnedColumn& a, const BinnedColumn& b);  // same kind and values

private:
    Kind kind_ = Kind::UInt8;
    std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
    std::shared_ptr<const std::vector<std::uint16_t>> wide_;
};

// A sparse column: the ascending, distinct rows holding 1.
using RowList = std::shared_ptr<const std::vector<std::size_t>>;

struct DenseColumns {
    std::vector<FeatureValues> feature_values;  // one per real feature
    std::vector<BinnedColumn> binned_columns;   // real columns, then canaries round by round
};
struct SparseColumns {
    std::vector<RowList> feature_values;  // one per real feature
    std::vector<RowList> binned_columns;  // real columns, then canaries round by round
};

// ---------------------------------------------------------------------------------------------
// The table

class Table final : public TableAccess {
public:
    enum class Kind : std::uint8_t { Dense, Sparse };

    Table(BinsSetting bins, DenseColumns columns, std::vector<FeatureSource> sources,
          std::shared_ptr<const std::vector<double>> y, std::size_t n_rows,
          std::size_t n_features, std::size_t canaries);
    Table(BinsSetting bins, SparseColumns columns, std::vector<FeatureSource> sources,
          std::shared_ptr<const std::vector<double>> y, std::size_t n_rows,
          std::size_t n_features, std::size_t canaries);
    Table(const Table&) = default;
    Table(Table&&) noexcept = default;
    Table& operator=(const Table&) = default;
    Table& operator=(Table&&) noexcept = default;

    Kind kind() const { return dense_ ? Kind::Dense : Kind::Sparse; }
    const char* kind_name() const { return dense_ ? "dense" : "sparse"; }  // "dense" / "sparse"
    bool is_dense() const { return dense_ != nullptr; }
    BinsSetting bins() const { return bins_; }
    const std::vector<FeatureSource>& column_sources() const { return *sources_; }
    std::span<const double> y() const { return *y_; }
    const DenseColumns* dense() const { return dense_.get(); }    // nullptr when sparse
    const SparseColumns* sparse() const { return sparse_.get(); } // nullptr when dense
    // A copy that shares no storage with this table; OutOfMemory on allocation failure.
    std::expected<Table, DataError> deep_copy() const;

    std::size_t n_rows() const override { return n_rows_; }
    std::size_t n_features() const override { return n_features_; }
    std::size_t canaries() const override { return canaries_; }
    std::size_t max_bins() const override;
    std::size_t n_columns() const override { return sources_->size(); }
    double feature_value(std::size_t feature, std::size_t row) const override;
    bool is_binary_feature(std::size_t feature) const override;
    std::uint16_t binned_value(std::size_t column, std::size_t row) const override;
    std::optional<bool> binary_value(std::size_t column, std::size_t row) const override;
    FeatureSource column_source(std::size_t column) const override;
    bool is_binary_column(std::size_t column) const override;
    double target_value(std::size_t row) const override;
    bool is_canary(std::size_t column) const override;

    BinsSetting bins_setting() const override { return bins_; }
    BinnedColumnView binned_column_view(std::size_t column) const override;
    void gather_binned(std::size_t column, std::span<const std::size_t> rows,
                       std::uint16_t* out) const override;
    void gather_feature_values(std::size_t feature, std::span<const std::size_t> rows,
                               double* out) const override;
    const double* target_data() const override { return y_->data(); }
    void read_binned_column(std::size_t column, std::uint16_t* out) const override;
    void read_feature_column(std::size_t feature, double* out) const override;

private:
    BinsSetting bins_;
    std::shared_ptr<const DenseColumns> dense_;
    std::shared_ptr<const SparseColumns> sparse_;
    std::shared_ptr<const std::vector<FeatureSource>> sources_;
    std::shared_ptr<const std::vector<double>> y_;
    std::size_t n_rows_ = 0;
    std::size_t n_features_ = 0;
    std::size_t canaries_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Building tables. Every builder returns a Table or a DataError, never throws (a broken caller
// invariant, such as a column of the wrong length, panics).
//
// `pool` (optional) spreads the work over its threads, column by column (binning, canaries,
// copies) or block of rows by block of rows (transposing, binary tests). Every column is
// computed by one task from its own inputs and stored in its own slot, so the table is the same
// for every pool and without one. Without a pool everything runs on the calling thread.
//
// `stop` (optional; its check runs on the thread that made it, which must be the calling
// thread) is asked between stretches of every pass over a column or the input (binning, its
// sorting and ranking, canaries, transposing, the binary tests), so a raised signal ends the
// build within one stretch: the builder then answers DataError::Interrupted and keeps nothing.
// A signal that is never raised changes nothing in the table.

// Rows of equal length (row-major) and their targets. A table whose every value is +0.0 or 1.0
// (also one without rows or without features) becomes sparse, otherwise dense.
// Errors, first wins: LengthMismatch(rows, targets), then RaggedRow of the first short/long row.
std::expected<Table, DataError> build_table(std::vector<std::vector<double>> rows,
                                            std::vector<double> y, std::size_t canaries,
                                            BinsSetting bins,
                                            const ThreadPool* pool = nullptr, const StopSignal* stop = nullptr);

// Same table as build_table would give for the same values, from feature columns: each of the
// columns must hold n_rows values (a broken invariant otherwise); with no rows there are no
// features, whatever the column count. Error: LengthMismatch when y.size() != n_rows.
std::expected<Table, DataError> build_table_from_columns(std::vector<std::vector<double>> columns,
                                                         std::vector<double> y,
                                                         std::size_t n_rows,
                                                         std::size_t canaries, BinsSetting bins,
                                                         const ThreadPool* pool = nullptr,
                                                         const StopSignal* stop = nullptr);

// A strided matrix of doubles, read without copying it first: value (row, feature) is
// data[row * row_stride + feature * feature_stride] (strides in elements, may be any sign).
// A C-ordered NumPy array has row_stride = n_features, feature_stride = 1; Fortran order the
// reverse.
struct MatrixRef {
    const double* data = nullptr;
    std::size_t n_rows = 0;
    std::size_t n_features = 0;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t feature_stride = 1;
    double at(std::size_t row, std::size_t feature) const {
        return data[static_cast<std::ptrdiff_t>(row) * row_stride +
                    static_cast<std::ptrdiff_t>(feature) * feature_stride];
    }
};
// Same table as build_table of the matrix's rows (so no features when there are no rows).
// Error: LengthMismatch when y.size() != x.n_rows.
std::expected<Table, DataError> build_table_from_matrix(MatrixRef x, std::span<const double> y,
                                                        std::size_t canaries, BinsSetting bins,
                                                        const ThreadPool* pool = nullptr,
                                                        const StopSignal* stop = nullptr);

// Sparse 0/1 input as one list of rows holding 1 per feature (any order, repeats allowed).
// Errors, first wins: LengthMismatch(n_rows, y.size()); RaggedRow(columns.size(), n_features,
// columns.size()) when the list count differs from n_features; NonBinarySparseColumn(f) for the
// first feature f (after sorting) holding a row >= n_rows.
std::expected<Table, DataError> build_sparse_table(std::size_t n_rows, std::size_t n_features,
                                                   std::vector<std::vector<std::size_t>> columns,
                                                   std::vector<double> y, std::size_t canaries,
                                                   BinsSetting bins,
                                                   const ThreadPool* pool = nullptr,
                                                   const StopSignal* stop = nullptr);

// ---------------------------------------------------------------------------------------------
// Steps of the builders, exposed for tests and for callers that need one step.

struct TableColumns {
    std::vector<std::vector<double>> columns;  // one per feature, n_rows values each
    std::vector<double> y;
    std::size_t n_rows = 0;
    std::size_t n_features = 0;
};
std::expected<TableColumns, DataError> rows_to_columns(std::vector<std::vector<double>> rows,
                                                       std::vector<double> y,
                                                       const ThreadPool* pool = nullptr,
                                                       const StopSignal* stop = nullptr);

// Bit-exactly +0.0 or 1.0 (not -0.0). A column without values is binary.
bool is_binary_values(std::span<const double> values);

FeatureValues feature_values_column(std::span<const double> values);
BinnedColumn bin_feature_column(std::span<const double> values, BinsSetting bins,
                                const StopSignal* stop = nullptr);
// The same column, a fixed setting sorting in the caller's buffers (data/sort_keys.hpp), kept
// from one column to the next.
struct KeyedRowBuffers;
BinnedColumn bin_feature_column(std::span<const double> values, BinsSetting bins,
                                const StopSignal* stop, KeyedRowBuffers& buffers);

// Dense table from feature columns (n_rows values each) and targets; no binary-table test.
std::expected<Table, DataError> build_dense_table(std::vector<std::vector<double>> columns,
                                                  std::vector<double> y, std::size_t n_rows,
                                                  std::size_t n_features, std::size_t canaries,
                                                  BinsSetting bins,
                                                  const ThreadPool* pool = nullptr,
                                                  const StopSignal* stop = nullptr);

// Sorts each list ascending and drops repeats; NonBinarySparseColumn for the first list holding
// a row >= n_rows.
std::expected<std::vector<std::vector<std::size_t>>, DataError> normalize_sparse_columns(
    std::vector<std::vector<std::size_t>> columns, std::size_t n_rows,
    const ThreadPool* pool = nullptr,
    const StopSignal* stop = nullptr);

// Sparse table from dense columns whose values are all +0.0 or 1.0 (rows holding 1.0 listed).
std::expected<Table, DataError> build_sparse_from_binary(
    const std::vector<std::vector<double>>& columns, std::vector<double> y, std::size_t n_rows,
    std::size_t n_features, std::size_t canaries, BinsSetting bins,
    const ThreadPool* pool = nullptr,
    const StopSignal* stop = nullptr);

// ---------------------------------------------------------------------------------------------
// Canary columns: a shuffled copy of a binned column. Depend only on the data's shape and the
// column, never on a training seed.

// (round << 32) xor feature xor (n_rows << 16) xor 0xA11CE5EED, wrapping 64-bit.
std::uint64_t canary_seed(std::size_t feature, std::size_t round, std::size_t n_rows);
// Same kind and multiset of values as `column`, rows shuffled.
BinnedColumn make_dense_canary(const BinnedColumn& column, std::size_t round, std::size_t feature);
// `rows`: ascending distinct rows < n_rows. The result holds its 1s in the same rows as the
// dense Boolean canary of the same feature would.
std::vector<std::size_t> make_sparse_canary(std::span<const std::size_t> rows, std::size_t n_rows,
                                            std::size_t round, std::size_t feature);

}  // namespace wendlemoor
