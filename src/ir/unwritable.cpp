/*
 * Finds the first float in a trained model that would not survive a trip through IR JSON, and
 * words the refusal. first_unwritable_value looks for non-finite values first and then for
 * misplaced bin bounds, and the search stops at the first hit. Each helper builds the location
 * text for what it finds, and nullopt means that nothing was found.
 */
#include "ir/unwritable.hpp"

#include <cmath>
#include <cstddef>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ir/null_bounds.hpp"
#include "support/float_text.hpp"

namespace wendlemoor {

namespace {

std::string num(std::size_t value) { return std::to_string(value); }

// NaN and both infinities count as hits. The index is appended to `what`: for {1.0, inf} and
// "class label" the location reads "class label 1". An empty span gives nullopt.
std::optional<UnwritableValue> first_in(std::span<const double> values, const std::string& what) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) return UnwritableValue{what + " " + num(i), values[i]};
    }
    return std::nullopt;
}

// `tree` serves only the location text. Class labels are reported without it; leaf values carry
// it.
std::optional<UnwritableValue> first_in_tree(const TrainedModel& model, std::size_t tree) {
    const std::string of_tree = " of tree " + num(tree);
    if (const auto* classifier = std::get_if<DecisionTreeClassifier>(&model)) {
        return first_in(classifier->class_labels, "class label");
    }
    if (const auto* regressor = std::get_if<DecisionTreeRegressor>(&model)) {
        if (const auto* nodes = std::get_if<RegressorNodeTree>(&regressor->tree)) {
            // i counts every node, not just leaves, so the reported number is the position in the
            // nodes array.
            for (std::size_t i = 0; i < nodes->nodes.size(); ++i) {
                const auto* leaf = std::get_if<RegressorLeaf>(&nodes->nodes[i]);
                if (leaf != nullptr && !std::isfinite(leaf->value)) {
                    return UnwritableValue{"the leaf value of node " + num(i) + of_tree, leaf->value};
                }
            }
            return std::nullopt;
        }
        // std::get throws if the tree holds neither of the two forms, so a further tree form needs
        // a branch before this.
        const auto& oblivious = std::get<RegressorObliviousTree>(regressor->tree);
        auto found = first_in(oblivious.leaf_values, "the value of leaf");
        // first_in ends its text with the index, so the tree is added afterwards: "the value of
        // leaf 3" becomes "the value of leaf 3 of tree 2".
        if (found) found->where += of_tree;
        return found;
    }
    return std::nullopt;
}

std::optional<UnwritableValue> first_in_members(std::span<const TrainedModel> members) {
    for (std::size_t t = 0; t < members.size(); ++t) {
        if (auto found = first_in_tree(members[t], t)) return found;
    }
    return std::nullopt;
}

// Only the model's own lists are written as its bins; a split's bound is written from its tree's
// list but never read back.
std::optional<UnwritableValue> first_inner_bound(const TrainedModel& model) {
    const BinBoundaries& features = model_bin_boundaries(model);
    for (std::size_t f = 0; f < features.size(); ++f) {
        // A feature may have no bin list. It is skipped but still counted, so f remains the
        // feature's index in the model.
        if (!features[f]) continue;
        const std::vector<NumericBinBoundary>& list = *features[f];
        if (const auto position = inner_non_finite_bound(list)) {
            const std::string where =
                "the upper bound at position " + num(*position) + " of the bin list of feature " + num(f);
            // The flag `true` makes message() explain a bound between finite bounds instead of a
            // value written as null.
            return UnwritableValue{where, list[*position].upper_bound, true};
        }
    }
    return std::nullopt;
}

std::optional<UnwritableValue> first_non_finite_value(const TrainedModel& model) {
    // For a forest, only its members are searched here.
    if (const auto* forest = std::get_if<RandomForest>(&model)) return first_in_members(forest->members);
    if (const auto* boosted = std::get_if<GradientBoostedTrees>(&model)) {
        if (!std::isfinite(boosted->base_score)) return UnwritableValue{"the base score", boosted->base_score};
        if (auto found = first_in(boosted->tree_weights, "the weight of tree")) return found;
        // The label list is optional in a boosted model, and an absent one has nothing to check.
        if (boosted->class_labels) {
            if (auto found = first_in(*boosted->class_labels, "class label")) return found;
        }
        return first_in_members(boosted->members);
    }
    // A lone tree is numbered 0, so its leaf is reported as "of tree 0".
    return first_in_tree(model, 0);
}

}  // namespace

// The opening and the closing advice are shared; inner_bound picks the reason in between. `where`
// must read as the subject of "is not finite".
std::string UnwritableValue::message() const {
    return "Cannot write this model as IR JSON: " + where + " is not finite (" + float_text(value) + ")" +
           (inner_bound ? " and stands between finite bounds, where JSON text cannot carry it. "
                        : ", and JSON text writes such a value as null, which cannot be read back as it. ") +
           "serialize_compiled keeps the model bit for bit.";
}

std::optional<UnwritableValue> first_unwritable_value(const TrainedModel& model) {
    // A model with both problems is reported by its non-finite value; the bin lists are searched
    // only when there is none.
    if (auto found = first_non_finite_value(model)) return found;
    return first_inner_bound(model);
}

}  // namespace wendlemoor
