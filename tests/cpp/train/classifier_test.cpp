/*
 * Trains classification trees on tiny tables whose splits can be worked out by hand and checks
 * nodes, gains, tie-breaks and leaf counts exactly; a last group compares whole trees built by
 * different routes. Most cases go through train(), which turns a training error into a test
 * failure, and then read the model through small accessors that pick the node or the level form.
 * Node trees are stored children first, so the root is the last node and is reached through its
 * stored index. The determinism tests reduce each model to a text of bit patterns, so even a
 * last-digit difference in a gain shows. Changing a tie-break, a seed formula or the order of
 * floating-point operations can therefore break tests here without any tree being worse.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "classifier_fake_table.hpp"
#include "support/rng.hpp"
#include "support/thread_pool.hpp"
#include "train/tree/classifier.hpp"
#include "train/tree/split_search.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {
namespace {

using testing::FakeTable;
using testing::boolean;
using testing::canary;
using testing::numeric;

// The defaults allow splits down to single rows, so a test that expects a leaf must get it from
// the data or from a limit it sets itself.
TreeSettings settings(std::size_t max_depth = 8, std::size_t min_split = 2, std::size_t min_leaf = 1,
                      std::optional<std::uint64_t> max_features = std::nullopt, std::uint64_t seed = 0) {
    TreeSettings s;
    s.max_depth = max_depth;
    s.min_samples_split = min_split;
    s.min_samples_leaf = min_leaf;
    s.max_features = max_features;
    s.seed = seed;
    return s;
}

// A null pool trains without worker threads. On an error the failure is recorded but not fatal,
// and a default model is returned, so the checks that follow in the caller still run and may fail
// as well.
DecisionTreeClassifier train(const TableAccess& t, TreeType type, Criterion criterion = Criterion::Gini,
                             TreeSettings s = settings(), const ThreadPool* pool = nullptr) {
    auto r = train_classifier_tree(t, type, criterion, LearnerContext{pool}, s);
    if (!r) ADD_FAILURE() << r.error().message("Classification");
    return r.value_or(DecisionTreeClassifier{});
}

// Throws std::bad_variant_access for an oblivious model, so it suits only the other four tree
// types.
const ClassifierNodeTree& nodes_of(const DecisionTreeClassifier& m) {
    return std::get<ClassifierNodeTree>(m.tree);
}

// Goes through the stored root index rather than node 0, because children are written before their
// parent. Throws if the root is a leaf or a multiway node, so call it only where a binary split is
// expected.
const ClassifierBinary& binary_root(const DecisionTreeClassifier& m) {
    const auto& t = nodes_of(m);
    return std::get<ClassifierBinary>(t.nodes.at(t.root));
}

bool root_is_leaf(const DecisionTreeClassifier& m) {
    const auto& t = nodes_of(m);
    return std::holds_alternative<ClassifierLeaf>(t.nodes.at(t.root));
}

// ---------------------------------------------------------------------------------------
// Shared rules

TEST(ClassifierRules, ImpurityMajorityAndLabels) {
    // Two classes of two rows each: Gini is 1 - (0.25 + 0.25) = 0.5, and entropy is 1 bit.
    const std::vector<std::uint64_t> even{2, 2};
    const std::vector<std::uint64_t> pure{4, 0};
    EXPECT_EQ(class_impurity(even, 4.0, Criterion::Gini), 0.5);
    EXPECT_EQ(class_impurity(even, 4.0, Criterion::Entropy), 1.0);
    const double pure_entropy = class_impurity(pure, 4.0, Criterion::Entropy);
    EXPECT_EQ(pure_entropy, 0.0);
    // The entropy of a pure node is negative zero. The equality above cannot see the sign, but
    // fingerprints write impurity as bits, so the sign is part of the result.
    EXPECT_TRUE(std::signbit(pure_entropy));
    EXPECT_THROW(class_impurity(even, 4.0, Criterion::Mean), Panic);
    // Classes 1 and 2 tie at five rows and the lower index wins; with no classes at all the answer
    // is 0.
    EXPECT_EQ(majority_class(std::vector<std::uint64_t>{3, 5, 5}), 1u);
    EXPECT_EQ(majority_class(std::vector<std::uint64_t>{}), 0u);

    // The two zeros stay separate labels, with -0.0 first, so four targets give three labels.
    // Merging them by == would leave two.
    const auto labels = sorted_class_labels(std::vector<double>{1.0, -0.0, 0.0, 1.0});
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_TRUE(std::signbit(labels[0]));
    EXPECT_FALSE(std::signbit(labels[1]));
    EXPECT_EQ(labels[2], 1.0);
    EXPECT_EQ(sorted_class_labels(std::vector<double>{2, 1, 2}), (std::vector<double>{1, 2}));
    EXPECT_EQ(sorted_class_labels(std::vector<double>{-1.5, 3, -7}), (std::vector<double>{-7, -1.5, 3}));

    // Targets 2, 1, 2: classes 1, 0, 1, so a single leaf counts [1, 2] and predicts class 1.
    FakeTable t({numeric({0, 0, 0})}, {2, 1, 2});
    auto m = train(t, TreeType::Cart);
    EXPECT_EQ(m.class_labels, (std::vector<double>{1, 2}));
    const auto& leaf = std::get<ClassifierLeaf>(nodes_of(m).nodes.at(0));
    EXPECT_EQ(leaf.class_counts, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(leaf.class_index, 1u);
}

TEST(ClassifierRules, TargetErrors) {
    FakeTable empty({numeric({})}, {});
    EXPECT_TRUE(std::holds_alternative<TargetError::EmptyTarget>(
        train_classifier_tree(empty, TreeType::Cart, Criterion::Gini, LearnerContext{}, settings()).error().value));
    const double inf = std::numeric_limits<double>::infinity();
    // Rows 3 (NaN) and 5 (infinity) are both unusable; the error names the first of them.
    FakeTable bad({numeric({0, 0, 0, 0, 0, 0})}, {0, 1, 0, std::nan(""), 1, inf});
    auto r = train_classifier_tree(bad, TreeType::Oblivious, Criterion::Gini, LearnerContext{}, settings());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(std::get<TargetError::NonFiniteTarget>(r.error().value).row, 3u);
}

// With one distinct target there is one class, so the counts hold a single entry of 4 and the
// class index is 0, while the target value 5 lives in the labels.
TEST(ClassifierRules, AllTargetsEqualGiveOneLeafForEveryType) {
    FakeTable t({numeric({0, 1, 2, 3}), boolean({0, 1, 0, 1})}, {5, 5, 5, 5});
    for (TreeType type : {TreeType::Id3, TreeType::C45, TreeType::Cart, TreeType::Randomized}) {
        auto m = train(t, type);
        ASSERT_EQ(nodes_of(m).nodes.size(), 1u);
        EXPECT_EQ(nodes_of(m).root, 0u);
        const auto& leaf = std::get<ClassifierLeaf>(nodes_of(m).nodes[0]);
        EXPECT_EQ(leaf.sample_count, 4u);
        EXPECT_EQ(leaf.class_counts, (std::vector<std::uint64_t>{4}));
    }
    auto o = train(t, TreeType::Oblivious);
    // The oblivious form of a single leaf: no levels, and leaf arrays of length one, as zero
    // levels address exactly one leaf.
    const auto& tree = std::get<ClassifierObliviousTree>(o.tree);
    EXPECT_TRUE(tree.levels.empty());
    EXPECT_EQ(tree.leaf_sample_counts, (std::vector<std::uint64_t>{4}));
    EXPECT_EQ(tree.leaf_class_indices, (std::vector<std::uint64_t>{0}));
}

TEST(ClassifierRules, ModelFieldsAsTrained) {
    FakeTable t({numeric({0, 1, 2, 3}), boolean({0, 1, 0, 1}), canary({1, 0, 3, 2})}, {0, 0, 1, 1});
    auto m = train(t, TreeType::C45, Criterion::Entropy, settings(5, 3, 1, 2, 99));
    EXPECT_EQ(m.max_depth, 5u);
    EXPECT_EQ(m.min_samples_split, 3u);
    EXPECT_EQ(m.max_features, std::optional<std::uint64_t>(2));
    EXPECT_EQ(m.seed, 99u);
    // Three columns, but the canary is counted separately: two features plus one canary. The
    // boundaries follow the features, with an empty entry for the boolean one because it has no
    // numeric cut points.
    EXPECT_EQ(m.num_features, 2u);
    EXPECT_EQ(m.canaries, 1u);
    EXPECT_EQ(m.tree_type, TreeType::C45);
    EXPECT_EQ(m.criterion, Criterion::Entropy);
    ASSERT_EQ(m.bin_boundaries.size(), 2u);
    EXPECT_TRUE(m.bin_boundaries[0].has_value());
    EXPECT_FALSE(m.bin_boundaries[1].has_value());
}

// ---------------------------------------------------------------------------------------
// Binary trees (cart, randomized)

TEST(BinaryTree, HandComputedCartTreeInPostOrder) {
    // Threshold 1 sends bins 0 and 1 left and bins 2 and 3 right, which separates the classes. The
    // parent Gini is 0.5 and both children are pure, so the gain is the full 0.5. The left leaf is
    // node 0, the right leaf node 1 and the root node 2.
    FakeTable t({numeric({0, 1, 2, 3})}, {0, 0, 1, 1}, 4);
    auto m = train(t, TreeType::Cart);
    const auto& tree = nodes_of(m);
    ASSERT_EQ(tree.nodes.size(), 3u);
    EXPECT_EQ(tree.root, 2u);
    EXPECT_EQ(std::get<ClassifierLeaf>(tree.nodes[0]),
              (ClassifierLeaf{{2, 0}, 0, 2}));
    EXPECT_EQ(std::get<ClassifierLeaf>(tree.nodes[1]),
              (ClassifierLeaf{{0, 2}, 1, 2}));
    EXPECT_EQ(binary_root(m), (ClassifierBinary{{2, 2}, 0, 0, 1, 4, 0.5, 0.5, 1}));
}

TEST(BinaryTree, StopRulesAndLeafConditions) {
    struct Case {
        const char* name;
        FakeTable table;
        TreeSettings settings;
        bool root_leaf;
    };
    std::vector<Case> cases;
    // Both children keep the parent's class mix: gain exactly 0.
    cases.push_back({"zero gain", FakeTable({numeric({0, 0, 1, 1})}, {0, 1, 0, 1}), settings(), true});
    // Every threshold leaves fewer than 3 rows on one side.
    cases.push_back({"min leaf", FakeTable({numeric({0, 1, 2, 3, 4})}, {0, 0, 1, 1, 1}),
                     settings(8, 2, 3), true});
    // Four rows are below the minimum of five, so a split that would be perfect is not tried.
    cases.push_back({"min split", FakeTable({numeric({0, 1, 2, 3})}, {0, 0, 1, 1}),
                     settings(8, 5, 1), true});
    // All rows share bin 2, so any threshold puts all four on the same side.
    cases.push_back({"one bin", FakeTable({numeric({2, 2, 2, 2})}, {0, 0, 1, 1}), settings(), true});
    cases.push_back({"all true", FakeTable({boolean({1, 1, 1, 1})}, {0, 0, 1, 1}), settings(), true});
    cases.push_back({"no columns", FakeTable({}, {0, 0, 1, 1}), settings(), true});
    cases.push_back({"splits", FakeTable({numeric({0, 1, 2, 3})}, {0, 0, 1, 1}), settings(), false});
    for (Case& c : cases) {
        for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
            auto m = train(c.table, type, Criterion::Gini, c.settings);
            // The leaf cases must hold for a randomized tree too, whatever threshold it draws,
            // since no threshold can split these tables.
            if (c.root_leaf) {
                EXPECT_TRUE(root_is_leaf(m)) << c.name;
                EXPECT_EQ(nodes_of(m).nodes.size(), 1u) << c.name;
            } else if (type == TreeType::Cart) {
                // Checked for cart only: a randomized tree may draw a threshold that leaves one
                // side empty and so stay a leaf on this table.
                EXPECT_FALSE(root_is_leaf(m)) << c.name;
            }
        }
    }
}

TEST(BinaryTree, MaxDepthOneMakesChildrenLeaves) {
    // Threshold 0 leaves classes 1, 1, 0 on the right with Gini 4/9, a gain of 0.5 - 3/4 * 4/9 =
    // 1/6. Threshold 2 mirrors it, and threshold 1 keeps the class mix and gains nothing.
    FakeTable t({numeric({0, 1, 2, 3})}, {0, 1, 1, 0}, 4);
    auto m = train(t, TreeType::Cart, Criterion::Gini, settings(1));
    const auto& tree = nodes_of(m);
    ASSERT_EQ(tree.nodes.size(), 3u);
    // Thresholds 0 and 2 score the same: the lower bin wins.
    EXPECT_EQ(binary_root(m).threshold_bin, 0);
    EXPECT_EQ(std::get<ClassifierLeaf>(tree.nodes[1]), (ClassifierLeaf{{1, 2}, 1, 3}));
    // Without the depth limit the right child splits again, at bin 2.
    auto deep = train(t, TreeType::Cart);
    // The right child holds bins 1, 2 and 3 with classes 1, 1, 0, so only threshold 2 makes both
    // of its sides pure.
    const auto& right = std::get<ClassifierBinary>(nodes_of(deep).nodes.at(binary_root(deep).right));
    EXPECT_EQ(right.threshold_bin, 2);
}

TEST(BinaryTree, BooleanColumnSendsFalseLeft) {
    // False is bin 0 and true is bin 1, so threshold 0 is the only useful cut and the randomized
    // tree must agree with cart. Rows 1 and 3 are false and of class 0, which gives the left
    // counts {2, 0}.
    FakeTable t({boolean({1, 0, 1, 0})}, {1, 0, 1, 0});
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
        auto m = train(t, type, Criterion::Entropy);
        const auto& root = binary_root(m);
        EXPECT_EQ(root.threshold_bin, 0);
        EXPECT_EQ(root.gain, 1.0);
        EXPECT_EQ(std::get<ClassifierLeaf>(nodes_of(m).nodes.at(root.left)).class_counts,
                  (std::vector<std::uint64_t>{2, 0}));
    }
}

TEST(BinaryTree, LaterColumnWinsEqualScoresAtAnyThreadCount) {
    // Each column separates the classes perfectly: columns 0 and 2 at threshold 1, column 1 at
    // threshold 0, all with gain 0.5. The choice must follow column order and not which worker
    // finishes first.
    FakeTable t({numeric({0, 1, 2, 3}), numeric({0, 0, 1, 1}), numeric({0, 1, 2, 3})}, {0, 0, 1, 1}, 4);
    for (std::size_t threads : {1u, 2u, 8u}) {
        std::optional<DecisionTreeClassifier> m;
        // One thread means no pool at all, which covers the sequential path.
        auto pool = threads >= 2 ? ThreadPool::create(threads).value() : nullptr;
        auto run = [&] {
            m = train(t, TreeType::Cart, Criterion::Gini, settings(), pool.get());
        };
        // The lambda writes m by reference and m is read straight afterwards, so run() must not
        // return before the training is finished.
        if (pool) pool->run(run); else run();
        EXPECT_EQ(binary_root(*m).feature, 2u) << threads;
    }
}

TEST(BinaryTree, CanaryWinningTheSearchStopsTheNode) {
    // The real column separates partially; column 1 separates perfectly.
    std::vector<double> y{0, 0, 1, 1};
    // The real column gains 1/6 at threshold 0, the canary the full 0.5. The node does not fall
    // back to the real column's weaker split but becomes a leaf.
    auto as_canary = train(FakeTable({numeric({0, 1, 1, 1}), canary({0, 0, 1, 1})}, y), TreeType::Cart);
    EXPECT_TRUE(root_is_leaf(as_canary));
    // The same bins with the canary flag removed do split, so the flag, and not the data, is what
    // stopped the node.
    auto as_real = train(FakeTable({numeric({0, 1, 1, 1}), numeric({0, 0, 1, 1})}, y), TreeType::Cart);
    EXPECT_EQ(binary_root(as_real).feature, 1u);
    auto multi = train(FakeTable({numeric({0, 1, 1, 1}), canary({0, 0, 1, 1})}, y), TreeType::Id3,
                       Criterion::Entropy);
    EXPECT_TRUE(root_is_leaf(multi));
}

TEST(BinaryTree, RandomizedThresholdFollowsTheNodesRows) {
    // Column 0 has one bin (never splits); column 1 has one row per bin.
    FakeTable t({numeric({4, 4, 4, 4, 4, 4, 4, 4}), numeric({0, 1, 2, 3, 4, 5, 6, 7})},
                {0, 0, 0, 0, 1, 1, 1, 1}, 8);
    // Rebuilds the threshold seed by hand. Rows are folded in one at a time with a multiplication
    // between them, so their order matters; unsigned arithmetic wraps by definition, so the value
    // is the same on each platform. A change to the learner's mixing changes its randomized trees
    // and must be mirrored here.
    std::uint64_t h = 8 ^ ((std::uint64_t{1} << 32) | 0xC1A551F1ULL);
    for (std::uint64_t r = 0; r < 8; ++r) h = h * 0x5851F42D4C957F2DULL + r + 1;
    SeededStream stream = seeded_stream(h);
    const std::uint64_t drawn = draw_index_wide(stream, 8);
    auto m = train(t, TreeType::Randomized);
    // Threshold 7 would send all eight rows left. The node then stays a leaf, with no second draw.
    if (drawn == 7) {
        EXPECT_TRUE(root_is_leaf(m));  // the right side would be empty
    } else {
        EXPECT_EQ(binary_root(m).threshold_bin, drawn);
        EXPECT_EQ(binary_root(m).feature, 1u);
    }
}

// Equal sizes go left, so 3 and 3 choose the same side as 2 and 4, and only a strictly smaller
// right child is chosen.
TEST(BinaryTree, FreshHistogramsGoToTheSmallerChild) {
    EXPECT_EQ(fresh_histogram_child(3, 3), ChildSide::Left);
    EXPECT_EQ(fresh_histogram_child(4, 2), ChildSide::Right);
    EXPECT_EQ(fresh_histogram_child(2, 4), ChildSide::Left);
}

TEST(BinaryTree, MaxFeaturesSamplesCandidatesFromTheNodeSeed) {
    // Three equally perfect columns: with one candidate per node the root takes the sampled one.
    FakeTable t({numeric({0, 0, 1, 1}), numeric({0, 0, 1, 1}), numeric({0, 0, 1, 1})}, {0, 0, 1, 1});
    // The root's rows in ascending order; the node seed depends on that order, so the list must
    // match what the learner starts from.
    const std::vector<std::size_t> rows{0, 1, 2, 3};
    std::set<std::uint64_t> chosen;
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
        auto m = train(t, TreeType::Cart, Criterion::Gini, settings(8, 2, 1, 1, seed));
        // The expected column is sampled with the seed of depth 0 and these rows. All columns
        // score alike, so the root's feature shows exactly which candidate was drawn.
        const auto expected = sample_features(3, 1, classifier_node_seed(seed, 0, rows));
        EXPECT_EQ(binary_root(m).feature, expected.at(0));
        chosen.insert(binary_root(m).feature);
        auto o = train(t, TreeType::Oblivious, Criterion::Gini, settings(8, 2, 1, 1, seed));
        // An oblivious tree has one split per level, so its candidates are seeded from the level
        // alone, without any row list.
        const auto level = sample_features(3, 1, classifier_level_seed(seed, 0));
        EXPECT_EQ(std::get<ClassifierObliviousTree>(o.tree).levels.at(0).feature, level.at(0));
    }
    // Guards against sampling that ignores the seed: twelve seeds must reach at least two
    // different columns.
    EXPECT_GT(chosen.size(), 1u);
}

TEST(BinaryTree, NodeSeedMixesDepthAndRowOrder) {
    const std::vector<std::size_t> a{1, 2, 3};
    const std::vector<std::size_t> b{3, 2, 1};
    EXPECT_NE(classifier_node_seed(0, 0, a), classifier_node_seed(0, 0, b));
    EXPECT_NE(classifier_node_seed(0, 0, a), classifier_node_seed(0, 1, a));
    // Worked out for seed 7, depth 0 and the single row 5: one starting value and one mixing
    // round. It pins the formula itself, since a different one would change the trees that stored
    // seeds reproduce.
    std::uint64_t h = (std::uint64_t{0} ^ 7 ^ 0xC1A55EEDULL);
    h = (h * 0xA0761D6478BD642FULL) ^ (5 + 0xE7037ED1A0B428DBULL);
    EXPECT_EQ(classifier_node_seed(7, 0, std::vector<std::size_t>{5}), h);
}

// ---------------------------------------------------------------------------------------
// Multiway trees (id3, c45)

TEST(MultiwayTree, OneBranchPerObservedBinInPostOrder) {
    // Bins 0, 3 and 7 are the only ones present, so there are three branches and none for the
    // unused bins between them. The children are nodes 0 to 2 and the root is node 3.
    FakeTable t({numeric({0, 0, 3, 3, 7, 7})}, {0, 0, 1, 1, 2, 1}, 8);
    auto m = train(t, TreeType::Id3, Criterion::Entropy);
    const auto& tree = nodes_of(m);
    ASSERT_EQ(tree.nodes.size(), 4u);
    EXPECT_EQ(tree.root, 3u);
    const auto& root = std::get<ClassifierMultiway>(tree.nodes[3]);
    EXPECT_EQ(root.branches, (std::vector<MultiwayBranch>{{0, 0}, {3, 1}, {7, 2}}));
    EXPECT_EQ(root.class_counts, (std::vector<std::uint64_t>{2, 3, 1}));
    // A bin without a branch falls to the node's majority, class 1, with three of the six rows.
    EXPECT_EQ(root.unmatched_class_index, 1u);
    EXPECT_EQ(root.sample_count, 6u);
    // Class shares 1/3, 1/2 and 1/6 give about 1.459 bits. The first two branches are pure; the
    // last holds one row each of two classes, 1 bit over 2 of 6 rows, which takes 1/3 off and
    // leaves a gain of about 1.126.
    const double parent = -(std::log2(1.0 / 3) / 3 + std::log2(0.5) / 2 + std::log2(1.0 / 6) / 6);
    EXPECT_NEAR(root.impurity, parent, 1e-12);
    EXPECT_NEAR(root.gain, parent - 1.0 / 3, 1e-12);
    EXPECT_EQ(std::get<ClassifierLeaf>(tree.nodes[0]), (ClassifierLeaf{{2, 0, 0}, 0, 2}));
    EXPECT_EQ(std::get<ClassifierLeaf>(tree.nodes[1]), (ClassifierLeaf{{0, 2, 0}, 1, 2}));
    // Classes 1 and 2 tie in the last branch: the lower class wins.
    EXPECT_EQ(std::get<ClassifierLeaf>(tree.nodes[2]), (ClassifierLeaf{{0, 1, 1}, 1, 2}));
}

TEST(MultiwayTree, GainRatioOfC45) {
    // Groups of 1 and 3 pure rows: split information equals the parent entropy, ratio 1.
    FakeTable t({numeric({0, 1, 1, 1})}, {0, 1, 1, 1}, 4);
    // About 0.811 bits. Id3 reports this as its gain since both groups are pure, while c45 divides
    // it by an equal split information and reports 1. The comparison is exact, so it depends on
    // the order of the additions.
    const double parent = -(0.25 * std::log2(0.25) + 0.75 * std::log2(0.75));
    auto id3 = train(t, TreeType::Id3, Criterion::Entropy);
    EXPECT_EQ(std::get<ClassifierMultiway>(nodes_of(id3).nodes.back()).gain, parent);
    auto c45 = train(t, TreeType::C45, Criterion::Entropy);
    EXPECT_EQ(std::get<ClassifierMultiway>(nodes_of(c45).nodes.back()).gain, 1.0);
    // Two equal groups: split information 1, so the ratio is the gain (here 1 bit).
    FakeTable half({boolean({0, 0, 1, 1})}, {0, 0, 1, 1});
    auto h = train(half, TreeType::C45, Criterion::Entropy);
    EXPECT_EQ(std::get<ClassifierMultiway>(nodes_of(h).nodes.back()).gain, 1.0);
    // Id3 under Gini scores the Gini decrease.
    auto g = train(half, TreeType::Id3, Criterion::Gini);
    EXPECT_EQ(std::get<ClassifierMultiway>(nodes_of(g).nodes.back()).gain, 0.5);
}

TEST(MultiwayTree, ColumnsThatCannotSplit) {
    // A bin holding a single row fails min_samples_leaf 2, however good its gain.
    FakeTable small_bin({numeric({0, 1, 1, 2, 2})}, {0, 1, 1, 0, 0});
    EXPECT_TRUE(root_is_leaf(train(small_bin, TreeType::Id3, Criterion::Entropy, settings(8, 2, 2))));
    // The same table splits once single-row bins are allowed, which shows that the leaf above
    // comes from the size limit.
    EXPECT_FALSE(root_is_leaf(train(small_bin, TreeType::Id3, Criterion::Entropy, settings(8, 2, 1))));
    // A boolean column whose rows are all false has one group.
    FakeTable all_false({boolean({0, 0, 0, 0})}, {0, 1, 0, 1});
    EXPECT_TRUE(root_is_leaf(train(all_false, TreeType::C45, Criterion::Entropy)));
}

TEST(MultiwayTree, BooleanBranchesAndLaterColumnOnTies) {
    // Identical columns tie at 1 bit and the later one is kept, as in the binary trees. The false
    // branch comes first, so child 0 holds rows 1 and 3.
    FakeTable t({boolean({1, 0, 1, 0}), boolean({1, 0, 1, 0})}, {1, 0, 1, 0});
    auto m = train(t, TreeType::Id3, Criterion::Entropy);
    const auto& root = std::get<ClassifierMultiway>(nodes_of(m).nodes.back());
    EXPECT_EQ(root.feature, 1u);
    EXPECT_EQ(root.branches, (std::vector<MultiwayBranch>{{0, 0}, {1, 1}}));
    EXPECT_EQ(std::get<ClassifierLeaf>(nodes_of(m).nodes[0]).class_counts,
              (std::vector<std::uint64_t>{2, 0}));
}

// ---------------------------------------------------------------------------------------
// Oblivious trees

TEST(ObliviousTree, LeafIndexBitsWithLevelZeroMostSignificant) {
    // Row r has bits a = r>>2, b = r>>1, c = r (low bit each) and class r. Every column ties
    // at level 0, so the latest (c) wins, then b, then a: leaf index = (c, b, a).
    struct Case {
        Criterion criterion;
        double impurity;
        double gains[3];
    };
    // Gains count rows times impurity. Under Gini the total falls from 8 * 0.875 = 7 to 6, 4 and 0
    // as the groups shrink from 8 rows to 4, 2 and 1, giving gains 1, 2 and 4. Under entropy it
    // falls from 24 to 16, 8 and 0, so each level gains 8.
    for (const Case& c : {Case{Criterion::Gini, 0.875, {1.0, 2.0, 4.0}},
                          Case{Criterion::Entropy, 3.0, {8.0, 8.0, 8.0}}}) {
        // Boolean and two-bin numeric columns carry the same bits and must give the same tree.
        for (bool binary_columns : {true, false}) {
            std::vector<std::vector<std::uint16_t>> bits(3);
            std::vector<double> y;
            for (std::uint16_t r = 0; r < 8; ++r) {
                bits[0].push_back((r >> 2) & 1);
                bits[1].push_back((r >> 1) & 1);
                bits[2].push_back(r & 1);
                y.push_back(r);
            }
            auto make = binary_columns ? boolean : numeric;
            FakeTable t({make(bits[0]), make(bits[1]), make(bits[2])}, y, 2);
            auto m = train(t, TreeType::Oblivious, c.criterion, settings(3));
            const auto& tree = std::get<ClassifierObliviousTree>(m.tree);
            ASSERT_EQ(tree.levels.size(), 3u);
            // Each level records the impurity of the whole table, not of its current partitions,
            // so the value is the same at all three while the gains differ.
            EXPECT_EQ(tree.levels[0], (TreeLevel{2, 8, c.impurity, c.gains[0], 0}));
            EXPECT_EQ(tree.levels[1], (TreeLevel{1, 8, c.impurity, c.gains[1], 0}));
            EXPECT_EQ(tree.levels[2], (TreeLevel{0, 8, c.impurity, c.gains[2], 0}));
            // Row 5 (a=1, b=0, c=1) has bits 1, 0, 1: leaf 5.
            EXPECT_EQ(tree.leaf_class_indices, (std::vector<std::uint64_t>{0, 4, 2, 6, 1, 5, 3, 7}));
            EXPECT_EQ(tree.leaf_sample_counts, std::vector<std::uint64_t>(8, 1));
        }
    }
}

TEST(ObliviousTree, BinsBeyondMaxBinsAreScoredThresholdByThreshold) {
    // max_bins 2 but bins up to 3: the per-bin path gives way to the exact scan, where
    // thresholds 0 and 2 tie and the higher one wins.
    FakeTable t({numeric({0, 1, 2, 3})}, {0, 1, 1, 0}, 2);
    auto m = train(t, TreeType::Oblivious, Criterion::Gini, settings(1));
    const auto& tree = std::get<ClassifierObliviousTree>(m.tree);
    ASSERT_EQ(tree.levels.size(), 1u);
    EXPECT_EQ(tree.levels[0].threshold_bin, 2);
    // The parent totals 4 * 0.5 = 2. Threshold 2 leaves three rows of classes 0, 1, 1 on the left
    // with Gini 4/9 and one pure row on the right, so the gain is 2 - 4/3 = 2/3. The binary
    // learner resolves this same tie towards the lower bin.
    EXPECT_EQ(tree.levels[0].gain, 2.0 - 3.0 * (1.0 - (1.0 / 9 + 4.0 / 9)));
    EXPECT_EQ(tree.leaf_sample_counts, (std::vector<std::uint64_t>{3, 1}));
}

TEST(ObliviousTree, EmptyPartitionsKeepTheParentsClass) {
    // Root Gini is 1 - (1 + 1 + 4) / 16 = 0.625, a total of 2.5 over four rows. Column 0 leaves a
    // mixed pair worth 1 and a pure pair, so it gains 1.5; column 1 then separates the mixed pair
    // and gains 1.
    FakeTable t({numeric({0, 0, 1, 1}), numeric({0, 1, 0, 0})}, {0, 1, 2, 2}, 2);
    // After two levels all partitions are pure, so allowing a third changes nothing.
    for (std::size_t depth : {2u, 3u}) {
        auto m = train(t, TreeType::Oblivious, Criterion::Gini, settings(depth));
        const auto& tree = std::get<ClassifierObliviousTree>(m.tree);
        ASSERT_EQ(tree.levels.size(), 2u);
        EXPECT_EQ(tree.levels[0], (TreeLevel{0, 4, 0.625, 1.5, 0}));
        EXPECT_EQ(tree.levels[1], (TreeLevel{1, 4, 0.625, 1.0, 0}));
        // Rows 2 and 3 both have bin 0 in column 1, so the fourth leaf gets no rows. It still
        // needs an answer and takes class 2 from the partition it was cut from, with zero counts.
        EXPECT_EQ(tree.leaf_class_indices, (std::vector<std::uint64_t>{0, 1, 2, 2}));
        EXPECT_EQ(tree.leaf_sample_counts, (std::vector<std::uint64_t>{1, 1, 2, 0}));
        EXPECT_EQ(tree.leaf_class_counts.back(), (std::vector<std::uint64_t>{0, 0, 0}));
    }
}

TEST(ObliviousTree, StopsAndGains) {
    // A level's gain counts in rows: Gini 0.5 to 0 over 100 rows is 50.
    std::vector<std::uint16_t> half;
    std::vector<double> y;
    for (int r = 0; r < 100; ++r) {
        half.push_back(r < 50 ? 0 : 1);
        y.push_back(r < 50 ? 0 : 1);
    }
    // Each half is pure after the split. A binary node with the same data would report 0.5, as its
    // gain is not multiplied by the row count.
    auto m = train(FakeTable({boolean(half)}, y), TreeType::Oblivious);
    EXPECT_EQ(std::get<ClassifierObliviousTree>(m.tree).levels.at(0).gain, 50.0);

    // Fewer rows than min_samples_split: no level, one leaf with the majority class.
    FakeTable few({numeric({0, 1, 2})}, {1, 0, 1}, 4);
    // Three rows are below the minimum of four, so no level is searched even though a cut at bin 0
    // would gain.
    auto f = train(few, TreeType::Oblivious, Criterion::Gini, settings(8, 4));
    const auto& ft = std::get<ClassifierObliviousTree>(f.tree);
    EXPECT_TRUE(ft.levels.empty());
    EXPECT_EQ(ft.leaf_class_indices, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(ft.leaf_class_counts, (std::vector<std::vector<std::uint64_t>>{{1, 2}}));

    // A canary winning the level search ends the tree.
    auto c = train(FakeTable({numeric({0, 1, 1, 1}), canary({0, 0, 1, 1})}, {0, 0, 1, 1}),
                   TreeType::Oblivious);
    EXPECT_TRUE(std::get<ClassifierObliviousTree>(c.tree).levels.empty());
}

TEST(ObliviousTree, PartitionsScoreOnlyAtTheirOwnPresentBins) {
    // Partition A (rows 0-3) holds bins {1, 5}, partition B (rows 4-7) bins {3, 4}. The per-bin
    // path adds A's term at bin 1 only and B's at bin 3 only.
    FakeTable table({numeric({1, 1, 5, 5, 3, 3, 4, 4})}, {0, 0, 1, 1, 0, 0, 1, 1}, 8);
    // The context is filled by hand to call the level search alone. It needs one class per row and
    // one flag per column, in step with the table.
    ClassifierContext ctx(table);
    ctx.class_of_row = {0, 0, 1, 1, 0, 0, 1, 1};
    ctx.n_classes = 2;
    ctx.binary_column = {0};
    ctx.canary_column = {0};
    ctx.max_bins = 8;
    ctx.options = settings();
    const std::vector<std::size_t> rows{0, 1, 2, 3, 4, 5, 6, 7};
    // Each partition gives its class counts and a half-open range of positions in rows: 0 to 4 and
    // 4 to 8.
    const std::vector<LevelPartition> parts{{{2, 2}, 0, 4, 0}, {{2, 2}, 4, 8, 0}};
    auto best = evaluate_oblivious_level(ctx, rows, 0, parts);
    ASSERT_TRUE(best.has_value());
    // Both terms are 4 * 0.5 = 2; bins 1 and 3 tie at 2 and the higher bin wins.
    EXPECT_EQ(*best, (SplitCandidate{0, 2.0, 3}));
}

// ---------------------------------------------------------------------------------------
// Determinism: the same tree at every thread count, and through the fast column paths.

FakeTable copy_as_fake(const TableAccess& t) {
    // Reads the table cell by cell through its general interface and keeps bins, flags and targets
    // but no feature values, so the result shares no storage with the source.
    std::vector<testing::FakeColumn> columns;
    for (std::size_t c = 0; c < t.n_columns(); ++c) {
        testing::FakeColumn col;
        for (std::size_t r = 0; r < t.n_rows(); ++r) col.bins.push_back(t.binned_value(c, r));
        col.binary = t.is_binary_column(c);
        col.canary = t.is_canary(c);
        columns.push_back(std::move(col));
    }
    std::vector<double> y;
    for (std::size_t r = 0; r < t.n_rows(); ++r) y.push_back(t.target_value(r));
    // max_bins is carried over because it helps decide how a column is scored; with another value
    // the two tables could take different routes for more than their storage.
    return FakeTable(std::move(columns), std::move(y), t.max_bins());
}

// The same arguments give the same table. All draws come from one stream, six per row for the
// features and one for the noise, so an added draw shifts everything after it.
Table random_table(std::size_t n_rows, std::size_t canaries, bool sparse, std::uint64_t seed) {
    SeededStream s = seeded_stream(seed);
    std::vector<std::vector<double>> x;
    std::vector<double> y;
    for (std::size_t r = 0; r < n_rows; ++r) {
        std::vector<double> row;
        for (int f = 0; f < 6; ++f) {
            // The conditional applies to the whole of "sparse or column 2": those cells are 0 or
            // 1, the others quarter steps from 0 to 9.75.
            row.push_back(sparse || f == 2 ? static_cast<double>(draw_index(s, 2))
                                           : static_cast<double>(draw_index(s, 40)) / 4.0);
        }
        // The extra term keeps three classes possible in sparse data: the highest score is 1 + 3 +
        // 2 + 5 = 11, while without it 9 would be the limit and class 2, which needs 10, could not
        // occur.
        const double score = row[0] + 3 * row[2] + (sparse ? 2 * row[1] : 0.0) +
                             static_cast<double>(draw_index(s, 6));
        y.push_back(score < 6 ? 0.0 : score < 10 ? 1.0 : 2.0);
        x.push_back(std::move(row));
    }
    return build_table(std::move(x), std::move(y), canaries, BinsSetting::automatic()).value();
}

TEST(Determinism, SameTreeAtOneTwoAndEightThreads) {
    auto pool2 = ThreadPool::create(2).value();
    auto pool8 = ThreadPool::create(8).value();
    std::size_t compared = 0;
    for (const auto& [canaries, sparse] : {std::pair{0u, false}, std::pair{2u, false}, std::pair{1u, true}}) {
        // Large enough that the upper nodes are scored on the pool, small nodes sequentially.
        const Table table = random_table(3000, canaries, sparse, 11 + canaries);
        const FakeTable fake = copy_as_fake(table);
        for (TreeType type : {TreeType::Id3, TreeType::C45, TreeType::Cart, TreeType::Randomized,
                              TreeType::Oblivious}) {
            for (Criterion criterion : {Criterion::Gini, Criterion::Entropy}) {
                for (auto max_features : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3}}) {
                    const TreeSettings s = settings(6, 2, 2, max_features, 77);
                    // The reference is the real table trained without a pool. The fake copy and
                    // each pool size are compared with it, so a mismatch points at either the
                    // column path or the threading.
                    const std::string base = testing::fingerprint(train(table, type, criterion, s));
                    EXPECT_EQ(testing::fingerprint(train(fake, type, criterion, s)), base);
                    for (const auto& pool : {pool2, pool8}) {
                        std::string other;
                        pool->run([&] {
                            other = testing::fingerprint(train(table, type, criterion, s, pool.get()));
                        });
                        EXPECT_EQ(other, base) << static_cast<int>(type) << " threads " << pool->threads();
                    }
                    ++compared;
                }
            }
        }
    }
    // Three tables, five tree types, two criteria and two feature limits make 60, so a combination
    // that is silently dropped fails the test.
    EXPECT_EQ(compared, 60u);
}

TEST(Determinism, CountingColumnsPerNodeGivesTheCarriedHistogramsTree) {
    const Table table = random_table(300, 1, false, 5);
    for (TreeType type : {TreeType::Cart, TreeType::Randomized}) {
        const TreeSettings s = settings(6, 2, 1);
        const DecisionTreeClassifier carried = train(table, type, Criterion::Entropy, s);
        auto ctx = make_classifier_context(table, type, Criterion::Entropy, LearnerContext{}, s);
        ASSERT_TRUE(ctx.has_value());
        // With no budget for histogram cells, none can be passed from parent to child and each
        // node must count its columns afresh. The context otherwise equals the one behind the
        // carried tree.
        ctx->histogram_cell_budget = 0;
        std::vector<std::size_t> rows(table.n_rows());
        // Ascending row order is part of the input: node seeds and randomized thresholds depend on
        // it, so another order could give another tree.
        for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = i;
        ClassifierNodeTree counted;
        counted.root = build_binary_tree(*ctx, counted.nodes, rows);
        // Starts from a copy so that the labels agree and the fingerprints can differ only in the
        // tree.
        DecisionTreeClassifier other = carried;
        other.tree = counted;
        EXPECT_EQ(testing::fingerprint(other), testing::fingerprint(carried));
    }
}

// A caller that knows the class indices (a forest member) gets the tree the targets give,
// whichever of the index lists it hands over, and its buffers back for the next tree.
TEST(Determinism, KnownClassesGiveTheTargetsTree) {
    for (const auto& [canaries, sparse] : {std::pair{0u, false}, std::pair{1u, true}}) {
        const Table table = random_table(600, canaries, sparse, 23);
        std::vector<double> targets;
        for (std::size_t r = 0; r < table.n_rows(); ++r) targets.push_back(table.target_value(r));
        const std::vector<double> labels = sorted_class_labels(targets);
        ASSERT_EQ(labels.size(), 3u);
        std::vector<std::uint32_t> of_row;
        for (double t : targets) {
            // A class index is the position of the target among the sorted labels, the numbering
            // the learner derives itself when it is given only targets.
            of_row.push_back(static_cast<std::uint32_t>(
                std::find(labels.begin(), labels.end(), t) - labels.begin()));
        }
        for (TreeType type : {TreeType::Cart, TreeType::Randomized, TreeType::Id3,
                              TreeType::Oblivious}) {
            for (auto max_features : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{2}}) {
                const TreeSettings s = settings(6, 2, 1, max_features, 31);
                const std::string base = testing::fingerprint(train(table, type, Criterion::Entropy, s));
                for (bool bytes : {false, true}) {
                    KnownClasses known;
                    known.labels = labels;
                    known.of_row = of_row;
                    // The byte list repeats the same indices in a narrower type, which three
                    // classes fit easily. Left empty, it makes the trainer use the wide list.
                    if (bytes) known.byte_of_row.assign(of_row.begin(), of_row.end());
                    // Wrong in length and, in a table of 600 rows, out of range: the trainer must
                    // rebuild the list before reading it.
                    known.rows.assign(5, 999);  // stale scratch from an earlier tree
                    const DecisionTreeClassifier m =
                        train_classifier_tree(table, type, Criterion::Entropy, LearnerContext{}, s, known);
                    EXPECT_EQ(testing::fingerprint(m), base)
                        << static_cast<int>(type) << (bytes ? " bytes" : " indices");
                    EXPECT_EQ(m.class_labels, labels);
                    // The caller reuses these buffers for its next tree, so the class list has to
                    // come back at full length after training.
                    EXPECT_EQ(known.of_row.size(), table.n_rows());
                }
            }
        }
    }
}

// Backs the comparisons above, which would pass just as well if each tree were a single leaf.
TEST(Determinism, RealTreesAreNotTrivial) {
    const Table table = random_table(300, 0, false, 11);
    auto m = train(table, TreeType::Cart, Criterion::Gini, settings(6, 2, 2));
    // Seven nodes are a full binary tree of depth two, so more than seven means the tree has grown
    // past that.
    EXPECT_GT(nodes_of(m).nodes.size(), 7u);
    auto o = train(table, TreeType::Oblivious, Criterion::Entropy, settings(4, 2, 2));
    // All four permitted levels are used, so the search is stopped by the depth limit and not by a
    // lack of gain.
    EXPECT_EQ(std::get<ClassifierObliviousTree>(o.tree).levels.size(), 4u);
    auto w = train(table, TreeType::C45, Criterion::Entropy, settings(4, 2, 2));
    EXPECT_TRUE(std::holds_alternative<ClassifierMultiway>(nodes_of(w).nodes.back()));
}

}  // namespace
}  // namespace wendlemoor
