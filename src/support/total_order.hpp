#pragma once
// IEEE 754 totalOrder on doubles: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/panic.hpp"

namespace wendlemoor {

// The two NaNs real data holds: the one x86 arithmetic makes of 0/0 or log(-1) (sign set, so
// it sorts first) and NumPy's and pandas' NaN (sign clear, sorted last).
inline constexpr double NEGATIVE_QUIET_NAN = std::bit_cast<double>(0xFFF8'0000'0000'0000ULL);
inline constexpr double POSITIVE_QUIET_NAN = std::bit_cast<double>(0x7FF8'0000'0000'0000ULL);

// A key whose unsigned order is the total order of the doubles.
inline std::uint64_t total_order_key(double value) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    return (bits & 0x8000000000000000ULL) ? ~bits : (bits | 0x8000000000000000ULL);
}

inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

inline std::strong_ordering total_compare(double a, double b) {
    return total_order_key(a) <=> total_order_key(b);
}

// Index of the largest value by the total order; the lowest index wins ties (the class a
// forest or a runtime picks from its probabilities). An empty list panics.
inline std::size_t argmax_total_order(std::span<const double> values) {
    expect(!values.empty(), "argmax over an empty list");
    std::size_t best = 0;
    for (std::size_t i = 1; i < values.size(); ++i) {
        if (total_less(values[best], values[i])) best = i;
    }
    return best;
}

}  // namespace wendlemoor
