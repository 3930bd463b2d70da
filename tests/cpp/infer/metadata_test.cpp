/*
 * Checks how training settings are reported for single trees, forests and boosted ensembles, first
 * as whole metadata records and then through accessors that each read one value. Two helpers build
 * one-leaf models by hand, so no training runs. The ensembles are given settings that differ from
 * their members', which shows whether a reported value came from the ensemble or from its first
 * member. Unset optional fields are checked as carefully as set ones, because a setting that does
 * not apply must stay absent.
 */
#include <gtest/gtest.h>

#include "support/panic.hpp"
#include "infer/metadata.hpp"
#include "ir/training_metadata.hpp"

namespace wendlemoor {
namespace {

// The depth and sample limits are 5, 4 and 2, all different, so a mix-up between them would show
// in the record.
DecisionTreeClassifier classifier() {
    DecisionTreeClassifier m;
    m.max_depth = 5;
    m.min_samples_split = 4;
    m.min_samples_leaf = 2;
    m.class_labels = {1.0, 2.0};
    m.canaries = 2;
    m.tree_type = TreeType::Id3;
    m.criterion = Criterion::Entropy;
    m.tree = ClassifierNodeTree{{ClassifierLeaf{{1, 1}, 0, 2}}, 0};
    return m;
}

// Both max_features and seed are set here, so the tests can show that the record passes on the
// first and drops the second.
DecisionTreeRegressor regressor(RegressionTreeKind kind) {
    DecisionTreeRegressor m;
    m.options.max_depth = 3;
    m.options.min_samples_split = 6;
    m.options.min_samples_leaf = 1;
    m.options.max_features = 2;
    m.options.seed = 99;
    m.canaries = 0;
    m.tree_type = kind;
    m.criterion = Criterion::Median;
    m.tree = RegressorNodeTree{{RegressorLeaf{std::nullopt, 0.0, 1}}, 0};
    return m;
}

TEST(TrainingMetadataRecord, SingleTrees) {
    TrainingMetadata c = classifier_tree_training_metadata(classifier());
    EXPECT_EQ(c.algorithm, "dt");
    EXPECT_EQ(c.task, "classification");
    EXPECT_EQ(c.tree_type, "id3");
    EXPECT_EQ(c.criterion, "entropy");
    EXPECT_EQ(c.canaries, 2u);
    EXPECT_FALSE(c.compute_oob);
    EXPECT_EQ(c.max_depth, 5u);
    EXPECT_EQ(c.min_samples_split, 4u);
    EXPECT_EQ(c.min_samples_leaf, 2u);
    EXPECT_EQ(c.max_features, std::nullopt);
    EXPECT_EQ(c.class_labels, (std::vector<double>{1.0, 2.0}));
    // Each optional converts to true when it holds a value, even 0 or false, so this requires all
    // of them to be empty.
    EXPECT_FALSE(c.n_trees || c.seed || c.oob_score || c.learning_rate || c.bootstrap ||
                 c.top_gradient_fraction || c.other_gradient_fraction);

    TrainingMetadata r = regression_tree_training_metadata(regressor(RegressionTreeKind::Randomized));
    EXPECT_EQ(r.task, "regression");
    EXPECT_EQ(r.tree_type, "randomized");
    EXPECT_EQ(r.criterion, "median");
    EXPECT_EQ(r.max_features, 2u);
    EXPECT_EQ(r.seed, std::nullopt);  // the tree's own seed is not an option of "dt"
    EXPECT_EQ(r.class_labels, std::nullopt);
}

TEST(TrainingMetadataRecord, ForestStartsFromFirstMember) {
    RandomForest f;
    f.members = {classifier(), classifier()};
    f.classification = true;
    f.max_features = 3;
    f.seed = 7;
    f.compute_oob = true;
    f.oob_score = 0.875;
    // Set to differ from the members' id3, so the check on tree_type below can tell the two
    // sources apart.
    f.tree_type = TreeType::C45;
    TrainingMetadata m = forest_training_metadata(f);
    EXPECT_EQ(m.algorithm, "rf");
    EXPECT_EQ(m.tree_type, "id3");  // the member's record
    EXPECT_EQ(m.n_trees, 2u);
    EXPECT_EQ(m.max_features, 3u);
    EXPECT_EQ(m.seed, 7u);
    EXPECT_TRUE(m.compute_oob);
    EXPECT_EQ(m.oob_score, 0.875);
    EXPECT_EQ(m.class_labels, (std::vector<double>{1.0, 2.0}));
    EXPECT_EQ(m.bootstrap, std::nullopt);

    RandomForest empty;
    // The record starts from the first member, so a forest without members has nothing to start
    // from and panics.
    EXPECT_THROW(forest_training_metadata(empty), Panic);
}

TEST(TrainingMetadataRecord, BoostedModel) {
    GradientBoostedTrees g;
    g.members = {regressor(RegressionTreeKind::Cart)};
    g.tree_weights = {0.1};
    // The member is a cart tree with 0 canaries and max_features 2. The values set here must win
    // over those.
    g.tree_type = TreeType::Oblivious;
    g.canaries = 2;
    g.max_features = 4;
    g.learning_rate = 0.3;
    g.bootstrap = true;
    TrainingMetadata m = boosted_training_metadata(g);
    EXPECT_EQ(m.algorithm, "gbm");
    EXPECT_EQ(m.task, "regression");
    EXPECT_EQ(m.tree_type, "oblivious");
    // The member's own criterion is median; a boosted record reports second_order instead.
    EXPECT_EQ(m.criterion, "second_order");
    EXPECT_EQ(m.canaries, 2u);
    // The limits on depth and samples do come from the first member.
    EXPECT_EQ(m.max_depth, 3u);
    EXPECT_EQ(m.min_samples_split, 6u);
    EXPECT_EQ(m.n_trees, 1u);
    EXPECT_EQ(m.learning_rate, 0.3);
    EXPECT_EQ(m.bootstrap, true);
    // Not assigned in this test, so the expected 0.2 is a default.
    EXPECT_EQ(m.top_gradient_fraction, 0.2);
    EXPECT_EQ(m.class_labels, std::nullopt);

    // Unlike a forest, a boosted model may be empty: the limits are then unset and the tree count
    // is 0. One weight remains in tree_weights, so the count follows the members.
    g.members.clear();
    TrainingMetadata none = boosted_training_metadata(g);
    EXPECT_EQ(none.n_trees, 0u);
    EXPECT_FALSE(none.max_depth || none.min_samples_split || none.min_samples_leaf);

    g.tree_type = TreeType::Id3;
    EXPECT_THROW(boosted_training_metadata(g), Panic);
}

TEST(MetadataAccessors, ValuesPerModelKind) {
    const TrainedModel tree = classifier();
    EXPECT_EQ(model_canaries(tree), 2u);
    EXPECT_FALSE(model_bootstrap(tree));
    EXPECT_FALSE(model_compute_oob(tree));
    EXPECT_EQ(model_seed(tree), std::nullopt);
    EXPECT_EQ(model_n_trees(tree), std::nullopt);
    EXPECT_EQ(model_tree_type(tree), TreeType::Id3);
    // The optimized model reports the tree type as a number: 0 for id3 here and 3 for randomized
    // below.
    EXPECT_EQ(optimized_model_tree_type(tree), 0);
    EXPECT_EQ(model_criterion(tree), Criterion::Entropy);

    const TrainedModel randomized = regressor(RegressionTreeKind::Randomized);
    EXPECT_EQ(optimized_model_tree_type(randomized), 3);
    EXPECT_EQ(model_task(randomized), Task::Regression);
    EXPECT_EQ(model_max_features(randomized), 2u);

    RandomForest f;
    f.members = {regressor(RegressionTreeKind::Cart), regressor(RegressionTreeKind::Cart)};
    f.criterion = Criterion::Mean;
    const TrainedModel forest = f;
    EXPECT_EQ(model_canaries(forest), 0u);
    // The accessor answers false, whereas the forest's metadata record leaves bootstrap unset.
    EXPECT_FALSE(model_bootstrap(forest));
    EXPECT_EQ(model_n_trees(forest), 2u);
    EXPECT_EQ(model_algorithm(forest), Algorithm::RandomForest);
    EXPECT_EQ(model_oob_score(forest), std::nullopt);

    // No members are added, so these accessors must work from the ensemble's own fields. The tree
    // count is then 0, not absent as for a single tree, and the learning rate is the default 0.1.
    GradientBoostedTrees g;
    g.classification = true;
    g.bootstrap = true;
    const TrainedModel boosted = g;
    EXPECT_TRUE(model_bootstrap(boosted));
    EXPECT_EQ(model_criterion(boosted), Criterion::SecondOrder);
    EXPECT_EQ(model_task(boosted), Task::Classification);
    EXPECT_EQ(model_learning_rate(boosted), 0.1);
    EXPECT_EQ(model_n_trees(boosted), 0u);
}

}  // namespace
}  // namespace wendlemoor
