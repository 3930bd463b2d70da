#pragma once
// The optimized runtime: the flat evaluation form of a trained model. A compiled artifact
// stores it field by field under these names, so variant orders, field orders and field
// names are fixed. A runtime that arrives from outside (artifact bytes) must pass
// `validate_optimized_runtime` before anything evaluates it: evaluation trusts the indices.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "support/errors.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

// A multiway entry for a bin without a branch.
inline constexpr std::uint64_t MISSING_CHILD = 0xFFFFFFFFFFFFFFFFULL;

// Ensembles hold complete runtimes; their nesting is bounded so that a stored runtime can
// never drive evaluation into a deep recursion. Trained ensembles nest exactly once.
inline constexpr std::size_t MAX_RUNTIME_NESTING = 32;

// A flat-list branch: one child at position + 1 (falls through), the other at `jump_index`.
// `jump_if_greater`: the jump child is the one for bins greater than `threshold_bin`.
struct OptimizedBranch {
    std::uint64_t feature_index = 0;
    std::uint16_t threshold_bin = 0;
    std::uint64_t jump_index = 0;
    bool jump_if_greater = false;
    bool operator==(const OptimizedBranch&) const = default;
};

struct OptimizedBinaryRegressorNode {
    struct Leaf {
        double value = 0.0;
        bool operator==(const Leaf&) const = default;
    };
    using Branch = OptimizedBranch;
    using Variant = std::variant<Leaf, Branch>;
    Variant value;
    bool operator==(const OptimizedBinaryRegressorNode&) const = default;
};

struct OptimizedBinaryClassifierNode {
    struct Leaf {
        std::vector<double> probabilities;
        bool operator==(const Leaf&) const = default;
    };
    using Branch = OptimizedBranch;
    using Variant = std::variant<Leaf, Branch>;
    Variant value;
    bool operator==(const OptimizedBinaryClassifierNode&) const = default;
};

// Node of a classifier that keeps the trained tree's node positions (multiway trees).
struct OptimizedClassifierNode {
    struct Leaf {
        std::vector<double> probabilities;
        bool operator==(const Leaf&) const = default;
    };
    struct Binary {
        std::uint64_t feature_index = 0;
        std::uint16_t threshold_bin = 0;
        // [0]: bins at most threshold_bin, [1]: bins greater.
        std::array<std::uint64_t, 2> children{};
        bool operator==(const Binary&) const = default;
    };
    struct Multiway {
        std::uint64_t feature_index = 0;
        // One entry per bin 0..max_bin_index: a child position or MISSING_CHILD.
        std::vector<std::uint64_t> child_lookup;
        std::uint64_t max_bin_index = 0;
        // The node's own class distribution, for bins without a branch.
        std::vector<double> fallback_probabilities;
        bool operator==(const Multiway&) const = default;
    };
    using Variant = std::variant<Leaf, Binary, Multiway>;
    Variant value;
    bool operator==(const OptimizedClassifierNode&) const = default;
};

struct OptimizedRuntime {
    struct BinaryClassifier {
        std::vector<OptimizedBinaryClassifierNode> nodes;
        std::vector<double> class_labels;
        bool operator==(const BinaryClassifier&) const = default;
    };
    struct StandardClassifier {
        std::vector<OptimizedClassifierNode> nodes;
        std::uint64_t root = 0;
        std::vector<double> class_labels;
        bool operator==(const StandardClassifier&) const = default;
    };
    struct ObliviousClassifier {
        std::vector<std::uint64_t> feature_indices;
        std::vector<std::uint16_t> threshold_bins;
        std::vector<std::vector<double>> leaf_values;
        std::vector<double> class_labels;
        bool operator==(const ObliviousClassifier&) const = default;
    };
    struct BinaryRegressor {
        std::vector<OptimizedBinaryRegressorNode> nodes;
        bool operator==(const BinaryRegressor&) const = default;
    };
    struct ObliviousRegressor {
        std::vector<std::uint64_t> feature_indices;
        std::vector<std::uint16_t> threshold_bins;
        std::vector<double> leaf_values;
        bool operator==(const ObliviousRegressor&) const = default;
    };
    struct ForestClassifier {
        std::vector<OptimizedRuntime> trees;
        std::vector<double> class_labels;
        bool operator==(const ForestClassifier&) const = default;
    };
    struct ForestRegressor {
        std::vector<OptimizedRuntime> trees;
        bool operator==(const ForestRegressor&) const = default;
    };
    struct BoostedBinaryClassifier {
        std::vector<OptimizedRuntime> trees;
        std::vector<double> tree_weights;
        double base_score = 0.0;
        std::vector<double> class_labels;
        bool operator==(const BoostedBinaryClassifier&) const = default;
    };
    struct BoostedRegressor {
        std::vector<OptimizedRuntime> trees;
        std::vector<double> tree_weights;
        double base_score = 0.0;
        bool operator==(const BoostedRegressor&) const = default;
    };

    using Variant = std::variant<BinaryClassifier, StandardClassifier, ObliviousClassifier,
                                 BinaryRegressor, ObliviousRegressor, ForestClassifier,
                                 ForestRegressor, BoostedBinaryClassifier, BoostedRegressor>;
    Variant value;

    OptimizedRuntime() = default;
    template <variant_alternative_of<Variant> T>
    OptimizedRuntime(T v) : value(std::move(v)) {}

    template <class T>
    bool is() const { return std::holds_alternative<T>(value); }
    template <class T>
    const T* get_if() const { return std::get_if<T>(&value); }

    // True for the five classifier variants.
    bool is_classifier() const;
    // The class labels of a classifier variant, empty for a regressor.
    const std::vector<double>& class_labels() const;

    bool operator==(const OptimizedRuntime&) const = default;
};

// The one check for a runtime that did not come from `build_optimized_runtime`: every index
// inside its list, every flat jump forward, child lookups long enough, no cycle among the
// standard nodes, oblivious leaf counts of 2^levels, probability rows exactly as long as the
// class labels, forests not empty, ensembles nested at most MAX_RUNTIME_NESTING deep. With
// `n_features`, every feature index must also be below it. Runs without recursion.
std::expected<void, std::string> validate_optimized_runtime(const OptimizedRuntime& runtime);
std::expected<void, std::string> validate_optimized_runtime(const OptimizedRuntime& runtime,
                                                            std::size_t n_features);
// The same asking `stop` (optional) between the runtimes it checks (each ensemble member):
// once it is raised the check ends early, failing with VALIDATION_STOPPED.
std::expected<void, std::string> validate_optimized_runtime(const OptimizedRuntime& runtime,
                                                            std::size_t n_features, const StopSignal* stop);
inline constexpr const char* VALIDATION_STOPPED = "The check of the optimized runtime was stopped.";

// One more than the largest feature index any test of the runtime reads (0 without tests):
// an input needs at least this many feature columns.
std::size_t runtime_feature_count(const OptimizedRuntime& runtime);

// Every test under `root`, members of ensembles included: on_level(feature, threshold_bin)
// for each oblivious level, on_node(alternative) for each node of a node tree. Walks with an
// explicit stack, so nesting never deepens the call stack. `stop` (optional) is asked before
// each runtime (each ensemble member); once it is raised the walk ends early.
template <class OnLevel, class OnNode>
void for_each_runtime_test(const OptimizedRuntime& root, OnLevel&& on_level, OnNode&& on_node,
                           const StopSignal* stop = nullptr) {
    std::vector<const OptimizedRuntime*> pending{&root};
    while (!pending.empty()) {
        if (stop_requested(stop)) return;
        const OptimizedRuntime* runtime = pending.back();
        pending.pop_back();
        std::visit(
            [&](const auto& v) {
                if constexpr (requires { v.trees; }) {
                    for (const auto& member : v.trees) pending.push_back(&member);
                } else if constexpr (requires { v.feature_indices; }) {
                    const std::size_t levels = std::min(v.feature_indices.size(), v.threshold_bins.size());
                    for (std::size_t l = 0; l < levels; ++l) on_level(v.feature_indices[l], v.threshold_bins[l]);
                } else {
                    for (const auto& node : v.nodes) std::visit(on_node, node.value);
                }
            },
            runtime->value);
    }
}

// Counts to probabilities in class order; all zeros when the counts sum to 0.
std::vector<double> class_probabilities(const std::vector<std::uint64_t>& counts);

}  // namespace wendlemoor
