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
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "ir/describe.hpp"
#include "ir/records.hpp"

namespace wendlemoor {

enum class JsonLayout : std::uint8_t { Compact, Pretty };

// Single values, the same in both layouts.
void append_json_string(std::string& out, std::string_view text);
void append_json_u64(std::string& out, std::uint64_t value);
void append_json_f64(std::string& out, double value);

namespace json_detail {

template <bool Pretty>
class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    template <class T>
    void value(const T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            out_.append(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint16_t> ||
                             std::is_same_v<T, std::uint8_t>) {
            append_json_u64(out_, v);
        } else if constexpr (std::is_same_v<T, double>) {
            append_json_f64(out_, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
            append_json_string(out_, v);
        } else if constexpr (is_optional_v<T>) {
            if (v) {
                value(*v);
            } else {
                out_.append("null");
            }
        } else if constexpr (is_vector_v<T>) {
            out_.push_back('[');
            ++level_;
            bool any = false;
            for (const auto& element : v) {
                next(any);
                value(element);
            }
            close(']', any);
        } else if constexpr (DescribedTagged<T>) {
            std::visit(
                [&](const auto& alternative) {
                    out_.push_back('{');
                    ++level_;
                    bool any = false;
                    key(TaggedDescription<T>::tag, any);
                    append_json_string(out_, tag_text(v));
                    fields(alternative, any);
                    close('}', any);
                },
                v);
        } else {
            static_assert(DescribedRecord<T>, "a value kind of the IR or a described record");
            out_.push_back('{');
            ++level_;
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

    // Before a member or element: the separator and, in pretty text, the line break and
    // indentation.
    void next(bool& any) {
        if constexpr (Pretty) {
            out_.append(any ? ",\n" : "\n");
            out_.append(2 * level_, ' ');
        } else {
            if (any) out_.push_back(',');
        }
        any = true;
    }

    // Keys are fixed identifiers: nothing in them needs an escape.
    void key(std::string_view k, bool& any) {
        next(any);
        out_.push_back('"');
        out_.append(k);
        out_.append(Pretty ? "\": " : "\":");
    }

    void close(char bracket, bool any) {
        --level_;
        if constexpr (Pretty) {
            if (any) {
                out_.push_back('\n');
                out_.append(2 * level_, ' ');
            }
        }
        out_.push_back(bracket);
    }

    std::string& out_;
    std::size_t level_ = 0;
};

}  // namespace json_detail

// Appends the JSON text of any IR record (plain, tagged, or a list of them) to `out`; the
// indentation of pretty text starts at level 0.
template <class Record>
void write_json(std::string& out, const Record& record, JsonLayout layout) {
    if (layout == JsonLayout::Pretty) {
        json_detail::Writer<true>(out).value(record);
    } else {
        json_detail::Writer<false>(out).value(record);
    }
}

// The whole document (instantiated once, in json_writer.cpp).
void write_model_package_ir_json(std::string& out, const ModelPackageIr& ir, JsonLayout layout);

}  // namespace wendlemoor
