#pragma once
// The IR JSON methods of Model and OptimizedModel: serialize(pretty=False) and
// to_ir_json(pretty=False). Both return the same text; they differ only in the message with
// which they refuse a model trained on string class labels. Model.deserialize reads it back.
#include "python/support.hpp"

namespace wendlemoor::python {

PyObject* model_serialize_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_to_ir_json_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* optimized_serialize_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* optimized_to_ir_json_method(PyObject* self, PyObject* args, PyObject* kwargs);
// Model.deserialize(serialized), a class method.
PyObject* model_deserialize_method(PyObject* cls, PyObject* args, PyObject* kwargs);

// Text signatures, the methods' whole doc strings.
inline constexpr const char* SERIALIZE_DOC = "serialize($self, pretty=False)\n--\n\n";
inline constexpr const char* TO_IR_JSON_DOC = "to_ir_json($self, pretty=False)\n--\n\n";
inline constexpr const char* DESERIALIZE_DOC = "deserialize($cls, serialized)\n--\n\n";

}  // namespace wendlemoor::python
