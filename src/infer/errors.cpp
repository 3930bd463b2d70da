/*
 * Turns the failure values of prediction, optimization and model inspection into text. Each error
 * type wraps a variant, and its text methods visit that variant with one lambda per alternative,
 * so an alternative added without a matching lambda does not compile. The wording is assembled by
 * one small concatenation helper, with doubles rendered to text beforehand. Nothing here keeps
 * state: the methods read the error they are called on and return a new string, or a new error
 * when row numbers are shifted.
 */
#include "infer/errors.hpp"

#include <bit>

#include "support/errors.hpp"
#include "support/float_text.hpp"

namespace wendlemoor {

namespace {

void append(std::string& out, const std::string& part) { out += part; }
void append(std::string& out, const char* part) { out += part; }
// The overload for numbers takes unsigned integers only. A double passed to text() would convert
// silently to this type and lose its fraction (0.5 would print as 0), so callers run doubles
// through float_text first and pass the resulting string.
void append(std::string& out, std::uint64_t value) { out += std::to_string(value); }

// Concatenates texts and unsigned numbers (in decimal).
template <class... Parts>
std::string text(const Parts&... parts) {
    // The comma fold runs left to right, so parts land in argument order: text("row ", 3, ".")
    // gives "row 3.".
    std::string out;
    (append(out, parts), ...);
    return out;
}

}  // namespace

// The defaulted comparison of InferenceError reaches this through the variant. With plain double
// equality, an error holding NaN would differ from its own copy, and one holding -0.0 would equal
// one holding 0.0, although the binary check accepts 0.0 and rejects -0.0.
bool InferenceError::InvalidBinaryValue::operator==(const InvalidBinaryValue& other) const {
    return feature_index == other.feature_index && row_index == other.row_index &&
           std::bit_cast<std::uint64_t>(value) == std::bit_cast<std::uint64_t>(other.value);
}

// Shifts a copy and leaves this error unchanged. With first_row = 1000, a NullValue at row 5 comes
// back at row 1005. Offsets add up, so apply one per level of slicing: calling it twice for the
// same slice shifts the row twice.
InferenceError InferenceError::offset_rows(std::uint64_t first_row) const {
    InferenceError out = *this;
    // The typed lambdas win over the generic one for their own alternatives. That catch-all also
    // accepts alternatives added later, so a new one carrying a row must get its own lambda here;
    // the compiler will not point it out.
    std::visit(overloaded{
                   [&](RaggedRows& e) { e.row += first_row; },
                   [&](InvalidBinaryValue& e) { e.row_index += first_row; },
                   [&](NullValue& e) { e.row_index += first_row; },
                   [](auto&) {},
               },
               out.value);
    return out;
}

// The lambdas spell out std::string as return type because std::visit needs the same type from all
// of them, and some return a bare literal.
std::string InferenceError::message() const {
    return std::visit(
        overloaded{
            [](const ProbabilityPredictionRequiresClassification&) -> std::string {
                return "predict_proba is only available for classification models.";
            },
            [](const RaggedRows& e) -> std::string {
                // Matrix input with the wrong column count is reported this way too, as row 0:
                // three columns for a model with four features reads "Ragged inference row at
                // index 0: expected 4 columns, found 3."
                return text("Ragged inference row at index ", e.row, ": expected ", e.expected,
                            " columns, found ", e.actual, ".");
            },
            [](const FeatureCountMismatch& e) -> std::string {
                return text("Inference input has ", e.actual, " features, but the model expects ",
                            e.expected, ".");
            },
            [](const ColumnLengthMismatch& e) -> std::string {
                // For sparse input the actual length is the offending row index plus one: row 7 in
                // a table of 5 rows reads "has 8 values, expected 5".
                return text("Feature '", e.feature, "' has ", e.actual, " values, expected ",
                            e.expected, ".");
            },
            [](const MissingFeature& e) -> std::string {
                return text("Missing required feature '", e.feature, "'.");
            },
            [](const UnexpectedFeature& e) -> std::string {
                return text("Unexpected feature '", e.feature, "'.");
            },
            [](const InvalidBinaryValue& e) -> std::string {
                // Only the feature's index is held here, so it prints as a bare number, unlike the
                // quoted names in the other texts. Sparse input for a numeric feature also ends up
                // here, with row 0 and value 1.0.
                return text("Feature ", e.feature_index, " at row ", e.row_index,
                            " must be binary for inference, found ", float_text(e.value), ".");
            },
            [](const NullValue& e) -> std::string {
                return text("Feature '", e.feature, "' contains a null value at row ", e.row_index,
                            ".");
            },
            [](const UnsupportedFeatureType& e) -> std::string {
                return text("Feature '", e.feature, "' has unsupported dtype '", e.dtype, "'.");
            },
            [](const Polars& e) -> std::string {
                return text("Polars inference failed: ", e.message, ".");
            },
        },
        value);
}

// Alternatives with several fields print them by name in braces, those with one field print it
// bare in parentheses, and those without fields print just their name. Keep to this pattern when
// adding one.
std::string InferenceError::debug() const {
    return std::visit(
        overloaded{
            [](const ProbabilityPredictionRequiresClassification&) -> std::string {
                return "ProbabilityPredictionRequiresClassification";
            },
            [](const RaggedRows& e) -> std::string {
                return text("RaggedRows { row: ", e.row, ", expected: ", e.expected, ", actual: ",
                            e.actual, " }");
            },
            [](const FeatureCountMismatch& e) -> std::string {
                return text("FeatureCountMismatch { expected: ", e.expected, ", actual: ", e.actual,
                            " }");
            },
            [](const ColumnLengthMismatch& e) -> std::string {
                return text("ColumnLengthMismatch { feature: \"", e.feature, "\", expected: ",
                            e.expected, ", actual: ", e.actual, " }");
            },
            [](const MissingFeature& e) -> std::string {
                return text("MissingFeature(\"", e.feature, "\")");
            },
            [](const UnexpectedFeature& e) -> std::string {
                return text("UnexpectedFeature(\"", e.feature, "\")");
            },
            [](const InvalidBinaryValue& e) -> std::string {
                return text("InvalidBinaryValue { feature_index: ", e.feature_index,
                            ", row_index: ", e.row_index, ", value: ", float_text(e.value), " }");
            },
            [](const NullValue& e) -> std::string {
                return text("NullValue { feature: \"", e.feature, "\", row_index: ", e.row_index,
                            " }");
            },
            [](const UnsupportedFeatureType& e) -> std::string {
                return text("UnsupportedFeatureType { feature: \"", e.feature, "\", dtype: \"",
                            e.dtype, "\" }");
            },
            [](const Polars& e) -> std::string {
                return text("Polars(\"", e.message, "\")");
            },
        },
        value);
}

std::string OptimizeError::message() const {
    return std::visit(
        overloaded{
            [](const InvalidPhysicalCoreCount& e) -> std::string {
                return text("Requested ", e.requested,
                            " physical cores, but the available physical core count is ",
                            e.available, ".");
            },
            [](const ThreadPoolBuildFailed& e) -> std::string {
                return text("Failed to build inference thread pool: ", e.message, ".");
            },
            [](const UnsupportedModelType& e) -> std::string {
                return text("Optimized inference is not supported for model type '", e.model_type,
                            "'.");
            },
            [](const Interrupted&) -> std::string { return "Optimizing the model was interrupted."; },
        },
        value);
}

// Follows the same layout as InferenceError::debug().
std::string OptimizeError::debug() const {
    return std::visit(
        overloaded{
            [](const InvalidPhysicalCoreCount& e) -> std::string {
                return text("InvalidPhysicalCoreCount { requested: ", e.requested, ", available: ",
                            e.available, " }");
            },
            [](const ThreadPoolBuildFailed& e) -> std::string {
                return text("ThreadPoolBuildFailed(\"", e.message, "\")");
            },
            [](const UnsupportedModelType& e) -> std::string {
                return text("UnsupportedModelType(\"", e.model_type, "\")");
            },
            [](const Interrupted&) -> std::string { return "Interrupted"; },
        },
        value);
}

// The four out-of-bounds alternatives have identical fields, so only their distinct types decide
// whether the count is worded as trees, nodes, levels or leaves.
std::string IntrospectionError::message() const {
    return std::visit(
        overloaded{
            [](const TreeIndexOutOfBounds& e) -> std::string {
                return text("Tree index ", e.index, " is out of bounds for model with ", e.count,
                            " trees.");
            },
            [](const NodeIndexOutOfBounds& e) -> std::string {
                return text("Node index ", e.index, " is out of bounds for tree with ", e.count,
                            " nodes.");
            },
            [](const LevelIndexOutOfBounds& e) -> std::string {
                return text("Level index ", e.index, " is out of bounds for tree with ", e.count,
                            " levels.");
            },
            [](const LeafIndexOutOfBounds& e) -> std::string {
                return text("Leaf index ", e.index, " is out of bounds for tree with ", e.count,
                            " leaves.");
            },
            [](const NodeQueryOnObliviousTree&) -> std::string {
                // The two literals join into one sentence, so the space closing the first must
                // stay.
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
