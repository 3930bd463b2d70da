#pragma once
// Test helpers shared by the prediction tests: a table view that answers only the per-cell
// operations, so predictions walk row by row, and the bits of doubles, so results compare
// bit for bit (NaN included).
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "data/table.hpp"

namespace wendlemoor::testing_support {

// Forwards the 13 operations to another table; the views and bulk reads are left to TableAccess's
// defaults unless a subclass answers them.
class ForwardingTable : public TableAccess {
public:
    explicit ForwardingTable(const TableAccess& inner) : inner_(inner) {}
    std::size_t n_rows() const override { return inner_.n_rows(); }
    std::size_t n_features() const override { return inner_.n_features(); }
    std::size_t canaries() const override { return inner_.canaries(); }
    std::size_t max_bins() const override { return inner_.max_bins(); }
    std::size_t n_columns() const override { return inner_.n_columns(); }
    double feature_value(std::size_t f, std::size_t r) const override { return inner_.feature_value(f, r); }
    bool is_binary_feature(std::size_t f) const override { return inner_.is_binary_feature(f); }
    std::uint16_t binned_value(std::size_t c, std::size_t r) const override { return inner_.binned_value(c, r); }
    std::optional<bool> binary_value(std::size_t c, std::size_t r) const override { return inner_.binary_value(c, r); }
    FeatureSource column_source(std::size_t c) const override { return inner_.column_source(c); }
    bool is_binary_column(std::size_t c) const override { return inner_.is_binary_column(c); }
    double target_value(std::size_t r) const override { return inner_.target_value(r); }
    bool is_canary(std::size_t c) const override { return inner_.is_canary(c); }

private:
    const TableAccess& inner_;
};

// Answers only the 13 operations, so predictions walk row by row.
class RowByRow final : public ForwardingTable {
public:
    using ForwardingTable::ForwardingTable;
};

inline std::vector<std::uint64_t> bits(const std::vector<double>& values) {
    std::vector<std::uint64_t> out;
    for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
    return out;
}

}  // namespace wendlemoor::testing_support
