/*
 * Builds one fixed training table in memory and fits a small model to it for each listed
 * configuration. A test takes the list from every_kind, or picks one entry with kind_named, and
 * hands it to train, which joins feature_rows with targets, bins the result and runs the learner.
 * The features and the targets come from the same row index formulas, so the two must change
 * together.
 */
#pragma once
// Small trained models of every kind, from the real learners on one deterministic table:
// every tree type and representation, forests and boosting, classification and regression.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/table.hpp"
#include "model/model.hpp"
#include "train/entry.hpp"

namespace wendlemoor::artifact_test {  // shared by the artifact and IR reading tests

// 120 rows: feature 0 numeric, feature 1 binary (0/1), feature 2 numeric with ties.
inline std::vector<std::vector<double>> feature_rows(std::size_t n = 120) {
    std::vector<std::vector<double>> rows;
    // 37 and 23 share no factor, so feature 0 passes through all 23 steps from -1.0 to 4.5 before
    // it repeats; row 1 gives 14 * 0.25 - 1.0 = 2.5.
    for (std::size_t i = 0; i < n; ++i)
        rows.push_back({static_cast<double>((i * 37) % 23) * 0.25 - 1.0, static_cast<double>(i % 2),
                        static_cast<double>((i * 11) % 5)});
    return rows;
}

// The row count is fixed at 120 here, matching the default of feature_rows, and x0 recomputes
// feature 0 so that the targets depend on it.
inline std::vector<double> targets(std::size_t classes) {
    std::vector<double> y;
    for (std::size_t i = 0; i < 120; ++i) {
        const double x0 = static_cast<double>((i * 37) % 23) * 0.25 - 1.0;
        if (classes == 0) {
            y.push_back(x0 * 1.75 + static_cast<double>(i % 2) * 0.3 + static_cast<double>(i % 7) / 9.0);
        } else if (classes == 2) {
            y.push_back(x0 < 1.5 ? 1.0 : 3.0);
        } else {
            const std::size_t bucket = x0 < 0.5 ? 0 : x0 < 3.0 ? 1 : 2;
            // Odd rows with x0 above 2.0 move one class up and wrap round. With three classes, row
            // 1 (x0 = 2.5) goes from bucket 1 to 2 and gets 5.0; row 3 (x0 = 3.75) goes from 2 to
            // 0 and gets 1.0.
            y.push_back(static_cast<double>((bucket + (i % 2) * (x0 > 2.0 ? 1 : 0)) % classes) * 2.0 + 1.0);
        }
    }
    return y;
}

struct Kind {
    std::string name;
    TrainingOptions options;
    std::size_t classes;  // 0: regression
    std::size_t canaries = 1;
};

inline std::vector<Kind> every_kind() {
    std::vector<Kind> kinds;
    const auto add = [&](std::string name, Algorithm algorithm, Task task, TreeType tree_type, std::size_t classes) {
        TrainingOptions o;
        o.algorithm = algorithm;
        o.task = task;
        o.tree_type = tree_type;
        o.physical_cores = 1;
        o.max_depth = 4;
        if (algorithm != Algorithm::DecisionTree) o.n_trees = 3;
        if (algorithm == Algorithm::RandomForest) o.compute_oob = true;
        if (algorithm == Algorithm::GradientBoosting) o.seed = 11;
        kinds.push_back({std::move(name), o, classes});
    };
    using A = Algorithm;
    using T = TreeType;
    const Task C = Task::Classification, R = Task::Regression;
    add("dt id3", A::DecisionTree, C, T::Id3, 3);
    add("dt c45", A::DecisionTree, C, T::C45, 3);
    add("dt cart classifier", A::DecisionTree, C, T::Cart, 3);
    add("dt randomized classifier", A::DecisionTree, C, T::Randomized, 3);
    add("dt oblivious classifier", A::DecisionTree, C, T::Oblivious, 3);
    add("dt cart regressor", A::DecisionTree, R, T::Cart, 0);
    add("dt randomized regressor", A::DecisionTree, R, T::Randomized, 0);
    add("dt oblivious regressor", A::DecisionTree, R, T::Oblivious, 0);
    add("rf cart classifier", A::RandomForest, C, T::Cart, 3);
    add("rf id3 classifier", A::RandomForest, C, T::Id3, 3);
    add("rf oblivious regressor", A::RandomForest, R, T::Oblivious, 0);
    add("gbm cart classifier", A::GradientBoosting, C, T::Cart, 2);
    // This changes the entry added last, so it must stay directly after the add call it belongs
    // to.
    kinds.back().canaries = 0;  // the shuffled copy wins the first root of this small table
    add("gbm oblivious regressor", A::GradientBoosting, R, T::Oblivious, 0);
    add("gbm randomized regressor", A::GradientBoosting, R, T::Randomized, 0);
    return kinds;
}

inline TrainedModel train(const Kind& kind) {
    auto table = build_table(feature_rows(), targets(kind.classes), kind.canaries, BinsSetting::automatic());
    EXPECT_TRUE(table);
    auto model = train_model(*table, kind.options);
    EXPECT_TRUE(model) << kind.name << ": " << (model ? "" : model.error().message());
    return std::move(*model);
}

// The result refers into the caller's vector, so that vector must outlive it. The first match
// wins, and an unknown name throws.
inline const Kind& kind_named(const std::vector<Kind>& kinds, std::string_view name) {
    for (const Kind& k : kinds)
        if (k.name == name) return k;
    throw std::runtime_error("no kind " + std::string(name));
}

}  // namespace wendlemoor::artifact_test
