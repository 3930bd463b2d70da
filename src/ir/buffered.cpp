/*
 * Builds buffered values: each factory starts from a default BufferedContent, sets the kind and
 * fills at most the one member that kind makes meaningful. The readers choose the member by kind,
 * so the two must agree.
 */
#include "ir/buffered.hpp"

namespace wendlemoor {

BufferedContent BufferedContent::make_bool(bool value) {
    BufferedContent c;
    c.kind = Kind::Bool;
    c.boolean = value;
    return c;
}

// `kind` must lie in U8..U64, and the value is not checked against its width: 300 given as U8
// stays 300.
BufferedContent BufferedContent::make_unsigned(std::uint64_t value, Kind kind) {
    BufferedContent c;
    c.kind = kind;
    c.unsigned_value = value;
    return c;
}

BufferedContent BufferedContent::make_signed(std::int64_t value, Kind kind) {
    BufferedContent c;
    c.kind = kind;
    c.signed_value = value;
    return c;
}

// An F32 is held already widened, so `read_f64_content` returns either kind as it is.
BufferedContent BufferedContent::make_float(double value, Kind kind) {
    BufferedContent c;
    c.kind = kind;
    c.float_value = value;
    return c;
}

BufferedContent BufferedContent::make_char(char32_t value) {
    BufferedContent c;
    c.kind = Kind::Char;
    c.char_value = value;
    return c;
}

BufferedContent BufferedContent::make_string(std::string text) {
    BufferedContent c;
    c.kind = Kind::String;
    c.owned = std::move(text);
    return c;
}

// Stores only the view: the viewed text must outlive this value and its copies.
BufferedContent BufferedContent::make_str(std::string_view text) {
    BufferedContent c;
    c.kind = Kind::Str;
    c.borrowed = text;
    return c;
}

// UTF-8 is not checked here but in `read_string_content`, when the bytes are wanted as text.
BufferedContent BufferedContent::make_byte_buf(std::string bytes) {
    BufferedContent c;
    c.kind = Kind::ByteBuf;
    c.owned = std::move(bytes);
    return c;
}

BufferedContent BufferedContent::make_bytes(std::string_view bytes) {
    BufferedContent c;
    c.kind = Kind::Bytes;
    c.borrowed = bytes;
    return c;
}

BufferedContent BufferedContent::make_none() {
    BufferedContent c;
    c.kind = Kind::None;
    return c;
}

// Exactly one child, because `read_optional_content` takes children[0] without checking the size.
BufferedContent BufferedContent::make_some(BufferedContent inner) {
    BufferedContent c;
    c.kind = Kind::Some;
    c.children.push_back(std::move(inner));
    return c;
}

BufferedContent BufferedContent::make_unit() { return BufferedContent{}; }

BufferedContent BufferedContent::make_newtype(BufferedContent inner) {
    BufferedContent c;
    c.kind = Kind::Newtype;
    c.children.push_back(std::move(inner));
    return c;
}

BufferedContent BufferedContent::make_seq(std::vector<BufferedContent> elements) {
    BufferedContent c;
    c.kind = Kind::Seq;
    c.children = std::move(elements);
    return c;
}

// Repeated keys stay, so `read_record_content` can refuse a duplicate field.
BufferedContent BufferedContent::make_map(std::vector<BufferedEntry> entries) {
    BufferedContent c;
    c.kind = Kind::Map;
    c.entries = std::move(entries);
    return c;
}

}  // namespace wendlemoor
