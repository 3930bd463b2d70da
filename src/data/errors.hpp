#pragma once
// Errors of building a table (the shape every layer's errors share: support/errors.hpp).
#include <cstddef>
#include <string>
#include <variant>

namespace wendlemoor {

struct DataError {
    struct LengthMismatch {
        std::size_t rows;
        std::size_t values;
        friend bool operator==(const LengthMismatch&, const LengthMismatch&) = default;
    };
    struct RaggedRow {
        std::size_t index;
        std::size_t expected;
        std::size_t found;
        friend bool operator==(const RaggedRow&, const RaggedRow&) = default;
    };
    struct NonBinarySparseColumn {
        std::size_t column;
        friend bool operator==(const NonBinarySparseColumn&, const NonBinarySparseColumn&) = default;
    };
    struct InvalidBins {
        std::size_t value;
        friend bool operator==(const InvalidBins&, const InvalidBins&) = default;
    };
    // Capacity: n_features * (1 + canaries) columns of n_rows rows cannot be represented.
    struct TooLarge {
        std::size_t n_rows;
        std::size_t n_features;
        std::size_t canaries;
        friend bool operator==(const TooLarge&, const TooLarge&) = default;
    };
    // Not enough memory for n_columns binned columns of n_rows rows (or an allocation failed).
    struct OutOfMemory {
        std::size_t n_rows;
        std::size_t n_columns;
        friend bool operator==(const OutOfMemory&, const OutOfMemory&) = default;
    };
    // The caller's StopSignal was raised while the table was being built: nothing was kept.
    struct Interrupted {
        friend bool operator==(const Interrupted&, const Interrupted&) = default;
    };
    using Variant = std::variant<LengthMismatch, RaggedRow, NonBinarySparseColumn, InvalidBins, TooLarge,
                                 OutOfMemory, Interrupted>;
    Variant value;

    // "Mismatched lengths: X has {} rows while y has {} values."
    // "Ragged row at index {}: expected {} columns, found {}."
    // "SparseTable requires binary features, but column {} contains non-binary values."
    // "Invalid bins value {}. Expected 'auto' or an integer between 1 and 128."
    // "Table too large: {} features with {} canary rounds over {} rows cannot be stored."
    // "Not enough memory for a table of {} rows and {} binned columns."
    // "Building the table was interrupted."
    std::string message() const;
    // TooLarge or OutOfMemory: the Python layer raises MemoryError, else ValueError.
    bool is_memory_error() const;

    static DataError length_mismatch(std::size_t rows, std::size_t values) { return {LengthMismatch{rows, values}}; }
    static DataError ragged_row(std::size_t index, std::size_t expected, std::size_t found) {
        return {RaggedRow{index, expected, found}};
    }
    static DataError non_binary_sparse_column(std::size_t column) { return {NonBinarySparseColumn{column}}; }
    static DataError invalid_bins(std::size_t value) { return {InvalidBins{value}}; }
    static DataError too_large(std::size_t n_rows, std::size_t n_features, std::size_t canaries) {
        return {TooLarge{n_rows, n_features, canaries}};
    }
    static DataError out_of_memory(std::size_t n_rows, std::size_t n_columns) {
        return {OutOfMemory{n_rows, n_columns}};
    }
    static DataError interrupted() { return {Interrupted{}}; }
    bool is_interrupted() const { return std::holds_alternative<Interrupted>(value); }
    friend bool operator==(const DataError&, const DataError&) = default;
};

}  // namespace wendlemoor
