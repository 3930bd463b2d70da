#pragma once
// The compiled-artifact methods of OptimizedModel: serialize_compiled() and the class method
// deserialize_compiled(serialized, physical_cores=None).
#include "python/support.hpp"

namespace wendlemoor::python {

// Takes no arguments (METH_NOARGS): the interpreter refuses any.
PyObject* optimized_serialize_compiled_method(PyObject* self, PyObject* unused);
// A class method: `cls` is not used.
PyObject* optimized_deserialize_compiled_method(PyObject* cls, PyObject* args, PyObject* kwargs);

// Text signatures, the methods' whole doc strings.
inline constexpr const char* SERIALIZE_COMPILED_DOC = "serialize_compiled($self)\n--\n\n";
inline constexpr const char* DESERIALIZE_COMPILED_DOC = "deserialize_compiled($cls, serialized, physical_cores=None)\n--\n\n";

}  // namespace wendlemoor::python
