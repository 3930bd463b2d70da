#pragma once
// CBOR reader over bytes held in place: an explicit position, room for one item head put
// back after a look, a 4096-byte scratch buffer for map keys and variant names, and a
// budget of 256 nesting levels. The bytes are hostile: every length is checked against the
// bytes that remain before anything is read or reserved, and every recursion of the readers
// below costs a nesting level, so neither memory nor stack depth follows a declared size.
//
// Reading rules shared by every record reader (keyed records, record bodies given in array
// form, lists, value rules, skipping) are written here once, as functions over callbacks;
// the description-walking templates in cbor_fields.hpp build on them.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/errors.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

// A failed CBOR read. `message()` gives the form shown inside "Failed to decode compiled
// artifact: {}.".
struct CborError {
    // A reading rule refused an item; only "expected bool" carries the item's offset.
    struct Semantic {
        std::optional<std::uint64_t> offset;
        std::string message;
        bool operator==(const Semantic&) const = default;
    };
    // Malformed CBOR or invalid UTF-8 at an offset.
    struct Syntax {
        std::uint64_t offset = 0;
        bool operator==(const Syntax&) const = default;
    };
    // The input ended inside an item.
    struct EndOfInput {
        bool operator==(const EndOfInput&) const = default;
    };
    // No nesting level left.
    struct RecursionLimitExceeded {
        bool operator==(const RecursionLimitExceeded&) const = default;
    };

    using Variant = std::variant<Semantic, Syntax, EndOfInput, RecursionLimitExceeded>;
    Variant value;

    template <variant_alternative_of<Variant> T>
    CborError(T v) : value(std::move(v)) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    std::string message() const;
    bool operator==(const CborError&) const = default;
};

template <class T>
using CborResult = std::expected<T, CborError>;

// One item head: the initial byte split into major type and additional information, and
// the argument (integer, length, count, tag number, simple value or float bits).
struct CborHead {
    std::uint8_t major = 0;
    std::uint8_t info = 0;
    std::uint64_t argument = 0;
    std::uint64_t offset = 0;  // position of the initial byte
    std::uint64_t end = 0;     // position after the head

    bool indefinite() const { return info == 31; }
    bool is_unsigned() const { return major == 0; }
    bool is_negative() const { return major == 1; }
    bool is_bytes() const { return major == 2; }
    bool is_text() const { return major == 3; }
    bool is_array() const { return major == 4; }
    bool is_map() const { return major == 5; }
    bool is_tag() const { return major == 6; }
    bool is_break() const { return major == 7 && info == 31; }
    bool is_float() const { return major == 7 && info >= 25 && info <= 27; }
    // The simple value of a major-7 item that is neither a float nor a break.
    bool is_simple() const { return major == 7 && info <= 24; }
    bool is_simple(std::uint8_t value) const { return is_simple() && argument == value; }
    bool is_false() const { return is_simple(20); }
    bool is_true() const { return is_simple(21); }
    bool is_null() const { return is_simple(22); }
    bool is_undefined() const { return is_simple(23); }
    // The float's value widened exactly to double.
    double float_value() const;
};

inline constexpr std::size_t CBOR_SCRATCH_SIZE = 4096;
inline constexpr std::uint32_t CBOR_NESTING_LEVELS = 256;
// A list never reserves more than this many bytes of elements before they are read.
inline constexpr std::size_t CBOR_RESERVE_CAP_BYTES = std::size_t{1} << 20;

class CborReader {
public:
    explicit CborReader(std::span<const std::uint8_t> input) : input_(input) {}
    // The reader keeps a view: a temporary buffer would dangle.
    explicit CborReader(std::vector<std::uint8_t>&&) = delete;
    CborReader(const CborReader&) = delete;
    CborReader& operator=(const CborReader&) = delete;

    // Asked before each element of a list of stop_between_elements (the trees), and every
    // StopStride::STEPS elements of the other lists (the nodes of one tree); once it is raised
    // such a list fails with a message of no meaning, for the caller to drop. Only the direct
    // reads ask: a tagged record laid out otherwise than the writer lays it out is read
    // again by the content stream, which does not.
    void set_stop(const StopSignal* stop) { stop_ = stop; }
    bool stop_requested() const { return wendlemoor::stop_requested(stop_); }
    // Whether the list being read must stop before its next element; `every` for a list of
    // stop_between_elements.
    bool stop_before_element(bool every) { return (every || stride_.due()) && stop_requested(); }
    // Whether the stop was raised, without asking it.
    bool stop_raised() const { return wendlemoor::stop_raised(stop_); }

    // Offset of the next unread byte.
    std::uint64_t position() const { return position_; }
    // Bytes after the position (a put-back head counts as unread).
    std::uint64_t remaining() const { return input_.size() - position_; }
    std::uint32_t levels_left() const { return levels_; }

    // The next head; a head put back is returned again without decoding.
    CborResult<CborHead> pull() {
        // An argument in the initial byte or in the 1 to 8 bytes after it, all present:
        // nothing can fail.
        if (!pushed_ && position_ < input_.size()) {
            const std::uint8_t initial = input_[position_];
            const std::uint8_t info = initial & 0x1F;
            CborHead head;
            head.offset = position_;
            head.major = initial >> 5;
            head.info = info;
            if (info < 24) {
                head.argument = info;
                head.end = ++position_;
                return head;
            }
            if (info <= 27) {
                const std::size_t width = std::size_t{1} << (info - 24);
                if (input_.size() - position_ - 1 >= width) {
                    std::uint64_t argument = 0;
                    for (std::size_t i = 1; i <= width; ++i) argument = (argument << 8) | input_[position_ + i];
                    head.argument = argument;
                    position_ += 1 + width;
                    head.end = position_;
                    return head;
                }
            }
        }
        return pull_general();
    }
    // Puts back the head just pulled: the position returns to its first byte.
    void push(const CborHead& head);
    // The next head that is not a tag, passing over any number of tags.
    CborResult<CborHead> pull_past_tags() {
        for (;;) {
            auto head = pull();
            if (!head || !head->is_tag()) return head;
        }
    }

    // Takes `count` raw bytes (a string's content) in place, or fails with end of input.
    CborResult<std::span<const std::uint8_t>> take(std::uint64_t count) {
        if (!pushed_ && count <= input_.size() - position_) {
            auto bytes = input_.subspan(static_cast<std::size_t>(position_), static_cast<std::size_t>(count));
            position_ += count;
            return bytes;
        }
        return take_general(count);
    }

    // Nesting levels: take one before reading an enclosed item, give it back afterwards.
    CborResult<void> take_level();
    void give_level();

    std::span<std::uint8_t, CBOR_SCRATCH_SIZE> scratch() { return scratch_; }

    // The reader's whole state at one point, to read the same bytes again from there.
    struct Mark {
        std::uint64_t position = 0;
        std::optional<CborHead> pushed;
        std::uint32_t levels = 0;
        std::uint64_t reservation_budget = 0;
    };
    Mark mark() const { return Mark{position_, pushed_, levels_, reservation_budget_}; }
    void rewind(const Mark& mark) {
        position_ = mark.position;
        pushed_ = mark.pushed;
        levels_ = mark.levels;
        reservation_budget_ = mark.reservation_budget;
    }

    // Elements that lists may still reserve before reading them. Every element of every list
    // has an initial byte of its own, so the input's length bounds all reservations of one
    // read together: nested lists cannot each reserve what the rest of the input could hold.
    std::uint64_t& reservation_budget() { return reservation_budget_; }

private:
    CborResult<CborHead> pull_general();
    CborResult<std::span<const std::uint8_t>> take_general(std::uint64_t count);

    std::span<const std::uint8_t> input_;
    std::uint64_t position_ = 0;
    std::optional<CborHead> pushed_;
    std::uint32_t levels_ = CBOR_NESTING_LEVELS;
    std::uint64_t reservation_budget_ = input_.size();
    std::array<std::uint8_t, CBOR_SCRATCH_SIZE> scratch_{};
    const StopSignal* stop_ = nullptr;
    StopStride stride_;
};

// Gives a taken nesting level back when the scope ends, with a value or an error.
class CborLevel {
public:
    explicit CborLevel(CborReader& reader) : reader_(reader) {}
    ~CborLevel() { reader_.give_level(); }
    CborLevel(const CborLevel&) = delete;
    CborLevel& operator=(const CborLevel&) = delete;

private:
    CborReader& reader_;
};

// ---- Messages ------------------------------------------------------------------------------

CborError cbor_semantic(std::string message);
// "invalid type: {found}, expected {expected}"
CborError cbor_invalid_type(std::string_view found, std::string_view expected);
// "invalid length {length}, expected {expected}"
CborError cbor_invalid_length(std::uint64_t length, std::string_view expected);
// A float as messages show it: shortest digits, no exponent, ".0" when integral.
std::string cbor_float_description(double value);
// The description of an item in "invalid type" messages ("integer `5`", "map", ...).
std::string cbor_describe(const CborHead& head);
// Text with a backslash before a double quote, a backslash and each control character.
std::string cbor_escape(std::string_view text);
// Bytes shown as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string cbor_lossy_utf8(std::span<const std::uint8_t> bytes);
bool cbor_valid_utf8(std::span<const std::uint8_t> bytes);
// "`a` or `b`", or "one of `a`, `b`, `c`".
std::string cbor_variant_list(std::span<const std::string_view> names);
// "unknown variant `{}`, expected {}"
CborError cbor_unknown_variant(std::span<const std::uint8_t> name, std::span<const std::string_view> names);

// ---- Items ---------------------------------------------------------------------------------

// The content of a string whose head was pulled, definite or in chunks of its own kind,
// appended to `out`; text must be valid UTF-8 (a syntax error at the string's or chunk's head).
CborResult<void> cbor_read_text_content(CborReader& reader, const CborHead& head, std::string& out);
CborResult<void> cbor_read_bytes_content(CborReader& reader, const CborHead& head, std::vector<std::uint8_t>& out);
// Reads through a string whose head was pulled without keeping it (text still checked).
CborResult<void> cbor_pass_string(CborReader& reader, const CborHead& head);

// A map key or variant name: a text or byte string of definite length of at most 4096
// bytes after any tags, copied into the scratch buffer; a span over the scratch.
CborResult<std::span<const std::uint8_t>> cbor_read_key(CborReader& reader);

// Calls on_element() for each element of an array (or each entry of a map) whose head was
// pulled: the declared count, or up to the break of an indefinite one.
template <class OnElement>
CborResult<void> cbor_for_each_element(CborReader& reader, const CborHead& head, OnElement&& on_element) {
    if (!head.indefinite()) {
        for (std::uint64_t i = 0; i < head.argument; ++i)
            if (auto ok = on_element(); !ok) return ok;
        return {};
    }
    for (;;) {
        auto next = reader.pull();
        if (!next) return std::unexpected(std::move(next.error()));
        if (next->is_break()) return {};
        reader.push(*next);
        if (auto ok = on_element(); !ok) return ok;
    }
}

// Skips one whole item of any kind with the checks of reading it.
CborResult<void> cbor_skip_value(CborReader& reader);

// A big number: tag 2 (positive) or 3 (negative, value -1 - magnitude) over at most 16
// significant bytes.
struct CborBignum {
    bool negative = false;
    unsigned __int128 magnitude = 0;
};
// Reads the byte string after a bignum tag whose head was pulled: leading zero bytes
// dropped, "bigint too large" beyond 16 bytes, "invalid type: {}, expected bytes" when no
// byte string follows.
CborResult<CborBignum> cbor_read_bignum(CborReader& reader, const CborHead& tag);
// A bignum held by a value of any kind: it fits 64 bits (an unsigned or signed 64-bit
// integer), or it is refused ("invalid type: integer `{}` as u128, expected any value",
// "... as i128, expected any value", "integer too large").
CborResult<std::variant<std::uint64_t, std::int64_t>> cbor_bignum_to_any(const CborBignum& bignum);
std::string cbor_u128_text(unsigned __int128 value);

// ---- Value rules ---------------------------------------------------------------------------

CborResult<std::uint64_t> cbor_read_unsigned(CborReader& reader);
CborResult<std::uint16_t> cbor_read_u16(CborReader& reader);
CborResult<double> cbor_read_float(CborReader& reader);
CborResult<bool> cbor_read_bool(CborReader& reader);
CborResult<std::string> cbor_read_text(CborReader& reader);

// "invalid type: integer `{byte}`, expected {description}": a byte of a byte string read as
// a list, offered to an element that takes no number.
CborError cbor_refuse_byte(std::uint8_t byte, std::string_view description);

// How a list is given: an array (its head pulled and a nesting level taken) or a byte
// string (its bytes collected).
struct CborListStart {
    CborHead head;
    bool bytes = false;
    std::vector<std::uint8_t> collected;  // chunked byte strings only
    std::span<const std::uint8_t> content;
};
CborResult<CborListStart> cbor_begin_list(CborReader& reader);
// How many elements a list may reserve before they are read: at most the declared count,
// at most what the remaining bytes can hold at `min_element_size` each, at most 1 MiB.
std::size_t cbor_reserve_count(const CborReader& reader, std::uint64_t declared, std::size_t min_element_size,
                               std::size_t element_bytes);
// cbor_reserve_count, further bounded by what is left of the reader's reservation budget,
// which it spends: the room a list may reserve now.
std::size_t cbor_take_reservation(CborReader& reader, std::uint64_t declared, std::size_t min_element_size,
                                  std::size_t element_bytes);

// The list rule: an array of elements read by `read_element() -> CborResult<T>`, or a byte string whose
// bytes are offered to `from_byte(std::uint8_t) -> CborResult<T>`.
template <class T, class ReadElement, class FromByte>
CborResult<void> cbor_read_list(CborReader& reader, std::vector<T>& out, std::size_t min_element_size,
                                ReadElement&& read_element, FromByte&& from_byte) {
    auto start = cbor_begin_list(reader);
    if (!start) return std::unexpected(std::move(start.error()));
    out.clear();
    if (start->bytes) {
        out.reserve(std::min(start->content.size(), CBOR_RESERVE_CAP_BYTES / sizeof(T)));
        for (std::uint8_t byte : start->content) {
            auto element = from_byte(byte);
            if (!element) return std::unexpected(std::move(element.error()));
            out.push_back(std::move(*element));
        }
        return {};
    }
    CborLevel level(reader);  // cbor_begin_list took it for the array
    const CborHead& head = start->head;
    if (!head.indefinite()) {
        out.reserve(cbor_take_reservation(reader, head.argument, min_element_size, sizeof(T)));
    }
    return cbor_for_each_element(reader, head, [&]() -> CborResult<void> {
        auto element = read_element();
        if (!element) return std::unexpected(std::move(element.error()));
        out.push_back(std::move(*element));
        return {};
    });
}

// The pair rule: exactly two unsigned numbers from an array (one nesting level) or the first
// two bytes of a byte string. An array holding more than two is refused with its length.
CborResult<std::array<std::uint64_t, 2>> cbor_read_pair(CborReader& reader);

// ---- Records -------------------------------------------------------------------------------

// Where a record of either form stands (a struct-variant body, a tagged record): looks at
// the next head without passing over tags and puts it back when it is a map or an array;
// every other item is refused with `expecting` (byte and text strings after reading them).
CborResult<CborHead> cbor_route_record(CborReader& reader, std::string_view expecting);

// Opens a keyed record: the next head after any tags must be a map ("invalid type: {},
// expected map"); takes one nesting level, which the caller gives back.
CborResult<CborHead> cbor_open_map(CborReader& reader);

inline constexpr std::size_t CBOR_NO_FIELD = static_cast<std::size_t>(-1);

// The index of the name equal to `key`, byte for byte, or CBOR_NO_FIELD.
std::size_t cbor_match_name(std::span<const std::uint8_t> key, std::span<const std::string_view> names);

// A keyed record of up to 64 fields: opens the map, matches every key against `names`
// (`match(key) -> index`), refuses a repeated field before reading its value, skips the
// value of an unknown key, reads a field's value with `read_field(index)`, and at the end
// names the first field of `required` (bit i for field i) that did not appear.
template <class Match, class ReadField>
CborResult<void> cbor_read_keyed_record_with(CborReader& reader, std::span<const std::string_view> names,
                                             std::uint64_t required, Match&& match, ReadField&& read_field) {
    auto head = cbor_open_map(reader);
    if (!head) return std::unexpected(std::move(head.error()));
    CborLevel level(reader);
    std::uint64_t seen = 0;
    const bool indefinite = head->indefinite();
    std::uint64_t entries = head->argument;
    for (;;) {
        if (indefinite) {
            auto next = reader.pull();
            if (!next) return std::unexpected(std::move(next.error()));
            if (next->is_break()) break;
            reader.push(*next);
        } else {
            if (entries == 0) break;
            --entries;
        }
        auto key = cbor_read_key(reader);
        if (!key) return std::unexpected(std::move(key.error()));
        const std::size_t index = match(*key);
        if (index == CBOR_NO_FIELD || index >= names.size()) {
            if (auto ok = cbor_skip_value(reader); !ok) return ok;
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << index;
        if (seen & bit) return std::unexpected(cbor_semantic("duplicate field `" + std::string(names[index]) + "`"));
        if (auto ok = read_field(index); !ok) return ok;
        seen |= bit;
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        if ((required & bit) && !(seen & bit))
            return std::unexpected(cbor_semantic("missing field `" + std::string(names[i]) + "`"));
    }
    return {};
}

template <class ReadField>
CborResult<void> cbor_read_keyed_record(CborReader& reader, std::span<const std::string_view> names,
                                        std::uint64_t required, ReadField&& read_field) {
    return cbor_read_keyed_record_with(
        reader, names, required, [&](std::span<const std::uint8_t> key) { return cbor_match_name(key, names); },
        read_field);
}

// "{n} element(s) in sequence"
std::string cbor_elements_in_sequence(std::size_t n);
// After the last field of a record in array form: nothing but the end may follow. A definite
// array with more elements, or an indefinite one with more before its break, is refused with
// "invalid length {total}, expected {n} elements in sequence"; the break is consumed.
CborResult<void> cbor_finish_sequence(CborReader& reader, const CborHead& array, std::size_t n);

// A record in array form with `n` fields: consumes the array head (put back by
// cbor_route_record), takes one nesting level, reads field i with `read_element(i)`;
// missing elements give "invalid length {present}, expected {positional_expecting}".
template <class ReadElement>
CborResult<void> cbor_read_positional_record(CborReader& reader, std::size_t n, std::string_view positional_expecting,
                                             ReadElement&& read_element) {
    auto head = reader.pull();
    if (!head) return std::unexpected(std::move(head.error()));
    if (auto ok = reader.take_level(); !ok) return ok;
    CborLevel level(reader);
    std::uint64_t left = head->argument;
    for (std::size_t i = 0; i < n; ++i) {
        bool present = false;
        if (head->indefinite()) {
            auto next = reader.pull();
            if (!next) return std::unexpected(std::move(next.error()));
            present = !next->is_break();
            if (present) reader.push(*next);
        } else if (left > 0) {
            --left;
            present = true;
        }
        if (!present) return std::unexpected(cbor_invalid_length(i, positional_expecting));
        if (auto ok = read_element(i); !ok) return ok;
    }
    return cbor_finish_sequence(reader, *head, n);
}

}  // namespace wendlemoor
