#pragma once
// Failure reports of prediction, optimization and the tree queries. Plain values: built
// where the failure is found, returned up the call chain; `message()` is the complete
// user-facing text (the Python layer raises it as ValueError unchanged).
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "support/errors.hpp"

namespace wendlemoor {

struct InferenceError {
    struct ProbabilityPredictionRequiresClassification {
        bool operator==(const ProbabilityPredictionRequiresClassification&) const = default;
    };
    struct RaggedRows {
        std::uint64_t row;
        std::uint64_t expected;
        std::uint64_t actual;
        bool operator==(const RaggedRows&) const = default;
    };
    struct FeatureCountMismatch {
        std::uint64_t expected;
        std::uint64_t actual;
        bool operator==(const FeatureCountMismatch&) const = default;
    };
    struct ColumnLengthMismatch {
        std::string feature;
        std::uint64_t expected;
        std::uint64_t actual;
        bool operator==(const ColumnLengthMismatch&) const = default;
    };
    struct MissingFeature {
        std::string feature;
        bool operator==(const MissingFeature&) const = default;
    };
    struct UnexpectedFeature {
        std::string feature;
        bool operator==(const UnexpectedFeature&) const = default;
    };
    struct InvalidBinaryValue {
        std::uint64_t feature_index;
        std::uint64_t row_index;
        double value;
        // Compared by bit pattern so that -0.0 and NaN payloads are told apart.
        bool operator==(const InvalidBinaryValue& other) const;
    };
    struct NullValue {
        std::string feature;
        std::uint64_t row_index;
        bool operator==(const NullValue&) const = default;
    };
    struct UnsupportedFeatureType {
        std::string feature;
        std::string dtype;
        bool operator==(const UnsupportedFeatureType&) const = default;
    };
    struct Polars {
        std::string message;
        bool operator==(const Polars&) const = default;
    };

    using Variant = std::variant<ProbabilityPredictionRequiresClassification, RaggedRows,
                                 FeatureCountMismatch, ColumnLengthMismatch, MissingFeature,
                                 UnexpectedFeature, InvalidBinaryValue, NullValue,
                                 UnsupportedFeatureType, Polars>;
    Variant value;

    template <variant_alternative_of<Variant> T>
    InferenceError(T v) : value(std::move(v)) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    // The same error for an input that starts `first_row` rows into a longer one (a slice of a
    // lazy frame): every row it names moves by `first_row`, so the text names the longer
    // input's row; errors without a row stay as they are.
    InferenceError offset_rows(std::uint64_t first_row) const;

    std::string message() const;
    // Variant name and named fields; only shown inside invariant-stop texts.
    std::string debug() const;
    bool operator==(const InferenceError&) const = default;
};

struct OptimizeError {
    struct InvalidPhysicalCoreCount {
        std::uint64_t requested;
        std::uint64_t available;
        bool operator==(const InvalidPhysicalCoreCount&) const = default;
    };
    struct ThreadPoolBuildFailed {
        std::string message;
        bool operator==(const ThreadPoolBuildFailed&) const = default;
    };
    struct UnsupportedModelType {
        std::string model_type;
        bool operator==(const UnsupportedModelType&) const = default;
    };
    // The caller's stop was raised while the runtime was built.
    struct Interrupted {
        bool operator==(const Interrupted&) const = default;
    };

    using Variant = std::variant<InvalidPhysicalCoreCount, ThreadPoolBuildFailed, UnsupportedModelType, Interrupted>;
    Variant value;

    template <variant_alternative_of<Variant> T>
    OptimizeError(T v) : value(std::move(v)) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    std::string message() const;
    std::string debug() const;
    bool operator==(const OptimizeError&) const = default;
};

struct IntrospectionError {
    struct TreeIndexOutOfBounds {
        std::uint64_t index;
        std::uint64_t count;
        bool operator==(const TreeIndexOutOfBounds&) const = default;
    };
    struct NodeIndexOutOfBounds {
        std::uint64_t index;
        std::uint64_t count;
        bool operator==(const NodeIndexOutOfBounds&) const = default;
    };
    struct LevelIndexOutOfBounds {
        std::uint64_t index;
        std::uint64_t count;
        bool operator==(const LevelIndexOutOfBounds&) const = default;
    };
    struct LeafIndexOutOfBounds {
        std::uint64_t index;
        std::uint64_t count;
        bool operator==(const LeafIndexOutOfBounds&) const = default;
    };
    struct NodeQueryOnObliviousTree {
        bool operator==(const NodeQueryOnObliviousTree&) const = default;
    };
    struct LevelQueryOnNodeTree {
        bool operator==(const LevelQueryOnNodeTree&) const = default;
    };

    using Variant = std::variant<TreeIndexOutOfBounds, NodeIndexOutOfBounds, LevelIndexOutOfBounds,
                                 LeafIndexOutOfBounds, NodeQueryOnObliviousTree, LevelQueryOnNodeTree>;
    Variant value;

    template <variant_alternative_of<Variant> T>
    IntrospectionError(T v) : value(std::move(v)) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }

    std::string message() const;
    bool operator==(const IntrospectionError&) const = default;
};

}  // namespace wendlemoor
