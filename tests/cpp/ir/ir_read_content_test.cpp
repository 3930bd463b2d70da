// The real IR records read from hand-built buffered content on a path shaped like the CBOR
// one (integer and byte-string keys, None for null, plain float text), the instance that the
// compiled artifact's reader uses; and on the JSON path for comparison.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "ir/buffered.hpp"
#include "ir/json_reader.hpp"
#include "ir/records.hpp"

namespace wendlemoor {
namespace {

struct CborShapedPath {
    using Error = std::string;
    static Error make_error(std::string message) { return message; }
    static std::string float_description(double value) { return plain_float_text(value); }
    static constexpr std::string_view unit_description = "unit value";
};

using K = BufferedContent::Kind;
BufferedContent u(std::uint64_t v) { return BufferedContent::make_unsigned(v); }
BufferedContent i(std::int64_t v) { return BufferedContent::make_signed(v); }
BufferedContent f(double v) { return BufferedContent::make_float(v); }
BufferedContent t(std::string v) { return BufferedContent::make_string(std::move(v)); }
BufferedContent b(std::string v) { return BufferedContent::make_byte_buf(std::move(v)); }
BufferedContent none() { return BufferedContent::make_none(); }
BufferedContent seq(std::vector<BufferedContent> v) { return BufferedContent::make_seq(std::move(v)); }
BufferedContent map(std::vector<std::pair<BufferedContent, BufferedContent>> kv) {
    std::vector<BufferedEntry> entries;
    for (auto& [k, v] : kv) entries.push_back(BufferedEntry{std::move(k), std::move(v)});
    return BufferedContent::make_map(std::move(entries));
}

template <class T>
std::string cbor_outcome(BufferedContent value) {
    auto r = read_content_value<CborShapedPath, T>(std::move(value), UnsignedText::Usize);
    return r ? std::string() : r.error();
}

template <class T>
std::string json_outcome(BufferedContent value) {
    auto r = read_content_value<JsonContentPath, T>(std::move(value), UnsignedText::Usize);
    return r ? std::string() : r.error().text;
}

// A regression leaf node in map form with integer, byte-string and text keys.
BufferedContent leaf_node(BufferedContent value) {
    return map({{t("kind"), u(0)},
                {u(0), u(3)},
                {b("depth"), u(1)},
                {t("leaf"), map({{b("prediction_kind"), b("regression_value")}, {u(0), std::move(value)}})},
                {u(3), seq({u(5), none(), none(), none(), f(0.25)})},
                {u(4), t("ignored: beyond the leaf's four fields")}});
}

TEST(IrContentRecords, NodeTreeOnTheCborShapedPath) {
    std::vector<std::pair<BufferedContent, BufferedContent>> tree;
    tree.emplace_back(u(0), u(7));
    tree.emplace_back(t("weight"), i(-3));
    tree.emplace_back(u(2), u(0));
    tree.emplace_back(b("nodes"), seq({leaf_node(f(1.5))}));
    tree.emplace_back(t("levels"), t("a field of the other variant, ignored"));
    auto got = read_tagged_variant_content<CborShapedPath, TreeDefinition>(0, map(std::move(tree)));
    ASSERT_TRUE(got) << got.error();
    const auto& node_tree = std::get<NodeTreeDefinition>(*got);
    EXPECT_EQ(node_tree.tree_id, 7u);
    EXPECT_EQ(node_tree.weight, -3.0);
    ASSERT_EQ(node_tree.nodes.size(), 1u);
    const auto& leaf = std::get<LeafNode>(node_tree.nodes[0]);
    EXPECT_EQ(leaf.node_id, 3u);
    EXPECT_EQ(leaf.depth, 1u);
    EXPECT_EQ(std::get<RegressionValueLeaf>(leaf.leaf).value, 1.5);
    EXPECT_EQ(leaf.stats, (NodeStats{5, std::nullopt, std::nullopt, std::nullopt, 0.25}));
}

// A bin's upper bound is the one f64 whose JSON null reads (as the placeholder the JSON import
// restores); on the CBOR path null stays refused there, as everywhere.
TEST(IrContentRecords, NullUpperBoundReadsOnlyOnTheJsonPath) {
    auto json = read_content_value<JsonContentPath, NumericBinBoundary>(
        seq({u(3), BufferedContent::make_unit()}), UnsignedText::Usize);
    ASSERT_TRUE(json) << json.error().text;
    EXPECT_EQ(json->bin, 3u);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(json->upper_bound), std::bit_cast<std::uint64_t>(JSON_NULL_PLACEHOLDER));
    EXPECT_EQ(json_outcome<NumericBinBoundary>(map({{t("upper_bound"), BufferedContent::make_unit()}, {t("bin"), u(0)}})),
              "");
    EXPECT_EQ(cbor_outcome<NumericBinBoundary>(seq({u(3), none()})), "invalid type: Option value, expected f64");
    EXPECT_EQ(cbor_outcome<NumericBinBoundary>(seq({u(3), BufferedContent::make_unit()})),
              "invalid type: unit value, expected f64");
    // Other required f64 fields keep refusing a JSON null.
    EXPECT_EQ(json_outcome<LeafPayload>(seq({t("regression_value"), BufferedContent::make_unit()})),
              "invalid type: null, expected f64");
}

TEST(IrContentRecords, MessagesDifferByPathOnlyInNullAndFloats) {
    // A null required f64 in a regression leaf.
    EXPECT_EQ(cbor_outcome<NodeTreeNode>(leaf_node(none())), "invalid type: Option value, expected f64");
    EXPECT_EQ(json_outcome<NodeTreeNode>(leaf_node(BufferedContent::make_unit())), "invalid type: null, expected f64");
    // A float where an unsigned value belongs.
    auto binning = [](double index) {
        return map({{t("kind"), t("binary")}, {t("feature_index"), f(index)}});
    };
    EXPECT_EQ(cbor_outcome<FeatureBinning>(binning(1e16)), "invalid type: floating point `10000000000000000.0`, expected usize");
    EXPECT_EQ(json_outcome<FeatureBinning>(binning(1e16)), "invalid type: floating point `1e16`, expected usize");
    // A None tag value and a None stats record.
    EXPECT_EQ(cbor_outcome<LeafPayload>(map({{t("prediction_kind"), none()}})),
              "invalid type: Option value, expected variant identifier");
    EXPECT_EQ(cbor_outcome<IndexedLeaf>(seq({u(0), seq({t("class_index"), u(1), f(2.0)}), none()})),
              "invalid type: Option value, expected struct NodeStats");
}

TEST(IrContentRecords, KeysTagsAndForms) {
    // Integer keys name fields by position; keys at or beyond the count are ignored; other
    // kinds of key are refused.
    auto split = [](std::vector<std::pair<BufferedContent, BufferedContent>> extra) {
        std::vector<std::pair<BufferedContent, BufferedContent>> kv;
        kv.emplace_back(t("split_type"), t("numeric_bin_threshold"));
        for (std::size_t k = 0; k < 6; ++k)
            kv.emplace_back(u(k), k == 1 || k == 2 || k == 5 ? t("x") : k == 4 ? none() : u(1));
        for (auto& e : extra) kv.push_back(std::move(e));
        return map(std::move(kv));
    };
    auto read = read_content_value<CborShapedPath, BinarySplit>(split({{u(6), i(-9)}}), {});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(std::get<NumericThresholdSplit>(*read).threshold_upper_bound, std::nullopt);
    EXPECT_EQ(cbor_outcome<BinarySplit>(split({{i(-1), u(0)}})), "invalid type: integer `-1`, expected field identifier");
    EXPECT_EQ(cbor_outcome<BinarySplit>(split({{BufferedContent::make_bool(true), u(0)}})),
              "invalid type: boolean `true`, expected field identifier");
    EXPECT_EQ(cbor_outcome<BinarySplit>(split({{b("feature_name"), t("y")}})), "duplicate field `feature_name`");
    // Tags given as bytes or positions; bytes that are not UTF-8 are shown with U+FFFD.
    EXPECT_EQ(cbor_outcome<ObliviousSplit>(seq({b("boolean_test"), u(4), t("f4"), u(0), u(1)})), "");
    EXPECT_EQ(cbor_outcome<BinarySplit>(seq({b("boolean_test"), u(4), t("f4"), u(0), u(1)})),
              "invalid type: integer `0`, expected a string");
    EXPECT_EQ(cbor_outcome<LeafPayload>(seq({b("\xff" "a"), f(1.0)})),
              "unknown variant `\xEF\xBF\xBD" "a`, expected `regression_value` or `class_index`");
    EXPECT_EQ(cbor_outcome<NodeTreeNode>(map({{t("kind"), u(3)}})),
              "invalid value: integer `3`, expected variant index 0 <= i < 3");
    EXPECT_EQ(cbor_outcome<NodeTreeNode>(map({{t("kind"), BufferedContent::make_unsigned(1, K::U16)}})),
              "invalid type: integer `1`, expected variant identifier");
    // Text fields take bytes that are UTF-8.
    EXPECT_EQ(cbor_outcome<LeafIndexing>(seq({b("msb_first"), b("\xff")})), "invalid value: byte array, expected a string");
    // The unit variant, the sequence forms' lengths.
    EXPECT_EQ(cbor_outcome<PostprocessingStep>(map({{t("op"), u(0)}, {t("labels"), u(1)}})), "");
    EXPECT_EQ(cbor_outcome<PostprocessingStep>(seq({t("identity"), u(1)})), "invalid length 1, expected 0 elements in sequence");
    EXPECT_EQ(cbor_outcome<NumericBinBoundary>(seq({u(1)})),
              "invalid length 1, expected struct NumericBinBoundary with 2 elements");
    EXPECT_EQ(cbor_outcome<MultiwayBranch>(u(5)), "invalid type: integer `5`, expected struct MultiwayBranch");
    EXPECT_EQ(cbor_outcome<LeafPayload>(seq({t("regression_value")})),
              "invalid length 0, expected struct variant LeafPayload::RegressionValue with 1 element");
    EXPECT_EQ(cbor_outcome<TreeDefinition>(seq({t("oblivious_levels"), u(0), f(1.0)})),
              "invalid length 2, expected struct variant TreeDefinition::ObliviousLevels with 6 elements");
    EXPECT_EQ(cbor_outcome<TreeDefinition>(seq({t("oblivious_levels"), u(0), f(1.0), u(1), seq({}),
                                                seq({t("msb_first"), t("x")}), seq({}), u(0)})),
              "invalid length 7, expected 6 elements in sequence");
}

}  // namespace
}  // namespace wendlemoor
