// Building the optimized runtime from trained models, and the check every runtime from
// outside must pass.
#include <gtest/gtest.h>

#include <limits>

#include "infer/runtime/layout.hpp"
#include "infer/runtime/runtime.hpp"
#include "runtime_fixtures.hpp"
#include "support/panic.hpp"

using namespace wendlemoor;
namespace fx = wendlemoor::runtime_fixtures;

namespace {

using RNode = OptimizedBinaryRegressorNode;

RegressorNode leaf(double value, std::uint64_t samples) { return RegressorLeaf{std::nullopt, value, samples}; }
// Here left and right are positions in the post-order list, whereas flat_branch() below takes a
// position in the finished layout.
RegressorNode branch(std::uint64_t feature, std::uint16_t threshold, std::uint64_t left, std::uint64_t right,
                     std::uint64_t samples) {
    RegressorBinary b;
    b.feature = feature;
    b.threshold_bin = threshold;
    b.left = left;
    b.right = right;
    b.sample_count = samples;
    return b;
}
RNode flat_leaf(double value) { return RNode{RNode::Leaf{value}}; }
// A flat branch stores one target only; its other child is the node right after it. With
// jump_if_greater set, bins above the threshold jump and the rest fall through; otherwise it is
// the other way round.
RNode flat_branch(std::uint64_t feature, std::uint16_t threshold, std::uint64_t jump, bool jump_if_greater) {
    return RNode{OptimizedBranch{feature, threshold, jump, jump_if_greater}};
}

}  // namespace

// The root's children hold 3 and 5 rows, so B follows at position 1 and A is the jump target.
// Inside B, D (3 rows) beats C (2) and takes position 2, C takes 3, and A lands last at 4. Both
// jumps lead to a left child, hence jump_if_greater is false in both branches.
TEST(RuntimeLayout, LargerChildFallsThroughNodeByNode) {
    // Post-order: A=0 (3 rows), C=1 (2), D=2 (3), B=3 (C|D, 5), R=4 (A|B, 8).
    std::vector<RegressorNode> nodes = {leaf(1.0, 3), leaf(2.0, 2), leaf(3.0, 3), branch(1, 4, 1, 2, 5),
                                        branch(2, 9, 0, 3, 8)};
    const auto flat = layout_binary_regressor_tree(nodes, 4);
    const std::vector<RNode> expected = {flat_branch(2, 9, 4, false), flat_branch(1, 4, 3, false), flat_leaf(3.0),
                                         flat_leaf(2.0), flat_leaf(1.0)};
    EXPECT_EQ(flat, expected);
}

TEST(RuntimeLayout, TiesSharedChildrenAndLoneLeaves) {
    // Equal counts: left follows the branch, jump goes right.
    std::vector<RegressorNode> tie = {leaf(1.0, 4), leaf(2.0, 4), branch(0, 0, 0, 1, 8)};
    EXPECT_EQ(layout_binary_regressor_tree(tie, 2),
              (std::vector<RNode>{flat_branch(0, 0, 2, true), flat_leaf(1.0), flat_leaf(2.0)}));
    // Right larger: right follows, jump goes left.
    std::vector<RegressorNode> right = {leaf(1.0, 1), leaf(2.0, 7), branch(3, 256, 0, 1, 8)};
    // The threshold 256 does not fit in a byte, so a layout that narrowed it would yield 0 and
    // fail here.
    EXPECT_EQ(layout_binary_regressor_tree(right, 2),
              (std::vector<RNode>{flat_branch(3, 256, 2, false), flat_leaf(2.0), flat_leaf(1.0)}));
    // Both children one node: laid out once, the jump is the next node.
    std::vector<RegressorNode> shared = {leaf(5.0, 4), branch(1, 2, 0, 0, 4)};
    // Both outcomes of the test reach node 1, by the jump or by falling through, so the direction
    // flag does not affect the answer.
    EXPECT_EQ(layout_binary_regressor_tree(shared, 1), (std::vector<RNode>{flat_branch(1, 2, 1, true), flat_leaf(5.0)}));
    // A lone leaf.
    EXPECT_EQ(layout_binary_regressor_tree({leaf(7.5, 3)}, 0), std::vector<RNode>{flat_leaf(7.5)});
}

TEST(RuntimeLayout, DeepTreesNeedNoRecursion) {
    // A chain 200000 branches deep, each with a leaf on the left.
    std::vector<RegressorNode> nodes = {leaf(0.0, 1)};
    // Each round adds a leaf and a branch whose left child is that leaf and whose right child is
    // the top of the chain so far. The indices are computed before push_back runs: in the first
    // round the list holds two leaves, so the branch gets left 1, right 0 and 2 samples. The
    // sample count is the number of leaves below, which makes the chain the larger child from the
    // second round on.
    for (std::uint64_t i = 0; i < 200000; ++i) {
        nodes.push_back(leaf(1.0, 1));
        nodes.push_back(branch(1, 3, nodes.size() - 1, nodes.size() - 2, i + 2));
    }
    const auto flat = layout_binary_regressor_tree(nodes, nodes.size() - 1);
    // Equal sizes, 400001 nodes here, show that no node was dropped or laid out twice.
    ASSERT_EQ(flat.size(), nodes.size());
    EXPECT_TRUE(validate_optimized_runtime(OptimizedRuntime::BinaryRegressor{flat}).has_value());
}

TEST(RuntimeLayout, BrokenNodeListsPanic) {
    // A child outside the list, and a node reached twice (a DAG that would copy subtrees).
    EXPECT_THROW(layout_binary_regressor_tree({leaf(1.0, 1), branch(0, 0, 0, 5, 2)}, 1), Panic);
    // Node 3 uses node 2 for both children, which alone is allowed. The root then reaches node 2
    // again as its right child, and this second parent is what must panic.
    EXPECT_THROW(layout_binary_regressor_tree(
                     {leaf(1.0, 1), leaf(2.0, 1), branch(0, 0, 0, 1, 2), branch(0, 1, 2, 2, 2), branch(1, 0, 3, 2, 4)}, 4),
                 Panic);
    ClassifierMultiway multiway;
    multiway.class_counts = {1, 1};
    // Caught by hand because EXPECT_THROW checks only the type, and the exact message is part of
    // what is tested. FAIL() covers the case where nothing is thrown.
    try {
        layout_binary_classifier_tree({ClassifierLeaf{{1, 0}, 0, 1}, multiway}, 1);
        FAIL() << "a multiway node reached the flat layout";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(),
                     "internal error: entered unreachable code: multiway nodes are filtered out before binary layout "
                     "construction");
    }
}

// The standard layout keeps each node at its index in the trained list and leaves the root where
// it was. That is why leaf 1 may serve both bin 3 of the multiway node and the right side of the
// root, which the flat layout would refuse.
TEST(RuntimeLayout, MultiwayTreesKeepPositionsAndLookups) {
    // Leaves 0 and 1, a multiway node 2 with bins 0 and 3, a binary root 3.
    ClassifierMultiway multiway;
    multiway.branches = {{0, 0}, {3, 1}};
    multiway.class_counts = {1, 3};
    multiway.feature = 2;
    ClassifierBinary root;
    root.class_counts = {2, 4};
    root.feature = 1;
    root.left = 2;
    root.right = 1;
    root.threshold_bin = 5;
    DecisionTreeClassifier model;
    model.class_labels = {10.0, 20.0};
    model.bin_boundaries = fx::boundaries();
    model.tree = ClassifierNodeTree{{ClassifierLeaf{{1, 0}, 0, 1}, ClassifierLeaf{{0, 0}, 0, 0}, multiway, root}, 3};

    const OptimizedRuntime runtime = build_optimized_runtime(model);
    const auto* standard = runtime.get_if<OptimizedRuntime::StandardClassifier>();
    ASSERT_NE(standard, nullptr);
    EXPECT_EQ(standard->root, 3u);
    EXPECT_EQ(standard->class_labels, model.class_labels);
    ASSERT_EQ(standard->nodes.size(), 4u);
    const auto& lookup = std::get<OptimizedClassifierNode::Multiway>(standard->nodes[2].value);
    EXPECT_EQ(lookup.max_bin_index, 3u);
    // The table has one slot for each bin from 0 to max_bin_index: bin 0 leads to node 0, bin 3 to
    // node 1, and bins 1 and 2, which have no branch, hold MISSING_CHILD.
    EXPECT_EQ(lookup.child_lookup, (std::vector<std::uint64_t>{0, MISSING_CHILD, MISSING_CHILD, 1}));
    // The node's own class counts {1, 3} divided by their total of 4.
    EXPECT_EQ(lookup.fallback_probabilities, (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(std::get<OptimizedClassifierNode::Binary>(standard->nodes[3].value),
              (OptimizedClassifierNode::Binary{1, 5, {2, 1}}));
    // A leaf no row reached: all-zero probabilities.
    EXPECT_EQ(std::get<OptimizedClassifierNode::Leaf>(standard->nodes[1].value).probabilities,
              (std::vector<double>{0.0, 0.0}));

    // The same kind of tree without a multiway node becomes a flat classifier rooted at 0.
    const OptimizedRuntime flat = build_optimized_runtime(fx::classifier_tree(5, 3, false));
    // ASSERT rather than EXPECT, as the validation after it is meant for a flat classifier.
    ASSERT_TRUE(flat.is<OptimizedRuntime::BinaryClassifier>());
    EXPECT_TRUE(validate_optimized_runtime(flat, fx::N_FEATURES).has_value());
}

TEST(RuntimeLayout, EveryModelKindBuildsAValidRuntime) {
    struct Case {
        const char* name;
        TrainedModel model;
        // Expected index of the alternative inside the runtime's variant. The table pins the order
        // 0 to 8, so reordering the alternatives fails this test even if every runtime is still
        // built correctly.
        std::size_t variant;
    };
    // Holds one model for each runtime kind. The forests mix a node tree with an oblivious one, to
    // show that members of both layouts can sit side by side, and the boosted regressor has no
    // trees at all, which is valid.
    const std::vector<Case> cases = {
        {"flat classifier", fx::classifier_tree(1, 3, false), 0},
        {"multiway classifier", fx::classifier_tree(2, 3, true), 1},
        {"oblivious classifier", fx::oblivious_classifier(3, 2), 2},
        {"flat regressor", fx::regressor_tree(4), 3},
        {"oblivious regressor", fx::oblivious_regressor(5), 4},
        {"classification forest", fx::forest({fx::classifier_tree(6, 2, false), fx::oblivious_classifier(7, 2)}, true), 5},
        {"regression forest", fx::forest({fx::regressor_tree(8), fx::oblivious_regressor(9)}, false), 6},
        {"boosted classifier", fx::boosted({fx::regressor_tree(10)}, 0.5, true), 7},
        {"boosted regressor", fx::boosted({}, 1.5, false), 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OptimizedRuntime runtime = build_optimized_runtime(c.model);
        EXPECT_EQ(runtime.value.index(), c.variant);
        EXPECT_TRUE(validate_optimized_runtime(runtime, fx::N_FEATURES).has_value());
    }
    // Oblivious leaves become probabilities in leaf order; boosted fields are copied.
    const auto oblivious = build_optimized_runtime(fx::oblivious_classifier(3, 2));
    // Built again from the seed used for the runtime above, so both describe the same tree. It is
    // kept in a variable because model refers into it.
    const TrainedModel source = fx::oblivious_classifier(3, 2);
    const auto& model = std::get<ClassifierObliviousTree>(std::get<DecisionTreeClassifier>(source).tree);
    const auto& leaves = oblivious.get_if<OptimizedRuntime::ObliviousClassifier>()->leaf_values;
    for (std::size_t i = 0; i < leaves.size(); ++i) EXPECT_EQ(leaves[i], class_probabilities(model.leaf_class_counts[i]));
    const auto boosted = build_optimized_runtime(fx::boosted({}, 1.5, false));
    // With no trees, the members and weights are empty and only the base score of 1.5 remains. The
    // comparison covers the whole runtime, including which alternative it holds.
    EXPECT_EQ(boosted, (OptimizedRuntime{OptimizedRuntime::BoostedRegressor{{}, {}, 1.5}}));
}

// Each count is divided by the total. A total of 0 gives zeros rather than a division by zero, and
// no classes give an empty row. Quarters are exact in binary, so comparing doubles with EXPECT_EQ
// works here.
TEST(RuntimeLayout, ClassProbabilities) {
    EXPECT_EQ(class_probabilities({1, 3}), (std::vector<double>{0.25, 0.75}));
    EXPECT_EQ(class_probabilities({0, 0, 0}), (std::vector<double>{0.0, 0.0, 0.0}));
    EXPECT_TRUE(class_probabilities({}).empty());
}

// ---------------------------------------------------------------------------------------------
// Validation of runtimes that come from outside.

namespace {

using R = OptimizedRuntime;
using CNode = OptimizedClassifierNode;

CNode cleaf(std::vector<double> p) { return CNode{CNode::Leaf{std::move(p)}}; }
CNode cbinary(std::uint64_t a, std::uint64_t b) { return CNode{CNode::Binary{0, 0, {a, b}}}; }
// The lookup and max_bin are passed separately so that a case can make them disagree. The fallback
// row has two entries to match the two labels that standard() sets.
CNode cmultiway(std::vector<std::uint64_t> lookup, std::uint64_t max_bin) {
    return CNode{CNode::Multiway{1, std::move(lookup), max_bin, {0.5, 0.5}}};
}
R regressor(std::vector<RNode> nodes) { return R::BinaryRegressor{std::move(nodes)}; }
// The labels are fixed at two, so a leaf passed in here needs exactly two probabilities unless the
// case is about that mismatch.
R standard(std::vector<CNode> nodes, std::uint64_t root) { return R::StandardClassifier{std::move(nodes), root, {0, 1}}; }
R small_tree() { return regressor({flat_branch(0, 0, 2, true), flat_leaf(1.0), flat_leaf(2.0)}); }

}  // namespace

TEST(RuntimeValidation, RefusesCraftedRuntimes) {
    R too_deep = small_tree();
    // Each round wraps the runtime in one more forest, so the tree ends up beneath
    // MAX_RUNTIME_NESTING forests, a depth that must be refused.
    for (std::size_t i = 0; i < MAX_RUNTIME_NESTING; ++i) too_deep = R::ForestRegressor{{too_deep}};

    struct Case {
        const char* name;
        R runtime;
        const char* expected_text;  // a part of the message
    };
    // Each case is meant to trip the check its text names. Flat jumps must go forward, so a walk
    // always ends. For "branch at the end" the jump to 2 is out of range as well, so the expected
    // text also fixes which check speaks first. In "huge max bin", adding 1 to the largest 64-bit
    // value wraps to 0, and a size check written that way would accept the one-entry lookup. In
    // "no leaf", zero levels still need one leaf.
    const std::vector<Case> cases = {
        {"no nodes", regressor({}), "has no nodes"},
        {"backward jump", regressor({flat_leaf(0.0), flat_branch(0, 0, 0, true), flat_leaf(1.0)}), "jumps to node 0"},
        {"jump to itself", regressor({flat_branch(0, 0, 0, true), flat_leaf(1.0)}), "jumps to node 0"},
        {"jump past the end", regressor({flat_branch(0, 0, 3, true), flat_leaf(1.0), flat_leaf(2.0)}), "jumps to node 3"},
        {"branch at the end", regressor({flat_leaf(0.0), flat_branch(0, 0, 2, true)}), "without a next node"},
        {"root outside", standard({cleaf({1, 0})}, 1), "root 1"},
        {"child outside", standard({cleaf({1, 0}), cbinary(0, 7)}, 1), "child 7"},
        {"cycle", standard({cleaf({1, 0}), cbinary(0, 2), cbinary(1, 0)}, 2), "leads back"},
        {"multiway cycle", standard({cleaf({1, 0}), cmultiway({0, 1}, 1)}, 1), "leads back"},
        {"short lookup", standard({cleaf({1, 0}), cmultiway({0}, 1)}, 1), "child lookup"},
        {"huge max bin", standard({cleaf({1, 0}), cmultiway({0}, std::numeric_limits<std::uint64_t>::max())}, 1),
         "child lookup"},
        {"lookup outside", standard({cleaf({1, 0}), cmultiway({MISSING_CHILD, 9}, 1)}, 1), "child 9"},
        {"short probability row", standard({cleaf({1})}, 0), "1 probabilities for 2 class labels"},
        {"long probability row", R::BinaryClassifier{{OptimizedBinaryClassifierNode{OptimizedBinaryClassifierNode::Leaf{{0.5, 0.25, 0.25}}}}, {0, 1}},
         "3 probabilities for 2 class labels"},
        {"no labels", R::BinaryClassifier{{OptimizedBinaryClassifierNode{OptimizedBinaryClassifierNode::Leaf{{}}}}, {}},
         "no class labels"},
        {"leaf count", R::ObliviousRegressor{{0, 1}, {0, 0}, {1.0, 2.0, 3.0}}, "2 levels has 3 leaves"},
        {"no leaf", R::ObliviousRegressor{{}, {}, {}}, "0 levels has 0 leaves"},
        {"oblivious rows", R::ObliviousClassifier{{0}, {0}, {{1.0, 0.0}, {1.0}}, {0, 1}}, "leaf 1"},
        {"empty forest", R::ForestRegressor{{}}, "no trees"},
        {"empty classification forest", R::ForestClassifier{{}, {0, 1}}, "no trees"},
        {"regressor in a classification forest", R::ForestClassifier{{small_tree()}, {0, 1}}, "not a classifier"},
        {"member label count", R::ForestClassifier{{standard({cleaf({1, 0, 0})}, 0)}, {0, 1}}, "class labels"},
        {"broken member", R::BoostedRegressor{{regressor({flat_branch(0, 0, 0, true), flat_leaf(1.0)})}, {1.0}, 0.0}, "jumps"},
        {"boosted labels", R::BoostedBinaryClassifier{{}, {}, 0.0, {0, 1, 2}}, "3 class labels instead of 2"},
        {"nesting", too_deep, "nested"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validate_optimized_runtime(c.runtime);
        // ASSERT, because error() may be read only when there is no value. A runtime that is
        // wrongly accepted therefore ends the whole test, and the later cases do not run.
        ASSERT_FALSE(result.has_value());
        EXPECT_NE(result.error().find(c.expected_text), std::string::npos) << result.error();
        // Searching backwards from position 0 can match only at the start, so this checks that the
        // message begins with the prefix.
        EXPECT_EQ(result.error().rfind("Invalid optimized runtime: ", 0), 0u) << result.error();
    }
}

TEST(RuntimeValidation, AcceptsSharedChildrenAndChecksFeatures) {
    // Two paths to one node are fine; only cycles are refused.
    EXPECT_TRUE(validate_optimized_runtime(standard({cleaf({1, 0}), cbinary(0, 0), cbinary(1, 0)}, 2)).has_value());
    // Lookup entries beyond max_bin_index are never read.
    EXPECT_TRUE(validate_optimized_runtime(standard({cleaf({1, 0}), cmultiway({0, 0, 99}, 1)}, 1)).has_value());
    // Without trees a boosted model still has its base score to return, so it is valid, whereas
    // the empty forests above are refused.
    EXPECT_TRUE(validate_optimized_runtime(R::BoostedRegressor{{}, {}, 0.0}).has_value());

    // Reading feature 3 takes at least 4 features, since indices start at 0: a count of 4 passes
    // and 3 fails.
    const R reads_feature_3 = regressor({flat_branch(3, 0, 2, true), flat_leaf(1.0), flat_leaf(2.0)});
    EXPECT_TRUE(validate_optimized_runtime(reads_feature_3, 4).has_value());
    EXPECT_FALSE(validate_optimized_runtime(reads_feature_3, 3).has_value());
    EXPECT_FALSE(validate_optimized_runtime(R::ObliviousRegressor{{5}, {0}, {1.0, 2.0}}, 4).has_value());
    // The count is the highest feature index read by any member, plus one: 3 from the first tree
    // and 0 from small_tree() give 4.
    EXPECT_EQ(runtime_feature_count(R::ForestRegressor{{reads_feature_3, small_tree()}}), 4u);
    // With no levels nothing is read, so the count is 0 rather than one past feature 0.
    EXPECT_EQ(runtime_feature_count(R::ObliviousRegressor{{}, {}, {1.0}}), 0u);
}
