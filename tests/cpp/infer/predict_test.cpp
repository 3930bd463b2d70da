/*
 * Checks prediction on small hand-built models whose answers can be worked out on paper, comparing
 * results exactly rather than within a tolerance. The builders share one set of bin boundaries, so
 * a raw value such as 2.5 stands for a known bin; a test then sends rows through the entries that
 * bin and predict in one call, or prepares a table first and hands it to a lower-level function.
 * Bad input is expected back as an error value, while a malformed tree or an unusable table given
 * straight to the walk must raise Panic.
 */
#include <gtest/gtest.h>

#include <bit>

#include <cmath>
#include <limits>

#include "support/panic.hpp"
#include "data/table.hpp"
#include "infer/inputs.hpp"
#include "infer/predict.hpp"

namespace wendlemoor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Feature 0 numeric: bins 0 (up to 1.0), 1 (up to 2.0), 2 (up to 3.0), 3 (up to 4.0).
BinBoundaries one_numeric() {
    // Each bound is the inclusive top of its bin: 1.0 is still bin 0 and goes left at a split on
    // bin 0, while 1.5 is already bin 1.
    return {std::vector<NumericBinBoundary>{{0, 1.0}, {1, 2.0}, {2, 3.0}, {3, 4.0}}};
}

// Root binary split on feature 0 at bin 0: left leaf counts [0, 3, 1] (class 1), right leaf
// counts all zero (class 0). Labels 10, 20, 30.
DecisionTreeClassifier binary_classifier() {
    // Nodes refer to their children by index, so the leaves take 0 and 1 and the split that joins
    // them is node 2, the root. Tests that damage the tree reach for nodes[2], so keep this order.
    DecisionTreeClassifier m;
    m.class_labels = {10.0, 20.0, 30.0};
    m.bin_boundaries = one_numeric();
    m.num_features = 1;
    ClassifierNodeTree t;
    t.nodes.push_back(ClassifierLeaf{{0, 3, 1}, 1, 4});
    // The zero counts are deliberate: a leaf without samples must give a row of zeros instead of
    // dividing by zero, and its label still comes from the stored class.
    t.nodes.push_back(ClassifierLeaf{{0, 0, 0}, 0, 0});
    t.nodes.push_back(ClassifierBinary{{0, 3, 1}, 0, 0, 1, 4, 0.5, 0.1, 0});
    t.root = 2;
    m.tree = t;
    return m;
}

// Multiway on feature 0 with branches for bins 1 and 3; unmatched answers class 2 with the
// node's own counts [1, 1, 2].
DecisionTreeClassifier multiway_classifier() {
    // Labels, boundaries and feature count are taken over from the binary model; the tree and its
    // type are replaced.
    DecisionTreeClassifier m = binary_classifier();
    m.tree_type = TreeType::Id3;
    ClassifierNodeTree t;
    t.nodes.push_back(ClassifierLeaf{{4, 0, 0}, 0, 4});
    t.nodes.push_back(ClassifierLeaf{{0, 4, 0}, 1, 4});
    // Each branch pairs a bin with a child index: bin 1 goes to node 0 and bin 3 to node 1. The
    // node's own counts sum to 4, so an unmatched bin gives 1/4, 1/4, 2/4.
    t.nodes.push_back(ClassifierMultiway{{{1, 0}, {3, 1}}, {1, 1, 2}, 0, 2, 8, 0.5, 0.1});
    t.root = 2;
    m.tree = t;
    return m;
}

// The root is the sole leaf, so the answer is the given value whatever the row holds, which keeps
// ensemble sums easy to work out by hand.
DecisionTreeRegressor leaf_regressor(double value) {
    DecisionTreeRegressor m;
    m.bin_boundaries = one_numeric();
    m.num_features = 1;
    m.tree = RegressorNodeTree{{RegressorLeaf{std::nullopt, value, 1}}, 0};
    return m;
}

// One leaf whose counts give the probability row.
DecisionTreeClassifier leaf_classifier(std::vector<std::uint64_t> counts, std::uint64_t cls) {
    // The class is stored as given and not derived from the counts, so the caller must pass a pair
    // that agrees. The sample count stays 1 even for counts {1, 1}, whose row is still expected to
    // be [0.5, 0.5].
    DecisionTreeClassifier m;
    m.class_labels = {0.0, 1.0};
    m.bin_boundaries = one_numeric();
    m.num_features = 1;
    m.tree = ClassifierNodeTree{{ClassifierLeaf{std::move(counts), cls, 1}}, 0};
    return m;
}

TEST(ClassifierPredict, ProbabilityRowsAndLabels) {
    const TrainedModel model = binary_classifier();
    // Bins 0 and 2: left leaf, then right leaf.
    auto values = model_predict_rows(model, {{1.0}, {2.5}});
    ASSERT_TRUE(values.has_value());
    // The tree yields a class index that is then looked up in class_labels: index 1 becomes 20,
    // and the empty leaf's index 0 becomes 10.
    EXPECT_EQ(*values, (std::vector<double>{20.0, 10.0}));
    auto proba = model_predict_proba_rows(model, {{1.0}, {2.5}});
    ASSERT_TRUE(proba.has_value());
    EXPECT_EQ(proba->n_rows, 2u);
    EXPECT_EQ(proba->n_classes, 3u);
    // Rows lie one after another, n_classes values each: 0/4, 3/4, 1/4 from the left leaf, then
    // the zeros of the empty one.
    EXPECT_EQ(proba->values, (std::vector<double>{0.0, 0.75, 0.25, 0.0, 0.0, 0.0}));
}

TEST(ClassifierPredict, MultiwayUnmatchedBinAnswersFromTheNode) {
    const TrainedModel model = multiway_classifier();
    // Values 1.5, 2.5 and 3.5 give bins 1, 2 and 3.
    auto values = model_predict_rows(model, {{1.5}, {2.5}, {3.5}});
    ASSERT_TRUE(values.has_value());
    // Bin 1 reaches node 0 (label 10), bin 2 has no branch and takes the node's class 2 (label
    // 30), and bin 3 reaches node 1 (label 20).
    EXPECT_EQ(*values, (std::vector<double>{10.0, 30.0, 20.0}));
    auto proba = model_predict_proba_rows(model, {{2.5}});
    ASSERT_TRUE(proba.has_value());
    EXPECT_EQ(proba->values, (std::vector<double>{0.25, 0.25, 0.5}));
    // The single-tree function takes a prepared table and a row index, and must agree with the
    // entry that prepares the row itself.
    auto table = prepare_row_input({{2.5}}, one_numeric());
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(classifier_tree_proba(std::get<DecisionTreeClassifier>(model), *table, 0),
              (std::vector<double>{0.25, 0.25, 0.5}));
}

TEST(ObliviousPredict, FirstLevelIsMostSignificantBit) {
    // Level 0: feature 0 above bin 1; level 1: feature 1 (binary) true.
    BinBoundaries b = {one_numeric()[0], std::nullopt};
    DecisionTreeRegressor r;
    r.bin_boundaries = b;
    r.num_features = 2;
    RegressorObliviousTree t;
    // Each level adds one bit to the leaf index, the first level the highest. Row {3.0, 0.0} has
    // bin 2 above 1, giving 1, then false, giving 0: index 2.
    t.levels = {TreeLevel{0, 4, 0, 0, 1}, TreeLevel{1, 4, 0, 0, 0}};
    // Leaf values equal their own index, so the predictions below read directly as the leaf
    // reached.
    t.leaf_values = {0.0, 1.0, 2.0, 3.0};
    t.leaf_sample_counts = {1, 1, 1, 1};
    t.leaf_variances = {std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    r.tree = t;
    auto values = model_predict_rows(r, {{1.0, 0.0}, {1.0, 1.0}, {3.0, 0.0}, {3.0, 1.0}});
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, (std::vector<double>{0.0, 1.0, 2.0, 3.0}));

    DecisionTreeClassifier c;
    c.class_labels = {5.0, 6.0};
    c.bin_boundaries = b;
    c.num_features = 2;
    c.tree_type = TreeType::Oblivious;
    // Classes and counts are indexed by leaf like the regression values. Row {3.0, 1.0} reaches
    // leaf 3, whose class 0 gives label 5; row {3.0, 0.0} reaches leaf 2, whose counts {1, 3} give
    // 0.25 and 0.75.
    c.tree = ClassifierObliviousTree{t.levels, {0, 1, 1, 0}, {1, 1, 1, 1},
                                     {{1, 0}, {0, 2}, {1, 3}, {0, 0}}};
    auto labels = model_predict_rows(c, {{1.0, 1.0}, {3.0, 1.0}});
    ASSERT_TRUE(labels.has_value());
    EXPECT_EQ(*labels, (std::vector<double>{6.0, 5.0}));
    auto proba = model_predict_proba_rows(c, {{3.0, 0.0}});
    ASSERT_TRUE(proba.has_value());
    EXPECT_EQ(proba->values, (std::vector<double>{0.25, 0.75}));
}

TEST(RegressionPredict, ProbabilitiesRefusedOnlyForValidInput) {
    const TrainedModel model = leaf_regressor(1.5);
    auto ragged = model_predict_proba_rows(model, {{1.0, 2.0}});
    ASSERT_FALSE(ragged.has_value());
    // The shape is checked before the kind of model: row 0 has 2 values where 1 is expected, and
    // that error wins over the refusal of probabilities.
    EXPECT_EQ(ragged.error(), InferenceError(InferenceError::RaggedRows{0, 1, 2}));
    auto valid = model_predict_proba_rows(model, {{1.0}});
    ASSERT_FALSE(valid.has_value());
    EXPECT_TRUE(valid.error().is<InferenceError::ProbabilityPredictionRequiresClassification>());
    // 9.0 lies above the last bound, 4.0, and is still accepted as input.
    auto values = model_predict_rows(model, {{1.0}, {9.0}});
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, (std::vector<double>{1.5, 1.5}));
}

TEST(ForestPredict, AveragesMembers) {
    RandomForest forest;
    forest.classification = true;
    forest.bin_boundaries = one_numeric();
    forest.n_features = 1;
    // The average is taken over probabilities, not votes: (1 + 0 + 0.5) / 3 = 0.5 for each class.
    // A majority vote would also pick class 0, but would not give this row.
    forest.members = {leaf_classifier({1, 0}, 0), leaf_classifier({0, 1}, 1),
                      leaf_classifier({1, 1}, 0)};
    const TrainedModel model = forest;
    // Rows [1, 0], [0, 1], [0.5, 0.5] average to [0.5, 0.5]: the first label wins the tie.
    auto proba = model_predict_proba_rows(model, {{1.0}});
    ASSERT_TRUE(proba.has_value());
    EXPECT_EQ(proba->values, (std::vector<double>{0.5, 0.5}));
    auto values = model_predict_rows(model, {{1.0}});
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, (std::vector<double>{0.0}));

    RandomForest regression;
    regression.bin_boundaries = one_numeric();
    regression.members = {leaf_regressor(1.0), leaf_regressor(2.0)};
    const TrainedModel reg_model = regression;
    auto mean = model_predict_rows(reg_model, {{1.0}});
    ASSERT_TRUE(mean.has_value());
    EXPECT_EQ(*mean, (std::vector<double>{1.5}));
    EXPECT_FALSE(model_predict_proba_rows(reg_model, {{1.0}}).has_value());
}

TEST(BoostedPredict, SigmoidAndLabelsAtTheEdges) {
    // With no members the raw score is the base score alone, so the edge at 0 can be set exactly.
    GradientBoostedTrees g;
    g.classification = true;
    g.class_labels = std::vector<double>{3.0, 7.0};
    g.bin_boundaries = one_numeric();
    g.base_score = 0.0;
    // A score of exactly 0 gives p = 0.5 and the second label.
    auto proba = model_predict_proba_rows(g, {{1.0}});
    ASSERT_TRUE(proba.has_value());
    EXPECT_EQ(proba->values, (std::vector<double>{0.5, 0.5}));
    auto values = model_predict_rows(g, {{1.0}});
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(*values, (std::vector<double>{7.0}));

    // base + w0 * p0 + w1 * p1, left to right.
    g.base_score = -1000.0;
    // The members add 0.5 * 2.0 = 1 and 0.25 * -4.0 = -1, so the score comes back to exactly -1000
    // and the vector comparison needs no tolerance.
    g.members = {leaf_regressor(2.0), leaf_regressor(-4.0)};
    g.tree_weights = {0.5, 0.25};
    auto table = prepare_row_input({{1.0}}, one_numeric());
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(boosted_raw_scores(g, *table), (std::vector<double>{-1000.0 + 1.0 - 1.0}));
    ProbabilityRows far = boosted_predict_proba(std::vector<double>{-1000.0});
    EXPECT_TRUE(std::isfinite(far.values[0]) && std::isfinite(far.values[1]));
    // The first value is the first class's probability, so a very negative score gives it the full
    // 1.0.
    EXPECT_EQ(far.values[0], 1.0);
    EXPECT_EQ(sigmoid(-1000.0), std::exp(-1000.0) / (1.0 + std::exp(-1000.0)));

    g.classification = false;
    g.class_labels.reset();
    EXPECT_FALSE(model_predict_proba_rows(g, {{1.0}}).has_value());
}

// The logistic function keeps the bits of its two-branch form for every kind of score.
TEST(Sigmoid, BitsOfTheTwoBranchForm) {
    // Each branch raises e to a power that is not positive, so a large score cannot turn into
    // infinity over infinity. -0.0 takes the first branch, and NaN fails the comparison and takes
    // the second.
    auto two_branch = [](double s) {
        if (s >= 0.0) return 1.0 / (1.0 + std::exp(-s));
        const double e = std::exp(s);
        return e / (1.0 + e);
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> scores{0.0, -0.0, 1e-300, -1e-300, 0.5, -0.5, 36.0, -36.0, 709.0, -745.0,
                               1000.0, -1000.0, inf, -inf, nan, -nan,
                               std::numeric_limits<double>::denorm_min()};
    for (int i = -4000; i <= 4000; ++i) scores.push_back(i * 0.0137);
    for (double s : scores) {
        // Comparing bits lets NaN results match, which == never does, and tells results apart that
        // differ in the last bit or in the sign of zero.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(sigmoid(s)),
                  std::bit_cast<std::uint64_t>(two_branch(s)))
            << s;
    }
}

TEST(PredictClassFromProba, FirstMaximumByTotalOrder) {
    // Row 0 ties at 0.5 and the earlier index 1 wins, label 2. In row 1 NaN ranks above 1.0, label
    // 1. In row 2 -0.0 ranks below 0.0, so index 0 holds the first maximum, label 1.
    ProbabilityRows p{3, 3, {0.25, 0.5, 0.5, kNaN, 1.0, 0.0, 0.0, -0.0, 0.0}};
    EXPECT_EQ(predict_class_from_proba(p, std::vector<double>{1, 2, 3}),
              (std::vector<double>{2, 1, 1}));
    // A row without classes has no maximum to return, so it must panic rather than index an empty
    // list.
    ProbabilityRows empty_row{1, 0, {}};
    EXPECT_THROW(predict_class_from_proba(empty_row, std::vector<double>{}), Panic);
}

TEST(WalkSafety, NeverReadsOutsideTheModelOrTable) {
    // A cycle in an imported node list stops instead of looping forever.
    DecisionTreeRegressor cyclic = leaf_regressor(0.0);
    // Node 0 sends both ways to node 1 and node 1 sends both ways back to node 0, so no row can
    // reach a leaf.
    cyclic.tree = RegressorNodeTree{{RegressorBinary{std::nullopt, 0, 1, 1, 1, 0, 0, 0},
                                     RegressorBinary{std::nullopt, 0, 0, 0, 1, 0, 0, 0}},
                                    0};
    auto table = prepare_row_input({{1.0}}, one_numeric());
    ASSERT_TRUE(table.has_value());
    EXPECT_THROW(model_predict(cyclic, *table), Panic);

    // A child index beyond the node list.
    DecisionTreeClassifier broken = binary_classifier();
    // Node 2 is the root and value 1.0 goes left there, so the walk is sure to meet the bad index
    // 9.
    std::get<ClassifierBinary>(std::get<ClassifierNodeTree>(broken.tree).nodes[2]).left = 9;
    EXPECT_THROW(model_predict(broken, *table), Panic);

    // A table without the model's feature column: the column check stops the walk.
    DecisionTreeClassifier wide = binary_classifier();
    std::get<ClassifierBinary>(std::get<ClassifierNodeTree>(wide.tree).nodes[2]).feature = 1;
    EXPECT_THROW(model_predict(wide, *table), Panic);

    // Through the input entries a short table is a feature-count error instead.
    auto narrow = build_table({{1.0}}, {0.0}, 0, BinsSetting::automatic());
    ASSERT_TRUE(narrow.has_value());
    TrainedModel two = binary_classifier();
    {
        // Adding a second, binary feature to the boundaries is enough to make the model expect two
        // columns: num_features is still 1, yet the error below names 2.
        auto& boundaries = std::get<DecisionTreeClassifier>(two).bin_boundaries;
        BinBoundaries::List wider = boundaries.list();
        wider.push_back(std::nullopt);
        boundaries = std::move(wider);
    }
    auto refused = model_predict_table(two, *narrow);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), InferenceError(InferenceError::FeatureCountMismatch{2, 1}));

    // A wider table is read on the model's features only.
    auto wider = build_table({{1.0, 0.0, 0.5}, {0.0, 1.0, 7.0}}, {0.0, 0.0}, 0, BinsSetting::automatic());
    // The same rows without the third column give the reference answers for the wider table.
    auto exact = build_table({{1.0, 0.0}, {0.0, 1.0}}, {0.0, 0.0}, 0, BinsSetting::automatic());
    ASSERT_TRUE(wider.has_value());
    ASSERT_TRUE(exact.has_value());
    auto on_wide = model_predict_table(two, *wider);
    auto on_exact = model_predict_table(two, *exact);
    ASSERT_TRUE(on_wide.has_value()) << on_wide.error().message();
    EXPECT_EQ(*on_wide, *on_exact);
    auto proba_wide = model_predict_proba_table(two, *wider);
    ASSERT_TRUE(proba_wide.has_value());
    EXPECT_EQ(*proba_wide, *model_predict_proba_table(two, *exact));
}

}  // namespace
}  // namespace wendlemoor
