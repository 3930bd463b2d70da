#include "python/artifact_methods.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "artifact/compiled_artifact.hpp"
#include "infer/runtime/executor.hpp"
#include "model/model.hpp"
#include "python/objects.hpp"

namespace wendlemoor::python {

namespace {

constexpr const char* COMPILED_REFUSAL =
    "Compiled serialization is not supported for models trained with string class labels.";

// Bytes copied into the bytes object between two asks of the stop (8 MiB).
constexpr std::size_t BYTES_STRETCH = std::size_t{1} << 23;

// A bytes object of `data`, copied a stretch at a time, each asking `stop`: copied whole, a
// large forest's 230 MB took a CPU 0.1-0.3 s after the last tree's check. Null when stopped.
Ref bytes_asking_stop(std::span<const std::uint8_t> data, const StopSignal& stop) {
    Ref out = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size())));
    char* to = PyBytes_AS_STRING(out.get());
    for (std::size_t begin = 0; begin < data.size(); begin += BYTES_STRETCH) {
        if (begin > 0 && stop.requested()) return Ref();
        std::memcpy(to + begin, data.data() + begin, std::min(BYTES_STRETCH, data.size() - begin));
    }
    return out;
}

}  // namespace

PyObject* optimized_serialize_compiled_method(PyObject* self, PyObject*) {
    return boundary([&]() -> PyObject* {
        OptimizedModelObject& object = optimized_model_receiver(self);
        std::shared_ptr<const OptimizedModelCore> core = object.core;
        if (object.labels) raise_value_error(COMPILED_REFUSAL);
        std::optional<std::string> refusal;
        Ref bytes = run_stoppable([&](const StopSignal& stop) {
            auto artifact = write_compiled_artifact(core->model(), core->runtime(), &stop);
            if (!artifact) {
                if (!stop.raised()) refusal = artifact.error().message();
                return Ref();
            }
            return bytes_asking_stop(*artifact, stop);
        });
        if (refusal) raise_value_error(*refusal);
        return bytes.release();
    });
}

// Runs with the interpreter lock held: the bytes object is read in place, and the executor's
// pool starts only once everything else has loaded. Ctrl-C is acted on between trees.
PyObject* optimized_deserialize_compiled_method(PyObject*, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        static const char* keywords[] = {"serialized", "physical_cores", nullptr};
        PyObject* serialized = nullptr;
        PyObject* cores_argument = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:deserialize_compiled", const_cast<char**>(keywords),
                                         &serialized, &cores_argument)) {
            throw_python_error();
        }
        if (!PyBytes_Check(serialized)) {
            PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'PyBytes'", Py_TYPE(serialized)->tp_name);
            rethrow_argument_error("serialized");
        }
        const std::optional<std::uint64_t> physical_cores = to_optional_u64(cores_argument, "physical_cores");
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(serialized)),
                                     static_cast<std::size_t>(PyBytes_GET_SIZE(serialized)));
        auto core = run_stoppable(
            [&](const StopSignal& stop) { return load_compiled_artifact(bytes, physical_cores, &stop); });
        if (!core) raise_value_error(core.error().message());
        return new_optimized_model_object(std::make_shared<const OptimizedModelCore>(std::move(*core)), nullptr)
            .release();
    });
}

}  // namespace wendlemoor::python
