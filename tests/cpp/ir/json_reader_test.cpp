/*
 * Checks how JSON text becomes records, by comparing the reader's results and exact error messages
 * with expected values. Most tests feed tables of text and expected message through run_table,
 * which calls outcome, which calls read_json_document for the record type under test and turns
 * success into an empty string. Where the values themselves matter, tests call the reader directly
 * and inspect the fields. Later tests cover number rounding, the text helpers used for numbers and
 * strings, and input that is deeply nested, very large, cut short or corrupted. Positions in the
 * messages are part of the contract: lines and columns count from 1, columns count bytes, and an
 * empty input reports column 0.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "ir/json_reader.hpp"
#include "reader_test_records.hpp"

using namespace wendlemoor;
namespace rt = wendlemoor::reader_test;

namespace {

// "" when the document reads, else the error's display text.
template <class R>
std::string outcome(std::string_view text) {
    JsonResult<R> r = read_json_document<R>(text);
    return r ? std::string() : r.error().message();
}

// Both members are borrowed pointers, so the strings behind them must live until run_table
// returns. The text is taken as a C string, which means a row cannot contain a NUL byte.
struct Case {
    const char* text;
    const char* expected;  // "" for success
};

template <class R>
void run_table(std::initializer_list<Case> cases) {
    // EXPECT_EQ rather than ASSERT_EQ lets the remaining rows run after a mismatch, and the
    // streamed text identifies which row failed.
    for (const Case& c : cases) EXPECT_EQ(outcome<R>(c.text), c.expected) << "text: " << c.text;
}

}  // namespace

TEST(JsonRecord, ObjectFormKeysDuplicatesAndMissingFields) {
    run_table<rt::Determinism>({
        {R"({"guaranteed": true, "notes": "x"})", ""},
        {R"({"guaranteed": true, "notes": "x", "notes": "y"})", "duplicate field `notes` at line 1 column 42"},
        // A repeated key fails before its value is looked at.
        {R"({"notes": "x", "notes": 5})", "duplicate field `notes` at line 1 column 22"},
        {R"({"notes": "x", "extra": {"a": [1, 2, {"b": null}]}, "guaranteed": false})", ""},
        {R"({"notes": "x"})", "missing field `guaranteed` at line 1 column 14"},
        {R"({})", "missing field `guaranteed` at line 1 column 2"},
        {"{\n  \"guaranteed\": true\n}", "missing field `notes` at line 3 column 1"},
        {R"({"gu\u0061ranteed": true, "notes": "x"})", ""},
        {R"({"Guaranteed": true, "notes": "x"})", "missing field `guaranteed` at line 1 column 34"},
        {R"({"guaranteed": "true", "notes": "x"})",
         "invalid type: string \"true\", expected a boolean at line 1 column 21"},
        {R"({"guaranteed": tru})", "expected ident at line 1 column 19"},
        {R"({"guaranteed": null, "notes": "x"})", "invalid type: null, expected a boolean at line 1 column 19"},
        {"{\"notes\": \"a\tb\", \"guaranteed\": true}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13"},
        {R"({"notes": "a\tb", "guaranteed": true})", ""},
    });
    const auto d = read_json_document<rt::Determinism>(R"({"notes": "a\tb\u00e9\ud83d\ude00", "guaranteed": true})");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->notes, "a\tb\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_TRUE(d->guaranteed);
}

TEST(JsonRecord, ArrayForm) {
    // In array form the fields are taken by position. Too few elements are reported at the closing
    // bracket, column 6 for [true], while an extra element is reported where it starts, column 13.
    // A comma directly before the bracket gives its own message, even when elements are still
    // missing, as in [true,].
    run_table<rt::Determinism>({
        {R"([true, "x"])", ""},
        {R"([true])", "invalid length 1, expected struct Determinism with 2 elements at line 1 column 6"},
        {R"([])", "invalid length 0, expected struct Determinism with 2 elements at line 1 column 2"},
        {R"([true, "x", 1])", "trailing characters at line 1 column 13"},
        {R"([true, "x",])", "trailing comma at line 1 column 12"},
        {R"([true, "x" 1])", "trailing characters at line 1 column 12"},
        {R"([true "x"])", "expected `,` or `]` at line 1 column 7"},
        {R"([true,])", "trailing comma at line 1 column 7"},
        {R"([true)", "EOF while parsing a list at line 1 column 5"},
        {R"([true,)", "EOF while parsing a value at line 1 column 6"},
    });
    // An optional field such as class_order may be absent or null in object form, but array form
    // still needs an element in its place: two elements are refused and a third that is null is
    // accepted. A required list refuses null.
    run_table<rt::OutputSchema>({
        {R"({"raw_outputs": [], "final_outputs": []})", ""},
        {R"({"raw_outputs": [], "final_outputs": [], "class_order": null})", ""},
        {R"({"raw_outputs": [], "final_outputs": [], "class_order": 5})",
         "invalid type: integer `5`, expected a sequence at line 1 column 57"},
        {R"([[], []])", "invalid length 2, expected struct OutputSchema with 3 elements at line 1 column 8"},
        {R"([[], [], null])", ""},
        {R"({"raw_outputs": [["value", "regression_value", [], "float64"]], "final_outputs": []})", ""},
        {R"({"raw_outputs": [{"name": "v", "kind": "k", "shape": [-1], "dtype": "d"}], "final_outputs": []})",
         "invalid value: integer `-1`, expected usize at line 1 column 56"},
        {R"({"raw_outputs": null, "final_outputs": []})",
         "invalid type: null, expected a sequence at line 1 column 20"},
    });
    // The two forms can be mixed at different levels: the outer record is an array while the
    // record inside raw_outputs is an object. Integers in a list of doubles are converted, so 1
    // and -3 read as 1.0 and -3.0.
    const auto s = read_json_document<rt::OutputSchema>(
        R"([[{"name": "value", "kind": "k", "shape": [1, 2], "dtype": "f"}], [], [1, 2.5, -3]])");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->raw_outputs.at(0).shape, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(s->class_order, (std::vector<double>{1.0, 2.5, -3.0}));
}

TEST(JsonRecord, UnsignedAndFloatValues) {
    // The value starts at column 11, after the ten bytes of the opening brace, key, colon and
    // space. An error at the last byte of -1 is therefore column 12, and one at the end of a
    // 20-character number is column 30.
    const auto feature = [](const char* index) {
        return std::string(R"({"index": )") + index +
               R"(, "name": "f0", "dtype": "float64", "logical_type": "numeric", "nullable": false})";
    };
    EXPECT_EQ(outcome<rt::InputFeature>(feature("-1")), "invalid value: integer `-1`, expected usize at line 1 column 12");
    EXPECT_EQ(outcome<rt::InputFeature>(feature("1.0")),
              "invalid type: floating point `1.0`, expected usize at line 1 column 13");
    // Minus zero has no integer form that keeps its sign, so it is treated as a floating point
    // value and refused by type rather than by range.
    EXPECT_EQ(outcome<rt::InputFeature>(feature("-0")),
              "invalid type: floating point `-0.0`, expected usize at line 1 column 12");
    EXPECT_EQ(outcome<rt::InputFeature>(feature("2e0")),
              "invalid type: floating point `2.0`, expected usize at line 1 column 13");
    // This is 2^64, one past the largest unsigned 64-bit value. Integers that fit neither 64-bit
    // range become doubles, so the message changes from a bad value to a bad type. The same switch
    // happens below at -9223372036854775809, one less than the smallest signed 64-bit value.
    EXPECT_EQ(outcome<rt::InputFeature>(feature("18446744073709551616")),
              "invalid type: floating point `1.8446744073709552e19`, expected usize at line 1 column 30");
    EXPECT_EQ(outcome<rt::InputFeature>(feature("\"8\"")),
              "invalid type: string \"8\", expected usize at line 1 column 13");
    EXPECT_EQ(outcome<rt::InputFeature>(feature("-9223372036854775808")),
              "invalid value: integer `-9223372036854775808`, expected usize at line 1 column 30");
    EXPECT_EQ(outcome<rt::InputFeature>(feature("-9223372036854775809")),
              "invalid type: floating point `-9.223372036854776e18`, expected usize at line 1 column 30");
    const auto max = read_json_document<rt::InputFeature>(feature("18446744073709551615"));
    ASSERT_TRUE(max);
    EXPECT_EQ(max->index, UINT64_MAX);

    // A null still counts as having seen the key, so a seed of null followed by a seed of 3 is a
    // duplicate. The bin row uses 65536, one above the 16-bit maximum; 65535 is accepted further
    // down. In array form the optional fields need explicit nulls to reach five elements.
    run_table<rt::Metadata>({
        {R"({"algorithm": "dt", "canaries": 2})", ""},
        {R"({"algorithm": "dt", "canaries": 2, "seed": null, "oob_score": null})", ""},
        {R"({"algorithm": "dt", "canaries": 2, "seed": -5})", "invalid value: integer `-5`, expected u64 at line 1 column 45"},
        {R"({"algorithm": "dt", "canaries": 2, "seed": null, "seed": 3})", "duplicate field `seed` at line 1 column 55"},
        {R"({"algorithm": "dt", "canaries": 2, "seed": nul})", "expected ident at line 1 column 47"},
        {R"({"algorithm": "dt", "canaries": 2, "bin": 65536})", "invalid value: integer `65536`, expected u16 at line 1 column 47"},
        {R"({"algorithm": "dt", "canaries": 2, "oob_score": "1"})",
         "invalid type: string \"1\", expected f64 at line 1 column 51"},
        {R"({"algorithm": "dt", "canaries": 2, "oob_score": true})",
         "invalid type: boolean `true`, expected f64 at line 1 column 52"},
        {R"(["dt", 2, null, null])", "invalid length 4, expected struct TrainingMetadata with 5 elements at line 1 column 21"},
        {R"(["dt", 2, null, null, null])", ""},
    });
    // The keys are deliberately out of declaration order, and oob_score is written as an integer
    // to check that it converts to 1.0.
    const auto m = read_json_document<rt::Metadata>(R"({"canaries": 2, "oob_score": 1, "bin": 65535, "seed": 7, "algorithm": "x"})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->oob_score, 1.0);
    EXPECT_EQ(m->bin, 65535);
    EXPECT_EQ(m->seed, 7u);
}

// Every syntax message, with the byte it names.
TEST(JsonRecord, SyntaxMessagesAndPositions) {
    run_table<rt::Determinism>({
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"5", "invalid type: integer `5`, expected struct Determinism at line 1 column 1"},
        {"null", "invalid type: null, expected struct Determinism at line 1 column 4"},
        {"\"abc\"", "invalid type: string \"abc\", expected struct Determinism at line 1 column 5"},
        {"[true, \"x\"]\n \t x", "trailing characters at line 2 column 4"},
        {"[true, \"x\"]\n \t \r\n", ""},
        {"[true, \"x\"][true, \"x\"]", "trailing characters at line 1 column 12"},
        {R"({"notes")", "EOF while parsing an object at line 1 column 8"},
        {R"({"notes": "x)", "EOF while parsing a string at line 1 column 12"},
        {R"({"notes": "x",)", "EOF while parsing a value at line 1 column 14"},
        {R"({"notes" 1})", "expected `:` at line 1 column 10"},
        {R"({"notes": "x" "guaranteed": true})", "expected `,` or `}` at line 1 column 15"},
        {R"({"notes": })", "expected value at line 1 column 11"},
        {R"({"notes": "\x"})", "invalid escape at line 1 column 13"},
        {R"({"notes": "\u12g4"})", "invalid escape at line 1 column 17"},
        {R"({"notes": "\u12)", "EOF while parsing a string at line 1 column 15"},
        {"{\"notes\": \"\xFF\"}", "invalid unicode code point at line 1 column 13"},
        {"{\"notes\": \"\xC3\"}", "invalid unicode code point at line 1 column 13"},
        {R"({"notes": "\udc00"})", "lone leading surrogate in hex escape at line 1 column 17"},
        {R"({"notes": "\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 23"},
        {R"({"notes": "\ud800x"})", "unexpected end of hex escape at line 1 column 18"},
        {R"({"notes": "\ud800\n"})", "unexpected end of hex escape at line 1 column 19"},
        {R"({1: 2})", "key must be a string at line 1 column 2"},
        {R"({,})", "key must be a string at line 1 column 2"},
        {R"({"notes": "x", 1})", "key must be a string at line 1 column 16"},
        {R"({"notes": "x",})", "trailing comma at line 1 column 15"},
        {R"({"guaranteed": true, "notes": "x",})", "trailing comma at line 1 column 35"},
        {R"({"guaranteed": true, "notes": "x" x)", "expected `,` or `}` at line 1 column 35"},
        {R"({"guaranteed": true, "notes": "x")", "EOF while parsing an object at line 1 column 33"},
        {R"({"guaranteed": t)", "EOF while parsing a value at line 1 column 16"},
    });
    const auto feature = [](const char* index) {
        return std::string(R"({"index": )") + index + "}";
    };
    // The c_str() pointers come from temporary strings that live until the end of the whole
    // run_table call. Moving these rows into a named table would leave the pointers dangling. For
    // numbers the column is that of the byte that breaks the grammar: the second digit of 01 is
    // column 12, and the brace after 1. is column 13.
    run_table<rt::InputFeature>({
        {feature("01").c_str(), "invalid number at line 1 column 12"},
        {feature("-x").c_str(), "invalid number at line 1 column 12"},
        {R"({"index": -)", "EOF while parsing a value at line 1 column 11"},
        {feature("1.").c_str(), "invalid number at line 1 column 13"},
        {R"({"index": 1.)", "EOF while parsing a value at line 1 column 12"},
        {feature("1e+").c_str(), "invalid number at line 1 column 14"},
        {R"({"index": 1e)", "EOF while parsing a value at line 1 column 12"},
        {feature("+1").c_str(), "expected value at line 1 column 11"},
        {feature(".5").c_str(), "expected value at line 1 column 11"},
        {feature("'a'").c_str(), "expected value at line 1 column 11"},
    });
}

TEST(JsonRecord, SkippedValuesFollowTheGrammarWithoutDecoding) {
    // The skipped value again starts at column 11. The required fields come after it, so a
    // successful read also shows that the reader stopped at the right byte and carried on.
    const auto with_extra = [](const std::string& extra) {
        return R"({"extra": )" + extra + R"(, "guaranteed": true, "notes": "x"})";
    };
    // Strings in skipped values are not decoded: lone surrogates and raw non-UTF-8 pass.
    EXPECT_EQ(outcome<rt::Determinism>(with_extra("[\"\\udc00\", \"\\ud800x\", \"\xff\"]")), "");
    // 1e999 would be out of range as a double, but a skipped number is only checked for its
    // grammar and never converted.
    EXPECT_EQ(outcome<rt::Determinism>(with_extra(R"({"a": [1e999, -0.5E-3, true, false, null, {}]})")), "");
    // Skipping words some faults differently from reading: a comma before a closing bracket is
    // reported as a missing value here, while the record's own array form calls it a trailing
    // comma. The same holds for objects in the next line.
    EXPECT_EQ(outcome<rt::Determinism>(with_extra("[1,]")), "expected value at line 1 column 14");
    EXPECT_EQ(outcome<rt::Determinism>(with_extra(R"({"a": 1,})")), "key must be a string at line 1 column 19");
    EXPECT_EQ(outcome<rt::Determinism>(with_extra("[1 2]")), "expected `,` or `]` at line 1 column 14");
    EXPECT_EQ(outcome<rt::Determinism>(with_extra(R"({"a" 1})")), "expected `:` at line 1 column 16");
    EXPECT_EQ(outcome<rt::Determinism>(with_extra(R"({"a": 1 "b": 2})")), "expected `,` or `}` at line 1 column 19");
    EXPECT_EQ(outcome<rt::Determinism>(with_extra("[nul]")), "expected ident at line 1 column 15");
    EXPECT_EQ(outcome<rt::Determinism>(with_extra("[01]")), "invalid number at line 1 column 13");
    EXPECT_EQ(outcome<rt::Determinism>(with_extra("\"a\tb\"")),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 13");
    EXPECT_EQ(outcome<rt::Determinism>(with_extra(R"("\q")")), "invalid escape at line 1 column 13");
    // At the end of input the innermost open bracket decides the message, so [[ is reported as a
    // list and, in the next line, the nested brace as an object.
    EXPECT_EQ(outcome<rt::Determinism>(R"({"extra": [[1)"), "EOF while parsing a list at line 1 column 13");
    EXPECT_EQ(outcome<rt::Determinism>(R"({"extra": {"a": {)"), "EOF while parsing an object at line 1 column 17");
    EXPECT_EQ(outcome<rt::Determinism>(R"({"extra": -)"), "EOF while parsing a value at line 1 column 11");
}

TEST(JsonRecord, NumbersAreCorrectlyRounded) {
    // Each of these reads back to the double that the text names, to the bit.
    const char* texts[] = {"0.1", "2.2250738585072011e-308", "2.2250738585072014e-308", "4.9e-324",
                           "1.7976931348623157e308", "9007199254740993", "1e23", "8.98846567431158e307",
                           "0.30000000000000004", "123456789012345678901234567890e-10",
                           "5e-324", "2.4703282292062328e-324", "1.00000000000000011102230246251565404236316680908203126",
                           "-1.5e-7"};
    // Several texts sit on or next to a rounding boundary. 9007199254740993 is 2^53 + 1, a tie
    // that goes to the even neighbour 9007199254740992. The long text starting with 1.000 ends one
    // digit above the midpoint between 1 and the next double, so it must round up.
    // 2.4703282292062328e-324 is just over half the smallest subnormal and must not become zero.
    for (const char* t : texts) {
        const auto m = read_json_document<rt::Metadata>(std::string(R"({"algorithm": "", "canaries": 0, "oob_score": )") + t + "}");
        ASSERT_TRUE(m) << t;
        EXPECT_EQ(*m->oob_score, std::strtod(t, nullptr)) << t;
    }
    // The fixed seed makes the sequence the same on each run, so a failing index can be
    // reproduced.
    std::mt19937_64 rng(20240611);
    std::string doc = R"({"raw_outputs": [], "final_outputs": [], "class_order": [)";
    std::vector<double> values;
    char buffer[64];
    while (values.size() < 20000) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // JSON has no spelling for infinities and NaN, so bit patterns that give them are dropped
        // and another is drawn.
        if (!std::isfinite(v)) continue;
        values.push_back(v);
        // Seventeen significant digits are enough to identify a double exactly, so a correctly
        // rounding reader must return the same bits. The longest such text, about 24 characters,
        // fits the buffer easily.
        std::snprintf(buffer, sizeof buffer, "%.17g", v);
        if (values.size() > 1) doc += ", ";
        doc += buffer;
    }
    doc += "]}";
    const auto s = read_json_document<rt::OutputSchema>(doc);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->class_order->size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Bits are compared instead of values, because 0.0 and -0.0 are equal as doubles and a
        // lost sign would go unnoticed.
        std::uint64_t a, b;
        std::memcpy(&a, &values[i], 8);
        std::memcpy(&b, &(*s->class_order)[i], 8);
        ASSERT_EQ(a, b) << i;
    }
    // The number starts at column 58 here, so 1e400 ends at 62 and 400 nines end at 457. For
    // 1e99999999999 the exponent starts at 60; nine nines still fit a signed 32-bit integer and
    // the tenth does not, which gives column 69.
    const auto schema = [](const char* number) {
        return std::string(R"({"raw_outputs": [], "final_outputs": [], "class_order": [)") + number + "]}";
    };
    EXPECT_EQ(outcome<rt::OutputSchema>(schema("1e400")), "number out of range at line 1 column 62");
    EXPECT_EQ(outcome<rt::OutputSchema>(schema("-1.7976931348623159e308")), "number out of range at line 1 column 80");
    EXPECT_EQ(outcome<rt::OutputSchema>(schema(std::string(400, '9').c_str())), "number out of range at line 1 column 457");
    // An exponent whose digits overflow 32 bits is refused where the overflow shows.
    EXPECT_EQ(outcome<rt::OutputSchema>(schema("1e99999999999")), "number out of range at line 1 column 69");
    // Huge exponents are not errors when the result is zero: either the value is too small to
    // represent, or its digits are all zero and the exponent cannot matter.
    const auto tiny = read_json_document<rt::OutputSchema>(schema("1e-400, -1e-400, 0e999999999999, 0.0e-99999999999"));
    ASSERT_TRUE(tiny);
    for (double v : *tiny->class_order) EXPECT_EQ(v, 0.0);
    // The loop above cannot see the sign, since -0.0 equals 0.0, so the second value, read from
    // -1e-400, is checked separately.
    EXPECT_TRUE(std::signbit((*tiny->class_order)[1]));
}

TEST(JsonNumberText, ShortestRoundTripLayout) {
    // The pairs fix where the layout changes: 1e15 is written out in full and 1e16 takes an
    // exponent, while 1e-5 is written out and 1e-6 is not. Whole numbers in plain layout keep a
    // trailing .0, which tells them apart from integers.
    const std::pair<double, const char*> cases[] = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {100.0, "100.0"}, {1e15, "1000000000000000.0"},
        {1e16, "1e16"}, {12.34, "12.34"}, {0.1, "0.1"}, {0.001234, "0.001234"}, {1e-5, "0.00001"},
        {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"}, {123456789012345678.0, "1.2345678901234568e17"},
        {1e20, "1e20"}, {1.5, "1.5"}, {1e300, "1e300"}, {18446744073709551616.0, "1.8446744073709552e19"},
        {-2.5e-300, "-2.5e-300"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"},
        {123.456, "123.456"}, {0.000123, "0.000123"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(json_number_text(value), text);
    EXPECT_EQ(json_number_text(NAN), "NaN");
    EXPECT_EQ(json_number_text(-INFINITY), "-inf");
    // The plain variant writes 1e16 out in full, where json_number_text would give an exponent.
    EXPECT_EQ(plain_float_text(1e16), "10000000000000000.0");
    EXPECT_EQ(plain_float_text(2.0), "2.0");
    EXPECT_EQ(plain_float_text(-0.5), "-0.5");
    EXPECT_EQ(plain_float_text(INFINITY), "inf");
}

TEST(JsonDescriptions, StringsAreQuotedWithEscapes) {
    EXPECT_EQ(describe_string("a\"b\\c\t\n\r"), R"(string "a\"b\\c\t\n\r")");
    // The explicit length of 3 is needed because the text begins with a NUL byte; without it the
    // string would be empty.
    EXPECT_EQ(describe_string(std::string("\0\x01\x7f", 3)), R"(string "\0\u{1}\u{7f}")");
    // The letter é is kept as it is, while the no-break space U+00A0, which could not be told from
    // an ordinary space, is shown as an escape.
    EXPECT_EQ(describe_string("caf\xC3\xA9 \xC2\xA0x"), "string \"caf\xC3\xA9 \\u{a0}x\"");
    EXPECT_EQ(describe_string("'/"), "string \"'/\"");
}

// ---- Hostile input ----------------------------------------------------------------

TEST(JsonHostile, DeepNestingIsRefusedWhereItIsReadAndSkippedElsewhere) {
    const std::size_t depth = 100000;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    // At the root: the record's first field refuses the nested array.
    EXPECT_EQ(outcome<rt::Determinism>(deep), "invalid type: sequence, expected a boolean at line 1 column 1");
    // Buffered: the 128th level is refused at its bracket.
    JsonReader reader(deep);
    auto buffered = reader.buffer_value();
    ASSERT_FALSE(buffered);
    EXPECT_EQ(buffered.error().message(), "recursion limit exceeded at line 1 column 128");
    // 127 levels still read.
    const std::string shallow_text = std::string(127, '[') + std::string(127, ']');
    JsonReader shallow(shallow_text);
    EXPECT_TRUE(shallow.buffer_value());
    // The budget must be back at its full 128 after a successful read, so that each closed level
    // returns what it took and sibling values do not use up the depth.
    EXPECT_EQ(shallow.nesting_budget(), 128);
    // Skipped: any depth.
    EXPECT_EQ(outcome<rt::Determinism>(R"({"extra": )" + deep + R"(, "guaranteed": true, "notes": "x"})"), "");
    std::string deep_objects;
    for (std::size_t i = 0; i < depth; ++i) deep_objects += R"({"a":)";
    deep_objects += "1" + std::string(depth, '}');
    EXPECT_EQ(outcome<rt::Determinism>(R"({"guaranteed": true, "extra": )" + deep_objects + R"(, "notes": "x"})"), "");
    // Inside a tagged record the nesting is read, and counts from the root:
    // root {, trees [, the tree {, then "x" holds the 4th level onward.
    const std::string tree_doc = R"({"trees": [{"representation": "node_tree", "x": )" + deep +
                                 R"(}], "steps": [], "determinism": [true, ""]})";
    // Levels one to three are the root, the trees list and the tree object, so the 128th level is
    // the 125th bracket of the nested value. That bracket lies 124 bytes after the zero-based
    // offset found here, which is column first_bracket + 125.
    const std::size_t first_bracket = tree_doc.find("[[");
    EXPECT_EQ(outcome<rt::ModelSection>(tree_doc),
              "recursion limit exceeded at line 1 column " + std::to_string(first_bracket + 125));
}

TEST(JsonHostile, MillionObjectsInAnUnknownKey) {
    std::string doc = R"({"guaranteed": true, "extra": [)";
    for (int i = 0; i < 1000000; ++i) doc += i ? R"(,{"k":[1,"s"]})" : R"({"k":[1,"s"]})";
    doc += R"(], "notes": "x"})";
    const auto d = read_json_document<rt::Determinism>(doc);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->notes, "x");
}

namespace {

// Mixes the accepted forms: objects and positional arrays, tags given by name or by index (kind 2
// selects the third variant), and a tag that follows another field. The text must end at the
// closing brace, because the truncation test expects every shorter prefix to fail.
const char* const kSample = R"({
  "trees": [
    {"representation": "node_tree", "tree_id": 0, "weight": 1.0, "root_node_id": 0,
     "nodes": [
       {"kind": "leaf", "node_id": 0, "leaf": {"prediction_kind": "regression_value", "value": -2.5e-3},
        "stats": {"sample_count": 10, "impurity": null, "class_counts": [1, 2]}},
       ["binary_branch", 1, 7],
       {"node_id": 2, "kind": 2, "ignored": [{"a": "\u00e9\ud83d\ude00"}]}
     ]},
    ["oblivious_levels", 3, -1, 2]
  ],
  "steps": [{"op": "identity", "labels": [1.0]}, ["map_class_index_to_label", [0.0, 1.0]]],
  "unknown": {"x": [1, 2, {"y": null}]},
  "determinism": {"guaranteed": true, "notes": "n\"o\\t"}
})";

}  // namespace

TEST(JsonHostile, SampleDocumentReadsAndEveryTruncationFails) {
    const auto m = read_json_document<rt::ModelSection>(kSample);
    ASSERT_TRUE(m) << m.error().message();
    ASSERT_EQ(m->trees.size(), 2u);
    const auto& tree = std::get<rt::NodeTree>(m->trees[0]);
    ASSERT_EQ(tree.nodes.size(), 3u);
    const auto& leaf = std::get<rt::LeafNode>(tree.nodes[0]);
    EXPECT_EQ(std::get<rt::RegressionValue>(leaf.leaf).value, -2.5e-3);
    EXPECT_EQ(leaf.stats.class_counts, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_FALSE(leaf.stats.impurity);
    EXPECT_EQ(std::get<rt::BinaryNode>(tree.nodes[1]), (rt::BinaryNode{1, 7}));
    EXPECT_EQ(std::get<rt::MultiwayNode>(tree.nodes[2]).node_id, 2u);
    EXPECT_EQ(std::get<rt::ObliviousLevels>(m->trees[1]), (rt::ObliviousLevels{3, -1.0, 2}));
    ASSERT_EQ(m->steps.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<rt::Identity>(m->steps[0]));
    EXPECT_EQ(std::get<rt::MapLabels>(m->steps[1]).labels, (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(m->determinism.notes, "n\"o\\t");

    const std::string full = kSample;
    // Each prefix is a view into the full text, so the bytes after the cut are still in memory. A
    // reader that ignored the view's length would read on and succeed, which this loop would
    // catch.
    for (std::size_t n = 0; n < full.size(); ++n) {
        // Only trailing whitespace may be cut without harm; the sample has none.
        const auto r = read_json_document<rt::ModelSection>(std::string_view(full).substr(0, n));
        EXPECT_FALSE(r) << n;
    }
    // Every single-byte corruption is either read or refused, never a crash.
    for (std::size_t i = 0; i < full.size(); ++i) {
        // The result is not asserted because some replacements leave a valid document, for example
        // when the 0 of tree_id becomes 1 or when the new byte equals the old one. A fresh copy
        // for each try keeps the changes from adding up.
        for (char c : {'\0', '"', '\\', '[', '{', '}', ']', ',', '-', '1', 'e', '\xff'}) {
            std::string changed = full;
            changed[i] = c;
            (void)read_json_document<rt::ModelSection>(changed);
        }
    }
}
