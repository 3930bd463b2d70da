/*
 * Declares the errors that training hands back as values, inside std::expected. Each outer struct
 * holds a variant named value, whose alternatives are small structs with just the data their
 * sentence needs; a caller can pick out a case with std::get_if, compare whole errors with ==, or
 * ask message() for the text. The types stack: SecondOrderTreeError sits in BoostingError, which
 * sits in TrainError, and TargetError sits in TrainError directly. The errors own what they hold,
 * so they stay valid after the table and the learner are gone.
 */
#pragma once
// The errors of the training layer (the shape every layer's errors share:
// support/errors.hpp). An outer error that wraps an inner one shows the inner text unchanged.
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "model/enums.hpp"

namespace wendlemoor {

// A target problem found by a learner.
struct TargetError {
    struct EmptyTarget {
        // With no fields, two of these are equal every time. The operator is still needed, because
        // comparing the variant below compares the alternatives it holds, and the enclosing
        // struct's defaulted == is built on that.
        friend bool operator==(const EmptyTarget&, const EmptyTarget&) = default;
    };
    struct NonFiniteTarget {
        std::size_t row = 0;
        double value = 0.0;
        // The doubles are compared with ==, so an error holding NaN is not equal even to its own
        // copy, while one holding infinity is. Code that checks for a NaN error should compare the
        // row and test the value with std::isnan.
        friend bool operator==(const NonFiniteTarget&, const NonFiniteTarget&) = default;
    };
    // A default-constructed TargetError holds the first alternative, so it reads as an empty
    // target.
    std::variant<EmptyTarget, NonFiniteTarget> value;

    // The text inside a TrainError; `kind` is "Classification" or "Regression".
    std::string message(std::string_view kind) const;
    friend bool operator==(const TargetError&, const TargetError&) = default;
};

// Errors of the second-order (boosting member) tree learner.
struct SecondOrderTreeError {
    struct EmptyTable {
        friend bool operator==(const EmptyTable&, const EmptyTable&) = default;
    };
    // Carries two counts and no row, since a wrong length belongs to no single row.
    struct GradientLengthMismatch {
        std::size_t expected = 0;
        std::size_t found = 0;
        friend bool operator==(const GradientLengthMismatch&, const GradientLengthMismatch&) = default;
    };
    struct HessianLengthMismatch {
        std::size_t expected = 0;
        std::size_t found = 0;
        friend bool operator==(const HessianLengthMismatch&, const HessianLengthMismatch&) = default;
    };
    struct NonFiniteGradient {
        std::size_t row = 0;
        double value = 0.0;
        friend bool operator==(const NonFiniteGradient&, const NonFiniteGradient&) = default;
    };
    struct NonFiniteHessian {
        std::size_t row = 0;
        double value = 0.0;
        friend bool operator==(const NonFiniteHessian&, const NonFiniteHessian&) = default;
    };
    // Separate from NonFiniteHessian because a value can be finite and still be refused: -0.5 is
    // finite but negative.
    struct NegativeHessian {
        std::size_t row = 0;
        double value = 0.0;
        friend bool operator==(const NegativeHessian&, const NegativeHessian&) = default;
    };
    // The default 0.0 satisfies the rule the message states, so the code that reports this error
    // must fill in the refused value. The same goes for the two structs that follow.
    struct InvalidL2Regularization {
        double value = 0.0;
        friend bool operator==(const InvalidL2Regularization&, const InvalidL2Regularization&) = default;
    };
    struct InvalidMinSumHessianInLeaf {
        double value = 0.0;
        friend bool operator==(const InvalidMinSumHessianInLeaf&, const InvalidMinSumHessianInLeaf&) = default;
    };
    struct InvalidMinGainToSplit {
        double value = 0.0;
        friend bool operator==(const InvalidMinGainToSplit&, const InvalidMinGainToSplit&) = default;
    };
    std::variant<EmptyTable, GradientLengthMismatch, HessianLengthMismatch, NonFiniteGradient,
                 NonFiniteHessian, NegativeHessian, InvalidL2Regularization,
                 InvalidMinSumHessianInLeaf, InvalidMinGainToSplit>
        value;

    std::string message() const;
    friend bool operator==(const SecondOrderTreeError&, const SecondOrderTreeError&) = default;
};

// Errors of gradient boosting.
struct BoostingError {
    // Wraps the tree learner's error whole, so its row and value remain readable from the outside.
    struct Tree {
        SecondOrderTreeError error;
        friend bool operator==(const Tree&, const Tree&) = default;
    };
    struct NonFiniteTarget {
        std::size_t row = 0;
        double value = 0.0;
        friend bool operator==(const NonFiniteTarget&, const NonFiniteTarget&) = default;
    };
    struct UnsupportedClassCount {
        std::size_t count = 0;
        friend bool operator==(const UnsupportedClassCount&, const UnsupportedClassCount&) = default;
    };
    struct InvalidLearningRate {
        double value = 0.0;
        friend bool operator==(const InvalidLearningRate&, const InvalidLearningRate&) = default;
    };
    // This interval excludes 0 and includes 1, the reverse of the one for the other fraction. As
    // the two may add up to at most 1, a top fraction of 1 leaves 0 as the only valid other
    // fraction.
    struct InvalidTopGradientFraction {
        double value = 0.0;
        friend bool operator==(const InvalidTopGradientFraction&, const InvalidTopGradientFraction&) = default;
    };
    struct InvalidOtherGradientFraction {
        double value = 0.0;
        friend bool operator==(const InvalidOtherGradientFraction&, const InvalidOtherGradientFraction&) = default;
    };
    // Tree comes first, so a default-constructed BoostingError is a Tree error holding EmptyTable.
    std::variant<Tree, NonFiniteTarget, UnsupportedClassCount, InvalidLearningRate,
                 InvalidTopGradientFraction, InvalidOtherGradientFraction>
        value;

    std::string message() const;
    friend bool operator==(const BoostingError&, const BoostingError&) = default;
};

// The error of the training entry; the variant order is the documented order, with
// InvalidObliviousDepth, Interrupted and TreeCountBeyondMemory added after it.
struct TrainError {
    // Has the same content as RegressionTarget; the type alone records which task was being
    // trained. In the forest, target_error chooses between them by the task.
    struct ClassificationTarget {
        TargetError error;
        friend bool operator==(const ClassificationTarget&, const ClassificationTarget&) = default;
    };
    struct RegressionTarget {
        TargetError error;
        friend bool operator==(const RegressionTarget&, const RegressionTarget&) = default;
    };
    struct Boosting {
        BoostingError error;
        friend bool operator==(const Boosting&, const Boosting&) = default;
    };
    struct InvalidPhysicalCoreCount {
        std::size_t requested = 0;
        std::size_t available = 0;
        friend bool operator==(const InvalidPhysicalCoreCount&, const InvalidPhysicalCoreCount&) = default;
    };
    // The one alternative that holds a string, so copying a TrainError may allocate.
    struct ThreadPoolBuildFailed {
        std::string message;
        friend bool operator==(const ThreadPoolBuildFailed&, const ThreadPoolBuildFailed&) = default;
    };
    struct UnsupportedConfiguration {
        Task task = Task::Classification;
        TreeType tree_type = TreeType::Cart;
        Criterion criterion = Criterion::Auto;  // as requested
        friend bool operator==(const UnsupportedConfiguration&, const UnsupportedConfiguration&) = default;
    };
    struct InvalidMaxDepth {
        std::size_t value = 0;
        friend bool operator==(const InvalidMaxDepth&, const InvalidMaxDepth&) = default;
    };
    struct InvalidMinSamplesSplit {
        std::size_t value = 0;
        friend bool operator==(const InvalidMinSamplesSplit&, const InvalidMinSamplesSplit&) = default;
    };
    struct InvalidMinSamplesLeaf {
        std::size_t value = 0;
        friend bool operator==(const InvalidMinSamplesLeaf&, const InvalidMinSamplesLeaf&) = default;
    };
    // train_random_forest returns this before it reads any target, so a forest of 0 trees is
    // reported even when the table is empty too.
    struct InvalidTreeCount {
        std::size_t value = 0;
        friend bool operator==(const InvalidTreeCount&, const InvalidTreeCount&) = default;
    };
    // Checked in the forest after the tree count: when both are 0, InvalidTreeCount is the one
    // reported.
    struct InvalidMaxFeatures {
        std::size_t value = 0;
        friend bool operator==(const InvalidMaxFeatures&, const InvalidMaxFeatures&) = default;
    };
    // max_depth above MAX_OBLIVIOUS_LEVELS for an oblivious tree.
    struct InvalidObliviousDepth {
        std::size_t value = 0;
        // Already filled in by default, so reporting code needs to set only value.
        std::size_t limit = MAX_OBLIVIOUS_LEVELS;
        friend bool operator==(const InvalidObliviousDepth&, const InvalidObliviousDepth&) = default;
    };
    // The caller's stop signal was raised (Ctrl-C): the work done is thrown away.
    struct Interrupted {
        // The forest also returns this when the signal comes after its last member has trained, or
        // during out-of-bag scoring.
        friend bool operator==(const Interrupted&, const Interrupted&) = default;
    };
    // n_trees whose model could not fit in physical memory even if every tree were a single
    // leaf: refused before any work, also for boosting, which might have stopped early.
    struct TreeCountBeyondMemory {
        // Stands for least_bytes being greater than physical_bytes; an exact fit is not an error.
        std::size_t requested = 0;
        std::size_t least_bytes = 0;     // the model at its smallest (saturated)
        std::size_t physical_bytes = 0;  // this machine's physical memory
        friend bool operator==(const TreeCountBeyondMemory&, const TreeCountBeyondMemory&) = default;
    };
    // The order fixes each alternative's index() and what a default-constructed TrainError holds:
    // a ClassificationTarget with an empty target. New alternatives belong at the end, where they
    // leave the existing indices alone.
    std::variant<ClassificationTarget, RegressionTarget, Boosting, InvalidPhysicalCoreCount,
                 ThreadPoolBuildFailed, UnsupportedConfiguration, InvalidMaxDepth,
                 InvalidMinSamplesSplit, InvalidMinSamplesLeaf, InvalidTreeCount,
                 InvalidMaxFeatures, InvalidObliviousDepth, Interrupted, TreeCountBeyondMemory>
        value;

    std::string message() const;
    // Two errors are equal only if they hold the same alternative with equal fields, so the same
    // TargetError wrapped once as ClassificationTarget and once as RegressionTarget compares
    // unequal.
    friend bool operator==(const TrainError&, const TrainError&) = default;
};

}  // namespace wendlemoor
