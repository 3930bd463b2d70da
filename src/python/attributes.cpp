// The option attributes of Model: read-only, built afresh on every access.
#include "python/attributes.hpp"

#include <cstdint>
#include <optional>

#include "infer/metadata.hpp"
#include "ir/training_metadata.hpp"
#include "python/objects.hpp"
#include "model/model.hpp"
#include "train/options.hpp"

namespace wendlemoor::python {

namespace {

Ref str_object(std::string_view text) {
    return Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}
Ref int_object(std::uint64_t value) { return Ref::check(PyLong_FromUnsignedLongLong(value)); }
Ref bool_object(bool value) { return Ref::check(PyBool_FromLong(value ? 1 : 0)); }
Ref optional_int(std::optional<std::uint64_t> value) {
    return value ? int_object(*value) : Ref::borrow(Py_None);
}
Ref optional_float(std::optional<double> value) {
    return value ? Ref::check(PyFloat_FromDouble(*value)) : Ref::borrow(Py_None);
}

PyObject* model_attribute_getter(PyObject* self, void* closure) {
    return boundary([&]() -> PyObject* {
        ModelObject& object = model_receiver(self);
        const auto index = reinterpret_cast<std::uintptr_t>(closure);
        return model_attribute_value(*object.model, index).release();
    });
}

}  // namespace

void register_model_attributes(ClassId class_id, getter get) {
    for (std::size_t i = 0; i < MODEL_ATTRIBUTE_COUNT; ++i) {
        static_cast<void>(MemberRegistration(
            class_id, PyGetSetDef{MODEL_ATTRIBUTE_NAMES[i], get, nullptr, nullptr,
                                  reinterpret_cast<void*>(static_cast<std::uintptr_t>(i))}));
    }
}

namespace {

const bool attributes_registered =
    (register_model_attributes(ClassId::Model, model_attribute_getter), true);

}  // namespace

Ref model_attribute_value(const TrainedModel& model, std::size_t index) {
    switch (index) {
        case 0: return str_object(option_text(model_algorithm(model)));
        case 1: return str_object(option_text(model_task(model)));
        case 2: return str_object(tree_type_name(model_tree_type(model)));
        case 3: return str_object(criterion_name(model_criterion(model)));
        case 4: return int_object(model_canaries(model));
        case 5: return optional_int(model_max_depth(model));
        case 6: return optional_int(model_min_samples_split(model));
        case 7: return optional_int(model_min_samples_leaf(model));
        case 8: return optional_int(model_n_trees(model));
        case 9: return optional_int(model_max_features(model));
        case 10: return optional_int(model_seed(model));
        case 11: return bool_object(model_compute_oob(model));
        case 12: return optional_float(model_oob_score(model));
        case 13: return optional_float(model_learning_rate(model));
        case 14: return bool_object(model_bootstrap(model));
        case 15: return optional_float(model_top_gradient_fraction(model));
        case 16: return optional_float(model_other_gradient_fraction(model));
    }
    panic("unknown model attribute " + std::to_string(index));
}

}  // namespace wendlemoor::python
