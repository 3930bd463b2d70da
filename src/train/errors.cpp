/*
 * Turns the training layer's error values into the sentences a user reads. Each message method
 * visits its variant with one lambda per alternative, so an alternative added to the header
 * without a lambda here stops the build. Errors nest: TrainError::message hands a wrapped error to
 * the inner type's message and returns that text with nothing added. Counts and row numbers are
 * written by dec, floating-point values by float_text. The methods only read the error they are
 * called on.
 */
#include "train/errors.hpp"

#include "support/errors.hpp"
#include "support/float_text.hpp"

namespace wendlemoor {

namespace {

// Returns a std::string so that a literal next to it in a + chain joins as text: "Received " +
// dec(0) gives "Received 0", while adding a bare integer to a literal would only move its pointer.
std::string dec(std::size_t value) { return std::to_string(value); }

}  // namespace

std::string TargetError::message(std::string_view kind) const {
    // std::visit needs one return type from all the lambdas, which is why the fixed text is
    // wrapped in std::string: a bare literal would return const char* and not compile beside the
    // other lambda.
    return std::visit(
        overloaded{
            [](const EmptyTarget&) { return std::string("Cannot train on an empty target vector."); },
            [&](const NonFiniteTarget& e) {
                // kind is a std::string_view, so it is converted first to start the + chain. The
                // row is printed as stored, with no 1 added.
                return std::string(kind) + " targets must be finite values. Found " +
                       float_text(e.value) + " at row " + dec(e.row) + ".";
            },
        },
        value);
}

std::string SecondOrderTreeError::message() const {
    return std::visit(
        overloaded{
            [](const EmptyTable&) { return std::string("Cannot train on an empty table."); },
            [](const GradientLengthMismatch& e) {
                return "Gradient length mismatch: expected " + dec(e.expected) +
                       " values, found " + dec(e.found) + ".";
            },
            [](const HessianLengthMismatch& e) {
                return "Hessian length mismatch: expected " + dec(e.expected) +
                       " values, found " + dec(e.found) + ".";
            },
            [](const NonFiniteGradient& e) {
                return "Gradients must be finite values. Found " + float_text(e.value) +
                       " at row " + dec(e.row) + ".";
            },
            [](const NonFiniteHessian& e) {
                return "Hessians must be finite values. Found " + float_text(e.value) +
                       " at row " + dec(e.row) + ".";
            },
            [](const NegativeHessian& e) {
                return "Hessians must be non-negative. Found " + float_text(e.value) +
                       " at row " + dec(e.row) + ".";
            },
            [](const InvalidL2Regularization& e) {
                return "l2_regularization must be finite and non-negative. Found " +
                       float_text(e.value) + ".";
            },
            [](const InvalidMinSumHessianInLeaf& e) {
                return "min_sum_hessian_in_leaf must be finite and non-negative. Found " +
                       float_text(e.value) + ".";
            },
            [](const InvalidMinGainToSplit& e) {
                return "min_gain_to_split must be finite and non-negative. Found " +
                       float_text(e.value) + ".";
            },
        },
        value);
}

// A tree learner's error passes through in its own words, so the text does not say that it came
// out of boosting; the other alternatives are worded here.
std::string BoostingError::message() const {
    return std::visit(
        overloaded{
            [](const Tree& e) { return e.error.message(); },
            [](const NonFiniteTarget& e) {
                return "Boosting targets must be finite values. Found " + float_text(e.value) +
                       " at row " + dec(e.row) + ".";
            },
            [](const UnsupportedClassCount& e) {
                return "Gradient boosting currently supports binary classification only. Found " +
                       dec(e.count) + " classes.";
            },
            [](const InvalidLearningRate& e) {
                return "learning_rate must be finite and greater than 0. Found " +
                       float_text(e.value) + ".";
            },
            [](const InvalidTopGradientFraction& e) {
                return "top_gradient_fraction must be in the interval (0, 1]. Found " +
                       float_text(e.value) + ".";
            },
            [](const InvalidOtherGradientFraction& e) {
                // The three adjacent literals are joined before the first + applies. Only the one
                // stored value is shown, also when it is the sum that breaks the rule: 0.3 lies in
                // [0, 1), but beside a top fraction of 0.8 the sum is 1.1, and the text names just
                // the 0.3.
                return "other_gradient_fraction must be in the interval [0, 1), and "
                       "top_gradient_fraction + other_gradient_fraction must be at most 1. "
                       "Found " +
                       float_text(e.value) + ".";
            },
        },
        value);
}

// Both target alternatives hold the same TargetError type, so the alternative itself picks the
// leading word.
std::string TrainError::message() const {
    return std::visit(
        overloaded{
            [](const ClassificationTarget& e) { return e.error.message("Classification"); },
            [](const RegressionTarget& e) { return e.error.message("Regression"); },
            [](const Boosting& e) { return e.error.message(); },
            [](const InvalidPhysicalCoreCount& e) {
                return "Requested " + dec(e.requested) +
                       " physical cores, but the available physical core count is " +
                       dec(e.available) + ".";
            },
            [](const ThreadPoolBuildFailed& e) {
                // A full stop is added after the stored text, so that text should come without one
                // of its own.
                return "Failed to build training thread pool: " + e.message + ".";
            },
            [](const UnsupportedConfiguration& e) {
                // All three settings are shown because the combination is what is refused; each
                // can be valid in another one.
                return "Unsupported training configuration: task=" +
                       std::string(display_name(e.task)) +
                       ", tree_type=" + std::string(display_name(e.tree_type)) +
                       ", criterion=" + std::string(display_name(e.criterion)) + ".";
            },
            [](const InvalidMaxDepth& e) {
                // The value is a std::size_t, so 0 is the only number that breaks "at least 1";
                // the same holds for the four messages that follow.
                return "max_depth must be at least 1. Received " + dec(e.value) + ".";
            },
            [](const InvalidMinSamplesSplit& e) {
                return "min_samples_split must be at least 1. Received " + dec(e.value) + ".";
            },
            [](const InvalidMinSamplesLeaf& e) {
                return "min_samples_leaf must be at least 1. Received " + dec(e.value) + ".";
            },
            [](const InvalidTreeCount& e) {
                return "Random forest requires at least one tree. Received " + dec(e.value) + ".";
            },
            [](const InvalidMaxFeatures& e) {
                // "As an integer" matters: train_random_forest refuses 0 only for an explicit
                // count. For the other kinds resolve_candidate_count raises a zero result to 1, as
                // with a third of 2 features, where 2 / 3 is 0.
                return "max_features must be at least 1 when provided as an integer. Received " +
                       dec(e.value) + ".";
            },
            [](const InvalidObliviousDepth& e) {
                // The limit is read from the error, so the text shows the bound stored when the
                // error was made.
                return "max_depth must be at most " + dec(e.limit) +
                       " for oblivious trees. Received " + dec(e.value) + ".";
            },
            [](const Interrupted&) { return std::string("Training was interrupted."); },
            [](const TreeCountBeyondMemory& e) {
                // least_bytes may be saturated, in which case the number printed is a lower bound;
                // "at least" keeps the sentence true.
                return "n_trees is too large: even if every tree were a single leaf, " +
                       dec(e.requested) + " trees would need at least " + dec(e.least_bytes) +
                       " bytes, more than the " + dec(e.physical_bytes) +
                       " bytes of physical memory.";
            },
        },
        value);
}

}  // namespace wendlemoor
