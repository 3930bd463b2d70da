#include "train/bootstrap.hpp"

#include "support/rng.hpp"

namespace wendlemoor {

BootstrapSample bootstrap_sample(std::size_t n_rows, std::uint64_t seed) {
    BootstrapSample sample;
    if (n_rows == 0) return sample;
    SeededStream stream = seeded_stream(seed);
    std::vector<bool> hit(n_rows, false);
    sample.in_bag.reserve(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) {
        // Row draws always take 64-bit outputs, whatever the row count.
        auto row = static_cast<std::size_t>(draw_index_wide(stream, n_rows));
        sample.in_bag.push_back(row);
        hit[row] = true;
    }
    for (std::size_t row = 0; row < n_rows; ++row) {
        if (!hit[row]) sample.out_of_bag.push_back(row);
    }
    return sample;
}

}  // namespace wendlemoor
