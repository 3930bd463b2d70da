/*
 * Decodes CBOR from an in-memory byte span, one item head at a time, and turns the items into C++
 * values or into errors with a set wording. A value rule pulls a head, passes tags where it allows
 * them, then takes the string content or walks the elements. A head that the next step must see
 * again is put back first, and a single head can wait at a time. Entering an array or map takes a
 * nesting level, which bounds recursion, and list reservations draw on a budget of their own held
 * by the reader. Bad input travels back as an error result, while a wrong order of calls on the
 * reader goes to expect.
 */
#include "artifact/cbor_reader.hpp"

#include <bit>
#include <limits>

#include "artifact/cbor_writer.hpp"
#include "support/float_text.hpp"
#include "support/panic.hpp"

namespace wendlemoor {

namespace {

// The largest n for which the CBOR negative -1 - n still fits a signed 64-bit integer: n = 2^63 -
// 1 gives -2^63.
constexpr std::uint64_t I64_MAX_MAGNITUDE = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr unsigned __int128 U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The same bound for signed 128-bit values. Testing against it first also keeps the magnitude + 1
// in the messages below from wrapping to 0.
constexpr unsigned __int128 I128_MAX = (static_cast<unsigned __int128>(1) << 127) - 1;

// No leading zeros are added, so 0x7F gives 7f. Digits come out lowest first and are put in at the
// front; the do-while makes 0 give one digit instead of an empty string.
std::string hex_lower(std::uint32_t value) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    do {
        out.insert(out.begin(), DIGITS[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return out;
}

// Length of the valid UTF-8 sequence at `i`, or 0 with `maximal` the length of the longest
// prefix that could have started a valid sequence (at least 1).
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t i, std::size_t& maximal) {
    const std::uint8_t lead = s[i];
    maximal = 1;
    if (lead < 0x80) return 1;
    std::size_t width = 0;
    // These bounds narrow the second byte alone; later bytes use 80 to BF. A0 after E0 and 90
    // after F0 shut out overlong forms, 9F after ED shuts out surrogates, and 8F after F4 shuts
    // out code points above U+10FFFF.
    std::uint8_t low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        width = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        width = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Continuation bytes, C0 and C1 (which could start only overlong forms) and F5 to FF
        // cannot lead a sequence, so maximal stays 1.
        return 0;
    }
    for (std::size_t k = 1; k < width; ++k) {
        // A sequence cut off by the end of the span is invalid, but maximal keeps the part that
        // was good: E2 82 at the end returns 0 with maximal 2.
        if (i + k >= s.size()) return 0;
        const std::uint8_t b = s[i + k];
        const std::uint8_t lo = k == 1 ? low : 0x80;
        const std::uint8_t hi = k == 1 ? high : 0xBF;
        if (b < lo || b > hi) return 0;
        maximal = k + 1;
    }
    return width;
}

// Decodes one valid UTF-8 sequence.
std::uint32_t utf8_code_point(std::span<const std::uint8_t> s, std::size_t i, std::size_t width) {
    if (width == 1) return s[i];
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F and 0x07 for widths 2, 3 and 4.
    // E2 82 AC gives 2, then 0x82, then 0x20AC. The bytes must have passed utf8_sequence, as
    // nothing is checked here.
    std::uint32_t cp = s[i] & (0xFF >> (width + 1));
    for (std::size_t k = 1; k < width; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    return cp;
}

CborError end_of_input() { return CborError::EndOfInput{}; }
CborError syntax(std::uint64_t offset) { return CborError::Syntax{offset}; }

// Feeds every byte of a byte string (definite, or in definite chunks of bytes) to `on_byte`,
// reading them one by one so that a failure of `on_byte` comes before the end of input.
template <class OnByte>
CborResult<void> for_each_string_byte(CborReader& reader, const CborHead& head, OnByte&& on_byte) {
    auto definite = [&](std::uint64_t length) -> CborResult<void> {
        for (std::uint64_t i = 0; i < length; ++i) {
            // Taking single bytes means a declared length beyond the input fails only once the
            // bytes run out, so on_byte can refuse an earlier byte first.
            auto byte = reader.take(1);
            if (!byte) return std::unexpected(std::move(byte.error()));
            if (auto ok = on_byte((*byte)[0]); !ok) return ok;
        }
        return {};
    };
    if (!head.indefinite()) return definite(head.argument);
    for (;;) {
        auto chunk = reader.pull();
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        // The break must be tested before the major type, since its own major type is 7 and the
        // next test would refuse it as a syntax error.
        if (chunk->is_break()) return {};
        // Chunks must be definite strings of the same major type as the opening head. Heads come
        // from a plain pull, so a tag in front of a chunk is refused here too.
        if (chunk->major != head.major || chunk->indefinite()) return std::unexpected(syntax(chunk->offset));
        if (auto ok = definite(chunk->argument); !ok) return ok;
    }
}

// Calls on_chunk(bytes, head) for each definite piece of a string, the bytes taken in place.
template <class OnChunk>
CborResult<void> for_each_string_chunk(CborReader& reader, const CborHead& head, OnChunk&& on_chunk) {
    if (!head.indefinite()) {
        // The whole piece is taken at once, so on_chunk does not run on a piece that the input
        // cuts short.
        auto bytes = reader.take(head.argument);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        return on_chunk(*bytes, head);
    }
    for (;;) {
        auto chunk = reader.pull();
        if (!chunk) return std::unexpected(std::move(chunk.error()));
        if (chunk->is_break()) return {};
        if (chunk->major != head.major || chunk->indefinite()) return std::unexpected(syntax(chunk->offset));
        auto bytes = reader.take(chunk->argument);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (auto ok = on_chunk(*bytes, *chunk); !ok) return ok;
    }
}

// Skips the rest of an indefinite array after its put-back elements, counting them.
CborResult<std::uint64_t> count_rest_of_indefinite(CborReader& reader) {
    // Elements the caller has already read are not included, so callers add their own number to
    // this count.
    std::uint64_t count = 0;
    for (;;) {
        auto next = reader.pull();
        if (!next) return std::unexpected(std::move(next.error()));
        if (next->is_break()) return count;
        // The pull was just a look for the closing break. Any other head goes back so that
        // cbor_skip_value starts at the head of the element; breaks of nested containers are
        // consumed inside that call.
        reader.push(*next);
        if (auto ok = cbor_skip_value(reader); !ok) return std::unexpected(std::move(ok.error()));
        ++count;
    }
}

}  // namespace

// ---- Error form ----------------------------------------------------------------------------

std::string CborError::message() const {
    // Only the semantic text is escaped, since it alone can carry input text inside quotes. An
    // offset of 5 reads Some(5), a missing one None. The last branch stands for the recursion
    // limit, so a new error kind needs a branch before it.
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Semantic>) {
                const std::string position = e.offset ? "Some(" + std::to_string(*e.offset) + ")" : "None";
                return "Semantic(" + position + ", \"" + cbor_escape(e.message) + "\")";
            } else if constexpr (std::is_same_v<E, Syntax>) {
                return "Syntax(" + std::to_string(e.offset) + ")";
            } else if constexpr (std::is_same_v<E, EndOfInput>) {
                return "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })";
            } else {
                return "RecursionLimitExceeded";
            }
        },
        value);
}

// Meant for float heads: info 25 and 26 select half and single, and anything else is taken as the
// bits of a double. Half bits 0x3C00 give 1.0.
double CborHead::float_value() const {
    if (info == 25) return cbor_half_to_double(static_cast<std::uint16_t>(argument));
    if (info == 26) return cbor_single_to_double(static_cast<std::uint32_t>(argument));
    return std::bit_cast<double>(argument);
}

// ---- Reader state --------------------------------------------------------------------------

CborResult<CborHead> CborReader::pull_general() {
    // A put-back head is returned as already decoded. push moved the position back to the start of
    // the head, so it must jump to the end again before content is taken.
    if (pushed_) {
        CborHead head = *pushed_;
        pushed_.reset();
        position_ = head.end;
        return head;
    }
    if (position_ >= input_.size()) return std::unexpected(end_of_input());
    CborHead head;
    head.offset = position_;
    const std::uint8_t initial = input_[position_++];
    // The top three bits are the major type and the low five the info. The bytes 19 01 00 give
    // major 0, info 25, a two-byte argument and the value 256.
    head.major = initial >> 5;
    head.info = initial & 0x1F;
    if (head.info < 24) {
        head.argument = head.info;
    } else if (head.info <= 27) {
        // Info 24 to 27 means 1, 2, 4 or 8 argument bytes, highest byte first. The position is at
        // most the input size here, so the subtraction below cannot wrap.
        const std::size_t width = std::size_t{1} << (head.info - 24);
        if (input_.size() - position_ < width) return std::unexpected(end_of_input());
        std::uint64_t argument = 0;
        for (std::size_t i = 0; i < width; ++i) argument = (argument << 8) | input_[position_ + i];
        position_ += width;
        head.argument = argument;
    } else if (head.info <= 30) {
        // Info 28 to 30 is reserved in CBOR, whatever the major type.
        return std::unexpected(syntax(head.offset));
    } else if (head.major == 0 || head.major == 1 || head.major == 6) {
        // Info 31 is left. Integers and tags have no indefinite form; for strings, arrays and maps
        // it opens one, and for major 7 it is the break. The argument is not set on this path, so
        // test indefinite() before using it.
        return std::unexpected(syntax(head.offset));
    }
    head.end = position_;
    return head;
}

// Rewinds to the start of the head and keeps its decoded form for the next pull. The second check
// ties the call to the head just read: once content has been taken, the position no longer equals
// head.end and the head cannot go back.
void CborReader::push(const CborHead& head) {
    expect(!pushed_, "CBOR reader: only one item head can be put back");
    expect(head.end == position_, "CBOR reader: only the head just read can be put back");
    pushed_ = head;
    position_ = head.offset;
}


CborResult<std::span<const std::uint8_t>> CborReader::take_general(std::uint64_t count) {
    // With a head put back, the position stands at the first byte of that head, so the content
    // would begin with the head's own bytes.
    expect(!pushed_, "CBOR reader: string content read while a head is put back");
    // Comparing with what is left avoids position_ + count, which could wrap for a declared length
    // near 2^64. The result is a view of the input, so the input buffer must outlive it.
    if (count > input_.size() - position_) return std::unexpected(end_of_input());
    auto bytes = input_.subspan(position_, static_cast<std::size_t>(count));
    position_ += count;
    return bytes;
}

// Takes nothing when it fails, so a caller builds its CborLevel only after a success. Functions
// that return with the level still taken leave that step to their caller.
CborResult<void> CborReader::take_level() {
    if (levels_ == 0) return std::unexpected(CborError::RecursionLimitExceeded{});
    --levels_;
    return {};
}

void CborReader::give_level() {
    // The budget may not rise above its full size, which catches a level returned without having
    // been taken.
    expect(levels_ < CBOR_NESTING_LEVELS, "CBOR reader: nesting level given back twice");
    ++levels_;
}

// ---- Messages ------------------------------------------------------------------------------

CborError cbor_semantic(std::string message) { return CborError::Semantic{std::nullopt, std::move(message)}; }

// Carries no offset. Found "bytes" and expected "array" give: invalid type: bytes, expected array.
CborError cbor_invalid_type(std::string_view found, std::string_view expected) {
    std::string message = "invalid type: ";
    message += found;
    message += ", expected ";
    message += expected;
    return cbor_semantic(std::move(message));
}

CborError cbor_invalid_length(std::uint64_t length, std::string_view expected) {
    std::string message = "invalid length " + std::to_string(length) + ", expected ";
    message += expected;
    return cbor_semantic(std::move(message));
}

std::string cbor_float_description(double value) {
    std::string text = float_text(value);
    // Gives whole values a point so that they read as floats, 3 becoming 3.0. NaN and the
    // infinities are left as they are.
    if (text != "NaN" && text != "inf" && text != "-inf" && text.find('.') == std::string::npos) text += ".0";
    return text;
}

// Written out by hand because std::to_string has no 128-bit overload. The do-while makes zero
// print as 0.
std::string cbor_u128_text(unsigned __int128 value) {
    std::string out;
    do {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return out;
}

namespace {
// -1 - argument, as text.
std::string negative_text(std::uint64_t argument) {
    // Widening comes before the addition: the argument 2^64 - 1 stands for -18446744073709551616,
    // while adding 1 in 64 bits would wrap to 0.
    return "-" + cbor_u128_text(static_cast<unsigned __int128>(argument) + 1);
}
}  // namespace

// Works from the head alone and consumes no string content or elements, so integers, floats and
// booleans show their value while strings and containers show just their kind.
std::string cbor_describe(const CborHead& head) {
    switch (head.major) {
        case 0: return "integer `" + std::to_string(head.argument) + "`";
        case 1: return "integer `" + negative_text(head.argument) + "`";
        case 2: return "bytes";
        case 3: return "string";
        case 4: return "sequence";
        case 5: return "map";
        case 6: return "tag";
        default: break;
    }
    if (head.is_float()) return "floating point `" + cbor_float_description(head.float_value()) + "`";
    if (head.is_break()) return "break";
    if (head.is_false()) return "boolean `false`";
    if (head.is_true()) return "boolean `true`";
    if (head.is_null()) return "null";
    if (head.is_undefined()) return "undefined";
    return "simple";
}

// Escapes quotes, backslashes and control characters and copies other text through, non-ASCII
// included. It moves by whole UTF-8 sequences, so a continuation byte is not mistaken for a
// control character of its own.
std::string cbor_escape(std::string_view text) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t maximal = 1;
        const std::size_t width = utf8_sequence(bytes, i, maximal);
        if (width == 0) {  // not reached for checked text; kept as it stands
            out.push_back(static_cast<char>(bytes[i++]));
            continue;
        }
        const std::uint32_t cp = utf8_code_point(bytes, i, width);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                // Covers the remaining controls below 0x20, DEL, and 0x80 to 0x9F. ESC comes out
                // as the code 1b between braces, without padding.
                if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                    out += "\\u{" + hex_lower(cp) + "}";
                } else {
                    out.append(text.substr(i, width));
                }
        }
        i += width;
    }
    return out;
}

bool cbor_valid_utf8(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // ASCII bytes are passed without the sequence check. Empty input counts as valid.
        if (bytes[i] < 0x80) {
            ++i;
            continue;
        }
        std::size_t maximal = 1;
        const std::size_t width = utf8_sequence(bytes, i, maximal);
        if (width == 0) return false;
        i += width;
    }
    return true;
}

// One U+FFFD replaces each longest broken prefix, not each broken byte: 41 E2 82 42 gives A, one
// U+FFFD, then B.
std::string cbor_lossy_utf8(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t maximal = 1;
        const std::size_t width = utf8_sequence(bytes, i, maximal);
        if (width == 0) {
            out += "\xEF\xBF\xBD";
            // maximal is at least 1, so the loop moves forward on any bad byte.
            i += maximal;
        } else {
            out.append(reinterpret_cast<const char*>(bytes.data() + i), width);
            i += width;
        }
    }
    return out;
}

// Puts each name in backquotes. Two names are joined by "or"; three or more become "one of" and a
// comma-separated list, in the order given.
std::string cbor_variant_list(std::span<const std::string_view> names) {
    auto quoted = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    if (names.empty()) return "there are no variants";
    if (names.size() == 1) return quoted(names[0]);
    if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += quoted(names[i]);
    }
    return out;
}

// The name is raw bytes because a key may arrive as a byte string that is not valid UTF-8; the
// lossy form still gives printable text.
CborError cbor_unknown_variant(std::span<const std::uint8_t> name, std::span<const std::string_view> names) {
    return cbor_semantic("unknown variant `" + cbor_lossy_utf8(name) + "`, expected " + cbor_variant_list(names));
}

// A byte string read as a list counts as a list of integers, so the refused byte is reported as an
// integer: 7 where a boolean is wanted reads as integer 7, expected a boolean.
CborError cbor_refuse_byte(std::uint8_t byte, std::string_view description) {
    return cbor_invalid_type("integer `" + std::to_string(byte) + "`", description);
}

// The singular is for 1 alone; 0 takes the plural.
std::string cbor_elements_in_sequence(std::size_t n) {
    return n == 1 ? "1 element in sequence" : std::to_string(n) + " elements in sequence";
}

// ---- Items ---------------------------------------------------------------------------------

CborResult<void> cbor_read_text_content(CborReader& reader, const CborHead& head, std::string& out) {
    return for_each_string_chunk(reader, head, [&](std::span<const std::uint8_t> bytes, const CborHead& piece) -> CborResult<void> {
        // Each piece must be valid by itself. A character split across two chunks is refused at
        // the offset of the first chunk, even though the joined bytes would be valid.
        if (!cbor_valid_utf8(bytes)) return std::unexpected(syntax(piece.offset));
        // Appends without clearing, so on failure out still holds the pieces read before the bad
        // one.
        out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    });
}

CborResult<void> cbor_read_bytes_content(CborReader& reader, const CborHead& head, std::vector<std::uint8_t>& out) {
    return for_each_string_chunk(reader, head, [&](std::span<const std::uint8_t> bytes, const CborHead&) -> CborResult<void> {
        // The vector grows by bytes already found in the input, not by a declared length.
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    });
}

// Consumes the content without keeping it. Text is still checked, so malformed UTF-8 is an error
// even in a value that is being skipped.
CborResult<void> cbor_pass_string(CborReader& reader, const CborHead& head) {
    const bool text = head.is_text();
    return for_each_string_chunk(reader, head, [&](std::span<const std::uint8_t> bytes, const CborHead& piece) -> CborResult<void> {
        if (text && !cbor_valid_utf8(bytes)) return std::unexpected(syntax(piece.offset));
        return {};
    });
}

// Returns a view of the reader's scratch space, not of the input. A later call overwrites it, so
// the caller must match or copy the key before reading another.
CborResult<std::span<const std::uint8_t>> cbor_read_key(CborReader& reader) {
    auto head = reader.pull_past_tags();
    if (!head) return std::unexpected(std::move(head.error()));
    // Only definite strings that fit the scratch size are accepted; this test bounds the copy
    // below. A longer or chunked key falls through to the type error with its content unread.
    if ((head->is_text() || head->is_bytes()) && !head->indefinite() && head->argument <= CBOR_SCRATCH_SIZE) {
        auto bytes = reader.take(head->argument);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        if (head->is_text() && !cbor_valid_utf8(*bytes)) return std::unexpected(syntax(head->offset));
        auto scratch = reader.scratch();
        std::copy(bytes->begin(), bytes->end(), scratch.begin());
        return std::span<const std::uint8_t>(scratch.data(), bytes->size());
    }
    return std::unexpected(cbor_invalid_type(cbor_describe(*head), "str or bytes"));
}

// Expects the tag head, 2 or 3, to be consumed already. For tag 3 the value meant is -1 -
// magnitude, so magnitude 0 with negative set stands for -1. An empty byte string gives magnitude
// 0.
CborResult<CborBignum> cbor_read_bignum(CborReader& reader, const CborHead& tag) {
    auto head = reader.pull();
    if (!head) return std::unexpected(std::move(head.error()));
    if (!head->is_bytes()) return std::unexpected(cbor_invalid_type(cbor_describe(*head), "bytes"));
    CborBignum bignum;
    bignum.negative = tag.argument == 3;
    int significant = 0;
    auto ok = for_each_string_byte(reader, *head, [&](std::uint8_t byte) -> CborResult<void> {
        // Leading zeros do not use up the limit, so a longer string with at most 16 bytes after
        // its zeros is still read. Zeros after the first non-zero byte do count: 01 00 is 256.
        if (significant == 0 && byte == 0) return {};
        // Sixteen bytes fill the 128-bit magnitude; shifting in another would push the top byte
        // out.
        if (significant == 16) return std::unexpected(cbor_semantic("bigint too large"));
        bignum.magnitude = (bignum.magnitude << 8) | byte;
        ++significant;
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return bignum;
}

// Yields uint64 for non-negative numbers and int64 for negative ones. Numbers that fit just 128
// bits are refused with their value in the message, since the result has no wider form.
CborResult<std::variant<std::uint64_t, std::int64_t>> cbor_bignum_to_any(const CborBignum& bignum) {
    if (!bignum.negative) {
        if (bignum.magnitude <= U64_MAX) return static_cast<std::uint64_t>(bignum.magnitude);
        return std::unexpected(
            cbor_invalid_type("integer `" + cbor_u128_text(bignum.magnitude) + "` as u128", "any value"));
    }
    // Must precede the last return, where magnitude + 1 would wrap for the largest magnitude.
    if (bignum.magnitude > I128_MAX) return std::unexpected(cbor_semantic("integer too large"));
    // Within this bound the subtraction cannot overflow: magnitude 2^63 - 1 gives -2^63, the
    // lowest int64. Magnitude 2^63 goes on to the i128 refusal.
    if (bignum.magnitude <= I64_MAX_MAGNITUDE)
        return -1 - static_cast<std::int64_t>(bignum.magnitude);
    return std::unexpected(
        cbor_invalid_type("integer `-" + cbor_u128_text(bignum.magnitude + 1) + "` as i128", "any value"));
}

// Tags, arrays and maps each take a level, so the depth of this recursion is bounded by the
// nesting budget; long flat runs of items are loops.
CborResult<void> cbor_skip_value(CborReader& reader) {
    auto head = reader.pull();
    if (!head) return std::unexpected(std::move(head.error()));
    switch (head->major) {
        case 0:
        case 1: return {};
        case 2:
        case 3: return cbor_pass_string(reader, *head);
        case 4:
        case 5: {
            if (auto ok = reader.take_level(); !ok) return ok;
            CborLevel level(reader);
            // A map entry is two values, a key and what it maps to. If a break stands where the
            // second belongs, the nested call refuses it.
            const std::uint64_t per_entry = head->is_map() ? 2 : 1;
            return cbor_for_each_element(reader, *head, [&]() -> CborResult<void> {
                for (std::uint64_t k = 0; k < per_entry; ++k)
                    if (auto ok = cbor_skip_value(reader); !ok) return ok;
                return {};
            });
        }
        case 6: {
            if (head->argument == 2 || head->argument == 3) {
                auto next = reader.pull();
                if (!next) return std::unexpected(std::move(next.error()));
                // A short definite byte string under tag 2 or 3 is read as a number and takes no
                // nesting level. Anything else under these tags, such as a longer or chunked
                // string, is skipped like the content of any other tag.
                if (next->is_bytes() && !next->indefinite() && next->argument <= 16) {
                    reader.push(*next);
                    auto bignum = cbor_read_bignum(reader, *head);
                    if (!bignum) return std::unexpected(std::move(bignum.error()));
                    // The range rule holds even for a skipped number: below -2^127 is an error.
                    if (bignum->negative && bignum->magnitude > I128_MAX)
                        return std::unexpected(cbor_semantic("integer too large"));
                    return {};
                }
                // Returns the peeked head so that the recursive call sees the tag's content from
                // its start.
                reader.push(*next);
            }
            if (auto ok = reader.take_level(); !ok) return ok;
            CborLevel level(reader);
            return cbor_skip_value(reader);
        }
        default: break;
    }
    // Closing breaks are consumed by the loops that walk containers, so a break that arrives here
    // stands where a value was due.
    if (head->is_break()) return std::unexpected(cbor_invalid_type("break", "non-break"));
    if (head->is_float() || head->is_false() || head->is_true() || head->is_null() || head->is_undefined()) return {};
    // Simple values other than the booleans, null and undefined are refused, even in a value
    // nobody wants.
    return std::unexpected(cbor_invalid_type("simple", "known simple value"));
}

// ---- Value rules ---------------------------------------------------------------------------

CborResult<std::uint64_t> cbor_read_unsigned(CborReader& reader) {
    // Tags are passed over except 2 and 3, because those change the meaning of the bytes after
    // them into a number.
    CborResult<CborHead> head = reader.pull();
    while (head && head->is_tag() && head->argument != 2 && head->argument != 3) head = reader.pull();
    if (!head) return std::unexpected(std::move(head.error()));
    if (head->is_unsigned()) return head->argument;
    if (head->is_negative()) return std::unexpected(cbor_semantic("unexpected negative integer"));
    // The loop has left tags 2 and 3 only. A bignum that fits is accepted like a plain integer:
    // tag 2 over the single byte 05 gives 5.
    if (head->is_tag()) {
        auto bignum = cbor_read_bignum(reader, *head);
        if (!bignum) return std::unexpected(std::move(bignum.error()));
        if (bignum->negative) return std::unexpected(cbor_semantic("unexpected negative integer"));
        if (bignum->magnitude > U64_MAX) return std::unexpected(cbor_semantic("integer too large"));
        return static_cast<std::uint64_t>(bignum->magnitude);
    }
    return std::unexpected(cbor_invalid_type(cbor_describe(*head), "integer"));
}

CborResult<std::uint16_t> cbor_read_u16(CborReader& reader) {
    // Reads at full width first, so that a number out of range is named in the message: 65536 is
    // refused with its value, not cut to 0.
    auto value = cbor_read_unsigned(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    if (*value > 0xFFFF)
        return std::unexpected(cbor_semantic("invalid value: integer `" + std::to_string(*value) + "`, expected u16"));
    return static_cast<std::uint16_t>(*value);
}

CborResult<double> cbor_read_float(CborReader& reader) {
    auto head = reader.pull_past_tags();
    if (!head) return std::unexpected(std::move(head.error()));
    // Integers are not converted: a 1 written as a CBOR integer is refused, while 1.0 in any of
    // the three float widths is accepted.
    if (head->is_float()) return head->float_value();
    return std::unexpected(cbor_invalid_type(cbor_describe(*head), "float"));
}

CborResult<bool> cbor_read_bool(CborReader& reader) {
    auto head = reader.pull_past_tags();
    if (!head) return std::unexpected(std::move(head.error()));
    if (head->is_false()) return false;
    if (head->is_true()) return true;
    // Unlike the other type errors of these value rules, this one has an offset: that of the
    // refused item, after any tags.
    return std::unexpected(CborError::Semantic{head->offset, "expected bool"});
}

CborResult<std::string> cbor_read_text(CborReader& reader) {
    auto head = reader.pull_past_tags();
    if (!head) return std::unexpected(std::move(head.error()));
    if (!head->is_text()) return std::unexpected(cbor_invalid_type(cbor_describe(*head), "string"));
    std::string out;
    if (auto ok = cbor_read_text_content(reader, *head, out); !ok) return std::unexpected(std::move(ok.error()));
    return out;
}

// Accepts an array or a byte string standing for a list of small integers. After an array the
// level is still taken and the caller must hold it in a CborLevel; after bytes no level is taken
// and the content is already consumed.
CborResult<CborListStart> cbor_begin_list(CborReader& reader) {
    auto head = reader.pull_past_tags();
    if (!head) return std::unexpected(std::move(head.error()));
    CborListStart start;
    start.head = *head;
    if (head->is_array()) {
        if (auto ok = reader.take_level(); !ok) return std::unexpected(std::move(ok.error()));
        return start;
    }
    if (head->is_bytes()) {
        start.bytes = true;
        if (!head->indefinite()) {
            auto content = reader.take(head->argument);
            if (!content) return std::unexpected(std::move(content.error()));
            // A view of the input, with nothing copied; collected stays unused on this path.
            start.content = *content;
        } else {
            if (auto ok = cbor_read_bytes_content(reader, *head, start.collected); !ok)
                return std::unexpected(std::move(ok.error()));
            // content views the buffer owned by collected. Moving the result keeps that buffer in
            // place, but a copy's content would still point into the original.
            start.content = start.collected;
        }
        return start;
    }
    return std::unexpected(cbor_invalid_type(cbor_describe(*head), "array"));
}

std::size_t cbor_reserve_count(const CborReader& reader, std::uint64_t declared, std::size_t min_element_size,
                               std::size_t element_bytes) {
    // Starts from the declared length and lowers it to what the remaining bytes could hold and to
    // what the byte cap allows. A declared million with 30 bytes left and a minimum size of 3
    // gives at most 10. The max with 1 guards against division by zero.
    std::uint64_t count = declared;
    count = std::min<std::uint64_t>(count, reader.remaining() / std::max<std::size_t>(min_element_size, 1));
    count = std::min<std::uint64_t>(count, CBOR_RESERVE_CAP_BYTES / std::max<std::size_t>(element_bytes, 1));
    return static_cast<std::size_t>(count);
}

std::size_t cbor_take_reservation(CborReader& reader, std::uint64_t declared, std::size_t min_element_size,
                                  std::size_t element_bytes) {
    // The budget is counted in elements and shared by the lists of one reader, so nested lists
    // cannot each reserve their full share. Taking the minimum keeps the subtraction from
    // wrapping.
    const std::uint64_t count = std::min<std::uint64_t>(
        cbor_reserve_count(reader, declared, min_element_size, element_bytes), reader.reservation_budget());
    reader.reservation_budget() -= count;
    return static_cast<std::size_t>(count);
}

CborResult<std::array<std::uint64_t, 2>> cbor_read_pair(CborReader& reader) {
    static constexpr std::string_view EXPECTING = "an array of length 2";
    auto start = cbor_begin_list(reader);
    if (!start) return std::unexpected(std::move(start.error()));
    std::array<std::uint64_t, 2> pair{};
    if (start->bytes) {
        // The byte string has been read in full, so its actual size goes into the message: one
        // byte gives invalid length 1.
        if (start->content.size() < 2) return std::unexpected(cbor_invalid_length(start->content.size(), EXPECTING));
        pair = {start->content[0], start->content[1]};
        return pair;
    }
    // Takes charge of the level that cbor_begin_list took. It must come after the byte string
    // branch, which has no level to give back.
    CborLevel level(reader);
    const CborHead& head = start->head;
    for (std::size_t i = 0; i < 2; ++i) {
        bool present = i < head.argument;
        // An indefinite array has no count to consult, so each step looks at the next head: a
        // break means the array ended early, and any other head goes back for cbor_read_unsigned.
        if (head.indefinite()) {
            auto next = reader.pull();
            if (!next) return std::unexpected(std::move(next.error()));
            present = !next->is_break();
            if (present) reader.push(*next);
        }
        // i equals the number of elements found so far, so an array holding one number reports
        // length 1.
        if (!present) return std::unexpected(cbor_invalid_length(i, EXPECTING));
        auto value = cbor_read_unsigned(reader);
        if (!value) return std::unexpected(std::move(value.error()));
        pair[i] = *value;
    }
    // Nothing may follow the second number: a longer array is refused with its length, and
    // the break of an indefinite one is consumed.
    if (!head.indefinite()) {
        if (head.argument > 2) return std::unexpected(cbor_invalid_length(head.argument, EXPECTING));
        return pair;
    }
    auto rest = count_rest_of_indefinite(reader);
    if (!rest) return std::unexpected(std::move(rest.error()));
    // Two were read before the count began: an indefinite array of four leaves a rest of 2 and
    // reports length 4.
    if (*rest > 0) return std::unexpected(cbor_invalid_length(2 + *rest, EXPECTING));
    return pair;
}

// ---- Records -------------------------------------------------------------------------------

CborResult<CborHead> cbor_route_record(CborReader& reader, std::string_view expecting) {
    auto head = reader.pull();
    if (!head) return std::unexpected(std::move(head.error()));
    if (head->is_map() || head->is_array()) {
        reader.push(*head);
        return *head;
    }
    auto refuse = [&](const std::string& found) { return std::unexpected(cbor_invalid_type(found, expecting)); };
    switch (head->major) {
        case 0: return refuse("integer `" + std::to_string(head->argument) + "`");
        case 1:
            // A negative beyond the int64 range is marked as i128: argument 2^63 reads as
            // -9223372036854775809.
            if (head->argument <= I64_MAX_MAGNITUDE) return refuse("integer `" + negative_text(head->argument) + "`");
            return refuse("integer `" + negative_text(head->argument) + "` as i128");
        case 2: {
            // The content is passed before refusing, so that a cut-off string reports that fault
            // rather than the type mismatch.
            if (auto ok = cbor_pass_string(reader, *head); !ok) return std::unexpected(std::move(ok.error()));
            return refuse("byte array");
        }
        case 3: {
            std::string text;
            if (auto ok = cbor_read_text_content(reader, *head, text); !ok)
                return std::unexpected(std::move(ok.error()));
            return refuse("string \"" + cbor_escape(text) + "\"");
        }
        case 6: {
            if (head->argument == 2 || head->argument == 3) {
                auto next = reader.pull();
                if (!next) return std::unexpected(std::move(next.error()));
                // The same shape test as in cbor_skip_value: a bignum of up to 16 bytes is
                // described by its value, not as a tag.
                if (next->is_bytes() && !next->indefinite() && next->argument <= 16) {
                    reader.push(*next);
                    auto bignum = cbor_read_bignum(reader, *head);
                    if (!bignum) return std::unexpected(std::move(bignum.error()));
                    if (!bignum->negative) return refuse("integer `" + cbor_u128_text(bignum->magnitude) + "` as u128");
                    // Checked before the + 1 in the next message, which could wrap otherwise.
                    if (bignum->magnitude > I128_MAX) return std::unexpected(cbor_semantic("integer too large"));
                    return refuse("integer `-" + cbor_u128_text(bignum->magnitude + 1) + "` as i128");
                }
            }
            // Taking a level first means an exhausted nesting budget is reported as the recursion
            // limit, ahead of the type error.
            if (auto ok = reader.take_level(); !ok) return std::unexpected(std::move(ok.error()));
            CborLevel level(reader);
            return refuse("enum");
        }
        default: break;
    }
    if (head->is_float()) return refuse("floating point `" + cbor_float_description(head->float_value()) + "`");
    if (head->is_false()) return refuse("boolean `false`");
    if (head->is_true()) return refuse("boolean `true`");
    if (head->is_null() || head->is_undefined()) return refuse("Option value");
    if (head->is_break()) return std::unexpected(cbor_invalid_type("break", "non-break"));
    return std::unexpected(cbor_invalid_type("simple", "known simple value"));
}

// Returns with the head consumed, no entry read and one level taken, which the caller must hold in
// a CborLevel. Both definite and indefinite maps pass, so the caller has to check which it got.
CborResult<CborHead> cbor_open_map(CborReader& reader) {
    auto head = reader.pull_past_tags();
    if (!head) return std::unexpected(std::move(head.error()));
    if (!head->is_map()) return std::unexpected(cbor_invalid_type(cbor_describe(*head), "map"));
    if (auto ok = reader.take_level(); !ok) return std::unexpected(std::move(ok.error()));
    return *head;
}

// Compares exact bytes, so case matters and text and byte string keys match alike. The index
// returned is the place in names, with the first match winning; CBOR_NO_FIELD means no match.
std::size_t cbor_match_name(std::span<const std::uint8_t> key, std::span<const std::string_view> names) {
    const std::string_view text(reinterpret_cast<const char*>(key.data()), key.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == text) return i;
    return CBOR_NO_FIELD;
}

// Called after n elements have been read, to refuse a longer array. A definite array is judged by
// its declared length without reading the extras: 5 declared with n = 3 reports length 5, expected
// 3 elements in sequence.
CborResult<void> cbor_finish_sequence(CborReader& reader, const CborHead& array, std::size_t n) {
    if (!array.indefinite()) {
        if (array.argument > n) return std::unexpected(cbor_invalid_length(array.argument, cbor_elements_in_sequence(n)));
        return {};
    }
    // Here the extras must be skipped to learn the true length, which also consumes the closing
    // break. A malformed extra element therefore reports its own error instead of the length.
    auto rest = count_rest_of_indefinite(reader);
    if (!rest) return std::unexpected(std::move(rest.error()));
    if (*rest > 0) return std::unexpected(cbor_invalid_length(n + *rest, cbor_elements_in_sequence(n)));
    return {};
}

}  // namespace wendlemoor
