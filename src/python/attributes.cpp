// The option attributes of Model: read-only, built afresh on every access.
#include "python/attributes.hpp"

#include <cstdint>
#include <optional>
#include <span>

#include "infer/metadata.hpp"
#include "ir/build.hpp"
#include "ir/training_metadata.hpp"
#include "python/objects.hpp"
#include "model/model.hpp"
#include "train/options.hpp"

namespace wendlemoor::python {

namespace {

// The length is passed on its own, so `text` needs no terminating NUL. Its bytes must be valid
// UTF-8, or the decoding fails and the check throws.
Ref str_object(std::string_view text) {
    return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
// Goes through the unsigned conversion so that the upper half of the range stays positive: 2^64 -
// 1 reads as 18446744073709551615, not as -1.
Ref int_object(std::uint64_t value) { return Ref::check(PyLong_FromUnsignedLongLong(value)); }
Ref bool_object(bool value) { return Ref::check(PyBool_FromLong(value ? 1 : 0)); }
// An absent value reads as None, which keeps it apart from a stored 0. None goes through
// Ref::borrow because the getter later releases the Ref to the interpreter, which must receive a
// reference of its own.
Ref optional_int(std::optional<std::uint64_t> value) {
    return value ? int_object(*value) : Ref::borrow(Py_None);
}
Ref optional_float(std::optional<double> value) {
    return value ? Ref::check(PyFloat_FromDouble(*value)) : Ref::borrow(Py_None);
}

// Member order.
const ModelAttribute MODEL_ATTRIBUTES[] = {
    {"tree_count", [](const TrainedModel& m) { return int_object(model_tree_count(m)); }},
    {"algorithm", [](const TrainedModel& m) { return str_object(option_text(model_algorithm(m))); }},
    {"task", [](const TrainedModel& m) { return str_object(option_text(model_task(m))); }},
    {"tree_type", [](const TrainedModel& m) { return str_object(tree_type_name(model_tree_type(m))); }},
    {"criterion", [](const TrainedModel& m) { return str_object(criterion_name(model_criterion(m))); }},
    {"canaries", [](const TrainedModel& m) { return int_object(model_canaries(m)); }},
    {"max_depth", [](const TrainedModel& m) { return optional_int(model_max_depth(m)); }},
    {"min_samples_split", [](const TrainedModel& m) { return optional_int(model_min_samples_split(m)); }},
    {"min_samples_leaf", [](const TrainedModel& m) { return optional_int(model_min_samples_leaf(m)); }},
    {"n_trees", [](const TrainedModel& m) { return optional_int(model_n_trees(m)); }},
    {"max_features", [](const TrainedModel& m) { return optional_int(model_max_features(m)); }},
    {"seed", [](const TrainedModel& m) { return optional_int(model_seed(m)); }},
    {"compute_oob", [](const TrainedModel& m) { return bool_object(model_compute_oob(m)); }},
    {"oob_score", [](const TrainedModel& m) { return optional_float(model_oob_score(m)); }},
    {"learning_rate", [](const TrainedModel& m) { return optional_float(model_learning_rate(m)); }},
    {"bootstrap", [](const TrainedModel& m) { return bool_object(model_bootstrap(m)); }},
    {"top_gradient_fraction", [](const TrainedModel& m) { return optional_float(model_top_gradient_fraction(m)); }},
    {"other_gradient_fraction", [](const TrainedModel& m) { return optional_float(model_other_gradient_fraction(m)); }},
};

}  // namespace

// The span views a static table, so it and the addresses of its entries stay valid for the whole
// process.
std::span<const ModelAttribute> model_attributes() { return MODEL_ATTRIBUTES; }

// Every entry shares the one `get` function; only the closure tells the attributes apart.
std::vector<PyGetSetDef> model_attribute_getsets(getter get) {
    std::vector<PyGetSetDef> out;
    for (const ModelAttribute& attribute : MODEL_ATTRIBUTES) {
        // The loop variable must stay a reference: the closure keeps the entry's address, and that
        // of a copy would dangle. The null setter makes assignment raise AttributeError. The
        // const_cast only satisfies the void* field, since model_attribute_of reads the entry back
        // as const.
        out.push_back(PyGetSetDef{attribute.name, get, nullptr, nullptr,
                                  const_cast<void*>(static_cast<const void*>(&attribute))});
    }
    // Carries no terminating null entry: create_class appends one, so callers can still add
    // getsets of their own.
    return out;
}

// The receiver is checked before its model is touched, and the closure must come from
// model_attribute_getsets. The entry's `get` may throw, so the whole body runs inside boundary.
PyObject* model_attribute_getter(PyObject* self, void* closure) {
    return boundary([&]() -> PyObject* {
        ModelObject& object = model_receiver(self);
        return model_attribute_of(closure).get(*object.model).release();
    });
}

}  // namespace wendlemoor::python
