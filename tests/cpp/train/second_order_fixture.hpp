#pragma once
// Small hand-made tables for the ensemble and second-order tests.
#include <cstdint>
#include <numeric>
#include <vector>

#include "fake_table.hpp"

namespace wendlemoor::ensemble_testing {

using Column = testing::BasicFakeColumn<std::uint8_t>;

inline Column numeric(std::vector<std::uint8_t> bins) { return {std::move(bins), false, false}; }
inline Column boolean(std::vector<std::uint8_t> bins) { return {std::move(bins), true, false}; }
inline Column canary(std::vector<std::uint8_t> bins) { return {std::move(bins), false, true}; }

// Byte bins, handed out as direct storage unless raw_views is false.
class HandTable final : public testing::BasicFakeTable<std::uint8_t> {
public:
    HandTable(std::vector<Column> columns, std::vector<double> targets, std::size_t max_bins = 8,
              bool raw_views = true)
        : BasicFakeTable(std::move(columns), std::move(targets), max_bins, raw_views) {}
};

inline std::vector<std::size_t> iota_rows(std::size_t n) {
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    return rows;
}

}  // namespace wendlemoor::ensemble_testing
