/*
 * Looks up and reads typed content of a JSON value, and turns split and leaf records into such
 * values through the header's template. Each reader tests which alternative the variant holds and
 * reports a mismatch in its result instead of throwing.
 */
#include "ir/json_value.hpp"

namespace wendlemoor {

const JsonValue* JsonValue::find(std::string_view key) const {
    const auto* object = std::get_if<JsonObject>(&value);
    if (object == nullptr) return nullptr;
    // Linear scan in insertion order; the pointer returned aims into this vector, so it dangles
    // once the vector reallocates or is destroyed.
    for (const auto& [k, v] : *object) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::optional<std::uint64_t> JsonValue::as_unsigned() const {
    if (const auto* u = std::get_if<std::uint64_t>(&value)) return *u;
    // The sign test must precede the cast, which would turn -1 into 2^64 - 1; a signed 7 reads as
    // 7.
    if (const auto* i = std::get_if<std::int64_t>(&value); i != nullptr && *i >= 0) {
        return static_cast<std::uint64_t>(*i);
    }
    return std::nullopt;
}

bool JsonValue::as_number(double& out) const {
    if (const auto* f = std::get_if<double>(&value)) {
        out = *f;
    } else if (const auto* u = std::get_if<std::uint64_t>(&value)) {
        // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
        out = static_cast<double>(*u);
    } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
        out = static_cast<double>(*i);
    } else {
        // `out` keeps its earlier value here.
        return false;
    }
    return true;
}

JsonValue binary_split_to_json_value(const BinarySplit& split) { return to_json_value(split); }
JsonValue oblivious_split_to_json_value(const ObliviousSplit& split) { return to_json_value(split); }
JsonValue multiway_split_to_json_value(const MultiwaySplit& split) { return to_json_value(split); }
JsonValue leaf_payload_to_json_value(const LeafPayload& payload) { return to_json_value(payload); }

}  // namespace wendlemoor
