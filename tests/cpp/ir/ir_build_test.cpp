// Building the model IR from trained models (small hand-made models whose every value is known).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ir/build.hpp"
#include "ir/json_writer.hpp"
#include "support/panic.hpp"

namespace wendlemoor {
namespace {

// Feature 0 numeric (bins 0..2 with bounds 1.5, 2.5, 4.0), feature 1 binary.
BinBoundaries two_features() {
    // The missing second entry is what marks feature 1 as binary. Expected thresholds in the tests
    // are looked up here: a split on feature 0 at bin 1 must come out as 2.5.
    return {std::vector<NumericBinBoundary>{{0, 1.5}, {1, 2.5}, {2, 4.0}}, std::nullopt};
}

// Post-order: leaves 0 and 1, binary root 2 on feature 0 at bin 1; node 3 unreachable.
DecisionTreeClassifier small_classifier() {
    DecisionTreeClassifier tree;
    // Labels differ from the class indexes 0 and 1, so an index written in place of a label is
    // noticed.
    tree.class_labels = {3.0, 7.0};
    tree.bin_boundaries = two_features();
    tree.num_features = 2;
    tree.canaries = 2;
    tree.tree_type = TreeType::Cart;
    tree.criterion = Criterion::Gini;
    // Node ids in the IR are positions in this list, and the final 2 names the root. The root's
    // numbers after its class counts are the feature, left child, right child, sample count, two
    // split statistics and, last, the bin. The leaves add up to it: {4, 0} and {1, 5} make {5, 5},
    // and 4 + 6 samples make 10.
    tree.tree = ClassifierNodeTree{
        {ClassifierLeaf{{4, 0}, 0, 4}, ClassifierLeaf{{1, 5}, 1, 6},
         ClassifierBinary{{5, 5}, 0, 0, 1, 10, 0.5, 0.25, 1}, ClassifierLeaf{{}, 1, 0}},
        2};
    return tree;
}

// The kind decides the tree's shape as well as its label: Oblivious gives two levels with four
// leaves, any other kind a root with two leaves. Several tests expect these exact numbers, so a
// change here has to be carried into them.
DecisionTreeRegressor small_regressor(RegressionTreeKind kind = RegressionTreeKind::Cart) {
    DecisionTreeRegressor tree;
    tree.bin_boundaries = two_features();
    tree.num_features = 2;
    tree.tree_type = kind;
    tree.criterion = Criterion::Mean;
    if (kind == RegressionTreeKind::Oblivious) {
        // A level holds feature, sample count, two statistics and bin, so the first one splits
        // feature 0 at bin 2. The three lists after the levels run in parallel, one entry per
        // leaf: value, sample count and an optional statistic. Leaf 1 lacks the statistic while
        // leaf 3 has 0.0, to tell a missing number from a zero.
        tree.tree = RegressorObliviousTree{{TreeLevel{0, 10, 0.5, 0.1, 2}, TreeLevel{1, 10, 0.4, 0.2, 0}},
                                           {1.0, 2.0, 3.0, 4.0},
                                           {1, 2, 3, 4},
                                           {0.25, std::nullopt, 0.5, 0.0}};
    } else {
        // Here the optional statistic comes first, then the leaf's value and its sample count. The
        // root splits on binary feature 1, so its bin 0 at the end should not appear in the IR.
        tree.tree = RegressorNodeTree{
            {RegressorLeaf{0.25, -1.5, 3}, RegressorLeaf{std::nullopt, 2.0, 4}, RegressorBinary{1.0, 1, 0, 1, 7, 0.9, 0.3, 0}},
            2};
    }
    return tree;
}

// T is named by the caller and V deduced. The result refers into the variant passed in, so tests
// that pass a temporary copy it into a plain const auto, while those that bind a reference pass a
// variant that lives on.
template <class T, class V>
const T& as(const V& v) {
    const T* p = std::get_if<T>(&v);
    EXPECT_NE(p, nullptr);
    return *p;
}

TEST(IrTrees, ClassifierNodeTree) {
    const auto tree = as<NodeTreeDefinition>(classifier_tree_to_ir(small_classifier()));
    EXPECT_EQ(tree.tree_id, 0u);
    EXPECT_EQ(tree.weight, 1.0);
    EXPECT_EQ(tree.root_node_id, 2u);
    ASSERT_EQ(tree.nodes.size(), 4u);
    const auto& leaf1 = as<LeafNode>(tree.nodes[1]);
    EXPECT_EQ(leaf1.node_id, 1u);
    EXPECT_EQ(leaf1.depth, 1u);
    // A leaf is written with both the class index and its label: index 1 looks up 7.0 in
    // class_labels.
    EXPECT_EQ(leaf1.leaf, LeafPayload(ClassIndexLeaf{1, 7.0}));
    // The two split statistics stay absent on a leaf, and so does the last member, which
    // regression trees fill.
    EXPECT_EQ(leaf1.stats, (NodeStats{6, std::nullopt, std::nullopt, std::vector<std::uint64_t>{1, 5}, std::nullopt}));
    const auto& root = as<BinaryBranchNode>(tree.nodes[2]);
    EXPECT_EQ(root.depth, 0u);
    // The threshold is not stored in the tree: bin 1 of feature 0 is looked up in the boundaries
    // and gives 2.5. The name f0 is made from the feature index.
    EXPECT_EQ(root.split, BinarySplit(NumericThresholdSplit{0, "f0", "<=", 1, 2.5, "uint16"}));
    EXPECT_EQ(root.children, (BinaryChildren{0, 1}));
    EXPECT_EQ(root.stats, (NodeStats{10, 0.5, 0.25, std::vector<std::uint64_t>{5, 5}, std::nullopt}));
    // Unreachable node: written, depth 0, empty class counts kept.
    const auto& stray = as<LeafNode>(tree.nodes[3]);
    EXPECT_EQ(stray.depth, 0u);
    // An empty list is not the same as an absent one; the counts must be present here.
    EXPECT_EQ(stray.stats.class_counts, std::vector<std::uint64_t>{});
}

TEST(IrTrees, MultiwayNodeAndSingleLeaf) {
    DecisionTreeClassifier tree = small_classifier();
    tree.tree_type = TreeType::Id3;
    // Branches pair a bin with a child: bin 0 leads to node 0, bin 2 to node 1. After the class
    // counts come the feature, the class index for values without a branch, and the sample count.
    tree.tree = ClassifierNodeTree{{ClassifierLeaf{{2, 0}, 0, 2}, ClassifierLeaf{{0, 3}, 1, 3},
                                    ClassifierMultiway{{{0, 0}, {2, 1}}, {2, 3}, 0, 1, 5, 0.48, 0.48}},
                                   2};
    const auto def = as<NodeTreeDefinition>(classifier_tree_to_ir(tree));
    const auto& node = as<MultiwayBranchNode>(def.nodes[2]);
    EXPECT_EQ(node.split, (MultiwaySplit{"binned_value_multiway", 0, "f0", "uint16"}));
    EXPECT_EQ(node.branches, (std::vector<MultiwayBranch>{{0, 0}, {2, 1}}));
    // Bin 1 has no branch, so a row falling there gets the node's own class, index 1 with label
    // 7.0.
    EXPECT_EQ(node.unmatched_leaf, LeafPayload(ClassIndexLeaf{1, 7.0}));
    EXPECT_EQ(as<LeafNode>(def.nodes[1]).depth, 1u);

    // When the root is itself a leaf, it sits at depth 0 instead of 1.
    tree.tree = ClassifierNodeTree{{ClassifierLeaf{{2, 3}, 1, 5}}, 0};
    const auto single = as<NodeTreeDefinition>(classifier_tree_to_ir(tree));
    ASSERT_EQ(single.nodes.size(), 1u);
    EXPECT_EQ(single.root_node_id, 0u);
    EXPECT_EQ(as<LeafNode>(single.nodes[0]).depth, 0u);
}

TEST(IrTrees, SplitsChooseTheirForm) {
    const BinBoundaries b = two_features();
    // Each case pairs a feature and bin with the split they must produce. The feature's entry in
    // the boundaries decides the form: a list gives a numeric threshold, an empty entry a boolean
    // test. If the bin or the whole entry cannot be found, the split stays numeric but has no
    // threshold, so bin 2 gives 4.0 and bin 9 gives none.
    struct Case {
        std::uint64_t feature;
        std::uint16_t bin;
        BinarySplit expected;
    } cases[] = {
        {0, 2, NumericThresholdSplit{0, "f0", "<=", 2, 4.0, "uint16"}},
        {0, 9, NumericThresholdSplit{0, "f0", "<=", 9, std::nullopt, "uint16"}},  // no such bin
        {1, 5, BooleanTestSplit{1, "f1", "left", "right"}},                       // bin not used
        {12, 0, NumericThresholdSplit{12, "f12", "<=", 0, std::nullopt, "uint16"}},  // beyond the list
    };
    for (const Case& c : cases) EXPECT_EQ(binary_split_to_ir(c.feature, c.bin, b), c.expected) << c.feature;
    // Oblivious splits carry the bits 0 and 1 for their two outcomes where node splits name left
    // and right, because the bits are combined into a leaf index.
    EXPECT_EQ(oblivious_split_to_ir(0, 0, b), ObliviousSplit(ObliviousNumericThresholdSplit{0, "f0", "<=", 0, 1.5, "uint16", 0, 1}));
    EXPECT_EQ(oblivious_split_to_ir(1, 0, b), ObliviousSplit(ObliviousBooleanTestSplit{1, "f1", 0, 1}));
}

TEST(IrTrees, RegressionTrees) {
    const auto node_tree = as<NodeTreeDefinition>(regression_tree_to_ir(small_regressor()));
    EXPECT_EQ(as<LeafNode>(node_tree.nodes[0]).leaf, LeafPayload(RegressionValueLeaf{-1.5}));
    EXPECT_EQ(as<LeafNode>(node_tree.nodes[0]).stats, (NodeStats{3, std::nullopt, std::nullopt, std::nullopt, 0.25}));
    // The leaf without the optional statistic keeps just its sample count.
    EXPECT_EQ(as<LeafNode>(node_tree.nodes[1]).stats, NodeStats{4});
    const auto& root = as<BinaryBranchNode>(node_tree.nodes[2]);
    // Feature 1 has no boundaries, so the root becomes a boolean test and its bin is dropped.
    EXPECT_EQ(root.split, BinarySplit(BooleanTestSplit{1, "f1", "left", "right"}));
    EXPECT_EQ(root.stats, (NodeStats{7, 0.9, 0.3, std::nullopt, 1.0}));

    const auto oblivious = as<ObliviousTreeDefinition>(regression_tree_to_ir(small_regressor(RegressionTreeKind::Oblivious)));
    EXPECT_EQ(oblivious.depth, 2u);
    ASSERT_EQ(oblivious.levels.size(), 2u);
    EXPECT_EQ(oblivious.levels[1].level, 1u);
    EXPECT_EQ(oblivious.levels[0].stats, (NodeStats{10, 0.5, 0.1}));
    EXPECT_EQ(oblivious.levels[0].split,
              ObliviousSplit(ObliviousNumericThresholdSplit{0, "f0", "<=", 2, 4.0, "uint16", 0, 1}));
    EXPECT_EQ(oblivious.levels[1].split, ObliviousSplit(ObliviousBooleanTestSplit{1, "f1", 0, 1}));
    // The first level supplies the highest bit. With two levels, bit 1 at level 0 and bit 0 at
    // level 1 give (1 << 1) + (0 << 0) = 2, the leaf with value 3.0.
    EXPECT_EQ(oblivious.leaf_indexing, (LeafIndexing{"msb_first", "sum(bit[level] << (depth - 1 - level))"}));
    ASSERT_EQ(oblivious.leaves.size(), 4u);
    // A statistic of 0.0 has to survive as a value; the next line checks that a missing one stays
    // missing.
    EXPECT_EQ(oblivious.leaves[3], (IndexedLeaf{3, RegressionValueLeaf{4.0}, NodeStats{4, std::nullopt, std::nullopt, std::nullopt, 0.0}}));
    EXPECT_EQ(oblivious.leaves[1].stats, NodeStats{2});
}

TEST(IrTrees, ObliviousClassifierLeaves) {
    DecisionTreeClassifier tree = small_classifier();
    tree.tree_type = TreeType::Oblivious;
    // The lists after the level run per leaf: class index, sample count, class counts. Leaf 0 has
    // class 1 and counts {1, 2}, which add up to its 3 samples; with the 5 of leaf 1 that makes
    // the level's 8.
    tree.tree = ClassifierObliviousTree{{TreeLevel{0, 8, 0.5, 0.2, 0}}, {1, 0}, {3, 5}, {{1, 2}, {4, 1}}};
    const auto def = as<ObliviousTreeDefinition>(classifier_tree_to_ir(tree));
    EXPECT_EQ(def.levels[0].stats, (NodeStats{8, 0.5, 0.2}));  // no class counts on levels
    EXPECT_EQ(def.leaves[0], (IndexedLeaf{0, ClassIndexLeaf{1, 7.0},
                                          NodeStats{3, std::nullopt, std::nullopt, std::vector<std::uint64_t>{1, 2}}}));
}

// A tree with stray and cyclic child references (only an imported one could hold them) is
// walked without reading outside the list or looping.
TEST(IrTrees, MalformedChildReferencesAreWalkedSafely) {
    DecisionTreeRegressor tree = small_regressor();
    // Node 0 points to node 1 and to 99, which is outside the list; node 1 points back to the root
    // and to itself. The depth walk has to ignore the first kind and visit no node twice.
    tree.tree = RegressorNodeTree{{RegressorBinary{std::nullopt, 0, 1, 99, 2, 0.0, 0.0, 0},
                                   RegressorBinary{std::nullopt, 0, 0, 1, 1, 0.0, 0.0, 0}},
                                  0};
    const auto def = as<NodeTreeDefinition>(regression_tree_to_ir(tree));
    // Node 1 keeps the depth at which the root first reached it, despite its reference to itself.
    EXPECT_EQ(as<BinaryBranchNode>(def.nodes[1]).depth, 1u);
    tree.tree = RegressorNodeTree{{RegressorLeaf{}}, 5};
    // A root index outside the list is written as it stands.
    EXPECT_EQ(as<NodeTreeDefinition>(regression_tree_to_ir(tree)).root_node_id, 5u);
    // A class index beyond the labels is a broken invariant, not a read past the list.
    DecisionTreeClassifier classifier = small_classifier();
    // With two labels the valid class indexes are 0 and 1, so 2 is the first one beyond them.
    classifier.tree = ClassifierNodeTree{{ClassifierLeaf{{}, 2, 0}}, 0};
    EXPECT_THROW(classifier_tree_to_ir(classifier), Panic);
}

std::vector<std::string> capabilities(const ModelPackageIr& ir) {
    return ir.integrity.compatibility.required_capabilities;
}

TEST(IrDocument, SingleClassificationTree) {
    DecisionTreeClassifier tree = small_classifier();
    tree.tree_type = TreeType::Id3;
    // Both features get boundaries, so boolean_features must be missing from the capabilities
    // below. The tree still has its binary root, yet binned_multiway_splits is expected: that
    // capability follows the tree type, not the nodes present.
    tree.bin_boundaries = {std::vector<NumericBinBoundary>{{0, 1.0}}, std::vector<NumericBinBoundary>{{0, 2.0}}};
    const ModelPackageIr ir = build_model_package_ir(TrainedModel(tree));
    EXPECT_EQ(ir.ir_version, "1.0.0");
    EXPECT_EQ(ir.format_name, "wendlemoor-ir");
    EXPECT_EQ(ir.model.algorithm, "dt");
    EXPECT_EQ(ir.model.task, "classification");
    EXPECT_EQ(ir.model.tree_type, "id3");
    EXPECT_FALSE(ir.model.is_ensemble);
    EXPECT_EQ(ir.model.trees.size(), 1u);
    // A single tree goes through the same aggregation structure as an ensemble, with one weight of
    // 1.0 and no base score.
    EXPECT_EQ(ir.model.aggregation, (Aggregation{"identity_single_tree", {1.0}, true, std::nullopt}));
    EXPECT_EQ(capabilities(ir), (std::vector<std::string>{"node_tree", "training_rank_bin_128", "binned_multiway_splits",
                                                          "class_index_leaves"}));
    EXPECT_EQ(ir.output_schema.class_order, (std::vector<double>{3.0, 7.0}));
    EXPECT_EQ(ir.postprocessing.steps, (std::vector<PostprocessingStep>{MapClassIndexToLabelStep{{3.0, 7.0}}}));
    EXPECT_EQ(ir.postprocessing.raw_output_kind, "class_index");
    EXPECT_EQ(ir.training_metadata, classifier_tree_training_metadata(tree));
}

TEST(IrDocument, SingleRegressionTreeWithBinaryFeature) {
    const DecisionTreeRegressor tree = small_regressor(RegressionTreeKind::Oblivious);
    const ModelPackageIr ir = build_model_package_ir(TrainedModel(tree));
    EXPECT_EQ(ir.model.representation, "oblivious_levels");
    EXPECT_EQ(ir.model.tree_type, "oblivious");
    // The capabilities are compared as a list, so their order is part of what is checked. The
    // boolean entry is there because feature 1 has no boundaries.
    EXPECT_EQ(capabilities(ir), (std::vector<std::string>{"oblivious_levels", "training_rank_bin_128",
                                                          "numeric_bin_threshold_splits", "boolean_features",
                                                          "regression_value_leaves"}));
    EXPECT_FALSE(ir.output_schema.class_order.has_value());
    // A regression value is already the final result, so no label mapping follows.
    EXPECT_EQ(ir.postprocessing.steps, std::vector<PostprocessingStep>{IdentityStep{}});
    EXPECT_EQ(ir.input_schema.feature_count, 2u);
    EXPECT_EQ(ir.input_schema.features,
              (std::vector<InputFeature>{{0, "f0", "float64", "numeric", false}, {1, "f1", "bool", "boolean", false}}));
    EXPECT_EQ(ir.preprocessing.numeric_binning.features,
              (std::vector<FeatureBinning>{NumericFeatureBinning{0, {{0, 1.5}, {1, 2.5}, {2, 4.0}}},
                                           BinaryFeatureBinning{1}}));
    EXPECT_EQ(ir.output_schema.raw_outputs, (std::vector<OutputField>{{"value", "regression_value", {}, "float64"}}));
    EXPECT_EQ(ir.output_schema.final_outputs, (std::vector<OutputField>{{"prediction", "value", {}, "float64"}}));
}

TEST(IrDocument, ForestAndBoostedAggregation) {
    RandomForest forest;
    forest.members = {TrainedModel(small_classifier()), TrainedModel(small_classifier()), TrainedModel(small_classifier())};
    forest.bin_boundaries = two_features();
    forest.n_features = 2;
    forest.classification = true;
    // The members are Cart trees with binary nodes; the multiway capability checked below
    // therefore has to come from the forest's own type.
    forest.tree_type = TreeType::C45;
    const ModelPackageIr f = build_model_package_ir(TrainedModel(forest));
    EXPECT_EQ(f.model.algorithm, "rf");
    EXPECT_TRUE(f.model.is_ensemble);
    EXPECT_EQ(f.model.trees.size(), 3u);
    EXPECT_EQ(f.model.aggregation, (Aggregation{"average_class_probabilities", {1.0, 1.0, 1.0}, true, std::nullopt}));
    EXPECT_EQ(f.model.tree_type, "c45");
    EXPECT_EQ(capabilities(f)[2], "binned_multiway_splits");
    // The forest is given no labels here, so these are the ones its members hold.
    EXPECT_EQ(f.output_schema.class_order, (std::vector<double>{3.0, 7.0}));

    GradientBoostedTrees boosted;
    boosted.members = {TrainedModel(small_regressor()), TrainedModel(small_regressor())};
    boosted.tree_weights = {0.1, 0.1};
    boosted.base_score = -0.25;
    boosted.bin_boundaries = two_features();
    boosted.n_features = 2;
    boosted.classification = true;
    // The members are regressors without class labels, so a boosted classifier has to hold its
    // own.
    boosted.class_labels = std::vector<double>{0.0, 1.0};
    const ModelPackageIr g = build_model_package_ir(TrainedModel(boosted));
    EXPECT_EQ(g.model.aggregation, (Aggregation{"sum_tree_outputs_then_sigmoid", {0.1, 0.1}, false, -0.25}));
    EXPECT_EQ(g.model.task, "classification");
    // This follows the classification task, although the member trees carry regression values in
    // their leaves.
    EXPECT_EQ(capabilities(g).back(), "class_index_leaves");
    EXPECT_EQ(g.postprocessing.steps, (std::vector<PostprocessingStep>{MapClassIndexToLabelStep{{0.0, 1.0}}}));
    for (const TreeDefinition& tree : g.model.trees) {
        // The weight 0.1 is written once, in the aggregation. The trees keep 1.0, so a reader that
        // multiplies both does not apply it twice; the id is 0 for the second tree as well.
        EXPECT_EQ(as<NodeTreeDefinition>(tree).weight, 1.0);
        EXPECT_EQ(as<NodeTreeDefinition>(tree).tree_id, 0u);
    }

    // Without members: no trees, the stored (empty) weights, representation from the tree type.
    boosted.members.clear();
    boosted.tree_weights.clear();
    boosted.tree_type = TreeType::Oblivious;
    // Without classification the sigmoid disappears from the aggregation kind.
    boosted.classification = false;
    // JSON has no literal for infinity, which makes this a value the writer must treat specially.
    boosted.base_score = std::numeric_limits<double>::infinity();
    const ModelPackageIr empty = build_model_package_ir(TrainedModel(boosted));
    EXPECT_TRUE(empty.model.trees.empty());
    EXPECT_EQ(empty.model.representation, "oblivious_levels");
    EXPECT_EQ(empty.model.aggregation.kind, "sum_tree_outputs");
    // A non-finite base score keeps its member, written as null.
    EXPECT_NE(model_to_ir_json(TrainedModel(boosted)).find(R"("normalize_by_weight_sum":false,"base_score":null})"),
              std::string::npos);
}

TEST(IrDocument, EnsembleOfEnsemblesIsABrokenInvariant) {
    RandomForest inner;
    inner.members = {TrainedModel(small_regressor())};
    RandomForest outer;
    outer.members = {TrainedModel(inner)};
    try {
        build_model_package_ir(TrainedModel(outer));
        // Reached when no Panic was thrown, and then fails the test.
        FAIL();
    } catch (const Panic& p) {
        // The full message is compared, so rewording it in the builder breaks this test.
        EXPECT_STREQ(p.what(), "internal error: entered unreachable code: ensemble IR expands into member trees");
    }
}

TEST(IrDocument, OneTreeWithoutTheDocument) {
    GradientBoostedTrees boosted;
    // One node tree and one oblivious tree, so that both forms of definition are fetched by index.
    boosted.members = {TrainedModel(small_regressor()), TrainedModel(small_regressor(RegressionTreeKind::Oblivious))};
    boosted.tree_weights = {0.1, 0.1};
    boosted.bin_boundaries = two_features();
    for (const TrainedModel& model : {TrainedModel(boosted), TrainedModel(small_classifier())}) {
        const ModelPackageIr ir = build_model_package_ir(model);
        // The counts must agree before the loop uses one model's index on the other's list.
        ASSERT_EQ(model_tree_count(model), ir.model.trees.size());
        for (std::size_t i = 0; i < ir.model.trees.size(); ++i) EXPECT_EQ(model_tree_definition(model, i), ir.model.trees[i]);
        // The tree count is the first index out of range: 2 for the boosted model, 1 for the
        // single tree.
        EXPECT_THROW(model_tree_definition(model, ir.model.trees.size()), Panic);
    }
}

TEST(IrDocument, JsonEntries) {
    const TrainedModel model(small_classifier());
    const std::string text = model_to_ir_json(model);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(text.rfind(R"({"ir_version":"1.0.0","format_name":"wendlemoor-ir","producer":{"library":"wendlemoor-core",)", 0), 0u);
    EXPECT_EQ(text, model_to_ir_json(model));
    const std::string pretty = model_to_ir_json_pretty(model);
    EXPECT_EQ(pretty.rfind("{\n  \"ir_version\": \"1.0.0\",\n  \"format_name\"", 0), 0u);
    // The text ends with the closing brace, with no newline after it.
    EXPECT_EQ(pretty.back(), '}');
    EXPECT_EQ(pretty, model_to_ir_json_pretty(model));
    // Building the IR and writing it in the compact layout by hand must give the same text as the
    // one-call entry.
    std::string direct;
    write_model_package_ir_json(direct, build_model_package_ir(model), JsonLayout::Compact);
    EXPECT_EQ(direct, text);
}

}  // namespace
}  // namespace wendlemoor
