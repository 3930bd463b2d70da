#pragma once
// The methods of Model and OptimizedModel. Each is defined in the file of its subject and
// listed in its class's method table (model_type.cpp, optimized_type.cpp), which alone decides
// the member order. Adding a method: its function here and in its own file, and one line in
// the table.
//
// Every method runs inside boundary() and checks its receiver first (model_receiver,
// optimized_model_receiver: TypeError for a wrong one).
#include "python/support.hpp"

namespace wendlemoor::python {

// Model (python/predict.cpp, python/optimized.cpp).
PyObject* model_predict_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* model_predict_proba_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* optimize_inference_method(PyObject* self, PyObject* args, PyObject* kwargs);

// OptimizedModel (python/optimized.cpp).
PyObject* optimized_predict_method(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* optimized_predict_proba_method(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace wendlemoor::python
