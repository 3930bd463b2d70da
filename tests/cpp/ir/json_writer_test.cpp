// The JSON text of IR records: number and string text, compact and pretty layout.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "ir/json_writer.hpp"
#include "ir/records.hpp"
#include "support/float_text.hpp"

namespace wendlemoor {
namespace {

// The writer appends to the string it is given, so starting from an empty one leaves just the
// number's text to compare.
std::string f64_text(double value) {
    std::string out;
    append_json_f64(out, value);
    return out;
}

// R is deduced from the argument, so the caller's static type decides what is written. A bare
// IdentityStep gives an object without a tag, while the same step wrapped in PostprocessingStep
// gains its "op" key. That is why the tests below wrap most alternatives in their variant type.
template <class R>
std::string compact(const R& record) {
    std::string out;
    write_json(out, record, JsonLayout::Compact);
    return out;
}

template <class R>
std::string pretty(const R& record) {
    std::string out;
    write_json(out, record, JsonLayout::Pretty);
    return out;
}

// The rows pin both sides of each switch between plain and exponent form. 1e15 is still written
// out and 1e16 is not; 1e-5 is written out and 1e-6 is not. Whole values in plain form keep a
// trailing ".0", negative zero keeps its sign, and NaN and the infinities become null because JSON
// has no number for them. 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal
// itself rounds to the even neighbour ending in 2.
TEST(JsonNumberText, FloatLayoutTable) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {-1.0, "-1.0"},
        {100.0, "100.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345.6, "123456789012345.6"},
        {1234567890123456.0, "1234567890123456.0"},
        {12.34, "12.34"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {0.1 + 0.2, "0.30000000000000004"},
        {0.001234, "0.001234"},
        {1e-5, "0.00001"},
        {-1.25e-5, "-0.0000125"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {123456789012345678.0, "1.2345678901234568e17"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {9007199254740993.0, "9007199254740992.0"},
        {2.5, "2.5"},
        {1.0 / 3.0, "0.3333333333333333"},
        {std::nan(""), "null"},
        {-std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    // The left side is a std::string, so this compares characters and not pointers. The expected
    // text also labels a failing row.
    for (const Case& c : cases) EXPECT_EQ(f64_text(c.value), c.text) << c.text;
}

// Every finite double's text reads back to the same bits, has at most 17 significant digits
// and follows the layout (a point or an exponent, never a plus sign).
TEST(JsonNumberText, RandomDoublesReadBackBitForBit) {
    // The fixed seed makes the engine yield the same 64-bit sequence on each run, so a failure can
    // be reproduced. The standard leaves the distribution's algorithm open, so the odd-numbered
    // values may differ between standard libraries.
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> ordinary(-1e6, 1e6);
    for (int i = 0; i < 200000; ++i) {
        double value;
        // Even turns reinterpret 64 random bits as a double, which spreads the samples over the
        // whole exponent range, both signs included. Odd turns draw from plus or minus one
        // million, a span those random bits seldom reach, where the plain layout is the usual one.
        if (i % 2 == 0) {
            value = std::bit_cast<double>(rng());
            // Bit patterns whose exponent bits are all ones are NaN or infinity, one in 2048 on
            // average, so about 49 of the 100000 raw draws. They are written as null and could not
            // be read back.
            if (!std::isfinite(value)) continue;
        } else {
            value = ordinary(rng);
        }
        const std::string text = f64_text(value);
        // Comparing bits is stricter than ==, which would accept 0.0 for -0.0. The check relies on
        // strtod rounding correctly and on a C locale whose decimal sign is a point.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<std::uint64_t>(value))
            << text;
        ASSERT_TRUE(text.find('.') != std::string::npos || text.find('e') != std::string::npos) << text;
        ASSERT_EQ(text.find('+'), std::string::npos) << text;
        const ShortestDecimal d = shortest_decimal(value);
        ASSERT_LE(d.count, 17);
        // A trailing zero in a longer digit run would mean the run is not the shortest, since the
        // position of the point already carries the scale. A single digit is exempt, so a lone '0'
        // passes.
        ASSERT_TRUE(d.count == 1 || d.digits[d.count - 1] != '0') << text;
    }
}

// Message text shares the digits but not the JSON layout: no exponent and no added ".0". So 1e16
// is spelled out in full here, where the JSON text is "1e16", and negative zero is "-0" instead of
// "-0.0".
TEST(JsonNumberText, ShortestDigitsServeMessagesToo) {
    EXPECT_EQ(float_text(1e16), "10000000000000000");
    EXPECT_EQ(float_text(-0.0), "-0");
    EXPECT_EQ(float_text(1.5e-7), "0.00000015");
    const ShortestDecimal d = shortest_decimal(-1234.5);
    EXPECT_TRUE(d.negative);
    // The length is passed explicitly, so the check does not depend on a terminator after the
    // digits. The sign is held apart in the negative flag, not among the digits.
    EXPECT_EQ(std::string(d.digits, d.count), "12345");
    // The point is counted from the left of the digits: "12345" with point 4 reads as 1234.5, or
    // 0.12345 times 10^4.
    EXPECT_EQ(d.point, 4);
}

TEST(JsonNumberText, UnsignedIntegers) {
    // Only the first element names the pair type; the nested braces after it take no part in
    // deduction and convert to that type. The last value is 2^64 - 1, which would change if the
    // writer passed through a signed integer or a double.
    for (auto [value, text] : {std::pair<std::uint64_t, const char*>{0, "0"},
                               {7, "7"},
                               {18446744073709551615ULL, "18446744073709551615"}}) {
        std::string out;
        append_json_u64(out, value);
        EXPECT_EQ(out, text);
    }
}

TEST(JsonStringText, Escapes) {
    struct Case {
        // This is a std::string because one row starts with a zero byte. Its length of 3 is given
        // explicitly, since building it from the pointer alone would stop at that byte and test an
        // empty string.
        std::string text;
        const char* json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"", "\"\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f/\xc3\xa9", "\"\x7f/\xc3\xa9\""},
        {"x\ny", "\"x\\ny\""},
    };
    for (const Case& c : cases) {
        std::string out;
        append_json_string(out, c.text);
        EXPECT_EQ(out, c.json);
    }
}

// The feature name is derived from the index, so feature 2 is called "f2". Passing nullopt as the
// bound gives a split that has no upper bound at all, which is a different record from one whose
// bound is infinite.
NumericThresholdSplit numeric_split(std::uint64_t feature, std::uint16_t bin, std::optional<double> bound) {
    return NumericThresholdSplit{feature, "f" + std::to_string(feature), "<=", bin, bound, "uint16"};
}

// Exact text is compared, so the order of the keys and the tag standing first are part of what is
// checked. Reordering a record's described fields would break these rows.
TEST(JsonRecordText, TreeRecordsCompact) {
    const BinaryBranchNode branch{0, 0, numeric_split(2, 3, 4.5), BinaryChildren{1, 2},
                                  NodeStats{100, 0.5, 0.25, std::vector<std::uint64_t>{50, 50}, std::nullopt}};
    // Adjacent raw strings are joined at compile time, so the line breaks between the pieces add
    // nothing to the expected text. The variance is nullopt and its key is therefore missing from
    // the stats.
    EXPECT_EQ(compact(NodeTreeNode(branch)),
              R"({"kind":"binary_branch","node_id":0,"depth":0,"split":{"split_type":"numeric_bin_threshold",)"
              R"("feature_index":2,"feature_name":"f2","operator":"<=","threshold_bin":3,"threshold_upper_bound":4.5,)"
              R"("comparison_dtype":"uint16"},"children":{"left":1,"right":2},"stats":{"sample_count":100,)"
              R"("impurity":0.5,"gain":0.25,"class_counts":[50,50]}})");

    // Absent and null are different results. In NodeStats a nullopt drops the key, a NaN keeps it
    // as null and an empty list keeps it as []. A split's threshold_upper_bound is never dropped:
    // nullopt and infinity both give null, so the text cannot tell them apart. The two oblivious
    // splits end in the same 0, 1, but the numeric one stores bit_when_true first and the boolean
    // one bit_when_false first.
    struct Case {
        // The text is produced while the table is being built, which lets rows made from many
        // record types share one struct.
        std::string text;
        const char* expected;
    } cases[] = {
        {compact(NodeStats{7}), R"({"sample_count":7})"},
        {compact(NodeStats{7, std::nan("")}), R"({"sample_count":7,"impurity":null})"},
        {compact(NodeStats{7, std::nullopt, std::nullopt, std::vector<std::uint64_t>{}}),
         R"({"sample_count":7,"class_counts":[]})"},
        {compact(NodeStats{7, std::nullopt, std::nullopt, std::nullopt, 0.5}), R"({"sample_count":7,"variance":0.5})"},
        {compact(BinarySplit(numeric_split(0, 1, std::nullopt))),
         R"({"split_type":"numeric_bin_threshold","feature_index":0,"feature_name":"f0","operator":"<=",)"
         R"("threshold_bin":1,"threshold_upper_bound":null,"comparison_dtype":"uint16"})"},
        {compact(BinarySplit(numeric_split(0, 1, std::numeric_limits<double>::infinity()))),
         R"({"split_type":"numeric_bin_threshold","feature_index":0,"feature_name":"f0","operator":"<=",)"
         R"("threshold_bin":1,"threshold_upper_bound":null,"comparison_dtype":"uint16"})"},
        {compact(BinarySplit(BooleanTestSplit{4, "f4", "left", "right"})),
         R"({"split_type":"boolean_test","feature_index":4,"feature_name":"f4","false_child_semantics":"left",)"
         R"("true_child_semantics":"right"})"},
        {compact(ObliviousSplit(ObliviousNumericThresholdSplit{1, "f1", "<=", 2, 3.0, "uint16", 0, 1})),
         R"({"split_type":"numeric_bin_threshold","feature_index":1,"feature_name":"f1","operator":"<=",)"
         R"("threshold_bin":2,"threshold_upper_bound":3.0,"comparison_dtype":"uint16","bit_when_true":0,)"
         R"("bit_when_false":1})"},
        {compact(ObliviousSplit(ObliviousBooleanTestSplit{1, "f1", 0, 1})),
         R"({"split_type":"boolean_test","feature_index":1,"feature_name":"f1","bit_when_false":0,"bit_when_true":1})"},
        {compact(PostprocessingStep(IdentityStep{})), R"({"op":"identity"})"},
        {compact(PostprocessingStep(MapClassIndexToLabelStep{})), R"({"op":"map_class_index_to_label","labels":[]})"},
        {compact(PostprocessingStep(MapClassIndexToLabelStep{{0.0, 1.0}})),
         R"({"op":"map_class_index_to_label","labels":[0.0,1.0]})"},
        {compact(LeafPayload(ClassIndexLeaf{1, 7.0})), R"({"prediction_kind":"class_index","class_index":1,"class_value":7.0})"},
        {compact(TreeDefinition(NodeTreeDefinition{})),
         R"({"representation":"node_tree","tree_id":0,"weight":1.0,"root_node_id":0,"nodes":[]})"},
        {compact(NodeTreeNode(MultiwayBranchNode{3, 1, MultiwaySplit{"binned_value_multiway", 0, "f0", "uint16"}, {},
                                                 ClassIndexLeaf{0, 3.0}, NodeStats{1}})),
         R"({"kind":"multiway_branch","node_id":3,"depth":1,"split":{"split_type":"binned_value_multiway",)"
         R"("feature_index":0,"feature_name":"f0","comparison_dtype":"uint16"},"branches":[],)"
         R"("unmatched_leaf":{"prediction_kind":"class_index","class_index":0,"class_value":3.0},)"
         R"("stats":{"sample_count":1}})"},
        {compact(FeatureBinning(NumericFeatureBinning{0, {{0, 1.5}, {3, 2.0}}})),
         R"({"kind":"numeric","feature_index":0,"boundaries":[{"bin":0,"upper_bound":1.5},{"bin":3,"upper_bound":2.0}]})"},
        {compact(FeatureBinning(BinaryFeatureBinning{2})), R"({"kind":"binary","feature_index":2})"},
        {compact(Aggregation{"sum_tree_outputs", {0.1}, false, std::nan("")}),
         R"({"kind":"sum_tree_outputs","tree_weights":[0.1],"normalize_by_weight_sum":false,"base_score":null})"},
        {compact(Aggregation{"average", {}, true, std::nullopt}),
         R"({"kind":"average","tree_weights":[],"normalize_by_weight_sum":true})"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

// Pretty text indents by two spaces per level, puts one space after the colon, and ends without a
// newline.
TEST(JsonRecordText, PrettyLayout) {
    EXPECT_EQ(pretty(PostprocessingStep(IdentityStep{})), "{\n  \"op\": \"identity\"\n}");
    EXPECT_EQ(pretty(PostprocessingStep(MapClassIndexToLabelStep{{0.0, 1.0}})),
              "{\n  \"op\": \"map_class_index_to_label\",\n  \"labels\": [\n    0.0,\n    1.0\n  ]\n}");
    // Empty lists stay on the line of their key.
    EXPECT_EQ(pretty(OutputField{"value", "regression_value", {}, "float64"}),
              "{\n  \"name\": \"value\",\n  \"kind\": \"regression_value\",\n  \"shape\": [],\n"
              "  \"dtype\": \"float64\"\n}");
    // A list of records: each element opens on its own indented line.
    EXPECT_EQ(pretty(NumericBinning{"rank_bin_128", {BinaryFeatureBinning{0}}}),
              "{\n  \"kind\": \"rank_bin_128\",\n  \"features\": [\n    {\n      \"kind\": \"binary\",\n"
              "      \"feature_index\": 0\n    }\n  ]\n}");
    // A list can be written on its own, without a record around it, and an empty one has no inner
    // line break.
    EXPECT_EQ(pretty(std::vector<double>{}), "[]");
    // The step is passed without its variant, so there is no tag to write and the object stays
    // empty on one line, unlike the first check of this test.
    EXPECT_EQ(pretty(IdentityStep{}), "{}");
}

// Both layouts write the same tokens: removing the pretty layout's whitespace outside strings
// gives the compact text.
TEST(JsonRecordText, PrettyDiffersOnlyInLayout) {
    // The note holds spaces and a line break on purpose: whitespace inside a string must survive,
    // so a filter that dropped every space would fail here.
    const InferenceOptions options{"float64", "leq_left_gt_right", "not_supported",
                                   BoolEncoding{{"0", "false"}, {"1", "true"}},
                                   TieBreaking{"lowest_class_index", "first_max_index"},
                                   Determinism{true, "a note with spaces\nand a line break"}};
    const std::string p = pretty(options);
    std::string stripped;
    // True from an opening quote until its matching closing quote; only while it is false may
    // whitespace be dropped.
    bool in_string = false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (in_string) {
            stripped.push_back(c);
            // The character after a backslash is copied at once and not examined, so an escaped
            // quote does not end the string. The note's line break arrives as a backslash and an
            // n, and both are kept.
            if (c == '\\') stripped.push_back(p[++i]);
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
            stripped.push_back(c);
        } else if (c != ' ' && c != '\n') {
            // Only spaces and newlines are filtered out. Other whitespace between tokens, such as
            // a tab, would stay and make the comparison fail.
            stripped.push_back(c);
        }
    }
    EXPECT_EQ(stripped, compact(options));
}

}  // namespace
}  // namespace wendlemoor
