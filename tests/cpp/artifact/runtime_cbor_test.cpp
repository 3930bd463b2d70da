// The optimized runtime's CBOR form: exact bytes, round trips of every variant with exact
// float bits, the accepted alternative shapes and the refusals with their texts.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>

#include "artifact/runtime_cbor.hpp"
#include "cbor_bytes.hpp"

using namespace wendlemoor;
using namespace wendlemoor::cbor_test;

namespace {

using RNode = OptimizedBinaryRegressorNode;
using BNode = OptimizedBinaryClassifierNode;
using CNode = OptimizedClassifierNode;

// Sample runtimes filled with awkward floats are written, read and written again, and the two byte
// strings are compared, because a NaN is unequal to itself and would defeat a comparison of
// values. Shapes that the writer doesn't produce are built by hand from hex and the variant
// helper, then either matched with a known runtime or checked by their error text. Positions in
// those texts count from the start of the whole input, so a change to a case's leading bytes
// shifts them. The last tests cover declared sizes and the nesting budget.
double bits(std::uint64_t pattern) { return std::bit_cast<double>(pattern); }

// Floats that only survive when every bit is kept.
const double NAN_PAYLOAD = bits(0x7FF8000000000001ULL);
// The quiet bit is clear here. Arithmetic or a conversion to another width may set it, so this
// value survives only if the bits are copied as they are.
const double SIGNALLING_NAN = bits(0x7FF0000000000001ULL);
// Equal to 0.0 in a comparison, so a lost sign shows only in the bits.
const double NEGATIVE_ZERO = -0.0;
// Three times the smallest double, far below the range of a half or single float, so it has to be
// written in full width.
const double SUBNORMAL = std::numeric_limits<double>::denorm_min() * 3;
const double INF = std::numeric_limits<double>::infinity();

Bytes encode(const OptimizedRuntime& runtime) {
    Bytes out;
    CborWriter w(out);
    write_optimized_runtime_cbor(runtime, w);
    return out;
}

// The reader ends with this call, so tests that look at the position or the levels left use one of
// their own.
CborResult<OptimizedRuntime> decode(const Bytes& bytes) {
    CborReader reader(bytes);
    return read_optimized_runtime_cbor(reader);
}

// The error's form inside "Failed to decode compiled artifact: {}.".
std::string decode_error(const Bytes& bytes) {
    // As in the other helpers, success gives a marker text, because a result with a value has no
    // error to read.
    auto result = decode(bytes);
    if (result) return "<read>";
    return result.error().message();
}

RNode rleaf(double v) { return RNode{RNode::Leaf{v}}; }
// The arguments are the feature index, the threshold bin, the jump index and the jump_if_greater
// flag, in the order of the written fields.
RNode rbranch(std::uint64_t f, std::uint16_t t, std::uint64_t j, bool g) { return RNode{OptimizedBranch{f, t, j, g}}; }

// The jumps 2 and 4 point into the list of five, and 65535 is the largest threshold bin. The
// round-trip test picks out leaves 3 and 4 by index, so their order must stay.
OptimizedRuntime binary_regressor() {
    return OptimizedRuntime::BinaryRegressor{
        {rbranch(3, 17, 2, true), rleaf(0.5), rbranch(1, 65535, 4, false), rleaf(NAN_PAYLOAD), rleaf(NEGATIVE_ZERO)}};
}

OptimizedRuntime binary_classifier() {
    return OptimizedRuntime::BinaryClassifier{
        {BNode{OptimizedBranch{0, 0, 2, false}}, BNode{BNode::Leaf{{0.25, 0.75}}}, BNode{BNode::Leaf{{SUBNORMAL, 1.0}}}},
        {0.0, 1.0}};
}

// Covers the three node kinds in one list. The multiway node has four child slots, two of them
// marked absent, and the last leaf holds the signalling NaN that the round-trip test looks for at
// index 3.
OptimizedRuntime standard_classifier() {
    CNode::Multiway multiway{2, {1, MISSING_CHILD, 3, MISSING_CHILD}, 3, {0.5, 0.5}};
    return OptimizedRuntime::StandardClassifier{
        {CNode{multiway}, CNode{CNode::Binary{1, 300, {2, 3}}}, CNode{CNode::Leaf{{1.0, 0.0}}},
         CNode{CNode::Leaf{{SIGNALLING_NAN, -INF}}}},
        0,
        {3.0, 7.5}};
}

// Rows of leaf values have two, two, zero and one entries: the codec takes each row with its own
// length. The feature index is the largest 64-bit number.
OptimizedRuntime oblivious_classifier() {
    return OptimizedRuntime::ObliviousClassifier{
        {0, 18446744073709551615ULL}, {0, 256}, {{0.1, 0.9}, {1.0, 0.0}, {}, {NAN_PAYLOAD}}, {0.0, 1.0}};
}

OptimizedRuntime oblivious_regressor() {
    return OptimizedRuntime::ObliviousRegressor{{7}, {24}, {-1.5, 1e300}};
}

// The five plain tree kinds come first, and the forest and boosted kinds are then built from them.
// Two edge cases follow: a forest without trees and a forest inside a forest. A new variant has to
// be added here to be covered by the round-trip and truncation tests.
std::vector<OptimizedRuntime> every_variant() {
    std::vector<OptimizedRuntime> all = {binary_classifier(), standard_classifier(), oblivious_classifier(),
                                         binary_regressor(), oblivious_regressor()};
    // The two members are different kinds, since a forest stores whole runtime values and not one
    // fixed tree type.
    all.push_back(OptimizedRuntime::ForestClassifier{{binary_classifier(), standard_classifier()}, {0.0, 1.0}});
    all.push_back(OptimizedRuntime::ForestRegressor{{binary_regressor(), oblivious_regressor()}});
    all.push_back(OptimizedRuntime::BoostedBinaryClassifier{
        {binary_regressor(), binary_regressor()}, {0.1, NEGATIVE_ZERO}, SUBNORMAL, {0.0, 1.0}});
    all.push_back(OptimizedRuntime::BoostedRegressor{{oblivious_regressor()}, {1.0}, NAN_PAYLOAD});
    all.push_back(OptimizedRuntime::ForestRegressor{});
    // The inner braces are a forest of their own, so reading this has to call the runtime reader
    // from within itself twice.
    all.push_back(OptimizedRuntime::ForestRegressor{{OptimizedRuntime::ForestRegressor{{binary_regressor()}}}});
    return all;
}

}  // namespace

// ---- Writing -------------------------------------------------------------------------------

TEST(RuntimeCbor, WritesTheDocumentedBytes) {
    // The first case reads as a map of one entry (A1), a 15-letter name (6F), a body map of one
    // entry, the key "nodes", a list of one (81), and a leaf map holding 0.5 as a half float. The
    // second name also has 15 letters, and its empty list is the single byte 80.
    const struct {
        OptimizedRuntime runtime;
        const char* bytes;
    } cases[] = {
        {OptimizedRuntime::BinaryRegressor{{rleaf(0.5)}},
         "A1 6F 42 69 6E 61 72 79 52 65 67 72 65 73 73 6F 72 A1 65 6E 6F 64 65 73 81 A1 64 4C 65 61 66 F9 38 00"},
        {OptimizedRuntime::ForestRegressor{}, "A1 6F 46 6F 72 65 73 74 52 65 67 72 65 73 73 6F 72 A1 65 74 72 65 65 73 80"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(encode(c.runtime)), hex(h(c.bytes)));

    Bytes node;
    CborWriter w(node);
    // A node can be written without a runtime around it. Its variant name is the key of a
    // one-entry map, as for the runtime itself.
    write_binary_regressor_node_cbor(rbranch(3, 17, 5, true), w);
    EXPECT_EQ(hex(node), hex(variant("Branch", h("A4") + t("feature_index") + h("03") + t("threshold_bin") + h("11") +
                                                     t("jump_index") + h("05") + t("jump_if_greater") + h("F5"))));

    Bytes multi;
    CborWriter wm(multi);
    // The mark for an absent child gets no special form. It is the largest 64-bit number and is
    // written as a plain integer in nine bytes.
    write_classifier_node_cbor(CNode{CNode::Multiway{1, {0, 1, 2, MISSING_CHILD}, 3, {}}}, wm);
    EXPECT_EQ(hex(multi), hex(variant("Multiway", h("A4") + t("feature_index") + h("01") + t("child_lookup") +
                                                      h("84 00 01 02 1B FF FF FF FF FF FF FF FF") +
                                                      t("max_bin_index") + h("03") +
                                                      t("fallback_probabilities") + h("80"))));
    Bytes binary;
    CborWriter wb(binary);
    // The fixed pair of children is written as an ordinary list with a length of two.
    write_classifier_node_cbor(CNode{CNode::Binary{0, 2, {1, 2}}}, wb);
    EXPECT_EQ(hex(binary), hex(variant("Binary", h("A3") + t("feature_index") + h("00") + t("threshold_bin") + h("02") +
                                                     t("children") + h("82 01 02"))));
    // 0.1 keeps all 64 bits.
    EXPECT_EQ(hex(encode(OptimizedRuntime::BoostedRegressor{{}, {}, 0.1})),
              hex(variant("BoostedRegressor", h("A3") + t("trees") + h("80") + t("tree_weights") + h("80") +
                                                  t("base_score") + h("FB 3F B9 99 99 99 99 99 9A"))));
}

TEST(RuntimeCbor, EveryVariantRoundTripsBitForBit) {
    for (const OptimizedRuntime& runtime : every_variant()) {
        const Bytes bytes = encode(runtime);
        // Kept outside the decode helper so that the position and the remaining levels can be
        // checked after the read.
        CborReader reader(bytes);
        auto read = read_optimized_runtime_cbor(reader);
        ASSERT_TRUE(read) << read.error().message();
        // The reader stops exactly at the end: nothing is left over, and no bytes beyond the value
        // are needed.
        EXPECT_EQ(reader.position(), bytes.size());
        // The budget is back at its start even after nested forests, so reading a value leaves no
        // level taken.
        EXPECT_EQ(reader.levels_left(), CBOR_NESTING_LEVELS);
        // The writer keeps every float's bits, so equal bytes mean equal bits (NaN included).
        EXPECT_EQ(hex(encode(*read)), hex(bytes));
        EXPECT_EQ(read->value.index(), runtime.value.index());
    }
    auto read = decode(encode(binary_regressor()));
    ASSERT_TRUE(read);
    // This refers into the read result, which has to stay alive for the checks below.
    const auto& nodes = read->get_if<OptimizedRuntime::BinaryRegressor>()->nodes;
    // Bits are compared because the payload NaN is unequal to itself, and the zero below would
    // equal a positive one.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<RNode::Leaf>(nodes[3].value).value), 0x7FF8000000000001ULL);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<RNode::Leaf>(nodes[4].value).value), 0x8000000000000000ULL);
    EXPECT_EQ(std::get<OptimizedBranch>(nodes[0].value), (OptimizedBranch{3, 17, 2, true}));
    auto standard = decode(encode(standard_classifier()));
    ASSERT_TRUE(standard);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(
                  std::get<CNode::Leaf>(standard->get_if<OptimizedRuntime::StandardClassifier>()->nodes[3].value)
                      .probabilities[0]),
              0x7FF0000000000001ULL);
}

// Lengths are declared ahead of their contents, so no shorter prefix is a complete value. Every
// cut, including the empty input, must be reported as the end of the input and not as some other
// fault that the cut happens to cause.
TEST(RuntimeCbor, EveryTruncationFailsWithEndOfInput) {
    for (const OptimizedRuntime& runtime : every_variant()) {
        const Bytes bytes = encode(runtime);
        for (std::size_t length = 0; length < bytes.size(); ++length) {
            const Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
            ASSERT_EQ(decode_error(prefix), END_OF_INPUT) << length;
        }
    }
}

TEST(RuntimeCbor, BytesAfterTheValueAreLeftUnread) {
    const Bytes bytes = encode(binary_regressor());
    // The two extra bytes would be stray breaks if they were read, so success shows that they were
    // not looked at. Dealing with what follows is left to the caller.
    const Bytes followed = bytes + h("FF FF");
    CborReader reader(followed);
    ASSERT_TRUE(read_optimized_runtime_cbor(reader));
    EXPECT_EQ(reader.position(), bytes.size());
}

// ---- Accepted shapes -----------------------------------------------------------------------

TEST(RuntimeCbor, AlternativeShapesReadAsTheWritersForm) {
    // Every accepted shape below must come out as this one value, which has a plain 0.5 and can be
    // compared directly.
    const OptimizedRuntime one_leaf = OptimizedRuntime::BinaryRegressor{{rleaf(0.5)}};
    const Bytes leaf = variant("Leaf", h("F9 38 00"));
    // In the positional cases the outer 81 is the record with its fields in order and the inner 81
    // is the nodes list. Unknown entries are passed over whole, whatever they nest, and "extra"
    // may appear twice because the duplicate rule covers known fields. The key of 4096 bytes is
    // the longest one taken: the refusals below have the same case with one byte more.
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"bare name then body", t("BinaryRegressor") + h("A1") + t("nodes") + h("81") + leaf},
        {"name as bytes", h("A1") + b("BinaryRegressor") + h("A1") + t("nodes") + h("81") + leaf},
        {"tags ahead of value and name", h("C6 A1 D8 20") + t("BinaryRegressor") + h("A1") + t("nodes") + h("81") + leaf},
        {"indefinite body map", variant("BinaryRegressor", h("BF") + t("nodes") + h("81") + leaf + h("FF"))},
        {"indefinite nodes array", variant("BinaryRegressor", h("A1") + t("nodes") + h("9F") + leaf + h("FF"))},
        {"byte-string key behind a tag", variant("BinaryRegressor", h("A1 D8 2A") + b("nodes") + h("81") + leaf)},
        {"unknown entries skipped",
         variant("BinaryRegressor", h("A3") + t("extra") + h("A1 61 6B 9F 01 82 F6 F7 FF") + t("nodes") + h("81") +
                                        leaf + t("extra") + h("C2 43 01 02 03"))},
        {"positional body", variant("BinaryRegressor", h("81 81") + leaf)},
        {"indefinite positional body", variant("BinaryRegressor", h("9F 81") + leaf + h("FF"))},
        {"leaf as single float", variant("BinaryRegressor", h("A1") + t("nodes") + h("81") + variant("Leaf", h("FA 3F 00 00 00")))},
        {"leaf behind a tag", variant("BinaryRegressor", h("A1") + t("nodes") + h("81") + variant("Leaf", h("D8 64 F9 38 00")))},
        {"4096-byte unknown key", variant("BinaryRegressor", h("A2") + t(std::string(4096, 'k')) + h("00") + t("nodes") +
                                                                  h("81") + leaf)},
    };
    for (const auto& c : cases) {
        auto read = decode(c.bytes);
        ASSERT_TRUE(read) << c.what << ": " << read.error().message();
        EXPECT_EQ(*read, one_leaf) << c.what;
    }
}

TEST(RuntimeCbor, ValueRulesAcceptTheirAlternativeEncodings) {
    // class_labels from a byte string, nodes from an empty byte string, tags ahead of values,
    // bignums for unsigned numbers, the absent-child mark unchanged.
    auto read = decode(variant("BinaryClassifier", h("A2") + t("class_labels") + h("42 00 01") + t("nodes") + h("40")));
    ASSERT_TRUE(read) << read.error().message();
    // Each byte of the string 00 01 became one number, giving the labels 0.0 and 1.0. The labels
    // also come before the nodes, so the order of keys doesn't matter.
    EXPECT_EQ(*read, (OptimizedRuntime{OptimizedRuntime::BinaryClassifier{{}, {0.0, 1.0}}}));

    // The first FF is the content of the second one-byte chunk and the last FF is the break. That
    // gives the two numbers 0 and 255.
    auto leaf = decode(variant("BinaryClassifier", h("A2") + t("nodes") + h("81") + variant("Leaf", h("5F 41 00 41 FF FF")) +
                                                       t("class_labels") + h("80")));
    ASSERT_TRUE(leaf) << leaf.error().message();
    EXPECT_EQ(std::get<BNode::Leaf>(leaf->get_if<OptimizedRuntime::BinaryClassifier>()->nodes[0].value).probabilities,
              (std::vector<double>{0.0, 255.0}));

    // The feature index is a bignum of nine bytes behind another tag. Its first byte is zero, so
    // eight significant bytes remain and the value still fits in 64 bits.
    auto standard = decode(variant(
        "StandardClassifier",
        h("A3") + t("root") + h("C2 43 00 00 05") + t("class_labels") + h("80") + t("nodes") + h("82") +
            variant("Multiway", h("A4") + t("feature_index") + h("D9 D9 F7 C2 49 00 FF FF FF FF FF FF FF FF") +
                                    t("child_lookup") + h("42 01 02") + t("max_bin_index") + h("1B FF FF FF FF FF FF FF FF") +
                                    t("fallback_probabilities") + h("80")) +
            variant("Binary", h("A3") + t("children") + h("43 07 08 09") + t("feature_index") + h("00") +
                                  t("threshold_bin") + h("19 FF FF"))));
    ASSERT_TRUE(standard) << standard.error().message();
    const auto& sc = *standard->get_if<OptimizedRuntime::StandardClassifier>();
    EXPECT_EQ(sc.root, 5u);
    const auto& multiway = std::get<CNode::Multiway>(sc.nodes[0].value);
    EXPECT_EQ(multiway.feature_index, 18446744073709551615ULL);
    EXPECT_EQ(multiway.child_lookup, (std::vector<std::uint64_t>{1, 2}));
    // For the codec this is just the largest 64-bit number, so the mark is also accepted in a
    // field that isn't a child.
    EXPECT_EQ(multiway.max_bin_index, MISSING_CHILD);
    // A byte string gives a pair its first two bytes.
    EXPECT_EQ(std::get<CNode::Binary>(sc.nodes[1].value), (CNode::Binary{0, 65535, {7, 8}}));

    // In the threshold list, 19 FF FF is the number 65535, 00 is zero and the last FF is the
    // break. The rows of leaf values may differ in form: the first is a byte string and the second
    // an open-ended list.
    auto oblivious = decode(variant("ObliviousClassifier", h("A4") + t("feature_indices") + h("42 03 04") +
                                                               t("threshold_bins") + h("9F 19 FF FF 00 FF") +
                                                               t("leaf_values") + h("82 41 02 9F FA 3F 80 00 00 FF") +
                                                               t("class_labels") + h("40")));
    ASSERT_TRUE(oblivious) << oblivious.error().message();
    const auto& oc = *oblivious->get_if<OptimizedRuntime::ObliviousClassifier>();
    EXPECT_EQ(oc.feature_indices, (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(oc.threshold_bins, (std::vector<std::uint16_t>{65535, 0}));
    EXPECT_EQ(oc.leaf_values, (std::vector<std::vector<double>>{{2.0}, {1.0}}));
}

TEST(RuntimeCbor, PositionalBodiesReadByPosition) {
    // {"Branch": [3, 17, 5, true]}
    const Bytes keyed = h("A1 66 42 72 61 6E 63 68 84 03 11 05 F5");
    CborReader reader(keyed);
    auto node = read_binary_regressor_node_cbor(reader);
    ASSERT_TRUE(node) << node.error().message();
    // The numbers are assigned in field order: 03, 11 hex, 05 and F5 become feature index 3,
    // threshold bin 17, jump index 5 and a true flag.
    EXPECT_EQ(*node, rbranch(3, 17, 5, true));

    // The extra 00 at the end lets the position check tell a stop right behind the break from a
    // run to the end of the input.
    const Bytes indefinite = h("A1 66 42 72 61 6E 63 68 9F 03 11 05 F5 FF 00");
    CborReader second(indefinite);
    ASSERT_TRUE(read_binary_regressor_node_cbor(second));
    EXPECT_EQ(second.position(), indefinite.size() - 1);  // the break is consumed

    // A keyed forest of positional members, and a positional classifier of keyed nodes.
    auto forest = decode(variant("ForestRegressor", h("A1") + t("trees") + h("81") +
                                                        variant("BinaryRegressor", h("81 81") + variant("Leaf", f(2.0)))));
    ASSERT_TRUE(forest) << forest.error().message();
    EXPECT_EQ(*forest, (OptimizedRuntime{OptimizedRuntime::ForestRegressor{{OptimizedRuntime::BinaryRegressor{{rleaf(2.0)}}}}}));
    // The outer 83 holds the three fields by position: a list with one node, root 0 and an empty
    // label list. The node inside is keyed, so the two forms may be mixed from level to level.
    auto standard = decode(variant("StandardClassifier",
                                   h("83 81") +
                                       variant("Binary", h("A3") + t("feature_index") + h("01") + t("threshold_bin") +
                                               h("02") + t("children") + h("82 03 04")) +
                                       h("00 80")));
    ASSERT_TRUE(standard) << standard.error().message();
    EXPECT_EQ(*standard, (OptimizedRuntime{OptimizedRuntime::StandardClassifier{{CNode{CNode::Binary{1, 2, {3, 4}}}}, 0, {}}}));
}

// ---- Refusals ------------------------------------------------------------------------------

TEST(RuntimeCbor, RefusedShapesAndValues) {
    // Body errors name what was expected in this form, with both the type and the variant.
    const std::string BR = "struct variant OptimizedRuntime::BinaryRegressor";
    const Bytes leaf = variant("Leaf", h("F9 38 00"));
    // The outer map head and the name take 1 + 16 bytes, so a body starts at offset 17. That is
    // why a malformed first head there gives Syntax(17), and a bad value behind the one-letter key
    // "x" gives Syntax(20).
    auto br = [](const Bytes& body) { return variant("BinaryRegressor", body); };
    // The flag comes last, at offset 92 when the two values before it take one byte each. A tag
    // ahead of it moves the reported position to 93, since the error points at the value and not
    // at the tag.
    auto branch_node = [](const Bytes& value_of_feature_index, const Bytes& threshold, const Bytes& flag) {
        return variant("BinaryRegressor", h("A1") + t("nodes") + h("81") +
                                              variant("Branch", h("A4") + t("feature_index") + value_of_feature_index +
                                                                    t("threshold_bin") + threshold + t("jump_index") +
                                                                    h("00") + t("jump_if_greater") + flag));
    };
    // Values are checked as they are read, while missing fields are looked for at the end of the
    // map. Many cases can therefore leave out the later fields and still get the error of the one
    // bad value. When several fields are missing, the first in field order is named, whatever
    // order the map had.
    const struct {
        const char* what;
        Bytes bytes;
        std::string error;
    } cases[] = {
        // The enum value itself.
        {"indefinite one-entry map", h("BF") + t("BinaryRegressor") + h("A1") + t("nodes") + h("80 FF"),
         semantic("invalid type: map, expected enum")},
        {"two-entry map", h("A2") + t("BinaryRegressor") + h("A0") + t("x") + h("00"),
         semantic("invalid type: map, expected enum")},
        {"empty map", h("A0"), semantic("invalid type: map, expected enum")},
        {"byte string", b("BinaryRegressor"), semantic("invalid type: bytes, expected enum")},
        {"integer", h("01"), semantic("invalid type: integer `1`, expected enum")},
        {"array", h("80"), semantic("invalid type: sequence, expected enum")},
        {"numeric variant index", h("A1 03 A0"), semantic("invalid type: integer `3`, expected str or bytes")},
        {"indefinite name", h("A1 7F 61 42 FF A0"), semantic("invalid type: string, expected str or bytes")},
        {"name longer than the scratch", t(std::string(4097, 'B')) + h("A0"),
         semantic("invalid type: string, expected str or bytes")},
        {"case differs", variant("binaryregressor", h("A0")),
         semantic("unknown variant `binaryregressor`, expected one of `BinaryClassifier`, `StandardClassifier`, "
                  "`ObliviousClassifier`, `BinaryRegressor`, `ObliviousRegressor`, `ForestClassifier`, "
                  "`ForestRegressor`, `BoostedBinaryClassifier`, `BoostedRegressor`")},
        {"unknown regressor node", br(h("A1") + t("nodes") + h("81") + variant("Node", h("00"))),
         semantic("unknown variant `Node`, expected `Leaf` or `Branch`")},
        {"unknown classifier node",
         variant("StandardClassifier", h("A1") + t("nodes") + h("81") + variant("Node", h("00"))),
         semantic("unknown variant `Node`, expected one of `Leaf`, `Binary`, `Multiway`")},
        {"invalid UTF-8 in a byte-string name", h("A1 43 4E FF 65 A0"),
         semantic("unknown variant `N\xEF\xBF\xBD" "e`, expected one of `BinaryClassifier`, `StandardClassifier`, "
                  "`ObliviousClassifier`, `BinaryRegressor`, `ObliviousRegressor`, `ForestClassifier`, "
                  "`ForestRegressor`, `BoostedBinaryClassifier`, `BoostedRegressor`")},
        {"invalid UTF-8 in a text name", h("A1 63 4E FF 65 A0"), "Syntax(1)"},
        // The body's item.
        {"body null", br(h("F6")), semantic("invalid type: Option value, expected " + BR)},
        {"body undefined", br(h("F7")), semantic("invalid type: Option value, expected " + BR)},
        {"body integer", br(h("05")), semantic("invalid type: integer `5`, expected " + BR)},
        {"body negative", br(h("24")), semantic("invalid type: integer `-5`, expected " + BR)},
        {"body below i64", br(h("3B 80 00 00 00 00 00 00 00")),
         semantic("invalid type: integer `-9223372036854775809` as i128, expected " + BR)},
        {"body float", br(h("FB 43 41 C3 79 37 E0 80 00")),
         semantic("invalid type: floating point `10000000000000000.0`, expected " + BR)},
        {"body half", br(h("F9 C0 00")), semantic("invalid type: floating point `-2.0`, expected " + BR)},
        {"body bool", br(h("F5")), semantic("invalid type: boolean `true`, expected " + BR)},
        {"body text", br(t("x")), semantic("invalid type: string \"x\", expected " + BR)},
        {"body text with escapes", br(t("a\"b\\c\n")), semantic("invalid type: string \"a\\\"b\\\\c\\n\", expected " + BR)},
        {"body behind a tag", br(h("D9 D9 F7 A1") + t("nodes") + h("80")), semantic("invalid type: enum, expected " + BR)},
        {"body bignum", br(h("C2 41 05")), semantic("invalid type: integer `5` as u128, expected " + BR)},
        {"body negative bignum", br(h("C3 49 01 00 00 00 00 00 00 00 00")),
         semantic("invalid type: integer `-18446744073709551617` as i128, expected " + BR)},
        {"body huge negative bignum", br(h("C3 50 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")),
         semantic("integer too large")},
        {"body simple", br(h("F0")), semantic("invalid type: simple, expected known simple value")},
        {"body break", br(h("FF")), semantic("invalid type: break, expected non-break")},
        {"body empty bytes", br(h("40")), semantic("invalid type: byte array, expected " + BR)},
        {"body bytes in chunks", br(h("5F 41 00 42 01 02 FF")), semantic("invalid type: byte array, expected " + BR)},
        {"branch body bytes", br(h("A1") + t("nodes") + h("81 A1 66 42 72 61 6E 63 68 40")),
         semantic("invalid type: byte array, expected struct variant OptimizedBinaryRegressorNode::Branch")},
        {"body bytes cut short", br(h("45 00 01")), END_OF_INPUT},
        {"body bytes chunk of text", br(h("5F 41 00 61 61 FF")), "Syntax(20)"},
        // Keyed records.
        {"missing field", br(h("A0")), semantic("missing field `nodes`")},
        {"duplicate field", br(h("A2") + t("nodes") + h("80") + t("nodes") + h("80")), semantic("duplicate field `nodes`")},
        {"first missing in order", variant("StandardClassifier", h("A1") + t("nodes") + h("80")),
         semantic("missing field `root`")},
        {"integer key", br(h("A1 00 80")), semantic("invalid type: integer `0`, expected str or bytes")},
        {"4097-byte text key", br(h("A1") + t(std::string(4097, 'k')) + h("00")),
         semantic("invalid type: string, expected str or bytes")},
        {"4097-byte bytes key", br(h("A1") + b(std::string(4097, 'k')) + h("00")),
         semantic("invalid type: bytes, expected str or bytes")},
        {"break as key in a definite map", br(h("A1 FF")), semantic("invalid type: break, expected str or bytes")},
        {"invalid UTF-8 key", br(h("A1 62 C3 28 80")), "Syntax(18)"},
        {"unknown key with a break", br(h("A1") + t("x") + h("FF")), semantic("invalid type: break, expected non-break")},
        {"unknown key with simple 16", br(h("A1") + t("x") + h("F0")),
         semantic("invalid type: simple, expected known simple value")},
        {"unknown key with a huge negative bignum", br(h("A1") + t("x") + h("C3 50 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")),
         semantic("integer too large")},
        {"unknown key with invalid text", br(h("A1") + t("x") + h("61 FF")), "Syntax(20)"},
        {"malformed head", br(h("FC")), "Syntax(17)"},
        {"indefinite integer", br(h("A1") + t("x") + h("1F")), "Syntax(20)"},
        // Value rules.
        {"threshold 65536", branch_node(h("00"), h("1A 00 01 00 00"), h("F5")),
         semantic("invalid value: integer `65536`, expected u16")},
        {"negative feature index", branch_node(h("20"), h("00"), h("F5")), semantic("unexpected negative integer")},
        {"negative bignum feature index", branch_node(h("C3 41 00"), h("00"), h("F5")), semantic("unexpected negative integer")},
        {"nine-byte bignum", branch_node(h("C2 49 01 00 00 00 00 00 00 00 00"), h("00"), h("F5")), semantic("integer too large")},
        {"seventeen significant bytes", branch_node(h("C2 51 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"), h("00"), h("F5")),
         semantic("bigint too large")},
        {"bignum over text", branch_node(h("C2 61 61"), h("00"), h("F5")), semantic("invalid type: string, expected bytes")},
        {"float feature index", branch_node(h("F9 3C 00"), h("00"), h("F5")),
         semantic("invalid type: floating point `1.0`, expected integer")},
        {"text threshold", branch_node(h("00"), t("a"), h("F5")), semantic("invalid type: string, expected integer")},
        {"flag as 1", branch_node(h("00"), h("00"), h("01")), "Semantic(Some(92), \"expected bool\")"},
        {"flag as tagged null", branch_node(h("00"), h("00"), h("C1 F6")), "Semantic(Some(93), \"expected bool\")"},
        {"leaf as integer", br(h("A1") + t("nodes") + h("81") + variant("Leaf", h("01"))),
         semantic("invalid type: integer `1`, expected float")},
        {"leaf as text", br(h("A1") + t("nodes") + h("81") + variant("Leaf", t("a"))),
         semantic("invalid type: string, expected float")},
        {"base score as integer", variant("BoostedRegressor", h("A3") + t("trees") + h("80") + t("tree_weights") + h("80") +
                                                                  t("base_score") + h("00")),
         semantic("invalid type: integer `0`, expected float")},
        {"classifier leaf as map", variant("BinaryClassifier", h("A1") + t("nodes") + h("81") + variant("Leaf", h("A0"))),
         semantic("invalid type: map, expected array")},
        {"label as integer", variant("BinaryClassifier", h("A1") + t("class_labels") + h("81 01")),
         semantic("invalid type: integer `1`, expected float")},
        {"trees as bytes", variant("ForestRegressor", h("A1") + t("trees") + h("41 05")),
         semantic("invalid type: integer `5`, expected enum OptimizedRuntime")},
        {"nodes as bytes", br(h("A1") + t("nodes") + h("41 07")),
         semantic("invalid type: integer `7`, expected enum OptimizedBinaryRegressorNode")},
        {"leaf values as bytes", variant("ObliviousClassifier", h("A1") + t("leaf_values") + h("41 07")),
         semantic("invalid type: integer `7`, expected a sequence")},
        {"nodes as integer", br(h("A1") + t("nodes") + h("03")), semantic("invalid type: integer `3`, expected array")},
        {"children of one", variant("StandardClassifier", h("A1") + t("nodes") + h("81") +
                                                             variant("Binary", h("A1") + t("children") + h("81 03"))),
         semantic("invalid length 1, expected an array of length 2")},
        {"children of none", variant("StandardClassifier", h("A1") + t("nodes") + h("81") +
                                                              variant("Binary", h("A1") + t("children") + h("9F FF"))),
         semantic("invalid length 0, expected an array of length 2")},
        {"children from one byte", variant("StandardClassifier", h("A1") + t("nodes") + h("81") +
                                                                    variant("Binary", h("A1") + t("children") + h("41 03"))),
         semantic("invalid length 1, expected an array of length 2")},
        // Positional bodies.
        {"empty positional", br(h("80")),
         semantic("invalid length 0, expected struct variant OptimizedRuntime::BinaryRegressor with 1 element")},
        {"empty indefinite positional", variant("ForestRegressor", h("9F FF")),
         semantic("invalid length 0, expected struct variant OptimizedRuntime::ForestRegressor with 1 element")},
        {"short positional", variant("BoostedRegressor", h("82 80 80")),
         semantic("invalid length 2, expected struct variant OptimizedRuntime::BoostedRegressor with 3 elements")},
        {"short indefinite positional", variant("BoostedRegressor", h("9F 80 80 FF")),
         semantic("invalid length 2, expected struct variant OptimizedRuntime::BoostedRegressor with 3 elements")},
        {"swapped positional", variant("StandardClassifier", h("83 81") +
                                                                variant("Multiway", h("84 00 03 80 80")) + h("00 80")),
         semantic("invalid type: integer `3`, expected array")},
        {"positional element out of range", h("A1") + t("BinaryRegressor") + h("81 81 A1 66 42 72 61 6E 63 68 84 00 1A 00 01 00 00 00 F5"),
         semantic("invalid value: integer `65536`, expected u16")},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), c.error) << c.what;
}

TEST(RuntimeCbor, RemaindersOfArraysAreRefused) {
    // Builds a complete classifier around the children under test, so the accepted cases can be
    // read to the end and are not stopped by a missing field.
    auto pair = [](const Bytes& children) {
        return variant("StandardClassifier", h("A3") + t("nodes") + h("81") +
                                                 variant("Binary", h("A3") + t("feature_index") + h("00") +
                                                                       t("threshold_bin") + h("00") + t("children") + children) +
                                                 t("root") + h("00") + t("class_labels") + h("80"));
    };
    auto in_regressor = [](const Bytes& node) { return variant("BinaryRegressor", h("A1") + t("nodes") + h("81") + node); };
    // Surplus elements are read through so that the message can give the true length. The map A1
    // 61 61 80 counts as one element, which makes four in that case. A malformed surplus element
    // is reported itself: the list head is at offset 17 and the empty nodes list at 18, so FC
    // gives Syntax(19). Here a list must have exactly the right length, unlike the byte string
    // accepted above for a pair.
    const struct {
        const char* what;
        Bytes bytes;
        std::string error;  // empty: read
    } cases[] = {
        {"pair of two", pair(h("82 03 04")), ""},
        {"indefinite pair of two", pair(h("9F 03 04 FF")), ""},
        {"pair of three", pair(h("83 03 04 05")), semantic("invalid length 3, expected an array of length 2")},
        {"indefinite pair of four", pair(h("9F 03 04 05 A1 61 61 80 FF")),
         semantic("invalid length 4, expected an array of length 2")},
        {"indefinite pair without its break", pair(h("9F 03 04")), END_OF_INPUT},
        {"positional branch of five", in_regressor(h("A1 66 42 72 61 6E 63 68 85 03 11 05 F5 00")),
         semantic("invalid length 5, expected 4 elements in sequence")},
        {"indefinite positional branch of six", in_regressor(h("A1 66 42 72 61 6E 63 68 9F 03 11 05 F5 00 80 FF")),
         semantic("invalid length 6, expected 4 elements in sequence")},
        {"positional regressor of two", variant("BinaryRegressor", h("82 80 80")),
         semantic("invalid length 2, expected 1 element in sequence")},
        {"surplus element malformed", variant("BinaryRegressor", h("9F 80 FC FF")), "Syntax(19)"},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            CborReader reader(c.bytes);
            auto read = read_optimized_runtime_cbor(reader);
            ASSERT_TRUE(read) << c.what << ": " << read.error().message();
            // For the open-ended pair this also shows that its break was consumed, since otherwise
            // the fields after it could not be read.
            EXPECT_EQ(reader.position(), c.bytes.size()) << c.what;
            EXPECT_EQ(std::get<CNode::Binary>(read->get_if<OptimizedRuntime::StandardClassifier>()->nodes[0].value).children,
                      (std::array<std::uint64_t, 2>{3, 4}));
        } else {
            EXPECT_EQ(decode_error(c.bytes), c.error) << c.what;
        }
    }
}

TEST(RuntimeCbor, DeclaredSizesAreNotTrusted) {
    // Tiny inputs that declare 2^60 elements or bytes fail at the end of the input.
    const Bytes huge = h("1B 10 00 00 00 00 00 00 00");
    // A count is just a claim until the elements arrive. A reader that reserved memory for 2^60
    // entries up front would fail on the allocation and not with the error expected here. In
    // "nodes" the integer head 1B is swapped for the list head 9B with the same eight count bytes.
    // The key declares 4096 bytes, which is still within the limit for keys, so it also fails at
    // the end of the input.
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"nodes", variant("BinaryRegressor", h("A1") + t("nodes") + h("9B") + Bytes(huge.begin() + 1, huge.end()))},
        {"labels", variant("BinaryClassifier", h("A1") + t("class_labels") + h("9B 10 00 00 00 00 00 00 00 F9 00 00"))},
        {"bytes as list", variant("BinaryClassifier", h("A1") + t("class_labels") + h("5B 10 00 00 00 00 00 00 00 01"))},
        {"text body", variant("BinaryRegressor", h("7B 10 00 00 00 00 00 00 00 61"))},
        {"map entries", variant("BinaryRegressor", h("BB 10 00 00 00 00 00 00 00") + t("x") + h("00"))},
        {"positional", variant("BinaryRegressor", h("9B 10 00 00 00 00 00 00 00"))},
        {"unknown value", variant("BinaryRegressor", h("A1") + t("x") + h("9B 10 00 00 00 00 00 00 00 00"))},
        {"bignum", variant("BinaryRegressor", h("A1") + t("x") + h("C2 5B 10 00 00 00 00 00 00 00 00"))},
        {"key", variant("BinaryRegressor", h("A1 79 10 00"))},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_error(c.bytes), END_OF_INPUT) << c.what;

    const Bytes small(10, 0);
    CborReader reader(small);
    // With ten bytes left and at least one byte per element, no more than ten elements can follow.
    // At three bytes each, below, it is 10 / 3 = 3. A smaller declared count is taken as it is.
    EXPECT_EQ(cbor_reserve_count(reader, 1ULL << 60, 1, 8), 10u);
    EXPECT_EQ(cbor_reserve_count(reader, 1ULL << 60, 3, 8), 3u);
    EXPECT_EQ(cbor_reserve_count(reader, 2, 1, 8), 2u);
    const Bytes big(4u << 20, 0);
    CborReader big_reader(big);
    // With 4 MiB left the input no longer sets the limit. The reserved memory does: 131072
    // elements of 8 bytes and 524288 of 2 bytes both come to 1 MiB.
    EXPECT_EQ(cbor_reserve_count(big_reader, 1ULL << 60, 1, 8), 131072u);
    EXPECT_EQ(cbor_reserve_count(big_reader, 1ULL << 60, 1, 2), 524288u);
}

TEST(RuntimeCbor, NestingBudgetCountsEveryLevel) {
    // The runtime value, its body and then unknown-value arrays: 256 levels are read, 257 are not.
    auto with_depth = [](std::size_t arrays) {
        // The round parentheses matter: they make a run of that many 81 bytes, while braces would
        // make a list of two bytes. Each 81 is a list holding the next one, and the 00 sits in the
        // innermost.
        return variant("BinaryRegressor", h("A2") + t("x") + Bytes(arrays, 0x81) + h("00") + t("nodes") + h("80"));
    };
    // Two levels for the runtime value and its body plus 254 lists use up the 256 exactly.
    EXPECT_TRUE(decode(with_depth(254)));
    EXPECT_EQ(decode_error(with_depth(255)), "RecursionLimitExceeded");

    // A forest of binary regressors takes 8 levels down to a branch body.
    const Bytes forest = encode(OptimizedRuntime::ForestRegressor{{OptimizedRuntime::BinaryRegressor{{rbranch(0, 0, 0, false)}}}});
    // The eight levels are the forest value, its body and its list, the same three for the
    // regressor, then the branch value and the branch body.
    EXPECT_TRUE(decode(forest));
    // Deep hostile inputs fail with the nesting error, never by exhausting the stack.
    const struct {
        const char* what;
        Bytes bytes;
    } deep[] = {
        {"forests", [] {
             Bytes out;
             const Bytes level = variant("ForestRegressor", h("A1") + t("trees") + h("81"));
             // Inserting in place keeps this linear. The plus operator copies its left side, which
             // would copy the growing input 100000 times.
             for (int i = 0; i < 100000; ++i) out.insert(out.end(), level.begin(), level.end());
             return out;
         }()},
        {"arrays in an unknown value", variant("BinaryRegressor", h("A1") + t("x") + Bytes(200000, 0x81))},
        {"maps in an unknown value", variant("BinaryRegressor", h("A1") + t("x") + [] {
             Bytes out;
             for (int i = 0; i < 100000; ++i) {
                 // A1 00 opens a map whose single entry has the key 0, and the next pair of bytes
                 // is that entry's value, so each round goes one map deeper.
                 out.push_back(0xA1);
                 out.push_back(0x00);
             }
             return out;
         }())},
        {"tags in an unknown value", variant("BinaryRegressor", h("A1") + t("x") + Bytes(200000, 0xC6))},
    };
    // These inputs also stop before their values are complete, so the expected text shows that the
    // budget runs out long before the input does. Within an unknown value a tag does take a level,
    // as the last case checks.
    for (const auto& c : deep) EXPECT_EQ(decode_error(c.bytes), "RecursionLimitExceeded") << c.what;
    // Tags ahead of a value are passed over in a loop and take no level.
    EXPECT_TRUE(decode(variant("BinaryRegressor", h("A1") + t("nodes") + Bytes(100000, 0xC6) + h("80"))));
}

TEST(RuntimeCbor, PositionalBodyAtTheLimitFailsLikeAKeyedOne) {
    // Nest forests until the body of the innermost member has no level left.
    auto nested = [](std::size_t forests, const Bytes& innermost_body) {
        // Each forest adds three levels: the enum value, its body and the list of trees. The maps
        // and lists have definite lengths, so nothing has to be closed after the innermost member.
        Bytes out;
        for (std::size_t i = 0; i < forests; ++i) out = out + variant("ForestRegressor", h("A1") + t("trees") + h("81"));
        return out + variant("BinaryRegressor", innermost_body);
    };
    // 85 forests take 255 levels, the innermost enum value the 256th: its body has none left.
    EXPECT_EQ(decode_error(nested(85, h("A1") + t("nodes") + h("80"))), "RecursionLimitExceeded");
    // The list form of a body needs a level just as the map form does, so both fail with the same
    // error when none is left.
    EXPECT_EQ(decode_error(nested(85, h("81 80"))), "RecursionLimitExceeded");
    // A byte string is refused for its type and takes no level, so the type error is reported even
    // with the budget used up.
    EXPECT_EQ(decode_error(nested(85, h("40"))),
              semantic("invalid type: byte array, expected struct variant OptimizedRuntime::BinaryRegressor"));
    // With 84 forests, 252 levels are taken. The regressor value, its positional body and the
    // empty nodes list bring it to 255, which still fits.
    EXPECT_TRUE(decode(nested(84, h("81 80"))));
}
