#include "support/float_text.hpp"

#include <charconv>
#include <cmath>

namespace wendlemoor {

ShortestDecimal shortest_decimal(double value) {
    // std::to_chars without a precision gives the shortest round-trip digits, the nearest of
    // them on a tie; the scientific form keeps them apart from the exponent.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const char* p = buffer;
    const char* end = result.ptr;
    ShortestDecimal out;
    if (*p == '-') {
        out.negative = true;
        ++p;
    }
    while (p != end && *p != 'e') {
        if (*p != '.') out.digits[out.count++] = *p;
        ++p;
    }
    ++p;  // 'e'
    const bool negative_exponent = *p == '-';
    ++p;  // the exponent's sign is always written
    int exponent = 0;
    for (; p != end; ++p) exponent = exponent * 10 + (*p - '0');
    if (negative_exponent) exponent = -exponent;
    // d1.d2... x 10^e is 0.d1d2... x 10^(e + 1).
    out.point = static_cast<std::int16_t>(exponent + 1);
    return out;
}

char* json_number_chars(char* out, double value) {
    const ShortestDecimal d = shortest_decimal(value);
    char* p = out;
    if (d.negative) *p++ = '-';
    const int n = d.count;
    const int point = d.point;
    const auto copy = [&p](const char* from, int count) {
        for (int i = 0; i < count; ++i) *p++ = from[i];
    };
    if (value == 0.0) {
        copy("0.0", 3);
    } else if (n <= point && point <= 16) {
        copy(d.digits, n);
        for (int i = n; i < point; ++i) *p++ = '0';
        copy(".0", 2);
    } else if (0 < point && point <= 16) {
        copy(d.digits, point);
        *p++ = '.';
        copy(d.digits + point, n - point);
    } else if (-5 < point && point <= 0) {
        copy("0.", 2);
        for (int i = point; i < 0; ++i) *p++ = '0';
        copy(d.digits, n);
    } else {
        *p++ = d.digits[0];
        if (n > 1) {
            *p++ = '.';
            copy(d.digits + 1, n - 1);
        }
        *p++ = 'e';
        p = std::to_chars(p, out + json_number_max_chars, point - 1).ptr;
    }
    return p;
}

std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Laid out without an exponent, padding with zeros (1e300 is "1" and 300 zeros, not the
    // exact binary expansion that fixed notation would print).
    const ShortestDecimal d = shortest_decimal(value);
    std::string out;
    if (d.negative) out.push_back('-');
    const long point = d.point;
    const long n = d.count;
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(d.digits, d.count);
    } else if (point >= n) {
        out.append(d.digits, d.count);
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        out.append(d.digits, static_cast<std::size_t>(point));
        out.push_back('.');
        out.append(d.digits + point, static_cast<std::size_t>(n - point));
    }
    return out;
}

}  // namespace wendlemoor
