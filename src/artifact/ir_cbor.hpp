#pragma once
// The model IR as one CBOR item. Every record is written and read by walking its one
// description (ir/records.hpp): plain records as maps keyed by field name, internally tagged
// records as maps whose first entry is the tag. Reading plain records follows the keyed rules
// of the CBOR reader; a tagged record found in the stream (a tree, a feature binning, a
// postprocessing step) that is not in the writer's form is read once for its form with its tag
// resolved, and its variant is then read from its bytes by the stream readers the JSON path
// uses, instantiated for the CBOR path below.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "artifact/cbor_fields.hpp"
#include "artifact/cbor_reader.hpp"
#include "artifact/cbor_writer.hpp"
#include "ir/buffered.hpp"
#include "ir/content_stream.hpp"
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

// Reads one item as cbor_buffer_value does, with the same checks and refusals, and keeps
// nothing.
CborResult<void> cbor_check_value(CborReader& reader, std::string_view unbufferable = "any value");

// A tagged record whose map or array head has been pulled (its nesting level taken by the
// caller), read for its form only: the tag entry (map) or element 0 (array) goes to
// cbor_read_tag_value, every other entry or element is checked as it would be buffered, in
// order; the variant's position. A map without a tag entry, or an empty array, fails with
// "missing field `{tag}`"; a second tag entry with "duplicate field `{tag}`".
CborResult<std::size_t> cbor_check_tagged_record(CborReader& reader, const CborHead& head, std::string_view tag,
                                                 std::span<const std::string_view> variants);

// The bytes of a tagged record, already read once for their form, as a content source for the
// stream readers (ir/content_stream.hpp): items become the kinds buffering gives them.
// Nothing here takes nesting levels: the first read took and checked them.
class CborContentStream {
public:
    using Path = CborContentPath;
    explicit CborContentStream(CborReader& reader) : reader_(reader) {}

    // An open array or map: its entries left, or (indefinite) up to its break.
    struct Frame {
        bool indefinite = false;
        std::uint64_t left = 0;
    };
    struct Mark {
        CborReader::Mark reader;
        std::size_t depth = 0;  // open containers, the marked one included
        Frame top;
    };

    CborResult<BufferedContent> value();
    CborResult<bool> more() { return next(); }
    CborResult<std::optional<BufferedContent>> key();
    CborResult<void> skip() { return cbor_skip_value(reader_); }
    Mark mark() const { return Mark{reader_.mark(), frames_.size(), frames_.back()}; }
    void rewind(const Mark& mark) {
        reader_.rewind(mark.reader);
        frames_.resize(mark.depth);
        frames_.back() = mark.top;
    }

private:
    // Whether another element or entry of the innermost open container follows; false closes it.
    CborResult<bool> next();

    CborReader& reader_;
    std::vector<Frame> frames_;
    // Chunked strings, collected; valid until the next value.
    std::string text_;
    std::vector<std::uint8_t> bytes_;
};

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

// ---- The direct route of tagged records ----------------------------------------------------
//
// The writer gives every tagged record as a map of definite length whose first entry is the
// tag, and every record inside it as such a map of its known fields, with definite arrays,
// definite texts, no CBOR tags and no integer keys. Items in exactly that form are read here
// straight into the record, without buffering. Anything else (any other form the general
// route accepts, and every fault) makes the direct route give up, and the caller reads the
// record again by the general route from the same reader state, which gives the one answer
// or error the bytes have. The direct route accepts only items that the general route reads
// to the same value: the same maps and arrays take the same nesting levels, numbers, floats,
// texts and nulls become the same values, and no value is skipped.
namespace cbor_direct {

template <class T>
bool read_value(CborReader& r, T& out);

[[gnu::always_inline]] inline bool pull(CborReader& r, CborHead& head) {
    auto h = r.pull();
    if (!h) return false;
    head = *h;
    return true;
}

// The bytes of a definite text string whose head was pulled, checked as UTF-8.
inline bool text_bytes(CborReader& r, const CborHead& head, std::string_view& out) {
    if (!head.is_text() || head.indefinite()) return false;
    auto bytes = r.take(head.argument);
    if (!bytes) return false;
    std::uint8_t high = 0;
    for (const std::uint8_t b : *bytes) high |= b;
    if ((high & 0x80) != 0 && !cbor_valid_utf8(*bytes)) return false;
    out = std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return true;
}

// The `count` entries of a map whose head was pulled (its level taken), into `record`.
template <DescribedRecord R>
bool read_members(CborReader& r, R& record, std::uint64_t count) {
    static constexpr auto names = record_field_names<R>();
    constexpr std::size_t n = names.size();
    std::array<bool, n> seen{};
    std::size_t guess = 0;
    for (std::uint64_t entry = 0; entry < count; ++entry) {
        CborHead head;
        std::string_view key;
        if (!pull(r, head) || !text_bytes(r, head, key)) return false;
        std::size_t position = guess < n && same_name(names[guess], key) ? guess : n;
        for (std::size_t i = 0; i < n && position == n; ++i)
            if (same_name(names[i], key)) position = i;
        if (position == n || seen[position]) return false;
        seen[position] = true;
        guess = position + 1;
        bool read = false;
        for_each_field_until<R>([&](const auto& f, std::size_t i) {
            if (i != position) return true;
            read = read_value(r, record.*(f.member));
            return false;
        });
        if (!read) return false;
    }
    bool complete = true;
    for_each_field_until<R>([&](const auto& f, std::size_t i) {
        using V = typename std::remove_cvref_t<decltype(f)>::value_type;
        if (seen[i] || is_cbor_optional<V>) return true;
        complete = false;
        return false;
    });
    return complete;
}

template <DescribedTagged T>
bool read_tagged(CborReader& r, T& out) {
    using D = TaggedDescription<T>;
    CborHead head;
    if (!pull(r, head) || !head.is_map() || head.indefinite() || head.argument == 0 || !r.take_level()) return false;
    CborLevel level(r);
    CborHead key_head, tag_head;
    std::string_view key, tag;
    if (!pull(r, key_head) || !text_bytes(r, key_head, key) || !same_name(D::tag, key)) return false;
    if (!pull(r, tag_head) || !text_bytes(r, tag_head, tag)) return false;
    std::size_t variant = D::variants.size();
    for (std::size_t i = 0; i < D::variants.size(); ++i)
        if (same_name(D::variants[i], tag)) variant = i;
    if (variant == D::variants.size()) return false;
    using Reader = bool (*)(CborReader&, T&, std::uint64_t);
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Reader, sizeof...(I)>{+[](CborReader& reader, T& value, std::uint64_t count) {
            value.template emplace<I>();
            return read_members(reader, std::get<I>(value), count);
        }...};
    }(std::make_index_sequence<std::variant_size_v<T>>{});
    return readers[variant](r, out, head.argument - 1);
}

template <class T>
bool read_value(CborReader& r, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        CborHead head;
        if (!pull(r, head) || !(head.is_true() || head.is_false())) return false;
        out = head.is_true();
        return true;
    } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint16_t> ||
                         std::is_same_v<T, std::uint8_t>) {
        CborHead head;
        if (!pull(r, head) || !head.is_unsigned() || head.argument > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(head.argument);
        return true;
    } else if constexpr (std::is_same_v<T, double>) {
        CborHead head;
        if (!pull(r, head)) return false;
        if (head.is_float()) {
            out = head.float_value();
        } else if (head.is_unsigned()) {
            out = static_cast<double>(head.argument);
        } else {
            return false;
        }
        return true;
    } else if constexpr (std::is_same_v<T, std::string>) {
        CborHead head;
        std::string_view text;
        if (!pull(r, head) || !text_bytes(r, head, text)) return false;
        out.assign(text);
        return true;
    } else if constexpr (is_cbor_optional<T>) {
        CborHead head;
        if (!pull(r, head)) return false;
        if (head.is_null() || head.is_undefined()) {
            out.reset();
            return true;
        }
        r.push(head);
        return read_value(r, out.emplace());
    } else if constexpr (is_vector_v<T>) {
        using U = typename T::value_type;
        CborHead head;
        if (!pull(r, head) || !head.is_array() || head.indefinite() || !r.take_level()) return false;
        CborLevel level(r);
        out.reserve(cbor_take_reservation(r, head.argument, CborValue<U>::min_size, sizeof(U)));
        // A tree's nodes are read here: a stop gives up, and the caller then fails.
        for (std::uint64_t i = 0; i < head.argument; ++i)
            if (r.stop_before_element(false) || !read_value(r, out.emplace_back())) return false;
        return true;
    } else if constexpr (DescribedTagged<T>) {
        return read_tagged(r, out);
    } else if constexpr (DescribedRecord<T>) {
        CborHead head;
        if (!pull(r, head) || !head.is_map() || head.indefinite() || !r.take_level()) return false;
        CborLevel level(r);
        return read_members(r, out, head.argument);
    } else {
        static_assert(sizeof(T) == 0, "no CBOR reader for this field type");
    }
}

}  // namespace cbor_direct

// A tagged record standing in the stream: read directly when it stands in the writer's form;
// else a map or an array (anything else refused with "internally tagged enum {T}"), read once
// for its form with its tag resolved, then again from its start by the stream readers, which
// give the buffered readers' answers without holding the record.
template <DescribedTagged T>
CborResult<T> cbor_read_tagged(CborReader& r) {
    using D = TaggedDescription<T>;
    static const std::string expecting = tagged_expecting_text<T>();
    const CborReader::Mark mark = r.mark();
    {
        T direct{};
        if (cbor_direct::read_tagged(r, direct)) return direct;
    }
    if (r.stop_raised()) return std::unexpected(cbor_semantic("interrupted"));
    r.rewind(mark);
    auto routed = cbor_route_record(r, expecting);
    if (!routed) return std::unexpected(std::move(routed.error()));
    const CborReader::Mark start = r.mark();
    auto head = r.pull();
    if (!head) return std::unexpected(std::move(head.error()));
    CborResult<std::size_t> variant = [&]() -> CborResult<std::size_t> {
        if (auto ok = r.take_level(); !ok) return std::unexpected(std::move(ok.error()));
        CborLevel level(r);
        return cbor_check_tagged_record(r, *head, D::tag, D::variants);
    }();
    if (!variant) return std::unexpected(std::move(variant.error()));
    const CborReader::Mark end = r.mark();
    r.rewind(start);
    CborContentStream stream(r);
    CborResult<T> read = stream_checked_tagged<CborContentPath, T>(stream, *variant);
    r.rewind(end);
    return read;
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
