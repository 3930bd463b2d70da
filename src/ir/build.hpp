#pragma once
// Building the model IR from a trained model, and the model's IR JSON text.
//
// The document is built afresh on every call and copies what it needs from the model (each
// tree's node data once, boundary lists, labels, weights); nothing is cached. The builders
// have no error result: they rely on what training keeps (child positions inside the node
// list, class indices below the label count, per-leaf lists of equal length, ensemble members
// that are single trees, a forest with at least one member, a boosted tree type of cart,
// randomized or oblivious). A model that breaks one (only an imported one could) stops with a
// Panic; a node tree whose children leave the list or lead back to an ancestor is walked
// without indexing outside the list or looping.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ir/records.hpp"
#include "model/model.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

// The whole document. `stop` is asked before each tree and every StopStride::STEPS nodes of
// a node tree (an oblivious tree's levels and leaves are built without an ask); once it is
// raised nothing further is built: the document is then incomplete, for the caller to drop.
ModelPackageIr build_model_package_ir(const TrainedModel& model, const StopSignal* stop = nullptr);

// The IR JSON text of the model's document: compact (no whitespace outside strings) or
// pretty (two-space indentation). Writing into memory cannot fail. Once `stop` is raised the
// trees left are neither built nor written: the text is then incomplete, for the caller to drop.
std::string model_to_ir_json(const TrainedModel& model, const StopSignal* stop = nullptr);
std::string model_to_ir_json_pretty(const TrainedModel& model, const StopSignal* stop = nullptr);

// Only what a tree query needs: the number of tree definitions the document would hold
// (1 for a single tree, the member count of an ensemble) and the definition at one position,
// equal to `build_model_package_ir(model).model.trees[tree_index]`. A position at or beyond
// the count stops with a Panic. Once `stop` is raised the nodes left are not built: the
// definition is then incomplete, for the caller to drop.
std::size_t model_tree_count(const TrainedModel& model);
TreeDefinition model_tree_definition(const TrainedModel& model, std::size_t tree_index,
                                     const StopSignal* stop = nullptr);

// The parts, for tests and for the callers above (`stop` as for model_tree_definition).
TreeDefinition classifier_tree_to_ir(const DecisionTreeClassifier& tree, const StopSignal* stop = nullptr);
TreeDefinition regression_tree_to_ir(const DecisionTreeRegressor& tree, const StopSignal* stop = nullptr);
// One definition per member, in member order; a member that is itself an ensemble stops with
// the unreachable-code Panic "ensemble IR expands into member trees".
// Once `stop` is raised the members left are not built.
std::vector<TreeDefinition> expand_ensemble_ir(std::span<const TrainedModel> members,
                                               const StopSignal* stop = nullptr);

// The test of a binary node: a boolean test for a binary feature (an entry of `boundaries`
// that holds none), else a numeric threshold whose upper bound is that of the first boundary
// of the feature with bin `threshold_bin` (none when there is none, or the feature index lies
// beyond the list).
BinarySplit binary_split_to_ir(std::uint64_t feature_index, std::uint16_t threshold_bin,
                               const BinBoundaries& boundaries);
ObliviousSplit oblivious_split_to_ir(std::uint64_t feature_index, std::uint16_t threshold_bin,
                                     const BinBoundaries& boundaries);

// Per feature, in index order.
std::vector<InputFeature> input_schema_features(const BinBoundaries& boundaries);
std::vector<FeatureBinning> feature_binning_to_ir(const BinBoundaries& boundaries);

// The class labels of a classification model (a forest: those of its first member); none
// for a regression model.
std::optional<std::vector<double>> ir_class_labels(const TrainedModel& model);

}  // namespace wendlemoor
