#pragma once
// The training options a model reports. Each accessor builds the model's TrainingMetadata
// with the builder of its kind, takes one field and drops the record; nothing is cached.
// An optimized model applies the same accessors to its own copy of the trained model.
#include <cstdint>
#include <optional>

#include "ir/training_metadata.hpp"
#include "train/model.hpp"
#include "train/options.hpp"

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

// The same, for an optimized model's copy of the trained model.
inline std::uint64_t optimized_model_canaries(const TrainedModel& m) { return model_canaries(m); }
inline bool optimized_model_compute_oob(const TrainedModel& m) { return model_compute_oob(m); }
inline bool optimized_model_bootstrap(const TrainedModel& m) { return model_bootstrap(m); }
inline std::optional<std::uint64_t> optimized_model_max_depth(const TrainedModel& m) {
    return model_max_depth(m);
}
inline std::optional<std::uint64_t> optimized_model_min_samples_split(const TrainedModel& m) {
    return model_min_samples_split(m);
}
inline std::optional<std::uint64_t> optimized_model_min_samples_leaf(const TrainedModel& m) {
    return model_min_samples_leaf(m);
}
inline std::optional<std::uint64_t> optimized_model_n_trees(const TrainedModel& m) {
    return model_n_trees(m);
}
inline std::optional<std::uint64_t> optimized_model_max_features(const TrainedModel& m) {
    return model_max_features(m);
}
inline std::optional<std::uint64_t> optimized_model_seed(const TrainedModel& m) {
    return model_seed(m);
}
inline std::optional<double> optimized_model_oob_score(const TrainedModel& m) {
    return model_oob_score(m);
}
inline std::optional<double> optimized_model_learning_rate(const TrainedModel& m) {
    return model_learning_rate(m);
}
inline std::optional<double> optimized_model_top_gradient_fraction(const TrainedModel& m) {
    return model_top_gradient_fraction(m);
}
inline std::optional<double> optimized_model_other_gradient_fraction(const TrainedModel& m) {
    return model_other_gradient_fraction(m);
}
inline std::uint8_t optimized_model_tree_type(const TrainedModel& m) {
    return static_cast<std::uint8_t>(model_tree_type(m));
}

}  // namespace wendlemoor
