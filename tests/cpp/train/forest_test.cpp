/*
 * Tests random forests from the bootstrap sample up to the finished ensemble, with boosting
 * joining in for the comparison across thread counts. A member's seed is derived from the forest
 * seed and its index, and that seed fixes its sample. The tests use this to replay samples and to
 * compare members between forests. Some call train_random_forest directly and others go through
 * train_model, which also takes a core count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "forest_tables.hpp"
#include "model/predict.hpp"
#include "support/rng.hpp"
#include "train/bootstrap.hpp"
#include "train/entry.hpp"
#include "train/forest.hpp"
#include "train/tree/utils.hpp"
#include "train/views.hpp"

namespace wendlemoor {
namespace {

using namespace ensemble_testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// For direct calls to train_random_forest, which skip criterion resolution. The criterion is
// therefore set to a concrete value for the task here.
ForestOptions forest_options(Task task, std::size_t n_trees, bool oob = false) {
    ForestOptions o;
    o.task = task;
    o.n_trees = n_trees;
    o.compute_oob = oob;
    o.criterion = task == Task::Classification ? Criterion::Gini : Criterion::Mean;
    o.max_depth = 6;
    return o;
}

// For calls through train_model. The criterion stays at its default, and out-of-bag scoring is on
// so that it is exercised with each core count as well.
TrainingOptions train_options(Algorithm algorithm, Task task, std::size_t cores) {
    TrainingOptions o;
    o.algorithm = algorithm;
    o.task = task;
    o.physical_cores = cores;
    o.n_trees = 12;
    o.seed = 99;
    o.max_depth = 5;
    o.compute_oob = true;
    return o;
}

TEST(BootstrapSample, DrawsWithReplacementAndListsTheMissedRows) {
    EXPECT_TRUE(bootstrap_sample(0, 5).in_bag.empty());
    EXPECT_TRUE(bootstrap_sample(0, 5).out_of_bag.empty());

    const BootstrapSample sample = bootstrap_sample(50, 1234);
    ASSERT_EQ(sample.in_bag.size(), 50u);
    // Replays the generator from the same seed, so the sample must use exactly one draw per row
    // and nothing before the first.
    SeededStream stream = seeded_stream(1234);
    std::vector<bool> seen(50, false);
    for (std::size_t r : sample.in_bag) {
        EXPECT_EQ(r, draw_index_wide(stream, 50));  // 64-bit draws, in draw order
        seen[r] = true;
    }
    std::vector<std::size_t> missed;
    // Scanning upwards makes the expected list ascending and free of duplicates, and the sample
    // must match it in that order.
    for (std::size_t r = 0; r < 50; ++r) {
        if (!seen[r]) missed.push_back(r);
    }
    EXPECT_EQ(sample.out_of_bag, missed);
    // A row is missed with probability 0.98^50, about 0.36, so around 18 of the 50 rows should be
    // out of the bag.
    EXPECT_FALSE(missed.empty());
    EXPECT_EQ(bootstrap_sample(50, 1234).in_bag, sample.in_bag);
    EXPECT_NE(bootstrap_sample(50, 1235).in_bag, sample.in_bag);
}

TEST(ForestOptions, CandidateCounts) {
    struct Case {
        MaxFeatures max_features;
        std::size_t n;
        Task task;
        std::size_t expected;
    };
    // Fractions round down and the result is held between 1 and the number of features: a third of
    // 2 gives 1, and a count of 50 gives 10. Auto means the square root for classification and a
    // third for regression. Ten features cannot tell these apart, as both give 3, but thirty can,
    // with 5 against 10.
    const std::vector<Case> cases{
        {MaxFeatures::automatic(), 10, Task::Classification, 3},
        {MaxFeatures::automatic(), 10, Task::Regression, 3},
        {MaxFeatures::sqrt(), 10, Task::Regression, 3},
        {MaxFeatures::third(), 10, Task::Classification, 3},
        {MaxFeatures::all(), 10, Task::Classification, 10},
        {MaxFeatures::of_count(50), 10, Task::Classification, 10},
        {MaxFeatures::of_count(4), 10, Task::Classification, 4},
        {MaxFeatures::third(), 2, Task::Regression, 1},
        {MaxFeatures::of_count(0), 10, Task::Regression, 1},
        {MaxFeatures::automatic(), 30, Task::Regression, 10},
        {MaxFeatures::automatic(), 30, Task::Classification, 5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(resolve_candidate_count(c.max_features, c.n, c.task), c.expected)
            << "kind " << int(c.max_features.code()) << " n " << c.n;
    }
}

TEST(ForestOptions, MemberSeeds) {
    // Index 0 contributes nothing to the mix, so the first member uses the base seed unchanged.
    EXPECT_EQ(ensemble_member_seed(0, 0x5EEDF0E57ULL), 0x5EEDF0E57ULL);
    const std::uint64_t golden = 0x9E3779B97F4A7C15ULL;
    // A left rotation by 17 written out by hand, since 17 + 47 = 64. This checks the formula
    // without relying on rotl64.
    EXPECT_EQ(ensemble_member_seed(1, 42), ((golden << 17) | (golden >> 47)) ^ 42);
    // The doubled constant wraps modulo 2^64. With a base seed of 0 the final XOR changes nothing,
    // so the rotated product itself is expected.
    EXPECT_EQ(ensemble_member_seed(2, 0), rotl64(golden * 2, 17));
}

TEST(RandomForest, OptionErrorsComeFirstAndInOrder) {
    // The NaN in row 1 would be an error of its own. Seeing an option error instead proves that
    // options are checked before targets.
    const Table bad_targets = with_targets(2, {1, kNaN, 0, 1});
    ForestOptions o = forest_options(Task::Classification, 0);
    o.max_features = MaxFeatures::of_count(0);
    auto none = train_random_forest(bad_targets, o, LearnerContext{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "Random forest requires at least one tree. Received 0.");
    o.n_trees = 3;
    auto zero_features = train_random_forest(bad_targets, o, LearnerContext{});
    ASSERT_FALSE(zero_features);
    EXPECT_EQ(zero_features.error().message(),
              "max_features must be at least 1 when provided as an integer. Received 0.");
}

// The reported row must be the first bad one in table order: NaN at 17, not infinity at 31.
// Bootstrap samples visit rows in another order and threads may finish in any order, so neither a
// sample position nor the first failing member may decide the message.
TEST(RandomForest, BadTargetsReportTheTableRowForEveryThreadCount) {
    std::vector<double> y(40, 1.0);
    y[3] = 0.0;
    y[17] = kNaN;
    y[31] = kInf;
    const Table table = with_targets(3, y, 2);
    for (Task task : {Task::Classification, Task::Regression}) {
        const std::string kind = task == Task::Classification ? "Classification" : "Regression";
        for (std::size_t cores : {1, 2, 8}) {
            TrainingOptions o = train_options(Algorithm::RandomForest, task, cores);
            auto model = train_model(table, o);
            ASSERT_FALSE(model);
            EXPECT_EQ(model.error().message(),
                      kind + " targets must be finite values. Found NaN at row 17.");
        }
    }
    const Table empty = with_targets(2, {});
    auto model = train_random_forest(empty, forest_options(Task::Regression, 2), LearnerContext{});
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().message(), "Cannot train on an empty target vector.");
}

// A member depends on the forest seed and its own index, not on how many trees were requested. The
// first five members of a ten-tree forest must therefore equal those of a five-tree forest.
TEST(RandomForest, MembersAreSeededSamplesWithoutCanaries) {
    const Table table = synthetic_table(60, 5, Target::Linear);
    ForestOptions o = forest_options(Task::Regression, 10);
    o.seed = 77;
    auto ten = train_random_forest(table, o, LearnerContext{});
    o.n_trees = 5;
    auto five = train_random_forest(table, o, LearnerContext{});
    ASSERT_TRUE(ten && five);
    ASSERT_EQ(ten->members.size(), 10u);
    ASSERT_EQ(five->members.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(five->members[i], ten->members[i]);
    EXPECT_EQ(ten->max_features, 1u);  // regression Auto: floor(5 / 3)
    EXPECT_EQ(ten->n_features, 5u);
    EXPECT_EQ(ten->seed, std::optional<std::uint64_t>(77));
    EXPECT_FALSE(ten->oob_score.has_value());
    // The table has canary columns, but the forest trains without them, so its boundaries must
    // match those of the canary-free view.
    EXPECT_EQ(ten->bin_boundaries, numeric_bin_boundaries(NoCanaryView(table)));
    for (std::size_t i = 0; i < ten->members.size(); ++i) {
        const auto& member = std::get<DecisionTreeRegressor>(ten->members[i]);
        EXPECT_EQ(member.canaries, 0u);
        EXPECT_EQ(member.options.seed, ensemble_member_seed(i, 77));
        EXPECT_EQ(member.options.max_features, std::optional<std::uint64_t>(1));
        EXPECT_EQ(member.options.max_depth, 6u);
        EXPECT_EQ(member.num_features, 5u);
    }
}

TEST(RandomForest, OutOfBagScore) {
    const Table regression = synthetic_table(80, 3, Target::Linear);
    auto scored = train_random_forest(regression, forest_options(Task::Regression, 8, true), LearnerContext{});
    ASSERT_TRUE(scored);
    ASSERT_TRUE(scored->oob_score.has_value());
    // The target is mostly linear in the features, so a working forest explains well over half of
    // the variance. The upper bound of 1 would mean no residual at all.
    EXPECT_GT(*scored->oob_score, 0.5);
    EXPECT_LE(*scored->oob_score, 1.0);

    const Table classes = synthetic_table(80, 3, Target::ThreeClasses);
    auto voted = train_random_forest(classes, forest_options(Task::Classification, 8, true), LearnerContext{});
    ASSERT_TRUE(voted && voted->oob_score);
    EXPECT_GT(*voted->oob_score, 0.8);
    EXPECT_LE(*voted->oob_score, 1.0);

    // Every out-of-bag target equal: total 0, no score.
    const Table flat = with_targets(2, std::vector<double>(30, 4.5));
    auto unscored = train_random_forest(flat, forest_options(Task::Regression, 6, true), LearnerContext{});
    ASSERT_TRUE(unscored);
    EXPECT_FALSE(unscored->oob_score.has_value());

    // Only listed rows vote; without lists there is no score.
    const NoCanaryView visible(regression);
    // The empty lists give no member a row to predict, so there is nothing to score.
    EXPECT_FALSE(out_of_bag_score(scored->members, {{}, {}}, visible, false).has_value());
    const std::vector<std::size_t> rows{4, 9};
    // Predictions follow the order of the row list, so p[0] belongs to row 4 and p[1] to row 9.
    // Only the first member is used because only one row list is passed below.
    const std::vector<double> p = model_predict(scored->members[0], RowSubsetView(rows, visible));
    const double y4 = regression.target_value(4), y9 = regression.target_value(9);
    // The mean covers just the rows that received a vote, not the whole table.
    const double mean = (y4 + y9) / 2.0;
    const double residual = (y4 - p[0]) * (y4 - p[0]) + (y9 - p[1]) * (y9 - p[1]);
    const double total = (y4 - mean) * (y4 - mean) + (y9 - mean) * (y9 - mean);
    auto two_rows = out_of_bag_score(scored->members, {rows}, visible, false);
    ASSERT_TRUE(two_rows);
    // Compared exactly and not within a tolerance, so regrouping the sums inside out_of_bag_score
    // can break this line.
    EXPECT_EQ(*two_rows, 1.0 - residual / total);
}

// A member whose sample lacks a class must still reserve a column for it. Otherwise class counts
// would have different widths across members and could not be combined by position.
TEST(RandomForest, RareClassKeepsItsColumnInEveryMember) {
    std::vector<double> y(40);
    for (std::size_t r = 0; r < y.size(); ++r) y[r] = r % 2 == 0 ? 0.0 : 1.0;
    y[13] = 7.0;  // one row of a rare class, missed by many bootstrap samples
    const Table table = with_targets(3, y, 1);
    ForestOptions o = forest_options(Task::Classification, 12, true);
    o.seed = 5;
    auto forest = train_random_forest(table, o, LearnerContext{});
    ASSERT_TRUE(forest);
    std::size_t missing = 0;
    for (std::size_t i = 0; i < forest->members.size(); ++i) {
        // Rebuilds the member's sample from its index and the forest seed of 5 to learn whether it
        // ever saw row 13.
        const auto in_bag = bootstrap_sample(40, ensemble_member_seed(i, 5)).in_bag;
        if (std::find(in_bag.begin(), in_bag.end(), 13) == in_bag.end()) ++missing;
        const auto& member = std::get<DecisionTreeClassifier>(forest->members[i]);
        // The labels must come from the whole table, so all three are listed even by members that
        // never saw the 7.
        EXPECT_EQ(member.class_labels, (std::vector<double>{0, 1, 7}));
        const auto& nodes = std::get<ClassifierNodeTree>(member.tree).nodes;
        for (const ClassifierNode& node : nodes) {
            std::visit([](const auto& n) { EXPECT_EQ(n.class_counts.size(), 3u); }, node);
        }
    }
    // Without a member that missed the row, the checks above would prove nothing. Each member
    // misses it with probability of about 0.36, and the fixed seed keeps the outcome repeatable.
    ASSERT_GT(missing, 0u);
    const TrainedModel model(*forest);
    auto proba = model_class_probabilities(model, table);
    ASSERT_TRUE(proba);
    EXPECT_EQ(proba->n_classes, 3u);
    for (std::size_t r = 0; r < proba->n_rows; ++r) {
        double sum = 0.0;
        for (double p : proba->row(r)) sum += p;
        // Adding up fractions leaves rounding error, so the sum is only required to be near 1.
        EXPECT_NEAR(sum, 1.0, 1e-12);
    }
    // The rare row's own members (those that saw it) put weight on the rare column.
    EXPECT_GT(proba->row(13)[2], 0.0);
}

// Trains each case with 1, 2 and 8 cores and requires equal models. Work must therefore be
// combined in a fixed order, because floating-point sums depend on the order of addition.
TEST(Ensembles, BitIdenticalForEveryThreadCount) {
    const Table classes = synthetic_table(120, 6, Target::Binary);
    const Table values = synthetic_table(120, 6, Target::Linear);
    struct Case {
        Algorithm algorithm;
        Task task;
        TreeType tree_type;
        const Table* table;
    };
    const std::vector<Case> cases{
        {Algorithm::RandomForest, Task::Classification, TreeType::Cart, &classes},
        {Algorithm::RandomForest, Task::Regression, TreeType::Randomized, &values},
        {Algorithm::RandomForest, Task::Classification, TreeType::Oblivious, &classes},
        {Algorithm::GradientBoosting, Task::Classification, TreeType::Cart, &classes},
        {Algorithm::GradientBoosting, Task::Regression, TreeType::Randomized, &values},
        {Algorithm::GradientBoosting, Task::Regression, TreeType::Oblivious, &values},
    };
    for (const Case& c : cases) {
        // Filled in the order of the core counts, so models[0] is the single-core reference.
        std::vector<TrainedModel> models;
        for (std::size_t cores : {1, 2, 8}) {
            TrainingOptions o = train_options(c.algorithm, c.task, cores);
            o.tree_type = c.tree_type;
            o.bootstrap = true;
            // Every column a candidate, so that boosting's rounds run on until the canaries
            // catch up with the real features.
            if (c.algorithm == Algorithm::GradientBoosting) o.max_features = MaxFeatures::all();
            auto model = train_model(*c.table, o);
            ASSERT_TRUE(model) << model.error().message();
            models.push_back(std::move(*model));
        }
        const std::size_t members = std::visit(
            [](const auto& m) -> std::size_t {
                // Model kinds without a members field fall through to 0, which lets one lambda
                // accept every alternative of the variant.
                if constexpr (requires { m.members; }) return m.members.size();
                return 0;
            },
            models[0].as_variant());
        // Two ensembles without trees would compare equal, so a minimum size is needed for the
        // equality checks to mean anything.
        EXPECT_GE(members, 3u) << "the comparison needs trees to compare";
        EXPECT_TRUE(models[0] == models[1]) << int(c.algorithm) << " " << int(c.tree_type);
        EXPECT_TRUE(models[0] == models[2]) << int(c.algorithm) << " " << int(c.tree_type);
    }
}

}  // namespace
}  // namespace wendlemoor
