/*
 * Compile-time tables that tell the CBOR code how each runtime enum and record is stored.
 * EnumDescription lists variant names by std::variant position, RecordDescription pairs each field
 * name with its member pointer, and NewtypeDescription marks a variant stored without a record.
 * The templates in runtime_cbor.cpp choose between the last two through NewtypeVariant, so a new
 * variant needs a name and one of these descriptions. The names are part of the stored form: after
 * renaming a variant, documents holding the old name are refused.
 */
#pragma once
// Field lists of the optimized runtime's records and the variant names of its four enums,
// as they are stored: enums externally tagged by variant name, struct variants as records
// of their fields, `Leaf` variants as their single value alone (a newtype body).
#include <array>
#include <string_view>
#include <tuple>

#include "infer/runtime/runtime.hpp"
#include "ir/describe.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

// The variant names of an enum, in the order of its std::variant.
template <class Enum>
struct EnumDescription;

// A variant whose body is one value stored bare, without a record around it.
template <class Alternative>
struct NewtypeDescription;

// Detects a specialization by the presence of `member`. The specialization must be declared before
// the first test for its type, since the answer must not change within a program.
template <class Alternative>
concept NewtypeVariant = requires { NewtypeDescription<Alternative>::member; };

// An ensemble's members are most of its runtime: its reader and writer ask their StopSignal
// between them.
template <>
inline constexpr bool stop_between_elements<OptimizedRuntime> = true;

template <>
struct EnumDescription<OptimizedRuntime> {
    static constexpr std::string_view name = "OptimizedRuntime";
    // Order matters here: the active index picks the name on writing, and the name's position
    // picks the alternative on reading. With index 5 active, "ForestClassifier" is written; moving
    // an entry alone would send bodies to another variant's reader.
    static constexpr std::array<std::string_view, 9> variants = {
        "BinaryClassifier", "StandardClassifier", "ObliviousClassifier", "BinaryRegressor", "ObliviousRegressor",
        "ForestClassifier", "ForestRegressor",    "BoostedBinaryClassifier", "BoostedRegressor"};
};

template <>
struct EnumDescription<OptimizedBinaryRegressorNode> {
    static constexpr std::string_view name = "OptimizedBinaryRegressorNode";
    // Position 0 is the bare-value variant and position 1 the record described by OptimizedBranch
    // below.
    static constexpr std::array<std::string_view, 2> variants = {"Leaf", "Branch"};
};

template <>
struct EnumDescription<OptimizedBinaryClassifierNode> {
    static constexpr std::string_view name = "OptimizedBinaryClassifierNode";
    static constexpr std::array<std::string_view, 2> variants = {"Leaf", "Branch"};
};

template <>
struct EnumDescription<OptimizedClassifierNode> {
    static constexpr std::string_view name = "OptimizedClassifierNode";
    // Binary and Multiway both have record bodies; the name alone decides which field list
    // applies, also when the body is an array.
    static constexpr std::array<std::string_view, 3> variants = {"Leaf", "Binary", "Multiway"};
};

template <>
struct NewtypeDescription<OptimizedBinaryRegressorNode::Leaf> {
    // The pointer gives the place of the value and, through its type, the CborValue that reads and
    // writes it; a leaf is stored as `{"Leaf": value}`.
    static constexpr auto member = &OptimizedBinaryRegressorNode::Leaf::value;
};
template <>
struct NewtypeDescription<OptimizedBinaryClassifierNode::Leaf> {
    static constexpr auto member = &OptimizedBinaryClassifierNode::Leaf::probabilities;
};
template <>
struct NewtypeDescription<OptimizedClassifierNode::Leaf> {
    static constexpr auto member = &OptimizedClassifierNode::Leaf::probabilities;
};

// The branch of both flat binary node enums.
template <>
struct RecordDescription<OptimizedBranch> {
    static constexpr std::string_view name = "Branch";
    // An array body is read in this order, so its element 2 goes to jump_index. Inserting a field
    // in the middle would shift the later positions, while map bodies are matched by name.
    static constexpr auto fields = std::make_tuple(
        field("feature_index", &OptimizedBranch::feature_index), field("threshold_bin", &OptimizedBranch::threshold_bin),
        field("jump_index", &OptimizedBranch::jump_index), field("jump_if_greater", &OptimizedBranch::jump_if_greater));
};

template <>
struct RecordDescription<OptimizedClassifierNode::Binary> {
    using R = OptimizedClassifierNode::Binary;
    static constexpr std::string_view name = "Binary";
    static constexpr auto fields = std::make_tuple(field("feature_index", &R::feature_index),
                                                   field("threshold_bin", &R::threshold_bin),
                                                   field("children", &R::children));
};

template <>
struct RecordDescription<OptimizedClassifierNode::Multiway> {
    using R = OptimizedClassifierNode::Multiway;
    static constexpr std::string_view name = "Multiway";
    // `fallback_probabilities` stands beside other fields, so this body is a full record although
    // it carries probabilities, unlike `Leaf`.
    static constexpr auto fields = std::make_tuple(
        field("feature_index", &R::feature_index), field("child_lookup", &R::child_lookup),
        field("max_bin_index", &R::max_bin_index), field("fallback_probabilities", &R::fallback_probabilities));
};

template <>
struct RecordDescription<OptimizedRuntime::BinaryClassifier> {
    using R = OptimizedRuntime::BinaryClassifier;
    static constexpr std::string_view name = "BinaryClassifier";
    static constexpr auto fields = std::make_tuple(field("nodes", &R::nodes), field("class_labels", &R::class_labels));
};

template <>
struct RecordDescription<OptimizedRuntime::StandardClassifier> {
    using R = OptimizedRuntime::StandardClassifier;
    static constexpr std::string_view name = "StandardClassifier";
    // Unlike BinaryClassifier, this record also stores a `root`, between the nodes and the labels;
    // in array form it is element 1.
    static constexpr auto fields = std::make_tuple(field("nodes", &R::nodes), field("root", &R::root),
                                                   field("class_labels", &R::class_labels));
};

template <>
struct RecordDescription<OptimizedRuntime::ObliviousClassifier> {
    using R = OptimizedRuntime::ObliviousClassifier;
    static constexpr std::string_view name = "ObliviousClassifier";
    static constexpr auto fields = std::make_tuple(
        field("feature_indices", &R::feature_indices), field("threshold_bins", &R::threshold_bins),
        field("leaf_values", &R::leaf_values), field("class_labels", &R::class_labels));
};

template <>
struct RecordDescription<OptimizedRuntime::BinaryRegressor> {
    using R = OptimizedRuntime::BinaryRegressor;
    static constexpr std::string_view name = "BinaryRegressor";
    static constexpr auto fields = std::make_tuple(field("nodes", &R::nodes));
};

template <>
struct RecordDescription<OptimizedRuntime::ObliviousRegressor> {
    using R = OptimizedRuntime::ObliviousRegressor;
    static constexpr std::string_view name = "ObliviousRegressor";
    // The same three leading fields as ObliviousClassifier, without labels.
    static constexpr auto fields = std::make_tuple(field("feature_indices", &R::feature_indices),
                                                   field("threshold_bins", &R::threshold_bins),
                                                   field("leaf_values", &R::leaf_values));
};

template <>
struct RecordDescription<OptimizedRuntime::ForestClassifier> {
    using R = OptimizedRuntime::ForestClassifier;
    static constexpr std::string_view name = "ForestClassifier";
    // Each element of `trees` is itself an OptimizedRuntime, so reading one enters read_enum
    // again, and stop_between_elements above applies between them.
    static constexpr auto fields = std::make_tuple(field("trees", &R::trees), field("class_labels", &R::class_labels));
};

template <>
struct RecordDescription<OptimizedRuntime::ForestRegressor> {
    using R = OptimizedRuntime::ForestRegressor;
    static constexpr std::string_view name = "ForestRegressor";
    static constexpr auto fields = std::make_tuple(field("trees", &R::trees));
};

template <>
struct RecordDescription<OptimizedRuntime::BoostedBinaryClassifier> {
    using R = OptimizedRuntime::BoostedBinaryClassifier;
    static constexpr std::string_view name = "BoostedBinaryClassifier";
    // Array form puts `tree_weights` at 1 and `base_score` at 2, as in BoostedRegressor; the
    // labels come after them, so the shared positions agree.
    static constexpr auto fields =
        std::make_tuple(field("trees", &R::trees), field("tree_weights", &R::tree_weights),
                        field("base_score", &R::base_score), field("class_labels", &R::class_labels));
};

template <>
struct RecordDescription<OptimizedRuntime::BoostedRegressor> {
    using R = OptimizedRuntime::BoostedRegressor;
    static constexpr std::string_view name = "BoostedRegressor";
    // An array body has three elements here, one fewer than for the boosted classifier, as there
    // are no labels.
    static constexpr auto fields = std::make_tuple(field("trees", &R::trees), field("tree_weights", &R::tree_weights),
                                                   field("base_score", &R::base_score));
};

}  // namespace wendlemoor
