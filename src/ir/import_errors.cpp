/*
 * Builds the user-facing text of an import failure by visiting the variant held in IrImportError.
 * Most of the work is done by one lambda for each alternative: a payload is set between a fixed
 * prefix and a final period, while failures without a payload give a fixed sentence.
 */
#include "ir/import_errors.hpp"

namespace wendlemoor {

namespace {

// Inherits the call operator of each lambda, so overload resolution on the alternative's type
// picks the text.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// Adds the closing period itself, so a payload must come without one: "3" gives "Unsupported IR
// version: 3."
std::string wrapped(const char* prefix, const std::string& payload) {
    std::string out = prefix;
    out += payload;
    out += '.';
    return out;
}

}  // namespace

std::string IrImportError::message() const {
    // An alternative without a matching lambda does not compile. std::visit also needs one common
    // return type, which is why lambdas returning a bare literal spell out std::string.
    return std::visit(
        Overloaded{
            [](const UnsupportedIrVersion& e) { return wrapped("Unsupported IR version: ", e.version); },
            [](const UnsupportedIrFormat& e) { return wrapped("Unsupported IR format: ", e.format); },
            [](const UnsupportedAlgorithm& e) { return wrapped("Unsupported algorithm: ", e.algorithm); },
            [](const UnsupportedTask& e) { return wrapped("Unsupported task: ", e.task); },
            [](const UnsupportedTreeType& e) { return wrapped("Unsupported tree type: ", e.tree_type); },
            [](const UnexpectedTreeCount& e) {
                return wrapped("Expected exactly one tree in the IR, found ", std::to_string(e.count));
            },
            [](const UnsupportedTreeRepresentation& e) {
                return wrapped("Unsupported tree representation: ", e.representation);
            },
            [](const InputFeatureCountMismatch& e) {
                return "Input schema declares " + std::to_string(e.schema_count) +
                       " features, but preprocessing declares " + std::to_string(e.preprocessing_count) + ".";
            },
            [](const MissingClassLabels&) -> std::string {
                return "Classification IR requires explicit class labels.";
            },
            [](const InvalidLeafPayload& e) { return wrapped("Invalid leaf payload: ", e.detail); },
            [](const InvalidTreeNode& e) { return wrapped("Invalid tree node: ", e.detail); },
            [](const InvalidPreprocessing& e) { return wrapped("Invalid preprocessing section: ", e.detail); },
            [](const InvalidInferenceOptions& e) { return wrapped("Invalid inference options: ", e.detail); },
            [](const InvalidJson& e) { return wrapped("Invalid JSON: ", e.detail); },
            [](const Interrupted&) -> std::string { return "Loading the model was interrupted."; },
        },
        value);
}

}  // namespace wendlemoor
