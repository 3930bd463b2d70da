#pragma once
// The compact column matrix the batch path reads.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "infer/predict.hpp"

namespace wendlemoor {

class TableAccess;
class InferenceTable;

// The bins of one feature for every row, one byte per bin whenever all of them fit.
struct CompactColumn {
    struct U8 {
        std::vector<std::uint8_t> bins;
        bool operator==(const U8&) const = default;
    };
    struct U16 {
        std::vector<std::uint16_t> bins;
        bool operator==(const U16&) const = default;
    };
    using Variant = std::variant<U8, U16>;
    Variant value;

    bool is_u8() const { return std::holds_alternative<U8>(value); }
    std::size_t size() const;
    std::uint16_t at(std::size_t row) const;
    bool operator==(const CompactColumn&) const = default;
};

// One column per model feature, in feature order; each holds n_rows bins.
struct ColumnMatrix {
    std::vector<CompactColumn> columns;
    std::size_t n_rows = 0;
};

// A 16-bit bin list as U8 (low bytes) when every value is at most 255, else a U16 copy.
CompactColumn narrow_bins_to_u8(std::span<const std::uint16_t> bins);

// Copies the bins of features 0 .. n_features - 1 (canary columns are left out). Reads each
// column through its direct storage when the table has one, so the copy costs no virtual call
// per cell; a binary column becomes U8 bytes 0 and 1.
ColumnMatrix pack_binned_columns(const TableAccess& table);
// The same for a prepared input, straight from its bin and byte columns.
ColumnMatrix pack_inference_table_columns(const InferenceTable& table);

// ProbabilityRows (row-major class probabilities) comes from infer/predict.hpp.

}  // namespace wendlemoor
