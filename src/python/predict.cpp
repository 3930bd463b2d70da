// Model.predict and Model.predict_proba, and the input and result conversions they share with
// OptimizedModel.
#include "python/predict.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "python/numpy_api.hpp"
#include "python/methods.hpp"
#include "python/objects.hpp"
#include "model/model.hpp"

namespace wendlemoor::python {

namespace {

constexpr const char* NOT_INTERPRETABLE = "Input could not be interpreted as rows or named columns.";
constexpr const char* UNKNOWN_LABEL = "Prediction referenced an unknown string class label.";
constexpr const char* BUFFER_CAPSULE = "wendlemoor.prediction_buffer";

// Runs one probing step; a conversion failure clears the exception and gives nullopt so that
// the next interpretation is tried. Exceptions of the caller's own code propagate.
template <class F>
auto try_conversion(F&& step) -> std::optional<decltype(step())> {
    try {
        return step();
    } catch (const PythonError& error) {
        if (!is_conversion_failure(error)) throw;
        PyErr_Clear();
        return std::nullopt;
    }
}

// The value of a str attribute, or the TypeError of the conversion.
std::string str_attribute(PyObject* obj, const char* name) {
    Ref value = get_attr(obj, name);
    std::optional<std::string> text = str_value(value.get());
    if (!text) {
        raise_type_error("'" + type_name(value.get()) + "' object cannot be converted to 'str'");
    }
    return *text;
}

// Saturating conversion of a predicted class index: the fraction is cut off, negative values
// and NaN give 0, values at or above 2^64 give 2^64 - 1.
std::uint64_t saturating_index(double value) {
    if (!(value > 0.0)) return 0;
    if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(value);
}

void release_buffer(PyObject* capsule) {
    delete static_cast<std::vector<double>*>(PyCapsule_GetPointer(capsule, BUFFER_CAPSULE));
}

// A float64 array over `values`' own buffer, handed to NumPy without a copy: the buffer moves
// into a capsule that becomes the array's base and frees it with the array.
Ref owned_float64_array(std::vector<double>&& values, int nd, npy_intp* dims) {
    ensure_numpy();
    auto buffer = std::make_unique<std::vector<double>>(std::move(values));
    if (buffer->data() == nullptr) buffer->reserve(1);  // NumPy allocates its own for null data
    double* data = buffer->data();
    Ref capsule = Ref::check(PyCapsule_New(buffer.get(), BUFFER_CAPSULE, release_buffer));
    buffer.release();  // owned by the capsule from here on
    Ref array = Ref::check(PyArray_SimpleNewFromData(nd, dims, NPY_FLOAT64, data));
    // Steals the capsule reference, also when it fails.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), capsule.release()) != 0) {
        throw_python_error();
    }
    return array;
}

// Below this many rows every feature is binned: finding the used ones in a large model would
// cost more than binning them all.
constexpr std::size_t USED_FEATURE_SCAN_MIN_ROWS = 4096;

std::size_t input_rows(const PredictionInput& input) {
    struct Rows {
        std::size_t operator()(const std::shared_ptr<const Table>& t) const { return t->n_rows(); }
        std::size_t operator()(const InferenceRows& rows) const { return rows.size(); }
        std::size_t operator()(const MatrixColumns& m) const { return m.n_rows; }
        std::size_t operator()(const NamedColumns& named) const {
            return named.empty() ? 0 : named.begin()->second.size();
        }
        std::size_t operator()(const SparseInput& s) const { return s.n_rows; }
        std::size_t operator()(const MatrixInPlace& m) const { return m.sources.n_rows; }
    };
    return std::visit(Rows{}, input);
}

// What preparation keeps of each feature: the optimized model's own reads; for a large input
// to a Model, what its tests read (found without the interpreter lock); else every feature.
PreparePlan resolve_prepare_plan(const PredictionInput& input, const InputPlan& plan) {
    PreparePlan prepare;
    if (plan.reads) {
        prepare = *plan.reads;
    } else if (plan.model && input_rows(input) >= USED_FEATURE_SCAN_MIN_ROWS) {
        // Scanning 4,000 deep trees takes a CPU 50-90 ms: the scan asks the call's stop.
        bool interrupted = false;
        prepare = run_interruptible([&](const StopSignal& stop) {
            PreparePlan found = model_prepare_plan(*plan.model, &stop);
            interrupted = stop.raised();
            return found;
        });
        if (interrupted) throw_python_error(true);
    }
    prepare.pool = plan.pool;
    return prepare;
}

// A broadcast NumPy view or a sparse `shape` may claim far more rows than any memory holds:
// such an input is refused (MemoryError) before its binned table or its results are
// allocated, instead of being committed and then touched. Only what preparation would
// allocate is counted, at its least (one byte per row for each feature kept; a width the core
// refuses allocates nothing), so an input that fits is never refused and keeps its answer or
// core error. Other inputs are values already held in memory, larger than their bins.
void require_prediction_memory(const PredictionInput& input, const BinBoundaries& boundaries,
                               const PreparePlan& prepare, std::size_t result_width) {
    const std::size_t f = boundaries.size();
    std::size_t n_rows = 0;
    std::size_t kept = 0;
    bool complete = true;  // preparation succeeds if no value is refused, so results follow
    if (const auto* s = std::get_if<SparseInput>(&input)) {
        if (s->n_features != f || f == 0) return;
        n_rows = s->n_rows;
        // Columns are built up to the first numeric feature, which ends preparation.
        while (kept < f && !boundaries[kept]) ++kept;
        complete = kept == f;
    } else if (const auto* m = std::get_if<MatrixInPlace>(&input)) {
        if (m->sources.columns.size() != f || f == 0) return;
        n_rows = m->sources.n_rows;
        kept = prepare.used.empty() ? f
                                    : static_cast<std::size_t>(std::count(prepare.used.begin(), prepare.used.end(), true));
    } else {
        return;
    }
    require_matrix_memory(n_rows, kept, 1, "a binned prediction input");
    if (complete) require_matrix_memory(n_rows, result_width, sizeof(double), "prediction results");
}

// Preparation and the core call on a prepared table, without the interpreter lock; a core
// error comes back as its text, formatted while the lock is still released. `first_row` is
// the input's first row in the caller's frame (a lazy frame's slice starts further in): a
// row the text names is the frame's, as it is for the same frame collected whole.
template <class Result, class Core>
std::expected<Result, std::string> prepare_and_predict(PredictionInput& input, const InputPlan& plan,
                                                       const PreparePlan& prepare, const Core& core,
                                                       const StopSignal& stop, std::uint64_t first_row) {
    auto text = [first_row](const InferenceError& error) { return error.offset_rows(first_row).message(); };
    const auto* matrix = std::get_if<MatrixInPlace>(&input);
    if (plan.from_source && plan.model && matrix) {
        auto direct = [&] {
            if constexpr (std::is_same_v<Result, std::vector<double>>)
                return model_predict_source(*plan.model, matrix->sources, &stop);
            else
                return model_predict_proba_source(*plan.model, matrix->sources, &stop);
        }();
        if (direct) {
            if (!*direct) return std::unexpected(text(direct->error()));
            return std::move(**direct);
        }
    }
    auto table = prepare_prediction_input(input, *plan.boundaries, prepare);
    // A stopped preparation left rows unbinned; the caller throws every outcome away.
    if (stop.raised()) return std::unexpected(std::string());
    if (!table) return std::unexpected(text(table.error()));
    if constexpr (std::is_same_v<Result, std::vector<double>>) {
        return core(*table, stop);
    } else {
        auto proba = core(*table, stop);
        if (!proba) return std::unexpected(text(proba.error()));
        return std::move(*proba);
    }
}

// prepare_and_predict with the interpreter lock released: Ctrl-C raises KeyboardInterrupt (the
// pending exception of the signal handler), a core error ValueError with its text, running out
// of memory MemoryError. `result_width` is the count of result values per row; `first_row` as
// for prepare_and_predict.
template <class Result, class Core>
Result run_core(PredictionInput& input, const InputPlan& plan, std::size_t result_width, const Core& core,
                std::uint64_t first_row = 0) {
    PreparePlan prepare = resolve_prepare_plan(input, plan);
    require_prediction_memory(input, *plan.boundaries, prepare, result_width);
    const std::size_t n_rows = input_rows(input);
    bool interrupted = false;
    auto result = run_interruptible([&](const StopSignal& stop) -> std::optional<std::expected<Result, std::string>> {
        std::optional<std::expected<Result, std::string>> outcome;
        prepare.stop = &stop;
        try {
            outcome = prepare_and_predict<Result>(input, plan, prepare, core, stop, first_row);
        } catch (const std::bad_alloc&) {
            // No outcome: reported below, with the lock held (as impossible sizes are).
        } catch (const std::length_error&) {
        }
        interrupted = stop.raised();
        return outcome;
    });
    // The exception of the signal handler that stopped the prediction is pending.
    if (interrupted) throw_python_error(true);
    if (!result) {
        raise(PyExc_MemoryError, "Not enough memory to predict " + std::to_string(n_rows) + " rows.");
    }
    if (!*result) raise_value_error(result->error());
    return std::move(**result);
}

SourceElement source_element(DType dtype) {
    switch (dtype) {
        case DType::Float64: return SourceElement::Float64;
        case DType::Bool: return SourceElement::Bool;
        case DType::Int64: return SourceElement::Int64;
        case DType::Int32: return SourceElement::Int32;
    }
    unreachable("array dtype");
}

// Python items a conversion reads between two asks of its stop (inputs.cpp's ITEMS_PER_ASK).
constexpr Py_ssize_t ITEMS_PER_ASK = 4096;

// Whether converting x reads no long loop: a Table; a NumPy array read in place (the four
// dtypes and float32) or of fewer than ITEMS_PER_ASK values; a list or tuple of fewer numbers
// and rows of numbers in all, which would never reach the first ask. Such a call (a row or a
// few) is converted without a StopSignal, whose making reads the clock.
bool converts_without_asking(PyObject* x) {
    if (downcast_table(x) != nullptr) return true;
    if (PyList_CheckExact(x) || PyTuple_CheckExact(x)) {
        Py_ssize_t items = PySequence_Fast_GET_SIZE(x);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(x) && items < ITEMS_PER_ASK; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(x, i);
            if (PyList_CheckExact(item) || PyTuple_CheckExact(item)) {
                items += PySequence_Fast_GET_SIZE(item);
            } else if (!PyFloat_CheckExact(item) && !PyLong_CheckExact(item)) {
                return false;
            }
        }
        return items < ITEMS_PER_ASK;
    }
    ensure_numpy();
    if (!PyArray_CheckExact(x)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(x);
    switch (PyArray_TYPE(array)) {
        case NPY_FLOAT64:
        case NPY_FLOAT32:
        case NPY_BOOL:
        case NPY_INT64:
        case NPY_INT32: return PyArray_NDIM(array) == 2 || PyArray_SIZE(array) < ITEMS_PER_ASK;
        default: return PyArray_SIZE(array) < ITEMS_PER_ASK;
    }
}

// convert_prediction_input, asking Ctrl-C's stop (lock held) where the input may be long: a
// list of millions of rows takes seconds to convert.
PredictionInput convert_stoppable(PyObject* x) {
    if (converts_without_asking(x)) return convert_prediction_input(x);
    return run_stoppable([&](const StopSignal& stop) { return convert_prediction_input(x, &stop); });
}

// The lazy-frame loop: slices of LAZY_FRAME_CHUNK_ROWS rows, collected and converted one at a
// time; `on_slice(input, first_row)` runs the core call on one converted slice, which starts
// at the frame's row `first_row`, and appends its results.
template <class OnSlice>
void predict_lazy_frame(PyObject* x, OnSlice&& on_slice) {
    unsigned long long offset = 0;
    for (;;) {
        PredictionInput input;
        std::size_t n = 0;
        {
            Ref sliced = Ref::check_caller(PyObject_CallMethod(
                x, "slice", "KK", offset, static_cast<unsigned long long>(LAZY_FRAME_CHUNK_ROWS)));
            Ref collected = call_method(sliced.get(), "collect");
            sliced = Ref();
            n = frame_row_count(collected.get());
            if (n == 0) return;
            input = convert_stoppable(collected.get());
        }
        on_slice(input, static_cast<std::uint64_t>(offset));
        if (n < LAZY_FRAME_CHUNK_ROWS) return;
        offset += n;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Inputs

NamedColumns convert_named_columns(PyObject* x, const StopSignal* stop) {
    RecursionGuard guard(" while converting named columns");
    if (has_attr(x, "collect")) {
        Ref collected = call_method(x, "collect");
        return convert_named_columns(collected.get(), stop);
    }
    if (!PyDict_Check(x)) raise_type_error("Input is not a named-column mapping.");
    NamedColumns out;
    // A snapshot of the entries: converting a value may run code that changes the dict.
    Ref items = Ref::check(PyDict_Items(x));
    const Py_ssize_t n = PyList_GET_SIZE(items.get());
    if (n == 0) return out;
    bool columns_mode = false;
    {
        PyObject* first = PyTuple_GET_ITEM(PyList_GET_ITEM(items.get(), 0), 1);
        Ref iterator = Ref::steal(PyObject_GetIter(first));
        if (iterator) {
            columns_mode = true;
        } else if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
        } else {
            throw_python_error(true);
        }
    }
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A row of millions of named cells is a long loop of its own.
        if ((i + 1) % ITEMS_PER_ASK == 0 && stop_requested(stop)) throw_python_error(true);
        PyObject* entry = PyList_GET_ITEM(items.get(), i);
        std::optional<std::string> key = str_value(PyTuple_GET_ITEM(entry, 0));
        if (!key) raise_type_error("Named-column keys must be str.");
        PyObject* value = PyTuple_GET_ITEM(entry, 1);
        std::vector<double> column = columns_mode ? convert_target(value, stop)
                                                  : std::vector<double>{extract_cell_value(value)};
        out.insert_or_assign(std::move(*key), std::move(column));
    }
    return out;
}

PredictionInput convert_prediction_input(PyObject* x, const StopSignal* stop) {
    if (TableObject* table = downcast_table(x)) return table->table;
    if (looks_sparse(x)) return convert_sparse_input(x, stop);
    // A raised stop throws from_caller: no step takes it for a failed interpretation.
    if (auto matrix = try_conversion([&] { return convert_feature_matrix(x, stop); })) {
        if (matrix->kind() == FeatureMatrix::Kind::Rows) return matrix->take_rows();
        if (const ArrayView* a = matrix->array_view()) {
            ColumnSources sources = ColumnSources::matrix(a->data(), a->rows(), a->cols(), a->row_stride(),
                                                          a->col_stride(), source_element(a->dtype()));
            return MatrixInPlace{std::move(*matrix), std::move(sources)};
        }
        // float32 is read in place too, each value widened exactly as it is read.
        if (const auto f = matrix->float32_layout()) {
            ColumnSources sources = ColumnSources::matrix(f->data, f->rows, f->cols, f->row_stride,
                                                          f->col_stride, SourceElement::Float32);
            return MatrixInPlace{std::move(*matrix), std::move(sources)};
        }
        const std::size_t n_rows = matrix->n_rows();
        return MatrixColumns{matrix->take_columns(stop), n_rows};
    }
    if (auto row = try_conversion([&] { return convert_target(x, stop); })) {
        InferenceRows rows;
        rows.push_back(std::move(*row));
        return rows;
    }
    if (auto named = try_conversion([&] { return convert_named_columns(x, stop); })) {
        return std::move(*named);
    }
    raise_type_error(NOT_INTERPRETABLE);
}

bool is_polars_lazy_frame(PyObject* x) {
    if (!has_attr(x, "collect") || !has_attr(x, "slice")) return false;
    Ref cls = get_attr(x, "__class__");
    const std::string name = str_attribute(cls.get(), "__name__");
    const std::string module = str_attribute(cls.get(), "__module__");
    return name == "LazyFrame" && module.starts_with("polars");
}

std::size_t frame_row_count(PyObject* frame) {
    if (has_attr(frame, "height")) {
        Ref height = get_attr(frame, "height");
        return to_u64(height.get());
    }
    if (has_attr(frame, "shape")) {
        Ref shape = get_attr(frame, "shape");
        if (PyUnicode_Check(shape.get())) raise_str_not_sequence();
        Ref items = Ref::check(PySequence_Fast(shape.get(), "shape must be a sequence"));
        std::size_t first = 0;
        // An item's __index__ may change a list shape (PySequence_Fast hands the list itself
        // back): the size is read anew at every step, and the item is held while it converts.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
            Ref item = Ref::borrow(PySequence_Fast_GET_ITEM(items.get(), i));
            const std::uint64_t v = to_u64(item.get());
            if (i == 0) first = v;
        }
        return first;
    }
    Py_ssize_t length = PyObject_Length(frame);
    if (length < 0) throw_python_error(true);
    return static_cast<std::size_t>(length);
}

std::expected<InferenceTable, InferenceError> prepare_prediction_input(PredictionInput& input,
                                                                       const BinBoundaries& boundaries,
                                                                       const PreparePlan& prepare) {
    struct Prepare {
        const BinBoundaries& b;
        const PreparePlan& plan;
        std::expected<InferenceTable, InferenceError> operator()(std::shared_ptr<const Table>& t) {
            return prepare_table_input(*t, b, plan);
        }
        std::expected<InferenceTable, InferenceError> operator()(InferenceRows& rows) {
            return prepare_row_input(rows, b, plan);
        }
        std::expected<InferenceTable, InferenceError> operator()(MatrixColumns& m) {
            return prepare_source_input(ColumnSources::of(m.columns, m.n_rows), b, plan);
        }
        std::expected<InferenceTable, InferenceError> operator()(NamedColumns& named) {
            return prepare_named_input(std::move(named), b, plan);
        }
        std::expected<InferenceTable, InferenceError> operator()(SparseInput& s) {
            return prepare_sparse_input(s.n_rows, s.n_features, s.columns, b, plan.stop);
        }
        std::expected<InferenceTable, InferenceError> operator()(MatrixInPlace& m) {
            return prepare_source_input(m.sources, b, plan);
        }
    };
    return std::visit(Prepare{boundaries, prepare}, input);
}

// ---------------------------------------------------------------------------------------------
// Running a prediction

Ref run_predict(PyObject* x, const InputPlan& plan, const PredictValues& predict, const StringLabels* labels) {
    std::vector<double> values;
    if (is_polars_lazy_frame(x)) {
        predict_lazy_frame(x, [&](PredictionInput& input, std::uint64_t first_row) {
            std::vector<double> part = run_core<std::vector<double>>(input, plan, 1, predict, first_row);
            values.insert(values.end(), part.begin(), part.end());
        });
    } else {
        PredictionInput input = convert_stoppable(x);
        values = run_core<std::vector<double>>(input, plan, 1, predict);
    }
    return predictions_to_numpy(std::move(values), labels);
}

Ref run_predict_proba(PyObject* x, const InputPlan& plan, const PredictProba& predict) {
    ProbabilityRows rows;
    if (is_polars_lazy_frame(x)) {
        bool first = true;
        predict_lazy_frame(x, [&](PredictionInput& input, std::uint64_t first_row) {
            ProbabilityRows part = run_core<ProbabilityRows>(input, plan, plan.proba_width, predict, first_row);
            if (first) {
                rows = std::move(part);
                first = false;
                return;
            }
            // One model gives one class count; a slice without rows has none to compare.
            if (part.n_rows == 0) return;
            if (rows.n_rows == 0) rows.n_classes = part.n_classes;
            expect(part.n_classes == rows.n_classes, "every slice has the model's class count");
            rows.values.insert(rows.values.end(), part.values.begin(), part.values.end());
            rows.n_rows += part.n_rows;
        });
    } else {
        PredictionInput input = convert_stoppable(x);
        rows = run_core<ProbabilityRows>(input, plan, plan.proba_width, predict);
    }
    return probabilities_to_numpy(std::move(rows));
}

// ---------------------------------------------------------------------------------------------
// Results

namespace {

// Rows of a label result written between two asks of the stop.
constexpr std::size_t LABEL_ROWS_PER_ASK = std::size_t{1} << 16;

// Runs fn(begin, end) over [0, n) a stretch at a time, asking `stop` (optional) before each.
template <class F>
void in_stretches(std::size_t n, const StopSignal* stop, F&& fn) {
    for (std::size_t begin = 0; begin < n; begin += LABEL_ROWS_PER_ASK) {
        if (stop_requested(stop)) throw_python_error(true);
        fn(begin, std::min(n, begin + LABEL_ROWS_PER_ASK));
    }
}

// Where each row's label sits among the distinct labels the rows name (its slot, in order of
// first appearance). The work and memory follow the rows and the labels they name, never the
// model's label count: a one-row call of a model with 100,000 labels touches one label. Up to as
// many labels as rows, a table of a slot per label is the faster lookup and no larger than the
// rows; beyond it, a hash map of the named labels.
class NamedLabels {
public:
    NamedLabels(const std::vector<double>& values, std::size_t n_labels, const StopSignal* stop)
        : dense_(n_labels <= values.size()) {
        expect(n_labels < NOT_NAMED, "a label's slot fits 32 bits");
        if (dense_) {
            slot_of_.assign(n_labels, NOT_NAMED);
        } else {
            sparse_slot_of_.reserve(std::min<std::size_t>(values.size(), LABEL_ROWS_PER_ASK));
        }
        in_stretches(values.size(), stop, [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                const std::uint64_t index = saturating_index(values[r]);
                if (index >= n_labels) raise_value_error(UNKNOWN_LABEL);
                const auto next = static_cast<std::uint32_t>(named_.size());
                if (dense_) {
                    if (slot_of_[index] != NOT_NAMED) continue;
                    slot_of_[index] = next;
                } else if (!sparse_slot_of_.try_emplace(index, next).second) {
                    continue;
                }
                named_.push_back(index);
            }
        });
    }

    // The label indices the rows name, in order of first appearance: slot s holds named()[s].
    const std::vector<std::uint64_t>& named() const { return named_; }

    // The slot of a row's value, one of those given to the constructor.
    std::size_t slot(double value) const {
        const std::uint64_t index = saturating_index(value);
        return dense_ ? slot_of_[index] : sparse_slot_of_.find(index)->second;
    }

private:
    static constexpr std::uint32_t NOT_NAMED = std::numeric_limits<std::uint32_t>::max();
    bool dense_;
    std::vector<std::uint32_t> slot_of_;                         // dense: per label, NOT_NAMED if none
    std::unordered_map<std::uint64_t, std::uint32_t> sparse_slot_of_;  // otherwise: per named label
    std::vector<std::uint64_t> named_;
};

// Code points of a label's UTF-8 text: its bytes other than continuation bytes. Only counted
// for text that Python then decodes, which checks it is well formed.
std::size_t code_points(const std::string& text) {
    return static_cast<std::size_t>(
        std::ranges::count_if(text, [](char byte) { return (static_cast<unsigned char>(byte) & 0xC0) != 0x80; }));
}

// The label of each row as NumPy's fixed-width unicode array, what numpy.array gives for the
// list of the rows' str (its width the longest label named, at least one character), written
// in place from each named label's code points instead of through a str per row.
Ref label_array(const std::vector<double>& values, const StringLabels& labels, const StopSignal* stop) {
    const std::vector<std::string>& texts = labels.labels;
    const NamedLabels named(values, texts.size(), stop);
    std::size_t cell = 1;
    for (std::uint64_t index : named.named()) cell = std::max(cell, code_points(texts[index]));
    // Each named label's cell, zero-padded to the width.
    std::vector<Py_UCS4> cells(named.named().size() * cell, 0);
    for (std::size_t slot = 0; slot < named.named().size(); ++slot) {
        const std::string& text = texts[named.named()[slot]];
        Ref str = Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        expect(static_cast<std::size_t>(PyUnicode_GET_LENGTH(str.get())) == code_points(text),
               "decoded UTF-8 has a code point per leading byte");
        if (PyUnicode_AsUCS4(str.get(), cells.data() + slot * cell, static_cast<Py_ssize_t>(cell), 0) == nullptr) {
            throw_python_error();
        }
    }
    Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
    Ref dtype_fn = Ref::check(PyObject_GetAttrString(numpy.get(), "dtype"));
    const std::string code = "U" + std::to_string(cell);
    Ref dtype = Ref::check(PyObject_CallFunction(dtype_fn.get(), "s", code.c_str()));
    if (!PyArray_DescrCheck(dtype.get())) raise_type_error("numpy.dtype gave no dtype");
    npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
    // Steals the dtype reference, also when it fails.
    Ref array = Ref::check(PyArray_NewFromDescr(&PyArray_Type, reinterpret_cast<PyArray_Descr*>(dtype.release()),
                                                1, dims, nullptr, nullptr, 0, nullptr));
    auto* out = static_cast<Py_UCS4*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array.get())));
    in_stretches(values.size(), stop, [&](std::size_t begin, std::size_t end) {
        for (std::size_t r = begin; r < end; ++r) {
            const Py_UCS4* label = cells.data() + named.slot(values[r]) * cell;
            std::copy(label, label + cell, out + r * cell);
        }
    });
    return array;
}

}  // namespace

Ref predictions_to_numpy(std::vector<double>&& values, const StringLabels* labels) {
    if (labels == nullptr) {
        npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
        return owned_float64_array(std::move(values), 1, dims);
    }
    if (values.empty()) {
        // numpy.array of no str: a float64 array of no rows.
        Ref numpy = Ref::check(PyImport_ImportModule("numpy"));
        Ref array_fn = Ref::check(PyObject_GetAttrString(numpy.get(), "array"));
        Ref list = Ref::check(PyList_New(0));
        return Ref::check(PyObject_CallOneArg(array_fn.get(), list.get()));
    }
    ensure_numpy();
    // Tens of millions of rows take a CPU a few tenths of a second: Ctrl-C is asked between
    // stretches. Fewer rows than one stretch never reach an ask, and make no StopSignal.
    if (values.size() <= LABEL_ROWS_PER_ASK) return label_array(values, *labels, nullptr);
    return run_stoppable([&](const StopSignal& stop) { return label_array(values, *labels, &stop); });
}

Ref probabilities_to_numpy(ProbabilityRows&& proba) {
    npy_intp dims[2] = {static_cast<npy_intp>(proba.n_rows),
                        static_cast<npy_intp>(proba.n_rows == 0 ? 0 : proba.n_classes)};
    return owned_float64_array(std::move(proba.values), 2, dims);
}

// ---------------------------------------------------------------------------------------------
// Model.predict, Model.predict_proba

PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* format) {
    static const char* keywords[] = {"x", nullptr};
    PyObject* x = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &x)) {
        throw_python_error();
    }
    return x;
}

namespace {

// The model's own tests; a matrix read in place may be predicted from its values.
InputPlan model_input_plan(const TrainedModel& model) {
    return InputPlan{&model_bin_boundaries(model), nullptr, &model, nullptr, true, model_proba_width(model)};
}

}  // namespace

PyObject* model_predict_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        PyObject* x = single_argument(args, kwargs, "O:predict");
        ModelObject& object = model_receiver(self);
        std::shared_ptr<const TrainedModel> model = object.model;
        std::shared_ptr<const StringLabels> labels = object.labels;
        PredictValues predict = [&model](const InferenceTable& table, const StopSignal& stop) {
            return model_predict(*model, table, &stop);
        };
        return run_predict(x, model_input_plan(*model), predict, labels.get()).release();
    });
}

PyObject* model_predict_proba_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return boundary([&]() -> PyObject* {
        PyObject* x = single_argument(args, kwargs, "O:predict_proba");
        ModelObject& object = model_receiver(self);
        std::shared_ptr<const TrainedModel> model = object.model;
        PredictProba predict = [&model](const InferenceTable& table, const StopSignal& stop) {
            return model_predict_proba(*model, table, &stop);
        };
        return run_predict_proba(x, model_input_plan(*model), predict).release();
    });
}

}  // namespace wendlemoor::python
