/*
 * Exercises the training entry point from the outside: error texts, enum names and codes,
 * criterion resolution, option validation and the kind of model that comes back. A request passes
 * through resolve_criterion, then the option checks, then the trainer for its algorithm, and the
 * tests pin the result of those stages separately. Failures travel as values inside nested error
 * variants, so tests compare either the final message or the alternative held. The tables are
 * small fakes with bins given directly, which makes the expected splits and row numbers easy to
 * work out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "classifier_fake_table.hpp"
#include "support/cpu_cores.hpp"
#include "train/entry.hpp"
#include "train/options.hpp"

namespace wendlemoor {
namespace {

using testing::FakeTable;

// Both task wrappers hold the same TargetError type. The wrapper supplies the leading word for a
// non-finite target, giving "Classification targets" or "Regression targets", while the
// empty-target text is identical under both. NaN is spelled "NaN" and infinity "inf", whatever the
// platform's own formatting would print.
TEST(TrainErrorText, EveryVariant) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    using TE = TrainError;
    struct Case {
        TrainError error;
        std::string text;
    };
    // The gradient length case is nested three deep: a tree error inside a boosting error inside a
    // training error. Its text must come out with no prefix added on the way, so lengths 5 and 4
    // read "expected 5 values, found 4". The thread pool case shows the closing full stop being
    // added after the supplied reason.
    const std::vector<Case> cases{
        {TE{TE::ClassificationTarget{TargetError{TargetError::EmptyTarget{}}}},
         "Cannot train on an empty target vector."},
        {TE{TE::RegressionTarget{TargetError{TargetError::EmptyTarget{}}}},
         "Cannot train on an empty target vector."},
        {TE{TE::ClassificationTarget{TargetError{TargetError::NonFiniteTarget{3, nan}}}},
         "Classification targets must be finite values. Found NaN at row 3."},
        {TE{TE::RegressionTarget{TargetError{TargetError::NonFiniteTarget{4, inf}}}},
         "Regression targets must be finite values. Found inf at row 4."},
        {TE{TE::Boosting{BoostingError{BoostingError::UnsupportedClassCount{3}}}},
         "Gradient boosting currently supports binary classification only. Found 3 classes."},
        {TE{TE::Boosting{BoostingError{BoostingError::Tree{
             SecondOrderTreeError{SecondOrderTreeError::GradientLengthMismatch{5, 4}}}}}},
         "Gradient length mismatch: expected 5 values, found 4."},
        {TE{TE::InvalidPhysicalCoreCount{0, 8}},
         "Requested 0 physical cores, but the available physical core count is 8."},
        {TE{TE::ThreadPoolBuildFailed{"no threads"}},
         "Failed to build training thread pool: no threads."},
        {TE{TE::UnsupportedConfiguration{Task::Regression, TreeType::Id3, Criterion::Auto}},
         "Unsupported training configuration: task=Regression, tree_type=Id3, criterion=Auto."},
        {TE{TE::InvalidMaxDepth{0}}, "max_depth must be at least 1. Received 0."},
        {TE{TE::InvalidMinSamplesSplit{0}}, "min_samples_split must be at least 1. Received 0."},
        {TE{TE::InvalidMinSamplesLeaf{0}}, "min_samples_leaf must be at least 1. Received 0."},
        {TE{TE::InvalidTreeCount{0}}, "Random forest requires at least one tree. Received 0."},
        {TE{TE::InvalidMaxFeatures{0}},
         "max_features must be at least 1 when provided as an integer. Received 0."},
        {TE{TE::InvalidObliviousDepth{25, 20}},
         "max_depth must be at most 20 for oblivious trees. Received 25."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// Covers boosting errors without the outer TrainError. Whole numbers must print without a decimal
// part, so 0.0 becomes "0" and -1.0 becomes "-1", while -0.5 and 1.5 keep their fraction. Negative
// infinity keeps its sign as "-inf".
TEST(BoostingErrorText, EveryVariant) {
    using BE = BoostingError;
    using SE = SecondOrderTreeError;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        BoostingError error;
        std::string text;
    };
    const std::vector<Case> cases{
        {BE{BE::NonFiniteTarget{2, -std::numeric_limits<double>::infinity()}},
         "Boosting targets must be finite values. Found -inf at row 2."},
        {BE{BE::InvalidLearningRate{0.0}}, "learning_rate must be finite and greater than 0. Found 0."},
        {BE{BE::InvalidTopGradientFraction{1.5}},
         "top_gradient_fraction must be in the interval (0, 1]. Found 1.5."},
        {BE{BE::InvalidOtherGradientFraction{0.4}},
         "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
         "other_gradient_fraction must be at most 1. Found 0.4."},
        {BE{BE::Tree{SE{SE::EmptyTable{}}}}, "Cannot train on an empty table."},
        {BE{BE::Tree{SE{SE::HessianLengthMismatch{3, 2}}}},
         "Hessian length mismatch: expected 3 values, found 2."},
        {BE{BE::Tree{SE{SE::NonFiniteGradient{1, nan}}}},
         "Gradients must be finite values. Found NaN at row 1."},
        {BE{BE::Tree{SE{SE::NonFiniteHessian{0, nan}}}},
         "Hessians must be finite values. Found NaN at row 0."},
        {BE{BE::Tree{SE{SE::NegativeHessian{7, -0.5}}}},
         "Hessians must be non-negative. Found -0.5 at row 7."},
        {BE{BE::Tree{SE{SE::InvalidL2Regularization{nan}}}},
         "l2_regularization must be finite and non-negative. Found NaN."},
        {BE{BE::Tree{SE{SE::InvalidMinSumHessianInLeaf{-1.0}}}},
         "min_sum_hessian_in_leaf must be finite and non-negative. Found -1."},
        {BE{BE::Tree{SE{SE::InvalidMinGainToSplit{-2.5}}}},
         "min_gain_to_split must be finite and non-negative. Found -2.5."},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// Two spellings exist for an enumerator: display_name gives the one used in error messages, such
// as "SecondOrder", and option_text gives the one used for options, such as "gbm". The parsers
// read the option spelling and return an empty optional for text they do not know.
TEST(Enumerations, NamesTextsAndCodes) {
    EXPECT_EQ(display_name(Task::Classification), "Classification");
    EXPECT_EQ(display_name(TreeType::C45), "C45");
    EXPECT_EQ(display_name(Criterion::SecondOrder), "SecondOrder");
    EXPECT_EQ(option_text(Algorithm::GradientBoosting), "gbm");
    EXPECT_EQ(parse_tree_type("randomized"), TreeType::Randomized);
    EXPECT_EQ(parse_criterion("median"), Criterion::Median);
    // SecondOrder is a real criterion with a display name, yet this spelling must not parse. In
    // the resolution table below it appears as the outcome of Auto under gradient boosting.
    EXPECT_FALSE(parse_criterion("second_order").has_value());
    // Matching is case-sensitive, so the display name of a task cannot be fed back in as an
    // option.
    EXPECT_FALSE(parse_task("Regression").has_value());
    EXPECT_EQ(parse_algorithm("rf"), Algorithm::RandomForest);
    // The integer values are pinned because reordering the enumerators, or inserting one ahead of
    // these, would change them without any compile error.
    EXPECT_EQ(static_cast<int>(TreeType::Oblivious), 4);
    EXPECT_EQ(static_cast<int>(Criterion::Median), 4);
    // The code identifies the kind of setting and not the number inside it: a count of 7 still has
    // code 4.
    EXPECT_EQ(MaxFeatures::of_count(7).code(), 4);
    // The two conversions run in opposite directions. Going from a tree type to a regression kind
    // can fail, since Id3 has no regression counterpart, so that direction returns an optional.
    EXPECT_EQ(tree_type_of(RegressionTreeKind::Randomized), TreeType::Randomized);
    EXPECT_EQ(regression_kind_of(TreeType::Oblivious), RegressionTreeKind::Oblivious);
    EXPECT_FALSE(regression_kind_of(TreeType::Id3).has_value());
}

// Sets the four fields that resolve_criterion is tested on and leaves the rest at their defaults.
// Later tests depend on those defaults being valid, and one of them checks the depth and minimum
// sample values directly.
TrainingOptions opts(Task task, Algorithm algorithm, TreeType tree_type, Criterion criterion) {
    TrainingOptions o;
    o.task = task;
    o.algorithm = algorithm;
    o.tree_type = tree_type;
    o.criterion = criterion;
    return o;
}

TEST(ResolveCriterion, CombinationRules) {
    using T = Task;
    using A = Algorithm;
    using Y = TreeType;
    using C = Criterion;
    // An empty resolved field means the combination must be rejected.
    struct Case {
        T task;
        A algorithm;
        Y tree_type;
        C requested;
        std::optional<C> resolved;
    };
    // For classification, Auto becomes Entropy with Id3 and C45 but Gini with Cart and Oblivious,
    // and an explicit Gini or Entropy is kept. For regression, Auto becomes Mean, an explicit
    // Median is kept, and Id3 is refused. Boosting turns Auto into SecondOrder, but refuses C45 as
    // well as an explicit Gini or Mean.
    const std::vector<Case> cases{
        {T::Classification, A::DecisionTree, Y::Id3, C::Auto, C::Entropy},
        {T::Classification, A::RandomForest, Y::C45, C::Auto, C::Entropy},
        {T::Classification, A::DecisionTree, Y::Cart, C::Auto, C::Gini},
        {T::Classification, A::DecisionTree, Y::Oblivious, C::Auto, C::Gini},
        {T::Classification, A::DecisionTree, Y::Id3, C::Gini, C::Gini},
        {T::Classification, A::DecisionTree, Y::Cart, C::Entropy, C::Entropy},
        {T::Classification, A::DecisionTree, Y::Cart, C::Mean, std::nullopt},
        {T::Classification, A::GradientBoosting, Y::Cart, C::Auto, C::SecondOrder},
        {T::Classification, A::GradientBoosting, Y::Cart, C::Gini, std::nullopt},
        {T::Classification, A::GradientBoosting, Y::C45, C::Auto, std::nullopt},
        {T::Regression, A::GradientBoosting, Y::Oblivious, C::Auto, C::SecondOrder},
        {T::Regression, A::GradientBoosting, Y::Randomized, C::Mean, std::nullopt},
        {T::Regression, A::DecisionTree, Y::Cart, C::Auto, C::Mean},
        {T::Regression, A::RandomForest, Y::Oblivious, C::Median, C::Median},
        {T::Regression, A::DecisionTree, Y::Cart, C::Gini, std::nullopt},
        {T::Regression, A::DecisionTree, Y::Id3, C::Auto, std::nullopt},
        {T::Regression, A::DecisionTree, Y::Cart, C::SecondOrder, std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = resolve_criterion(opts(c.task, c.algorithm, c.tree_type, c.requested));
        if (c.resolved) {
            // The fatal form is needed here: the next line dereferences the result, which must not
            // happen when it holds an error.
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(*r, *c.resolved);
        } else {
            ASSERT_FALSE(r.has_value());
            // The error has to carry the criterion as requested. A rejected Auto is therefore
            // reported as Auto and not as whatever it might have resolved to.
            const auto& u = std::get<TrainError::UnsupportedConfiguration>(r.error().value);
            EXPECT_EQ(u.criterion, c.requested);
            EXPECT_EQ(u.tree_type, c.tree_type);
            EXPECT_EQ(u.task, c.task);
        }
    }
    auto gini = resolve_criterion(opts(T::Regression, A::DecisionTree, Y::Cart, C::Gini));
    EXPECT_EQ(gini.error().message(),
              "Unsupported training configuration: task=Regression, tree_type=Cart, criterion=Gini.");
}

// Eight rows with one feature whose bins run 0 to 3 twice. The target is 1 exactly where the bin
// is 2 or 3, so a single split between bins 1 and 2 separates the classes perfectly. The last
// argument, 4, is the number of bins.
FakeTable small_table() {
    return FakeTable({testing::numeric({0, 1, 2, 3, 0, 1, 2, 3})},
                     {0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 1.0, 1.0}, 4);
}

// Starts with several invalid options at once and repairs them one at a time. Each message shows
// which check runs first among the faults still present, so changing the order of validation
// breaks this test even if every check remains.
TEST(TrainModel, ChecksRunInOrder) {
    FakeTable t = small_table();
    // Keeps the expected count at 1 or more, even if physical_core_count() were to return 0.
    const std::size_t available = std::max<std::size_t>(physical_core_count(), 1);
    // Reads the error without testing for success first, so it may only be called with options
    // that must fail. The options are taken by value, while the table is shared by reference.
    auto fails_with = [&](TrainingOptions o) { return train_model(t, o).error().message(); };

    // Three faults are present from here: Id3 for regression, zero cores and zero depth. The
    // unsupported combination wins.
    TrainingOptions o = opts(Task::Regression, Algorithm::DecisionTree, TreeType::Id3, Criterion::Auto);
    o.physical_cores = 0;
    o.max_depth = 0;
    EXPECT_EQ(fails_with(o),
              "Unsupported training configuration: task=Regression, tree_type=Id3, criterion=Auto.");
    o.tree_type = TreeType::Oblivious;  // supported now: the core count is next
    EXPECT_EQ(fails_with(o), "Requested 0 physical cores, but the available physical core count is " +
                                 std::to_string(available) + ".");
    // The core count is now valid, leaving depth and min_samples_split both at 0. Depth is
    // reported first.
    o.physical_cores = 1;
    o.min_samples_split = 0;
    EXPECT_EQ(fails_with(o), "max_depth must be at least 1. Received 0.");
    // Repairing the depth while breaking min_samples_leaf leaves two sample limits at 0, and the
    // split limit is reported before the leaf limit.
    o.max_depth = 3;
    o.min_samples_leaf = 0;
    EXPECT_EQ(fails_with(o), "min_samples_split must be at least 1. Received 0.");
    o.min_samples_split = 2;
    EXPECT_EQ(fails_with(o), "min_samples_leaf must be at least 1. Received 0.");
    o.min_samples_leaf = 1;
    // With the limit at 20 this requests 21 levels. The tree type is still Oblivious from the
    // earlier step, which is what makes the depth cap apply; under another type this value would
    // not test it.
    o.max_depth = MAX_OBLIVIOUS_LEVELS + 1;
    EXPECT_EQ(fails_with(o), "max_depth must be at most 20 for oblivious trees. Received 21.");
}

// A single tree has to come out the same whatever the core count, seed, max_features or n_trees,
// because those options must not influence it. The one-core model serves as the reference.
TEST(TrainModel, SingleClassificationTreeAnyCoreCountAnySeed) {
    FakeTable t = small_table();
    TrainingOptions o = opts(Task::Classification, Algorithm::DecisionTree, TreeType::Cart,
                             Criterion::Auto);
    o.physical_cores = 1;
    auto base = train_model(t, o);
    ASSERT_TRUE(base.has_value()) << base.error().message();
    const auto& tree = std::get<DecisionTreeClassifier>(*base);
    EXPECT_EQ(tree.criterion, Criterion::Gini);
    // The seed and max_features recorded for a single tree are 0 and absent. The three limits
    // after them are the defaults of TrainingOptions, since opts() does not set them.
    EXPECT_EQ(tree.seed, 0u);
    EXPECT_FALSE(tree.max_features.has_value());
    EXPECT_EQ(tree.max_depth, 8u);
    EXPECT_EQ(tree.min_samples_split, 2u);
    EXPECT_EQ(tree.min_samples_leaf, 1u);
    EXPECT_EQ(model_class_labels(*base), (std::vector<double>{0.0, 1.0}));
    // A request for 64 cores must succeed even on a machine with fewer. Nothing in this loop may
    // depend on the hardware that runs it.
    for (std::size_t cores : {2u, 8u, 64u}) {
        o.physical_cores = cores;
        // Gives seeds 12347, 12353 and 12409, so the seed changes together with the core count on
        // each pass.
        o.seed = 12345 + cores;
        o.max_features = MaxFeatures::of_count(1);
        o.n_trees = 3;
        auto other = train_model(t, o);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(testing::fingerprint(std::get<DecisionTreeClassifier>(*other)),
                  testing::fingerprint(tree));
    }
    TrainingOptions id3 = opts(Task::Classification, Algorithm::DecisionTree, TreeType::Id3,
                               Criterion::Auto);
    EXPECT_EQ(std::get<DecisionTreeClassifier>(*train_model(t, id3)).criterion, Criterion::Entropy);
}

TEST(TrainModel, TargetErrorsAreWrappedByTask) {
    // The fake table takes its row count from the targets, so an empty target vector makes a table
    // with one column and no rows.
    FakeTable empty({testing::numeric({})}, {}, 4);
    TrainingOptions o = opts(Task::Classification, Algorithm::DecisionTree, TreeType::C45,
                             Criterion::Auto);
    EXPECT_EQ(train_model(empty, o).error().message(), "Cannot train on an empty target vector.");
    // Rows are counted from zero: the NaN is the second target and must be reported as row 1.
    FakeTable bad({testing::numeric({0, 1, 2})}, {1.0, std::nan(""), 2.0}, 4);
    auto r = train_model(bad, o);
    ASSERT_FALSE(r.has_value());
    // Checks the wrapper type as well as the text, because the regression alternative can hold the
    // very same TargetError.
    ASSERT_TRUE(std::holds_alternative<TrainError::ClassificationTarget>(r.error().value));
    EXPECT_EQ(r.error().message(), "Classification targets must be finite values. Found NaN at row 1.");
}

// Runs train_model once per algorithm and checks which variant alternative comes back, then
// provokes an error belonging to that algorithm. std::get throws if dispatch returned another kind
// of model.
TEST(TrainModel, DispatchesEveryAlgorithm) {
    FakeTable t = small_table();
    // Holds the three labels 0, 1 and 2, for the boosting check at the end of this test.
    FakeTable three({testing::numeric({0, 1, 2, 3, 0, 1})}, {0, 1, 2, 0, 1, 2}, 4);
    using A = Algorithm;
    TrainingOptions o = opts(Task::Regression, A::DecisionTree, TreeType::Cart, Criterion::Auto);
    o.physical_cores = 2;
    auto reg = train_model(t, o);
    ASSERT_TRUE(reg.has_value()) << reg.error().message();
    EXPECT_EQ(std::get<DecisionTreeRegressor>(*reg).criterion, Criterion::Mean);
    FakeTable bad({testing::numeric({0, 1})}, {1.0, std::numeric_limits<double>::infinity()}, 4);
    EXPECT_EQ(train_model(bad, o).error().message(),
              "Regression targets must be finite values. Found inf at row 1.");

    // Assigning a fresh set of options also drops the core count of 2 set above, so the forest
    // runs with the default.
    o = opts(Task::Classification, A::RandomForest, TreeType::Cart, Criterion::Auto);
    o.n_trees = 3;
    auto forest = train_model(t, o);
    ASSERT_TRUE(forest.has_value()) << forest.error().message();
    EXPECT_EQ(std::get<RandomForest>(*forest).members.size(), 3u);
    EXPECT_EQ(std::get<RandomForest>(*forest).criterion, Criterion::Gini);
    o.n_trees = 0;
    EXPECT_EQ(train_model(t, o).error().message(),
              "Random forest requires at least one tree. Received 0.");
    // The tree count is made valid again so that the depth, 21 against a limit of 20, is the only
    // fault left. This shows that the oblivious limit applies to forests too.
    o.n_trees = 2;
    o.tree_type = TreeType::Oblivious;
    o.max_depth = 21;
    EXPECT_TRUE(std::holds_alternative<TrainError::InvalidObliviousDepth>(train_model(t, o).error().value));

    o = opts(Task::Classification, A::GradientBoosting, TreeType::Randomized, Criterion::Auto);
    o.n_trees = 2;
    auto boosted = train_model(t, o);
    ASSERT_TRUE(boosted.has_value()) << boosted.error().message();
    EXPECT_EQ(model_class_labels(*boosted), (std::vector<double>{0.0, 1.0}));
    // The same options succeed on two classes and fail on three, so the class count alone causes
    // this error. It must arrive wrapped as a boosting error.
    auto wrapped = train_model(three, o);
    ASSERT_FALSE(wrapped.has_value());
    EXPECT_TRUE(std::holds_alternative<TrainError::Boosting>(wrapped.error().value));
    EXPECT_EQ(wrapped.error().message(),
              "Gradient boosting currently supports binary classification only. Found 3 classes.");
}

// Callers can reach train_single_tree without going through train_model, so it has to reject bad
// combinations itself. TreeOptions is given a concrete criterion here, as no resolution step has
// run before it.
TEST(TrainSingleTree, GuardsDirectCallers) {
    FakeTable t = small_table();
    TreeOptions tree;
    tree.task = Task::Regression;
    tree.tree_type = TreeType::Id3;
    tree.criterion = Criterion::Mean;
    auto r = train_single_tree(t, tree);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(std::holds_alternative<TrainError::UnsupportedConfiguration>(r.error().value));
    // The task now allows Id3, so the regression criterion Mean is what must be refused.
    tree.task = Task::Classification;
    tree.criterion = Criterion::Mean;
    EXPECT_FALSE(train_single_tree(t, tree).has_value());
    // Entropy with an oblivious classification tree is a valid pair, which leaves the depth of 30
    // against a limit of 20 as the fault.
    tree.criterion = Criterion::Entropy;
    tree.tree_type = TreeType::Oblivious;
    tree.max_depth = 30;
    EXPECT_TRUE(std::holds_alternative<TrainError::InvalidObliviousDepth>(
        train_single_tree(t, tree).error().value));
}

// Labels are present for classifiers and absent for regressors. A forest answers through its
// members, and a boosted model through its own optional label list.
TEST(ModelClassLabels, ByModelKind) {
    DecisionTreeClassifier c;
    c.class_labels = {1.0, 2.0};
    DecisionTreeRegressor r;
    EXPECT_EQ(model_class_labels(TrainedModel(c)), (std::vector<double>{1.0, 2.0}));
    EXPECT_FALSE(model_class_labels(TrainedModel(r)).has_value());
    RandomForest forest;
    forest.classification = true;
    // A classification forest with no members has nowhere to take labels from. That breaks an
    // invariant, so it raises Panic instead of returning an empty optional.
    EXPECT_THROW(model_class_labels(TrainedModel(forest)), Panic);
    forest.members.push_back(TrainedModel(c));
    EXPECT_EQ(model_class_labels(TrainedModel(forest)), (std::vector<double>{1.0, 2.0}));
    // The flag and the members are changed together so that the forest stays consistent as a
    // regression model.
    forest.classification = false;
    forest.members = {TrainedModel(r)};
    EXPECT_FALSE(model_class_labels(TrainedModel(forest)).has_value());
    // A boosted model without labels counts as regression, so no separate flag is set here.
    GradientBoostedTrees boosted;
    EXPECT_FALSE(model_class_labels(TrainedModel(boosted)).has_value());
    boosted.class_labels = std::vector<double>{0.0, 1.0};
    EXPECT_EQ(model_class_labels(TrainedModel(boosted)), (std::vector<double>{0.0, 1.0}));
}

}  // namespace
}  // namespace wendlemoor
