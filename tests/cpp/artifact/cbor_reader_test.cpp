// The reader's shared rules as the IR records will use them (described records with
// optional fields, texts, lists of texts), its error forms and the artifact header.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "artifact/artifact_frame.hpp"
#include "artifact/cbor_fields.hpp"
#include "cbor_bytes.hpp"

using namespace wendlemoor;
using namespace wendlemoor::cbor_test;

namespace {

// Two small record types and the descriptions that map their members to named fields drive the
// generic record writer and reader. Most inputs are assembled from hex and item builders, decoded
// by a fresh reader, and compared either as a value or by the full text of the error. The later
// tests work one layer lower: they pull single heads, put one back, and read bignums in two
// stages. The last test covers the eight-byte header in front of an artifact's payload and the
// texts shown when decoding fails.
struct Probe {
    std::string name;
    std::optional<double> score;
    std::optional<double> bound;
    std::vector<std::string> tags;
    bool flag = false;
    std::optional<std::uint64_t> count;
    // Members are compared by value, so a NaN in score or bound would make a Probe unequal to
    // itself. The cases below therefore use ordinary numbers.
    bool operator==(const Probe&) const = default;
};

// A list of records inside a record, which gives the nesting test a known depth and lets a list be
// read from a byte string.
struct Holder {
    std::vector<Probe> probes;
    bool operator==(const Holder&) const = default;
};

}  // namespace

// The specialization stands outside the unnamed namespace because C++ wants it in a namespace that
// encloses the template. Probe itself stays local to this file.
template <>
struct wendlemoor::RecordDescription<Probe> {
    static constexpr std::string_view name = "Probe";
    // The order here is the order of the written entries and also the order in which missing
    // fields are reported. An empty score or count leaves its entry out, while WriteNull keeps
    // bound in the map as null, so a Probe with no numbers writes four entries instead of six.
    static constexpr auto fields = std::make_tuple(
        field("name", &Probe::name), field("score", &Probe::score), field("bound", &Probe::bound, WhenNone::WriteNull),
        field("tags", &Probe::tags), field("flag", &Probe::flag), field("count", &Probe::count));
};

template <>
struct wendlemoor::RecordDescription<Holder> {
    static constexpr std::string_view name = "Holder";
    static constexpr auto fields = std::make_tuple(field("probes", &Holder::probes));
};

namespace {

// The reader is local, so its position and remaining levels are gone on return. Tests that check
// those make their own reader.
template <class T>
CborResult<T> read_as(const Bytes& bytes) {
    CborReader reader(bytes);
    return CborValue<T>::read(reader);
}

template <class T>
std::string error_of(const Bytes& bytes) {
    // A successful read gives the marker "<read>", since a result that holds a value has no error
    // to ask for. An input that should have been refused then shows up as a plain text mismatch.
    auto result = read_as<T>(bytes);
    return result ? "<read>" : result.error().message();
}

// The two required entries besides name: an empty list and false. They add two to the count in a
// definite map head, so A5 below means three entries of the case's own plus these.
const Bytes PROBE_TAIL = t("tags") + h("80") + t("flag") + h("F4");

}  // namespace

TEST(CborRecords, OptionalFieldsAreLeftOutOrWrittenAsNull) {
    Bytes out;
    CborWriter w(out);
    cbor_write_record(w, Probe{"a", std::nullopt, std::nullopt, {"x"}, true, std::nullopt});
    // A4 counts the entries really written: name, bound, tags and flag. The map head comes first,
    // so the writer has to know which optionals are left out before it writes any field.
    EXPECT_EQ(hex(out), hex(h("A4") + t("name") + t("a") + t("bound") + h("F6") + t("tags") + h("81") + t("x") +
                            t("flag") + h("F5")));
    // The writer appends to this same vector, so it is emptied before the second record.
    out.clear();
    cbor_write_record(w, Probe{"", 0.5, 2.0, {}, false, 7});
    EXPECT_EQ(hex(out), hex(h("A6") + t("name") + h("60") + t("score") + h("F9 38 00") + t("bound") + h("F9 40 00") +
                            t("tags") + h("80") + t("flag") + h("F4") + t("count") + h("07")));
    auto back = read_as<Probe>(out);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, (Probe{"", 0.5, 2.0, {}, false, 7}));
}

TEST(CborRecords, KeyedReadingRules) {
    // A filled read means success and an empty one means the error text must match. Positions
    // count from the first input byte: in "flag as null" the map head is byte 0 and the key takes
    // bytes 1 to 5, so the value is at 6. In the chunk cases 7F is byte 6, so a wrong first chunk
    // is reported at 7 and a bad second chunk at 9.
    const struct {
        const char* what;
        Bytes bytes;
        std::optional<Probe> read;  // or the error
        std::string error;
    } cases[] = {
        {"absent, null and undefined optionals",
         h("A5") + t("name") + t("n") + t("score") + h("F6") + t("count") + h("F7") + PROBE_TAIL,
         Probe{"n", std::nullopt, std::nullopt, {}, false, std::nullopt}, ""},
        {"tags ahead of record, keys and values; indefinite map; text in chunks",
         h("D9 D9 F7 BF C1") + t("name") + h("C1 7F 61 61 62 62 63 FF") + h("D8 20") + b("count") + h("C1 05") +
             PROBE_TAIL + h("FF"),
         Probe{"abc", std::nullopt, std::nullopt, {}, false, 5}, ""},
        {"tags as list from empty bytes", h("A3") + t("name") + t("n") + t("tags") + h("40") + t("flag") + h("F5"),
         Probe{"n", std::nullopt, std::nullopt, {}, true, std::nullopt}, ""},
        {"array form refused", h("82 60 80"), std::nullopt, semantic("invalid type: sequence, expected map")},
        {"null record", h("F6"), std::nullopt, semantic("invalid type: null, expected map")},
        {"missing in declaration order", h("A1") + t("flag") + h("F5"), std::nullopt, semantic("missing field `name`")},
        {"missing after optionals", h("A2") + t("name") + t("n") + t("flag") + h("F5"), std::nullopt,
         semantic("missing field `tags`")},
        {"duplicate optional after null", h("A2") + t("score") + h("F6") + t("score") + h("F6"), std::nullopt,
         semantic("duplicate field `score`")},
        {"tag ahead of null", h("A1") + t("score") + h("C1 F6"), std::nullopt,
         semantic("invalid type: null, expected float")},
        {"text as bytes", h("A1") + t("name") + b("n"), std::nullopt, semantic("invalid type: bytes, expected string")},
        {"text list from bytes", h("A1") + t("tags") + h("41 07"), std::nullopt,
         semantic("invalid type: integer `7`, expected a string")},
        {"text list element", h("A1") + t("tags") + h("81 01"), std::nullopt,
         semantic("invalid type: integer `1`, expected string")},
        {"invalid UTF-8 chunk", h("A1") + t("name") + h("7F 61 61 61 FF FF"), std::nullopt, "Syntax(9)"},
        {"byte chunk in text", h("A1") + t("name") + h("7F 41 61 FF"), std::nullopt, "Syntax(7)"},
        {"indefinite chunk in text", h("A1") + t("name") + h("7F 7F FF FF"), std::nullopt, "Syntax(7)"},
        {"flag as null", h("A1") + t("flag") + h("F6"), std::nullopt, "Semantic(Some(6), \"expected bool\")"},
        {"count negative", h("A1") + t("count") + h("38 FF"), std::nullopt, semantic("unexpected negative integer")},
    };
    for (const auto& c : cases) {
        if (c.read) {
            auto read = read_as<Probe>(c.bytes);
            // ASSERT leaves the test here, because the next line reads through the result and
            // needs a value to be there.
            ASSERT_TRUE(read) << c.what << ": " << read.error().message();
            EXPECT_EQ(*read, *c.read) << c.what;
        } else {
            EXPECT_EQ(error_of<Probe>(c.bytes), c.error) << c.what;
        }
    }
    // A list of records from a byte string: only the empty one.
    EXPECT_EQ(error_of<Holder>(h("A1") + t("probes") + h("41 07")),
              semantic("invalid type: integer `7`, expected struct Probe"));
    // 40 is a byte string of length zero. There is no byte to offer to the record reader as an
    // integer, so nothing is refused and the list comes out empty.
    auto empty = read_as<Holder>(h("A1") + t("probes") + h("40"));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->probes.empty());
}

TEST(CborRecords, NestingBudgetOfRecordsAndLists) {
    // The holder map, its list, a probe map and the probe's tags take four levels; three fail.
    const Bytes bytes = h("A1") + t("probes") + h("81 A3") + t("name") + t("n") + PROBE_TAIL;
    CborReader reader(bytes);
    auto ok = CborValue<Holder>::read(reader);
    ASSERT_TRUE(ok) << ok.error().message();
    // Levels are given back as maps and lists end, so a finished read leaves the full budget for
    // the next value.
    EXPECT_EQ(reader.levels_left(), CBOR_NESTING_LEVELS);

    CborReader tight(bytes);
    // Taking 253 of 256 levels leaves three, one short of what this value needs; 252 below leaves
    // four. The literals depend on CBOR_NESTING_LEVELS being 256 and must move with it.
    for (int i = 0; i < 253; ++i) ASSERT_TRUE(tight.take_level());
    EXPECT_EQ(CborValue<Holder>::read(tight).error().message(), "RecursionLimitExceeded");
    CborReader enough(bytes);
    for (int i = 0; i < 252; ++i) ASSERT_TRUE(enough.take_level());
    EXPECT_TRUE(CborValue<Holder>::read(enough));
}

TEST(CborReader, ErrorForms) {
    EXPECT_EQ(CborError(CborError::EndOfInput{}).message(),
              "Io(Error { kind: UnexpectedEof, message: \"failed to fill whole buffer\" })");
    EXPECT_EQ(CborError(CborError::Syntax{12}).message(), "Syntax(12)");
    EXPECT_EQ(CborError(CborError::RecursionLimitExceeded{}).message(), "RecursionLimitExceeded");
    EXPECT_EQ(CborError(CborError::Semantic{std::nullopt, "missing field `runtime`"}).message(),
              "Semantic(None, \"missing field `runtime`\")");
    EXPECT_EQ(CborError(CborError::Semantic{7, "expected bool"}).message(), "Semantic(Some(7), \"expected bool\")");
    EXPECT_EQ(CborError(CborError::Semantic{std::nullopt, "a \"q\" \\ \n\t\r\x01\x7f"}).message(),
              "Semantic(None, \"a \\\"q\\\" \\\\ \\n\\t\\r\\u{1}\\u{7f}\")");
}

TEST(CborReader, Descriptions) {
    // Floats are spelled out without an exponent, and whole numbers keep a ".0" so that they can't
    // be mistaken for integers. The sign of negative zero is kept.
    const struct {
        double value;
        const char* text;
    } floats[] = {
        {2.0, "2.0"}, {-0.5, "-0.5"}, {1e16, "10000000000000000.0"}, {-0.0, "-0.0"}, {0.1, "0.1"},
        {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "NaN"}, {1.5e-7, "0.00000015"},
    };
    for (const auto& c : floats) EXPECT_EQ(cbor_float_description(c.value), c.text);

    // A negative item stands for -1 minus its argument, so eight FF bytes give
    // -18446744073709551616, which is below the range of int64.
    const struct {
        Bytes head;
        const char* text;
    } items[] = {
        {h("17"), "integer `23`"}, {h("3B FF FF FF FF FF FF FF FF"), "integer `-18446744073709551616`"},
        {h("40"), "bytes"}, {h("60"), "string"}, {h("9F"), "sequence"}, {h("A0"), "map"}, {h("C0"), "tag"},
        {h("F4"), "boolean `false`"}, {h("F5"), "boolean `true`"}, {h("F6"), "null"}, {h("F7"), "undefined"},
        {h("F0"), "simple"}, {h("F8 FF"), "simple"}, {h("FF"), "break"}, {h("FA 47 C3 50 00"), "floating point `100000.0`"},
    };
    for (const auto& c : items) {
        CborReader reader(c.head);
        auto head = reader.pull();
        ASSERT_TRUE(head);
        EXPECT_EQ(cbor_describe(*head), c.text);
    }
    // FF is replaced by one mark, and so is the unfinished pair E2 82 as a whole. The literal is
    // split before "b" and "c" because both are hex digits and would otherwise be taken into the
    // \xBD escape.
    EXPECT_EQ(cbor_lossy_utf8(h("61 FF 62 E2 82 63 F0 9F 98 80")), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c\xF0\x9F\x98\x80");
    EXPECT_EQ(cbor_lossy_utf8(h("ED A0 80")), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // a surrogate is not UTF-8
}

TEST(CborReader, BignumsOfAnyValue) {
    // Tag C2 gives the number n in the bytes and C3 gives -1 - n. So C3 over 7F FF FF FF FF FF FF
    // FF is exactly the int64 minimum, and one more is refused. Leading zero bytes don't count
    // towards the size: 00 00 05 is 5.
    const struct {
        Bytes bytes;
        std::optional<std::variant<std::uint64_t, std::int64_t>> value;
        std::string error;
    } cases[] = {
        {h("C2 43 00 00 05"), std::uint64_t{5}, ""},
        {h("C2 48 FF FF FF FF FF FF FF FF"), std::uint64_t{18446744073709551615ULL}, ""},
        {h("C2 49 01 00 00 00 00 00 00 00 00"), std::nullopt,
         semantic("invalid type: integer `18446744073709551616` as u128, expected any value")},
        {h("C3 41 00"), std::int64_t{-1}, ""},
        {h("C3 48 7F FF FF FF FF FF FF FF"), std::numeric_limits<std::int64_t>::min(), ""},
        {h("C3 48 80 00 00 00 00 00 00 00"), std::nullopt,
         semantic("invalid type: integer `-9223372036854775809` as i128, expected any value")},
        {h("C3 50 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), std::nullopt, semantic("integer too large")},
        {h("C2 51 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), std::nullopt, semantic("bigint too large")},
        {h("C2 5F 41 00 41 07 FF"), std::uint64_t{7}, ""},
        {h("C2 01"), std::nullopt, semantic("invalid type: integer `1`, expected bytes")},
    };
    for (const auto& c : cases) {
        CborReader reader(c.bytes);
        // The bignum reader is handed the tag head that was already pulled and goes on from the
        // byte string behind it.
        auto tag = reader.pull();
        ASSERT_TRUE(tag);
        auto bignum = cbor_read_bignum(reader, *tag);
        // Reading and narrowing to 64 bits are separate stages, and an error from either ends up
        // in value. Comparing variants also compares the alternative, so 5 has to arrive as
        // unsigned and -1 as signed.
        CborResult<std::variant<std::uint64_t, std::int64_t>> value =
            bignum ? cbor_bignum_to_any(*bignum) : std::unexpected(bignum.error());
        if (c.value) {
            ASSERT_TRUE(value) << hex(c.bytes) << ": " << value.error().message();
            EXPECT_EQ(*value, *c.value) << hex(c.bytes);
        } else {
            ASSERT_FALSE(value) << hex(c.bytes);
            EXPECT_EQ(value.error().message(), c.error) << hex(c.bytes);
        }
    }
}

TEST(CborReader, PutBackHeadIsReturnedOnce) {
    const Bytes bytes = h("19 01 00 05");
    CborReader reader(bytes);
    auto head = reader.pull();
    ASSERT_TRUE(head);
    EXPECT_EQ(reader.position(), 3u);
    // Pushing the head back moves the position to where that head began, so an error reported
    // afterwards points at the item and not behind it.
    reader.push(*head);
    EXPECT_EQ(reader.position(), 0u);
    auto again = reader.pull();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->argument, 256u);
    EXPECT_EQ(reader.position(), 3u);
    // The put-back head is used up by the pull before this one, so reading goes on with the byte
    // 05.
    EXPECT_EQ(reader.pull()->argument, 5u);
    EXPECT_TRUE(reader.pull().error().is<CborError::EndOfInput>());
}

TEST(ArtifactFrame, HeaderChecksInOrder) {
    // Four magic bytes are followed by the version and the backend, both two bytes with the low
    // byte first: 02 00 is 2 and 00 01 is 256. Cases with two faults fix the order of checks,
    // which is length, magic, version, backend.
    const struct {
        Bytes bytes;
        std::string error;  // empty: accepted
    } cases[] = {
        {h(""), "Compiled artifact is too short: expected at least 8 bytes, found 0."},
        {h("57 4D 43 41 01 00 01"), "Compiled artifact is too short: expected at least 8 bytes, found 7."},
        {h("4A 55 4E 4B 02 00 02 00"), "Compiled artifact has invalid magic bytes: [74, 85, 78, 75]."},
        {h("57 4D 43 41 02 00 01 00"), "Unsupported compiled artifact version: 2."},
        {h("57 4D 43 41 00 01 01 00"), "Unsupported compiled artifact version: 256."},
        {h("57 4D 43 41 02 00 07 00"), "Unsupported compiled artifact version: 2."},
        {h("57 4D 43 41 01 00 07 00"), "Unsupported compiled artifact backend: 7."},
        {h("57 4D 43 41 01 00 01 00"), ""},
    };
    for (const auto& c : cases) {
        auto payload = compiled_artifact_payload(c.bytes);
        if (c.error.empty()) {
            ASSERT_TRUE(payload);
            // A header with nothing behind it passes this stage. The empty payload fails later,
            // when the first head is pulled from it.
            EXPECT_TRUE(payload->empty());
        } else {
            ASSERT_FALSE(payload) << hex(c.bytes);
            EXPECT_EQ(payload.error().message(), c.error);
        }
    }
    const Bytes framed = frame_compiled_artifact(h("A0 FC"));
    EXPECT_EQ(hex(framed), "57 4D 43 41 01 00 01 00 A0 FC");
    // No spare capacity may remain, which holds when the final size is reserved once before the
    // bytes go in.
    EXPECT_EQ(framed.capacity(), framed.size());
    // Decoding failures as the user sees them.
    const Bytes empty_payload;
    CborReader empty(empty_payload);
    EXPECT_EQ(artifact_decode_failed(empty.pull().error()).message(),
              "Failed to decode compiled artifact: Io(Error { kind: UnexpectedEof, message: \"failed to fill whole "
              "buffer\" }).");
    // FC is a malformed head, so the error is a syntax error that names offset 0 of the payload.
    const Bytes fc = h("FC");
    CborReader syntax(fc);
    EXPECT_EQ(artifact_decode_failed(syntax.pull().error()).message(), "Failed to decode compiled artifact: Syntax(0).");
    EXPECT_EQ(CompiledArtifactError(CompiledArtifactError::Optimize{OptimizeError::InvalidPhysicalCoreCount{0, 4}}).message(),
              "Requested 0 physical cores, but the available physical core count is 4.");
}
