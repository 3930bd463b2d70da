#pragma once
// Values paired with their row and sorted by the IEEE total order (internal to the data layer).
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/stop.hpp"

namespace wendlemoor {

struct KeyedRow {
    std::uint64_t key;  // total_order_key of the value: equal keys <=> equal bits
    std::uint64_t row;
};

// Ascending by key; the order of rows within a run of equal keys is unspecified. Asks `stop`
// (optional) between stretches of each pass; once it is raised the order means nothing.
std::vector<KeyedRow> sorted_keyed_rows(std::span<const double> values, const StopSignal* stop = nullptr);

// The total-order keys of the values, ascending.
std::vector<std::uint64_t> sorted_keys(std::span<const double> values);

// Reusable scratch space for sort_keys_with_rows (grown on demand).
struct KeyRowScratch {
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> rows;
};

// Sorts `keys` ascending and moves rows[i] along with keys[i] (same length); the order of
// rows within a run of equal keys is unspecified.
void sort_keys_with_rows(std::span<std::uint64_t> keys, std::span<std::uint32_t> rows,
                         KeyRowScratch& scratch);

}  // namespace wendlemoor
