/*
 * Produces the texts used in reader messages and checks or repairs UTF-8. utf8_sequence is the
 * single decoder: describe_string, is_valid_utf8 and lossy_utf8 all walk their input by its
 * result, where a positive number is the length of a good sequence and a negative one the length
 * of a bad run. append_code_point is the encoder in the other direction. The remaining functions
 * format numbers and lists of variant names.
 */
#include "ir/value_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "support/float_text.hpp"

namespace wendlemoor {

namespace {

// Splits the code point into groups of six bits, with the highest bits in the lead byte: U+20AC
// becomes E2 82 AC. The range is not checked, so the caller must pass a valid code point.
void append_code_point(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or the length of the
// maximal invalid subsequence there (negated, at least 1), so that a caller can substitute
// one U+FFFD per such subsequence.
int utf8_sequence(std::string_view bytes, char32_t& code_point) {
    // `bytes` must not be empty, because the lead byte is read at once. The cast to unsigned char
    // matters where char is signed: bytes from 0x80 up would compare as negative. code_point is
    // written only on success.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80, high = 0xBF;
    // Lead bytes that fit no branch are stray continuation bytes (80 to BF), C0 and C1, which
    // could only start overlong forms, and F5 and above, which would pass U+10FFFF. Each counts as
    // a bad run of one byte.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // Four lead bytes narrow the range of the second byte: after E0 and F0 a lower one would
        // be an overlong form, after ED a higher one would be a surrogate, and after F4 a higher
        // one would pass U+10FFFF.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    // Strips the length marker from the lead byte, leaving 5, 4 or 3 payload bits.
    char32_t value = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (int i = 1; i < length; ++i) {
        // Returns the number of bytes that were still good, here for input that ends early: E2 82
        // at the end gives -2. The byte that fails the test below is not counted, so E2 41 gives
        // -1 and 41 is decoded afresh as a letter.
        if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
        const unsigned char c = b(i);
        const unsigned char lo = i == 1 ? low : 0x80, hi = i == 1 ? high : 0xBF;
        if (c < lo || c > hi) return -i;
        value = (value << 6) | (c & 0x3F);
    }
    code_point = value;
    return length;
}

// Characters written as \u{hex} in a described string: controls, format characters,
// separators other than the ASCII space, private-use and unassigned-by-construction
// code points, and combining marks (which would otherwise attach to the quote).
bool escaped_in_description(char32_t c) {
    struct Range {
        char32_t first, last;
    };
    static constexpr Range ranges[] = {
        {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},
        {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x0600, 0x0605},   {0x061C, 0x061C},
        {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x1680, 0x1680},   {0x180E, 0x180E},
        {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},   {0x2028, 0x202F},
        {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},
        {0xD800, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},
        {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},   {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
    };
    // Both ends are inclusive, so a single code point is a range with equal ends.
    for (const Range& r : ranges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

}  // namespace

std::string json_number_text(double value) {
    // NaN and the infinities are answered first, so json_number_chars is called with finite values
    // only.
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[json_number_max_chars];
    return std::string(buffer, json_number_chars(buffer, value));
}

std::string plain_float_text(double value) {
    std::string out = float_text(value);
    // A whole number gets its ".0" here, so "3" becomes "3.0"; the isfinite test keeps "inf" from
    // turning into "inf.0".
    if (std::isfinite(value) && out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::string describe_string(std::string_view text) {
    std::string out = "string \"";
    // The opening text and the closing quote take 9 characters. Escapes can exceed the
    // reservation, and the string then grows by itself.
    out.reserve(text.size() + 10);
    while (!text.empty()) {
        char32_t c = 0;
        int length = utf8_sequence(text, c);
        if (length < 0) {
            // A bad run is shown as a single U+FFFD, which lies outside the escaped ranges and so
            // appears as the character itself.
            c = 0xFFFD;
            length = -length;
        }
        // Has to happen before the switch: its cases continue the outer loop, which would never
        // end if the input had not been shortened.
        text.remove_prefix(static_cast<std::size_t>(length));
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case 0: out += "\\0"; continue;
            default: break;
        }
        if (escaped_in_description(c)) {
            char hex[16];
            auto r = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
            out += "\\u{";
            out.append(hex, r.ptr);
            out.push_back('}');
        } else {
            append_code_point(out, c);
        }
    }
    out.push_back('"');
    return out;
}

std::string utf8_text(char32_t code_point) {
    std::string out;
    append_code_point(out, code_point);
    return out;
}

// Separate from the signed form so that values above the long long maximum do not turn negative.
std::string describe_unsigned(unsigned long long value) {
    return "integer `" + std::to_string(value) + "`";
}

std::string describe_signed(long long value) { return "integer `" + std::to_string(value) + "`"; }

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A shortcut for ASCII; utf8_sequence would accept these bytes as well.
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t c = 0;
        const int length = utf8_sequence(bytes.substr(i), c);
        if (length < 0) return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

// Good sequences are copied byte for byte, and each bad run becomes EF BF BD, the UTF-8 form of
// U+FFFD. For 61 E2 82 7A the result is "a", one replacement and "z". The output can outgrow the
// reservation, as one bad byte becomes three.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t c = 0;
        int length = utf8_sequence(bytes, c);
        if (length < 0) {
            out += "\xEF\xBF\xBD";
            length = -length;
        } else {
            out.append(bytes.substr(0, static_cast<std::size_t>(length)));
        }
        bytes.remove_prefix(static_cast<std::size_t>(length));
    }
    return out;
}

// An empty list gives an empty text. Two names are joined by "or" without the "one of" that longer
// lists start with.
std::string variant_list_text(std::span<const std::string_view> names) {
    std::string out;
    const auto quoted = [&](std::string_view name) {
        out.push_back('`');
        out += name;
        out.push_back('`');
    };
    if (names.size() == 1) {
        quoted(names[0]);
    } else if (names.size() == 2) {
        quoted(names[0]);
        out += " or ";
        quoted(names[1]);
    } else if (names.size() > 2) {
        out += "one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i) out += ", ";
            quoted(names[i]);
        }
    }
    return out;
}

// The upper end is exclusive: a count of 3 allows 0, 1 and 2.
std::string variant_index_text(std::size_t count) {
    return "variant index 0 <= i < " + std::to_string(count);
}

}  // namespace wendlemoor
