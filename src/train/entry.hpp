#pragma once
// The one entry through which every model is trained, and the dispatch to a single tree, a
// random forest or gradient boosting.
//
// The learners behind the dispatch: train_classifier_tree (train/tree/classifier.hpp),
// train_regression_tree (train/tree/regressor.hpp), train_random_forest (train/forest.hpp,
// with the ForestOptions below) and train_boosted (train/boosting.hpp).
//
// Every learner receives a LearnerContext (train/learner.hpp): the pool train_model builds,
// passed down explicitly, the boundaries ensemble members keep, and a stop flag.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "data/table.hpp"
#include "model/model.hpp"
#include "train/learner.hpp"
#include "train/options.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {

// The forest's options as the dispatch resolves them.
struct ForestOptions {
    std::size_t max_depth = DEFAULT_MAX_DEPTH;                  // resolved
    std::size_t min_samples_split = DEFAULT_MIN_SAMPLES_SPLIT;  // resolved
    std::size_t min_samples_leaf = DEFAULT_MIN_SAMPLES_LEAF;    // resolved
    std::size_t n_trees = DEFAULT_FOREST_TREES;                 // given or 1000 (0 is refused by the forest)
    std::optional<std::uint64_t> seed;                          // as given
    MaxFeatures max_features = MaxFeatures::automatic();        // as given
    Task task = Task::Classification;
    bool compute_oob = false;
    TreeType tree_type = TreeType::Cart;
    Criterion criterion = Criterion::Gini;  // resolved
};

// Trains a model on `table` (read only, from any pool thread) with `options`: resolves the
// criterion, sizes the thread count from the physical cores, applies the limits, builds a
// pool of exactly that many threads when it is 2 or more and runs the dispatch inside it.
// When `stop` is raised (its check runs on this thread) the learners end early and the
// result is Interrupted, with nothing kept. Never throws except for broken invariants
// (wendlemoor::Panic) and allocation failure (std::bad_alloc).
std::expected<TrainedModel, TrainError> train_model(const TableAccess& table,
                                                    const TrainingOptions& options,
                                                    const StopSignal* stop = nullptr);

// The smallest model of `n_trees` trees (every tree a single leaf), in bytes, saturated.
std::size_t least_ensemble_bytes(std::size_t n_trees);

// TreeCountBeyondMemory when even that smallest model exceeds `physical_bytes`.
std::expected<void, TrainError> require_trees_fit(std::size_t n_trees, std::size_t physical_bytes);


// The criterion train_model settles on for this task, algorithm and tree type, or
// UnsupportedConfiguration (showing the criterion as requested).
std::expected<Criterion, TrainError> resolve_criterion(const TrainingOptions& options);

// Runs inside the training pool when `learner` has one.
std::expected<TrainedModel, TrainError> dispatch_algorithm(
    const TableAccess& table, const TrainingOptions& options, Criterion criterion,
    const LearnerContext& learner, std::size_t max_depth, std::size_t min_samples_split,
    std::size_t min_samples_leaf);

// One classification or regression tree; also every forest member.
std::expected<TrainedModel, TrainError> train_single_tree(const TableAccess& table,
                                                          const TreeOptions& options,
                                                          const LearnerContext& learner = {});

// The class labels a model predicts: a classifier's labels, a classification forest's first
// member's labels, a boosted classifier's two labels; none for regression.
std::optional<std::vector<double>> model_class_labels(const TrainedModel& model);

}  // namespace wendlemoor
