#pragma once
// Trained models: what training produces and what prediction, the optimized runtime, the
// IR and the metadata getters read. Every model owns all its data and never changes after
// training; copies are deep (plain value semantics throughout).
//
// Node trees are stored in post-order: both children of a node come before it, the whole
// left subtree (or lower-bin branch) before the next one, and the root is the last node
// (node 0 only for a one-leaf tree). A row goes to `left` when its bin in column `feature`
// is at most `threshold_bin`; on a boolean column the threshold is 0, so false goes left.
//
// Oblivious trees keep one `TreeLevel` per level (level 0 first) and 2^levels leaves; a
// row's leaf index has the bit of level 0 most significant, bit 1 meaning "went right"
// (bin above the threshold, or boolean true).
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "data/table.hpp"
#include "model/enums.hpp"

namespace wendlemoor {

// One feature's bins: none for a binary feature, else the ascending list of the feature's
// bins with the largest training value of each.
using FeatureBoundaries = std::optional<std::vector<NumericBinBoundary>>;

// Per real feature, in feature order, the FeatureBoundaries. Immutable once built and shared
// by every copy: the members of an ensemble all carry the ensemble's boundaries, so a forest
// of a thousand trees over many features holds one list, not a thousand.
class BinBoundaries {
public:
    using value_type = FeatureBoundaries;
    using List = std::vector<FeatureBoundaries>;
    using const_iterator = List::const_iterator;

    BinBoundaries() = default;
    BinBoundaries(List list)  // NOLINT: a list is the natural way to make one
        : list_(list.empty() ? nullptr : std::make_shared<const List>(std::move(list))) {}
    BinBoundaries(std::initializer_list<FeatureBoundaries> features) : BinBoundaries(List(features)) {}

    const List& list() const { return list_ ? *list_ : empty_list(); }
    std::size_t size() const { return list().size(); }
    bool empty() const { return list().empty(); }
    const FeatureBoundaries& operator[](std::size_t i) const { return list()[i]; }
    const FeatureBoundaries& at(std::size_t i) const { return list().at(i); }
    const_iterator begin() const { return list().begin(); }
    const_iterator end() const { return list().end(); }

    friend bool operator==(const BinBoundaries& a, const BinBoundaries& b) {
        return a.list_ == b.list_ || a.list() == b.list();
    }

private:
    // Never destroyed: a call may still read it while the process exits.
    static const List& empty_list() {
        static const List* const empty = new List;
        return *empty;
    }
    std::shared_ptr<const List> list_;
};

// The five settings every tree learner receives and every regression tree stores.
struct TreeSettings {
    std::optional<std::uint64_t> max_features;  // none: every column is a candidate
    std::uint64_t max_depth = DEFAULT_MAX_DEPTH;
    std::uint64_t min_samples_split = DEFAULT_MIN_SAMPLES_SPLIT;
    std::uint64_t min_samples_leaf = DEFAULT_MIN_SAMPLES_LEAF;
    std::uint64_t seed = 0;
    friend bool operator==(const TreeSettings&, const TreeSettings&) = default;
};

// One level of an oblivious tree (classification, regression and second-order alike).
struct TreeLevel {
    std::uint64_t feature = 0;  // binned-column index
    std::uint64_t sample_count = 0;
    double impurity = 0.0;
    double gain = 0.0;
    std::uint16_t threshold_bin = 0;
    friend bool operator==(const TreeLevel&, const TreeLevel&) = default;
};

// ---------------------------------------------------------------------------------------
// Classification trees.

struct ClassifierLeaf {
    std::vector<std::uint64_t> class_counts;  // one per class
    std::uint64_t class_index = 0;            // majority class
    std::uint64_t sample_count = 0;
    friend bool operator==(const ClassifierLeaf&, const ClassifierLeaf&) = default;
};

struct MultiwayBranch {
    std::uint16_t bin = 0;
    std::uint64_t child = 0;  // node index
    friend bool operator==(const MultiwayBranch&, const MultiwayBranch&) = default;
};

struct ClassifierMultiway {
    std::vector<MultiwayBranch> branches;  // ascending bins
    std::vector<std::uint64_t> class_counts;
    std::uint64_t feature = 0;
    std::uint64_t unmatched_class_index = 0;  // answer for a bin without a branch
    std::uint64_t sample_count = 0;
    double impurity = 0.0;
    double gain = 0.0;
    friend bool operator==(const ClassifierMultiway&, const ClassifierMultiway&) = default;
};

struct ClassifierBinary {
    std::vector<std::uint64_t> class_counts;
    std::uint64_t feature = 0;
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    std::uint64_t sample_count = 0;
    double impurity = 0.0;
    double gain = 0.0;
    std::uint16_t threshold_bin = 0;
    friend bool operator==(const ClassifierBinary&, const ClassifierBinary&) = default;
};

// Variant order: Leaf, Multiway, Binary.
using ClassifierNode = std::variant<ClassifierLeaf, ClassifierMultiway, ClassifierBinary>;

struct ClassifierNodeTree {
    std::vector<ClassifierNode> nodes;
    std::uint64_t root = 0;
    friend bool operator==(const ClassifierNodeTree&, const ClassifierNodeTree&) = default;
};

struct ClassifierObliviousTree {
    std::vector<TreeLevel> levels;
    std::vector<std::uint64_t> leaf_class_indices;  // 2^levels entries, by leaf index
    std::vector<std::uint64_t> leaf_sample_counts;
    std::vector<std::vector<std::uint64_t>> leaf_class_counts;
    friend bool operator==(const ClassifierObliviousTree&, const ClassifierObliviousTree&) = default;
};

// Variant order: NodeTree (id3, c45, cart, randomized), Oblivious.
using ClassifierTree = std::variant<ClassifierNodeTree, ClassifierObliviousTree>;

struct DecisionTreeClassifier {
    std::optional<std::uint64_t> max_features;  // none for a "dt" tree
    std::uint64_t max_depth = DEFAULT_MAX_DEPTH;
    std::uint64_t min_samples_split = DEFAULT_MIN_SAMPLES_SPLIT;
    std::uint64_t min_samples_leaf = DEFAULT_MIN_SAMPLES_LEAF;
    std::uint64_t seed = 0;
    std::vector<double> class_labels;  // distinct targets, ascending by total order
    BinBoundaries bin_boundaries;
    ClassifierTree tree;
    std::uint64_t num_features = 0;
    std::uint64_t canaries = 0;
    TreeType tree_type = TreeType::Cart;       // code 0..4
    Criterion criterion = Criterion::Gini;     // Gini or Entropy
    friend bool operator==(const DecisionTreeClassifier&, const DecisionTreeClassifier&) = default;
};

// ---------------------------------------------------------------------------------------
// Regression trees (also every boosting member, grown by the second-order learner).

// Stored tree-type byte of a regression tree: the TreeType code minus 2.
enum class RegressionTreeKind : std::uint8_t { Cart = 0, Randomized = 1, Oblivious = 2 };

// nullopt for Id3 and C45.
std::optional<RegressionTreeKind> regression_kind_of(TreeType tree_type);
TreeType tree_type_of(RegressionTreeKind kind);

struct RegressorLeaf {
    std::optional<double> variance;  // none for an empty node and for second-order trees
    double value = 0.0;
    std::uint64_t sample_count = 0;
    friend bool operator==(const RegressorLeaf&, const RegressorLeaf&) = default;
};

struct RegressorBinary {
    std::optional<double> variance;
    std::uint64_t feature = 0;
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    std::uint64_t sample_count = 0;
    double impurity = 0.0;
    double gain = 0.0;
    std::uint16_t threshold_bin = 0;
    friend bool operator==(const RegressorBinary&, const RegressorBinary&) = default;
};

// Variant order: Leaf, Binary.
using RegressorNode = std::variant<RegressorLeaf, RegressorBinary>;

struct RegressorNodeTree {
    std::vector<RegressorNode> nodes;
    std::uint64_t root = 0;
    friend bool operator==(const RegressorNodeTree&, const RegressorNodeTree&) = default;
};

struct RegressorObliviousTree {
    std::vector<TreeLevel> levels;
    std::vector<double> leaf_values;  // 2^levels entries, by leaf index
    std::vector<std::uint64_t> leaf_sample_counts;
    std::vector<std::optional<double>> leaf_variances;
    friend bool operator==(const RegressorObliviousTree&, const RegressorObliviousTree&) = default;
};

// Variant order: NodeTree, Oblivious.
using RegressorTree = std::variant<RegressorNodeTree, RegressorObliviousTree>;

struct DecisionTreeRegressor {
    TreeSettings options;
    BinBoundaries bin_boundaries;
    RegressorTree tree;
    std::uint64_t num_features = 0;
    std::uint64_t canaries = 0;
    RegressionTreeKind tree_type = RegressionTreeKind::Cart;
    Criterion criterion = Criterion::Mean;  // Mean or Median; second-order trees store Mean
    friend bool operator==(const DecisionTreeRegressor&, const DecisionTreeRegressor&) = default;
};

// Calls f(child position) for every child a node names, in stored order (none for a leaf).
template <class F>
void for_each_child(const ClassifierNode& node, F&& f) {
    if (const auto* binary = std::get_if<ClassifierBinary>(&node)) {
        f(binary->left);
        f(binary->right);
    } else if (const auto* multiway = std::get_if<ClassifierMultiway>(&node)) {
        for (const MultiwayBranch& branch : multiway->branches) f(branch.child);
    }
}

template <class F>
void for_each_child(const RegressorNode& node, F&& f) {
    if (const auto* binary = std::get_if<RegressorBinary>(&node)) {
        f(binary->left);
        f(binary->right);
    }
}

// ---------------------------------------------------------------------------------------
// Ensembles. Their member lists hold TrainedModel, declared below.

struct TrainedModel;

struct RandomForest {
    std::vector<TrainedModel> members;  // DecisionTreeClassifier or DecisionTreeRegressor
    BinBoundaries bin_boundaries;       // whole table, without canary columns
    std::uint64_t max_features = 1;     // resolved candidate count (at least 1)
    std::uint64_t n_features = 0;
    bool classification = false;
    bool compute_oob = false;
    TreeType tree_type = TreeType::Cart;
    Criterion criterion = Criterion::Gini;  // as resolved by the entry
    std::optional<std::uint64_t> seed;      // as given
    std::optional<double> oob_score;
    // Defaulted, so that a field added later takes part. Defined where it is first used,
    // after TrainedModel is complete.
    friend bool operator==(const RandomForest&, const RandomForest&) = default;
};

struct GradientBoostedTrees {
    std::vector<TrainedModel> members;  // one DecisionTreeRegressor per kept round
    std::vector<double> tree_weights;   // one per member, each the learning rate
    BinBoundaries bin_boundaries;
    std::optional<std::vector<double>> class_labels;  // classification: two labels, ascending
    double base_score = 0.0;
    double learning_rate = DEFAULT_LEARNING_RATE;
    double top_gradient_fraction = DEFAULT_TOP_GRADIENT_FRACTION;
    double other_gradient_fraction = DEFAULT_OTHER_GRADIENT_FRACTION;
    std::uint64_t max_features = 1;
    std::uint64_t n_features = 0;
    std::uint64_t canaries = 0;
    bool classification = false;
    bool bootstrap = false;
    TreeType tree_type = TreeType::Cart;  // Cart, Randomized or Oblivious
    std::optional<std::uint64_t> seed;    // as given
    friend bool operator==(const GradientBoostedTrees&, const GradientBoostedTrees&) = default;
};

using TrainedModelVariant =
    std::variant<DecisionTreeClassifier, DecisionTreeRegressor, RandomForest, GradientBoostedTrees>;

// A trained model: a std::variant (derived, so std::visit, std::get, std::get_if and
// std::holds_alternative work on it directly).
struct TrainedModel : TrainedModelVariant {
    using TrainedModelVariant::TrainedModelVariant;
    using TrainedModelVariant::operator=;
    TrainedModel() = default;

    const TrainedModelVariant& as_variant() const { return *this; }
    TrainedModelVariant& as_variant() { return *this; }
    friend bool operator==(const TrainedModel& a, const TrainedModel& b) {
        return a.as_variant() == b.as_variant();
    }
};

// The boundaries every model keeps (an ensemble's are the whole table's).
inline const BinBoundaries& model_bin_boundaries(const TrainedModel& model) {
    return std::visit([](const auto& m) -> const BinBoundaries& { return m.bin_boundaries; },
                      model.as_variant());
}

inline std::optional<RegressionTreeKind> regression_kind_of(TreeType tree_type) {
    switch (tree_type) {
        case TreeType::Cart: return RegressionTreeKind::Cart;
        case TreeType::Randomized: return RegressionTreeKind::Randomized;
        case TreeType::Oblivious: return RegressionTreeKind::Oblivious;
        default: return std::nullopt;
    }
}

inline TreeType tree_type_of(RegressionTreeKind kind) {
    return static_cast<TreeType>(static_cast<std::uint8_t>(kind) + 2);
}

}  // namespace wendlemoor
