#pragma once
// Order statistics of a column's total-order keys without sorting the column (internal to the
// data layer). Rank binning needs only a few of them (at most MAX_BINS - 1 thresholds) and the
// distinct count up to a cap, which one or two linear passes give.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/stop.hpp"

namespace wendlemoor {

// out[i] = the number of entries of `table` below key_of(i), for i in [0, n). `table` holds
// `size` ascending keys, size a power of two, its last entry the largest key (which no key
// exceeds, so results stay below size). The searches of a block of rows run interleaved:
// each is a chain of dependent loads, and a single chain would leave the core idle.
template <class KeyOf, class Out>
void count_below(const std::uint64_t* table, std::size_t size, std::size_t n, KeyOf&& key_of,
                 Out* out) {
    constexpr std::size_t BLOCK = 16;
    std::size_t i = 0;
    for (; i + BLOCK <= n; i += BLOCK) {
        std::uint64_t keys[BLOCK];
        std::size_t index[BLOCK];
        for (std::size_t e = 0; e < BLOCK; ++e) {
            keys[e] = key_of(i + e);
            index[e] = 0;
        }
        for (std::size_t step = size / 2; step >= 1; step /= 2) {
            for (std::size_t e = 0; e < BLOCK; ++e) {
                index[e] += (table[index[e] + step - 1] < keys[e]) ? step : 0;
            }
        }
        for (std::size_t e = 0; e < BLOCK; ++e) out[i + e] = static_cast<Out>(index[e]);
    }
    for (; i < n; ++i) {
        const std::uint64_t key = key_of(i);
        std::size_t index = 0;
        for (std::size_t step = size / 2; step >= 1; step /= 2) {
            index += (table[index + step - 1] < key) ? step : 0;
        }
        out[i] = static_cast<Out>(index);
    }
}

// The distinct keys of the values and how often each occurs, ascending by key, when there are
// at most `cap` distinct keys; `complete` is false (and the lists hold no meaning) when there
// are more. Stops reading at the (cap + 1)-th distinct key.
// Both functions ask `stop` (optional) between stretches of values; once it is raised they
// return at once with a result that means nothing (the caller discards it).
struct DistinctKeys {
    bool complete = false;
    std::vector<std::uint64_t> keys;
    std::vector<std::uint64_t> counts;
};
DistinctKeys distinct_keys_up_to(std::span<const double> values, std::size_t cap,
                                 const StopSignal* stop = nullptr);

// The keys found at `positions` (ascending, each below values.size()) of the ascending order of
// the values' total-order keys: exactly what sorting all keys and reading those positions gives.
std::vector<std::uint64_t> keys_at_positions(std::span<const double> values,
                                             std::span<const std::uint64_t> positions,
                                             const StopSignal* stop = nullptr);

}  // namespace wendlemoor
