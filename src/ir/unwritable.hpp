#pragma once
// Values that a model's IR JSON text cannot carry. The writer writes every non-finite float
// as null; a bin's upper bound is restored from its place when the text is read
// (ir/null_bounds.hpp), and statistics read back as none without changing a prediction, but
// a leaf value, a class label (each leaf's class value), a tree weight or the base score
// written as null would be refused on reading or, for an absent-able base score, read back
// as another model. Only models trained on targets near the float maximum hold such values
// (non-finite targets are refused at training); the compiled artifact keeps them bit for bit.
// Nor can the text carry a non-finite bin bound between two finite ones (ir/null_bounds.hpp):
// training never makes one, but a compiled artifact's bounds load as stored.
#include <optional>
#include <string>

#include "model/model.hpp"

namespace wendlemoor {

struct UnwritableValue {
    std::string where;  // for instance "the leaf value of node 4 of tree 2"
    double value = 0.0;
    bool inner_bound = false;  // a bin bound between finite bounds, not a value written as null
    // The refusal: "Cannot write this model as IR JSON: {where} is not finite ({value}), ...
    // serialize_compiled keeps the model bit for bit."
    std::string message() const;
};

// The first such value, in this order: the base score, the tree weights, the class labels,
// each tree's leaf values in member and node order, then the bin bounds that stand between
// finite bounds, in feature order; none when there is none.
std::optional<UnwritableValue> first_unwritable_value(const TrainedModel& model);

}  // namespace wendlemoor
