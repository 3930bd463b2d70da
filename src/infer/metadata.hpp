#pragma once
// The training options a model reports. Each accessor builds the model's TrainingMetadata
// with the builder of its kind, takes one field and drops the record; nothing is cached.
// An optimized model applies the same accessors to its trained model.
#include <cstdint>
#include <optional>

#include "ir/training_metadata.hpp"
#include "model/model.hpp"
#include "model/enums.hpp"

namespace wendlemoor {

std::uint64_t model_canaries(const TrainedModel& model);
bool model_compute_oob(const TrainedModel& model);
// An absent field answers false.
bool model_bootstrap(const TrainedModel& model);
std::optional<std::uint64_t> model_max_depth(const TrainedModel& model);
std::optional<std::uint64_t> model_min_samples_split(const TrainedModel& model);
std::optional<std::uint64_t> model_min_samples_leaf(const TrainedModel& model);
std::optional<std::uint64_t> model_n_trees(const TrainedModel& model);
std::optional<std::uint64_t> model_max_features(const TrainedModel& model);
std::optional<std::uint64_t> model_seed(const TrainedModel& model);
std::optional<double> model_oob_score(const TrainedModel& model);
std::optional<double> model_learning_rate(const TrainedModel& model);
std::optional<double> model_top_gradient_fraction(const TrainedModel& model);
std::optional<double> model_other_gradient_fraction(const TrainedModel& model);

// The tree type the model stores, on the five-valued scale: a regression tree's own code
// (cart, randomized, oblivious from 0) is moved up by 2.
TreeType model_tree_type(const TrainedModel& model);
// "dt", "rf", "gbm".
Algorithm model_algorithm(const TrainedModel& model);
// A forest or boosted model by its classification flag.
Task model_task(const TrainedModel& model);
// A tree's or forest's stored criterion; a boosted model always SecondOrder.
Criterion model_criterion(const TrainedModel& model);

// An optimized model's tree-type code, read from its copy of the trained model.
inline std::uint8_t optimized_model_tree_type(const TrainedModel& m) {
    return static_cast<std::uint8_t>(model_tree_type(m));
}

}  // namespace wendlemoor
