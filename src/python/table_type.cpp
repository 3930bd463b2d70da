// The class Table: a converted and binned data set, made once and used by train and the
// prediction methods.
#include <new>

#include "python/class_builder.hpp"
#include "python/inputs.hpp"

namespace wendlemoor::python {

namespace {

// Exposes an immutable C++ table to Python as objects that each hold one shared_ptr, with
// attributes that read through it. Construction converts the arguments, builds the table under a
// stop check with the interpreter lock held, and only then allocates the Python object, so a
// failed or interrupted build leaves no object behind. With y the work goes to build_input_table,
// without it to table_without_targets. The class is created on first request and then reused.
PyObject* table_kind(PyObject* self, void*) {
    return boundary([&] {
        return PyUnicode_FromString(table_receiver(self).table->kind_name());
    });
}

PyObject* table_n_rows(PyObject* self, void*) {
    return boundary([&] { return PyLong_FromSize_t(table_receiver(self).table->n_rows()); });
}

PyObject* table_n_features(PyObject* self, void*) {
    return boundary([&] { return PyLong_FromSize_t(table_receiver(self).table->n_features()); });
}

PyObject* table_canaries(PyObject* self, void*) {
    return boundary([&] { return PyLong_FromSize_t(table_receiver(self).table->canaries()); });
}

// The table of x alone: all targets 0.0 and no canary columns, for use as a prediction input
// (or as training data whose targets do not matter).
std::shared_ptr<const Table> table_without_targets(PyObject* x, BinsSetting bins,
                                                   const ThreadPool* pool, const StopSignal& stop) {
    // A Table given as x is shared, not copied, so it keeps its own targets and canaries. Its bins
    // are already fixed, which is why an explicit setting is refused.
    if (TableObject* source = downcast_table(x)) {
        if (!bins.is_auto()) raise_value_error("bins must be omitted when x is already a Table.");
        return source->table;
    }
    // Only a placeholder: both branches below assign built before it is read.
    std::expected<Table, DataError> built = std::unexpected(DataError::invalid_bins(0));
    if (looks_sparse(x)) {
        SparseInput s = convert_sparse_input(x, &stop);
        std::vector<double> zeros = zero_targets(s.n_rows);
        built = build_sparse_table(s.n_rows, s.n_features, std::move(s.columns), std::move(zeros),
                                   0, bins, pool, &stop);
    } else {
        FeatureMatrix features = convert_table_features(x, &stop);
        std::vector<double> zeros = zero_targets(features.n_rows());
        built = features.build(std::move(zeros), 0, bins, pool, &stop);
    }
    if (!built) raise_data_error(built.error());
    return std::make_shared<const Table>(std::move(*built));
}

PyObject* table_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        static const char* keywords[] = {"x", "y", "canaries", "bins", nullptr};
        PyObject *x = nullptr, *y = nullptr, *canaries_arg = nullptr, *bins_arg = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OOO:Table", const_cast<char**>(keywords),
                                         &x, &y, &canaries_arg, &bins_arg))
            throw_python_error();
        // Omitting canaries means 2, but an explicit None reaches to_u64 and raises TypeError.
        const std::uint64_t canaries =
            canaries_arg == nullptr ? 2 : to_u64(canaries_arg, "canaries");
        const BinsSetting bins = parse_bins(bins_arg);

        // The table is built on every physical core (the same table as on one). Ctrl-C stops
        // the conversion and the build between stretches of rows, keeping the interpreter
        // lock (the input's objects are read throughout): nothing is kept.
        const std::shared_ptr<ThreadPool> pool = table_build_pool();
        std::shared_ptr<const Table> table = run_stoppable([&](const StopSignal& stop) {
            if (y != nullptr && y != Py_None) {
                InputTable input = build_input_table(x, y, canaries, bins, pool.get(), &stop);
                // Labels travel beside the table in InputTable. The object made here stores the
                // table alone and would lose them, whereas train passes them on to the model.
                if (input.labels)
                    raise_value_error(
                        "Table does not support string targets; pass raw inputs to train(...) "
                        "instead.");
                return std::move(input.table);
            }
            return table_without_targets(x, bins, pool.get(), stop);
        });
        // tp_alloc runs no C++ constructor, hence the placement new. Nothing between the two can
        // throw, so table_dealloc does not meet an unconstructed pointer.
        Ref object = Ref::check(type->tp_alloc(type, 0));
        new (&reinterpret_cast<TableObject*>(object.get())->table)
            std::shared_ptr<const Table>(std::move(table));
        return object.release();
    });
}

// The shared_ptr was built by placement new, so its destructor must be called by hand, before the
// memory goes. The table itself lives on while another owner holds it.
void table_dealloc(PyObject* self) {
    reinterpret_cast<TableObject*>(self)->table.~shared_ptr();
    free_heap_object(self);
}

// The null setters make these attributes read-only.
const PyGetSetDef table_getsets[] = {
    {"kind", table_kind, nullptr, nullptr, nullptr},
    {"n_rows", table_n_rows, nullptr, nullptr, nullptr},
    {"n_features", table_n_features, nullptr, nullptr, nullptr},
    {"canaries", table_canaries, nullptr, nullptr, nullptr},
};

PyTypeObject* table_class = nullptr;

}  // namespace

PyTypeObject* table_type() {
    if (table_class == nullptr) {
        ClassSpec spec{"builtins.Table", sizeof(TableObject), table_dealloc, {}, {}};
        for (const auto& g : table_getsets) spec.getsets.push_back(g);
        // CPython reads the text before the -- marker as the signature; its defaults must be kept
        // equal to those in table_new by hand.
        spec.doc = "Table(x, y=None, canaries=2, bins=None)\n--\n\n";
        spec.new_func = table_new;
        table_class = create_class(spec);
    }
    return table_class;
}

// Wraps a finished table without converting anything. The pointer must not be null, since the
// getters dereference it unchecked.
Ref new_table_object(std::shared_ptr<const Table> table) {
    PyTypeObject* type = table_type();
    Ref object = Ref::check(type->tp_alloc(type, 0));
    new (&reinterpret_cast<TableObject*>(object.get())->table)
        std::shared_ptr<const Table>(std::move(table));
    return object;
}

}  // namespace wendlemoor::python
