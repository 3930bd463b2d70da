// The class Model: a trained model and, for string targets, its class labels.
#include <new>

#include "python/attributes.hpp"
#include "python/class_builder.hpp"
#include "python/introspect_methods.hpp"
#include "python/ir_methods.hpp"
#include "python/methods.hpp"

namespace wendlemoor::python {

namespace {

// =============================================================================================
// The methods of Model, in member order: one line per method, its function declared in
// python/methods.hpp. The attributes are the table of python/attributes.cpp.
// =============================================================================================
const PyMethodDef model_methods[] = {
    {"predict", as_cfunction(model_predict_method), METH_VARARGS | METH_KEYWORDS, "predict($self, x)\n--\n\n"},
    {"predict_proba", as_cfunction(model_predict_proba_method), METH_VARARGS | METH_KEYWORDS,
     "predict_proba($self, x)\n--\n\n"},
    {"serialize", as_cfunction(model_serialize_method), METH_VARARGS | METH_KEYWORDS, SERIALIZE_DOC},
    {"to_ir_json", as_cfunction(model_to_ir_json_method), METH_VARARGS | METH_KEYWORDS, TO_IR_JSON_DOC},
    {"optimize_inference", as_cfunction(optimize_inference_method), METH_VARARGS | METH_KEYWORDS,
     "optimize_inference($self, physical_cores=None)\n--\n\n"},
    {"tree_structure", as_cfunction(model_tree_structure_method), METH_VARARGS | METH_KEYWORDS, TREE_STRUCTURE_DOC},
    {"tree_prediction_stats", as_cfunction(model_tree_prediction_stats_method), METH_VARARGS | METH_KEYWORDS, TREE_PREDICTION_STATS_DOC},
    {"tree_node", as_cfunction(model_tree_node_method), METH_VARARGS | METH_KEYWORDS, TREE_NODE_DOC},
    {"tree_level", as_cfunction(model_tree_level_method), METH_VARARGS | METH_KEYWORDS, TREE_LEVEL_DOC},
    {"tree_leaf", as_cfunction(model_tree_leaf_method), METH_VARARGS | METH_KEYWORDS, TREE_LEAF_DOC},
    {"to_dataframe", as_cfunction(model_to_dataframe_method), METH_VARARGS | METH_KEYWORDS, TO_DATAFRAME_DOC},
    {"deserialize", as_cfunction(model_deserialize_method), METH_VARARGS | METH_KEYWORDS | METH_CLASS, DESERIALIZE_DOC},
};
// =============================================================================================

void model_dealloc(PyObject* self) {
    auto* object = reinterpret_cast<ModelObject*>(self);
    // The two pointers were built by placement new in new_model_object, so no destructor runs by
    // itself and each is ended by hand here. This must come before free_heap_object, which gives
    // up the memory they live in. The model itself dies only if this was its last share; an
    // OptimizedModel may still hold one.
    object->model.~shared_ptr();
    object->labels.~shared_ptr();
    free_heap_object(self);
}

// Null until the first model_type() call succeeds, then kept for the rest of the process.
PyTypeObject* model_class = nullptr;

}  // namespace

PyTypeObject* model_type() {
    // There is no lock here, so callers must hold the interpreter lock. If create_class throws,
    // the pointer stays null and the next call tries again.
    if (model_class == nullptr) {
        // The size covers both shared pointers, so that tp_alloc reserves room for them behind the
        // Python header. The part of the name after the dot, "Model", is what add_class exports
        // from the module.
        ClassSpec spec{"builtins.Model", sizeof(ModelObject), model_dealloc,
                       {std::begin(model_methods), std::end(model_methods)},
                       model_attribute_getsets(model_attribute_getter)};
        model_class = create_class(spec);
    }
    return model_class;
}

Ref new_model_object(std::shared_ptr<const TrainedModel> model,
                     std::shared_ptr<const StringLabels> labels) {
    PyTypeObject* type = model_type();
    // tp_alloc sets up the header and zero-fills the rest, but runs no C++ constructor.
    Ref object = Ref::check(type->tp_alloc(type, 0));
    auto* payload = reinterpret_cast<ModelObject*>(object.get());
    // Assigning would use shared pointers whose lifetime has not begun, so both are constructed in
    // place. Moving a shared_ptr cannot throw, so once allocation succeeds model_dealloc finds
    // both members built, with null labels as an ordinary empty pointer.
    new (&payload->model) std::shared_ptr<const TrainedModel>(std::move(model));
    new (&payload->labels) std::shared_ptr<const StringLabels>(std::move(labels));
    return object;
}

}  // namespace wendlemoor::python
