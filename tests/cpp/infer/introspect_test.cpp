// Tree queries: answers taken from one tree definition equal the whole document's, every
// error in its order and text, structure and prediction statistics on small hand-made trees,
// and the JSON text and value forms of the records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "infer/introspect.hpp"
#include "infer/runtime/executor.hpp"
#include "ir/build.hpp"
#include "ir/introspection_json.hpp"
#include "ir/json_value.hpp"
#include "ir/json_writer.hpp"
#include "runtime_fixtures.hpp"
#include "support/panic.hpp"

namespace wendlemoor {
namespace {

namespace fx = runtime_fixtures;

// The name is handed to SCOPED_TRACE, so a failed check inside the shared loop says which model it
// came from. It points at a string literal and owns nothing.
struct NamedModel {
    const char* name;
    TrainedModel model;
};

// Every model kind: each tree shape, classifier and regressor, forest and boosted ensembles.
std::vector<NamedModel> every_kind() {
    // The forest mixes a binary, a multiway and an oblivious member, and the boosted model mixes
    // node trees with an oblivious one. The choice between the two tree forms therefore has to be
    // made for each tree, not once for each model.
    return {
        {"regression tree", fx::regressor_tree(1)},
        {"oblivious regression tree", fx::oblivious_regressor(2)},
        {"cart classifier", fx::classifier_tree(3, 3, false)},
        {"multiway classifier", fx::classifier_tree(4, 3, true)},
        {"oblivious classifier", fx::oblivious_classifier(5, 2)},
        {"forest", fx::forest({fx::classifier_tree(6, 2, false), fx::classifier_tree(7, 2, true),
                               fx::oblivious_classifier(8, 2)},
                              true)},
        {"boosted", fx::boosted({fx::regressor_tree(9, 4), fx::oblivious_regressor(10, 3), fx::regressor_tree(11, 2)},
                                0.25, true)},
    };
}

// Overload resolution on the record type picks the writer. Comparing texts also checks key order
// and number formatting, which comparing two records would not show.
template <class T>
std::string compact(const T& record) {
    std::string out;
    write_json(out, record, JsonLayout::Compact);
    return out;
}

// An oblivious tree stores no nodes and yields 0. The caller uses the result as a node index,
// where 0 is as good as any because the representation error is expected there.
std::uint64_t node_count(const TreeDefinition& tree) {
    if (const auto* nodes = std::get_if<NodeTreeDefinition>(&tree)) return nodes->nodes.size();
    return 0;
}

// The document built in full is the reference. Each tree is then asked for three ways: through the
// trained model, through the functions that take a finished definition, and through the optimized
// model. All of them must agree.
TEST(TreeQueries, EveryAnswerIsTheWholeDocumentsRecordByteForByte) {
    for (const NamedModel& m : every_kind()) {
        SCOPED_TRACE(m.name);
        const ModelPackageIr ir = build_model_package_ir(m.model);
        const auto& trees = ir.model.trees;
        ASSERT_EQ(model_tree_count(m.model), trees.size());
        // Both this result and the single tree below are checked with ASSERT because they are
        // dereferenced afterwards; EXPECT would carry on into an empty result.
        const auto core = build_optimized_model(m.model, 1);
        ASSERT_TRUE(core.has_value());
        EXPECT_EQ(optimized_model_tree_count(*core), trees.size());

        for (std::uint64_t t = 0; t < trees.size(); ++t) {
            const TreeDefinition& whole = trees[t];
            const auto one = tree_definition_at(m.model, t);
            ASSERT_TRUE(one.has_value());
            EXPECT_EQ(compact(*one), compact(whole));

            const auto structure = model_tree_structure(m.model, t);
            ASSERT_TRUE(structure.has_value());
            EXPECT_EQ(structure, tree_structure_of(whole));
            EXPECT_EQ(structure, optimized_model_tree_structure(*core, t));
            const auto stats = model_tree_prediction_stats(m.model, t);
            EXPECT_EQ(compact(*stats), compact(tree_prediction_stats_of(whole)));
            EXPECT_EQ(stats, optimized_model_tree_prediction_stats(*core, t));

            if (const auto* nodes = std::get_if<NodeTreeDefinition>(&whole)) {
                // Here k is a position in the stored node list, counting branches and leaves
                // alike. The leaf query further down counts leaves only.
                for (std::uint64_t k = 0; k < nodes->nodes.size(); ++k) {
                    const auto node = model_tree_node(m.model, t, k);
                    ASSERT_TRUE(node.has_value());
                    std::string text;
                    write_node_tree_node_json(text, *node);
                    EXPECT_EQ(text, compact(nodes->nodes[k]));
                    EXPECT_EQ(node, optimized_model_tree_node(*core, t, k));
                }
                // Does two jobs: inside the loop it is the ordinal of the next leaf, and after the
                // loop it is the number of leaves.
                std::uint64_t leaves = 0;
                for (const NodeTreeNode& node : nodes->nodes) {
                    const auto* leaf = std::get_if<LeafNode>(&node);
                    if (leaf == nullptr) continue;
                    // The post-increment passes the ordinal before counting this leaf, so the
                    // first leaf found is asked for as 0 however many branches precede it.
                    const auto answer = model_tree_leaf(m.model, t, leaves++);
                    ASSERT_TRUE(answer.has_value());
                    // The answer carries the leaf's node id, not the ordinal it was asked by.
                    EXPECT_EQ(*answer, (IndexedLeaf{leaf->node_id, leaf->leaf, leaf->stats}));
                }
                // The count is also the first index past the end, so the error repeats it: once as
                // the index asked for, once as the bound.
                EXPECT_EQ(model_tree_leaf(m.model, t, leaves).error(),
                          IntrospectionError(IntrospectionError::LeafIndexOutOfBounds{leaves, leaves}));
                // Level 0 would be the most harmless index, yet the query must fail on the
                // representation alone.
                EXPECT_EQ(model_tree_level(m.model, t, 0).error(),
                          IntrospectionError(IntrospectionError::LevelQueryOnNodeTree{}));
            } else {
                // Relies on the definition having just these two forms; std::get throws if it
                // holds anything else.
                const auto& oblivious = std::get<ObliviousTreeDefinition>(whole);
                for (std::uint64_t j = 0; j < oblivious.levels.size(); ++j) {
                    // A new string for each level, because the writer appends to what it is given.
                    std::string text;
                    write_oblivious_level_json(text, *model_tree_level(m.model, t, j));
                    EXPECT_EQ(text, compact(oblivious.levels[j]));
                    EXPECT_EQ(model_tree_level(m.model, t, j), optimized_model_tree_level(*core, t, j));
                }
                for (std::uint64_t k = 0; k < oblivious.leaves.size(); ++k) {
                    std::string text;
                    write_indexed_leaf_json(text, *model_tree_leaf(m.model, t, k));
                    EXPECT_EQ(text, compact(oblivious.leaves[k]));
                    EXPECT_EQ(model_tree_leaf(m.model, t, k), optimized_model_tree_leaf(*core, t, k));
                }
                EXPECT_EQ(model_tree_level(m.model, t, oblivious.levels.size()).error(),
                          IntrospectionError(IntrospectionError::LevelIndexOutOfBounds{oblivious.levels.size(),
                                                                                       oblivious.levels.size()}));
                EXPECT_EQ(model_tree_node(m.model, t, 0).error(),
                          IntrospectionError(IntrospectionError::NodeQueryOnObliviousTree{}));
            }
            // One check serves both forms. For a node tree the index is the first one past the
            // end. For an oblivious tree it is 0, and the text must name the representation
            // instead of a bound.
            EXPECT_EQ(model_tree_node(m.model, t, node_count(whole)).error().message(),
                      std::holds_alternative<NodeTreeDefinition>(whole)
                          ? "Node index " + std::to_string(node_count(whole)) + " is out of bounds for tree with " +
                                std::to_string(node_count(whole)) + " nodes."
                          : "This tree uses oblivious-level representation; inspect levels or leaves instead.");
        }
        // The tree index is checked first, by every query.
        const std::uint64_t n = trees.size();
        // Trees run from 0 to n - 1, so n is the smallest bad index, and it is reported together
        // with the count n.
        const IntrospectionError bad_tree = IntrospectionError::TreeIndexOutOfBounds{n, n};
        EXPECT_EQ(tree_definition_at(m.model, n).error(), bad_tree);
        EXPECT_EQ(model_tree_structure(m.model, n).error(), bad_tree);
        // The second index, 1073741824, is far too large as well. Getting the tree error back
        // shows that the inner index was not judged first.
        EXPECT_EQ(model_tree_node(m.model, n, 1u << 30).error(), bad_tree);
        EXPECT_EQ(model_tree_level(m.model, n, 1u << 30).error(), bad_tree);
        EXPECT_EQ(model_tree_leaf(m.model, n, 1u << 30).error(), bad_tree);
        EXPECT_EQ(model_tree_prediction_stats(m.model, n).error(), bad_tree);
        EXPECT_EQ(optimized_model_tree_node(*core, n, 0).error(), bad_tree);
    }
}

// A query builds only the tree it answers for: a forest whose second member cannot be put into
// the IR (an ensemble inside an ensemble) still answers for its first tree and for its count,
// while the whole document stops at that member.
TEST(TreeQueries, BuildOnlyTheTreeAsked) {
    // A forest used as a member of another forest: the trained model can hold this, but it has no
    // tree definition.
    const TrainedModel inner = fx::forest({fx::regressor_tree(1)}, false);
    const TrainedModel model = fx::forest({fx::regressor_tree(2), inner}, false);
    EXPECT_THROW(build_model_package_ir(model), Panic);
    // The count includes the member that cannot be converted, so it has to come from the member
    // list without building anything.
    EXPECT_EQ(model_tree_count(model), 2u);
    EXPECT_TRUE(model_tree_structure(model, 0).has_value());
    EXPECT_TRUE(model_tree_node(model, 0, 0).has_value());
    EXPECT_TRUE(model_tree_prediction_stats(model, 0).has_value());
    // The bad member fails only when it is asked for, and by a Panic instead of an error value,
    // since its index is in range. The cast discards the result explicitly.
    EXPECT_THROW(static_cast<void>(model_tree_structure(model, 1)), Panic);
}

// Messages are compared character by character, so a change in wording or punctuation fails here
// even when the error kind stays the same.
TEST(TreeQueries, ErrorTexts) {
    const TrainedModel single = fx::regressor_tree(1);
    // The plural stays for a count of 1.
    EXPECT_EQ(model_tree_structure(single, 1).error().message(),
              "Tree index 1 is out of bounds for model with 1 trees.");
    EXPECT_EQ(model_tree_level(single, 0, 0).error().message(),
              "This tree uses node-tree representation; inspect nodes instead.");
    const TrainedModel oblivious = fx::oblivious_regressor(2, 3);
    // Three levels are numbered 0 to 2, so 3 is the first bad one. They also give 2 * 2 * 2 = 8
    // leaves, which is the bound in the next check.
    EXPECT_EQ(model_tree_level(oblivious, 0, 3).error().message(),
              "Level index 3 is out of bounds for tree with 3 levels.");
    EXPECT_EQ(model_tree_leaf(oblivious, 0, 8).error().message(),
              "Leaf index 8 is out of bounds for tree with 8 leaves.");
    // The representation before the index.
    EXPECT_EQ(model_tree_node(oblivious, 0, 999).error().message(),
              "This tree uses oblivious-level representation; inspect levels or leaves instead.");
}

// ---------------------------------------------------------------------------------------------
// Hand-made definitions

NodeStats stats(std::uint64_t n) { return NodeStats{n, std::nullopt, std::nullopt, std::nullopt, std::nullopt}; }

// Depth is stored as given and not derived from the parent, so each test must pass depths that fit
// the shape it builds.
LeafNode leaf(std::uint64_t id, std::uint64_t depth, double value) {
    return LeafNode{id, depth, RegressionValueLeaf{value}, stats(1)};
}

// The children are given by id and may point anywhere, even to a missing node or back to the root.
// The structure tests use this to build broken trees.
BinaryBranchNode branch(std::uint64_t id, std::uint64_t depth, std::uint64_t left, std::uint64_t right) {
    return BinaryBranchNode{id, depth, BooleanTestSplit{0, "f0", "left", "right"}, BinaryChildren{left, right},
                            stats(2)};
}

// The callers list nodes so that each id equals its position in the vector. Keep to that when
// adding trees, because the expected errors speak of node indexes.
TreeDefinition node_tree(std::uint64_t root, std::vector<NodeTreeNode> nodes) {
    return NodeTreeDefinition{0, 1.0, root, std::move(nodes)};
}

// Builds only what the prediction statistics need: leaves in the order of the values, with no
// levels and depth 0. The number of leaves need not be a power of two, and an empty list gives a
// tree without leaves.
TreeDefinition leaves_with_values(const std::vector<double>& values) {
    ObliviousTreeDefinition tree{0, 1.0, 0, {}, LeafIndexing{"msb_first", ""}, {}};
    for (std::size_t i = 0; i < values.size(); ++i) {
        tree.leaves.push_back(IndexedLeaf{i, RegressionValueLeaf{values[i]}, stats(1)});
    }
    return tree;
}

TEST(TreeStructureOf, NodeTrees) {
    // One leaf at depth 0.
    EXPECT_EQ(tree_structure_of(node_tree(0, {leaf(0, 0, 1.0)})),
              (TreeStructure{"node_tree", 1, 0, 1, 0, 0, 0, 0.0}));
    // A multiway root with two leaves: its unmatched leaf counts as a third, at depth 1.
    const MultiwayBranchNode root{2, 0, MultiwaySplit{"binned_value_multiway", 1, "f1", "uint16"},
                                  {MultiwayBranch{0, 0}, MultiwayBranch{3, 1}}, RegressionValueLeaf{5.0}, stats(3)};
    // Three nodes are stored, but the count is 4 because the unmatched leaf is added to it. The
    // one internal node is the root, and the average path is (1 + 1 + 1) / 3 = 1.0.
    EXPECT_EQ(tree_structure_of(node_tree(2, {leaf(0, 1, 1.0), leaf(1, 1, 2.0), root})),
              (TreeStructure{"node_tree", 4, 1, 3, 1, 1, 1, 1.0}));
    // Leaves at depths 1, 2 and 2.
    EXPECT_EQ(tree_structure_of(node_tree(4, {leaf(0, 2, 0), leaf(1, 2, 0), branch(2, 1, 0, 1), leaf(3, 1, 0),
                                             branch(4, 0, 2, 3)})),
              (TreeStructure{"node_tree", 5, 2, 3, 2, 1, 2, 5.0 / 3.0}));
    // A child id that no node has.
    EXPECT_EQ(tree_structure_of(node_tree(1, {leaf(0, 1, 0), branch(1, 0, 0, 7)})).error(),
              IntrospectionError(IntrospectionError::NodeIndexOutOfBounds{7, 2}));
    // A child reference back to the root ends the walk instead of looping.
    EXPECT_EQ(tree_structure_of(node_tree(1, {leaf(0, 1, 0), branch(1, 0, 0, 1)})),
              (TreeStructure{"node_tree", 2, 1, 1, 1, 1, 1, 1.0}));
}

TEST(TreeStructureOf, ObliviousTrees) {
    ObliviousTreeDefinition tree = std::get<ObliviousTreeDefinition>(leaves_with_values(std::vector<double>(8, 0.0)));
    // The helper leaves depth at 0, so it is set to match the 8 leaves. The level list stays
    // empty, so the expected depth cannot come from its size.
    tree.depth = 3;
    // A full tree of depth 3 has 8 leaves and 1 + 2 + 4 = 7 internal nodes, 15 in total. Every
    // path has length 3, so shortest, longest and average agree.
    EXPECT_EQ(tree_structure_of(tree), (TreeStructure{"oblivious_levels", 15, 7, 8, 3, 3, 3, 3.0}));
}

TEST(TreeLeafOf, NodeTreeLeavesAreNamedByNodeId) {
    // Leaves at positions 2, 3 and 5.
    const TreeDefinition tree = node_tree(4, {branch(0, 1, 2, 3), branch(1, 0, 0, 5), leaf(2, 2, 1.0),
                                              leaf(3, 2, 2.0), branch(4, 0, 1, 1), leaf(5, 1, 3.0)});
    // Ordinal 1 means the second leaf in storage order, the node with id 3. Position 1 holds a
    // branch, so a lookup by position would go wrong here.
    const auto second = tree_leaf_of(tree, 1);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->leaf_index, 3u);
    EXPECT_EQ(second->leaf, LeafPayload(RegressionValueLeaf{2.0}));
    // The bound is the 3 leaves, not the 6 nodes.
    EXPECT_EQ(tree_leaf_of(tree, 3).error(), IntrospectionError(IntrospectionError::LeafIndexOutOfBounds{3, 3}));
}

TEST(TreePredictionStatsOf, Values) {
    const TreePredictionStats s = tree_prediction_stats_of(leaves_with_values({2.0, 10.0, 2.0}));
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.unique_count, 2u);
    EXPECT_EQ(s.min, 2.0);
    EXPECT_EQ(s.max, 10.0);
    // The additions follow leaf order, 14 / 3 or about 4.667. EXPECT_EQ on doubles is exact, so
    // summing in another order could differ in the last bit.
    const double mean = (2.0 + 10.0 + 2.0) / 3.0;
    EXPECT_EQ(s.mean, mean);
    // The squares add up to about 42.667. Dividing by 3, not by 2, gives the population deviation,
    // about 3.771.
    const double squares = (2.0 - mean) * (2.0 - mean) + (10.0 - mean) * (10.0 - mean) + (2.0 - mean) * (2.0 - mean);
    EXPECT_EQ(s.std_dev, std::sqrt(squares / 3.0));
    // Bins in byte order of the value texts.
    EXPECT_EQ(s.histogram, (std::vector<PredictionHistogramBin>{{10.0, 1}, {2.0, 2}}));

    const TreePredictionStats order = tree_prediction_stats_of(leaves_with_values({0.0, -2.0, -1.0, 0.5}));
    // '-' sorts before the digits, so "-1" and "-2" lead, and "0" precedes "0.5" as its prefix.
    // The minimum must therefore be found by value: it is -2.0, while the first bin is -1.0.
    EXPECT_EQ(order.histogram, (std::vector<PredictionHistogramBin>{{-1.0, 1}, {-2.0, 1}, {0.0, 1}, {0.5, 1}}));
    EXPECT_EQ(order.min, -2.0);

    const TreePredictionStats zeros = tree_prediction_stats_of(leaves_with_values({-0.0, -0.0}));
    // -0.0 equals 0.0 under ==, so only signbit shows the sign. A sum started from 0.0 would lose
    // it, since 0.0 + -0.0 is 0.0.
    EXPECT_TRUE(std::signbit(zeros.mean));
    EXPECT_TRUE(std::signbit(zeros.histogram.at(0).prediction));

    const TreePredictionStats empty = tree_prediction_stats_of(leaves_with_values({}));
    // With no leaves the result is the default record, so nothing may be divided by the count of
    // zero.
    EXPECT_EQ(empty, TreePredictionStats{});

    // Non-finite values: their own bins, min and max by the total order; NaN written as null.
    const double inf = std::numeric_limits<double>::infinity();
    const TreePredictionStats odd = tree_prediction_stats_of(leaves_with_values({1.0, inf, std::nan(""), -inf}));
    // The total order places a positive NaN above infinity, so NaN is the maximum. Ordinary
    // comparisons with NaN are all false and could not settle this.
    EXPECT_TRUE(std::isnan(odd.max));
    EXPECT_EQ(odd.min, -inf);
    // In byte order the capital N of "NaN" comes before the small i of "inf". The size is asserted
    // because the bins are indexed next.
    ASSERT_EQ(odd.histogram.size(), 4u);  // "-inf", "1", "NaN", "inf"
    EXPECT_EQ(odd.histogram[0].prediction, -inf);
    EXPECT_TRUE(std::isnan(odd.histogram[2].prediction));
    // JSON has no infinity or NaN, so three different bins read alike in the text. The records
    // above must be used to tell them apart.
    EXPECT_EQ(compact(odd),
              "{\"count\":4,\"unique_count\":4,\"min\":null,\"max\":null,\"mean\":null,\"std_dev\":null,\"histogram\":"
              "[{\"prediction\":null,\"count\":1},{\"prediction\":1.0,\"count\":1},{\"prediction\":null,\"count\":1},"
              "{\"prediction\":null,\"count\":1}]}");
    EXPECT_EQ(compact(odd.histogram[0]), "{\"prediction\":null,\"count\":1}");

    // One text, one bin: NaNs of any payload or sign share "NaN"; 0 and -0 are "0" and "-0".
    const double nans[] = {std::nan("1"), -std::nan("2"), std::numeric_limits<double>::quiet_NaN()};
    // Six leaves fall into three bins: one "-0", two "0" and three "NaN". Grouping by == would
    // merge the zeros and split the NaNs.
    const TreePredictionStats texts = tree_prediction_stats_of(leaves_with_values({nans[0], 0.0, nans[1], -0.0, nans[2], 0.0}));
    ASSERT_EQ(texts.histogram.size(), 3u);  // "-0", "0", "NaN"
    EXPECT_EQ(texts.unique_count, 3u);
    EXPECT_TRUE(std::signbit(texts.histogram[0].prediction));
    EXPECT_EQ(texts.histogram[0].count, 1u);
    EXPECT_FALSE(std::signbit(texts.histogram[1].prediction));
    EXPECT_EQ(texts.histogram[1].count, 2u);
    EXPECT_TRUE(std::isnan(texts.histogram[2].prediction));
    EXPECT_EQ(texts.histogram[2].count, 3u);
}

TEST(TreePredictionStatsOf, NodeTreesCountUnmatchedLeaves) {
    // The unmatched leaf is the only one with value 7.0, so the maximum below proves that it was
    // counted. It also shows that a class leaf contributes its class value, not its index 1.
    const MultiwayBranchNode root{2, 0, MultiwaySplit{"binned_value_multiway", 1, "f1", "uint16"},
                                  {MultiwayBranch{0, 0}, MultiwayBranch{3, 1}}, ClassIndexLeaf{1, 7.0}, stats(3)};
    const TreePredictionStats s = tree_prediction_stats_of(node_tree(2, {leaf(0, 1, 1.0), leaf(1, 1, 2.0), root}));
    EXPECT_EQ(s.count, 3u);
    EXPECT_EQ(s.max, 7.0);
}

// ---------------------------------------------------------------------------------------------
// Text and value forms

TEST(IntrospectionJson, RecordTexts) {
    // Whole floats keep their fraction, as in 2.0. The numbers need not fit together, since the
    // writer prints the fields as they stand.
    EXPECT_EQ(compact(TreeStructure{"node_tree", 5, 2, 3, 2, 1, 2, 2.0}),
              "{\"representation\":\"node_tree\",\"node_count\":5,\"internal_node_count\":2,\"leaf_count\":3,"
              "\"actual_depth\":2,\"shortest_path\":1,\"longest_path\":2,\"average_path\":2.0}");
    std::string text;
    // Only the class counts are set among the optional statistics; the unset ones leave no key in
    // the text.
    write_node_tree_node_json(text, LeafNode{4, 1, ClassIndexLeaf{1, 7.0},
                                             NodeStats{9, std::nullopt, std::nullopt,
                                                       std::vector<std::uint64_t>{4, 5}, std::nullopt}});
    EXPECT_EQ(text,
              "{\"kind\":\"leaf\",\"node_id\":4,\"depth\":1,\"leaf\":{\"prediction_kind\":\"class_index\","
              "\"class_index\":1,\"class_value\":7.0},\"stats\":{\"sample_count\":9,\"class_counts\":[4,5]}}");
    // The writer appends, so the first record's text has to go before the string is used again.
    text.clear();
    // Two kinds of null meet here. The impurity is present but NaN and is written as null, while
    // unset statistics are dropped. The unset upper bound of the split, by contrast, keeps its key
    // with a null.
    write_oblivious_level_json(
        text, ObliviousLevel{0, ObliviousNumericThresholdSplit{2, "f2", "<=", 3, std::nullopt, "uint16", 0, 1},
                             NodeStats{4, std::nan(""), 0.5, std::nullopt, std::nullopt}});
    EXPECT_EQ(text,
              "{\"level\":0,\"split\":{\"split_type\":\"numeric_bin_threshold\",\"feature_index\":2,"
              "\"feature_name\":\"f2\",\"operator\":\"<=\",\"threshold_bin\":3,\"threshold_upper_bound\":null,"
              "\"comparison_dtype\":\"uint16\",\"bit_when_true\":0,\"bit_when_false\":1},"
              "\"stats\":{\"sample_count\":4,\"impurity\":null,\"gain\":0.5}}");
}

TEST(IntrospectionJson, GenericValues) {
    // The bin 300 does not fit in eight bits; cut down to a byte it would read 44, so the check
    // below would catch it.
    const JsonValue numeric =
        binary_split_to_json_value(NumericThresholdSplit{2, "f2", "<=", 300, std::nullopt, "uint16"});
    // find returns a null pointer for an absent key, so this separates "key present with null"
    // from "no key" before the pointer is followed.
    ASSERT_NE(numeric.find("threshold_upper_bound"), nullptr);
    EXPECT_TRUE(numeric.find("threshold_upper_bound")->is_null());
    EXPECT_EQ(numeric.find("threshold_bin")->as_unsigned(), 300u);
    EXPECT_EQ(*numeric.find("split_type")->as_string(), "numeric_bin_threshold");
    EXPECT_EQ(*numeric.find("operator")->as_string(), "<=");
    EXPECT_EQ(numeric.find("missing"), nullptr);

    const JsonValue boolean = binary_split_to_json_value(BooleanTestSplit{0, "f0", "left", "right"});
    // A boolean split has no threshold at all, so these keys are absent instead of null as in the
    // numeric split.
    EXPECT_EQ(boolean.find("threshold_bin"), nullptr);
    EXPECT_EQ(boolean.find("threshold_upper_bound"), nullptr);
    EXPECT_EQ(boolean.find("operator"), nullptr);
    EXPECT_EQ(*boolean.find("split_type")->as_string(), "boolean_test");

    const JsonValue level = oblivious_split_to_json_value(ObliviousBooleanTestSplit{1, "f1", 0, 1});
    // Mind the field order: in this split the bit for true is the last initializer, while the
    // numeric oblivious split above takes the bit for true before the bit for false.
    EXPECT_EQ(level.find("bit_when_true")->as_unsigned(), 1u);

    const JsonValue multiway = multiway_split_to_json_value(MultiwaySplit{"binned_value_multiway", 3, "f3", "uint16"});
    EXPECT_EQ(*multiway.find("split_type")->as_string(), "binned_value_multiway");
    EXPECT_EQ(multiway.find("feature_index")->as_unsigned(), 3u);

    // An integral class value stays a float; a non-finite one is null.
    const JsonValue cls = leaf_payload_to_json_value(ClassIndexLeaf{2, 7.0});
    EXPECT_EQ(cls.find("class_value")->value, JsonValue{7.0}.value);
    EXPECT_EQ(*cls.find("prediction_kind")->as_string(), "class_index");
    const JsonValue regression = leaf_payload_to_json_value(RegressionValueLeaf{std::nan("")});
    EXPECT_TRUE(regression.find("value")->is_null());
    EXPECT_EQ(*regression.find("prediction_kind")->as_string(), "regression_value");
    double v = 0.0;
    // as_number reports success through its return value and writes the number to v. Since v
    // starts at 0.0, a call that left it untouched would fail the next check.
    EXPECT_TRUE(leaf_payload_to_json_value(RegressionValueLeaf{-1.5}).find("value")->as_number(v));
    EXPECT_EQ(v, -1.5);
}

}  // namespace
}  // namespace wendlemoor
