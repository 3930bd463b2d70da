/*
 * Parses JSON in one forward pass over text_, where index_ marks the next unread byte and scratch_
 * holds decoded string text. Apart from skip_value, which keeps its own stack of brackets,
 * containers are read in a fixed order: open, ask for the next element or key until the end is
 * reported, then finish, which takes the closing bracket. Typed reads, buffering into
 * BufferedContent, tagged-record checks and JsonContentStream are all built from these steps.
 * Decoded text in scratch_ lasts only until the next use of that buffer, so callers copy it or use
 * it at once.
 */
#include "ir/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "support/panic.hpp"

namespace wendlemoor {

namespace {

// Fault texts without their place, which JsonReadError::message() appends. The EOF texts differ by
// what was still open or awaited when the text ended.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, which lets decode_hex_escape consume all four bytes
// before it refuses them.
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a whole code point: parse_escape joins surrogate pairs before it calls this.
void push_utf8(std::string& out, std::uint32_t c) { out += utf8_text(static_cast<char32_t>(c)); }

// A float is rendered again from its converted value, because JsonNumber does not keep the
// spelling used in the text.
std::string describe_number(const JsonNumber& n) {
    switch (n.kind) {
        case JsonNumber::Kind::Unsigned: return describe_unsigned(n.unsigned_value);
        case JsonNumber::Kind::Signed: return describe_signed(n.signed_value);
        case JsonNumber::Kind::Float: break;
    }
    return "floating point `" + json_number_text(n.float_value) + "`";
}

std::unexpected<JsonReadError> unexpected(JsonReadError e) { return std::unexpected(std::move(e)); }

}  // namespace

std::string JsonReadError::message() const {
    if (line == 0) return text;
    return text + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// The grammar of a number as scanned, before any conversion: where its parts stand and
// whether its exponent overflowed a signed 32-bit number (and where).
struct JsonReader::NumberScan {
    // Offsets into text_, with each end one past the last byte. `start` includes the minus sign
    // and `integer_start` does not: for -12.5 at offset 0, start is 0, the integer part is 1 to 3,
    // the fraction 4 to 5 and end is 5.
    std::size_t start = 0, end = 0;
    std::size_t integer_start = 0, integer_end = 0;  // digits before the point
    std::size_t fraction_start = 0, fraction_end = 0;
    bool negative = false;
    bool integral = true;  // neither fraction nor exponent
    // Separates 0e9999999999, which is zero, from 1e9999999999, which is out of range.
    bool nonzero_digit = false;
    bool exponent_negative = false;
    std::int64_t exponent = 0;
    bool exponent_overflow = false;
    // One past the digit that carried the exponent over the limit, ready to be passed to error_at.
    std::size_t overflow_index = 0;
};


// Turns a count of bytes `k` into a line and a byte column by rescanning the text from its start,
// so positions cost nothing until a fault is formed. The column is that of byte k - 1 counted from
// 1, and it is 0 when that byte is a newline.
JsonReadError JsonReader::error_at(std::size_t k, std::string message) const {
    std::uint64_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < k; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return JsonReadError{std::move(message), line, static_cast<std::uint64_t>(k - line_start)};
}

// Points at the last byte consumed, for faults found after taking the offending byte.
JsonReadError JsonReader::error_at_read(std::string message) const {
    return error_at(index_, std::move(message));
}

// Points at the byte that was peeked but not taken. In "[1,]" the bracket is seen with index_ at
// 3, so the column is 4. At the end of the text the position is clamped to the text's size.
JsonReadError JsonReader::error_at_look_ahead(std::string message) const {
    return error_at(std::min(index_ + 1, text_.size()), std::move(message));
}

// Leaves a placed error alone, because the inner position is the more exact one. An unplaced error
// gets the current read position.
JsonReadError JsonReader::with_position(JsonReadError error) const {
    if (error.line != 0) return error;
    return error_at_read(std::move(error.text));
}

JsonResult<void> JsonReader::enter_container_general() {
    // The budget is lowered before the test and zero is refused, so a budget of 3 admits two
    // nested containers and the third fails. The bracket is taken only after the test, which makes
    // the fault point at it.
    --budget_;
    if (budget_ == 0) return unexpected(error_at_look_ahead(kRecursionLimit));
    take_byte();
    return {};
}

// True means that an element begins at index_, with any comma before it already taken. False means
// that the closing bracket is next; it stays unread for finish_array. `first` lets the opening
// element come without a comma and is cleared here.
JsonResult<bool> JsonReader::next_element_general(bool& first) {
    std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofList));
    if (*peek == ']') return false;
    if (first) {
        first = false;
        return true;
    }
    if (*peek != ',') return unexpected(error_at_look_ahead(kExpectedListEnd));
    take_byte();
    peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofValue));
    // A bracket straight after a comma must be caught here, since the next call would take it for
    // a normal end of the list.
    if (*peek == ']') return unexpected(error_at_look_ahead(kTrailingComma));
    return true;
}

// Gives the next key with its quotes consumed, or an empty optional at the closing brace, which
// stays unread for finish_object. The colon is left to take_colon. The key is a view: when it held
// escapes it lies in scratch_, so it must be compared or copied before another string is parsed.
JsonResult<std::optional<JsonKey>> JsonReader::next_key_general(bool& first) {
    std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofObject));
    if (*peek == '}') return std::optional<JsonKey>{};
    if (!first) {
        if (*peek != ',') return unexpected(error_at_look_ahead(kExpectedObjectEnd));
        take_byte();
        peek = peek_past_whitespace();
        if (!peek) return unexpected(error_at_look_ahead(kEofValue));
        if (*peek == '}') return unexpected(error_at_look_ahead(kTrailingComma));
    }
    first = false;
    if (*peek != '"') return unexpected(error_at_look_ahead(kKeyMustBeString));
    take_byte();
    JsonResult<JsonKey> key = parse_string();
    if (!key) return unexpected(std::move(key.error()));
    return std::optional<JsonKey>(*key);
}

JsonResult<void> JsonReader::take_colon_general() {
    std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofObject));
    if (*peek != ':') return unexpected(error_at_look_ahead(kExpectedColon));
    take_byte();
    return {};
}

// Also serves callers that stop before the list does: if elements remain, the next byte is a comma
// and not the bracket, and the result is an error. The comma is taken first only to tell a
// trailing comma from surplus elements.
JsonResult<void> JsonReader::finish_array_general() {
    std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofList));
    if (*peek == ']') {
        take_byte();
        return {};
    }
    if (*peek == ',') {
        take_byte();
        peek = peek_past_whitespace();
        if (peek && *peek == ']') return unexpected(error_at_look_ahead(kTrailingComma));
    }
    return unexpected(error_at_look_ahead(kTrailingCharacters));
}

JsonResult<void> JsonReader::finish_object_general() {
    std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofObject));
    if (*peek == '}') {
        take_byte();
        return {};
    }
    // Unlike finish_array_general, a comma is reported as a trailing comma without looking at what
    // follows it.
    if (*peek == ',') return unexpected(error_at_look_ahead(kTrailingComma));
    return unexpected(error_at_look_ahead(kTrailingCharacters));
}

JsonResult<void> JsonReader::finish_document() {
    // Whitespace after the document is accepted; any other byte is a fault placed at that byte.
    if (peek_past_whitespace()) return unexpected(error_at_look_ahead(kTrailingCharacters));
    return {};
}

// Matches the remainder of a keyword whose first letter the caller has taken, such as "ull" after
// n. A wrong byte is consumed before the fault is formed, so the position names it. What follows
// the keyword is not examined: in nullx the x is left to the enclosing reader.
JsonResult<void> JsonReader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (index_ == text_.size()) return unexpected(error_at_read(kEofValue));
        const char c = text_[index_++];
        if (c != expected) return unexpected(error_at_read(kExpectedIdent));
    }
    return {};
}

// ---- Numbers ----

JsonResult<JsonReader::NumberScan> JsonReader::scan_number() {
    // Only the grammar is checked here and no value is formed, so skip_value can pass over a
    // number without converting it. The caller must have peeked a minus sign or a digit, because
    // the first byte is read without a bounds check.
    NumberScan s;
    s.start = index_;
    if (text_[index_] == '-') {
        s.negative = true;
        take_byte();
    }
    if (index_ == text_.size()) return unexpected(error_at_read(kEofValue));
    const unsigned char lead = static_cast<unsigned char>(text_[index_++]);
    s.integer_start = index_ - 1;
    // JSON allows no leading zeros: in 01 the fault is placed at the 1. A lone 0 may still be
    // followed by a fraction or an exponent.
    if (lead == '0') {
        if (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_])))
            return unexpected(error_at_look_ahead(kInvalidNumber));
    } else if (lead >= '1' && lead <= '9') {
        s.nonzero_digit = true;
        while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) ++index_;
    } else {
        return unexpected(error_at_read(kInvalidNumber));
    }
    s.integer_end = index_;
    // An absent fraction becomes an empty range, so the later scan over fraction digits simply
    // does nothing.
    s.fraction_start = s.fraction_end = index_;
    if (index_ < text_.size() && text_[index_] == '.') {
        s.integral = false;
        take_byte();
        s.fraction_start = index_;
        while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
            if (text_[index_] != '0') s.nonzero_digit = true;
            ++index_;
        }
        s.fraction_end = index_;
        // At least one digit must follow the point: "1." at the end of the text is an EOF fault,
        // and "1.e5" is an invalid number.
        if (s.fraction_end == s.fraction_start) {
            if (index_ == text_.size()) return unexpected(error_at_look_ahead(kEofValue));
            return unexpected(error_at_look_ahead(kInvalidNumber));
        }
    }
    if (index_ < text_.size() && (text_[index_] == 'e' || text_[index_] == 'E')) {
        s.integral = false;
        take_byte();
        if (index_ < text_.size() && (text_[index_] == '+' || text_[index_] == '-')) {
            s.exponent_negative = text_[index_] == '-';
            take_byte();
        }
        if (index_ == text_.size()) return unexpected(error_at_read(kEofValue));
        const unsigned char first = static_cast<unsigned char>(text_[index_++]);
        if (!is_digit(first)) return unexpected(error_at_read(kInvalidNumber));
        std::int64_t exponent = first - '0';
        while (index_ < text_.size() && is_digit(static_cast<unsigned char>(text_[index_]))) {
            const int digit = text_[index_++] - '0';
            // Once past the 32-bit limit the exponent is no longer updated, but its digits are
            // still consumed. Stopping the arithmetic there keeps it inside 64 bits however many
            // digits follow.
            if (!s.exponent_overflow) {
                exponent = exponent * 10 + digit;
                if (exponent > std::numeric_limits<std::int32_t>::max()) {
                    s.exponent_overflow = true;
                    s.overflow_index = index_;
                }
            }
        }
        s.exponent = s.exponent_negative ? -exponent : exponent;
    }
    s.end = index_;
    return s;
}

// Integers without fraction or exponent stay integers when they fit (-0 and integers
// beyond both ranges become doubles); every double is the correctly rounded value of the
// text, and a value too large for a double is "number out of range".
JsonResult<JsonNumber> JsonReader::convert_number(const NumberScan& s) {
    JsonNumber n;
    if (s.integral) {
        std::uint64_t magnitude = 0;
        const char* first = text_.data() + s.integer_start;
        const char* last = text_.data() + s.integer_end;
        const auto parsed = std::from_chars(first, last, magnitude);
        // Fails for a magnitude above 18446744073709551615, and such a number then goes on to the
        // double conversion below.
        if (parsed.ec == std::errc{} && parsed.ptr == last) {
            if (!s.negative) {
                n.kind = JsonNumber::Kind::Unsigned;
                n.unsigned_value = magnitude;
                return n;
            }
            // The upper limit is 2^63 because the lowest signed value has that magnitude. Zero is
            // left out so that -0 reaches the double path and keeps its sign.
            if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
                n.kind = JsonNumber::Kind::Signed;
                // The subtraction wraps in unsigned arithmetic and the cast turns the result into
                // the negative value. This also works for 2^63, whose positive counterpart does
                // not fit a signed 64-bit integer.
                n.signed_value = static_cast<std::int64_t>(0 - magnitude);
                return n;
            }
        }
    }
    n.kind = JsonNumber::Kind::Float;
    if (s.exponent_overflow) {
        // The exponent alone puts the value far beyond a double (or far below one), for any
        // text shorter than 2 GiB.
        if (s.nonzero_digit && !s.exponent_negative)
            return unexpected(error_at(s.overflow_index, kOutOfRange));
        // What remains is a zero with any exponent, or a value with a hugely negative one; both
        // become zero with the sign kept.
        n.float_value = s.negative ? -0.0 : 0.0;
        return n;
    }
    double value = 0.0;
    // The range starts at the minus sign, which from_chars accepts, so the sign needs no separate
    // handling.
    const auto parsed = std::from_chars(text_.data() + s.start, text_.data() + s.end, value);
    if (parsed.ec == std::errc::result_out_of_range) {
        // Too large or too small: the decimal exponent of the first significant digit tells.
        std::int64_t magnitude = 0;
        bool found = false;
        for (std::size_t i = s.integer_start; i < s.integer_end && !found; ++i) {
            if (text_[i] != '0') {
                magnitude = static_cast<std::int64_t>(s.integer_end - i) - 1;
                found = true;
            }
        }
        for (std::size_t i = s.fraction_start; i < s.fraction_end && !found; ++i) {
            if (text_[i] != '0') {
                magnitude = -static_cast<std::int64_t>(i - s.fraction_start) - 1;
                found = true;
            }
        }
        // Doubles end near 10^308 and 10^-308, so the sign of the combined exponent decides. For
        // 123e400 it is 2 + 400, which is refused; for 0.001e-400 it is -3 - 400, which becomes
        // zero.
        if (magnitude + s.exponent > 0) return unexpected(error_at_read(kOutOfRange));
        value = s.negative ? -0.0 : 0.0;
    } else if (parsed.ec != std::errc{} || parsed.ptr != text_.data() + s.end) {
        unreachable("a number that passed the grammar did not convert");
    }
    // Keeps infinity out of every JsonNumber this function returns.
    if (std::isinf(value)) return unexpected(error_at_read(kOutOfRange));
    n.float_value = value;
    return n;
}

JsonResult<JsonNumber> JsonReader::parse_number() {
    JsonResult<NumberScan> scan = scan_number();
    if (!scan) return unexpected(std::move(scan.error()));
    return convert_number(*scan);
}

// ---- Strings ----

JsonResult<std::uint16_t> JsonReader::decode_hex_escape() {
    // Entered with index_ just past the u. When fewer than four bytes are left, the position moves
    // to the end of the text, so the fault is reported there and not at the escape.
    if (text_.size() - index_ < 4) {
        index_ = text_.size();
        return unexpected(error_at_read(kEofString));
    }
    int value = 0;
    bool valid = true;
    for (int i = 0; i < 4; ++i) {
        const int h = hex_value(static_cast<unsigned char>(text_[index_ + i]));
        if (h < 0) valid = false;
        // A bad digit counts as zero only to let the loop finish; `valid` already condemns the
        // result. All four bytes are consumed first, so the fault points at the last of them.
        value = value * 16 + (h < 0 ? 0 : h);
    }
    index_ += 4;
    if (!valid) return unexpected(error_at_read(kInvalidEscape));
    return static_cast<std::uint16_t>(value);
}

JsonResult<void> JsonReader::parse_escape() {
    // Entered just past the backslash. The decoded bytes are appended to scratch_, which
    // parse_string_general has already filled with the plain text before the escape.
    if (index_ == text_.size()) return unexpected(error_at_read(kEofString));
    const char c = text_[index_++];
    switch (c) {
        case '"': scratch_.push_back('"'); return {};
        case '\\': scratch_.push_back('\\'); return {};
        case '/': scratch_.push_back('/'); return {};
        case 'b': scratch_.push_back('\b'); return {};
        case 'f': scratch_.push_back('\f'); return {};
        case 'n': scratch_.push_back('\n'); return {};
        case 'r': scratch_.push_back('\r'); return {};
        case 't': scratch_.push_back('\t'); return {};
        case 'u': break;
        default: return unexpected(error_at_read(kInvalidEscape));
    }
    JsonResult<std::uint16_t> lead = decode_hex_escape();
    if (!lead) return unexpected(std::move(lead.error()));
    // A trailing surrogate cannot begin a pair, so it is refused before the test for ordinary code
    // units.
    if (*lead >= 0xDC00 && *lead <= 0xDFFF) return unexpected(error_at_read(kLoneSurrogate));
    if (*lead < 0xD800 || *lead > 0xDBFF) {
        push_utf8(scratch_, *lead);
        return {};
    }
    // A leading surrogate: a backslash-u escape of a trailing one must follow at once.
    for (char expected : {'\\', 'u'}) {
        if (index_ == text_.size()) return unexpected(error_at_read(kEofString));
        if (text_[index_++] != expected) return unexpected(error_at_read(kUnexpectedEndOfHex));
    }
    JsonResult<std::uint16_t> trail = decode_hex_escape();
    if (!trail) return unexpected(std::move(trail.error()));
    if (*trail < 0xDC00 || *trail > 0xDFFF) return unexpected(error_at_read(kLoneSurrogate));
    // Each half gives ten bits. For D83D followed by DE00 the parts are 3D shifted to F400, and
    // 200, so the sum with 10000 is 1F600, all in hexadecimal.
    push_utf8(scratch_, 0x10000 + ((static_cast<std::uint32_t>(*lead) - 0xD800) << 10) +
                            (static_cast<std::uint32_t>(*trail) - 0xDC00));
    return {};
}

JsonResult<JsonKey> JsonReader::parse_string_general() {
    // Entered just past the opening quote. A string without escapes is returned as a view of text_
    // and nothing is copied; the first escape switches to building the text in scratch_. Either
    // way the previous contents of scratch_ are gone, and with them the text of any escaped key
    // returned earlier.
    scratch_.clear();
    bool escaped = false;
    // Plain ASCII needs no check: only a byte of 0x80 or above, or an escape (a lone trailing
    // surrogate), can make the text malformed.
    unsigned char high = 0;
    // Start of the plain run that has not yet been copied to scratch_; it moves past each escape.
    std::size_t start = index_;
    for (;;) {
        while (index_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            // Collects the top bits of all plain bytes, so one test at the end shows whether a
            // non-ASCII byte occurred.
            high |= c;
            ++index_;
        }
        if (index_ == text_.size()) return unexpected(error_at_read(kEofString));
        const unsigned char c = static_cast<unsigned char>(text_[index_]);
        if (c == '"') {
            std::string_view result;
            if (escaped) {
                scratch_.append(text_.substr(start, index_ - start));
                result = scratch_;
            } else {
                result = text_.substr(start, index_ - start);
            }
            // The closing quote is taken before the UTF-8 check, so a malformed string is reported
            // at its end and not at the bad byte.
            ++index_;
            if ((escaped || (high & 0x80) != 0) && !is_valid_utf8(result))
                return unexpected(error_at_read(kInvalidCodePoint));
            return JsonKey{result, escaped};
        }
        if (c == '\\') {
            scratch_.append(text_.substr(start, index_ - start));
            escaped = true;
            ++index_;
            if (auto e = parse_escape(); !e) return unexpected(std::move(e.error()));
            start = index_;
            continue;
        }
        // The control character is consumed first so that the reported column is its own.
        ++index_;
        return unexpected(error_at_read(kControlCharacter));
    }
}

// Checks only the form of an escape. Four hex digits are enough here: surrogates are not paired,
// so text that parse_escape refuses can pass.
JsonResult<void> JsonReader::skip_escape() {
    if (index_ == text_.size()) return unexpected(error_at_read(kEofString));
    switch (text_[index_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            return {};
        case 'u': {
            JsonResult<std::uint16_t> v = decode_hex_escape();
            if (!v) return unexpected(std::move(v.error()));
            return {};
        }
        default: return unexpected(error_at_read(kInvalidEscape));
    }
}

// Finds the closing quote without decoding and without checking UTF-8. It must not write to
// scratch_, because skip_value keeps its open brackets there while it calls this.
JsonResult<void> JsonReader::skip_string() {
    for (;;) {
        while (index_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[index_]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            ++index_;
        }
        if (index_ == text_.size()) return unexpected(error_at_read(kEofString));
        const unsigned char c = static_cast<unsigned char>(text_[index_++]);
        if (c == '"') return {};
        if (c == '\\') {
            if (auto e = skip_escape(); !e) return e;
            continue;
        }
        return unexpected(error_at_read(kControlCharacter));
    }
}

// ---- Values ----

JsonResult<bool> JsonReader::read_bool() {
    const std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofValue));
    if (*peek == 't' || *peek == 'f') {
        take_byte();
        if (auto e = parse_ident(*peek == 't' ? "rue" : "alse"); !e)
            return unexpected(std::move(e.error()));
        return *peek == 't';
    }
    return unexpected(invalid_type_ahead("a boolean"));
}

JsonResult<std::uint64_t> JsonReader::read_unsigned_general(std::uint64_t max, std::string_view expected) {
    const std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofValue));
    if (*peek != '-' && !is_digit(*peek)) return unexpected(invalid_type_ahead(expected));
    JsonResult<JsonNumber> n = parse_number();
    if (!n) return unexpected(std::move(n.error()));
    if (n->kind == JsonNumber::Kind::Unsigned && n->unsigned_value <= max) return n->unsigned_value;
    const std::string tail = ", expected " + std::string(expected);
    switch (n->kind) {
        case JsonNumber::Kind::Unsigned:
        case JsonNumber::Kind::Signed:
            return unexpected(error_at_read("invalid value: " + describe_number(*n) + tail));
        // Also reached by -0 and by integers too large for 64 bits, since convert_number turns
        // these into floats.
        case JsonNumber::Kind::Float: break;
    }
    return unexpected(error_at_read("invalid type: " + describe_number(*n) + tail));
}

JsonResult<double> JsonReader::read_f64() {
    const std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofValue));
    if (*peek != '-' && !is_digit(*peek)) return unexpected(invalid_type_ahead("f64"));
    JsonResult<JsonNumber> n = parse_number();
    if (!n) return unexpected(std::move(n.error()));
    // Integers are accepted and converted; above 2^53 the conversion may round. A null is refused
    // here, so a caller that allows one has to test for it first.
    switch (n->kind) {
        case JsonNumber::Kind::Unsigned: return static_cast<double>(n->unsigned_value);
        case JsonNumber::Kind::Signed: return static_cast<double>(n->signed_value);
        case JsonNumber::Kind::Float: break;
    }
    return n->float_value;
}

JsonResult<std::string> JsonReader::read_text() {
    const std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofValue));
    if (*peek != '"') return unexpected(invalid_type_ahead("a string"));
    take_byte();
    JsonResult<JsonKey> s = parse_string();
    if (!s) return unexpected(std::move(s.error()));
    // The copy is needed because the parsed view may lie in scratch_, which the next string
    // overwrites.
    return std::string(s->text);
}

// The end of the text counts as no null and raises no error, leaving the fault to the read that
// follows. Once an n is seen the method is committed, and anything other than null is an error.
JsonResult<bool> JsonReader::read_null_if_present() {
    const std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek || *peek != 'n') return false;
    take_byte();
    if (auto e = parse_ident("ull"); !e) return unexpected(std::move(e.error()));
    return true;
}

// Builds the error for a value of the wrong kind. A scalar is consumed so that the message can
// quote it and the position falls at its end. If the scalar is itself malformed, its own error is
// returned in place of the type error.
JsonReadError JsonReader::invalid_type_ahead(std::string_view expected) {
    const std::optional<unsigned char> peek = peek_past_whitespace();
    std::string description;
    switch (peek.value_or(0)) {
        case 'n':
        case 't':
        case 'f': {
            const unsigned char c = *peek;
            take_byte();
            auto e = parse_ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse");
            if (!e) return std::move(e.error());
            description = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
            break;
        }
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
            JsonResult<JsonNumber> n = parse_number();
            if (!n) return std::move(n.error());
            description = describe_number(*n);
            break;
        }
        case '"': {
            take_byte();
            JsonResult<JsonKey> s = parse_string();
            if (!s) return std::move(s.error());
            description = describe_string(s->text);
            break;
        }
        // Containers are named but not consumed, so the position stays just before the bracket.
        case '[': description = "sequence"; break;
        case '{': description = "map"; break;
        default: return error_at_look_ahead(kExpectedValue);
    }
    return error_at_read("invalid type: " + description + ", expected " + std::string(expected));
}

// The value is walked with a stack of open brackets in the scratch buffer; nothing is
// decoded, converted or counted against the nesting budget.
JsonResult<void> JsonReader::skip_value() {
    // Each open bracket is one byte in scratch_, so nesting uses no call stack. Clearing the
    // buffer also ends the life of any escaped key returned earlier.
    scratch_.clear();
    for (;;) {
        // A value begins here.
        std::optional<unsigned char> peek = peek_past_whitespace();
        if (!peek) return unexpected(error_at_look_ahead(kEofValue));
        switch (*peek) {
            case 'n': case 't': case 'f': {
                take_byte();
                if (auto e = parse_ident(*peek == 'n' ? "ull" : *peek == 't' ? "rue" : "alse"); !e) return e;
                break;
            }
            case '-': case '0': case '1': case '2': case '3': case '4':
            case '5': case '6': case '7': case '8': case '9': {
                // Because the number is not converted, 1e999 passes here although check_value
                // refuses it.
                if (auto s = scan_number(); !s) return unexpected(std::move(s.error()));
                break;
            }
            case '"': {
                take_byte();
                if (auto e = skip_string(); !e) return e;
                break;
            }
            case '[':
            case '{': {
                const char open = static_cast<char>(*peek);
                take_byte();
                scratch_.push_back(open);
                peek = peek_past_whitespace();
                if (!peek) return unexpected(error_at_look_ahead(open == '[' ? kEofList : kEofObject));
                if (*peek == (open == '[' ? ']' : '}')) {
                    take_byte();
                    scratch_.pop_back();
                    // An empty container is a finished value, so control leaves the switch and
                    // goes on to the closing loop. A container with content jumps back to the top
                    // instead.
                    break;
                }
                if (open == '{') {
                    if (*peek != '"') return unexpected(error_at_look_ahead(kKeyMustBeString));
                    take_byte();
                    if (auto e = skip_string(); !e) return e;
                    if (auto e = take_colon(); !e) return e;
                }
                continue;  // the first element or member value begins
            }
            default: return unexpected(error_at_look_ahead(kExpectedValue));
        }
        // A value has ended: close brackets until the next value begins or none is open.
        for (;;) {
            // With no bracket open, the value just ended was the one asked for.
            if (scratch_.empty()) return {};
            const char open = scratch_.back();
            peek = peek_past_whitespace();
            if (!peek) return unexpected(error_at_look_ahead(open == '[' ? kEofList : kEofObject));
            if (*peek == ',') {
                take_byte();
                // In an object the comma must be followed by a key and a colon, so both are passed
                // over here and the outer loop always resumes at a value.
                if (open == '{') {
                    peek = peek_past_whitespace();
                    if (!peek) return unexpected(error_at_look_ahead(kEofObject));
                    if (*peek != '"') return unexpected(error_at_look_ahead(kKeyMustBeString));
                    take_byte();
                    if (auto e = skip_string(); !e) return e;
                    if (auto e = take_colon(); !e) return e;
                }
                // Leaves only the closing loop; the outer loop then reads the next value.
                break;
            }
            if (*peek == (open == '[' ? ']' : '}')) {
                take_byte();
                scratch_.pop_back();
                continue;
            }
            return unexpected(error_at_look_ahead(open == '[' ? kExpectedListEnd : kExpectedObjectEnd));
        }
    }
}

// ---- Buffering ----

template <bool Keep>
JsonResult<void> JsonReader::take_seq_elements(std::vector<BufferedContent>& elements, bool first) {
    // `first` comes from the caller: take_value uses the default start, while check_tagged_record
    // passes false after reading the tag, so a comma is demanded before the next element. The
    // closing bracket is left for finish_array. Without Keep, elements are checked and dropped.
    for (;;) {
        JsonResult<bool> more = next_element(first);
        if (!more) return unexpected(std::move(more.error()));
        if (!*more) return {};
        JsonResult<BufferedContent> v = take_value<Keep>();
        if (!v) return unexpected(std::move(v.error()));
        if constexpr (Keep) elements.push_back(std::move(*v));
    }
}

template <bool Keep>
JsonResult<void> JsonReader::take_map_entries(std::vector<BufferedEntry>& entries) {
    bool first = true;
    for (;;) {
        JsonResult<std::optional<JsonKey>> key = next_key(first);
        if (!key) return unexpected(std::move(key.error()));
        if (!*key) return {};
        // The key has to be stored before the value is read, because strings inside the value
        // reuse scratch_. An escaped key is therefore copied, while a plain one borrows from the
        // input text, which must outlive the buffered content. Repeated keys are all kept in their
        // order of appearance.
        BufferedContent k;
        if constexpr (Keep)
            k = (*key)->escaped ? BufferedContent::make_string(std::string((*key)->text))
                                : BufferedContent::make_str((*key)->text);
        if (auto e = take_colon(); !e) return e;
        JsonResult<BufferedContent> v = take_value<Keep>();
        if (!v) return unexpected(std::move(v.error()));
        if constexpr (Keep) entries.push_back(BufferedEntry{std::move(k), std::move(*v)});
    }
}

// `first` must be the byte peeked at index_, still unread, and must begin a keyword or a number.
// Strings and brackets are handled by the callers.
JsonResult<BufferedContent> JsonReader::parse_scalar(unsigned char first) {
    if (first == 'n' || first == 't' || first == 'f') {
        take_byte();
        if (auto e = parse_ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse"); !e)
            return unexpected(std::move(e.error()));
        return first == 'n' ? BufferedContent::make_unit() : BufferedContent::make_bool(first == 't');
    }
    JsonResult<JsonNumber> n = parse_number();
    if (!n) return unexpected(std::move(n.error()));
    switch (n->kind) {
        case JsonNumber::Kind::Unsigned: return BufferedContent::make_unsigned(n->unsigned_value);
        case JsonNumber::Kind::Signed: return BufferedContent::make_signed(n->signed_value);
        case JsonNumber::Kind::Float: break;
    }
    return BufferedContent::make_float(n->float_value);
}

// Every fault inside a container already carries its position, so a failed body returns at
// once: looking for the closing bracket would only form (and scan the text for) an error that
// is never shown, once per level of an input nested to the budget.
template <bool Keep>
JsonResult<BufferedContent> JsonReader::take_value() {
    const std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofValue));
    switch (*peek) {
        case 'n': case 't': case 'f':
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            return parse_scalar(*peek);
        case '"': {
            take_byte();
            JsonResult<JsonKey> s = parse_string();
            if (!s) return unexpected(std::move(s.error()));
            // The string has been parsed in full before it is dropped, so faults in escapes and
            // UTF-8 are reported with or without Keep.
            if constexpr (!Keep) return BufferedContent::make_unit();
            return s->escaped ? BufferedContent::make_string(std::string(s->text))
                              : BufferedContent::make_str(s->text);
        }
        case '[': {
            // Values nest by recursion through take_seq_elements and take_map_entries, so this
            // budget check is what bounds the depth of the call stack.
            if (auto e = enter_container(); !e) return unexpected(std::move(e.error()));
            std::vector<BufferedContent> elements;
            JsonResult<void> body = take_seq_elements<Keep>(elements);
            // Runs before the result of the body is examined, so leaving the container is
            // accounted for on failure as well as on success.
            leave_container();
            if (!body) return unexpected(std::move(body.error()));
            if (auto finish = finish_array(); !finish) return unexpected(std::move(finish.error()));
            return BufferedContent::make_seq(std::move(elements));
        }
        case '{': {
            if (auto e = enter_container(); !e) return unexpected(std::move(e.error()));
            std::vector<BufferedEntry> entries;
            JsonResult<void> body = take_map_entries<Keep>(entries);
            leave_container();
            if (!body) return unexpected(std::move(body.error()));
            if (auto finish = finish_object(); !finish) return unexpected(std::move(finish.error()));
            return BufferedContent::make_map(std::move(entries));
        }
        default: return unexpected(error_at_look_ahead(kExpectedValue));
    }
}

JsonResult<BufferedContent> JsonReader::buffer_value() { return take_value<true>(); }

// Walks the value as buffer_value does but keeps nothing. Unlike skip_value it decodes strings,
// converts numbers and counts nesting against the budget, so it reports the faults that buffering
// would.
JsonResult<void> JsonReader::check_value() {
    JsonResult<BufferedContent> v = take_value<false>();
    if (!v) return unexpected(std::move(v.error()));
    return {};
}

// ---- Content stream ----

JsonResult<BufferedContent> JsonContentStream::value() {
    // Hands out one value at a time. A container comes back as an empty sequence or map that only
    // announces its kind; the caller then reads its contents through more() or key() until they
    // report the end.
    const std::optional<unsigned char> peek = reader_.peek_past_whitespace();
    if (!peek) return unexpected(reader_.error_at_look_ahead(kEofValue));
    switch (*peek) {
        case 'n': case 't': case 'f':
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9':
            return reader_.parse_scalar(*peek);
        case '"': {
            reader_.take_byte();
            JsonResult<JsonKey> s = reader_.parse_string();
            if (!s) return unexpected(std::move(s.error()));
            // An escaped string is not copied here as it is in take_value, so the text has to be
            // used before the next string is read.
            return BufferedContent::make_str(s->text);
        }
        case '[':
            reader_.take_byte();
            // firsts_ holds one flag for each container opened and not yet finished, with the
            // innermost last. Nested containers thus need an entry here and no recursion.
            firsts_.push_back(true);
            return BufferedContent::make_seq({});
        case '{':
            reader_.take_byte();
            firsts_.push_back(true);
            return BufferedContent::make_map({});
        default: return unexpected(reader_.error_at_look_ahead(kExpectedValue));
    }
}

JsonResult<bool> JsonContentStream::more() {
    // Needs an open array on top of firsts_. The flag is copied out for next_element to update and
    // is stored back before the container can be popped.
    bool first = firsts_.back();
    JsonResult<bool> more = reader_.next_element(first);
    if (!more) return more;
    firsts_.back() = first;
    if (*more) return true;
    // The end of the array removes its flag and takes its bracket, so after false the stream is
    // back in the enclosing container and more() must not be called again for this one.
    firsts_.pop_back();
    if (auto e = reader_.finish_array(); !e) return unexpected(std::move(e.error()));
    return false;
}

JsonResult<std::optional<BufferedContent>> JsonContentStream::key() {
    // The counterpart of more() for an open object. An empty optional means that the object has
    // been closed and its flag removed.
    bool first = firsts_.back();
    JsonResult<std::optional<JsonKey>> key = reader_.next_key(first);
    if (!key) return unexpected(std::move(key.error()));
    firsts_.back() = first;
    if (!*key) {
        firsts_.pop_back();
        if (auto e = reader_.finish_object(); !e) return unexpected(std::move(e.error()));
        return std::optional<BufferedContent>{};
    }
    // The colon is taken here, so after a key the caller can go straight to value().
    if (auto e = reader_.take_colon(); !e) return unexpected(std::move(e.error()));
    return std::optional<BufferedContent>(BufferedContent::make_str((*key)->text));
}

// Returns the tag's position in `variants`, which is how callers identify the variant. Names are
// compared byte for byte, and an unknown one is reported with the list of accepted names.
JsonResult<std::size_t> JsonReader::read_tag_value(std::span<const std::string_view> variants) {
    const std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofValue));
    if (*peek != '"') return unexpected(invalid_type_ahead("variant identifier"));
    take_byte();
    JsonResult<JsonKey> s = parse_string();
    if (!s) return unexpected(std::move(s.error()));
    for (std::size_t i = 0; i < variants.size(); ++i)
        if (variants[i] == s->text) return i;
    return unexpected(error_at_read("unknown variant `" + std::string(s->text) + "`, expected " +
                                    variant_list_text(variants)));
}

JsonResult<std::size_t> JsonReader::check_tagged_record(std::string_view tag,
                                                        std::span<const std::string_view> variants,
                                                        std::string_view expecting) {
    // Checks a whole record and returns only its variant. Two forms are accepted: an object with
    // the tag at any place among its keys, or an array whose first element is the tag. The other
    // values are checked and not kept.
    const std::optional<unsigned char> peek = peek_past_whitespace();
    if (!peek) return unexpected(error_at_look_ahead(kEofValue));
    if (*peek != '{' && *peek != '[') return unexpected(invalid_type_ahead(expecting));
    const bool map_form = *peek == '{';
    if (auto e = enter_container(); !e) return unexpected(std::move(e.error()));
    const auto missing_tag = [&] {
        // Left without a position on purpose: with_position fills it in after the closing bracket
        // has been tried. For {"a":1} without the tag, the fault is therefore placed at column 7,
        // the brace itself.
        return unexpected(JsonReadError{"missing field `" + std::string(tag) + "`", 0, 0});
    };
    JsonResult<std::size_t> body = [&]() -> JsonResult<std::size_t> {
        bool first = true;
        if (map_form) {
            std::optional<std::size_t> variant;
            for (;;) {
                JsonResult<std::optional<JsonKey>> key = next_key(first);
                if (!key) return unexpected(std::move(key.error()));
                if (!*key) break;
                // The comparison comes before the colon and the value are read, while the key's
                // text is still valid.
                if ((*key)->text == tag) {
                    // A second tag is refused even when it repeats the same name, and its value is
                    // not read.
                    if (variant)
                        return unexpected(JsonReadError{"duplicate field `" + std::string(tag) + "`", 0, 0});
                    if (auto e = take_colon(); !e) return unexpected(std::move(e.error()));
                    JsonResult<std::size_t> v = read_tag_value(variants);
                    if (!v) return unexpected(std::move(v.error()));
                    variant = *v;
                    continue;
                }
                if (auto e = take_colon(); !e) return unexpected(std::move(e.error()));
                if (auto v = check_value(); !v) return unexpected(std::move(v.error()));
            }
            if (!variant) return missing_tag();
            return *variant;
        }
        JsonResult<bool> more = next_element(first);
        if (!more) return unexpected(std::move(more.error()));
        if (!*more) return missing_tag();
        JsonResult<std::size_t> variant = read_tag_value(variants);
        if (!variant) return unexpected(std::move(variant.error()));
        std::vector<BufferedContent> none;
        // next_element has already cleared `first`, so the elements after the tag must be
        // separated by commas. `none` stays empty because nothing is kept.
        if (auto e = take_seq_elements<false>(none, first); !e) return unexpected(std::move(e.error()));
        return *variant;
    }();
    leave_container();
    // Attempted even when the body failed, since it moves the read position that an unplaced body
    // error receives below.
    JsonResult<void> finish = map_form ? finish_object() : finish_array();
    // The body's error comes first: after an early stop, the finish step usually fails too, but
    // only as a consequence.
    if (!body) return unexpected(with_position(std::move(body.error())));
    if (!finish) return unexpected(std::move(finish.error()));
    return body;
}

}  // namespace wendlemoor
