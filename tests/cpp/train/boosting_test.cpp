/*
 * Exercises gradient boosting on tables mostly small enough to work out the expected numbers by
 * hand. Most tests call train_boosted with second-order trees and inspect the returned model: its
 * base score, members, weights and recorded options, or the error text when the input is rejected.
 * Row sampling is tested directly, without training. Two larger synthetic tables check that the
 * trained ensembles fit their own training data. Options start from a shared minimal set in which
 * the learning rate, fractions and seed stay unset, so each test overrides just what it is about.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "forest_tables.hpp"
#include "model/predict.hpp"
#include "support/panic.hpp"
#include "second_order_fixture.hpp"
#include "train/boosting.hpp"
#include "train/entry.hpp"
#include "train/forest.hpp"

namespace wendlemoor {
namespace {

using namespace ensemble_testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TrainingOptions boosting_options(Task task) {
    TrainingOptions o;
    o.algorithm = Algorithm::GradientBoosting;
    o.task = task;
    o.tree_type = TreeType::Cart;
    return o;
}

// Folds success into the text "ok", so accepted and rejected options can share one table of
// expected strings.
std::string boosting_error(const TableAccess& table, const TrainingOptions& o) {
    auto model = train_boosted(table, o, Criterion::SecondOrder, LearnerContext{});
    return model ? std::string("ok") : model.error().message();
}

// Some cases break two rules at once, and the expected text shows which check comes first: an
// empty table with a learning rate of 0 reports the table, and a NaN target with a rate of -1
// reports the rate.
TEST(GradientBoosting, ChecksInOrder) {
    const Table empty = with_targets(2, {});
    const Table good = with_targets(2, {0, 1, 0, 1});
    const Table nan_target = with_targets(2, {0, 1, kNaN, 1});
    const Table one_class = with_targets(2, {1, 1, 1, 1});
    const Table three_classes = with_targets(2, {0, 1, 2, 1});
    struct Case {
        const char* name;
        const Table* table;
        Task task;
        // An empty optional leaves the option unset, so its default applies. That is how top 1.0
        // alone fails: the default other fraction of 0.1 brings the sum to 1.1, and the message
        // names 0.1 although the case never set it.
        std::optional<double> lr, top, other;
        std::string text;
    };
    const std::vector<Case> cases{
        {"empty table before options", &empty, Task::Classification, 0.0, {}, {},
         "Cannot train on an empty table."},
        {"learning rate 0", &good, Task::Classification, 0.0, {}, {},
         "learning_rate must be finite and greater than 0. Found 0."},
        {"learning rate NaN", &good, Task::Regression, kNaN, {}, {},
         "learning_rate must be finite and greater than 0. Found NaN."},
        {"options before targets", &nan_target, Task::Regression, -1.0, {}, {},
         "learning_rate must be finite and greater than 0. Found -1."},
        {"top 0", &good, Task::Classification, {}, 0.0, {},
         "top_gradient_fraction must be in the interval (0, 1]. Found 0."},
        {"top above 1", &good, Task::Classification, {}, 1.5, 0.0,
         "top_gradient_fraction must be in the interval (0, 1]. Found 1.5."},
        {"top 1 with the default other overflows the sum", &good, Task::Classification, {}, 1.0, {},
         "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
         "other_gradient_fraction must be at most 1. Found 0.1."},
        {"top 1, other 0", &good, Task::Classification, {}, 1.0, 0.0, "ok"},
        {"top 0.7 with other 0.4", &good, Task::Classification, {}, 0.7, 0.4,
         "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
         "other_gradient_fraction must be at most 1. Found 0.4."},
        {"other 1", &good, Task::Regression, {}, 0.5, 1.0,
         "other_gradient_fraction must be in the interval [0, 1), and top_gradient_fraction + "
         "other_gradient_fraction must be at most 1. Found 1."},
        {"non-finite target", &nan_target, Task::Regression, {}, {}, {},
         "Boosting targets must be finite values. Found NaN at row 2."},
        {"non-finite class target", &nan_target, Task::Classification, {}, {}, {},
         "Boosting targets must be finite values. Found NaN at row 2."},
        {"one class", &one_class, Task::Classification, {}, {}, {},
         "Gradient boosting currently supports binary classification only. Found 1 classes."},
        {"three classes", &three_classes, Task::Classification, {}, {}, {},
         "Gradient boosting currently supports binary classification only. Found 3 classes."},
    };
    for (const Case& c : cases) {
        TrainingOptions o = boosting_options(c.task);
        // Two trees keep the one accepted case short; the rejected ones never get as far as
        // training.
        o.n_trees = 2;
        o.learning_rate = c.lr;
        o.top_gradient_fraction = c.top;
        o.other_gradient_fraction = c.other;
        EXPECT_EQ(boosting_error(*c.table, o), c.text) << c.name;
    }
}

TEST(GradientBoosting, BaseScoreAndNoTrees) {
    const Table classes = with_targets(2, {0, 0, 0, 1});
    TrainingOptions o = boosting_options(Task::Classification);
    // Without trees the model is its base score alone, so the starting value can be checked apart
    // from any learning.
    o.n_trees = 0;
    auto classifier = train_boosted(classes, o, Criterion::SecondOrder, LearnerContext{});
    ASSERT_TRUE(classifier);
    // One positive among four rows gives p = 0.25 and the log-odds log(1/3), about -1.0986. The
    // test repeats the same expression so that the exact comparison holds.
    EXPECT_EQ(classifier->base_score, std::log(0.25 / (1.0 - 0.25)));
    EXPECT_EQ(classifier->class_labels, (std::optional<std::vector<double>>{{0.0, 1.0}}));
    EXPECT_TRUE(classifier->members.empty());
    EXPECT_TRUE(classifier->tree_weights.empty());
    const std::vector<double> raw = boosted_raw_scores(*classifier, classes);
    // With no members to add, the raw score of every row is the base score.
    EXPECT_EQ(raw, std::vector<double>(4, classifier->base_score));

    const Table values = with_targets(2, {1, 2, 3, 4.5});
    // The options are reused, so the number of trees is still 0 and only the task changes.
    o.task = Task::Regression;
    auto regressor = train_boosted(values, o, Criterion::SecondOrder, LearnerContext{});
    ASSERT_TRUE(regressor);
    // The base score for regression is the target mean: 1 + 2 + 3 + 4.5 = 10.5 over 4 rows, or
    // 2.625. No link function follows, so the predictions below equal it as well.
    EXPECT_EQ(regressor->base_score, 10.5 / 4.0);
    EXPECT_FALSE(regressor->class_labels.has_value());
    EXPECT_EQ(model_predict(TrainedModel(*regressor), values), std::vector<double>(4, 10.5 / 4.0));
}

TEST(GradientBoosting, GradientOneSideSampling) {
    // |gradients| descending: rows 3, 7, then the rest; rows 1 and 5 tie (lower row first).
    const std::vector<double> g{0.1, -0.5, 0.2, 9.0, 0.3, 0.5, 0.05, -8.0, 0.4, 0.25};
    // Each hessian is its row number plus 1, so a sampled hessian shows which row it came from:
    // 8.0 belongs to row 7.
    const std::vector<double> h{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<std::size_t> rows(10);
    for (std::size_t i = 0; i < 10; ++i) rows[i] = i;

    const GradientSample sample = gradient_one_side_sample(rows, g, h, 0.2, 0.1, 11);
    ASSERT_EQ(sample.rows.size(), 3u);  // ceil(0.2 * 10) top rows, ceil(0.1 * 8) other row
    EXPECT_EQ(sample.rows[0], 3u);
    EXPECT_EQ(sample.rows[1], 7u);
    EXPECT_EQ(sample.gradients[0], 9.0);
    EXPECT_EQ(sample.hessians[1], 8.0);
    // Which of the eight remaining rows is drawn depends on the seed, so the test only rules out
    // the two top rows and then checks the values of whichever row came.
    const std::size_t other = sample.rows[2];
    EXPECT_NE(other, 3u);
    EXPECT_NE(other, 7u);
    // The weight is (1 - 0.2) / 0.1 = 8, applied to the sampled row's gradient and hessian but not
    // to the top rows above.
    EXPECT_EQ(sample.gradients[2], g[other] * 8.0);
    EXPECT_EQ(sample.hessians[2], h[other] * 8.0);

    const GradientSample all = gradient_one_side_sample(rows, g, h, 1.0, 0.0, 11);
    // A top fraction of 1 keeps all ten rows, which exposes the full order: 9, 8, the tie at 0.5
    // between rows 1 and 5, then 0.4 down to 0.05.
    EXPECT_EQ(all.rows, (std::vector<std::size_t>{3, 7, 1, 5, 8, 4, 9, 2, 0, 6}));
    // Rows are ordered by magnitude but keep the signed gradient, here that of row 1, and no
    // weight is applied to top rows.
    EXPECT_EQ(all.gradients[2], -0.5);
    EXPECT_EQ(all.hessians[9], 7.0);

    // Repeated rows (bootstrap rounds) stay repeated.
    const std::vector<std::size_t> repeated{3, 3, 0};
    EXPECT_EQ(gradient_one_side_sample(repeated, g, h, 1.0, 0.0, 1).rows,
              (std::vector<std::size_t>{3, 3, 0}));
    EXPECT_EQ(gradient_magnitudes(repeated, g),
              (std::vector<std::pair<std::size_t, double>>{{3, 9.0}, {3, 9.0}, {0, 0.1}}));

    // A hessian list shorter than the gradients is a broken invariant, never read past its end.
    const std::vector<double> short_h(h.begin(), h.end() - 1);
    EXPECT_THROW(gradient_one_side_sample(rows, g, short_h, 1.0, 0.0, 11), Panic);
}

TEST(GradientBoosting, CanaryAtTheFirstRootStopsBeforeAnyTree) {
    // The canary column follows the targets, the real column does not.
    const HandTable table({numeric({0, 1, 0, 1, 0, 1}), canary({0, 0, 0, 1, 1, 1})},
                          {1, 1, 1, 5, 5, 5});
    TrainingOptions o = boosting_options(Task::Regression);
    o.n_trees = 10;
    // With every column a candidate, the canary is sure to compete at the root whatever the seed.
    o.max_features = MaxFeatures::all();
    // Keeps all rows at their raw weight, so sampling cannot change which column wins.
    o.top_gradient_fraction = 1.0;
    o.other_gradient_fraction = 0.0;
    auto model = train_boosted(table, o, Criterion::SecondOrder, LearnerContext{});
    ASSERT_TRUE(model);
    // Stopping at once still counts as success: the model has no trees and predicts from its base
    // score.
    EXPECT_TRUE(model->members.empty());
    EXPECT_EQ(model->base_score, 3.0);
    EXPECT_EQ(model->canaries, 1u);
    // The limit counts the canary along with the numeric column, hence 2.
    EXPECT_EQ(model->max_features, 2u);
}

TEST(GradientBoosting, LearnsAndRecordsItsOptions) {
    const Table values = synthetic_table(150, 3, Target::Linear, 0);
    TrainingOptions o = boosting_options(Task::Regression);
    o.n_trees = 40;
    o.learning_rate = 0.3;
    o.seed = 8;
    o.bootstrap = true;
    auto regressor = train_boosted(values, o, Criterion::SecondOrder, LearnerContext{});
    ASSERT_TRUE(regressor);
    ASSERT_EQ(regressor->members.size(), 40u);
    // The learning rate is recorded as one weight per tree.
    EXPECT_EQ(regressor->tree_weights, std::vector<double>(40, 0.3));
    EXPECT_EQ(regressor->max_features, 1u);  // regression Auto over 3 columns
    EXPECT_EQ(regressor->seed, std::optional<std::uint64_t>(8));
    EXPECT_TRUE(regressor->bootstrap);
    const auto& first = std::get<DecisionTreeRegressor>(regressor->members[0]);
    // Each tree records the seed derived for its round, not the seed of the whole model; round 0
    // is checked here.
    EXPECT_EQ(first.options.seed, ensemble_member_seed(0, 8));
    EXPECT_EQ(first.criterion, Criterion::Mean);
    const std::vector<double> predicted = model_predict(TrainedModel(*regressor), values);
    double mean = 0.0;
    for (std::size_t r = 0; r < 150; ++r) mean += values.target_value(r);
    mean /= 150.0;
    double error = 0.0, spread = 0.0;
    for (std::size_t r = 0; r < 150; ++r) {
        const double y = values.target_value(r);
        error += (y - predicted[r]) * (y - predicted[r]);
        spread += (y - mean) * (y - mean);
    }
    // The squared error must stay below a tenth of the spread around the mean, which means an R²
    // above 0.9 on the training rows.
    EXPECT_LT(error, 0.1 * spread);

    const Table classes = synthetic_table(150, 3, Target::Binary, 0);
    TrainingOptions c = boosting_options(Task::Classification);
    c.n_trees = 30;
    c.tree_type = TreeType::Oblivious;
    c.max_depth = 3;
    auto classifier = train_boosted(classes, c, Criterion::SecondOrder, LearnerContext{});
    ASSERT_TRUE(classifier);
    EXPECT_EQ(classifier->members.size(), 30u);
    // A seed that was not given stays empty in the model, so the use of a default remains visible.
    EXPECT_FALSE(classifier->seed.has_value());
    // For a classifier the prediction is a class label in the targets' own values, so it can be
    // compared with them directly.
    const std::vector<double> labels = model_predict(TrainedModel(*classifier), classes);
    std::size_t correct = 0;
    for (std::size_t r = 0; r < 150; ++r) correct += labels[r] == classes.target_value(r);
    // More than 135 of 150 rows must be right, so accuracy on the training rows has to exceed 90
    // percent.
    EXPECT_GT(correct, 135u);
}

}  // namespace
}  // namespace wendlemoor
