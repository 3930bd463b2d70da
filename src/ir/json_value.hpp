#pragma once
// A generic JSON value (null, boolean, integer or floating-point number, string, array, object
// keyed by text), and the value form of any described IR record: the same keys, order and
// null rules as the record's JSON text, as a value that callers look entries up in by key.
//
// Record values follow the writer's rules: a tagged record is an object whose first entry is
// its tag; an optional field that holds nothing is left out or null as its description says;
// unsigned fields of every width become integers; an f64 becomes a floating-point number when
// finite (an integral value stays a float: 7.0, never 7) and null when it is a NaN or infinite.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ir/describe.hpp"
#include "ir/records.hpp"

namespace wendlemoor {

struct JsonValue;
using JsonArray = std::vector<JsonValue>;
// Entries in insertion order; keys are unique in every value built here.
using JsonObject = std::vector<std::pair<std::string, JsonValue>>;

struct JsonValue {
    std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, JsonArray, JsonObject>
        value = nullptr;

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(value); }
    // The entry of an object under `key`; null when this is no object or the key is absent.
    const JsonValue* find(std::string_view key) const;

    // Typed reads: the value when it is of that kind, else null.
    const std::string* as_string() const { return std::get_if<std::string>(&value); }
    // A non-negative integer (unsigned, or signed and at least 0).
    std::optional<std::uint64_t> as_unsigned() const;
    // Any number as an f64 (integers converted); false for other kinds.
    bool as_number(double& out) const;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;
};

namespace json_value_detail {

template <class T>
JsonValue value_of(const T& v);

template <class R>
void add_fields(JsonObject& object, const R& record) {
    for_each_field<R>([&](const auto& description) {
        const auto& member = record.*(description.member);
        using V = std::remove_cvref_t<decltype(member)>;
        if constexpr (is_optional_v<V>) {
            if (!member && description.when_none == WhenNone::Omit) return;
        }
        object.emplace_back(std::string(description.key), value_of(member));
    });
}

template <class T>
JsonValue value_of(const T& v) {
    if constexpr (std::is_same_v<T, bool>) {
        return JsonValue{v};
    } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint16_t> ||
                         std::is_same_v<T, std::uint8_t>) {
        return JsonValue{static_cast<std::uint64_t>(v)};
    } else if constexpr (std::is_same_v<T, double>) {
        return std::isfinite(v) ? JsonValue{v} : JsonValue{};
    } else if constexpr (std::is_same_v<T, std::string>) {
        return JsonValue{v};
    } else if constexpr (is_optional_v<T>) {
        return v ? value_of(*v) : JsonValue{};
    } else if constexpr (is_vector_v<T>) {
        JsonArray array;
        array.reserve(v.size());
        for (const auto& element : v) array.push_back(value_of(element));
        return JsonValue{std::move(array)};
    } else if constexpr (DescribedTagged<T>) {
        JsonObject object;
        object.emplace_back(std::string(TaggedDescription<T>::tag), JsonValue{std::string(tag_text(v))});
        std::visit([&](const auto& alternative) { add_fields(object, alternative); }, v);
        return JsonValue{std::move(object)};
    } else {
        static_assert(DescribedRecord<T>, "a value kind of the IR or a described record");
        JsonObject object;
        add_fields(object, v);
        return JsonValue{std::move(object)};
    }
}

}  // namespace json_value_detail

// The value form of any described record (or of a list of them, or a single field value).
template <class Record>
JsonValue to_json_value(const Record& record) {
    return json_value_detail::value_of(record);
}

// The four records whose values the node tables read.
JsonValue binary_split_to_json_value(const BinarySplit& split);
JsonValue oblivious_split_to_json_value(const ObliviousSplit& split);
JsonValue multiway_split_to_json_value(const MultiwaySplit& split);
JsonValue leaf_payload_to_json_value(const LeafPayload& payload);

}  // namespace wendlemoor
