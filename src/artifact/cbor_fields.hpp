#pragma once
// CBOR form of field values and of described records. `CborValue<T>` says how one value
// kind is written and read (and what it makes of one byte when a list of it arrives as a
// byte string); the record templates walk a record's one field list (RecordDescription)
// for writing the map, reading it by key, and reading the array form by position.
//
// Further value kinds (enums, tagged records) join by specialising CborValue.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "artifact/cbor_reader.hpp"
#include "artifact/cbor_writer.hpp"
#include "ir/describe.hpp"

namespace wendlemoor {

// Each specialisation provides:
//   static constexpr std::size_t min_size;   fewest bytes one value can take (list reservation)
//   static void write(CborWriter&, const T&);
//   static CborResult<T> read(CborReader&);
//   static CborResult<T> from_byte(std::uint8_t);   one byte of a byte string read as a list
template <class T>
struct CborValue;

template <>
struct CborValue<std::uint64_t> {
    static constexpr std::size_t min_size = 1;
    static void write(CborWriter& w, std::uint64_t v) { w.write_unsigned(v); }
    static CborResult<std::uint64_t> read(CborReader& r) { return cbor_read_unsigned(r); }
    static CborResult<std::uint64_t> from_byte(std::uint8_t b) { return b; }
};

template <>
struct CborValue<std::uint16_t> {
    static constexpr std::size_t min_size = 1;
    static void write(CborWriter& w, std::uint16_t v) { w.write_unsigned(v); }
    static CborResult<std::uint16_t> read(CborReader& r) { return cbor_read_u16(r); }
    static CborResult<std::uint16_t> from_byte(std::uint8_t b) { return b; }
};

template <>
struct CborValue<double> {
    static constexpr std::size_t min_size = 3;  // a half float
    static void write(CborWriter& w, double v) { w.write_float(v); }
    static CborResult<double> read(CborReader& r) { return cbor_read_float(r); }
    static CborResult<double> from_byte(std::uint8_t b) { return static_cast<double>(b); }
};

template <>
struct CborValue<bool> {
    static constexpr std::size_t min_size = 1;
    static void write(CborWriter& w, bool v) { w.write_bool(v); }
    static CborResult<bool> read(CborReader& r) { return cbor_read_bool(r); }
    static CborResult<bool> from_byte(std::uint8_t b) { return std::unexpected(cbor_refuse_byte(b, "a boolean")); }
};

template <>
struct CborValue<std::string> {
    static constexpr std::size_t min_size = 1;
    static void write(CborWriter& w, const std::string& v) { w.write_text(v); }
    static CborResult<std::string> read(CborReader& r) { return cbor_read_text(r); }
    static CborResult<std::string> from_byte(std::uint8_t b) { return std::unexpected(cbor_refuse_byte(b, "a string")); }
};

template <class T>
struct CborValue<std::vector<T>> {
    static constexpr std::size_t min_size = 1;
    static void write(CborWriter& w, const std::vector<T>& v) {
        w.write_array_header(v.size());
        for (const T& element : v) {
            if constexpr (stop_between_elements<T>) {
                if (w.stop_requested_making_room()) return;
            } else if (w.stop_in_stride()) {
                return;
            }
            CborValue<T>::write(w, element);
        }
    }
    static CborResult<std::vector<T>> read(CborReader& r) {
        std::vector<T> out;
        auto ok = cbor_read_list(
            r, out, CborValue<T>::min_size,
            [&]() -> CborResult<T> {
                if (r.stop_before_element(stop_between_elements<T>)) return std::unexpected(cbor_semantic("interrupted"));
                return CborValue<T>::read(r);
            },
            [](std::uint8_t b) { return CborValue<T>::from_byte(b); });
        if (!ok) return std::unexpected(std::move(ok.error()));
        return out;
    }
    static CborResult<std::vector<T>> from_byte(std::uint8_t b) {
        return std::unexpected(cbor_refuse_byte(b, "a sequence"));
    }
};

// A fixed pair of unsigned numbers.
template <>
struct CborValue<std::array<std::uint64_t, 2>> {
    static constexpr std::size_t min_size = 1;
    static void write(CborWriter& w, const std::array<std::uint64_t, 2>& v) {
        w.write_array_header(2);
        w.write_unsigned(v[0]);
        w.write_unsigned(v[1]);
    }
    static CborResult<std::array<std::uint64_t, 2>> read(CborReader& r) { return cbor_read_pair(r); }
    static CborResult<std::array<std::uint64_t, 2>> from_byte(std::uint8_t b) {
        return std::unexpected(cbor_refuse_byte(b, "an array of length 2"));
    }
};

// An optional value: null or undefined (looked at before any tag) is none.
template <class T>
struct CborValue<std::optional<T>> {
    static constexpr std::size_t min_size = 1;
    static void write(CborWriter& w, const std::optional<T>& v) {
        if (v) {
            CborValue<T>::write(w, *v);
        } else {
            w.write_null();
        }
    }
    static CborResult<std::optional<T>> read(CborReader& r) {
        auto head = r.pull();
        if (!head) return std::unexpected(std::move(head.error()));
        if (head->is_null() || head->is_undefined()) return std::optional<T>();
        r.push(*head);
        auto value = CborValue<T>::read(r);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::optional<T>(std::move(*value));
    }
    static CborResult<std::optional<T>> from_byte(std::uint8_t b) {
        auto v = CborValue<T>::from_byte(b);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<T>(std::move(*v));
    }
};

// ---- Described records ---------------------------------------------------------------------

template <class T>
inline constexpr bool is_cbor_optional = false;
template <class T>
inline constexpr bool is_cbor_optional<std::optional<T>> = true;

template <DescribedRecord Record>
constexpr auto cbor_field_names() {
    std::array<std::string_view, field_count<Record>> names{};
    std::size_t i = 0;
    for_each_field<Record>([&](const auto& d) { names[i++] = d.key; });
    return names;
}

// Bit i set for each field i that must appear in a keyed record.
template <DescribedRecord Record>
constexpr std::uint64_t cbor_required_fields() {
    static_assert(field_count<Record> <= 64, "a keyed record has at most 64 fields");
    std::uint64_t required = 0;
    std::size_t i = 0;
    for_each_field<Record>([&](const auto& d) {
        using V = typename std::remove_cvref_t<decltype(d)>::value_type;
        if (!is_cbor_optional<V>) required |= std::uint64_t{1} << i;
        ++i;
    });
    return required;
}

// The number of map entries the record's fields take: an optional field without a value
// counts only when its description writes it as null.
template <DescribedRecord Record>
std::uint64_t cbor_record_entry_count(const Record& record) {
    std::uint64_t entries = 0;
    for_each_field<Record>([&](const auto& d) {
        using V = typename std::remove_cvref_t<decltype(d)>::value_type;
        if constexpr (is_cbor_optional<V>) {
            if ((record.*d.member).has_value() || d.when_none == WhenNone::WriteNull) ++entries;
        } else {
            ++entries;
        }
    });
    return entries;
}

// The record's entries (key, value) in declaration order, without the map header.
template <DescribedRecord Record>
void cbor_write_record_entries(CborWriter& w, const Record& record) {
    for_each_field<Record>([&](const auto& d) {
        using V = typename std::remove_cvref_t<decltype(d)>::value_type;
        if constexpr (is_cbor_optional<V>) {
            if (!(record.*d.member).has_value() && d.when_none == WhenNone::Omit) return;
        }
        w.write_text(d.key);
        CborValue<V>::write(w, record.*d.member);
    });
}

// Writes the record as a map of its fields in declaration order; an optional field without
// a value is left out or written as null, as its description says.
template <DescribedRecord Record>
void cbor_write_record(CborWriter& w, const Record& record) {
    w.write_map_header(cbor_record_entry_count(record));
    cbor_write_record_entries(w, record);
}

// Reads field `index` of the record by its value rule.
template <DescribedRecord Record>
CborResult<void> cbor_read_field(CborReader& r, Record& record, std::size_t index) {
    CborResult<void> result;
    for_each_field_until<Record>([&](const auto& d, std::size_t i) {
        if (i != index) return true;
        using V = typename std::remove_cvref_t<decltype(d)>::value_type;
        auto value = CborValue<V>::read(r);
        if (value) {
            record.*d.member = std::move(*value);
        } else {
            result = std::unexpected(std::move(value.error()));
        }
        return false;
    });
    return result;
}

// A keyed record (a map, after any tags). On failure `record` holds a partial value the
// caller drops.
template <DescribedRecord Record>
CborResult<void> cbor_read_record_map(CborReader& r, Record& record) {
    static constexpr auto names = cbor_field_names<Record>();
    return cbor_read_keyed_record(r, names, cbor_required_fields<Record>(),
                                  [&](std::size_t index) { return cbor_read_field(r, record, index); });
}

// A record in array form: field i from element i.
template <DescribedRecord Record>
CborResult<void> cbor_read_record_seq(CborReader& r, Record& record, std::string_view positional_expecting) {
    return cbor_read_positional_record(r, field_count<Record>, positional_expecting,
                                       [&](std::size_t index) { return cbor_read_field(r, record, index); });
}

// A described record as a field value: a map only.
template <DescribedRecord Record>
struct CborValue<Record> {
    static constexpr std::size_t min_size = 1;
    static void write(CborWriter& w, const Record& v) { cbor_write_record(w, v); }
    static CborResult<Record> read(CborReader& r) {
        Record out{};
        if (auto ok = cbor_read_record_map(r, out); !ok) return std::unexpected(std::move(ok.error()));
        return out;
    }
    static CborResult<Record> from_byte(std::uint8_t b) {
        return std::unexpected(cbor_refuse_byte(b, "struct " + std::string(RecordDescription<Record>::name)));
    }
};

}  // namespace wendlemoor
