#pragma once
// Buffered content: a generic value of the kinds JSON and CBOR items become, and the content
// rules of internally tagged IR records over it: the value readers, field and variant
// identifiers, the record procedure, a tag anywhere among a record's entries. The readers of
// whole held values here are the reference form of those rules; the IR readers apply them to
// the input one value at a time through the stream readers (ir/content_stream.hpp), which use
// the value readers and identifiers below on each value's head, so that a record never has
// to be held whole.
//
// The readers serve two input paths (JSON text and CBOR) with one logic. A path is a
// traits struct:
//
//     struct SomePath {
//         using Error = ...;                                // the path's error type
//         static Error make_error(std::string message);    // an error with no position yet
//         static std::string float_description(double);    // the number in "floating point `{}`"
//         static constexpr std::string_view unit_description = "null";  // how Unit is described
//         static constexpr bool reads_null_placeholders = true;  // optional: see JsonNull
//     };
//
// Every reader consumes the value it is given (taken by rvalue reference; what it does not
// use is released with it) and returns the value read or the first error.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ir/describe.hpp"
#include "ir/value_text.hpp"

namespace wendlemoor {

struct BufferedEntry;

// One buffered value. Which members are meaningful depends on `kind`:
//   Bool: boolean; U8..U64: unsigned_value; I8..I64: signed_value; F32, F64: float_value;
//   Char: char_value; String, ByteBuf: owned; Str, Bytes: borrowed (a view into the input,
//   which outlives the buffer); Some, Newtype: children[0]; Seq: children; Map: entries
//   (in input order, repeated keys kept).
struct BufferedContent {
    enum class Kind : std::uint8_t {
        Bool, U8, U16, U32, U64, I8, I16, I32, I64, F32, F64, Char,
        String, Str, ByteBuf, Bytes, None, Some, Unit, Newtype, Seq, Map,
    };

    Kind kind = Kind::Unit;
    bool boolean = false;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
    char32_t char_value = 0;
    std::string owned;
    std::string_view borrowed;
    std::vector<BufferedContent> children;
    std::vector<BufferedEntry> entries;

    static BufferedContent make_bool(bool value);
    static BufferedContent make_unsigned(std::uint64_t value, Kind kind = Kind::U64);
    static BufferedContent make_signed(std::int64_t value, Kind kind = Kind::I64);
    static BufferedContent make_float(double value, Kind kind = Kind::F64);
    static BufferedContent make_char(char32_t value);
    static BufferedContent make_string(std::string text);
    static BufferedContent make_str(std::string_view text);
    static BufferedContent make_byte_buf(std::string bytes);
    static BufferedContent make_bytes(std::string_view bytes);
    static BufferedContent make_none();
    static BufferedContent make_some(BufferedContent inner);
    static BufferedContent make_unit();
    static BufferedContent make_newtype(BufferedContent inner);
    static BufferedContent make_seq(std::vector<BufferedContent> elements);
    static BufferedContent make_map(std::vector<BufferedEntry> entries);

    bool is_unsigned() const { return kind >= Kind::U8 && kind <= Kind::U64; }
    bool is_signed() const { return kind >= Kind::I8 && kind <= Kind::I64; }
    bool is_text() const { return kind == Kind::String || kind == Kind::Str; }
    bool is_bytes() const { return kind == Kind::ByteBuf || kind == Kind::Bytes; }
    // The text or bytes of String, Str, ByteBuf and Bytes.
    std::string_view text() const { return kind == Kind::String || kind == Kind::ByteBuf ? owned : borrowed; }
    // Takes the text over (owned) or copies it (borrowed).
    std::string take_text() {
        if (kind == Kind::String || kind == Kind::ByteBuf) return std::move(owned);
        return std::string(borrowed);
    }
};

struct BufferedEntry {
    BufferedContent key;
    BufferedContent value;
};

// Room reserved up front for a list read from the input: never more than 1 MiB worth.
inline constexpr std::size_t reservation_bytes_cap = std::size_t{1} << 20;
template <class T>
constexpr std::size_t capped_reservation(std::size_t count) {
    return std::min(count, std::max<std::size_t>(1, reservation_bytes_cap / sizeof(T)));
}

// The description of a value in "invalid type" and "invalid value" messages.
template <class Path>
std::string describe_content(const BufferedContent& value) {
    using K = BufferedContent::Kind;
    switch (value.kind) {
        case K::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
        case K::U8: case K::U16: case K::U32: case K::U64:
            return describe_unsigned(value.unsigned_value);
        case K::I8: case K::I16: case K::I32: case K::I64:
            return describe_signed(value.signed_value);
        case K::F32: case K::F64:
            return "floating point `" + Path::float_description(value.float_value) + "`";
        case K::Char: return "character `" + utf8_text(value.char_value) + "`";
        case K::String: case K::Str: return describe_string(value.text());
        case K::ByteBuf: case K::Bytes: return "byte array";
        case K::None: case K::Some: return "Option value";
        case K::Unit: return std::string(Path::unit_description);
        case K::Newtype: return "newtype struct";
        case K::Seq: return "sequence";
        case K::Map: return "map";
    }
    return "map";
}

namespace content_detail {

template <class Path>
using Error = typename Path::Error;

template <class Path, class T>
using Result = std::expected<T, typename Path::Error>;

template <class Path>
std::unexpected<Error<Path>> fail(std::string message) {
    return std::unexpected(Path::make_error(std::move(message)));
}

template <class Path>
std::unexpected<Error<Path>> invalid_type(const BufferedContent& value, std::string_view expected) {
    return fail<Path>("invalid type: " + describe_content<Path>(value) + ", expected " +
                      std::string(expected));
}

template <class Path>
std::unexpected<Error<Path>> invalid_value(const BufferedContent& value, std::string_view expected) {
    return fail<Path>("invalid value: " + describe_content<Path>(value) + ", expected " +
                      std::string(expected));
}

}  // namespace content_detail

template <class Path, class T>
using ContentResult = std::expected<T, typename Path::Error>;

// ---- Value readers ----------------------------------------------------------------

// An unsigned integer of at most `max`: every unsigned kind in range, a signed kind when
// not negative and in range. `expected` names the target ("usize", "u64", "u16", "u8").
template <class Path>
ContentResult<Path, std::uint64_t> read_unsigned_content(BufferedContent&& value,
                                                         std::uint64_t max,
                                                         std::string_view expected) {
    if (value.is_unsigned()) {
        if (value.unsigned_value <= max) return value.unsigned_value;
        return content_detail::invalid_value<Path>(value, expected);
    }
    if (value.is_signed()) {
        if (value.signed_value >= 0 && static_cast<std::uint64_t>(value.signed_value) <= max)
            return static_cast<std::uint64_t>(value.signed_value);
        return content_detail::invalid_value<Path>(value, expected);
    }
    return content_detail::invalid_type<Path>(value, expected);
}

template <class Path>
ContentResult<Path, std::uint64_t> read_usize_content(BufferedContent&& value) {
    return read_unsigned_content<Path>(std::move(value), UINT64_MAX, "usize");
}

template <class Path>
ContentResult<Path, std::uint16_t> read_u16_content(BufferedContent&& value) {
    auto v = read_unsigned_content<Path>(std::move(value), UINT16_MAX, "u16");
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::uint16_t>(*v);
}

template <class Path>
ContentResult<Path, std::uint8_t> read_u8_content(BufferedContent&& value) {
    auto v = read_unsigned_content<Path>(std::move(value), UINT8_MAX, "u8");
    if (!v) return std::unexpected(std::move(v.error()));
    return static_cast<std::uint8_t>(*v);
}

// F64 unchanged, F32 widened, every integer kind to the nearest double.
template <class Path>
ContentResult<Path, double> read_f64_content(BufferedContent&& value) {
    using K = BufferedContent::Kind;
    if (value.kind == K::F64 || value.kind == K::F32) return value.float_value;
    if (value.is_unsigned()) return static_cast<double>(value.unsigned_value);
    if (value.is_signed()) return static_cast<double>(value.signed_value);
    return content_detail::invalid_type<Path>(value, "f64");
}

template <class Path>
ContentResult<Path, bool> read_bool_content(BufferedContent&& value) {
    if (value.kind == BufferedContent::Kind::Bool) return value.boolean;
    return content_detail::invalid_type<Path>(value, "a boolean");
}

// String and Str; ByteBuf and Bytes holding valid UTF-8.
template <class Path>
ContentResult<Path, std::string> read_string_content(BufferedContent&& value) {
    if (value.is_text()) return value.take_text();
    if (value.is_bytes()) {
        if (is_valid_utf8(value.text())) return value.take_text();
        return content_detail::invalid_value<Path>(value, "a string");
    }
    return content_detail::invalid_type<Path>(value, "a string");
}

// None and Unit give none; Some gives its child read by `inner`; any other kind goes to
// `inner` itself.
template <class Path, class T, class Inner>
ContentResult<Path, std::optional<T>> read_optional_content(BufferedContent&& value, Inner&& inner) {
    using K = BufferedContent::Kind;
    if (value.kind == K::None || value.kind == K::Unit) return std::optional<T>{};
    ContentResult<Path, T> v = value.kind == K::Some ? inner(std::move(value.children[0]))
                                                     : inner(std::move(value));
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
}

template <class Path>
ContentResult<Path, std::optional<double>> read_optional_f64_content(BufferedContent&& value) {
    return read_optional_content<Path, double>(
        std::move(value), [](BufferedContent&& v) { return read_f64_content<Path>(std::move(v)); });
}

// A Seq only; each element read by `element` in order, the first failure returned as it
// is. Room for at most 1 MiB worth of elements is reserved up front.
template <class Path, class T, class Element>
ContentResult<Path, std::vector<T>> read_list_content(BufferedContent&& value, Element&& element) {
    if (value.kind != BufferedContent::Kind::Seq)
        return content_detail::invalid_type<Path>(value, "a sequence");
    std::vector<T> out;
    if (!value.children.empty()) out.reserve(capped_reservation<T>(value.children.size()));
    for (BufferedContent& child : value.children) {
        ContentResult<Path, T> v = element(std::move(child));
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
    }
    return out;
}

// ---- Identifiers ----------------------------------------------------------------

// The field a map key names: U8 or U64 by position (ignored when out of range), text or
// bytes by exact name; nullopt means ignore. Any other kind of key is refused.
template <class Path>
ContentResult<Path, std::optional<std::size_t>> match_field_identifier(
    BufferedContent&& key, std::span<const std::string_view> field_names) {
    using K = BufferedContent::Kind;
    if (key.kind == K::U8 || key.kind == K::U64) {
        if (key.unsigned_value < field_names.size())
            return std::optional<std::size_t>(static_cast<std::size_t>(key.unsigned_value));
        return std::optional<std::size_t>{};
    }
    if (key.is_text() || key.is_bytes()) {
        const std::string_view text = key.text();
        for (std::size_t i = 0; i < field_names.size(); ++i)
            if (field_names[i] == text) return std::optional<std::size_t>(i);
        return std::optional<std::size_t>{};
    }
    return content_detail::invalid_type<Path>(key, "field identifier");
}

// The variant a tag value inside the buffer names: U8 or U64 by position, text or bytes
// by exact name.
template <class Path>
ContentResult<Path, std::size_t> match_variant_identifier(
    BufferedContent&& tag, std::span<const std::string_view> variant_names) {
    using K = BufferedContent::Kind;
    if (tag.kind == K::U8 || tag.kind == K::U64) {
        if (tag.unsigned_value < variant_names.size())
            return static_cast<std::size_t>(tag.unsigned_value);
        return content_detail::invalid_value<Path>(tag, variant_index_text(variant_names.size()));
    }
    if (tag.is_text() || tag.is_bytes()) {
        const std::string_view text = tag.text();
        for (std::size_t i = 0; i < variant_names.size(); ++i)
            if (variant_names[i] == text) return i;
        const std::string shown = tag.is_text() ? std::string(text) : lossy_utf8(text);
        return content_detail::fail<Path>("unknown variant `" + shown + "`, expected " +
                                          variant_list_text(variant_names));
    }
    return content_detail::invalid_type<Path>(tag, "variant identifier");
}

// ---- Tags --------------------------------------------------------------------------

struct SplitContent {
    std::size_t variant = 0;
    BufferedContent rest;  // a Map without the tag entry, or a Seq without the tag element
};

// Takes the tag out of a buffered tagged record: a Map entry whose text or bytes key
// equals `tag` (anywhere among the entries), or element 0 of a Seq. `read_tag` turns the
// tag value into a variant position.
template <class Path, class ReadTag>
ContentResult<Path, SplitContent> split_tagged_content(BufferedContent&& value, std::string_view tag,
                                                       std::string_view expecting,
                                                       ReadTag&& read_tag) {
    using K = BufferedContent::Kind;
    if (value.kind == K::Map) {
        std::optional<std::size_t> variant;
        std::vector<BufferedEntry> kept;
        if (!value.entries.empty())
            kept.reserve(capped_reservation<BufferedEntry>(value.entries.size()));
        for (BufferedEntry& entry : value.entries) {
            if ((entry.key.is_text() || entry.key.is_bytes()) && entry.key.text() == tag) {
                if (variant)
                    return content_detail::fail<Path>("duplicate field `" + std::string(tag) + "`");
                ContentResult<Path, std::size_t> v = read_tag(std::move(entry.value));
                if (!v) return std::unexpected(std::move(v.error()));
                variant = *v;
            } else {
                kept.push_back(std::move(entry));
            }
        }
        if (!variant) return content_detail::fail<Path>("missing field `" + std::string(tag) + "`");
        return SplitContent{*variant, BufferedContent::make_map(std::move(kept))};
    }
    if (value.kind == K::Seq) {
        if (value.children.empty())
            return content_detail::fail<Path>("missing field `" + std::string(tag) + "`");
        ContentResult<Path, std::size_t> v = read_tag(std::move(value.children[0]));
        if (!v) return std::unexpected(std::move(v.error()));
        std::vector<BufferedContent> rest;
        rest.reserve(value.children.size() - 1);
        for (std::size_t i = 1; i < value.children.size(); ++i)
            rest.push_back(std::move(value.children[i]));
        return SplitContent{*v, BufferedContent::make_seq(std::move(rest))};
    }
    return content_detail::invalid_type<Path>(value, expecting);
}

// The rest of a unit variant: any Map (entries released unread) or an empty Seq.
// `expecting` is "unit variant {Enum}::{Variant}".
template <class Path>
ContentResult<Path, std::monostate> read_unit_variant_content(BufferedContent&& rest,
                                                              std::string_view expecting) {
    using K = BufferedContent::Kind;
    if (rest.kind == K::Map) return std::monostate{};
    if (rest.kind == K::Seq) {
        if (rest.children.empty()) return std::monostate{};
        return content_detail::fail<Path>("invalid length " + std::to_string(rest.children.size()) +
                                          ", expected 0 elements in sequence");
    }
    return content_detail::invalid_type<Path>(rest, expecting);
}

// ---- Expecting texts of described records ---------------------------------------------

// Whether n bytes at a and b are equal, in words (overlapping at the end) rather than a library
// call: field and variant names are short.
inline bool same_bytes(const char* a, const char* b, std::size_t n) {
    const auto word8 = [](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        return w;
    };
    const auto word4 = [](const char* p) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        return w;
    };
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8)
            if (word8(a + i) != word8(b + i)) return false;
        return word8(a + n - 8) == word8(b + n - 8);
    }
    if (n >= 4) return word4(a) == word4(b) && word4(a + n - 4) == word4(b + n - 4);
    for (std::size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// Whether a key read from the input is exactly a field or variant name.
inline bool same_name(std::string_view name, std::string_view key) {
    return name.size() == key.size() && same_bytes(name.data(), key.data(), name.size());
}

template <DescribedRecord R>
constexpr auto record_field_names() {
    std::array<std::string_view, field_count<R>> names{};
    std::size_t i = 0;
    for_each_field<R>([&](const auto& f) { names[i++] = f.key; });
    return names;
}

// "{E} with {N} elements" ("1 element" when N is 1).
inline std::string sequence_form_text(std::string_view expecting, std::size_t count) {
    return std::string(expecting) + " with " + std::to_string(count) +
           (count == 1 ? " element" : " elements");
}

// "{N} elements in sequence" ("1 element in sequence").
inline std::string elements_in_sequence_text(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

template <DescribedRecord R>
std::string struct_expecting_text() {
    return "struct " + std::string(RecordDescription<R>::name);
}

// "struct variant {Enum}::{Variant}": the variant record's description names the variant
// ("NodeTree") or the whole path ("TreeDefinition::NodeTree").
template <DescribedTagged T, DescribedRecord V>
std::string variant_expecting_text(std::string_view kind_word) {
    const std::string_view name = RecordDescription<V>::name;
    std::string out(kind_word);
    out.push_back(' ');
    if (name.find("::") == std::string_view::npos) {
        out += TaggedDescription<T>::name;
        out += "::";
    }
    out += name;
    return out;
}

template <DescribedTagged T>
std::string tagged_expecting_text() {
    return "internally tagged enum " + std::string(TaggedDescription<T>::name);
}

// ---- Records and values by their C++ type ------------------------------------------------

namespace read_detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace read_detail

template <class Path, class T>
ContentResult<Path, T> read_content_value(BufferedContent&& value, UnsignedText unsigned_text);

// Whether the path reads a null (Unit) in a field described JsonNull::Placeholder as
// JSON_NULL_PLACEHOLDER rather than refusing it.
template <class Path>
inline constexpr bool reads_null_placeholders = requires { requires Path::reads_null_placeholders; };

namespace read_detail {
// Sets field `f` of `record` to JSON_NULL_PLACEHOLDER when `v` stands for it there; whether it did.
template <class Path, class Field, class R>
bool take_null_placeholder(const Field& f, R& record, const BufferedContent& v) {
    if constexpr (std::is_same_v<typename Field::value_type, double> && reads_null_placeholders<Path>) {
        if (f.json_null == JsonNull::Placeholder && v.kind == BufferedContent::Kind::Unit) {
            record.*(f.member) = JSON_NULL_PLACEHOLDER;
            return true;
        }
    }
    return false;
}

// The key of the first field of R that is neither in `seen` nor optional.
template <DescribedRecord R, std::size_t N>
std::optional<std::string> first_missing_field(const std::array<bool, N>& seen) {
    std::optional<std::string> missing;
    for_each_field_until<R>([&](const auto& f, std::size_t i) {
        using V = typename std::remove_cvref_t<decltype(f)>::value_type;
        if (seen[i] || is_optional<V>::value) return true;
        missing = std::string(f.key);
        return false;
    });
    return missing;
}
}  // namespace read_detail

// A described record from its Map or Seq form, with `expecting` as its expecting text.
template <class Path, DescribedRecord R>
ContentResult<Path, R> read_record_content(BufferedContent&& value, std::string_view expecting) {
    using K = BufferedContent::Kind;
    constexpr std::size_t n = field_count<R>;
    static constexpr auto names = record_field_names<R>();
    R record{};
    std::optional<typename Path::Error> failure;
    // Reads `v` into field `position`; false when it failed.
    const auto read_field = [&](std::size_t position, BufferedContent&& v) {
        return for_each_field_until<R>([&](const auto& f, std::size_t i) {
            if (i != position) return true;
            using V = typename std::remove_cvref_t<decltype(f)>::value_type;
            if (read_detail::take_null_placeholder<Path>(f, record, v)) return false;  // done
            ContentResult<Path, V> got = read_content_value<Path, V>(std::move(v), f.unsigned_text);
            if (!got) {
                failure = std::move(got.error());
                return false;
            }
            record.*(f.member) = std::move(*got);
            return false;  // done
        });
    };
    if (value.kind == K::Map) {
        std::array<bool, n> seen{};
        for (BufferedEntry& entry : value.entries) {
            auto field = match_field_identifier<Path>(std::move(entry.key), names);
            if (!field) return std::unexpected(std::move(field.error()));
            if (!*field) continue;
            const std::size_t position = **field;
            if (seen[position])
                return content_detail::fail<Path>("duplicate field `" + std::string(names[position]) + "`");
            seen[position] = true;
            read_field(position, std::move(entry.value));
            if (failure) return std::unexpected(std::move(*failure));
        }
        const std::optional<std::string> missing = read_detail::first_missing_field<R>(seen);
        if (missing) return content_detail::fail<Path>("missing field `" + *missing + "`");
        return record;
    }
    if (value.kind == K::Seq) {
        std::vector<BufferedContent>& elements = value.children;
        for (std::size_t i = 0; i < n; ++i) {
            if (i >= elements.size())
                return content_detail::fail<Path>("invalid length " + std::to_string(i) + ", expected " +
                                                  sequence_form_text(expecting, n));
            read_field(i, std::move(elements[i]));
            if (failure) return std::unexpected(std::move(*failure));
        }
        if (elements.size() > n)
            return content_detail::fail<Path>("invalid length " + std::to_string(elements.size()) +
                                              ", expected " + elements_in_sequence_text(n));
        return record;
    }
    return content_detail::invalid_type<Path>(value, expecting);
}

// The variant at `position` of the tagged record T, from the rest left by the tag split.
// A variant record without fields is a unit variant.
template <class Path, DescribedTagged T>
ContentResult<Path, T> read_tagged_variant_content(std::size_t position, BufferedContent&& rest) {
    using Reader = ContentResult<Path, T> (*)(BufferedContent&&);
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Reader, sizeof...(I)>{+[](BufferedContent&& r) -> ContentResult<Path, T> {
            using V = std::variant_alternative_t<I, T>;
            if constexpr (field_count<V> == 0) {
                auto unit = read_unit_variant_content<Path>(
                    std::move(r), variant_expecting_text<T, V>("unit variant"));
                if (!unit) return std::unexpected(std::move(unit.error()));
                return T(std::in_place_index<I>);
            } else {
                auto v = read_record_content<Path, V>(std::move(r),
                                                      variant_expecting_text<T, V>("struct variant"));
                if (!v) return std::unexpected(std::move(v.error()));
                return T(std::in_place_index<I>, std::move(*v));
            }
        }...};
    }(std::make_index_sequence<std::variant_size_v<T>>{});
    return readers[position](std::move(rest));
}

// A tagged record lying inside the buffer: its tag split off (a tag value inside the
// buffer may also be a variant position), then the variant read from the rest.
template <class Path, DescribedTagged T>
ContentResult<Path, T> read_tagged_content(BufferedContent&& value) {
    using D = TaggedDescription<T>;
    static_assert(D::variants.size() == std::variant_size_v<T>);
    auto split = split_tagged_content<Path>(
        std::move(value), D::tag, tagged_expecting_text<T>(), [](BufferedContent&& tag) {
            return match_variant_identifier<Path>(std::move(tag), D::variants);
        });
    if (!split) return std::unexpected(std::move(split.error()));
    return read_tagged_variant_content<Path, T>(split->variant, std::move(split->rest));
}

template <class Path, class T>
ContentResult<Path, T> read_content_value(BufferedContent&& value, UnsignedText unsigned_text) {
    if constexpr (std::is_same_v<T, bool>) {
        return read_bool_content<Path>(std::move(value));
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_unsigned_content<Path>(std::move(value), UINT64_MAX,
                                           unsigned_text == UnsignedText::U64 ? "u64" : "usize");
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return read_u16_content<Path>(std::move(value));
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return read_u8_content<Path>(std::move(value));
    } else if constexpr (std::is_same_v<T, double>) {
        return read_f64_content<Path>(std::move(value));
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string_content<Path>(std::move(value));
    } else if constexpr (read_detail::is_optional<T>::value) {
        using U = typename T::value_type;
        return read_optional_content<Path, U>(std::move(value), [&](BufferedContent&& v) {
            return read_content_value<Path, U>(std::move(v), unsigned_text);
        });
    } else if constexpr (read_detail::is_vector<T>::value) {
        using U = typename T::value_type;
        return read_list_content<Path, U>(std::move(value), [&](BufferedContent&& v) {
            return read_content_value<Path, U>(std::move(v), unsigned_text);
        });
    } else if constexpr (DescribedTagged<T>) {
        return read_tagged_content<Path, T>(std::move(value));
    } else if constexpr (DescribedRecord<T>) {
        return read_record_content<Path, T>(std::move(value), struct_expecting_text<T>());
    } else {
        static_assert(sizeof(T) == 0, "no buffered-content reader for this field type");
    }
}

}  // namespace wendlemoor
