/*
 * Reads CBOR items whose meaning is not yet known. One recursive function either turns an item
 * into buffered content or merely checks it, and the tagged-record check uses both ways to find a
 * record's type tag without keeping its other fields. The content stream instead hands out one
 * item at a time and keeps a stack of open containers. They depend on the reader taking back a
 * pulled head: code looks at a head, pushes it back, and the next function reads the item from its
 * start. The model IR's own reading and writing is passed on to CborValue.
 */
#include "artifact/ir_cbor.hpp"

#include <limits>
#include <utility>
#include <vector>

namespace wendlemoor {

namespace {

// CBOR stores a negative integer as the n of -1 - n, so the largest n that fits is INT64_MAX
// itself: -1 - 9223372036854775807 is exactly INT64_MIN.
constexpr std::uint64_t I64_MAX_MAGNITUDE = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
constexpr unsigned __int128 U64_MAX = std::numeric_limits<std::uint64_t>::max();
// The same bound for 128 bits, as the largest n for which -1 - n is still a signed 128-bit value.
// The shift is done unsigned because 1 << 127 does not fit the signed type.
constexpr unsigned __int128 I128_MAX = (static_cast<unsigned __int128>(1) << 127) - 1;

CborError refuse_unbufferable(std::string found, std::string_view unbufferable) {
    return cbor_invalid_type(found, unbufferable);
}

// A big number as buffered content: only what fits 64 bits, never narrowed.
CborResult<BufferedContent> bignum_content(const CborBignum& bignum, std::string_view unbufferable) {
    if (!bignum.negative) {
        // A small value in big-number form becomes the same content as a plain integer: magnitude
        // 5 gives unsigned 5.
        if (bignum.magnitude <= U64_MAX) return BufferedContent::make_unsigned(static_cast<std::uint64_t>(bignum.magnitude));
        return std::unexpected(
            refuse_unbufferable("integer `" + cbor_u128_text(bignum.magnitude) + "` as u128", unbufferable));
    }
    // Has to come before the message below, which adds 1 to the magnitude: at 2^128 - 1 that sum
    // would wrap to 0.
    if (bignum.magnitude > I128_MAX) return std::unexpected(cbor_semantic("integer too large"));
    // Magnitude 0 gives -1 and the largest allowed one gives INT64_MIN, so the subtraction cannot
    // overflow.
    if (bignum.magnitude <= I64_MAX_MAGNITUDE)
        return BufferedContent::make_signed(-1 - static_cast<std::int64_t>(bignum.magnitude));
    return std::unexpected(
        refuse_unbufferable("integer `-" + cbor_u128_text(bignum.magnitude + 1) + "` as i128", unbufferable));
}

// Room for a buffered container's elements: its declared count, as far as the remaining
// bytes (at least `min_bytes` per element), 1 MiB of elements and the reader's reservation
// budget allow.
std::size_t container_reserve(CborReader& reader, std::uint64_t declared, std::size_t min_bytes,
                              std::size_t element_bytes) {
    // The answer only sizes the first allocation. The element loop decides how many elements are
    // read, so a low figure costs regrowth and loses nothing.
    return cbor_take_reservation(reader, declared, min_bytes, element_bytes);
}

// Arrays and maps take a nesting level each, so the recursion is bounded by the budget. Keep:
// build the content; else only read the item with the same checks (strings, containers and
// big numbers come back as their kind alone).
template <bool Keep>
CborResult<BufferedContent> take_value(CborReader& reader, std::string_view unbufferable) {
    auto head = reader.pull();
    if (!head) return std::unexpected(std::move(head.error()));
    // Majors 0 to 6 return from inside the switch; only major 7, the floats and simple values,
    // reaches the tests after it.
    switch (head->major) {
        case 0: return BufferedContent::make_unsigned(head->argument);
        case 1:
            if (head->argument <= I64_MAX_MAGNITUDE)
                return BufferedContent::make_signed(-1 - static_cast<std::int64_t>(head->argument));
            // Argument 2^63 is the first one refused and is shown as -9223372036854775809. It is
            // widened before the 1 is added, since 2^64 - 1 would wrap to 0 in 64 bits.
            return std::unexpected(refuse_unbufferable(
                "integer `-" + cbor_u128_text(static_cast<unsigned __int128>(head->argument) + 1) + "` as i128",
                unbufferable));
        case 2: {
            if constexpr (!Keep) {
                if (auto ok = cbor_pass_string(reader, *head); !ok) return std::unexpected(std::move(ok.error()));
                return BufferedContent::make_bytes({});
            }
            std::vector<std::uint8_t> bytes;
            if (auto ok = cbor_read_bytes_content(reader, *head, bytes); !ok) return std::unexpected(std::move(ok.error()));
            // Content that owns its bytes, because the local buffer ends with this call; the
            // content stream further down hands out views instead.
            return BufferedContent::make_byte_buf(std::string(bytes.begin(), bytes.end()));
        }
        case 3: {
            if constexpr (!Keep) {
                if (auto ok = cbor_pass_string(reader, *head); !ok) return std::unexpected(std::move(ok.error()));
                return BufferedContent::make_str({});
            }
            std::string text;
            if (auto ok = cbor_read_text_content(reader, *head, text); !ok) return std::unexpected(std::move(ok.error()));
            return BufferedContent::make_string(std::move(text));
        }
        case 4: {
            // The level is taken before any element is read, because an element may be another
            // container that enters this function again. A refusal here ends the descent.
            if (auto ok = reader.take_level(); !ok) return std::unexpected(std::move(ok.error()));
            CborLevel level(reader);
            std::vector<BufferedContent> elements;
            // An indefinite array declares no count to reserve for, and without Keep nothing is
            // stored. The minimum of 1 stands for the single head byte of the smallest item.
            if (Keep && !head->indefinite())
                elements.reserve(container_reserve(reader, head->argument, 1, sizeof(BufferedContent)));
            auto ok = cbor_for_each_element(reader, *head, [&]() -> CborResult<void> {
                // Nested items are described as "any value"; the caller's wording applies to the
                // outermost item alone.
                auto element = take_value<Keep>(reader, "any value");
                if (!element) return std::unexpected(std::move(element.error()));
                if constexpr (Keep) elements.push_back(std::move(*element));
                return {};
            });
            if (!ok) return std::unexpected(std::move(ok.error()));
            return BufferedContent::make_seq(std::move(elements));
        }
        case 5: {
            if (auto ok = reader.take_level(); !ok) return std::unexpected(std::move(ok.error()));
            CborLevel level(reader);
            std::vector<BufferedEntry> entries;
            // An entry takes at least 2 bytes, one for its key and one for its value.
            if (Keep && !head->indefinite())
                entries.reserve(container_reserve(reader, head->argument, 2, sizeof(BufferedEntry)));
            // Each call reads a whole pair, so a break standing where a value is due reaches
            // take_value and is refused there. Keys are not compared: duplicates are kept in the
            // order read.
            auto ok = cbor_for_each_element(reader, *head, [&]() -> CborResult<void> {
                auto key = take_value<Keep>(reader, "any value");
                if (!key) return std::unexpected(std::move(key.error()));
                auto value = take_value<Keep>(reader, "any value");
                if (!value) return std::unexpected(std::move(value.error()));
                if constexpr (Keep) entries.push_back(BufferedEntry{std::move(*key), std::move(*value)});
                return {};
            });
            if (!ok) return std::unexpected(std::move(ok.error()));
            return BufferedContent::make_map(std::move(entries));
        }
        case 6: {
            // Tags 2 and 3 mark positive and negative big numbers in CBOR. Any other tag is an
            // error and is not skipped to reach the value under it.
            if (head->argument == 2 || head->argument == 3) {
                auto bignum = cbor_read_bignum(reader, *head);
                if (!bignum) return std::unexpected(std::move(bignum.error()));
                return bignum_content(*bignum, unbufferable);
            }
            return std::unexpected(cbor_semantic("untagged and internally tagged enums do not support enum input"));
        }
        default: break;
    }
    if (head->is_float()) return BufferedContent::make_float(head->float_value());
    if (head->is_false()) return BufferedContent::make_bool(false);
    if (head->is_true()) return BufferedContent::make_bool(true);
    // Null and undefined become the same content, so the difference is lost after buffering.
    if (head->is_null() || head->is_undefined()) return BufferedContent::make_none();
    // A break seen here stands where an item was due, not at the end of a container.
    if (head->is_break()) return std::unexpected(cbor_invalid_type("break", "non-break"));
    return std::unexpected(cbor_invalid_type("simple", "known simple value"));
}

}  // namespace

CborResult<BufferedContent> cbor_buffer_value(CborReader& reader, std::string_view unbufferable) {
    return take_value<true>(reader, unbufferable);
}

// Runs the code of cbor_buffer_value with nothing kept, so this is no lenient skip: an integer
// beyond the buffered range or an unsupported tag fails even in a value nobody wants.
CborResult<void> cbor_check_value(CborReader& reader, std::string_view unbufferable) {
    auto v = take_value<false>(reader, unbufferable);
    if (!v) return std::unexpected(std::move(v.error()));
    return {};
}

// Reads the variant's name and returns its position in `variants`, so the order of that list is
// part of the caller's contract. An unknown name is an error and never comes back as
// CBOR_NO_FIELD.
CborResult<std::size_t> cbor_read_tag_value(CborReader& reader, std::span<const std::string_view> variants) {
    auto name = cbor_read_key(reader);
    if (!name) return std::unexpected(std::move(name.error()));
    const std::size_t index = cbor_match_name(*name, variants);
    if (index == CBOR_NO_FIELD) return std::unexpected(cbor_unknown_variant(*name, variants));
    return index;
}

// Expects the head of an array or map that was already pulled; whatever is not an array is read as
// a map. The record is read to its end, but only the variant's index is returned. In an array the
// tag must be the first element, in a map it may be anywhere.
CborResult<std::size_t> cbor_check_tagged_record(CborReader& reader, const CborHead& head, std::string_view tag,
                                                 std::span<const std::string_view> variants) {
    const std::string missing = "missing field `" + std::string(tag) + "`";
    if (head.is_array()) {
        bool present = head.indefinite() || head.argument > 0;
        // The head of an indefinite array does not tell whether it is empty, so one more head is
        // pulled: a break means empty, anything else is pushed back for the tag's read.
        if (head.indefinite()) {
            auto next = reader.pull();
            if (!next) return std::unexpected(std::move(next.error()));
            present = !next->is_break();
            if (present) reader.push(*next);
        }
        if (!present) return std::unexpected(cbor_semantic(missing));
        auto variant = cbor_read_tag_value(reader, variants);
        if (!variant) return std::unexpected(std::move(variant.error()));
        // The tag has used up one element, so a definite array of 4 leaves 3 to check. The count
        // is above 0 here and cannot wrap; an indefinite array needs no change because it runs to
        // its break.
        CborHead remaining = head;
        if (!head.indefinite()) remaining.argument = head.argument - 1;
        auto ok = cbor_for_each_element(reader, remaining, [&]() { return cbor_check_value(reader); });
        if (!ok) return std::unexpected(std::move(ok.error()));
        return *variant;
    }

    // A key that cannot be buffered is described against the tag it might have been. Only a
    // key that is no sequence or map can be the tag, and only such a key is kept to compare.
    const std::string key_unbufferable = "a type tag `" + std::string(tag) + "` or any other value";
    // Being optional, it tells "no tag yet" from variant 0, which the duplicate and missing tests
    // both need.
    std::optional<std::size_t> variant;
    auto ok = cbor_for_each_element(reader, head, [&]() -> CborResult<void> {
        auto key_head = reader.pull();
        if (!key_head) return std::unexpected(std::move(key_head.error()));
        reader.push(*key_head);
        if (key_head->is_array() || key_head->is_map()) {
            if (auto checked = cbor_check_value(reader, key_unbufferable); !checked) return checked;
            return cbor_check_value(reader);
        }
        auto key = cbor_buffer_value(reader, key_unbufferable);
        if (!key) return std::unexpected(std::move(key.error()));
        // A byte-string key with the tag's bytes counts as well as a text key; numbers and other
        // scalars do not match, and their values are only checked.
        if ((key->is_text() || key->is_bytes()) && key->text() == tag) {
            // A second tag is refused even if it would name the same variant.
            if (variant) return std::unexpected(cbor_semantic("duplicate field `" + std::string(tag) + "`"));
            auto v = cbor_read_tag_value(reader, variants);
            if (!v) return std::unexpected(std::move(v.error()));
            variant = *v;
            return {};
        }
        return cbor_check_value(reader);
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    // Entries may come in any order, so a missing tag is known only once the whole map has been
    // read.
    if (!variant) return std::unexpected(cbor_semantic(missing));
    return *variant;
}

// ---- Content stream ------------------------------------------------------------------------

CborResult<BufferedContent> CborContentStream::value() {
    auto head = reader_.pull();
    if (!head) return std::unexpected(std::move(head.error()));
    switch (head->major) {
        case 2:
        case 3: {
            // Definite strings are viewed in place; only chunked ones are collected.
            if (!head->indefinite()) {
                auto bytes = reader_.take(head->argument);
                if (!bytes) return std::unexpected(std::move(bytes.error()));
                const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
                if (head->is_text()) {
                    // The bytes were taken raw, so text has to be checked here; byte strings go
                    // out unchecked. The error carries the offset of the string's head, not of the
                    // bad byte.
                    if (!cbor_valid_utf8(*bytes)) return std::unexpected(CborError::Syntax{head->offset});
                    return BufferedContent::make_str(view);
                }
                return BufferedContent::make_bytes(view);
            }
            if (head->is_text()) {
                // The returned view points into text_, which the next chunked text clears and
                // refills, so the caller must use or copy it before then. The same holds for
                // bytes_ below.
                text_.clear();
                if (auto ok = cbor_read_text_content(reader_, *head, text_); !ok)
                    return std::unexpected(std::move(ok.error()));
                return BufferedContent::make_str(text_);
            }
            bytes_.clear();
            if (auto ok = cbor_read_bytes_content(reader_, *head, bytes_); !ok)
                return std::unexpected(std::move(ok.error()));
            return BufferedContent::make_bytes(
                std::string_view(reinterpret_cast<const char*>(bytes_.data()), bytes_.size()));
        }
        case 4:
            // Only opens the array: the empty sequence returned tells its kind, and the caller
            // draws the elements by calling next() before each one. For a map the count is of
            // entries, not of single items.
            frames_.push_back(Frame{head->indefinite(), head->argument});
            return BufferedContent::make_seq({});
        case 5:
            frames_.push_back(Frame{head->indefinite(), head->argument});
            return BufferedContent::make_map({});
        default:
            // Scalars as buffering reads them.
            reader_.push(*head);
            return take_value<true>(reader_, "any value");
    }
}

CborResult<bool> CborContentStream::next() {
    // Works on the innermost open container and needs one to be open, as back() on an empty vector
    // is undefined. True obliges the caller to read one element; false has closed the container,
    // and the next call concerns the one around it. A definite count of 2 answers true, true,
    // false.
    Frame& frame = frames_.back();
    if (!frame.indefinite) {
        if (frame.left > 0) {
            --frame.left;
            return true;
        }
        frames_.pop_back();
        return false;
    }
    auto head = reader_.pull();
    if (!head) return std::unexpected(std::move(head.error()));
    if (head->is_break()) {
        frames_.pop_back();
        return false;
    }
    // The head belongs to the element itself and goes back for whoever reads it.
    reader_.push(*head);
    return true;
}

CborResult<std::optional<BufferedContent>> CborContentStream::key() {
    auto present = next();
    if (!present) return std::unexpected(std::move(present.error()));
    // An empty optional means the map has ended and its frame is gone; with a key, the caller
    // still has to read or skip the value.
    if (!*present) return std::optional<BufferedContent>{};
    auto head = reader_.pull();
    if (!head) return std::unexpected(std::move(head.error()));
    reader_.push(*head);
    // value() would open a frame for such a key, which the caller would have to drain before
    // reaching the entry's value. The key is passed over whole, and an empty container of its kind
    // stands in for it.
    if (head->is_array() || head->is_map()) {
        if (auto skipped = skip(); !skipped) return std::unexpected(std::move(skipped.error()));
        return std::optional<BufferedContent>(head->is_array() ? BufferedContent::make_seq({})
                                                               : BufferedContent::make_map({}));
    }
    auto key = value();
    if (!key) return std::unexpected(std::move(key.error()));
    return std::optional<BufferedContent>(std::move(*key));
}

// Writing and reading go through the same CborValue<ModelPackageIr>, so the record's layout is
// kept there and a change to it must cover both directions.
void write_model_package_ir_cbor(const ModelPackageIr& ir, CborWriter& writer) {
    CborValue<ModelPackageIr>::write(writer, ir);
}

CborResult<ModelPackageIr> read_model_package_ir_cbor(CborReader& reader) {
    return CborValue<ModelPackageIr>::read(reader);
}

}  // namespace wendlemoor
