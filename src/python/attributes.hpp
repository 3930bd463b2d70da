#pragma once
// The read-only option attributes of a trained model (algorithm, task, tree_type, criterion
// and the thirteen training-metadata fields), for Model and OptimizedModel alike: one table of
// {name, getter}, in member order.
#include <span>
#include <vector>

#include "python/objects.hpp"
#include "python/support.hpp"

namespace wendlemoor {
struct TrainedModel;
}

namespace wendlemoor::python {

struct ModelAttribute {
    const char* name;
    // The value as a new Python object (str, int, float, bool or None), built afresh on
    // every access. Throws PythonError.
    Ref (*get)(const TrainedModel& model);
};

// Every attribute, in member order.
std::span<const ModelAttribute> model_attributes();

// One read-only PyGetSetDef per attribute, in member order; `get` receives the attribute's
// table entry as its closure (see model_attribute_of).
std::vector<PyGetSetDef> model_attribute_getsets(getter get);

// The table entry a getter's closure points to.
inline const ModelAttribute& model_attribute_of(void* closure) {
    return *static_cast<const ModelAttribute*>(closure);
}

// The getters of the two classes: the receiver's model, then the entry's value.
PyObject* model_attribute_getter(PyObject* self, void* closure);
PyObject* optimized_attribute_getter(PyObject* self, void* closure);

}  // namespace wendlemoor::python
