/*
 * Answers questions about a trained model from two sources. Training options come out of the
 * record that model_training_metadata builds, one field per call. Tree type, algorithm, task and
 * criterion skip that record and are read from whichever alternative the TrainedModel variant
 * holds. No state is kept between calls, so they can come in any order.
 */
#include "infer/metadata.hpp"

namespace wendlemoor {

std::uint64_t model_canaries(const TrainedModel& model) {
    return model_training_metadata(model).canaries;
}
bool model_compute_oob(const TrainedModel& model) {
    return model_training_metadata(model).compute_oob;
}
bool model_bootstrap(const TrainedModel& model) {
    // A caller cannot tell an unrecorded option from one that was switched off: both give false.
    return model_training_metadata(model).bootstrap.value_or(false);
}
std::optional<std::uint64_t> model_max_depth(const TrainedModel& model) {
    return model_training_metadata(model).max_depth;
}
std::optional<std::uint64_t> model_min_samples_split(const TrainedModel& model) {
    return model_training_metadata(model).min_samples_split;
}
std::optional<std::uint64_t> model_min_samples_leaf(const TrainedModel& model) {
    return model_training_metadata(model).min_samples_leaf;
}
std::optional<std::uint64_t> model_n_trees(const TrainedModel& model) {
    return model_training_metadata(model).n_trees;
}
std::optional<std::uint64_t> model_max_features(const TrainedModel& model) {
    return model_training_metadata(model).max_features;
}
std::optional<std::uint64_t> model_seed(const TrainedModel& model) {
    return model_training_metadata(model).seed;
}
std::optional<double> model_oob_score(const TrainedModel& model) {
    return model_training_metadata(model).oob_score;
}
std::optional<double> model_learning_rate(const TrainedModel& model) {
    return model_training_metadata(model).learning_rate;
}
std::optional<double> model_top_gradient_fraction(const TrainedModel& model) {
    return model_training_metadata(model).top_gradient_fraction;
}
std::optional<double> model_other_gradient_fraction(const TrainedModel& model) {
    return model_training_metadata(model).other_gradient_fraction;
}

TreeType model_tree_type(const TrainedModel& model) {
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) return c->tree_type;
    // A regression tree has its own enum, so its code is converted rather than cast: randomized, 1
    // there, becomes 3 on the shared scale.
    if (const auto* r = std::get_if<DecisionTreeRegressor>(&model)) return tree_type_of(r->tree_type);
    if (const auto* f = std::get_if<RandomForest>(&model)) return f->tree_type;
    // std::get throws std::bad_variant_access for any other alternative, so a new model kind needs
    // its own branch above.
    return std::get<GradientBoostedTrees>(model).tree_type;
}

Algorithm model_algorithm(const TrainedModel& model) {
    if (std::holds_alternative<RandomForest>(model)) return Algorithm::RandomForest;
    if (std::holds_alternative<GradientBoostedTrees>(model)) return Algorithm::GradientBoosting;
    // Reached by both single-tree kinds. Nothing is tested here, so a new model kind would be
    // answered as a decision tree without an error.
    return Algorithm::DecisionTree;
}

Task model_task(const TrainedModel& model) {
    if (std::holds_alternative<DecisionTreeClassifier>(model)) return Task::Classification;
    if (std::holds_alternative<DecisionTreeRegressor>(model)) return Task::Regression;
    if (const auto* f = std::get_if<RandomForest>(&model)) {
        // One forest type serves both tasks, so the alternative alone cannot tell them apart; the
        // flag decides.
        return f->classification ? Task::Classification : Task::Regression;
    }
    return std::get<GradientBoostedTrees>(model).classification ? Task::Classification
                                                                : Task::Regression;
}

Criterion model_criterion(const TrainedModel& model) {
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) return c->criterion;
    if (const auto* r = std::get_if<DecisionTreeRegressor>(&model)) return r->criterion;
    if (const auto* f = std::get_if<RandomForest>(&model)) return f->criterion;
    // No field is read for a boosted model: the answer is fixed, whatever its member trees store.
    return Criterion::SecondOrder;
}

}  // namespace wendlemoor
