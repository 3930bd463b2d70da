#pragma once
// Canary helpers internal to the data layer (the public ones are declared in table.hpp).
#include <cstdint>
#include <span>
#include <vector>

#include "data/table.hpp"

namespace wendlemoor {

// make_sparse_canary with a caller-owned byte mask, reused across the columns of a table.
// Both canary makers ask `stop` (optional) between stretches of rows and return at once once it
// is raised, with a column that means nothing (the builder discards the table).
std::vector<std::size_t> make_sparse_canary_with(std::span<const std::size_t> rows,
                                                 std::size_t n_rows, std::size_t round,
                                                 std::size_t feature,
                                                 std::vector<std::uint8_t>& mask,
                                                 const StopSignal* stop = nullptr);
BinnedColumn make_dense_canary(const BinnedColumn& column, std::size_t round, std::size_t feature,
                               const StopSignal* stop);

// shuffle (support/rng.hpp) asking `stop` between stretches of swaps: the same draws and swaps,
// in the same order, so a shuffle that is not stopped gives the same list.
template <class Stream, class T>
void shuffle_in_stretches(Stream& stream, std::span<T> list, const StopSignal* stop);

}  // namespace wendlemoor
