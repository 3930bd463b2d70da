// Stopping a training early (Ctrl-C in the module) and refusing tree counts that could never
// fit in memory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "forest_tables.hpp"
#include "support/stop.hpp"
#include "train/entry.hpp"

namespace wendlemoor {
namespace {

using namespace ensemble_testing;

struct Config {
    const char* name;
    Algorithm algorithm;
    TreeType tree_type;
    Task task;
    std::size_t threads;
};

// Every learner the stop request reaches: single trees of each builder (binary, multiway,
// oblivious; classification and regression), forests and boosting, on one thread and on a
// pool.
const std::vector<Config>& configs() {
    static const std::vector<Config> all{
        {"dt-cart", Algorithm::DecisionTree, TreeType::Cart, Task::Classification, 1},
        {"dt-c45", Algorithm::DecisionTree, TreeType::C45, Task::Classification, 1},
        {"dt-oblivious", Algorithm::DecisionTree, TreeType::Oblivious, Task::Classification, 1},
        {"dt-regression", Algorithm::DecisionTree, TreeType::Cart, Task::Regression, 1},
        {"dt-regression-oblivious", Algorithm::DecisionTree, TreeType::Oblivious, Task::Regression, 1},
        {"rf", Algorithm::RandomForest, TreeType::Cart, Task::Classification, 1},
        {"rf-pool", Algorithm::RandomForest, TreeType::Cart, Task::Classification, 4},
        {"rf-regression-pool", Algorithm::RandomForest, TreeType::Cart, Task::Regression, 4},
        {"gbm", Algorithm::GradientBoosting, TreeType::Cart, Task::Classification, 1},
        {"gbm-pool", Algorithm::GradientBoosting, TreeType::Cart, Task::Classification, 4},
        {"gbm-oblivious-pool", Algorithm::GradientBoosting, TreeType::Oblivious, Task::Regression, 4},
    };
    return all;
}

TrainingOptions options_of(const Config& c, std::size_t n_trees) {
    TrainingOptions options;
    options.algorithm = c.algorithm;
    options.tree_type = c.tree_type;
    options.task = c.task;
    options.physical_cores = c.threads;
    options.n_trees = n_trees;
    options.compute_oob = c.algorithm == Algorithm::RandomForest;
    options.max_depth = 10;
    return options;
}

const Table& table_for(Task task) {
    static const Table classification = synthetic_table(6000, 6, Target::Binary, 0);
    static const Table regression = synthetic_table(6000, 6, Target::Linear, 0);
    return task == Task::Classification ? classification : regression;
}

// A check that never asks to stop, counting how often it was asked.
bool never(void* calls) {
    static_cast<std::atomic<int>*>(calls)->fetch_add(1);
    return false;
}

bool always(void*) { return true; }

// A stop check that never fires changes no model: the same model as without any signal.
TEST(StopSignal, ACheckThatNeverFiresChangesNothing) {
    for (const Config& c : configs()) {
        SCOPED_TRACE(c.name);
        const TrainingOptions options = options_of(c, 40);
        const Table& table = table_for(c.task);
        auto plain = train_model(table, options);
        ASSERT_TRUE(plain.has_value()) << plain.error().message();
        std::atomic<int> calls{0};
        const StopSignal stop(StopCheck{&never, &calls});
        auto checked = train_model(table, options, &stop);
        ASSERT_TRUE(checked.has_value()) << checked.error().message();
        EXPECT_TRUE(*plain == *checked);
    }
}

TEST(StopSignal, TheCheckRunsOnTheCallingThreadWhenDue) {
    // Long enough to pass several check intervals.
    const Config c{"gbm", Algorithm::GradientBoosting, TreeType::Cart, Task::Classification, 4};
    TrainingOptions options = options_of(c, 400);
    std::atomic<int> calls{0};
    const StopSignal stop(StopCheck{&never, &calls});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(train_model(table_for(c.task), options, &stop).has_value());
    const auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed > 4 * StopSignal::CHECK_INTERVAL) {
        EXPECT_GT(calls.load(), 0);
    }
    // Never more often than the interval allows (plus the one due at the end).
    EXPECT_LE(calls.load(), elapsed / StopSignal::CHECK_INTERVAL + 1);
}

TEST(StopSignal, ARaisedSignalEndsEveryLearnerWithInterrupted) {
    for (const Config& c : configs()) {
        SCOPED_TRACE(c.name);
        const StopSignal stop;
        stop.raise();
        auto result = train_model(table_for(c.task), options_of(c, 40), &stop);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), TrainError{TrainError::Interrupted{}});
        EXPECT_EQ(result.error().message(), "Training was interrupted.");
    }
}

// A check that fires stops a run that would otherwise take very long, soon after the check
// first runs.
TEST(StopSignal, AFiringCheckStopsLongRunsSoon) {
    for (const Config& c : configs()) {
        if (c.algorithm == Algorithm::DecisionTree) continue;
        SCOPED_TRACE(c.name);
        TrainingOptions options = options_of(c, 100000);
        options.compute_oob = false;
        if (c.algorithm == Algorithm::GradientBoosting) {
            // No canaries in the table: nothing else ends the rounds early.
            options.learning_rate = 0.01;
        }
        const StopSignal stop(StopCheck{&always, nullptr});
        const auto started = std::chrono::steady_clock::now();
        auto result = train_model(table_for(c.task), options, &stop);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), TrainError{TrainError::Interrupted{}});
        EXPECT_LT(elapsed, std::chrono::seconds(5));
    }
}

// Pool workers only read the flag: a signal raised from another thread stops them too.
TEST(StopSignal, RaisedFromAnotherThread) {
    const Config c{"rf-pool", Algorithm::RandomForest, TreeType::Cart, Task::Classification, 4};
    const StopSignal stop;
    std::thread raiser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.raise();
    });
    TrainingOptions options = options_of(c, 100000);
    options.compute_oob = false;
    auto result = train_model(table_for(c.task), options, &stop);
    raiser.join();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), TrainError{TrainError::Interrupted{}});
}

TEST(TreeCountBound, SmallestModelGrowsWithTheTreesAndSaturates) {
    EXPECT_EQ(least_ensemble_bytes(0), 0u);
    EXPECT_GT(least_ensemble_bytes(1), sizeof(TrainedModel));
    EXPECT_EQ(least_ensemble_bytes(1000), 1000 * least_ensemble_bytes(1));
    EXPECT_EQ(least_ensemble_bytes(std::numeric_limits<std::size_t>::max()),
              std::numeric_limits<std::size_t>::max());
}

TEST(TreeCountBound, RefusedWhenEvenSingleLeavesCannotFit) {
    const std::size_t per_tree = least_ensemble_bytes(1);
    EXPECT_TRUE(require_trees_fit(1000, 1000 * per_tree).has_value());
    auto refused = require_trees_fit(1001, 1000 * per_tree);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              (TrainError{TrainError::TreeCountBeyondMemory{1001, 1001 * per_tree, 1000 * per_tree}}));
    const TrainError five{TrainError::TreeCountBeyondMemory{5, 1600, 1000}};
    EXPECT_EQ(five.message(),
              "n_trees is too large: even if every tree were a single leaf, 5 trees would need at "
              "least 1600 bytes, more than the 1000 bytes of physical memory.");
}

// Forests and boosting (with or without canaries, where it might stop early) refuse before
// any work; a single tree ignores n_trees.
TEST(TreeCountBound, TheEntryRefusesBeforeTraining) {
    const Table table = synthetic_table(50, 3, Target::Binary, 2);
    for (Algorithm algorithm : {Algorithm::RandomForest, Algorithm::GradientBoosting}) {
        TrainingOptions options;
        options.algorithm = algorithm;
        options.task = Task::Classification;
        options.physical_cores = 1;
        options.n_trees = std::size_t{1} << 40;
        auto result = train_model(table, options);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(std::holds_alternative<TrainError::TreeCountBeyondMemory>(result.error().value))
            << result.error().message();
    }
    TrainingOptions single;
    single.task = Task::Classification;
    single.n_trees = std::size_t{1} << 40;
    EXPECT_TRUE(train_model(table, single).has_value());
}

}  // namespace
}  // namespace wendlemoor
