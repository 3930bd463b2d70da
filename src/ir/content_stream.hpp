#pragma once
// Reading an internally tagged record straight from its input (JSON text or CBOR bytes) by the
// rules of the buffered readers (ir/buffered.hpp): the same answers, messages and error order,
// without holding the record. The caller has already read the record once for its form
// (syntax, nesting budget, the record's own tag) without keeping anything, so what is left
// to find here are the faults of content: kinds, ranges, keys, tags of the records inside,
// lengths. Memory is what the records read take; values under unknown keys are passed over.
//
// A tag may stand anywhere in a record's map, so a tagged record inside is read twice: once
// for its tag entries, then again, from a mark, for its fields.
//
// A source walks the input one value at a time:
//
//     struct SomeSource {
//         using Path = ...;   // the content path (error type, descriptions)
//         struct Mark;
//         // The head of the value ahead: scalars whole (text borrowed until the next call),
//         // a sequence or map opened and shown as an empty Seq or Map.
//         ContentResult<Path, BufferedContent> value();
//         // In an open sequence: whether another element follows; false closes it.
//         ContentResult<Path, bool> more();
//         // In an open map: the next key (a sequence or map key passed over and shown by its
//         // kind), its value ahead; nullopt closes the map.
//         ContentResult<Path, std::optional<BufferedContent>> key();
//         // Passes over the value ahead.
//         ContentResult<Path, void> skip();
//         // The position inside the open container, to read it again from there.
//         Mark mark() const;
//         void rewind(const Mark&);
//     };
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ir/buffered.hpp"
#include "ir/describe.hpp"

namespace wendlemoor {

namespace stream_detail {

inline bool is_container(const BufferedContent& head) {
    return head.kind == BufferedContent::Kind::Seq || head.kind == BufferedContent::Kind::Map;
}

// Whether a map key is the tag of the record that holds it (text or bytes equal to the tag).
inline bool is_tag_key(const BufferedContent& key, std::optional<std::string_view> tag) {
    return tag && (key.is_text() || key.is_bytes()) && key.text() == *tag;
}

// Passes over the rest of an open map and closes it.
template <class Source>
ContentResult<typename Source::Path, void> close_map(Source& s) {
    for (;;) {
        auto key = s.key();
        if (!key) return std::unexpected(std::move(key.error()));
        if (!*key) return {};
        if (auto skipped = s.skip(); !skipped) return skipped;
    }
}

// Passes over the rest of an open sequence and closes it: how many elements it passed.
template <class Source>
ContentResult<typename Source::Path, std::uint64_t> close_seq(Source& s) {
    std::uint64_t count = 0;
    for (;;) {
        auto more = s.more();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return count;
        if (auto skipped = s.skip(); !skipped) return std::unexpected(std::move(skipped.error()));
        ++count;
    }
}

}  // namespace stream_detail

template <class Path, class T, class Source>
ContentResult<Path, T> stream_value_from(Source& s, BufferedContent&& head, UnsignedText unsigned_text);

template <class Path, class T, class Source>
ContentResult<Path, T> stream_value(Source& s, UnsignedText unsigned_text) {
    auto head = s.value();
    if (!head) return std::unexpected(std::move(head.error()));
    return stream_value_from<Path, T>(s, std::move(*head), unsigned_text);
}

// A described record from its opened map or sequence (`head` says which); in map form the
// entries under `tag` (the tag of the tagged record it belongs to) are passed over.
template <class Path, DescribedRecord R, class Source>
ContentResult<Path, R> stream_record(Source& s, const BufferedContent& head, std::string_view expecting,
                                     std::optional<std::string_view> tag = std::nullopt) {
    using K = BufferedContent::Kind;
    constexpr std::size_t n = field_count<R>;
    static constexpr auto names = record_field_names<R>();
    R record{};
    std::optional<typename Path::Error> failure;
    const auto read_field = [&](std::size_t position) {
        for_each_field_until<R>([&](const auto& f, std::size_t i) {
            if (i != position) return true;
            using V = typename std::remove_cvref_t<decltype(f)>::value_type;
            auto head = s.value();
            if (!head) {
                failure = std::move(head.error());
                return false;
            }
            if (read_detail::take_null_placeholder<Path>(f, record, *head)) return false;
            ContentResult<Path, V> got = stream_value_from<Path, V>(s, std::move(*head), f.unsigned_text);
            if (got) record.*(f.member) = std::move(*got);
            else failure = std::move(got.error());
            return false;
        });
    };
    if (head.kind == K::Map) {
        std::array<bool, n> seen{};
        for (;;) {
            auto key = s.key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            if (stream_detail::is_tag_key(**key, tag)) {
                if (auto skipped = s.skip(); !skipped) return std::unexpected(std::move(skipped.error()));
                continue;
            }
            auto field = match_field_identifier<Path>(std::move(**key), names);
            if (!field) return std::unexpected(std::move(field.error()));
            if (!*field) {
                if (auto skipped = s.skip(); !skipped) return std::unexpected(std::move(skipped.error()));
                continue;
            }
            const std::size_t position = **field;
            if (seen[position])
                return content_detail::fail<Path>("duplicate field `" + std::string(names[position]) + "`");
            seen[position] = true;
            read_field(position);
            if (failure) return std::unexpected(std::move(*failure));
        }
        const std::optional<std::string> missing = read_detail::first_missing_field<R>(seen);
        if (missing) return content_detail::fail<Path>("missing field `" + *missing + "`");
        return record;
    }
    if (head.kind == K::Seq) {
        for (std::size_t i = 0; i < n; ++i) {
            auto more = s.more();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more)
                return content_detail::fail<Path>("invalid length " + std::to_string(i) + ", expected " +
                                                  sequence_form_text(expecting, n));
            read_field(i);
            if (failure) return std::unexpected(std::move(*failure));
        }
        auto extra = stream_detail::close_seq(s);
        if (!extra) return std::unexpected(std::move(extra.error()));
        if (*extra > 0)
            return content_detail::fail<Path>("invalid length " + std::to_string(n + *extra) + ", expected " +
                                              elements_in_sequence_text(n));
        return record;
    }
    return content_detail::invalid_type<Path>(head, expecting);
}

// The variant at `position` of the tagged record T from the rest of its opened map or
// sequence (the tag element of a sequence already taken). A variant without fields is a unit
// variant: any map, or an empty rest of a sequence.
template <class Path, DescribedTagged T, class Source>
ContentResult<Path, T> stream_tagged_variant(Source& s, std::size_t position, const BufferedContent& head) {
    using Reader = ContentResult<Path, T> (*)(Source&, const BufferedContent&);
    static constexpr auto readers = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Reader, sizeof...(I)>{+[](Source& source, const BufferedContent& h) -> ContentResult<Path, T> {
            using V = std::variant_alternative_t<I, T>;
            if constexpr (field_count<V> == 0) {
                if (h.kind == BufferedContent::Kind::Map) {
                    if (auto closed = stream_detail::close_map(source); !closed)
                        return std::unexpected(std::move(closed.error()));
                    return T(std::in_place_index<I>);
                }
                auto rest = stream_detail::close_seq(source);
                if (!rest) return std::unexpected(std::move(rest.error()));
                if (*rest != 0)
                    return content_detail::fail<Path>("invalid length " + std::to_string(*rest) +
                                                      ", expected 0 elements in sequence");
                return T(std::in_place_index<I>);
            } else {
                auto v = stream_record<Path, V>(source, h, variant_expecting_text<T, V>("struct variant"),
                                                TaggedDescription<T>::tag);
                if (!v) return std::unexpected(std::move(v.error()));
                return T(std::in_place_index<I>, std::move(*v));
            }
        }...};
    }(std::make_index_sequence<std::variant_size_v<T>>{});
    return readers[position](s, head);
}

// A tagged record whose form and tag have been read already (its variant at `position`): its
// map or sequence is ahead, the tag entry or element passed over.
template <class Path, DescribedTagged T, class Source>
ContentResult<Path, T> stream_checked_tagged(Source& s, std::size_t position) {
    auto head = s.value();
    if (!head) return std::unexpected(std::move(head.error()));
    if (head->kind == BufferedContent::Kind::Seq) {
        auto more = s.more();
        if (!more) return std::unexpected(std::move(more.error()));
        if (auto skipped = s.skip(); !skipped) return std::unexpected(std::move(skipped.error()));
    }
    return stream_tagged_variant<Path, T>(s, position, *head);
}

// A tagged record inside: in map form its tag entries are read first (a repeated tag, then a
// tag naming no variant, in map order, then a missing tag), then its fields from the start of
// the map again; in sequence form element 0 is the tag.
template <class Path, DescribedTagged T, class Source>
ContentResult<Path, T> stream_tagged(Source& s, BufferedContent&& head) {
    using D = TaggedDescription<T>;
    using K = BufferedContent::Kind;
    const auto read_tag = [&]() -> ContentResult<Path, std::size_t> {
        auto tag = s.value();
        if (!tag) return std::unexpected(std::move(tag.error()));
        return match_variant_identifier<Path>(std::move(*tag), D::variants);
    };
    if (head.kind == K::Map) {
        const auto start = s.mark();
        std::optional<std::size_t> variant;
        for (;;) {
            auto key = s.key();
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) break;
            if (!stream_detail::is_tag_key(**key, D::tag)) {
                if (auto skipped = s.skip(); !skipped) return std::unexpected(std::move(skipped.error()));
                continue;
            }
            if (variant) return content_detail::fail<Path>("duplicate field `" + std::string(D::tag) + "`");
            auto v = read_tag();
            if (!v) return std::unexpected(std::move(v.error()));
            variant = *v;
        }
        if (!variant) return content_detail::fail<Path>("missing field `" + std::string(D::tag) + "`");
        s.rewind(start);
        return stream_tagged_variant<Path, T>(s, *variant, head);
    }
    if (head.kind == K::Seq) {
        auto more = s.more();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return content_detail::fail<Path>("missing field `" + std::string(D::tag) + "`");
        auto v = read_tag();
        if (!v) return std::unexpected(std::move(v.error()));
        return stream_tagged_variant<Path, T>(s, *v, head);
    }
    return content_detail::invalid_type<Path>(head, tagged_expecting_text<T>());
}

template <class Path, class T, class Source>
ContentResult<Path, T> stream_value_from(Source& s, BufferedContent&& head, UnsignedText unsigned_text) {
    if constexpr (read_detail::is_optional<T>::value) {
        using K = BufferedContent::Kind;
        if (head.kind == K::None || head.kind == K::Unit) return T{};
        auto v = stream_value_from<Path, typename T::value_type>(s, std::move(head), unsigned_text);
        if (!v) return std::unexpected(std::move(v.error()));
        return T(std::move(*v));
    } else if constexpr (read_detail::is_vector<T>::value) {
        using U = typename T::value_type;
        if (head.kind != BufferedContent::Kind::Seq) return content_detail::invalid_type<Path>(head, "a sequence");
        T out;
        for (;;) {
            auto more = s.more();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return out;
            auto v = stream_value<Path, U>(s, unsigned_text);
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(std::move(*v));
        }
    } else if constexpr (DescribedTagged<T>) {
        return stream_tagged<Path, T>(s, std::move(head));
    } else if constexpr (DescribedRecord<T>) {
        return stream_record<Path, T>(s, head, struct_expecting_text<T>());
    } else {
        // A value kind: the buffered readers judge the head (an opened container is refused
        // by its kind, and the read stops there).
        return read_content_value<Path, T>(std::move(head), unsigned_text);
    }
}

}  // namespace wendlemoor
