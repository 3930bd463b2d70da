// The class OptimizedModel: its own copy of a trained model, the optimized runtime, the
// inference executor and its own copy of the labels (all inside OptimizedModelCore).
#include <new>

#include "python/artifact_methods.hpp"
#include "python/class_builder.hpp"
#include "python/ir_methods.hpp"

namespace wendlemoor::python {

namespace {

// =============================================================================================
// Member tables of OptimizedModel. Add methods and read-only attributes here (or register them
// from another file with MemberRegistration, see objects.hpp). The null entries only end the
// lists.
// =============================================================================================
const PyMethodDef optimized_methods[] = {
    {"serialize", as_cfunction(optimized_serialize_method), METH_VARARGS | METH_KEYWORDS, SERIALIZE_DOC},
    {"to_ir_json", as_cfunction(optimized_to_ir_json_method), METH_VARARGS | METH_KEYWORDS, TO_IR_JSON_DOC},
    {"serialize_compiled", as_cfunction(optimized_serialize_compiled_method), METH_NOARGS, SERIALIZE_COMPILED_DOC},
    {"deserialize_compiled", as_cfunction(optimized_deserialize_compiled_method), METH_VARARGS | METH_KEYWORDS | METH_CLASS, DESERIALIZE_COMPILED_DOC},
    {nullptr, nullptr, 0, nullptr},
};
const PyGetSetDef optimized_getsets[] = {
    {nullptr, nullptr, nullptr, nullptr, nullptr},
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
        ClassSpec spec{"builtins.OptimizedModel", sizeof(OptimizedModelObject), optimized_dealloc, {}, {}};
        optimized_class = create_class(
            with_members(spec, ClassId::OptimizedModel, optimized_methods, optimized_getsets));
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
