#include "infer/errors.hpp"

#include <bit>

#include "support/float_text.hpp"

namespace wendlemoor {

namespace {
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
}  // namespace

bool InferenceError::InvalidBinaryValue::operator==(const InvalidBinaryValue& other) const {
    return feature_index == other.feature_index && row_index == other.row_index &&
           std::bit_cast<std::uint64_t>(value) == std::bit_cast<std::uint64_t>(other.value);
}

std::string InferenceError::message() const {
    return std::visit(
        Overloaded{
            [](const ProbabilityPredictionRequiresClassification&) -> std::string {
                return "predict_proba is only available for classification models.";
            },
            [](const RaggedRows& e) -> std::string {
                return std::string("Ragged inference row at index ") + std::to_string(e.row) + ": expected " + std::to_string(e.expected) + " columns, found " + std::to_string(e.actual) + ".";
            },
            [](const FeatureCountMismatch& e) -> std::string {
                return std::string("Inference input has ") + std::to_string(e.actual) + " features, but the model expects " + std::to_string(e.expected) + ".";
            },
            [](const ColumnLengthMismatch& e) -> std::string {
                return std::string("Feature '") + e.feature + "' has " + std::to_string(e.actual) + " values, expected " + std::to_string(e.expected) + ".";
            },
            [](const MissingFeature& e) -> std::string {
                return std::string("Missing required feature '") + e.feature + "'.";
            },
            [](const UnexpectedFeature& e) -> std::string {
                return std::string("Unexpected feature '") + e.feature + "'.";
            },
            [](const InvalidBinaryValue& e) -> std::string {
                return std::string("Feature ") + std::to_string(e.feature_index) + " at row " + std::to_string(e.row_index) + " must be binary for inference, found " + float_text(e.value) + ".";
            },
            [](const NullValue& e) -> std::string {
                return std::string("Feature '") + e.feature + "' contains a null value at row " + std::to_string(e.row_index) + ".";
            },
            [](const UnsupportedFeatureType& e) -> std::string {
                return std::string("Feature '") + e.feature + "' has unsupported dtype '" + e.dtype + "'.";
            },
            [](const Polars& e) -> std::string {
                return std::string("Polars inference failed: ") + e.message + ".";
            },
        },
        value);
}

std::string InferenceError::debug() const {
    return std::visit(
        Overloaded{
            [](const ProbabilityPredictionRequiresClassification&) -> std::string {
                return "ProbabilityPredictionRequiresClassification";
            },
            [](const RaggedRows& e) -> std::string {
                return std::string("RaggedRows { row: ") + std::to_string(e.row) + ", expected: " + std::to_string(e.expected) + ", actual: " + std::to_string(e.actual) + " }";
            },
            [](const FeatureCountMismatch& e) -> std::string {
                return std::string("FeatureCountMismatch { expected: ") + std::to_string(e.expected) + ", actual: " + std::to_string(e.actual) + " }";
            },
            [](const ColumnLengthMismatch& e) -> std::string {
                return "ColumnLengthMismatch { feature: \"" + e.feature + "\", expected: " +
                       std::to_string(e.expected) + ", actual: " + std::to_string(e.actual) + " }";
            },
            [](const MissingFeature& e) -> std::string {
                return "MissingFeature(\"" + e.feature + "\")";
            },
            [](const UnexpectedFeature& e) -> std::string {
                return "UnexpectedFeature(\"" + e.feature + "\")";
            },
            [](const InvalidBinaryValue& e) -> std::string {
                return std::string("InvalidBinaryValue { feature_index: ") + std::to_string(e.feature_index) + ", row_index: " + std::to_string(e.row_index) + ", value: " + float_text(e.value) + " }";
            },
            [](const NullValue& e) -> std::string {
                return "NullValue { feature: \"" + e.feature + "\", row_index: " +
                       std::to_string(e.row_index) + " }";
            },
            [](const UnsupportedFeatureType& e) -> std::string {
                return "UnsupportedFeatureType { feature: \"" + e.feature + "\", dtype: \"" + e.dtype +
                       "\" }";
            },
            [](const Polars& e) -> std::string {
                return "Polars(\"" + e.message + "\")";
            },
        },
        value);
}

std::string OptimizeError::message() const {
    return std::visit(
        Overloaded{
            [](const InvalidPhysicalCoreCount& e) -> std::string {
                return std::string("Requested ") + std::to_string(e.requested) + " physical cores, but the available physical core count is " + std::to_string(e.available) + ".";
            },
            [](const ThreadPoolBuildFailed& e) -> std::string {
                return std::string("Failed to build inference thread pool: ") + e.message + ".";
            },
            [](const UnsupportedModelType& e) -> std::string {
                return std::string("Optimized inference is not supported for model type '") + e.model_type + "'.";
            },
        },
        value);
}

std::string OptimizeError::debug() const {
    return std::visit(
        Overloaded{
            [](const InvalidPhysicalCoreCount& e) -> std::string {
                return std::string("InvalidPhysicalCoreCount { requested: ") + std::to_string(e.requested) + ", available: " + std::to_string(e.available) + " }";
            },
            [](const ThreadPoolBuildFailed& e) -> std::string {
                return "ThreadPoolBuildFailed(\"" + e.message + "\")";
            },
            [](const UnsupportedModelType& e) -> std::string {
                return "UnsupportedModelType(\"" + e.model_type + "\")";
            },
        },
        value);
}

std::string IntrospectionError::message() const {
    return std::visit(
        Overloaded{
            [](const TreeIndexOutOfBounds& e) -> std::string {
                return std::string("Tree index ") + std::to_string(e.index) + " is out of bounds for model with " + std::to_string(e.count) + " trees.";
            },
            [](const NodeIndexOutOfBounds& e) -> std::string {
                return std::string("Node index ") + std::to_string(e.index) + " is out of bounds for tree with " + std::to_string(e.count) + " nodes.";
            },
            [](const LevelIndexOutOfBounds& e) -> std::string {
                return std::string("Level index ") + std::to_string(e.index) + " is out of bounds for tree with " + std::to_string(e.count) + " levels.";
            },
            [](const LeafIndexOutOfBounds& e) -> std::string {
                return std::string("Leaf index ") + std::to_string(e.index) + " is out of bounds for tree with " + std::to_string(e.count) + " leaves.";
            },
            [](const NodeQueryOnObliviousTree&) -> std::string {
                return "This tree uses oblivious-level representation; inspect levels or leaves "
                       "instead.";
            },
            [](const LevelQueryOnNodeTree&) -> std::string {
                return "This tree uses node-tree representation; inspect nodes instead.";
            },
        },
        value);
}

}  // namespace wendlemoor
