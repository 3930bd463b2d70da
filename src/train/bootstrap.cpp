#include "train/bootstrap.hpp"

#include <algorithm>

#include "data/stop_stretches.hpp"
#include "support/rng.hpp"

namespace wendlemoor {

std::vector<std::size_t> bootstrap_in_bag(std::size_t n_rows, std::uint64_t seed) {
    std::vector<std::size_t> in_bag;
    bootstrap_in_bag(n_rows, seed, in_bag);
    return in_bag;
}

void bootstrap_in_bag(std::size_t n_rows, std::uint64_t seed, std::vector<std::size_t>& in_bag,
                      const StopSignal* stop) {
    in_bag.resize(n_rows);
    if (n_rows == 0) return;
    SeededStream stream = seeded_stream(seed);
    // Row draws always take 64-bit outputs, whatever the row count. One stream, drawn in
    // order: the stretches change nothing but where the stop is asked (without a signal, one
    // stretch covers every row).
    std::size_t* const out = in_bag.data();
    const std::size_t stretch = stop == nullptr ? n_rows : STOP_STRETCH;
    for (std::size_t begin = 0; begin < n_rows; begin += stretch) {
        if (stop != nullptr && stop->requested()) return;
        const std::size_t end = std::min(n_rows, begin + stretch);
        for (std::size_t i = begin; i < end; ++i) out[i] = static_cast<std::size_t>(draw_index_wide(stream, n_rows));
    }
}

BootstrapSample bootstrap_sample(std::size_t n_rows, std::uint64_t seed) {
    BootstrapSample sample;
    sample.in_bag = bootstrap_in_bag(n_rows, seed);
    if (n_rows == 0) return sample;
    std::vector<bool> hit(n_rows, false);
    for (std::size_t row : sample.in_bag) hit[row] = true;
    for (std::size_t row = 0; row < n_rows; ++row) {
        if (!hit[row]) sample.out_of_bag.push_back(row);
    }
    return sample;
}

}  // namespace wendlemoor
