#pragma once
// The record of the options a model was trained with: the training_metadata section of the
// model IR and the source of the option attributes of `Model` and `OptimizedModel`. Built
// afresh from the trained model on every call; it shares nothing with the model.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/model.hpp"

namespace wendlemoor {

// Fields in IR order; the first six are always written, the other twelve only when present.
struct TrainingMetadata {
    std::string algorithm;  // "dt", "rf", "gbm"
    std::string task;       // "classification", "regression"
    std::string tree_type;  // "id3", "c45", "cart", "randomized", "oblivious"
    std::string criterion;  // "auto", "gini", "entropy", "mean", "median", "second_order"
    std::uint64_t canaries = 0;
    bool compute_oob = false;
    std::optional<std::uint64_t> max_depth;
    std::optional<std::uint64_t> min_samples_split;
    std::optional<std::uint64_t> min_samples_leaf;
    std::optional<std::uint64_t> n_trees;
    std::optional<std::uint64_t> max_features;
    std::optional<std::uint64_t> seed;
    std::optional<double> oob_score;
    std::optional<std::vector<double>> class_labels;
    std::optional<double> learning_rate;
    std::optional<bool> bootstrap;
    std::optional<double> top_gradient_fraction;
    std::optional<double> other_gradient_fraction;
    friend bool operator==(const TrainingMetadata&, const TrainingMetadata&) = default;
};

// Name tables of the stored codes. An unknown code (only an imported model could hold one)
// stops with a Panic.
const char* tree_type_name(TreeType tree_type);
const char* regression_tree_kind_name(RegressionTreeKind kind);
const char* criterion_name(Criterion criterion);

TrainingMetadata classifier_tree_training_metadata(const DecisionTreeClassifier& tree);
TrainingMetadata regression_tree_training_metadata(const DecisionTreeRegressor& tree);
// Starts from the record of member 0; a forest without members stops at the member index
// check (Panic).
TrainingMetadata forest_training_metadata(const RandomForest& forest);
// A tree-type code other than cart, randomized or oblivious stops with the unreachable-code
// Panic "boosting only supports cart/randomized/oblivious".
TrainingMetadata boosted_training_metadata(const GradientBoostedTrees& model);
// The builder of the model's kind.
TrainingMetadata model_training_metadata(const TrainedModel& model);

}  // namespace wendlemoor
