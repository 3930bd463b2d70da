#pragma once
// Tree queries: how many trees a model has, the shape of one tree, a single node, level or
// leaf, and how the values that a tree's leaves predict are spread.
//
// Every answer is taken from the IR tree definition of the tree asked for, so node, level and
// leaf answers are the IR records themselves, exactly as the model's IR document holds them.
// A query builds only that one definition (ir/build.hpp: `model_tree_definition`), never the
// whole document, and the tree count needs no definition at all: a loop over the nodes of a
// large forest costs one tree per call, not the whole model. Nothing is cached between calls.
//
// Checks come in a fixed order: the tree index, then the representation, then the node, level
// or leaf index. An optimized model answers from its trained model.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <tuple>
#include <vector>

#include "infer/errors.hpp"
#include "ir/build.hpp"
#include "ir/describe.hpp"
#include "ir/records.hpp"
#include "model/model.hpp"

namespace wendlemoor {

class OptimizedModelCore;

// The shape of one tree. For a node tree every multiway branch counts one more leaf, its
// unmatched leaf, one level below the branch; an oblivious tree of depth d counts 2^d - 1
// internal nodes and its stored leaves, every path d long.
struct TreeStructure {
    std::string representation;  // "node_tree" or "oblivious_levels"
    std::uint64_t node_count = 0;
    std::uint64_t internal_node_count = 0;
    std::uint64_t leaf_count = 0;
    std::uint64_t actual_depth = 0;
    std::uint64_t shortest_path = 0;
    std::uint64_t longest_path = 0;
    double average_path = 0.0;
    friend bool operator==(const TreeStructure&, const TreeStructure&) = default;
};

struct PredictionHistogramBin {
    double prediction = 0.0;
    std::uint64_t count = 0;
    friend bool operator==(const PredictionHistogramBin&, const PredictionHistogramBin&) = default;
};

// The values a tree's leaves predict (unmatched leaves of multiway branches included). The
// histogram has one bin per distinct value text, in byte order of the texts ("10" before "2").
struct TreePredictionStats {
    std::uint64_t count = 0;
    std::uint64_t unique_count = 0;
    double min = 0.0;
    double max = 0.0;
    double mean = 0.0;
    double std_dev = 0.0;
    std::vector<PredictionHistogramBin> histogram;
    friend bool operator==(const TreePredictionStats&, const TreePredictionStats&) = default;
};

template <>
struct RecordDescription<TreeStructure> {
    static constexpr std::string_view name = "TreeStructure";
    static constexpr auto fields = std::make_tuple(
        field("representation", &TreeStructure::representation),
        field("node_count", &TreeStructure::node_count),
        field("internal_node_count", &TreeStructure::internal_node_count),
        field("leaf_count", &TreeStructure::leaf_count),
        field("actual_depth", &TreeStructure::actual_depth),
        field("shortest_path", &TreeStructure::shortest_path),
        field("longest_path", &TreeStructure::longest_path),
        field("average_path", &TreeStructure::average_path));
};

template <>
struct RecordDescription<PredictionHistogramBin> {
    static constexpr std::string_view name = "PredictionHistogramBin";
    static constexpr auto fields = std::make_tuple(field("prediction", &PredictionHistogramBin::prediction),
                                                   field("count", &PredictionHistogramBin::count));
};

template <>
struct RecordDescription<TreePredictionStats> {
    static constexpr std::string_view name = "TreePredictionStats";
    static constexpr auto fields = std::make_tuple(
        field("count", &TreePredictionStats::count),
        field("unique_count", &TreePredictionStats::unique_count),
        field("min", &TreePredictionStats::min),
        field("max", &TreePredictionStats::max),
        field("mean", &TreePredictionStats::mean),
        field("std_dev", &TreePredictionStats::std_dev),
        field("histogram", &TreePredictionStats::histogram));
};

template <class T>
using IntrospectionResult = std::expected<T, IntrospectionError>;

// `model_tree_count` (ir/build.hpp) is the tree count of the queries: 1 for a single tree,
// the member count of an ensemble, found without building any tree.

// The IR definition of tree `tree_index`, or TreeIndexOutOfBounds.
//
// `stop`, where taken, is asked every StopStride::STEPS nodes; once it is raised the answer is
// of no meaning (never an error), for the caller to drop.
IntrospectionResult<TreeDefinition> tree_definition_at(const TrainedModel& model, std::uint64_t tree_index,
                                                       const StopSignal* stop = nullptr);

// The answers for one definition (what the model queries give once the tree is chosen). A
// node tree whose walk meets a child id that no node has gives NodeIndexOutOfBounds for it.
IntrospectionResult<TreeStructure> tree_structure_of(const TreeDefinition& tree, const StopSignal* stop = nullptr);
IntrospectionResult<NodeTreeNode> tree_node_of(const TreeDefinition& tree, std::uint64_t node_index);
IntrospectionResult<ObliviousLevel> tree_level_of(const TreeDefinition& tree, std::uint64_t level_index);
// Oblivious trees: the stored leaf at that position. Node trees: the leaf nodes in list order
// (unmatched leaves not among them), each named by its node id.
IntrospectionResult<IndexedLeaf> tree_leaf_of(const TreeDefinition& tree, std::uint64_t leaf_index);
TreePredictionStats tree_prediction_stats_of(const TreeDefinition& tree, const StopSignal* stop = nullptr);

IntrospectionResult<TreeStructure> model_tree_structure(const TrainedModel& model, std::uint64_t tree_index);
IntrospectionResult<NodeTreeNode> model_tree_node(const TrainedModel& model, std::uint64_t tree_index,
                                                  std::uint64_t node_index);
IntrospectionResult<ObliviousLevel> model_tree_level(const TrainedModel& model, std::uint64_t tree_index,
                                                     std::uint64_t level_index);
IntrospectionResult<IndexedLeaf> model_tree_leaf(const TrainedModel& model, std::uint64_t tree_index,
                                                 std::uint64_t leaf_index);
IntrospectionResult<TreePredictionStats> model_tree_prediction_stats(const TrainedModel& model,
                                                                     std::uint64_t tree_index);

// The same queries on an optimized model's trained model.
std::size_t optimized_model_tree_count(const OptimizedModelCore& core);
IntrospectionResult<TreeStructure> optimized_model_tree_structure(const OptimizedModelCore& core,
                                                                  std::uint64_t tree_index);
IntrospectionResult<NodeTreeNode> optimized_model_tree_node(const OptimizedModelCore& core, std::uint64_t tree_index,
                                                            std::uint64_t node_index);
IntrospectionResult<ObliviousLevel> optimized_model_tree_level(const OptimizedModelCore& core,
                                                               std::uint64_t tree_index, std::uint64_t level_index);
IntrospectionResult<IndexedLeaf> optimized_model_tree_leaf(const OptimizedModelCore& core, std::uint64_t tree_index,
                                                           std::uint64_t leaf_index);
IntrospectionResult<TreePredictionStats> optimized_model_tree_prediction_stats(const OptimizedModelCore& core,
                                                                               std::uint64_t tree_index);

// Compact JSON text of the two records of this file, through the IR's JSON writer (the
// histogram's bins written as PredictionHistogramBin records). Appends to `out`.
void write_tree_structure_json(std::string& out, const TreeStructure& structure);
void write_prediction_stats_json(std::string& out, const TreePredictionStats& stats);

}  // namespace wendlemoor
