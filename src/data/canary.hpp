#pragma once
// Canary helpers internal to the data layer (the public ones are declared in table.hpp).
#include <cstdint>
#include <span>
#include <vector>

#include "data/table.hpp"

namespace wendlemoor {

// make_sparse_canary with a caller-owned byte mask, reused across the columns of a table.
std::vector<std::size_t> make_sparse_canary_with(std::span<const std::size_t> rows,
                                                 std::size_t n_rows, std::size_t round,
                                                 std::size_t feature,
                                                 std::vector<std::uint8_t>& mask);

}  // namespace wendlemoor
