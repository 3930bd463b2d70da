// Shared machinery of the three classes: type creation, receivers.
#include "python/class_builder.hpp"

namespace wendlemoor::python {

PyTypeObject* create_class(const ClassSpec& spec) {
    // The tables must outlive the class, which lives for the whole process.
    auto* methods = new std::vector<PyMethodDef>(spec.methods);
    // CPython walks the table until it meets a null name. The entry is appended before data() is
    // taken below, because a push_back may move the storage.
    methods->push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    auto* getsets = new std::vector<PyGetSetDef>(spec.getsets);
    getsets->push_back(PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr});

    // Unlike the two tables, the slot array can be local: PyType_FromSpec reads it only during the
    // call.
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
    slots.push_back({Py_tp_methods, methods->data()});
    slots.push_back({Py_tp_getset, getsets->data()});
    if (spec.doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    if (spec.new_func != nullptr) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.new_func)});
    slots.push_back({0, nullptr});

    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    // Without this flag the class would inherit object's constructor, and calling it would give an
    // instance whose payload was never set up.
    if (spec.new_func == nullptr) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec type_spec{spec.name, static_cast<int>(spec.basic_size), 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (type == nullptr) throw_python_error();
    return reinterpret_cast<PyTypeObject*>(type);
}

// For an int passed as a Model the text is "'int' object is not an instance of 'Model'". If
// fetching the type's name fails, that exception is raised instead.
[[noreturn]] void raise_wrong_receiver(PyObject* self, const char* class_name) {
    Ref name = self != nullptr ? Ref::steal(PyType_GetName(Py_TYPE(self))) : Ref();
    if (self != nullptr && !name) throw_python_error();
    PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'",
                 name ? name.get() : Py_None, class_name);
    throw_python_error();
}

// The check must precede the cast, which reinterprets the object's memory unconditionally. The
// result refers into `self` and takes no reference, so it is valid only while the caller keeps
// `self` alive.
ModelObject& model_receiver(PyObject* self) {
    if (self == nullptr || !PyObject_TypeCheck(self, model_type()))
        raise_wrong_receiver(self, "Model");
    return *reinterpret_cast<ModelObject*>(self);
}

OptimizedModelObject& optimized_model_receiver(PyObject* self) {
    if (self == nullptr || !PyObject_TypeCheck(self, optimized_model_type()))
        raise_wrong_receiver(self, "OptimizedModel");
    return *reinterpret_cast<OptimizedModelObject*>(self);
}

TableObject& table_receiver(PyObject* self) {
    if (self == nullptr || !PyObject_TypeCheck(self, table_type()))
        raise_wrong_receiver(self, "Table");
    return *reinterpret_cast<TableObject*>(self);
}

// A mismatch is an answer here, not an error: it returns null with no exception set, and
// build_input_table then converts `x` as ordinary input. `obj` must not be null, and the result is
// borrowed from it.
TableObject* downcast_table(PyObject* obj) {
    if (!PyObject_TypeCheck(obj, table_type())) return nullptr;
    return reinterpret_cast<TableObject*>(obj);
}

}  // namespace wendlemoor::python
