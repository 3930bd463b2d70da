#pragma once
// Building the optimized runtime from a trained model. Flat layouts are emitted in pre-order
// with the child that saw more training rows falling through (position + 1), so the common
// path of a walk reads consecutive records. Nothing here recurses: trees of any depth and
// nested ensembles are walked with explicit stacks.
#include <cstdint>
#include <vector>

#include "infer/runtime/runtime.hpp"
#include "model/model.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

// Never fails on a model that training or IR import produced. Broken invariants (a child
// outside the node list, a node reached twice, a classification forest without members)
// stop with a panic. `stop` (optional) is asked before each ensemble member and between
// stretches of a tree's nodes (a single tree may hold millions); once it is raised the build
// ends early and what it returns means nothing.
OptimizedRuntime build_optimized_runtime(const TrainedModel& model, const StopSignal* stop = nullptr);

// The layouts of one tree; `stop` as for build_optimized_runtime.
std::vector<OptimizedBinaryRegressorNode> layout_binary_regressor_tree(const std::vector<RegressorNode>& nodes,
                                                                       std::uint64_t root,
                                                                       const StopSignal* stop = nullptr);
// Panics on a multiway node: such trees become StandardClassifier instead.
std::vector<OptimizedBinaryClassifierNode> layout_binary_classifier_tree(const std::vector<ClassifierNode>& nodes,
                                                                         std::uint64_t root,
                                                                         const StopSignal* stop = nullptr);
// One node per model node, positions kept.
std::vector<OptimizedClassifierNode> build_standard_classifier_nodes(const std::vector<ClassifierNode>& nodes,
                                                                     const StopSignal* stop = nullptr);

}  // namespace wendlemoor
