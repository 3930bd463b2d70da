/*
 * Builds reproducible tables from a seeded number sequence, with targets either derived from the
 * features or supplied by the caller. Both builders fill plain rows first and then hand them to
 * build_table with automatic bins.
 */
#pragma once
// Deterministic synthetic tables for forest and boosting tests.
#include <cmath>
#include <cstdint>
#include <vector>

#include "data/table.hpp"

namespace wendlemoor::ensemble_testing {

// A small linear congruential sequence in [0, 1): test data only.
class Lcg {
public:
    // The starting state is always odd: seed 7 gives 15.
    explicit Lcg(std::uint64_t seed) : state_(seed * 2 + 1) {}
    // The multiplication wraps modulo 2^64 by design. The shift keeps the top 53 bits, which a
    // double holds exactly, and dividing by 2^53 keeps the result below 1.
    double next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 11) / 9007199254740992.0;
    }

private:
    std::uint64_t state_;
};

enum class Target { Binary, ThreeClasses, Linear };

// Features uniform in [0, 10); targets follow feature 0 (and 1) with some noise.
inline Table synthetic_table(std::size_t n_rows, std::size_t n_features, Target target,
                             std::size_t canaries = 2, std::uint64_t seed = 7) {
    Lcg lcg(seed);
    std::vector<std::vector<double>> rows(n_rows, std::vector<double>(n_features));
    std::vector<double> y(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        // Rounds down to two decimals: a draw of 0.4567 becomes 4.56.
        for (double& v : rows[r]) v = std::floor(lcg.next() * 1000.0) / 100.0;
        // Drawn even for ThreeClasses, which ignores it, so one seed gives the same features for
        // every target kind.
        const double noise = lcg.next();
        const double x0 = rows[r][0];
        const double x1 = n_features > 1 ? rows[r][1] : 0.0;
        switch (target) {
            case Target::Binary: y[r] = (x0 + (noise - 0.5) * 2.0 > 5.0) ? 1.0 : 0.0; break;
            case Target::ThreeClasses: y[r] = x0 < 3.3 ? 0.0 : (x0 < 6.6 ? 1.0 : 2.0); break;
            case Target::Linear: y[r] = 2.0 * x0 - x1 + noise; break;
        }
    }
    return *build_table(std::move(rows), std::move(y), canaries, BinsSetting::automatic());
}

// Random features with the given targets.
inline Table with_targets(std::size_t n_features, std::vector<double> y, std::size_t canaries = 0) {
    Lcg lcg(3);
    std::vector<std::vector<double>> rows(y.size(), std::vector<double>(n_features));
    for (auto& row : rows) {
        for (double& v : row) v = std::floor(lcg.next() * 1000.0) / 100.0;
    }
    return *build_table(std::move(rows), std::move(y), canaries, BinsSetting::automatic());
}

}  // namespace wendlemoor::ensemble_testing
