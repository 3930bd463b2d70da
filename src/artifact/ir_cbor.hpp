#pragma once
// The model IR as one CBOR item. Every record is written and read by walking its one
// description (ir/records.hpp): plain records as maps keyed by field name, internally tagged
// records as maps whose first entry is the tag. Reading plain records follows the keyed rules
// of the CBOR reader; a tagged record found in the stream (a tree, a feature binning, a
// postprocessing step) is read whole into buffered content with its tag set aside, and its
// variant is then read out of the buffer by the same readers the JSON path uses, instantiated
// for the CBOR path below.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "artifact/cbor_fields.hpp"
#include "artifact/cbor_reader.hpp"
#include "artifact/cbor_writer.hpp"
#include "ir/buffered.hpp"
#include "ir/records.hpp"
#include "ir/value_text.hpp"

namespace wendlemoor {

// The CBOR path of the buffered-content readers: errors are the CBOR reader's semantic
// errors (no offset), a null or undefined is None ("Option value"), Unit never arises from
// CBOR and is "unit value", floats are shown in plain notation.
struct CborContentPath {
    using Error = CborError;
    static Error make_error(std::string message) { return cbor_semantic(std::move(message)); }
    static std::string float_description(double value) { return plain_float_text(value); }
    static constexpr std::string_view unit_description = "unit value";
};

// The 8-bit fields of the oblivious split bits.
template <>
struct CborValue<std::uint8_t> {
    static constexpr std::size_t min_size = 1;
    static void write(CborWriter& w, std::uint8_t v) { w.write_unsigned(v); }
    static CborResult<std::uint8_t> read(CborReader& r) {
        auto value = cbor_read_unsigned(r);
        if (!value) return std::unexpected(std::move(value.error()));
        if (*value > 0xFF)
            return std::unexpected(cbor_semantic("invalid value: integer `" + std::to_string(*value) + "`, expected u8"));
        return static_cast<std::uint8_t>(*value);
    }
    static CborResult<std::uint8_t> from_byte(std::uint8_t b) { return b; }
};

// ---- Buffering ---------------------------------------------------------------------------

// One whole item as buffered content: unsigned integers U64, negative ones I64, floats F64,
// texts String, byte strings ByteBuf, null and undefined None, arrays Seq and maps Map (each
// taking a nesting level). A big number that fits 64 bits is U64 or I64. Items buffered
// content cannot hold are refused: a negative integer below -2^63 or a big number beyond 64
// bits as "invalid type: integer `{}` as i128 (u128), expected {unbufferable}", any other tag
// with "untagged and internally tagged enums do not support enum input".
CborResult<BufferedContent> cbor_buffer_value(CborReader& reader, std::string_view unbufferable = "any value");

// A tag value read from the stream: a text or byte string of definite length of at most
// 4096 bytes after any tags, equal to one of `variants` (its position), else the unknown
// variant refusal; any other item is refused as "str or bytes".
CborResult<std::size_t> cbor_read_tag_value(CborReader& reader, std::span<const std::string_view> variants);

// A tagged record whose map or array head has been pulled (its nesting level taken by the
// caller): the tag entry (map) or element 0 (array) goes to cbor_read_tag_value, every other
// entry or element is buffered in order. A map without a tag entry, or an empty array, fails
// with "missing field `{tag}`"; a second tag entry with "duplicate field `{tag}`".
CborResult<SplitContent> cbor_buffer_tagged_record(CborReader& reader, const CborHead& head, std::string_view tag,
                                                   std::span<const std::string_view> variants);

// ---- Tagged records ---------------------------------------------------------------------

// A map whose first entry is the tag with the variant's tag text, then the variant's fields.
template <DescribedTagged T>
void cbor_write_tagged(CborWriter& w, const T& value) {
    using D = TaggedDescription<T>;
    std::visit(
        [&](const auto& alternative) {
            w.write_map_header(1 + cbor_record_entry_count(alternative));
            w.write_text(D::tag);
            w.write_text(tag_text(value));
            cbor_write_record_entries(w, alternative);
        },
        value);
}

// A tagged record standing in the stream: a map or an array (anything else refused with
// "internally tagged enum {T}"), buffered with its tag resolved, then its variant read from
// the buffer.
template <DescribedTagged T>
CborResult<T> cbor_read_tagged(CborReader& r) {
    using D = TaggedDescription<T>;
    static const std::string expecting = tagged_expecting_text<T>();
    auto routed = cbor_route_record(r, expecting);
    if (!routed) return std::unexpected(std::move(routed.error()));
    auto head = r.pull();
    if (!head) return std::unexpected(std::move(head.error()));
    CborResult<SplitContent> split = [&]() -> CborResult<SplitContent> {
        if (auto ok = r.take_level(); !ok) return std::unexpected(std::move(ok.error()));
        CborLevel level(r);
        return cbor_buffer_tagged_record(r, *head, D::tag, D::variants);
    }();
    if (!split) return std::unexpected(std::move(split.error()));
    return read_tagged_variant_content<CborContentPath, T>(split->variant, std::move(split->rest));
}

template <DescribedTagged T>
struct CborValue<T> {
    static constexpr std::size_t min_size = 1;
    static void write(CborWriter& w, const T& v) { cbor_write_tagged(w, v); }
    static CborResult<T> read(CborReader& r) { return cbor_read_tagged<T>(r); }
    static CborResult<T> from_byte(std::uint8_t b) { return std::unexpected(cbor_refuse_byte(b, tagged_expecting_text<T>())); }
};

// ---- The document -----------------------------------------------------------------------

void write_model_package_ir_cbor(const ModelPackageIr& ir, CborWriter& writer);
// The document's item; the reader stands behind it on success.
CborResult<ModelPackageIr> read_model_package_ir_cbor(CborReader& reader);

}  // namespace wendlemoor
