#pragma once
// One description per IR record: its name, and its fields in declaration order (key,
// member, and how a field that can hold nothing is written). The JSON writer and reader
// and the CBOR writer and reader all walk these descriptions, so a record's keys stand in
// exactly one place.
//
// A plain record R is described by specialising RecordDescription<R>:
//
//     template <> struct RecordDescription<Determinism> {
//         static constexpr std::string_view name = "Determinism";
//         static constexpr auto fields = std::make_tuple(
//             field("guaranteed", &Determinism::guaranteed),
//             field("notes", &Determinism::notes));
//     };
//
// An internally tagged record is a std::variant whose alternatives are described records
// (the variant's own fields, without the tag); it is described by specialising
// TaggedDescription<T> with its name, its tag key and one tag text per alternative, in
// variant order:
//
//     template <> struct TaggedDescription<LeafPayload> {
//         static constexpr std::string_view name = "LeafPayload";
//         static constexpr std::string_view tag = "prediction_kind";
//         static constexpr std::array<std::string_view, 2> variants = {"regression_value",
//                                                                      "class_index"};
//     };
//
// The record description of a variant's alternative is named "{Enum}::{Variant}" (for
// example "NodeTreeNode::Leaf"), so readers form "struct variant NodeTreeNode::Leaf" from
// it; a plain record's name is its own ("NodeStats", read as "struct NodeStats").
//
// Value kinds follow the member's C++ type: bool, std::uint64_t (unsigned, "usize" or "u64"
// by UnsignedText), std::uint16_t, std::uint8_t, double (f64), std::string (text),
// std::optional<T> (optional field), std::vector<T> (list), a described record, a described
// tagged variant.
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace wendlemoor {

// How a std::optional field that holds nothing is written: left out, or written as null.
// A required field is always written; any optional field reads back as none when absent
// or null.
enum class WhenNone : std::uint8_t { Omit, WriteNull };

// How an unsigned 64-bit field names itself in reading errors ("usize" or "u64").
enum class UnsignedText : std::uint8_t { Usize, U64 };

// What the JSON reader makes of a null in a required f64 field. The writer writes every
// non-finite float as null; for most fields that loses the value, and null is refused. A bin's
// upper bound can be restored from its place in the feature's boundary list once the whole
// list is known, so there null reads as JSON_NULL_PLACEHOLDER, which the import of JSON text
// replaces (ir/null_bounds.hpp). JSON numbers are finite, so no number reads as the placeholder. The
// CBOR reader, which holds every float as it is, refuses null in either case.
enum class JsonNull : std::uint8_t { Refuse, Placeholder };
inline constexpr double JSON_NULL_PLACEHOLDER = std::bit_cast<double>(0x7FF8'0000'4E55'4C4CULL);

template <class Record, class Value>
struct FieldDescription {
    using record_type = Record;
    using value_type = Value;
    std::string_view key;
    Value Record::*member;
    WhenNone when_none = WhenNone::Omit;
    UnsignedText unsigned_text = UnsignedText::Usize;
    JsonNull json_null = JsonNull::Refuse;
};

template <class Record, class Value>
constexpr FieldDescription<Record, Value> field(std::string_view key, Value Record::*member,
                                                WhenNone when_none = WhenNone::Omit,
                                                UnsignedText unsigned_text = UnsignedText::Usize) {
    return {key, member, when_none, unsigned_text, JsonNull::Refuse};
}

// A required f64 field whose JSON null reads as JSON_NULL_PLACEHOLDER.
template <class Record>
constexpr FieldDescription<Record, double> restorable_f64_field(std::string_view key, double Record::*member) {
    return {key, member, WhenNone::Omit, UnsignedText::Usize, JsonNull::Placeholder};
}

template <class Record>
struct RecordDescription;

template <class Tagged>
struct TaggedDescription;

template <class Record>
concept DescribedRecord = requires { RecordDescription<Record>::fields; };

template <class Tagged>
concept DescribedTagged = requires { TaggedDescription<Tagged>::tag; };

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

// The tag text of the alternative that a tagged record holds.
template <DescribedTagged Tagged>
constexpr std::string_view tag_text(const Tagged& value) {
    static_assert(TaggedDescription<Tagged>::variants.size() == std::variant_size_v<Tagged>,
                  "one tag text per alternative");
    return TaggedDescription<Tagged>::variants[value.index()];
}

template <DescribedRecord Record>
inline constexpr std::size_t field_count =
    std::tuple_size_v<std::remove_cvref_t<decltype(RecordDescription<Record>::fields)>>;

// Calls f(description) for every field of Record, in declaration order.
template <DescribedRecord Record, class F>
constexpr void for_each_field(F&& f) {
    std::apply([&](const auto&... description) { (f(description), ...); },
               RecordDescription<Record>::fields);
}

// Calls f(description, std::integral_constant<std::size_t, i>) for field i; stops at the
// first call that returns false (for readers that fail part-way).
template <DescribedRecord Record, class F>
constexpr bool for_each_field_until(F&& f) {
    return std::apply(
        [&](const auto&... description) {
            std::size_t i = 0;
            return ((f(description, i++)) && ...);
        },
        RecordDescription<Record>::fields);
}

}  // namespace wendlemoor
