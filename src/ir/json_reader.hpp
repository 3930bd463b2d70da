#pragma once
// The strict JSON reader of the model IR: one front-to-back pass over the text that builds
// the IR records directly (no document tree), with fixed messages and a line and byte
// column for every fault. Plain records are read by one generic procedure over their
// descriptions (ir/describe.hpp); internally tagged records are buffered whole and read
// back from the buffer (ir/buffered.hpp).
//
// The text is hostile: nesting of arrays and objects that are read is limited to 127
// levels; skipped values (of unknown keys) are walked with an explicit bracket stack and
// may nest to any depth; nothing is reserved by a count the text announces.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ir/buffered.hpp"
#include "ir/describe.hpp"
#include "ir/value_text.hpp"

namespace wendlemoor {

// A reading fault: the message and the position of a byte count (line 0: no position
// yet; the innermost reader that sees such an error gives it one).
struct JsonReadError {
    std::string text;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    // The message alone without a position, else "{} at line {} column {}".
    std::string message() const;
    friend bool operator==(const JsonReadError&, const JsonReadError&) = default;
};

template <class T>
using JsonResult = std::expected<T, JsonReadError>;

// The JSON path of the buffered-content readers: null is Unit ("null"), floats are shown
// in the JSON writer's number form, errors take their position later.
struct JsonContentPath {
    using Error = JsonReadError;
    static Error make_error(std::string message) { return JsonReadError{std::move(message), 0, 0}; }
    static std::string float_description(double value) { return json_number_text(value); }
    static constexpr std::string_view unit_description = "null";
};

// A number as the text gives it: an unsigned or signed 64-bit integer when it has neither
// fraction nor exponent and fits, else the correctly rounded double.
struct JsonNumber {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0.0;
};

// An object key with its escapes resolved. `text` points into the document (no escapes)
// or into the reader's scratch buffer (escaped), and is valid until the next read.
struct JsonKey {
    std::string_view text;
    bool escaped = false;
};

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    std::string_view text() const { return text_; }
    std::size_t index() const { return index_; }
    std::uint8_t nesting_budget() const { return budget_; }

    // ---- Bytes and positions ----
    // Takes whitespace (space, tab, line feed, carriage return) and returns the next byte
    // without taking it; nullopt at the end of the text.
    std::optional<unsigned char> peek_past_whitespace();
    void take_byte() { ++index_; }
    // An error positioned at the bytes taken so far, or one past them (a fault found by
    // looking ahead), or at byte count k.
    JsonReadError error_at_read(std::string message) const;
    JsonReadError error_at_look_ahead(std::string message) const;
    JsonReadError error_at(std::size_t k, std::string message) const;
    // Gives an error without a position the read position.
    JsonReadError with_position(JsonReadError error) const;

    // ---- Containers ----
    // Spends a nesting level and takes the bracket ahead ("recursion limit exceeded" at
    // the bracket when the budget runs out).
    JsonResult<void> enter_container();
    void leave_container() { ++budget_; }
    // Whether another array element follows (the reader then stands before it).
    JsonResult<bool> next_element(bool& first);
    // The next object key, taken and decoded; nullopt when the object ends (`}` not taken).
    JsonResult<std::optional<JsonKey>> next_key(bool& first);
    JsonResult<void> take_colon();
    // Take the closing bracket after the last element or member.
    JsonResult<void> finish_array();
    JsonResult<void> finish_object();
    // Nothing but whitespace may follow the document.
    JsonResult<void> finish_document();

    // ---- Values ----
    JsonResult<bool> read_bool();
    // An integer from 0 to `max`; `expected` names the target in messages ("usize").
    JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
    JsonResult<double> read_f64();
    JsonResult<std::string> read_text();
    // Takes a `null` ahead and says so; anything else is left for the value's reader.
    JsonResult<bool> read_null_if_present();
    // Reads the value ahead just far enough to describe it and forms "invalid type: {},
    // expected {}" (or the syntax error met while reading it).
    JsonReadError invalid_type_ahead(std::string_view expected);
    // Reads one value for its form only and drops it.
    JsonResult<void> skip_value();
    // Reads one value into buffered content (arrays and objects spend nesting levels).
    JsonResult<BufferedContent> buffer_value();
    // A top-level internally tagged record: its tag value read from the text (a string
    // naming one of `variants`), everything else buffered, in map or sequence form.
    // Missing or repeated tags come back without a position.
    JsonResult<SplitContent> buffer_tagged_record(std::string_view tag,
                                                  std::span<const std::string_view> variants,
                                                  std::string_view expecting);

    // Lower-level pieces, public for the record procedures below.
    JsonResult<void> parse_ident(std::string_view rest);
    JsonResult<JsonNumber> parse_number();
    // After the opening quote has been taken.
    JsonResult<JsonKey> parse_string();

private:
    struct NumberScan;
    JsonResult<NumberScan> scan_number();
    JsonResult<JsonNumber> convert_number(const NumberScan& scan);
    JsonResult<void> parse_escape();
    JsonResult<std::uint16_t> decode_hex_escape();
    JsonResult<void> skip_string();
    JsonResult<void> skip_escape();
    JsonResult<std::size_t> read_tag_value(std::span<const std::string_view> variants);
    JsonResult<void> buffer_map_entries(std::vector<BufferedEntry>& entries);
    JsonResult<void> buffer_seq_elements(std::vector<BufferedContent>& elements, bool first = true);

    std::string_view text_;
    std::size_t index_ = 0;
    std::uint8_t budget_ = 128;
    // Decoded strings with escapes, and the bracket stack of a skipped value.
    std::string scratch_;
};

// ---- The generic record procedure ----------------------------------------------------

template <class T>
JsonResult<T> read_json_value(JsonReader& reader, UnsignedText unsigned_text = UnsignedText::Usize);

namespace json_detail {

template <class T>
std::unexpected<JsonReadError> fail(JsonResult<T>& r) {
    return std::unexpected(std::move(r.error()));
}

inline std::unexpected<JsonReadError> fail_text(std::string message) {
    return std::unexpected(JsonReadError{std::move(message), 0, 0});
}

// Reads the value ahead into field `position` of `record`.
template <DescribedRecord R>
JsonResult<void> read_field(JsonReader& reader, R& record, std::size_t position) {
    JsonResult<void> result;
    for_each_field_until<R>([&](const auto& f, std::size_t i) {
        if (i != position) return true;
        using V = typename std::remove_cvref_t<decltype(f)>::value_type;
        JsonResult<V> v = read_json_value<V>(reader, f.unsigned_text);
        if (v) record.*(f.member) = std::move(*v);
        else result = std::unexpected(std::move(v.error()));
        return false;
    });
    return result;
}

template <DescribedRecord R>
JsonResult<void> read_record_object(JsonReader& reader, R& record) {
    static constexpr auto names = record_field_names<R>();
    std::array<bool, names.size()> seen{};
    bool first = true;
    for (;;) {
        JsonResult<std::optional<JsonKey>> key = reader.next_key(first);
        if (!key) return fail(key);
        if (!*key) break;
        std::optional<std::size_t> position;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == (*key)->text) {
                position = i;
                break;
            }
        if (position && seen[*position])
            return fail_text("duplicate field `" + std::string(names[*position]) + "`");
        if (auto colon = reader.take_colon(); !colon) return fail(colon);
        if (!position) {
            if (auto skipped = reader.skip_value(); !skipped) return fail(skipped);
            continue;
        }
        seen[*position] = true;
        if (auto v = read_field(reader, record, *position); !v) return fail(v);
    }
    std::optional<std::string_view> missing;
    for_each_field_until<R>([&](const auto& f, std::size_t i) {
        using V = typename std::remove_cvref_t<decltype(f)>::value_type;
        if (seen[i] || read_detail::is_optional<V>::value) return true;
        missing = f.key;
        return false;
    });
    if (missing) return fail_text("missing field `" + std::string(*missing) + "`");
    return {};
}

template <DescribedRecord R>
JsonResult<void> read_record_array(JsonReader& reader, R& record) {
    constexpr std::size_t n = field_count<R>;
    bool first = true;
    for (std::size_t i = 0; i < n; ++i) {
        JsonResult<bool> more = reader.next_element(first);
        if (!more) return fail(more);
        if (!*more)
            return fail_text("invalid length " + std::to_string(i) + ", expected " +
                             sequence_form_text(struct_expecting_text<R>(), n));
        if (auto v = read_field(reader, record, i); !v) return fail(v);
    }
    return {};
}

}  // namespace json_detail

// A plain record in object form (keys in any order, unknown keys skipped) or array form
// (exactly its fields in declaration order).
template <DescribedRecord R>
JsonResult<R> read_record_json(JsonReader& reader) {
    const std::optional<unsigned char> peek = reader.peek_past_whitespace();
    if (!peek) return std::unexpected(reader.error_at_look_ahead("EOF while parsing a value"));
    if (*peek != '[' && *peek != '{')
        return std::unexpected(reader.invalid_type_ahead(struct_expecting_text<R>()));
    if (auto entered = reader.enter_container(); !entered) return json_detail::fail(entered);
    R record{};
    JsonResult<void> body = *peek == '{' ? json_detail::read_record_object(reader, record)
                                         : json_detail::read_record_array(reader, record);
    reader.leave_container();
    JsonResult<void> finish = *peek == '{' ? reader.finish_object() : reader.finish_array();
    if (!body) return std::unexpected(reader.with_position(std::move(body.error())));
    if (!finish) return json_detail::fail(finish);
    return record;
}

// A list: an array whose elements are read in order by `element`; no count is known in
// advance, so the list grows as elements arrive.
template <class T, class Element>
JsonResult<std::vector<T>> read_list_json(JsonReader& reader, Element&& element) {
    const std::optional<unsigned char> peek = reader.peek_past_whitespace();
    if (!peek) return std::unexpected(reader.error_at_look_ahead("EOF while parsing a value"));
    if (*peek != '[') return std::unexpected(reader.invalid_type_ahead("a sequence"));
    if (auto entered = reader.enter_container(); !entered) return json_detail::fail(entered);
    std::vector<T> list;
    JsonResult<void> body;
    bool first = true;
    for (;;) {
        JsonResult<bool> more = reader.next_element(first);
        if (!more) {
            body = json_detail::fail(more);
            break;
        }
        if (!*more) break;
        JsonResult<T> v = element(reader);
        if (!v) {
            body = json_detail::fail(v);
            break;
        }
        list.push_back(std::move(*v));
    }
    reader.leave_container();
    JsonResult<void> finish = reader.finish_array();
    if (!body) return std::unexpected(reader.with_position(std::move(body.error())));
    if (!finish) return json_detail::fail(finish);
    return list;
}

// A top-level internally tagged record: buffered whole (its tag read from the text), then
// its variant read from the buffer. Errors from the buffer carry no position; the list
// that holds the record gives them the position behind it.
template <DescribedTagged T>
JsonResult<T> read_tagged_json(JsonReader& reader) {
    using D = TaggedDescription<T>;
    JsonResult<SplitContent> split =
        reader.buffer_tagged_record(D::tag, D::variants, tagged_expecting_text<T>());
    if (!split) return json_detail::fail(split);
    return read_tagged_variant_content<JsonContentPath, T>(split->variant, std::move(split->rest));
}

template <class T>
JsonResult<T> read_json_value(JsonReader& reader, UnsignedText unsigned_text) {
    if constexpr (std::is_same_v<T, bool>) {
        return reader.read_bool();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return reader.read_unsigned(UINT64_MAX, unsigned_text == UnsignedText::U64 ? "u64" : "usize");
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        auto v = reader.read_unsigned(UINT16_MAX, "u16");
        if (!v) return json_detail::fail(v);
        return static_cast<std::uint16_t>(*v);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        auto v = reader.read_unsigned(UINT8_MAX, "u8");
        if (!v) return json_detail::fail(v);
        return static_cast<std::uint8_t>(*v);
    } else if constexpr (std::is_same_v<T, double>) {
        return reader.read_f64();
    } else if constexpr (std::is_same_v<T, std::string>) {
        return reader.read_text();
    } else if constexpr (read_detail::is_optional<T>::value) {
        JsonResult<bool> null = reader.read_null_if_present();
        if (!null) return json_detail::fail(null);
        if (*null) return T{};
        auto v = read_json_value<typename T::value_type>(reader, unsigned_text);
        if (!v) return json_detail::fail(v);
        return T(std::move(*v));
    } else if constexpr (read_detail::is_vector<T>::value) {
        using U = typename T::value_type;
        return read_list_json<U>(reader, [&](JsonReader& r) { return read_json_value<U>(r, unsigned_text); });
    } else if constexpr (DescribedTagged<T>) {
        return read_tagged_json<T>(reader);
    } else if constexpr (DescribedRecord<T>) {
        return read_record_json<T>(reader);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this field type");
    }
}

// A whole document: one record on a fresh reader, then nothing but whitespace.
template <DescribedRecord R>
JsonResult<R> read_json_document(std::string_view text) {
    JsonReader reader(text);
    JsonResult<R> record = read_record_json<R>(reader);
    if (!record) return record;
    if (auto end = reader.finish_document(); !end) return json_detail::fail(end);
    return record;
}

}  // namespace wendlemoor
