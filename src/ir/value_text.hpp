#pragma once
// Texts that the IR readers put into their messages: how an offending value is described,
// the variant lists of unknown-variant messages, and the number forms of both input paths.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace wendlemoor {

// The JSON writer's number text of a finite double (support/float_text.hpp's
// json_number_chars: "1.5", "1e20", "-0.0", "1000000000000000.0"); "NaN", "inf" or "-inf"
// otherwise.
std::string json_number_text(double value);

// The CBOR path's float form in messages: shortest digits in plain notation without an
// exponent, ".0" appended when no decimal point was written; "NaN", "inf", "-inf".
std::string plain_float_text(double value);

// "string " followed by the text in double quotes, with `"` and `\` escaped, \t \r \n \0,
// and \u{hex} for other characters that do not print.
std::string describe_string(std::string_view text);

// The description of an integer: "integer `{}`".
std::string describe_unsigned(unsigned long long value);
std::string describe_signed(long long value);

// One code point as UTF-8.
std::string utf8_text(char32_t code_point);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// "`a` or `b`" for two names, "one of `a`, `b`, `c`" for three or more, "`a`" for one.
std::string variant_list_text(std::span<const std::string_view> names);

// "variant index 0 <= i < {count}".
std::string variant_index_text(std::size_t count);

}  // namespace wendlemoor
