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
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ir/buffered.hpp"
#include "ir/content_stream.hpp"
#include "ir/describe.hpp"
#include "ir/value_text.hpp"
#include "support/stop.hpp"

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
    // A null in a field described JsonNull::Placeholder reads as JSON_NULL_PLACEHOLDER.
    static constexpr bool reads_null_placeholders = true;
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
    // Asked before each element of a list of stop_between_elements (the trees), and every
    // StopStride::STEPS elements of the other lists (the nodes of one tree); once it is raised
    // such a list fails with a message of no meaning, for the caller to drop. Only the direct
    // reads ask: a tagged record laid out otherwise than the writer lays it out is read
    // again by the content stream, which does not.
    void set_stop(const StopSignal* stop) { stop_ = stop; }
    const StopSignal* stop() const { return stop_; }
    // Whether the list being read must stop before its next element; `every` for a list of
    // stop_between_elements.
    bool stop_before_element(bool every) { return (every || stride_.due()) && stop_requested(stop_); }
    std::uint8_t nesting_budget() const { return budget_; }
    // Goes back to a position and nesting budget seen before, to read the same text again.
    void rewind(std::size_t index, std::uint8_t budget) {
        index_ = index;
        budget_ = budget;
    }

    // ---- Bytes and positions ----
    // Takes whitespace (space, tab, line feed, carriage return) and returns the next byte
    // without taking it; nullopt at the end of the text.
    std::optional<unsigned char> peek_past_whitespace() {
        while (index_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[index_]);
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
            ++index_;
        }
        return std::nullopt;
    }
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
    //
    // Each of these reads the common case inline and leaves every other case, faults
    // included, to its general form, from the same position.
    JsonResult<void> enter_container() {
        if (budget_ > 1) {
            --budget_;
            ++index_;
            return {};
        }
        return enter_container_general();
    }
    void leave_container() { ++budget_; }
    // Whether another array element follows (the reader then stands before it).
    JsonResult<bool> next_element(bool& first) {
        const std::optional<unsigned char> peek = peek_past_whitespace();
        if (peek && *peek != ']') {
            if (first) {
                first = false;
                return true;
            }
            if (*peek == ',') {
                const std::size_t at = index_++;
                const std::optional<unsigned char> next = peek_past_whitespace();
                if (next && *next != ']') return true;
                index_ = at;
            }
        }
        return next_element_general(first);
    }
    // The next object key, taken and decoded; nullopt when the object ends (`}` not taken).
    JsonResult<std::optional<JsonKey>> next_key(bool& first) {
        const std::optional<unsigned char> peek = peek_past_whitespace();
        if (peek && *peek != '}') {
            const std::size_t at = index_;
            if (!first && *peek == ',') {
                ++index_;
                const std::optional<unsigned char> next = peek_past_whitespace();
                if (next && *next == '"') {
                    ++index_;
                    JsonResult<JsonKey> key = parse_string();
                    if (!key) return std::unexpected(std::move(key.error()));
                    return std::optional<JsonKey>(*key);
                }
            } else if (first && *peek == '"') {
                first = false;
                ++index_;
                JsonResult<JsonKey> key = parse_string();
                if (!key) return std::unexpected(std::move(key.error()));
                return std::optional<JsonKey>(*key);
            }
            index_ = at;
        }
        return next_key_general(first);
    }
    // When the next member's key is exactly `key` (a name that needs no escape), takes the
    // key and its colon and says so; else takes nothing.
    bool take_key_if(bool& first, std::string_view key) {
        const char* p = text_.data() + index_;
        const char* const end = text_.data() + text_.size();
        const auto skip_whitespace = [&] {
            while (p != end && (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r')) ++p;
        };
        skip_whitespace();
        if (!first) {
            if (p == end || *p != ',') return false;
            ++p;
            skip_whitespace();
        }
        if (static_cast<std::size_t>(end - p) < key.size() + 2 || *p != '"') return false;
        ++p;
        if (!same_bytes(p, key.data(), key.size()) || p[key.size()] != '"') return false;
        p += key.size() + 1;
        skip_whitespace();
        if (p == end || *p != ':') return false;
        index_ = static_cast<std::size_t>(p + 1 - text_.data());
        first = false;
        return true;
    }
    JsonResult<void> take_colon() {
        if (index_ < text_.size() && text_[index_] == ':') {
            ++index_;
            return {};
        }
        return take_colon_general();
    }
    // Take the closing bracket after the last element or member.
    JsonResult<void> finish_array() {
        const std::optional<unsigned char> peek = peek_past_whitespace();
        if (peek && *peek == ']') {
            ++index_;
            return {};
        }
        return finish_array_general();
    }
    JsonResult<void> finish_object() {
        const std::optional<unsigned char> peek = peek_past_whitespace();
        if (peek && *peek == '}') {
            ++index_;
            return {};
        }
        return finish_object_general();
    }
    // Nothing but whitespace may follow the document.
    JsonResult<void> finish_document();

    // ---- Values ----
    JsonResult<bool> read_bool();
    // An integer from 0 to `max`; `expected` names the target in messages ("usize").
    JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected) {
        // "0", or up to 19 digits without a leading zero, and neither fraction nor exponent:
        // such a number always fits.
        const std::optional<unsigned char> peek = peek_past_whitespace();
        if (peek && *peek >= '0' && *peek <= '9') {
            std::size_t i = index_;
            std::uint64_t value = 0;
            const std::size_t digits = *peek == '0' ? 1 : 19;
            while (i < text_.size() && i - index_ < digits) {
                const auto c = static_cast<unsigned char>(text_[i]);
                if (c < '0' || c > '9') break;
                value = value * 10 + (c - '0');
                ++i;
            }
            const unsigned char after = i < text_.size() ? static_cast<unsigned char>(text_[i]) : ' ';
            if (value <= max && !(after >= '0' && after <= '9') && after != '.' && after != 'e' && after != 'E') {
                index_ = i;
                return value;
            }
        }
        return read_unsigned_general(max, expected);
    }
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
    // Reads one value as buffer_value does (its syntax, numbers in range, the nesting budget)
    // and keeps nothing.
    JsonResult<void> check_value();
    // A top-level internally tagged record read for its form only: its tag value read from
    // the text (a string naming one of `variants`; its position), everything else checked as
    // buffer_value would read it, in map or sequence form. Missing or repeated tags come back
    // without a position.
    JsonResult<std::size_t> check_tagged_record(std::string_view tag, std::span<const std::string_view> variants,
                                                std::string_view expecting);

    // Lower-level pieces, public for the record procedures below.
    JsonResult<void> parse_ident(std::string_view rest);
    JsonResult<JsonNumber> parse_number();
    // A null, true, false or number as content; `first`, its first byte, is not taken yet.
    JsonResult<BufferedContent> parse_scalar(unsigned char first);
    // After the opening quote has been taken.
    JsonResult<JsonKey> parse_string() {
        // Printable ASCII up to the closing quote needs neither decoding nor a check.
        for (std::size_t i = index_; i < text_.size(); ++i) {
            const auto c = static_cast<unsigned char>(text_[i]);
            if (c == '"') {
                const std::string_view result = text_.substr(index_, i - index_);
                index_ = i + 1;
                return JsonKey{result, false};
            }
            if (c == '\\' || c < 0x20 || c >= 0x80) break;
        }
        return parse_string_general();
    }

private:
    JsonResult<void> enter_container_general();
    JsonResult<bool> next_element_general(bool& first);
    JsonResult<std::optional<JsonKey>> next_key_general(bool& first);
    JsonResult<void> take_colon_general();
    JsonResult<void> finish_array_general();
    JsonResult<void> finish_object_general();
    JsonResult<std::uint64_t> read_unsigned_general(std::uint64_t max, std::string_view expected);
    JsonResult<JsonKey> parse_string_general();
    struct NumberScan;
    JsonResult<NumberScan> scan_number();
    JsonResult<JsonNumber> convert_number(const NumberScan& scan);
    JsonResult<void> parse_escape();
    JsonResult<std::uint16_t> decode_hex_escape();
    JsonResult<void> skip_string();
    JsonResult<void> skip_escape();
    JsonResult<std::size_t> read_tag_value(std::span<const std::string_view> variants);
    // Keep: build the content; else only read it for its form (containers come back empty).
    template <bool Keep>
    JsonResult<BufferedContent> take_value();
    template <bool Keep>
    JsonResult<void> take_map_entries(std::vector<BufferedEntry>& entries);
    template <bool Keep>
    JsonResult<void> take_seq_elements(std::vector<BufferedContent>& elements, bool first = true);

    std::string_view text_;
    std::size_t index_ = 0;
    std::uint8_t budget_ = 128;
    const StopSignal* stop_ = nullptr;
    StopStride stride_;
    // Decoded strings with escapes, and the bracket stack of a skipped value.
    std::string scratch_;
};

// The text of a tagged record, already read once for its form, as a content source for the
// stream readers (ir/content_stream.hpp). Nothing here spends nesting levels: the first read
// spent and checked them.
class JsonContentStream {
public:
    using Path = JsonContentPath;
    explicit JsonContentStream(JsonReader& reader) : reader_(reader) {}

    struct Mark {
        std::size_t index = 0;
        std::size_t depth = 0;  // open containers, the marked one included
        bool first = true;
    };

    JsonResult<BufferedContent> value();
    JsonResult<bool> more();
    JsonResult<std::optional<BufferedContent>> key();
    JsonResult<void> skip() { return reader_.skip_value(); }
    Mark mark() const { return Mark{reader_.index(), firsts_.size(), firsts_.back()}; }
    void rewind(const Mark& mark) {
        reader_.rewind(mark.index, reader_.nesting_budget());
        firsts_.resize(mark.depth);
        firsts_.back() = mark.first;
    }

private:
    JsonReader& reader_;
    // One per open container: whether no element or entry has been read from it yet.
    std::vector<bool> firsts_;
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

// In a field described JsonNull::Placeholder, a null ahead is taken and the field set to
// JSON_NULL_PLACEHOLDER (true); anything else is left for the field's own reader (false).
template <class Field, class R>
JsonResult<bool> take_null_placeholder(JsonReader& reader, const Field& f, R& record) {
    if constexpr (std::is_same_v<typename Field::value_type, double>) {
        if (f.json_null == JsonNull::Placeholder) {
            JsonResult<bool> null = reader.read_null_if_present();
            if (null && *null) record.*(f.member) = JSON_NULL_PLACEHOLDER;
            return null;
        }
    }
    return false;
}

// Reads the value ahead into field `position` of `record`.
template <DescribedRecord R>
JsonResult<void> read_field(JsonReader& reader, R& record, std::size_t position) {
    JsonResult<void> result;
    for_each_field_until<R>([&](const auto& f, std::size_t i) {
        if (i != position) return true;
        using V = typename std::remove_cvref_t<decltype(f)>::value_type;
        JsonResult<bool> null = take_null_placeholder(reader, f, record);
        if (!null) {
            result = std::unexpected(std::move(null.error()));
            return false;
        }
        if (*null) return false;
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
    // A fault with its position needs nothing after it; the closing bracket, whose own fault
    // costs a scan of the text for a position, is looked at only otherwise.
    if (!body && body.error().line != 0) return std::unexpected(std::move(body.error()));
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
    if (!body && body.error().line != 0) return std::unexpected(std::move(body.error()));
    JsonResult<void> finish = reader.finish_array();
    if (!body) return std::unexpected(reader.with_position(std::move(body.error())));
    if (!finish) return json_detail::fail(finish);
    return list;
}

// ---- The direct route of tagged records --------------------------------------------------
//
// A tagged record may put its tag anywhere, so the general route buffers it whole before
// reading it. The writer puts the tag first and writes every record as an object of known
// keys; such text is read here straight into the record, without buffering. Anything else
// (the tag further down, an unknown or repeated key, an array form, a tag that is no text,
// and every fault) makes the direct route give up, and the caller reads the record again by
// the general route, which gives the one answer or error the text has. The direct route
// accepts only text that the general route reads to the same value: it reads the same
// containers (so it spends the same nesting) and the same value kinds, and it never skips a
// value. Where it gives up on a well-formed document, it does so without forming an error
// message (which would cost a scan for the line number).
namespace json_direct {

template <class T>
bool read_value(JsonReader& reader, T& out, UnsignedText unsigned_text);

// The position of `key` among `names`, trying `guess` (the field after the last one read)
// first; names.size() when it names no field.
template <std::size_t N>
std::size_t field_position(const std::array<std::string_view, N>& names, std::string_view key, std::size_t guess) {
    if (guess < N && same_name(names[guess], key)) return guess;
    for (std::size_t i = 0; i < N; ++i)
        if (same_name(names[i], key)) return i;
    return N;
}

// The remaining members of an object whose `{` has been taken, into `record`; `first` says
// whether a member has been read already. Stops before the `}`.
template <DescribedRecord R>
bool read_members(JsonReader& reader, R& record, bool first) {
    static constexpr auto names = record_field_names<R>();
    constexpr std::size_t n = names.size();
    std::array<bool, n> seen{};
    std::size_t guess = 0;
    for (;;) {
        // The writer's order, where optional fields may be left out: the next names in turn.
        std::size_t position = guess;
        while (position < n && !reader.take_key_if(first, names[position])) ++position;
        if (position == n) {
            JsonResult<std::optional<JsonKey>> key = reader.next_key(first);
            if (!key) return false;
            if (!*key) break;
            position = field_position(names, (*key)->text, guess);
            if (position == n || !reader.take_colon()) return false;
        }
        if (seen[position]) return false;
        seen[position] = true;
        guess = position + 1;
        bool read = false;
        for_each_field_until<R>([&](const auto& f, std::size_t i) {
            if (i != position) return true;
            const JsonResult<bool> null = json_detail::take_null_placeholder(reader, f, record);
            read = null && (*null || read_value(reader, record.*(f.member), f.unsigned_text));
            return false;
        });
        if (!read) return false;
    }
    return !read_detail::first_missing_field<R>(seen);
}

template <DescribedRecord R>
bool read_record(JsonReader& reader, R& record) {
    const std::optional<unsigned char> peek = reader.peek_past_whitespace();
    if (!peek || *peek != '{') return false;
    if (!reader.enter_container()) return false;
    const bool body = read_members(reader, record, true);
    reader.leave_container();
    return body && reader.finish_object();
}

// `{` with the tag first, its text naming a variant, then that variant's fields.
template <DescribedTagged T>
bool read_tagged(JsonReader& reader, T& out) {
    using D = TaggedDescription<T>;
    const std::optional<unsigned char> peek = reader.peek_past_whitespace();
    if (!peek || *peek != '{') return false;
    if (!reader.enter_container()) return false;
    const bool body = [&] {
        bool first = true;
        if (!reader.take_key_if(first, D::tag)) return false;
        const std::optional<unsigned char> quote = reader.peek_past_whitespace();
        if (!quote || *quote != '"') return false;
        reader.take_byte();
        JsonResult<JsonKey> tag = reader.parse_string();
        if (!tag) return false;
        std::size_t variant = D::variants.size();
        for (std::size_t i = 0; i < D::variants.size(); ++i)
            if (D::variants[i] == tag->text) variant = i;
        if (variant == D::variants.size()) return false;
        using Reader = bool (*)(JsonReader&, T&);
        static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<Reader, sizeof...(I)>{+[](JsonReader& r, T& value) {
                value.template emplace<I>();
                return read_members(r, std::get<I>(value), false);
            }...};
        }(std::make_index_sequence<std::variant_size_v<T>>{});
        return readers[variant](reader, out);
    }();
    reader.leave_container();
    return body && reader.finish_object();
}

template <class T>
bool read_value(JsonReader& reader, T& out, UnsignedText unsigned_text) {
    if constexpr (std::is_same_v<T, bool>) {
        JsonResult<bool> v = reader.read_bool();
        if (v) out = *v;
        return v.has_value();
    } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint16_t> ||
                         std::is_same_v<T, std::uint8_t>) {
        // Only success matters here: the general route forms the message of any failure.
        JsonResult<std::uint64_t> v = reader.read_unsigned(std::numeric_limits<T>::max(), {});
        if (v) out = static_cast<T>(*v);
        (void)unsigned_text;
        return v.has_value();
    } else if constexpr (std::is_same_v<T, double>) {
        JsonResult<double> v = reader.read_f64();
        if (v) out = *v;
        return v.has_value();
    } else if constexpr (std::is_same_v<T, std::string>) {
        const std::optional<unsigned char> peek = reader.peek_past_whitespace();
        if (!peek || *peek != '"') return false;
        reader.take_byte();
        JsonResult<JsonKey> s = reader.parse_string();
        if (!s) return false;
        out.assign(s->text);
        return true;
    } else if constexpr (read_detail::is_optional<T>::value) {
        JsonResult<bool> null = reader.read_null_if_present();
        if (!null) return false;
        if (*null) {
            out.reset();
            return true;
        }
        return read_value(reader, out.emplace(), unsigned_text);
    } else if constexpr (read_detail::is_vector<T>::value) {
        const std::optional<unsigned char> peek = reader.peek_past_whitespace();
        if (!peek || *peek != '[') return false;
        if (!reader.enter_container()) return false;
        const bool body = [&] {
            bool first = true;
            for (;;) {
                JsonResult<bool> more = reader.next_element(first);
                if (!more) return false;
                if (!*more) return true;
                // A tree's nodes are read here: a stop gives up, and the caller then fails.
                if (reader.stop_before_element(false)) return false;
                if (!read_value(reader, out.emplace_back(), unsigned_text)) return false;
            }
        }();
        reader.leave_container();
        return body && reader.finish_array();
    } else if constexpr (DescribedTagged<T>) {
        return read_tagged(reader, out);
    } else if constexpr (DescribedRecord<T>) {
        return read_record(reader, out);
    } else {
        static_assert(sizeof(T) == 0, "no JSON reader for this field type");
    }
}

}  // namespace json_direct

// A top-level internally tagged record: read directly when it stands in the writer's form,
// else read once for its form (syntax, nesting, its tag) and then again from its start by the
// stream readers, which give the buffered readers' answers without holding the record.
// Errors of content carry no position; the reader then stands behind the record, and the
// list that holds the record gives them the position there.
template <DescribedTagged T>
JsonResult<T> read_tagged_json(JsonReader& reader) {
    using D = TaggedDescription<T>;
    const std::size_t start = reader.index();
    const std::uint8_t budget = reader.nesting_budget();
    {
        T direct{};
        if (json_direct::read_tagged(reader, direct)) return direct;
    }
    if (stop_raised(reader.stop())) return std::unexpected(JsonReadError{"interrupted", 1, 0});
    reader.rewind(start, budget);
    JsonResult<std::size_t> variant = reader.check_tagged_record(D::tag, D::variants, tagged_expecting_text<T>());
    if (!variant) return json_detail::fail(variant);
    const std::size_t end = reader.index();
    reader.rewind(start, budget);
    JsonContentStream stream(reader);
    JsonResult<T> read = stream_checked_tagged<JsonContentPath, T>(stream, *variant);
    reader.rewind(end, budget);
    return read;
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
        return read_list_json<U>(reader, [&](JsonReader& r) -> JsonResult<U> {
            // The fault of a stopped read has a nominal position, so that no reader on the way
            // out scans the text for one: the caller drops it unread.
            if (r.stop_before_element(stop_between_elements<U>))
                return std::unexpected(JsonReadError{"interrupted", 1, 0});
            return read_json_value<U>(r, unsigned_text);
        });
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
JsonResult<R> read_json_document(std::string_view text, const StopSignal* stop = nullptr) {
    JsonReader reader(text);
    reader.set_stop(stop);
    JsonResult<R> record = read_record_json<R>(reader);
    if (!record) return record;
    if (auto end = reader.finish_document(); !end) return json_detail::fail(end);
    return record;
}

}  // namespace wendlemoor
