#pragma once
// Bootstrap samples: n_rows draws with replacement, and the rows that no draw hit.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/stop.hpp"

namespace wendlemoor {

struct BootstrapSample {
    std::vector<std::size_t> in_bag;      // draw order, repeats kept
    std::vector<std::size_t> out_of_bag;  // ascending
};

BootstrapSample bootstrap_sample(std::size_t n_rows, std::uint64_t seed);

// bootstrap_sample(n_rows, seed).in_bag alone, for members that need no out-of-bag list.
std::vector<std::size_t> bootstrap_in_bag(std::size_t n_rows, std::uint64_t seed);
// The same into `in_bag` (reusing its memory), asking `stop` (optional) between stretches of
// draws; once it is raised `in_bag` holds rows of the table but no sample.
void bootstrap_in_bag(std::size_t n_rows, std::uint64_t seed, std::vector<std::size_t>& in_bag,
                      const StopSignal* stop = nullptr);

}  // namespace wendlemoor
