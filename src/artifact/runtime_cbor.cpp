/*
 * Turns the four runtime enums into CBOR and back, driven by the name and field tables of
 * runtime_describe.hpp. Writing puts the active variant's name and body into a one-entry map;
 * reading finds the name's position in the table and jumps to the reader made for that position.
 * Bodies go to the record readers or, for `Leaf`, to the reader of the bare value. An ensemble's
 * trees come back here as list elements through CborRuntimeEnum, so reading and writing recurse.
 */
#include "artifact/runtime_cbor.hpp"

#include <string>
#include <utility>
#include <variant>

#include "artifact/runtime_describe.hpp"

namespace wendlemoor {

namespace {

// The texts by which a struct variant's body names itself in messages, made once per enum.
template <class Enum>
struct VariantTexts {
    // The name table sets the count, so it must have one entry per alternative of the
    // std::variant, in the same order: readers are made for exactly these positions.
    static constexpr std::size_t count = EnumDescription<Enum>::variants.size();
    std::array<std::string, count> expecting;   // "struct variant E::V"
    std::array<std::string, count> positional;  // "... with N elements"
    std::string element;                        // "enum E"

    VariantTexts() {
        using D = EnumDescription<Enum>;
        element = "enum " + std::string(D::name);
        fill(std::make_index_sequence<count>{});
    }

    template <std::size_t... I>
    void fill(std::index_sequence<I...>) {
        (fill_one<I>(), ...);
    }

    template <std::size_t I>
    void fill_one() {
        using D = EnumDescription<Enum>;
        using Alternative = std::variant_alternative_t<I, typename Enum::Variant>;
        // Position 1 of OptimizedBinaryRegressorNode gives "struct variant
        // OptimizedBinaryRegressorNode::Branch"; its four fields make the positional text end in "
        // with 4 elements". A newtype alternative's positional text stays empty, since its body is
        // not read as a record.
        expecting[I] = "struct variant " + std::string(D::name) + "::" + std::string(D::variants[I]);
        if constexpr (!NewtypeVariant<Alternative>) {
            const std::size_t n = field_count<Alternative>;
            positional[I] = expecting[I] + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
        }
    }
};

template <class Enum>
const VariantTexts<Enum>& variant_texts() {
    static const VariantTexts<Enum> texts;
    return texts;
}

template <class Enum>
void write_enum(CborWriter& w, const Enum& value) {
    w.write_map_header(1);
    // The active index is also the position in the name table; a table out of step with the
    // std::variant would store a wrong name.
    w.write_text(EnumDescription<Enum>::variants[value.value.index()]);
    std::visit(
        [&](const auto& alternative) {
            using Alternative = std::remove_cvref_t<decltype(alternative)>;
            if constexpr (NewtypeVariant<Alternative>) {
                const auto& body = alternative.*NewtypeDescription<Alternative>::member;
                CborValue<std::remove_cvref_t<decltype(body)>>::write(w, body);
            } else {
                cbor_write_record(w, alternative);
            }
        },
        value.value);
}

// A struct variant's body: a map read by key, an array read by position, anything else
// refused with the variant's own text.
template <class Enum, std::size_t I, class Record>
CborResult<void> read_struct_body(CborReader& r, Record& record) {
    const VariantTexts<Enum>& texts = variant_texts<Enum>();
    auto head = cbor_route_record(r, texts.expecting[I]);
    if (!head) return std::unexpected(std::move(head.error()));
    // Routing leaves the map or array head to be pulled again, so both record readers get the
    // reader alone.
    if (head->is_map()) return cbor_read_record_map(r, record);
    return cbor_read_record_seq(r, record, texts.positional[I]);
}

template <class Enum, std::size_t I>
CborResult<Enum> read_variant(CborReader& r) {
    using Alternative = std::variant_alternative_t<I, typename Enum::Variant>;
    Alternative body{};
    if constexpr (NewtypeVariant<Alternative>) {
        auto& value = body.*NewtypeDescription<Alternative>::member;
        auto read = CborValue<std::remove_cvref_t<decltype(value)>>::read(r);
        if (!read) return std::unexpected(std::move(read.error()));
        value = std::move(*read);
    } else {
        if (auto ok = read_struct_body<Enum, I>(r, body); !ok) return std::unexpected(std::move(ok.error()));
    }
    return Enum{typename Enum::Variant(std::in_place_index<I>, std::move(body))};
}

template <class Enum, std::size_t... I>
CborResult<Enum> read_variant_at(CborReader& r, std::size_t index, std::index_sequence<I...>) {
    using Reader = CborResult<Enum> (*)(CborReader&);
    // One entry per name position. The index is used without a range check, so the caller must
    // rule out CBOR_NO_FIELD first.
    static constexpr Reader READERS[] = {&read_variant<Enum, I>...};
    return READERS[index](r);
}

template <class Enum>
CborResult<Enum> read_enum(CborReader& r) {
    using D = EnumDescription<Enum>;
    auto head = r.pull_past_tags();
    if (!head) return std::unexpected(std::move(head.error()));
    // Only a definite map of exactly one entry passes: `{"Leaf": x}` does, while an empty map, a
    // two-entry map or an indefinite one falls through to the refusal below.
    if (head->is_map() && !head->indefinite() && head->argument == 1) {
        // the name and the body are the map's one entry
    } else if (head->is_text()) {
        r.push(*head);  // a bare name, the body follows it
    } else {
        return std::unexpected(cbor_invalid_type(cbor_describe(*head), "enum"));
    }
    // Both forms take a level, and take_level must succeed before CborLevel is set up. That object
    // stays in scope while the body is read, so trees inside trees add up their levels.
    if (auto ok = r.take_level(); !ok) return std::unexpected(std::move(ok.error()));
    CborLevel level(r);
    auto name = cbor_read_key(r);
    if (!name) return std::unexpected(std::move(name.error()));
    const std::size_t index = cbor_match_name(*name, D::variants);
    if (index == CBOR_NO_FIELD) return std::unexpected(cbor_unknown_variant(*name, D::variants));
    return read_variant_at<Enum>(r, index, std::make_index_sequence<D::variants.size()>{});
}

}  // namespace

template <class Enum>
void CborRuntimeEnum<Enum>::write(CborWriter& w, const Enum& v) {
    write_enum(w, v);
}

template <class Enum>
CborResult<Enum> CborRuntimeEnum<Enum>::read(CborReader& r) {
    return read_enum<Enum>(r);
}

template <class Enum>
CborResult<Enum> CborRuntimeEnum<Enum>::from_byte(std::uint8_t b) {
    // Always refuses: none of these enums can be made from a single byte. The message names the
    // enum, for example "enum OptimizedRuntime".
    return std::unexpected(cbor_refuse_byte(b, variant_texts<Enum>().element));
}

// The member templates are defined in this source file, so other files can link only to the enums
// instantiated here; a further enum needs its own line.
template struct CborRuntimeEnum<OptimizedRuntime>;
template struct CborRuntimeEnum<OptimizedBinaryRegressorNode>;
template struct CborRuntimeEnum<OptimizedBinaryClassifierNode>;
template struct CborRuntimeEnum<OptimizedClassifierNode>;

void write_optimized_runtime_cbor(const OptimizedRuntime& runtime, CborWriter& writer) { write_enum(writer, runtime); }
void write_binary_regressor_node_cbor(const OptimizedBinaryRegressorNode& node, CborWriter& writer) {
    write_enum(writer, node);
}
void write_binary_classifier_node_cbor(const OptimizedBinaryClassifierNode& node, CborWriter& writer) {
    write_enum(writer, node);
}
void write_classifier_node_cbor(const OptimizedClassifierNode& node, CborWriter& writer) { write_enum(writer, node); }

CborResult<OptimizedRuntime> read_optimized_runtime_cbor(CborReader& reader) {
    return read_enum<OptimizedRuntime>(reader);
}
CborResult<OptimizedBinaryRegressorNode> read_binary_regressor_node_cbor(CborReader& reader) {
    return read_enum<OptimizedBinaryRegressorNode>(reader);
}
CborResult<OptimizedBinaryClassifierNode> read_binary_classifier_node_cbor(CborReader& reader) {
    return read_enum<OptimizedBinaryClassifierNode>(reader);
}
CborResult<OptimizedClassifierNode> read_classifier_node_cbor(CborReader& reader) {
    return read_enum<OptimizedClassifierNode>(reader);
}

}  // namespace wendlemoor
