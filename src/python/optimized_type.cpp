// The class OptimizedModel: a trained model (shared with the Model it was made from, which never
// changes it), the optimized runtime, the inference executor (all inside OptimizedModelCore)
// and its own copy of the labels.
#include <new>

#include "python/artifact_methods.hpp"
#include "python/attributes.hpp"
#include "python/class_builder.hpp"
#include "python/introspect_methods.hpp"
#include "python/ir_methods.hpp"
#include "python/methods.hpp"

namespace wendlemoor::python {

namespace {

// =============================================================================================
// The methods of OptimizedModel, in member order: one line per method, its function declared
// in python/methods.hpp. The attributes are the table of python/attributes.cpp.
// =============================================================================================
const PyMethodDef optimized_methods[] = {
    {"predict", as_cfunction(optimized_predict_method), METH_VARARGS | METH_KEYWORDS,
     "predict($self, x)\n--\n\n"},
    {"predict_proba", as_cfunction(optimized_predict_proba_method), METH_VARARGS | METH_KEYWORDS,
     "predict_proba($self, x)\n--\n\n"},
    {"serialize", as_cfunction(optimized_serialize_method), METH_VARARGS | METH_KEYWORDS, SERIALIZE_DOC},
    {"to_ir_json", as_cfunction(optimized_to_ir_json_method), METH_VARARGS | METH_KEYWORDS, TO_IR_JSON_DOC},
    {"serialize_compiled", as_cfunction(optimized_serialize_compiled_method), METH_NOARGS, SERIALIZE_COMPILED_DOC},
    {"tree_structure", as_cfunction(optimized_tree_structure_method), METH_VARARGS | METH_KEYWORDS, TREE_STRUCTURE_DOC},
    {"tree_prediction_stats", as_cfunction(optimized_tree_prediction_stats_method), METH_VARARGS | METH_KEYWORDS, TREE_PREDICTION_STATS_DOC},
    {"tree_node", as_cfunction(optimized_tree_node_method), METH_VARARGS | METH_KEYWORDS, TREE_NODE_DOC},
    {"tree_level", as_cfunction(optimized_tree_level_method), METH_VARARGS | METH_KEYWORDS, TREE_LEVEL_DOC},
    {"tree_leaf", as_cfunction(optimized_tree_leaf_method), METH_VARARGS | METH_KEYWORDS, TREE_LEAF_DOC},
    {"to_dataframe", as_cfunction(optimized_to_dataframe_method), METH_VARARGS | METH_KEYWORDS, TO_DATAFRAME_DOC},
    {"deserialize_compiled", as_cfunction(optimized_deserialize_compiled_method), METH_VARARGS | METH_KEYWORDS | METH_CLASS, DESERIALIZE_COMPILED_DOC},
};
// =============================================================================================

void optimized_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<OptimizedModelObject*>(self);
    // Dropping the core may stop the executor's pool (its last reference): that joins worker
    // threads, which never need the interpreter lock.
    object->core.~shared_ptr();
    object->labels.~shared_ptr();
    free_heap_object(self);
}

PyTypeObject* optimized_class = nullptr;

}  // namespace

PyTypeObject* optimized_model_type() {
    if (optimized_class == nullptr) {
        ClassSpec spec{"builtins.OptimizedModel", sizeof(OptimizedModelObject), optimized_dealloc,
                       {std::begin(optimized_methods), std::end(optimized_methods)},
                       model_attribute_getsets(optimized_attribute_getter)};
        optimized_class = create_class(spec);
    }
    return optimized_class;
}

Ref new_optimized_model_object(std::shared_ptr<const OptimizedModelCore> core,
                               std::shared_ptr<const StringLabels> labels) {
    PyTypeObject* type = optimized_model_type();
    Ref object = Ref::check(type->tp_alloc(type, 0));
    auto* payload = reinterpret_cast<OptimizedModelObject*>(object.get());
    new (&payload->core) std::shared_ptr<const OptimizedModelCore>(std::move(core));
    new (&payload->labels) std::shared_ptr<const StringLabels>(std::move(labels));
    return object;
}

}  // namespace wendlemoor::python
