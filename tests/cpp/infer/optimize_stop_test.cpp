// Stopping the build of an optimized model: the runtime's build, its checks and its feature scan
// ask the caller's stop between ensemble members and between stretches of one tree's nodes, a
// raised stop gives Interrupted and keeps nothing, and a stop that never fires changes nothing.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "due_signal.hpp"
#include "infer/runtime/executor.hpp"
#include "runtime_fixtures.hpp"
#include "support/stop.hpp"

namespace wendlemoor {
namespace {

using namespace runtime_fixtures;

// One tree of `branches` branches in a chain, each with a leaf beside it: several stretches of
// nodes between two asks, in a single member.
TrainedModel chain_tree(std::size_t branches) {
    Rng rng{5};
    DecisionTreeRegressor model;
    model.bin_boundaries = boundaries();
    model.num_features = N_FEATURES;
    RegressorNodeTree tree;
    tree.nodes.push_back(RegressorLeaf{std::nullopt, 0.5, 1});
    std::uint64_t below = 0;
    for (std::size_t i = 0; i < branches; ++i) {
        tree.nodes.push_back(RegressorLeaf{std::nullopt, static_cast<double>(i), 1});
        RegressorBinary branch;
        branch.feature = random_feature(rng);
        branch.threshold_bin = random_threshold(rng, branch.feature);
        branch.left = tree.nodes.size() - 1;
        branch.right = below;
        branch.sample_count = i + 2;
        tree.nodes.push_back(branch);
        below = tree.nodes.size() - 1;
    }
    tree.root = below;
    model.tree = tree;
    return model;
}

std::vector<TrainedModel> members(std::size_t n, bool classifiers) {
    std::vector<TrainedModel> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(classifiers ? classifier_tree(200 + i, 3, false) : regressor_tree(200 + i, 7));
    return out;
}

struct Case {
    const char* name;
    std::shared_ptr<const TrainedModel> model;
};

std::vector<Case> cases() {
    return {
        {"forest of classifiers", std::make_shared<const TrainedModel>(forest(members(60, true), true))},
        {"boosted regressors", std::make_shared<const TrainedModel>(boosted(members(60, false), 0.25, false))},
        {"multiway tree", std::make_shared<const TrainedModel>(classifier_tree(7, 4, true, 9))},
        {"one tree of 300,000 branches", std::make_shared<const TrainedModel>(chain_tree(300'000))},
    };
}

TEST(OptimizeStop, ACheckThatNeverFiresBuildsTheSameModelAndSharesItsTrees) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        auto plain = build_optimized_model(*c.model, 1, 4);
        ASSERT_TRUE(plain.has_value());
        DueSignal never(0);
        auto asked = build_optimized_model(c.model, 1, 4, &never.stop);
        ASSERT_TRUE(asked.has_value());
        EXPECT_GE(never.check.calls.load(), 1);
        EXPECT_EQ(asked->runtime(), plain->runtime());
        EXPECT_EQ(asked->feature_reads().used, plain->feature_reads().used);
        EXPECT_EQ(asked->feature_reads().thresholds, plain->feature_reads().thresholds);
        // The trained model is the caller's, not a copy of it.
        EXPECT_EQ(&asked->model(), c.model.get());
    }
}

TEST(OptimizeStop, ARaisedStopEndsTheBuildWithInterruptedAndTheNextBuildIsWhole) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto plain = build_optimized_model(*c.model, 1, 4);
        ASSERT_TRUE(plain.has_value());
        // The first check fires: the build never reaches its end (a single tree's asks come
        // from inside its layout).
        DueSignal first(1);
        auto stopped = build_optimized_model(c.model, 1, 4, &first.stop);
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error(), OptimizeError::Interrupted{});
        EXPECT_EQ(first.check.calls.load(), 1);
        auto again = build_optimized_model(c.model, 1, 4, nullptr);
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(again->runtime(), plain->runtime());
    }
}

}  // namespace
}  // namespace wendlemoor
