#include "python/ir_methods.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// Bytes of the text copied into the str between two asks of the stop (8 MiB).
constexpr std::size_t TEXT_STRETCH = std::size_t{1} << 23;

// Copies `len` bytes and tells whether all of them are ASCII. The check rides on the copy, a
// word at a time, so the text is read once: a byte-wise scan before the copy took 5 times the
// copy's time, and saving a 1,200-tree forest 15 % longer.
bool copy_ascii(char* to, const char* from, std::size_t len) {
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        std::uint64_t words[4];
        std::memcpy(words, from + i, sizeof words);
        seen |= words[0] | words[1] | words[2] | words[3];
        std::memcpy(to + i, words, sizeof words);
    }
    for (; i < len; ++i) {
        seen |= static_cast<unsigned char>(from[i]);
        to[i] = from[i];
    }
    return (seen & 0x8080808080808080) == 0;
}

// The str of `text`, copied a stretch at a time, each asking `stop`: decoded whole, the 550 MB of
// a large forest's pretty text took a CPU 0.2-0.5 s after the last tree's check. The writer's
// text is ASCII, read as such; were it not, it is decoded as UTF-8 after all. Null when stopped.
Ref str_asking_stop(const std::string& text, const StopSignal& stop) {
    Ref out = Ref::check(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
    auto* to = static_cast<char*>(PyUnicode_DATA(out.get()));
    for (std::size_t begin = 0; begin < text.size(); begin += TEXT_STRETCH) {
        if (begin > 0 && stop.requested()) return Ref();
        if (!copy_ascii(to + begin, text.data() + begin, std::min(TEXT_STRETCH, text.size() - begin))) {
            return Ref::check(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
        }
    }
    return out;
}

// The IR is built and written with the interpreter lock held, on the calling thread. A model
// holding a value the text cannot carry is refused before anything is written; Ctrl-C is acted
// on between trees and while the text becomes a str (KeyboardInterrupt, the text dropped).
PyObject* ir_text(const TrainedModel& model, bool pretty) {
    if (const auto unwritable = first_unwritable_value(model)) raise_value_error(unwritable->message());
    Ref text = run_stoppable([&](const StopSignal& stop) {
        const std::string written = pretty ? model_to_ir_json_pretty(model, &stop) : model_to_ir_json(model, &stop);
        return stop.raised() ? Ref() : str_asking_stop(written, stop);
    });
    return text.release();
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
