#pragma once
// JSON text of the IR records, compact (no whitespace outside strings) or pretty (two-space
// indentation, one member or element per line, empty lists and objects as "[]" and "{}").
// One writer serves every record: it walks the record's description (ir/describe.hpp) and
// appends straight into the caller's growing buffer; numbers are formatted in a small local
// buffer and copied in. Writing into memory has no failing step.
//
// Value rules: text with the quotation mark, backslash and control characters escaped
// (\b \t \n \f \r, others \u00XX) and everything else as its UTF-8 bytes; unsigned integers
// in decimal; a finite f64 from its shortest round-trip digits ("1.0", "0.001234", "1e16",
// "1.5e-7", "-0.0"); a NaN or infinite f64 as null, wherever it stands; an optional field
// that holds nothing left out or written as null as its description says. A tagged record's
// tag entry comes first.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "ir/describe.hpp"
#include "ir/records.hpp"
#include "support/float_text.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

enum class JsonLayout : std::uint8_t { Compact, Pretty };

// Single values, the same in both layouts.
void append_json_string(std::string& out, std::string_view text);
void append_json_u64(std::string& out, std::uint64_t value);
void append_json_f64(std::string& out, double value);

namespace json_detail {

// The value writers proper: each writes at `p`, which has room for the bound given, and
// returns the end of what it wrote.
inline constexpr std::size_t U64_ROOM = 20;
inline constexpr std::size_t F64_ROOM = json_number_max_chars;
constexpr std::size_t string_room(std::size_t length) { return 2 + 6 * length; }
char* write_string(char* p, std::string_view text);
char* write_u64(char* p, std::uint64_t value);
char* write_f64(char* p, double value);

// Appends to the caller's string through a cursor: room is made in large steps (the string's
// size runs ahead of the text meanwhile) and the string is cut back to the text at the end, so
// that a value costs one capacity check and no per-character bookkeeping.
class Sink {
public:
    explicit Sink(std::string& out) : out_(out), used_(out.size()) {}
    ~Sink() { out_.resize(used_); }
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    char* room(std::size_t n) {
        if (out_.size() - used_ < n) grow(n);
        return out_.data() + used_;
    }
    void commit(char* end) { used_ = static_cast<std::size_t>(end - out_.data()); }

private:
    void grow(std::size_t n);

    std::string& out_;
    std::size_t used_;
};

inline char* put(char* p, std::string_view text) {
    std::memcpy(p, text.data(), text.size());
    return p + text.size();
}

template <bool Pretty>
class Writer {
public:
    explicit Writer(std::string& out, const StopSignal* stop = nullptr) : sink_(out), stop_(stop) {}

    template <class T>
    void value(const T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            char* p = sink_.room(5);
            sink_.commit(put(p, v ? "true" : "false"));
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint16_t> ||
                             std::is_same_v<T, std::uint8_t>) {
            sink_.commit(write_u64(sink_.room(U64_ROOM), v));
        } else if constexpr (std::is_same_v<T, double>) {
            sink_.commit(write_f64(sink_.room(F64_ROOM), v));
        } else if constexpr (std::is_same_v<T, std::string>) {
            sink_.commit(write_string(sink_.room(string_room(v.size())), v));
        } else if constexpr (is_optional_v<T>) {
            if (v) {
                value(*v);
            } else {
                sink_.commit(put(sink_.room(4), "null"));
            }
        } else if constexpr (is_vector_v<T>) {
            open('[');
            bool any = false;
            for (const auto& element : v) {
                if ((stop_between_elements<typename T::value_type> || stride_.due()) && stop_requested(stop_)) break;
                next(any);
                value(element);
            }
            close(']', any);
        } else if constexpr (DescribedTagged<T>) {
            std::visit(
                [&](const auto& alternative) {
                    open('{');
                    bool any = false;
                    key(TaggedDescription<T>::tag, any);
                    value_text(tag_text(v));
                    fields(alternative, any);
                    close('}', any);
                },
                v);
        } else {
            static_assert(DescribedRecord<T>, "a value kind of the IR or a described record");
            open('{');
            bool any = false;
            fields(v, any);
            close('}', any);
        }
    }

private:
    template <class R>
    void fields(const R& record, bool& any) {
        for_each_field<R>([&](const auto& description) {
            const auto& member = record.*(description.member);
            using V = std::remove_cvref_t<decltype(member)>;
            if constexpr (is_optional_v<V>) {
                if (!member && description.when_none == WhenNone::Omit) return;
            }
            key(description.key, any);
            value(member);
        });
    }

    void value_text(std::string_view text) { sink_.commit(write_string(sink_.room(string_room(text.size())), text)); }

    void open(char bracket) {
        char* p = sink_.room(1);
        *p++ = bracket;
        sink_.commit(p);
        ++level_;
    }

    // Before a member or element: the separator and, in pretty text, the line break and
    // indentation.
    char* separator(char* p, bool& any) {
        if (any) *p++ = ',';
        if constexpr (Pretty) {
            *p++ = '\n';
            std::memset(p, ' ', 2 * level_);
            p += 2 * level_;
        }
        any = true;
        return p;
    }

    void next(bool& any) { sink_.commit(separator(sink_.room(2 + 2 * level_), any)); }

    // Keys are fixed identifiers: nothing in them needs an escape.
    void key(std::string_view k, bool& any) {
        char* p = separator(sink_.room(2 + 2 * level_ + k.size() + 4), any);
        *p++ = '"';
        p = put(p, k);
        *p++ = '"';
        *p++ = ':';
        if constexpr (Pretty) *p++ = ' ';
        sink_.commit(p);
    }

    void close(char bracket, bool any) {
        --level_;
        char* p = sink_.room(2 + 2 * level_);
        if constexpr (Pretty) {
            if (any) {
                *p++ = '\n';
                std::memset(p, ' ', 2 * level_);
                p += 2 * level_;
            }
        }
        *p++ = bracket;
        sink_.commit(p);
    }

    Sink sink_;
    const StopSignal* stop_;
    StopStride stride_;  // the elements of lists not of stop_between_elements
    std::size_t level_ = 0;
};

}  // namespace json_detail

// Appends the JSON text of any IR record (plain, tagged, or a list of them) to `out`; the
// indentation of pretty text starts at level 0. `stop` is asked before each tree and every
// StopStride::STEPS elements of other lists (a tree's nodes); once it is raised the elements
// left are not written: the text is then incomplete, for the caller to drop.
template <class Record>
void write_json(std::string& out, const Record& record, JsonLayout layout, const StopSignal* stop = nullptr) {
    if (layout == JsonLayout::Pretty) {
        json_detail::Writer<true>(out, stop).value(record);
    } else {
        json_detail::Writer<false>(out, stop).value(record);
    }
}

// The whole document (instantiated once, in json_writer.cpp).
void write_model_package_ir_json(std::string& out, const ModelPackageIr& ir, JsonLayout layout,
                                 const StopSignal* stop = nullptr);

}  // namespace wendlemoor
