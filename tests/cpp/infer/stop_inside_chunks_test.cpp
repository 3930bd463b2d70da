// Stopping a prediction inside a chunk: a call's stop is asked between the members of an
// ensemble, by the optimized walk and by the Model walk alike, so that Ctrl-C does not wait for a
// whole chunk of a big model, and a stop that never fires changes no result.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <variant>
#include <vector>

#include "due_signal.hpp"
#include "infer/predict.hpp"
#include "infer/runtime/executor.hpp"
#include "runtime_fixtures.hpp"
#include "support/stop.hpp"

namespace wendlemoor {
namespace {

using namespace runtime_fixtures;

enum class Kind { BoostedRegressor, ForestRegressor, ForestClassifier };

TrainedModel ensemble(Kind kind, std::size_t members, int depth) {
    std::vector<TrainedModel> trees;
    for (std::size_t i = 0; i < members; ++i)
        trees.push_back(kind == Kind::ForestClassifier ? classifier_tree(100 + i, 3, false, depth)
                                                       : regressor_tree(100 + i, depth));
    if (kind == Kind::BoostedRegressor) return boosted(std::move(trees), 0.5, false);
    return forest(std::move(trees), kind == Kind::ForestClassifier);
}

std::vector<std::uint64_t> bits(const std::vector<double>& values) {
    std::vector<std::uint64_t> out;
    for (double v : values) out.push_back(std::bit_cast<std::uint64_t>(v));
    return out;
}

constexpr Kind KINDS[] = {Kind::BoostedRegressor, Kind::ForestRegressor, Kind::ForestClassifier};

TEST(StopInsideChunks, ACheckThatNeverFiresChangesNoResult) {
    for (const Kind kind : KINDS) {
        const TrainedModel model = ensemble(kind, 60, 6);
        for (const std::uint64_t threads : {1u, 3u}) {
            auto core = build_optimized_model(model, threads, 4);
            ASSERT_TRUE(core.has_value());
            // One chunk of a call's smallest size, one whole chunk, and several with a short last one.
            for (const std::size_t n : {std::size_t{300}, std::size_t{4096}, std::size_t{9000}}) {
                SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << threads
                                                << " threads, " << n << " rows");
                const InferenceTable table = random_input(n, 7 + n);
                DueSignal never(0);
                EXPECT_EQ(bits(optimized_predict_prepared(*core, table, &never.stop)),
                          bits(optimized_predict_prepared(*core, table)));
                if (kind == Kind::ForestClassifier) {
                    DueSignal never_proba(0);
                    auto with_stop = optimized_predict_proba_prepared(*core, table, &never_proba.stop);
                    auto without = optimized_predict_proba_prepared(*core, table);
                    ASSERT_TRUE(with_stop.has_value() && without.has_value());
                    EXPECT_EQ(bits(with_stop->values), bits(without->values));
                }
                EXPECT_FALSE(never.stop.raised());
            }
        }
    }
}

// The Model walk: the same stop, asked while the result is sized and between members, answers
// the same bits as no stop at all (values and probabilities).
TEST(StopInsideChunks, ACheckThatNeverFiresChangesNoModelWalkResult) {
    for (const Kind kind : KINDS) {
        const TrainedModel model = ensemble(kind, 60, 6);
        for (const std::size_t n : {std::size_t{300}, std::size_t{4096}, std::size_t{9000}}) {
            SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind) << ", " << n << " rows");
            const InferenceTable table = random_input(n, 7 + n);
            DueSignal never(0);
            EXPECT_EQ(bits(model_predict(model, table, &never.stop)), bits(model_predict(model, table)));
            if (kind == Kind::ForestClassifier) {
                DueSignal never_proba(0);
                auto with_stop = model_predict_proba(model, table, &never_proba.stop);
                auto without = model_predict_proba(model, table);
                ASSERT_TRUE(with_stop.has_value() && without.has_value());
                EXPECT_EQ(bits(with_stop->values), bits(without->values));
            }
            EXPECT_FALSE(never.stop.raised());
            EXPECT_GE(never.check.calls.load(), 1);
        }
    }
}

// A chain of `length` branches on the 300-bin feature, which nearly every row walks down whole
// (only the top bin leaves it early): a member that takes much time and little memory.
TrainedModel chain_tree(Kind kind, std::size_t length, std::uint64_t seed) {
    Rng rng{seed};
    const bool classification = kind == Kind::ForestClassifier;
    std::vector<RegressorNode> regressor;
    std::vector<ClassifierNode> classifier;
    auto leaf = [&] {
        if (classification) {
            ClassifierLeaf node{random_counts(rng, 3), 0, 0};
            node.sample_count = sum(node.class_counts) + 1;
            node.class_counts[0] += 1;
            classifier.push_back(node);
            return classifier.size() - 1;
        }
        regressor.push_back(RegressorLeaf{std::nullopt, static_cast<double>(rng.below(2000)) / 7.0, 1});
        return regressor.size() - 1;
    };
    // In post-order: the chain below, the leaf the top bin leaves for, then the branch.
    std::size_t below = leaf();
    for (std::size_t level = 0; level < length; ++level) {
        const std::size_t exit = leaf();
        if (classification) {
            ClassifierBinary branch;
            branch.feature = 3;
            branch.threshold_bin = MAX_BIN[3] - 1;
            branch.left = below;
            branch.right = exit;
            branch.class_counts = std::vector<std::uint64_t>(3, 0);
            for (const std::size_t child : {below, exit})
                std::visit([&](const auto& node) {
                    if constexpr (requires { node.class_counts; })
                        for (std::size_t c = 0; c < 3; ++c) branch.class_counts[c] += node.class_counts[c];
                }, classifier[child]);
            branch.sample_count = sum(branch.class_counts);
            classifier.push_back(branch);
            below = classifier.size() - 1;
        } else {
            RegressorBinary branch;
            branch.feature = 3;
            branch.threshold_bin = MAX_BIN[3] - 1;
            branch.left = below;
            branch.right = exit;
            branch.sample_count = level + 2;
            regressor.push_back(branch);
            below = regressor.size() - 1;
        }
    }
    const auto tree_model = [&]<class Model, class Tree>(Model model, Tree tree) -> TrainedModel {
        model.bin_boundaries = boundaries();
        model.num_features = N_FEATURES;
        tree.root = below;
        model.tree = std::move(tree);
        return model;
    };
    if (classification) {
        DecisionTreeClassifier model;
        model.class_labels = labels(3);
        ClassifierNodeTree tree;
        tree.nodes = std::move(classifier);
        return tree_model(std::move(model), std::move(tree));
    }
    RegressorNodeTree tree;
    tree.nodes = std::move(regressor);
    return tree_model(DecisionTreeRegressor{}, std::move(tree));
}

// 1,200 chains of 60 tests: one chunk of 4,096 rows takes longer than the interval between two
// checks.
TrainedModel big_ensemble(Kind kind) {
    std::vector<TrainedModel> members;
    for (std::uint64_t i = 0; i < 1200; ++i) members.push_back(chain_tree(kind, 60, i));
    return kind == Kind::BoostedRegressor ? boosted(std::move(members), 0.5, false)
                                          : forest(std::move(members), kind == Kind::ForestClassifier);
}

// One chunk (one thread) of an ensemble that takes longer to walk than the interval between two
// checks. The signal's check is first due CHECK_INTERVAL after it was made, inside the chunk,
// and fires: the chunk stops there. Asked only between chunks, it was never asked.
TEST(StopInsideChunks, OneChunkOfABigEnsembleStopsBetweenItsMembers) {
    for (const Kind kind : KINDS) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind));
        const TrainedModel model = big_ensemble(kind);
        auto core = build_optimized_model(model, 1, 1);
        ASSERT_TRUE(core.has_value());
        const InferenceTable table = random_input(4096, 11);
        // The quicker of two runs, so that a run slowed by other work on the machine does not
        // pass for a long chunk.
        auto took = std::chrono::steady_clock::duration::max();
        for (int run = 0; run < 2; ++run) {
            const auto began = std::chrono::steady_clock::now();
            (void)optimized_predict_prepared(*core, table);
            took = std::min(took, std::chrono::steady_clock::now() - began);
        }
        if (took < 3 * StopSignal::CHECK_INTERVAL)
            GTEST_SKIP() << "a chunk of this ensemble takes too little time here to show a check inside it";
        CountedCheck check{.fire_at = 1};
        const StopSignal stop(StopCheck{counted_check, &check});
        (void)optimized_predict_prepared(*core, table, &stop);
        EXPECT_TRUE(stop.raised());
        EXPECT_EQ(check.calls.load(), 1);
    }
}

// The same for the Model walk: one chunk of 4,096 rows of a big ensemble, whose walk asked its
// stop only before the chunk, now asks it between the members and stops there.
TEST(StopInsideChunks, OneModelWalkChunkOfABigEnsembleStopsBetweenItsMembers) {
    for (const Kind kind : KINDS) {
        SCOPED_TRACE(testing::Message() << "kind " << static_cast<int>(kind));
        const TrainedModel model = big_ensemble(kind);
        const InferenceTable table = random_input(4096, 11);
        const auto walk = [&](const StopSignal* stop) {
            if (kind == Kind::ForestClassifier) (void)model_predict_proba(model, table, stop);
            else (void)model_predict(model, table, stop);
        };
        auto took = std::chrono::steady_clock::duration::max();
        for (int run = 0; run < 2; ++run) {
            const auto began = std::chrono::steady_clock::now();
            walk(nullptr);
            took = std::min(took, std::chrono::steady_clock::now() - began);
        }
        if (took < 3 * StopSignal::CHECK_INTERVAL)
            GTEST_SKIP() << "a chunk of this ensemble takes too little time here to show a check inside it";
        CountedCheck check{.fire_at = 1};
        const StopSignal stop(StopCheck{counted_check, &check});
        walk(&stop);
        EXPECT_TRUE(stop.raised());
        EXPECT_EQ(check.calls.load(), 1);
    }
}

}  // namespace
}  // namespace wendlemoor
