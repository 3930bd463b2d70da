#pragma once
// The options of one `train` call and the errors of the training layer (the enumerations
// they use live in model/enums.hpp).
//
// Errors are values: a struct whose `value` is a std::variant of one struct per case, each
// carrying the offending values; `message()` gives the user-facing text. An outer error
// that wraps an inner one shows the inner text unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/enums.hpp"

namespace wendlemoor {

// ---------------------------------------------------------------------------------------
// The options of one `train` call. Absent values are defaulted by the component that
// reads them (the training entry, the forest, boosting), never by the Python layer.

struct TrainingOptions {
    std::optional<std::size_t> max_depth;          // 8
    std::optional<std::size_t> min_samples_split;  // 2
    std::optional<std::size_t> min_samples_leaf;   // 1
    std::optional<std::size_t> physical_cores;     // the physical core count
    std::optional<std::size_t> n_trees;            // 1000 for forests, 100 for boosting
    std::optional<std::uint64_t> seed;             // forests 0x5EEDF0E57, boosting 0xB0057EED
    std::optional<double> learning_rate;            // 0.1
    std::optional<double> top_gradient_fraction;    // 0.2
    std::optional<double> other_gradient_fraction;  // 0.1
    MaxFeatures max_features = MaxFeatures::automatic();
    Task task = Task::Classification;  // always set by the caller
    bool compute_oob = false;
    bool bootstrap = false;
    Algorithm algorithm = Algorithm::DecisionTree;
    TreeType tree_type = TreeType::Cart;
    Criterion criterion = Criterion::Auto;
};

// ---------------------------------------------------------------------------------------
// Errors.

// A target problem found by a learner.
struct TargetError {
    struct EmptyTarget {};
    struct NonFiniteTarget {
        std::size_t row = 0;
        double value = 0.0;
    };
    std::variant<EmptyTarget, NonFiniteTarget> value;

    // The text inside a TrainError; `kind` is "Classification" or "Regression".
    std::string message(std::string_view kind) const;
};

// Errors of the second-order (boosting member) tree learner.
struct SecondOrderTreeError {
    struct EmptyTable {};
    struct GradientLengthMismatch {
        std::size_t expected = 0;
        std::size_t found = 0;
    };
    struct HessianLengthMismatch {
        std::size_t expected = 0;
        std::size_t found = 0;
    };
    struct NonFiniteGradient {
        std::size_t row = 0;
        double value = 0.0;
    };
    struct NonFiniteHessian {
        std::size_t row = 0;
        double value = 0.0;
    };
    struct NegativeHessian {
        std::size_t row = 0;
        double value = 0.0;
    };
    struct InvalidL2Regularization {
        double value = 0.0;
    };
    struct InvalidMinSumHessianInLeaf {
        double value = 0.0;
    };
    struct InvalidMinGainToSplit {
        double value = 0.0;
    };
    std::variant<EmptyTable, GradientLengthMismatch, HessianLengthMismatch, NonFiniteGradient,
                 NonFiniteHessian, NegativeHessian, InvalidL2Regularization,
                 InvalidMinSumHessianInLeaf, InvalidMinGainToSplit>
        value;

    std::string message() const;
};

// Errors of gradient boosting.
struct BoostingError {
    struct Tree {
        SecondOrderTreeError error;
    };
    struct NonFiniteTarget {
        std::size_t row = 0;
        double value = 0.0;
    };
    struct UnsupportedClassCount {
        std::size_t count = 0;
    };
    struct InvalidLearningRate {
        double value = 0.0;
    };
    struct InvalidTopGradientFraction {
        double value = 0.0;
    };
    struct InvalidOtherGradientFraction {
        double value = 0.0;
    };
    std::variant<Tree, NonFiniteTarget, UnsupportedClassCount, InvalidLearningRate,
                 InvalidTopGradientFraction, InvalidOtherGradientFraction>
        value;

    std::string message() const;
};

// The error of the training entry; the variant order is the documented order, with
// InvalidObliviousDepth added last.
struct TrainError {
    struct ClassificationTarget {
        TargetError error;
    };
    struct RegressionTarget {
        TargetError error;
    };
    struct Boosting {
        BoostingError error;
    };
    struct InvalidPhysicalCoreCount {
        std::size_t requested = 0;
        std::size_t available = 0;
    };
    struct ThreadPoolBuildFailed {
        std::string message;
    };
    struct UnsupportedConfiguration {
        Task task = Task::Classification;
        TreeType tree_type = TreeType::Cart;
        Criterion criterion = Criterion::Auto;  // as requested
    };
    struct InvalidMaxDepth {
        std::size_t value = 0;
    };
    struct InvalidMinSamplesSplit {
        std::size_t value = 0;
    };
    struct InvalidMinSamplesLeaf {
        std::size_t value = 0;
    };
    struct InvalidTreeCount {
        std::size_t value = 0;
    };
    struct InvalidMaxFeatures {
        std::size_t value = 0;
    };
    // max_depth above MAX_OBLIVIOUS_LEVELS for an oblivious tree.
    struct InvalidObliviousDepth {
        std::size_t value = 0;
        std::size_t limit = MAX_OBLIVIOUS_LEVELS;
    };
    std::variant<ClassificationTarget, RegressionTarget, Boosting, InvalidPhysicalCoreCount,
                 ThreadPoolBuildFailed, UnsupportedConfiguration, InvalidMaxDepth,
                 InvalidMinSamplesSplit, InvalidMinSamplesLeaf, InvalidTreeCount,
                 InvalidMaxFeatures, InvalidObliviousDepth>
        value;

    std::string message() const;
};

}  // namespace wendlemoor
