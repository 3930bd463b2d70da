#include "python/ir_methods.hpp"

#include <memory>
#include <string>

#include "infer/runtime/executor.hpp"
#include "ir/build.hpp"
#include "ir/import.hpp"
#include "ir/unwritable.hpp"
#include "model/model.hpp"
#include "python/objects.hpp"

namespace wendlemoor::python {

namespace {

constexpr const char* SERIALIZE_REFUSAL =
    "Serialization is not supported for models trained with string class labels.";
constexpr const char* IR_EXPORT_REFUSAL = "IR export is not supported for models trained with string class labels.";

// The one optional argument `pretty` (absent means false).
PyObject* pretty_argument(PyObject* args, PyObject* kwargs, const char* format) {
    static const char* keywords[] = {"pretty", nullptr};
    PyObject* pretty = Py_False;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &pretty)) {
        throw_python_error();
    }
    return pretty;
}

// The IR is built and written with the interpreter lock held, on the calling thread. A model
// holding a value the text cannot carry is refused before anything is written; Ctrl-C is acted
// on between trees (KeyboardInterrupt, the text dropped).
PyObject* ir_text(const TrainedModel& model, bool pretty) {
    if (const auto unwritable = first_unwritable_value(model)) raise_value_error(unwritable->message());
    const std::string text = run_stoppable([&](const StopSignal& stop) {
        return pretty ? model_to_ir_json_pretty(model, &stop) : model_to_ir_json(model, &stop);
    });
    return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))).release();
}

// Order: arguments, receiver, `pretty`, the string-label refusal, the refusal of values the
// text cannot carry, then the text.
PyObject* model_ir_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                          const char* refusal) {
    return boundary([&]() -> PyObject* {
        PyObject* pretty_object = pretty_argument(args, kwargs, format);
        ModelObject& object = model_receiver(self);
        std::shared_ptr<const TrainedModel> model = object.model;
        const bool pretty = to_flag(pretty_object, "pretty");
        if (object.labels) raise_value_error(refusal);
        return ir_text(*model, pretty);
    });
}

PyObject* optimized_ir_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* format,
                              const char* refusal) {
    return boundary([&]() -> PyObject* {
        PyObject* pretty_object = pretty_argument(args, kwargs, format);
        OptimizedModelObject& object = optimized_model_receiver(self);
        std::shared_ptr<const OptimizedModelCore> core = object.core;
        const bool pretty = to_flag(pretty_object, "pretty");
        if (object.labels) raise_value_error(refusal);
        return ir_text(core->model(), pretty);
    });
}

}  // namespace

PyObject* model_serialize_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return model_ir_method(self, args, kwargs, "|O:serialize", SERIALIZE_REFUSAL);
}

PyObject* model_to_ir_json_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return model_ir_method(self, args, kwargs, "|O:to_ir_json", IR_EXPORT_REFUSAL);
}

PyObject* optimized_serialize_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return optimized_ir_method(self, args, kwargs, "|O:serialize", SERIALIZE_REFUSAL);
}

PyObject* optimized_to_ir_json_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return optimized_ir_method(self, args, kwargs, "|O:to_ir_json", IR_EXPORT_REFUSAL);
}

PyObject* model_deserialize_method(PyObject* cls, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        static const char* keywords[] = {"serialized", nullptr};
        PyObject* serialized = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:deserialize", const_cast<char**>(keywords),
                                         &serialized)) {
            throw_python_error();
        }
        const std::string_view text = to_string_view(serialized, "serialized");
        // Read in place with the lock held; Ctrl-C is acted on between trees.
        auto model = run_stoppable([&](const StopSignal& stop) { return model_from_ir_json(text, &stop); });
        if (!model) raise_value_error(model.error().message());
        return new_model_object(std::make_shared<const TrainedModel>(std::move(*model)), nullptr).release();
    });
}

}  // namespace wendlemoor::python
