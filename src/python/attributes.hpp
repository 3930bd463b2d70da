#pragma once
// The read-only option attributes of a trained model (algorithm, task, tree_type, criterion
// and the thirteen training-metadata fields), for Model and OptimizedModel alike.
#include <cstddef>

#include "python/objects.hpp"
#include "python/support.hpp"

namespace wendlemoor {
struct TrainedModel;
}

namespace wendlemoor::python {

// Attribute names in member order.
inline constexpr const char* MODEL_ATTRIBUTE_NAMES[] = {
    "algorithm",     "task",           "tree_type",        "criterion",
    "canaries",      "max_depth",      "min_samples_split", "min_samples_leaf",
    "n_trees",       "max_features",   "seed",             "compute_oob",
    "oob_score",     "learning_rate",  "bootstrap",        "top_gradient_fraction",
    "other_gradient_fraction",
};
inline constexpr std::size_t MODEL_ATTRIBUTE_COUNT =
    sizeof(MODEL_ATTRIBUTE_NAMES) / sizeof(MODEL_ATTRIBUTE_NAMES[0]);

// The value of attribute `index` (position in MODEL_ATTRIBUTE_NAMES) as a new Python object:
// str, int, float, bool or None, built afresh on every call. Throws PythonError.
Ref model_attribute_value(const TrainedModel& model, std::size_t index);

// Registers one getter per attribute on `class_id`, in member order; the closure of each is
// its index. Called during static initialisation, like every member registration.
void register_model_attributes(ClassId class_id, getter get);

}  // namespace wendlemoor::python
