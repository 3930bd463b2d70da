// The extension module wendlemoor: created once per process, for the first interpreter that
// imports it.
#include <atomic>
#include <cstring>

#include "python/module.hpp"
#include "python/numpy_api.hpp"
#include "python/objects.hpp"
#include "support/exit_guard.hpp"

namespace wendlemoor::python {

namespace {

constexpr std::int64_t NO_INTERPRETER = -1;
std::atomic<std::int64_t> owning_interpreter{NO_INTERPRETER};
PyObject* module_object = nullptr;

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "wendlemoor",
    "",
    // Not -1: CPython then calls the initialisation again for every interpreter, which lets
    // a sub-interpreter be refused instead of silently sharing this one's objects.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

void add_class(PyObject* module, PyTypeObject* type) {
    // tp_name is "builtins.<name>": the classes report the built-in module as their module.
    const char* dot = std::strrchr(type->tp_name, '.');
    const char* name = dot != nullptr ? dot + 1 : type->tp_name;
    if (PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) != 0)
        throw_python_error();
}

void init_module(PyObject* module) {
    // Before any call can begin; and after the thread library, loaded with the module, has
    // registered its exit handlers, so the guard runs before them.
    register_exit_guard();
    ensure_numpy();
    if (panic_exception_type() == nullptr) throw_python_error();
    add_class(module, model_type());
    add_class(module, optimized_model_type());
    add_class(module, table_type());

    Ref name = Ref::check(PyModule_GetNameObject(module));
    Ref train = Ref::check(PyCFunction_NewEx(&train_method_def, module, name.get()));
    if (PyModule_AddObjectRef(module, train_method_def.ml_name, train.get()) != 0)
        throw_python_error();

    Ref all = Ref::check(PyList_New(0));
    for (const char* entry : {"Model", "OptimizedModel", "Table", "train"}) {
        Ref text = Ref::check(PyUnicode_FromString(entry));
        if (PyList_Append(all.get(), text.get()) != 0) throw_python_error();
    }
    if (PyModule_AddObjectRef(module, "__all__", all.get()) != 0) throw_python_error();
}

PyObject* create_module() {
    return boundary([]() -> PyObject* {
        const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (current < 0) throw_python_error();
        std::int64_t expected = NO_INTERPRETER;
        if (!owning_interpreter.compare_exchange_strong(expected, current) &&
            expected != current) {
            PyErr_SetString(PyExc_ImportError,
                            "wendlemoor can only be imported by the first interpreter that "
                            "imported it; sub-interpreters are not supported");
            throw_python_error();
        }
        if (module_object != nullptr) return Ref::borrow(module_object).release();
        Ref module = Ref::check(PyModule_Create(&module_def));
        init_module(module.get());
        module_object = Ref(module).release();  // kept for the life of the process
        return module.release();
    });
}

}  // namespace

}  // namespace wendlemoor::python

// Lets the tests check the translation of a panic without adding anything to the module's
// namespace: called through ctypes.PyDLL, it raises PanicException carrying `text`.
extern "C" __attribute__((visibility("default"))) PyObject* wendlemoor_raise_test_panic(
    const char* text) {
    return wendlemoor::python::boundary([&]() -> PyObject* { wendlemoor::panic(text); });
}

PyMODINIT_FUNC PyInit_wendlemoor(void) { return wendlemoor::python::create_module(); }
