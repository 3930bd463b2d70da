#pragma once
// The three classes of the module and what their objects own.
//
// Members of Model and OptimizedModel come from explicit tables: the method tables of
// model_type.cpp and optimized_type.cpp (functions declared in python/methods.hpp) and the
// attribute table of python/attributes.cpp. Docs of methods are their text signature only
// ("name($self, ...)", "--", empty line); attributes have no doc.
#include <memory>
#include <string>
#include <vector>

#include "python/support.hpp"

namespace wendlemoor {
struct TrainedModel;        // train/model.hpp
class OptimizedModelCore;   // infer/runtime/executor.hpp: own model copy, runtime, executor
class Table;                // data/table.hpp
}  // namespace wendlemoor

namespace wendlemoor::python {

// Class labels of a model trained on string targets: class index i stands for labels[i], in
// order of first appearance in the targets.
struct StringLabels {
    std::vector<std::string> labels;
    friend bool operator==(const StringLabels&, const StringLabels&) = default;
};

// The payloads are immutable after construction and shared only as const, so several Python
// threads may read one object at once and a payload may be shared between objects without
// anything observable being shared.
struct ModelObject {
    PyObject_HEAD
    std::shared_ptr<const TrainedModel> model;
    std::shared_ptr<const StringLabels> labels;  // null for numeric targets
};

struct OptimizedModelObject {
    PyObject_HEAD
    // The trained model (shared with the source Model, immutable), the runtime and the executor
    // (whose pool is shared by reference count). Built by the optimisation code with the
    // complete type.
    std::shared_ptr<const OptimizedModelCore> core;
    std::shared_ptr<const StringLabels> labels;  // its own copy; null for numeric targets
};

struct TableObject {
    PyObject_HEAD
    std::shared_ptr<const Table> table;
};

// The class objects, created once per process on first use. They throw PythonError when the
// class cannot be created.
PyTypeObject* model_type();
PyTypeObject* optimized_model_type();
PyTypeObject* table_type();

// New Python objects owning the given payloads (a new reference).
Ref new_model_object(std::shared_ptr<const TrainedModel> model,
                     std::shared_ptr<const StringLabels> labels);
Ref new_optimized_model_object(std::shared_ptr<const OptimizedModelCore> core,
                               std::shared_ptr<const StringLabels> labels);
Ref new_table_object(std::shared_ptr<const Table> table);

// Receiver checks: the object as its class, or TypeError naming its type and the class.
ModelObject& model_receiver(PyObject* self);
OptimizedModelObject& optimized_model_receiver(PyObject* self);
TableObject& table_receiver(PyObject* self);

// The object as a Python Table, or nullptr when it is not one.
TableObject* downcast_table(PyObject* obj);


}  // namespace wendlemoor::python
