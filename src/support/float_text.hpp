#pragma once
// Shortest decimal text of doubles, shared by messages and the JSON writer.
#include <cstddef>
#include <cstdint>
#include <string>

namespace wendlemoor {

// The shortest digit string that reads back to exactly the same double (of several, the one
// nearest the exact value), and where its decimal point goes: the magnitude is
// 0.d1 d2 ... dn times ten to the power `point`. Zero is the single digit 0 with point 1.
struct ShortestDecimal {
    char digits[17];
    std::uint8_t count = 0;  // 1 to 17, no trailing zeros (except the single 0 of zero)
    std::int16_t point = 0;
    bool negative = false;   // the sign bit (set for -0.0 too)
};

// Only for finite values.
ShortestDecimal shortest_decimal(double value);

// Room for the longest JSON number text: a sign, 17 digits, a point and "e-324"; or "0.",
// four zeros and 17 digits.
inline constexpr std::size_t json_number_max_chars = 32;

// The JSON number text of a finite double, written at `out` (room for json_number_max_chars);
// returns the end. Shortest round-trip digits, laid out in plain notation when the decimal
// point falls after at most 16 digits or at most 4 zeros before the first digit ("1.0",
// "0.001234", "1000000000000000.0", "-0.0"), else as d.ddd followed by e and the exponent
// ("1e16", "1.5e-7").
char* json_number_chars(char* out, double value);

// The message form of a float: shortest text that reads back to the same value, never an
// exponent, integral values without a decimal point ("1", "-0"), "NaN", "inf", "-inf".
std::string float_text(double value);

}  // namespace wendlemoor
