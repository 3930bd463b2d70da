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

// The two arrays a sort of keyed rows works in, kept by a caller that sorts many columns in
// turn: each sort after the first then writes into memory already in place, where allocating
// and releasing them per column had glibc hand them back to the system and fault them in again
// (a fifth of a fixed-bins table build at a million rows).
struct KeyedRowBuffers {
    std::vector<KeyedRow> items;
    std::vector<KeyedRow> scratch;
};

// sorted_keyed_rows into buffers.items (the span returned, valid until the buffers are next
// used); the same order.
std::span<const KeyedRow> sorted_keyed_rows(std::span<const double> values, KeyedRowBuffers& buffers,
                                            const StopSignal* stop = nullptr);

// Sorts row indices ascending: a sparse column's rows, which a COO matrix may hold in any
// order. Asks `stop` (optional) between stretches of each pass; once it is raised the order
// means nothing.
void sort_row_indices(std::vector<std::size_t>& rows, const StopSignal* stop = nullptr);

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
