/*
 * Turns a caller's training options into a trained model, or into an error naming what could not
 * be done. Control enters at train_model, which resolves the criterion, thread count and limits
 * and refuses impossible requests before any learner sees the table. It then passes through
 * run_dispatch, which decides whether a thread pool is needed, to dispatch_algorithm, which hands
 * over to the single-tree, forest or boosting learner. The later stages rely on the criterion
 * being resolved already and do not interpret Auto themselves. Nothing is shared between calls: a
 * pool lives for one call only.
 */
#include "train/entry.hpp"

#include <limits>
#include <memory>

#include "support/cpu_cores.hpp"
#include "support/errors.hpp"
#include "support/memory.hpp"
#include "support/panic.hpp"
#include "support/thread_pool.hpp"
#include "train/boosting.hpp"
#include "train/forest.hpp"
#include "train/tree/classifier.hpp"
#include "train/tree/regressor.hpp"

namespace wendlemoor {

namespace {

// The tree types that may be used for regression and for boosting. A type outside this set passes
// resolve_criterion only for classification with a single tree or a forest.
bool is_flat_tree_type(TreeType t) {
    return t == TreeType::Cart || t == TreeType::Randomized || t == TreeType::Oblivious;
}

TrainError unsupported(Task task, TreeType tree_type, Criterion criterion) {
    return TrainError{TrainError::UnsupportedConfiguration{task, tree_type, criterion}};
}

// Runs the dispatch on the calling thread or inside a pool of `threads` threads built for
// this call alone.
std::expected<TrainedModel, TrainError> run_dispatch(std::size_t threads, const TableAccess& table,
                                                     const TrainingOptions& options, Criterion criterion,
                                                     const StopSignal* stop, std::size_t max_depth,
                                                     std::size_t min_samples_split,
                                                     std::size_t min_samples_leaf) {
    LearnerContext learner;
    learner.stop = stop;
    if (threads < 2) {
        return dispatch_algorithm(table, options, criterion, learner, max_depth, min_samples_split,
                                  min_samples_leaf);
    }
    auto pool = ThreadPool::create(threads);
    if (!pool) return std::unexpected(TrainError{TrainError::ThreadPoolBuildFailed{pool.error()}});
    // A raw pointer into the pool owned above, so the pool has to stay alive until the dispatch
    // has returned.
    learner.pool = pool->get();
    // Carries the outcome out of the pool's job; it stays empty until the job assigns it, which
    // the check after the run relies on.
    std::optional<std::expected<TrainedModel, TrainError>> result;
    (*pool)->run([&] {
        result = dispatch_algorithm(table, options, criterion, learner, max_depth, min_samples_split,
                                    min_samples_leaf);
    });
    pool->reset();  // the pool belongs to this call alone
    expect(result.has_value(), "training dispatch produced no result");
    return std::move(*result);
}

}  // namespace

// A lower bound, not an estimate: the smaller of the two node types is counted so that it holds
// for classifiers and regressors alike.
std::size_t least_ensemble_bytes(std::size_t n_trees) {
    // Every model keeps at least each member and its one leaf.
    constexpr std::size_t PER_TREE = sizeof(TrainedModel) + std::min(sizeof(ClassifierNode), sizeof(RegressorNode));
    std::size_t bytes = 0;
    // A product too large for size_t saturates. If it wrapped, an enormous tree count could look
    // small and pass the memory check.
    if (__builtin_mul_overflow(n_trees, PER_TREE, &bytes)) return std::numeric_limits<std::size_t>::max();
    return bytes;
}

// A bound equal to the physical memory still passes, and passing does not promise that the grown
// model fits, since real trees usually have more than one node.
std::expected<void, TrainError> require_trees_fit(std::size_t n_trees, std::size_t physical_bytes) {
    const std::size_t least = least_ensemble_bytes(n_trees);
    if (least <= physical_bytes) return {};
    return std::unexpected(TrainError{TrainError::TreeCountBeyondMemory{n_trees, least, physical_bytes}});
}

// Replaces Auto by a concrete criterion and rejects combinations no learner takes. Boosting
// accepts Auto alone, so even an explicit SecondOrder is refused. Errors carry the criterion as
// the caller gave it, which may be Auto.
std::expected<Criterion, TrainError> resolve_criterion(const TrainingOptions& options) {
    const TreeType t = options.tree_type;
    const Criterion c = options.criterion;
    const Algorithm a = options.algorithm;
    const bool single_or_forest = a == Algorithm::DecisionTree || a == Algorithm::RandomForest;
    if (a == Algorithm::GradientBoosting && is_flat_tree_type(t) && c == Criterion::Auto) {
        return Criterion::SecondOrder;
    }
    if (options.task == Task::Classification) {
        if (single_or_forest) {
            if (c == Criterion::Auto) {
                // For example, Auto with Id3 gives Entropy and with Cart gives Gini, while an
                // explicit Gini with Id3 is kept.
                return (t == TreeType::Id3 || t == TreeType::C45) ? Criterion::Entropy
                                                                  : Criterion::Gini;
            }
            if (c == Criterion::Gini || c == Criterion::Entropy) return c;
        }
        return std::unexpected(unsupported(options.task, t, c));
    }
    if (is_flat_tree_type(t) && single_or_forest) {
        if (c == Criterion::Auto) return Criterion::Mean;
        if (c == Criterion::Mean || c == Criterion::Median) return c;
    }
    return std::unexpected(unsupported(options.task, t, c));
}

std::expected<TrainedModel, TrainError> train_model(const TableAccess& table,
                                                    const TrainingOptions& options,
                                                    const StopSignal* stop) {
    WENDLEMOOR_TRY(criterion, resolve_criterion(options));

    // At least one, so that a core count of zero from the system is not reported as an invalid
    // request when the caller set none.
    const std::size_t available = std::max<std::size_t>(physical_core_count(), 1);
    const std::size_t requested = options.physical_cores.value_or(available);
    if (requested == 0) {
        return std::unexpected(TrainError{TrainError::InvalidPhysicalCoreCount{0, available}});
    }
    // Asking for more cores than exist is capped, not refused: 32 requested on 8 available gives 8
    // threads.
    const std::size_t threads = std::min(available, requested);

    const std::size_t max_depth = options.max_depth.value_or(DEFAULT_MAX_DEPTH);
    const std::size_t min_samples_split = options.min_samples_split.value_or(DEFAULT_MIN_SAMPLES_SPLIT);
    const std::size_t min_samples_leaf = options.min_samples_leaf.value_or(DEFAULT_MIN_SAMPLES_LEAF);
    // Only an explicit zero is an error here; an absent limit has already taken its default.
    if (max_depth == 0) return std::unexpected(TrainError{TrainError::InvalidMaxDepth{0}});
    if (min_samples_split == 0) {
        return std::unexpected(TrainError{TrainError::InvalidMinSamplesSplit{0}});
    }
    if (min_samples_leaf == 0) {
        return std::unexpected(TrainError{TrainError::InvalidMinSamplesLeaf{0}});
    }
    // 2^levels leaves: refuse before any work rather than exhaust memory.
    if (options.tree_type == TreeType::Oblivious && max_depth > MAX_OBLIVIOUS_LEVELS) {
        return std::unexpected(
            TrainError{TrainError::InvalidObliviousDepth{max_depth, MAX_OBLIVIOUS_LEVELS}});
    }

    // A model that could never fit is refused before any work; boosting too, although its
    // canaries might stop it early: a request that cannot complete is an error.
    if (options.algorithm != Algorithm::DecisionTree) {
        // This has to be the count the learner will use. The forest case in dispatch_algorithm
        // falls back on the same constant, so the two must change together.
        const std::size_t n_trees = options.n_trees.value_or(
            options.algorithm == Algorithm::RandomForest ? DEFAULT_FOREST_TREES : DEFAULT_BOOSTING_TREES);
        auto fits = require_trees_fit(n_trees, physical_memory_bytes());
        if (!fits) return std::unexpected(std::move(fits.error()));
    }

    // The resolved criterion travels separately because options.criterion may still be Auto. A
    // stop raised by the time this returns replaces the outcome, whether model or error.
    auto result = run_dispatch(threads, table, options, *criterion, stop, max_depth,
                               min_samples_split, min_samples_leaf);
    // Whatever the learners left behind when they were stopped is not a model.
    if (stop_raised(stop)) return std::unexpected(TrainError{TrainError::Interrupted{}});
    return result;
}

std::expected<TrainedModel, TrainError> dispatch_algorithm(
    const TableAccess& table, const TrainingOptions& options, Criterion criterion,
    const LearnerContext& learner, std::size_t max_depth, std::size_t min_samples_split,
    std::size_t min_samples_leaf) {
    switch (options.algorithm) {
        case Algorithm::DecisionTree: {
            TreeOptions tree;
            // A single tree takes neither max_features nor seed from the caller's options, so
            // changing those leaves its settings the same.
            tree.max_features = std::nullopt;
            tree.max_depth = max_depth;
            tree.min_samples_split = min_samples_split;
            tree.min_samples_leaf = min_samples_leaf;
            tree.criterion = criterion;
            tree.tree_type = options.tree_type;
            tree.task = options.task;
            tree.seed = 0;
            return train_single_tree(table, tree, learner);
        }
        case Algorithm::RandomForest: {
            ForestOptions forest;
            forest.max_depth = max_depth;
            forest.min_samples_split = min_samples_split;
            forest.min_samples_leaf = min_samples_leaf;
            forest.n_trees = options.n_trees.value_or(DEFAULT_FOREST_TREES);
            forest.seed = options.seed;
            forest.max_features = options.max_features;
            forest.task = options.task;
            forest.compute_oob = options.compute_oob;
            forest.tree_type = options.tree_type;
            forest.criterion = criterion;
            WENDLEMOOR_TRY(model, train_random_forest(table, forest, learner));
            return TrainedModel(std::move(*model));
        }
        case Algorithm::GradientBoosting: {
            // Boosting receives the caller's options rather than the three resolved limits, so an
            // absent max_depth is still absent there and boosting picks its own default.
            auto model = train_boosted(table, options, criterion, learner);
            if (!model) return std::unexpected(TrainError{TrainError::Boosting{std::move(model.error())}});
            return TrainedModel(std::move(*model));
        }
    }
    // Each case above returns, so only a value outside the three algorithms gets here.
    unreachable("training algorithm validated by the training entry");
}

std::expected<TrainedModel, TrainError> train_single_tree(const TableAccess& table,
                                                          const TreeOptions& options,
                                                          const LearnerContext& learner) {
    const TreeType t = options.tree_type;
    const Criterion c = options.criterion;
    // Checked again because this function can be entered without passing through train_model.
    if (t == TreeType::Oblivious && options.max_depth > MAX_OBLIVIOUS_LEVELS) {
        return std::unexpected(
            TrainError{TrainError::InvalidObliviousDepth{options.max_depth, MAX_OBLIVIOUS_LEVELS}});
    }
    if (options.task == Task::Classification && (c == Criterion::Gini || c == Criterion::Entropy)) {
        auto tree = train_classifier_tree(table, t, c, learner, options.settings());
        if (!tree) return std::unexpected(TrainError{TrainError::ClassificationTarget{tree.error()}});
        return TrainedModel(std::move(*tree));
    }
    if (options.task == Task::Regression && is_flat_tree_type(t) &&
        (c == Criterion::Mean || c == Criterion::Median)) {
        // The dereference depends on the is_flat_tree_type test above; a type added to that set
        // needs a regression kind as well.
        auto tree = train_regression_tree(table, *regression_kind_of(t), c, learner,
                                          options.settings());
        if (!tree) return std::unexpected(TrainError{TrainError::RegressionTarget{tree.error()}});
        return TrainedModel(std::move(*tree));
    }
    return std::unexpected(unsupported(options.task, t, c));
}

// Gives no labels for regression trees and regression forests. A classification forest answers
// with its first member's labels, which therefore have to stand for the whole forest, and panics
// when it has no members.
std::optional<std::vector<double>> model_class_labels(const TrainedModel& model) {
    if (const auto* tree = std::get_if<DecisionTreeClassifier>(&model)) return tree->class_labels;
    if (std::holds_alternative<DecisionTreeRegressor>(model)) return std::nullopt;
    if (const auto* forest = std::get_if<RandomForest>(&model)) {
        if (!forest->classification) return std::nullopt;
        if (forest->members.empty()) panic_beyond({"member", "members of the forest"}, 0, 0);
        return model_class_labels(forest->members.front());
    }
    // std::get throws for any other alternative, so a new model kind needs its own branch before
    // this.
    const auto& boosted = std::get<GradientBoostedTrees>(model);
    return boosted.class_labels;
}

}  // namespace wendlemoor
