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

// Frees an object whose class is a heap class: the payload first (by the caller), then the
// memory, then the reference the object held on its class.
inline void free_heap_object(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace wendlemoor::python
