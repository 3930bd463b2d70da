// Model.optimize_inference and the prediction methods and option attributes of
// OptimizedModel. An optimized model answers every attribute from the trained model it shares
// with its source Model (immutable, held by both), so it reports exactly what that Model
// reports and outlives it.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "infer/runtime/executor.hpp"
#include "python/attributes.hpp"
#include "python/methods.hpp"
#include "python/objects.hpp"
#include "python/predict.hpp"
#include "support/cpu_cores.hpp"
#include "model/model.hpp"

namespace wendlemoor::python {

PyObject* optimize_inference_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        static const char* keywords[] = {"physical_cores", nullptr};
        PyObject* cores_argument = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:optimize_inference", const_cast<char**>(keywords),
                                         &cores_argument)) {
            throw_python_error();
        }
        const std::optional<std::uint64_t> physical_cores = to_optional_u64(cores_argument, "physical_cores");
        ModelObject& object = model_receiver(self);
        std::shared_ptr<const TrainedModel> model = object.model;
        std::shared_ptr<const StringLabels> labels = object.labels;

        // Building the runtime and starting the pool need no Python object. A forest of
        // thousands of deep trees takes a CPU a large part of a second: Ctrl-C is asked between
        // its members, and a stopped build keeps nothing.
        bool interrupted = false;
        auto built = run_interruptible(
            [&](const StopSignal& stop) -> std::expected<std::shared_ptr<const OptimizedModelCore>, std::string> {
                auto core = build_optimized_model(model, physical_cores, physical_core_count(), &stop);
                interrupted = stop.raised();
                if (!core) return std::unexpected(core.error().message());
                return std::make_shared<const OptimizedModelCore>(std::move(*core));
            });
        // The exception of the signal handler that stopped the build is pending.
        if (interrupted) throw_python_error(true);
        if (!built) raise_value_error(built.error());
        auto own_labels = labels ? std::make_shared<const StringLabels>(*labels) : nullptr;
        return new_optimized_model_object(std::move(*built), std::move(own_labels)).release();
    });
}

namespace {

// The runtime's own features, binned on the model's pool.
InputPlan input_plan(const OptimizedModelCore& core) {
    const InferenceExecutor& executor = core.executor();
    return InputPlan{&model_bin_boundaries(core.model()), &core.feature_reads(), nullptr,
                     executor.threads >= 2 ? executor.pool.get() : nullptr, false,
                     model_proba_width(core.model())};
}

}  // namespace

PyObject* optimized_predict_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        PyObject* x = single_argument(args, kwargs, "O:predict");
        OptimizedModelObject& object = optimized_model_receiver(self);
        // Shares held for the call: the object may be dropped by another thread meanwhile.
        std::shared_ptr<const OptimizedModelCore> core = object.core;
        std::shared_ptr<const StringLabels> labels = object.labels;
        PredictValues predict = [&core](const InferenceTable& table, const StopSignal& stop) {
            return optimized_predict_prepared(*core, table, &stop);
        };
        return run_predict(x, input_plan(*core), predict, labels.get()).release();
    });
}

PyObject* optimized_predict_proba_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        PyObject* x = single_argument(args, kwargs, "O:predict_proba");
        OptimizedModelObject& object = optimized_model_receiver(self);
        std::shared_ptr<const OptimizedModelCore> core = object.core;
        PredictProba predict = [&core](const InferenceTable& table, const StopSignal& stop) {
            return optimized_predict_proba_prepared(*core, table, &stop);
        };
        return run_predict_proba(x, input_plan(*core), predict).release();
    });
}

PyObject* optimized_attribute_getter(PyObject* self, void* closure) {
    return boundary([&]() -> PyObject* {
        OptimizedModelObject& object = optimized_model_receiver(self);
        return model_attribute_of(closure).get(object.core->model()).release();
    });
}

}  // namespace wendlemoor::python
