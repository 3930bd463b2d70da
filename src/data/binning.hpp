#pragma once
// Rank binning of numeric features. Values are equal when their bits are equal and ordered by
// the IEEE total order (src/support/total_order.hpp): -0.0 and +0.0 are distinct values, NaNs
// sort at the ends. Bins never decrease as values increase, so "bin <= t" selects a prefix of
// the sorted values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace wendlemoor {

// Cap of automatic binning, `max_bins` of an automatically binned table, and the upper limit
// quoted by DataError::InvalidBins.
inline constexpr std::size_t MAX_BINS = 128;

// Bins are 16-bit: a Fixed(k) setting above this is treated as this many bins.
inline constexpr std::size_t MAX_FIXED_BINS = 65536;

struct BinsSetting {
    enum class Kind : std::uint8_t { Auto, Fixed };
    Kind kind = Kind::Auto;
    std::size_t k = 0;  // the bin count of Fixed(k); 0 for Auto

    static BinsSetting automatic() { return {Kind::Auto, 0}; }
    static BinsSetting fixed(std::size_t k) { return {Kind::Fixed, k}; }
    bool is_auto() const { return kind == Kind::Auto; }
    // k for Fixed(k), MAX_BINS for Auto.
    std::size_t max_bins() const { return kind == Kind::Auto ? MAX_BINS : k; }
    friend bool operator==(const BinsSetting&, const BinsSetting&) = default;
};

// One occupied bin of a numeric feature and the largest training value in it.
struct NumericBinBoundary {
    std::uint16_t bin = 0;
    double upper_bound = 0.0;
    // Bitwise equality of upper_bound (so NaN bounds compare equal to themselves).
    friend bool operator==(const NumericBinBoundary& a, const NumericBinBoundary& b);
};

// The rank bin of every value (row order), without the binary-feature test. An empty input
// gives an empty result.
std::vector<std::uint16_t> rank_bins(std::span<const double> values, BinsSetting bins);

// Each occupied bin once, ascending, with the largest value that falls into it.
std::vector<NumericBinBoundary> rank_bin_boundaries(std::span<const double> values,
                                                    BinsSetting bins);

}  // namespace wendlemoor
