#pragma once
// IEEE 754 totalOrder on doubles: -NaN < -inf < ... < -0.0 < +0.0 < ... < +inf < +NaN.
#include <bit>
#include <compare>
#include <cstdint>

namespace wendlemoor {

// A key whose unsigned order is the total order of the doubles.
inline std::uint64_t total_order_key(double value) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    return (bits & 0x8000000000000000ULL) ? ~bits : (bits | 0x8000000000000000ULL);
}

inline bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

inline std::strong_ordering total_compare(double a, double b) {
    return total_order_key(a) <=> total_order_key(b);
}

}  // namespace wendlemoor
