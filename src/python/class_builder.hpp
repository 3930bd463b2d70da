#pragma once
// Internal to the class files: building a heap class from member tables.
#include <vector>

#include "python/objects.hpp"

namespace wendlemoor::python {

struct ClassSpec {
    // "builtins.<name>": the class carries no module of ours and reports the built-in module as
    // its __module__ (a name without a dot would do the same, with a DeprecationWarning).
    const char* name;
    std::size_t basic_size;
    destructor dealloc;
    std::vector<PyMethodDef> methods;
    std::vector<PyGetSetDef> getsets;
    const char* doc = nullptr;
    newfunc new_func = nullptr;  // null: calling the class raises TypeError
};

// A heap class with base object, built from a ClassSpec; lives for the whole process.
PyTypeObject* create_class(const ClassSpec& spec);

// The class's members: the fixed table followed by the registered members.
template <std::size_t N, std::size_t M>
ClassSpec with_members(ClassSpec spec, ClassId cls, const PyMethodDef (&methods)[N],
                       const PyGetSetDef (&getsets)[M]) {
    for (const auto& m : methods)
        if (m.ml_name != nullptr) spec.methods.push_back(m);
    for (const auto& m : registered_methods(cls)) spec.methods.push_back(m);
    for (const auto& g : getsets)
        if (g.name != nullptr) spec.getsets.push_back(g);
    for (const auto& g : registered_getsets(cls)) spec.getsets.push_back(g);
    return spec;
}

// Frees an object whose class is a heap class: the payload first (by the caller), then the
// memory, then the reference the object held on its class.
inline void free_heap_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace wendlemoor::python
