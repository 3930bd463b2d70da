#include "python/inputs.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>
#include <unordered_map>

#include "support/cpu_cores.hpp"
#include "support/memory.hpp"
#include "support/panic.hpp"

namespace wendlemoor::python {

namespace {

// Items of a Python iteration between two asks of a StopSignal: converting one takes tens of
// nanoseconds to a microsecond, so a clock read every 4,096 is lost in the work, and a stretch
// ends within a few milliseconds.
constexpr std::size_t ITEMS_PER_ASK = 4096;
// Elements of a conversion in C++ between two asks (a stretch of the data layer's passes).
constexpr std::size_t ELEMENTS_PER_ASK = std::size_t{1} << 16;

// Raises the exception the signal handler left pending when `stop` (optional) was raised:
// every loop over a whole input here asks it, and the caller sees the handler's exception
// (KeyboardInterrupt for Ctrl-C), nothing half-converted.
void raise_if_stopped(const StopSignal* stop) {
    if (stop_requested(stop)) throw_python_error(true);
}

// The values of a 1-D array, or of a 2-D one of a single row or column, in order (ArrayView's
// to_vector), asking `stop` (optional) between stretches: a dict of NumPy columns is
// converted column by column, each of millions of values a few tens of milliseconds of a CPU.
std::vector<double> values_asking_stop(const ArrayView& view, const StopSignal* stop) {
    const std::size_t n = view.size();
    if (stop == nullptr || n <= ELEMENTS_PER_ASK) return view.to_vector();
    const bool one_row = view.rows() == 1;
    std::vector<double> out;
    out.reserve(n);
    for (std::size_t begin = 0; begin < n; begin += ELEMENTS_PER_ASK) {
        raise_if_stopped(stop);
        const std::size_t end = std::min(n, begin + ELEMENTS_PER_ASK);
        if (one_row) {
            for (std::size_t i = begin; i < end; ++i) out.push_back(view.value(0, i));
        } else {
            for (std::size_t i = begin; i < end; ++i) out.push_back(view.value(i, 0));
        }
    }
    return out;
}

// Counts the items of a loop and asks `stop` (optional) every ITEMS_PER_ASK of them.
class StopAsker {
public:
    explicit StopAsker(const StopSignal* stop) : stop_(stop) {}
    void item() {
        if (stop_ != nullptr && ++count_ % ITEMS_PER_ASK == 0) raise_if_stopped(stop_);
    }

private:
    const StopSignal* stop_;
    std::size_t count_ = 0;
};

constexpr const char* EQUAL_COLUMNS = "Column-oriented input must contain equally sized columns.";
constexpr const char* SINGLE_ROW_OR_COLUMN =
    "Target arrays must be one-dimensional or have a single row/column.";

// Whether a loop over a list that ends shorter than the items it has read answers what it
// read (a test over the items, which nothing keeps) or refuses the list: a conversion would
// otherwise keep a value for a row that no longer exists, so its result would match neither
// the list as it was nor as it is.
enum class Shortened { Read, Refused };

// Calls fn(i, item) for the items of a list or tuple in order while it returns true; answers
// whether every item was visited. The list may change under the loop: an item's own code
// (__float__, __index__) and the signal handlers an ask of `asker` runs may empty it, shrink
// it or replace its items. So the ask comes before the size is read and the size is read anew
// at every step: no item is read past the end. The item is borrowed: an fn that runs Python
// code holds it first (Ref::borrow), or the code could free it. A list that grew or was cut
// short ahead of the loop is read as it is at its end; one cut below the items read ends the
// loop, or is refused (RuntimeError).
template <class F>
bool each_listed_item(PyObject* seq, StopAsker& asker, Shortened shortened, F&& fn) {
    for (Py_ssize_t i = 0;; ++i) {
        asker.item();
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(seq);
        if (i >= size) {
            if (i > size && shortened == Shortened::Refused) {
                PyErr_SetString(PyExc_RuntimeError,
                                "A list lost items while it was being converted (a signal handler or "
                                "an item's own code removed items already read); nothing was kept.");
                throw_python_error(true);
            }
            return true;
        }
        if (!fn(i, PySequence_Fast_GET_ITEM(seq, i))) return false;
    }
}

// Calls fn(item) for every item of an iterable; list and tuple are indexed directly. A str is
// refused: it would otherwise be read character by character.
// `stop` (optional) is asked every ITEMS_PER_ASK items.
template <class F>
void for_each_item(PyObject* iterable, F&& fn, const StopSignal* stop = nullptr) {
    if (PyUnicode_Check(iterable)) raise_str_not_sequence();
    StopAsker asker(stop);
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        each_listed_item(iterable, asker, Shortened::Refused, [&](Py_ssize_t, PyObject* item) {
            const Ref held = Ref::borrow(item);
            fn(held.get());
            return true;
        });
        return;
    }
    Ref iterator = Ref::check(PyObject_GetIter(iterable));
    while (true) {
        asker.item();
        PyObject* next = PyIter_Next(iterator.get());
        if (next == nullptr) {
            if (PyErr_Occurred()) throw_python_error();
            return;
        }
        Ref item = Ref::steal(next);
        fn(item.get());
    }
}

// A length hint for reserving, 0 when unknown.
std::size_t length_hint(PyObject* obj) {
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj))
        return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(obj));
    return 0;
}

// The result of a probed method is sequence-like: not a str, and PySequence_Check.
bool is_sequence(PyObject* value) {
    return !PyUnicode_Check(value) && PySequence_Check(value);
}

// A sequence's items as a list (the same object when it already is a list or tuple).
Ref sequence_items(PyObject* value) {
    return Ref::check(PySequence_Fast(value, "expected a sequence"));
}

// True when `test` holds for every item of a sequence. Testing an item may run its own code
// (__index__, the iteration of a custom sequence), and an ask runs signal handlers: either may
// change the very list being read (each_listed_item).
template <class Test>
bool all_items(PyObject* value, Test&& test, const StopSignal* stop = nullptr) {
    Ref items = sequence_items(value);
    StopAsker asker(stop);
    return each_listed_item(items.get(), asker, Shortened::Read, [&](Py_ssize_t, PyObject* item) {
        const Ref held = Ref::borrow(item);
        return test(held.get());
    });
}

// A str item that UTF-8 cannot hold (a lone surrogate) at `position`: it is a string label,
// but no label text can carry it. Its UnicodeEncodeError is cleared.
struct UnencodableLabel {
    std::size_t position = 0;
};

[[noreturn]] void raise_unencodable_label(std::size_t position) {
    raise_value_error("The string class label at position " + std::to_string(position) +
                      " cannot be encoded as UTF-8 (it holds a lone surrogate).");
}

// The texts of a sequence of str; nullopt when an item is not a str. A list that a signal
// handler shortens meanwhile gives the labels it holds at the end, fewer than the rows (which
// the table refuses), or is refused (each_listed_item).
std::optional<std::vector<std::string>> strings_of(PyObject* seq, const StopSignal* stop = nullptr) {
    Ref items = sequence_items(seq);
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(items.get())));
    StopAsker asker(stop);
    // Reading a str's text runs no Python code: the item is used borrowed.
    const bool all_strings = each_listed_item(items.get(), asker, Shortened::Refused, [&](Py_ssize_t i, PyObject* item) {
        std::optional<std::string> text;
        try {
            text = str_value(item);
        } catch (const PythonError&) {
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw;
            PyErr_Clear();
            throw UnencodableLabel{static_cast<std::size_t>(i)};
        }
        if (!text) return false;
        out.push_back(std::move(*text));
        return true;
    });
    if (!all_strings) return std::nullopt;
    return out;
}

// Every item of a sequence is a str (whether or not UTF-8 can hold it).
bool all_str(PyObject* seq, const StopSignal* stop = nullptr) {
    return all_items(seq, [](PyObject* item) { return PyUnicode_Check(item) != 0; }, stop);
}

// Clears a conversion failure (returns false) or rethrows anything else.
bool conversion_failed(const PythonError& error) {
    if (!is_conversion_failure(error)) throw error;
    PyErr_Clear();
    return false;
}

bool fits_i64(PyObject* item) {
    Ref index = Ref::steal(PyNumber_Index(item));
    if (!index) throw_python_error();
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) throw_python_error();
    return true;
}

std::optional<std::vector<std::string>> labels_from(PyObject* result, const StopSignal* stop) {
    if (auto strings = as_string_list(result, stop)) return strings;
    auto nested = as_string_list_list(result, stop);
    if (!nested) return std::nullopt;
    if (nested->size() == 1) return std::move(nested->front());
    std::vector<std::string> labels;
    labels.reserve(nested->size());
    for (auto& item : *nested) {
        if (item.size() != 1) raise_value_error(SINGLE_ROW_OR_COLUMN);
        labels.push_back(std::move(item.front()));
    }
    return labels;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// NumPy arrays converted from their buffers

// The element types read from a buffer. The first four are the dtypes the probing reads in
// place; the others reach Python iteration in the probing order, where each element becomes
// a NumPy scalar whose float conversion is the C conversion to double: exact for float32 and
// the small integers, the nearest double (ties to even) for uint64. Reading the buffer gives
// the same values without one Python object per cell.
enum class Element { Float64, Bool, Int64, Int32, Float32, Int8, Int16, UInt8, UInt16, UInt32, UInt64 };

struct NumericArray {
    Ref owner;  // keeps the buffer alive
    Element element = Element::Float64;
    const char* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 1;
    std::ptrdiff_t row_stride = 0;
    std::ptrdiff_t col_stride = 0;
};

namespace {

template <class T>
double widen(const char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);  // any alignment
    if constexpr (std::is_same_v<T, bool>) {
        return v ? 1.0 : 0.0;
    } else {
        return static_cast<double>(v);
    }
}

// Rows [r0, r1) into columns[c][r], following memory:
// along rows when the columns of a row are closer together than the rows, else by column.
template <class T>
void widen_rows(const NumericArray& a, std::size_t r0, std::size_t r1, double* const* columns) {
    auto magnitude = [](std::ptrdiff_t s) { return s < 0 ? -s : s; };
    if (magnitude(a.col_stride) <= magnitude(a.row_stride)) {
        for (std::size_t r = r0; r < r1; ++r) {
            const char* row = a.data + static_cast<std::ptrdiff_t>(r) * a.row_stride;
            for (std::size_t c = 0; c < a.cols; ++c) {
                columns[c][r] = widen<T>(row + static_cast<std::ptrdiff_t>(c) * a.col_stride);
            }
        }
        return;
    }
    for (std::size_t c = 0; c < a.cols; ++c) {
        const char* column = a.data + static_cast<std::ptrdiff_t>(c) * a.col_stride;
        double* out = columns[c];
        for (std::size_t r = r0; r < r1; ++r) {
            out[r] = widen<T>(column + static_cast<std::ptrdiff_t>(r) * a.row_stride);
        }
    }
}

void widen_rows(const NumericArray& a, std::size_t r0, std::size_t r1, double* const* columns) {
    switch (a.element) {
        case Element::Float64: return widen_rows<double>(a, r0, r1, columns);
        case Element::Bool: return widen_rows<bool>(a, r0, r1, columns);
        case Element::Int64: return widen_rows<std::int64_t>(a, r0, r1, columns);
        case Element::Int32: return widen_rows<std::int32_t>(a, r0, r1, columns);
        case Element::Float32: return widen_rows<float>(a, r0, r1, columns);
        case Element::Int8: return widen_rows<std::int8_t>(a, r0, r1, columns);
        case Element::Int16: return widen_rows<std::int16_t>(a, r0, r1, columns);
        case Element::UInt8: return widen_rows<std::uint8_t>(a, r0, r1, columns);
        case Element::UInt16: return widen_rows<std::uint16_t>(a, r0, r1, columns);
        case Element::UInt32: return widen_rows<std::uint32_t>(a, r0, r1, columns);
        case Element::UInt64: return widen_rows<std::uint64_t>(a, r0, r1, columns);
    }
    unreachable("numeric array element");
}

// One vector per column, converted; blocks of rows go to the pool's threads when there is one.
// Once `stop` (optional) is raised the remaining blocks are skipped and the exception of the
// handler is raised.
std::vector<std::vector<double>> widen_columns(const NumericArray& a, const ThreadPool* pool,
                                               const StopSignal* stop = nullptr) {
    // A broadcast view can claim far more cells than the memory behind it.
    require_matrix_memory(a.rows, a.cols, sizeof(double), "a feature matrix");
    std::vector<std::vector<double>> columns(a.cols);
    std::vector<double*> outs(a.cols);
    // Faulting in and zeroing a column of millions of rows is a stretch of its own.
    for_each_index(pool, a.cols, [&](std::size_t c) {
        if (!stop_requested(stop)) columns[c].resize(a.rows);
    });
    if (stop_raised(stop)) throw_python_error(true);
    for (std::size_t c = 0; c < a.cols; ++c) outs[c] = columns[c].data();
    const std::size_t block = std::max<std::size_t>(1, (std::size_t{1} << 16) / std::max<std::size_t>(a.cols, 1));
    for_each_index(pool, (a.rows + block - 1) / block, [&](std::size_t b) {
        if (stop_requested(stop)) return;
        widen_rows(a, b * block, std::min(a.rows, (b + 1) * block), outs.data());
    });
    if (stop_raised(stop)) throw_python_error(true);
    return columns;
}

NumericArray numeric_of(const ArrayView& view) {
    NumericArray a;
    a.owner = Ref::borrow(view.array());
    switch (view.dtype()) {
        case DType::Float64: a.element = Element::Float64; break;
        case DType::Bool: a.element = Element::Bool; break;
        case DType::Int64: a.element = Element::Int64; break;
        case DType::Int32: a.element = Element::Int32; break;
    }
    a.data = view.data();
    a.rows = view.rows();
    a.cols = view.cols();
    a.row_stride = view.row_stride();
    a.col_stride = view.col_stride();
    return a;
}

// x itself when it is a NumPy array (exactly the ndarray type: a subclass may iterate
// differently) with `ndim` dimensions, in native byte order, of a dtype that Python iteration
// converts as a C conversion does (float32, int8, int16, uint8, uint16, uint32, uint64).
std::optional<NumericArray> iterated_numeric_array(PyObject* x, int ndim) {
    if (!PyArray_CheckExact(x)) return std::nullopt;
    auto* array = reinterpret_cast<PyArrayObject*>(x);
    if (PyArray_NDIM(array) != ndim) return std::nullopt;
    PyArray_Descr* descr = PyArray_DESCR(array);
    if (!PyArray_ISNBO(descr->byteorder)) return std::nullopt;
    static constexpr std::pair<int, Element> TYPES[] = {
        {NPY_FLOAT32, Element::Float32}, {NPY_INT8, Element::Int8},     {NPY_INT16, Element::Int16},
        {NPY_UINT8, Element::UInt8},     {NPY_UINT16, Element::UInt16}, {NPY_UINT32, Element::UInt32},
        {NPY_UINT64, Element::UInt64},
    };
    for (const auto& [type_num, element] : TYPES) {
        if (!PyArray_EquivTypenums(descr->type_num, type_num)) continue;
        NumericArray a;
        a.owner = Ref::borrow(x);
        a.element = element;
        a.data = static_cast<const char*>(PyArray_DATA(array));
        a.rows = static_cast<std::size_t>(PyArray_DIM(array, 0));
        a.row_stride = PyArray_STRIDE(array, 0);
        if (ndim == 2) {
            a.cols = static_cast<std::size_t>(PyArray_DIM(array, 1));
            a.col_stride = PyArray_STRIDE(array, 1);
        }
        return a;
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Features

void require_memory(std::size_t count, std::size_t element_size, const char* what) {
    const std::size_t limit = physical_memory_bytes();
    if (count > limit / element_size) {
        PyErr_Format(PyExc_MemoryError, "Not enough memory for %s of %zu entries.", what, count);
        throw_python_error();
    }
}

void require_matrix_memory(std::size_t n_rows, std::size_t n_cols, std::size_t element_size,
                           const char* what) {
    std::size_t cells = 0;
    if (__builtin_mul_overflow(n_rows, n_cols, &cells)) {
        PyErr_Format(PyExc_MemoryError, "Not enough memory for %s of %zu by %zu entries.", what,
                     n_rows, n_cols);
        throw_python_error();
    }
    require_memory(cells, element_size, what);
}

FeatureMatrix FeatureMatrix::from_array(ArrayView view) {
    FeatureMatrix m;
    m.kind_ = Kind::Matrix;
    m.n_rows_ = view.rows();
    m.array_ = std::move(view);
    return m;
}

FeatureMatrix FeatureMatrix::from_columns(std::vector<std::vector<double>> columns,
                                          std::size_t n_rows) {
    FeatureMatrix m;
    m.kind_ = Kind::Columns;
    m.vectors_ = std::move(columns);
    m.n_rows_ = n_rows;
    return m;
}

FeatureMatrix FeatureMatrix::from_rows(std::vector<std::vector<double>> rows) {
    FeatureMatrix m;
    m.kind_ = Kind::Rows;
    m.n_rows_ = rows.size();
    m.vectors_ = std::move(rows);
    return m;
}

FeatureMatrix FeatureMatrix::from_numeric(std::shared_ptr<const NumericArray> array) {
    FeatureMatrix m;
    m.kind_ = Kind::Columns;
    m.n_rows_ = array->rows;
    m.numeric_ = std::move(array);
    return m;
}

std::size_t FeatureMatrix::n_rows() const { return n_rows_; }

std::optional<FeatureMatrix::Float32Layout> FeatureMatrix::float32_layout() const {
    if (kind_ != Kind::Columns || !numeric_ || numeric_->element != Element::Float32) return std::nullopt;
    const NumericArray& a = *numeric_;
    return Float32Layout{a.data, a.rows, a.cols, a.row_stride, a.col_stride};
}

std::vector<std::vector<double>> FeatureMatrix::take_rows() {
    if (numeric_) {
        vectors_ = widen_columns(*numeric_, nullptr);
        numeric_.reset();
    }
    switch (kind_) {
        case Kind::Rows: return std::move(vectors_);
        case Kind::Columns: {
            require_matrix_memory(n_rows_, vectors_.size(), sizeof(double), "a feature matrix");
            std::vector<std::vector<double>> rows(n_rows_);
            for (std::size_t r = 0; r < n_rows_; ++r) {
                rows[r].reserve(vectors_.size());
                for (const auto& column : vectors_) rows[r].push_back(column[r]);
            }
            vectors_.clear();
            return rows;
        }
        case Kind::Matrix: {
            const ArrayView& a = *array_;
            require_matrix_memory(a.rows(), a.cols(), sizeof(double), "a feature matrix");
            std::vector<std::vector<double>> rows(a.rows());
            for (std::size_t r = 0; r < a.rows(); ++r) {
                rows[r].resize(a.cols());
                for (std::size_t c = 0; c < a.cols(); ++c) rows[r][c] = a.value(r, c);
            }
            return rows;
        }
    }
    unreachable("feature matrix kind");
}

std::vector<std::vector<double>> FeatureMatrix::take_columns(const StopSignal* stop) {
    switch (kind_) {
        case Kind::Columns:
            if (numeric_) {
                auto columns = widen_columns(*numeric_, nullptr, stop);
                numeric_.reset();
                return columns;
            }
            return std::move(vectors_);
        case Kind::Matrix: return widen_columns(numeric_of(*array_), nullptr, stop);
        case Kind::Rows: break;
    }
    panic("take_columns needs a rectangular matrix");
}

std::expected<Table, DataError> FeatureMatrix::build(std::vector<double> y, std::size_t canaries,
                                                     BinsSetting bins, const ThreadPool* pool,
                                                     const StopSignal* stop) {
    switch (kind_) {
        case Kind::Rows: return build_table(std::move(vectors_), std::move(y), canaries, bins, pool, stop);
        case Kind::Columns:
            if (numeric_) {
                std::vector<std::vector<double>> columns = widen_columns(*numeric_, pool, stop);
                numeric_.reset();
                return build_table_from_columns(std::move(columns), std::move(y), n_rows_, canaries,
                                                bins, pool, stop);
            }
            return build_table_from_columns(std::move(vectors_), std::move(y), n_rows_, canaries,
                                            bins, pool, stop);
        case Kind::Matrix: {
            const ArrayView& a = *array_;
            // A broadcast view can claim far more cells than the memory behind it, and the
            // table's raw columns would be committed (and zero-filled) one by one: check first.
            require_matrix_memory(a.rows(), a.cols(), sizeof(double), "a feature matrix");
            const auto address = reinterpret_cast<std::uintptr_t>(a.data());
            const bool in_place = a.dtype() == DType::Float64 && address % alignof(double) == 0 &&
                                  a.row_stride() % std::ptrdiff_t{sizeof(double)} == 0 &&
                                  a.col_stride() % std::ptrdiff_t{sizeof(double)} == 0;
            if (in_place) {
                MatrixRef ref;
                ref.data = reinterpret_cast<const double*>(a.data());
                ref.n_rows = a.rows();
                ref.n_features = a.cols();
                ref.row_stride = a.row_stride() / std::ptrdiff_t{sizeof(double)};
                ref.feature_stride = a.col_stride() / std::ptrdiff_t{sizeof(double)};
                return build_table_from_matrix(ref, y, canaries, bins, pool, stop);
            }
            // Other dtypes and unaligned layouts: only the converted floats are allocated.
            return build_table_from_columns(widen_columns(numeric_of(a), pool, stop), std::move(y),
                                            a.rows(), canaries, bins, pool, stop);
        }
    }
    unreachable("feature matrix kind");
}

double extract_cell_value(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    if (is_bool_scalar(value)) return is_true(value) ? 1.0 : 0.0;
    double v = PyFloat_AsDouble(value);
    if (v == -1.0 && PyErr_Occurred()) throw_python_error();
    return v;
}

std::vector<std::vector<double>> convert_rows(PyObject* seq, const StopSignal* stop) {
    std::vector<std::vector<double>> rows;
    rows.reserve(length_hint(seq));
    // Rows of a few cells: asked by the cells converted, not by the rows.
    StopAsker asker(stop);
    for_each_item(seq, [&](PyObject* row) {
        std::vector<double> values;
        values.reserve(length_hint(row));
        for_each_item(row, [&](PyObject* cell) {
            asker.item();
            values.push_back(extract_cell_value(cell));
        });
        asker.item();
        rows.push_back(std::move(values));
    });
    return rows;
}

FeatureMatrix columns_to_rows(PyObject* dict, const StopSignal* stop) {
    if (!PyDict_Check(dict)) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'dict'",
                     Py_TYPE(dict)->tp_name);
        throw_python_error();
    }
    // A snapshot of the values: converting a column runs Python code that could change the dict.
    Ref values = Ref::check(PyDict_Values(dict));
    Py_ssize_t n = PyList_GET_SIZE(values.get());
    std::vector<std::vector<double>> columns;
    columns.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
        columns.push_back(convert_target(PyList_GET_ITEM(values.get(), i), stop));
    const std::size_t n_rows = columns.empty() ? 0 : columns.front().size();
    for (const auto& column : columns)
        if (column.size() != n_rows) raise_value_error(EQUAL_COLUMNS);
    return FeatureMatrix::from_columns(std::move(columns), n_rows);
}

FeatureMatrix convert_feature_matrix(PyObject* x, const StopSignal* stop) {
    RecursionGuard guard(" while converting a feature matrix");
    if (has_attr(x, "collect")) {
        Ref collected = call_method(x, "collect");
        return convert_feature_matrix(collected.get(), stop);
    }
    for (DType dtype : {DType::Float64, DType::Bool, DType::Int64, DType::Int32})
        if (auto view = ArrayView::of(x, dtype, 2)) return FeatureMatrix::from_array(std::move(*view));
    for (const char* method : {"toarray", "todense"}) {
        if (has_attr(x, method)) {
            Ref result = call_method(x, method);
            return convert_feature_matrix(result.get(), stop);
        }
    }
    if (has_attr(x, "__array__")) {
        Ref result = call_method(x, "__array__");
        if (result.get() == x) {
            if (auto numeric = iterated_numeric_array(x, 2))
                return FeatureMatrix::from_numeric(std::make_shared<const NumericArray>(std::move(*numeric)));
            return FeatureMatrix::from_rows(convert_rows(x, stop));
        }
        return convert_feature_matrix(result.get(), stop);
    }
    if (has_attr(x, "to_numpy")) {
        Ref result = call_method(x, "to_numpy");
        return convert_feature_matrix(result.get(), stop);
    }
    if (has_attr(x, "to_pydict")) {
        Ref result = call_method(x, "to_pydict");
        return columns_to_rows(result.get(), stop);
    }
    if (has_attr(x, "to_pylist")) {
        Ref result = call_method(x, "to_pylist");
        return FeatureMatrix::from_rows(convert_rows(result.get(), stop));
    }
    return FeatureMatrix::from_rows(convert_rows(x, stop));
}

// A dict is iterated like any other iterable, by its keys, as rows: keys that are rows of
// numbers train. A dict of named columns, as predict reads one, has str keys instead, and the
// refusal of a str row would name neither the dict nor what to pass; the original stays as
// the cause.
FeatureMatrix convert_table_features(PyObject* x, const StopSignal* stop) {
    if (!PyDict_Check(x)) return convert_feature_matrix(x, stop);
    try {
        return convert_feature_matrix(x, stop);
    } catch (const PythonError&) {
        if (!str_not_sequence_pending()) throw;
        Ref cause = take_pending_exception();
        PyErr_SetString(PyExc_TypeError,
                        "x is a dict, which is read by its keys as rows, and a str key is not a row of "
                        "numbers. Pass x as a 2-D NumPy array, a list or tuple of rows, a data frame "
                        "(polars, pandas or pyarrow: for a dict of columns, polars.DataFrame(x) for "
                        "example), a sparse 0/1 matrix or a Table; a dict of named columns is read "
                        "by predict only.");
        set_cause_of_pending(std::move(cause));
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Targets

std::vector<double> convert_target(PyObject* y, const StopSignal* stop) {
    RecursionGuard guard(" while converting a target");
    for (DType dtype : {DType::Float64, DType::Bool, DType::Int64, DType::Int32}) {
        for (int ndim : {1, 2}) {
            auto view = ArrayView::of(y, dtype, ndim);
            if (!view) continue;
            if (ndim == 2 && view->rows() != 1 && view->cols() != 1)
                raise_value_error(SINGLE_ROW_OR_COLUMN);
            require_matrix_memory(view->rows(), view->cols(), sizeof(double), "a target vector");
            return values_asking_stop(*view, stop);
        }
    }
    for (const char* method : {"toarray", "todense"}) {
        if (has_attr(y, method)) {
            Ref result = call_method(y, method);
            return convert_target(result.get(), stop);
        }
    }
    bool iterate_self = false;
    if (has_attr(y, "__array__")) {
        Ref result = call_method(y, "__array__");
        if (result.get() != y) return convert_target(result.get(), stop);
        iterate_self = true;
    }
    if (!iterate_self) {
        for (const char* method : {"to_numpy", "to_pylist"}) {
            if (has_attr(y, method)) {
                Ref result = call_method(y, method);
                return convert_target(result.get(), stop);
            }
        }
    }
    if (iterate_self) {
        if (auto numeric = iterated_numeric_array(y, 1)) {
            std::vector<std::vector<double>> column = widen_columns(*numeric, nullptr, stop);
            return std::move(column.front());
        }
    }
    std::vector<double> values;
    values.reserve(length_hint(y));
    for_each_item(y, [&](PyObject* item) { values.push_back(extract_cell_value(item)); }, stop);
    return values;
}

std::optional<std::vector<std::string>> as_string_list(PyObject* value, const StopSignal* stop) {
    if (!is_sequence(value)) return std::nullopt;
    try {
        return strings_of(value, stop);
    } catch (const PythonError& error) {
        conversion_failed(error);
        return std::nullopt;
    } catch (const UnencodableLabel& label) {
        raise_unencodable_label(label.position);
    }
}

std::optional<std::vector<std::vector<std::string>>> as_string_list_list(PyObject* value,
                                                                      const StopSignal* stop) {
    if (!is_sequence(value)) return std::nullopt;
    std::vector<std::vector<std::string>> out;
    std::size_t position = 0;  // of the item being read
    try {
        const bool all_strings = all_items(value, [&](PyObject* item) {
            if (!is_sequence(item)) return false;
            auto strings = strings_of(item);
            if (!strings) return false;
            out.push_back(std::move(*strings));
            ++position;
            return true;
        }, stop);
        if (!all_strings) return std::nullopt;
    } catch (const PythonError& error) {
        conversion_failed(error);
        return std::nullopt;
    } catch (const UnencodableLabel& label) {
        // A single row holds the labels themselves; otherwise each item is one label.
        const bool single_row = position == 0 && PyObject_Length(value) == 1;
        if (PyErr_Occurred()) throw_python_error();
        raise_unencodable_label(single_row ? label.position : position);
    }
    return out;
}

bool is_string_list(PyObject* value, const StopSignal* stop) {
    if (!is_sequence(value)) return false;
    try {
        return all_str(value, stop);
    } catch (const PythonError& error) {
        return conversion_failed(error);
    }
}

bool is_string_list_list(PyObject* value, const StopSignal* stop) {
    if (!is_sequence(value)) return false;
    try {
        return all_items(value, [](PyObject* item) { return is_sequence(item) && all_str(item); }, stop);
    } catch (const PythonError& error) {
        return conversion_failed(error);
    }
}

bool is_int_list(PyObject* value, const StopSignal* stop) {
    if (!is_sequence(value)) return false;
    try {
        return all_items(value, fits_i64, stop);
    } catch (const PythonError& error) {
        return conversion_failed(error);
    }
}

bool is_int_list_list(PyObject* value, const StopSignal* stop) {
    if (!is_sequence(value)) return false;
    try {
        return all_items(value, [](PyObject* item) { return is_int_list(item); }, stop);
    } catch (const PythonError& error) {
        return conversion_failed(error);
    }
}

LabelledTargets encode_string_labels(const std::vector<std::string>& labels, const StopSignal* stop) {
    auto distinct = std::make_shared<StringLabels>();
    std::unordered_map<std::string_view, std::size_t> index_of;
    LabelledTargets out;
    out.values.reserve(labels.size());
    StopAsker asker(stop);
    for (const auto& label : labels) {
        asker.item();
        auto found = index_of.find(label);
        std::size_t index;
        if (found == index_of.end()) {
            index = distinct->labels.size();
            distinct->labels.push_back(label);
            // Views into `labels` (the caller's list), which outlives this function's map.
            index_of.emplace(std::string_view(label), index);
        } else {
            index = found->second;
        }
        out.values.push_back(static_cast<double>(index));
    }
    out.labels = std::move(distinct);
    return out;
}

bool is_filled_ndarray_of_kinds(PyObject* value, std::string_view kinds) {
    if (!PyArray_CheckExact(value)) return false;
    auto* array = reinterpret_cast<PyArrayObject*>(value);
    return PyArray_SIZE(array) > 0 && kinds.find(PyArray_DESCR(array)->kind) != std::string_view::npos;
}

LabelledTargets convert_target_with_labels(PyObject* y, const StopSignal* stop) {
    // The labels' probe asks for y's values as Python objects, which a NumPy array of numbers
    // makes for every value (a fifth of a second for millions, with no way to stop it) only
    // for the probe to find a number first. Its answer is known: no labels.
    if (is_filled_ndarray_of_kinds(y, NUMBER_KINDS)) return LabelledTargets{nullptr, convert_target(y, stop)};
    for (const char* method : {"to_pylist", "tolist"}) {
        if (!has_attr(y, method)) continue;
        Ref result = call_method(y, method);
        if (auto labels = labels_from(result.get(), stop)) return encode_string_labels(*labels, stop);
    }
    return LabelledTargets{nullptr, convert_target(y, stop)};
}

// ---------------------------------------------------------------------------------------------
// Sparse input

bool looks_sparse(PyObject* x) { return has_attr(x, "getnnz") && has_attr(x, "nonzero"); }

std::vector<std::size_t> convert_index_array(PyObject* indices, const StopSignal* stop) {
    std::vector<std::size_t> out;
    for (DType dtype : {DType::Int64, DType::Int32}) {
        auto view = ArrayView::of(indices, dtype, 1);
        if (!view) continue;
        require_memory(view->rows(), sizeof(std::size_t), "an index array");
        out.resize(view->rows());
        for (std::size_t begin = 0; begin < view->rows(); begin += ELEMENTS_PER_ASK) {
            raise_if_stopped(stop);
            const std::size_t end = std::min(view->rows(), begin + ELEMENTS_PER_ASK);
            for (std::size_t i = begin; i < end; ++i) {
                std::int64_t v = view->integer(i);
                if (v < 0) raise_value_error("Sparse indices must be non-negative.");
                out[i] = static_cast<std::size_t>(v);
            }
        }
        return out;
    }
    out.reserve(length_hint(indices));
    for_each_item(indices, [&](PyObject* item) {
        std::int64_t v = to_i64(item);
        if (v < 0) raise_value_error("Sparse indices must be non-negative.");
        out.push_back(static_cast<std::size_t>(v));
    }, stop);
    return out;
}

namespace {

// A CSR or CSC matrix (or array) of scipy's own, whose stored entries are all 1: its entries read
// from its index arrays into `s`, the same lists in the same order as from the nonzero() they
// make up (every stored value being 1, nonzero() lists every stored entry, major by major).
// nonzero() builds two index arrays of every entry anew, tens of millions of entries a few
// tenths of a second of a CPU that no stop check reaches; these loops ask between stretches.
// False when x is no such matrix or its arrays do not agree with each other and with its
// `n_values` stored values: nonzero() then decides.
bool compressed_entries_into(PyObject* x, SparseInput& s, std::size_t n_values, const StopSignal* stop) {
    if (!has_attr(x, "format") || !has_attr(x, "indptr") || !has_attr(x, "indices")) return false;
    Ref cls = get_attr(x, "__class__");
    Ref module = get_attr(cls.get(), "__module__");
    const std::optional<std::string> module_name = str_value(module.get());
    if (!module_name || !module_name->starts_with("scipy.sparse")) return false;
    Ref format_object = get_attr(x, "format");
    const std::optional<std::string> format = str_value(format_object.get());
    if (!format || (*format != "csr" && *format != "csc")) return false;
    const bool by_row = *format == "csr";
    Ref indptr_object = get_attr(x, "indptr");
    Ref indices_object = get_attr(x, "indices");
    const std::vector<std::size_t> indptr = convert_index_array(indptr_object.get(), stop);
    const std::vector<std::size_t> indices = convert_index_array(indices_object.get(), stop);
    const std::size_t majors = by_row ? s.n_rows : s.n_features;
    if (indptr.size() != majors + 1 || indptr.front() != 0 || indptr.back() != indices.size() ||
        indices.size() != n_values)
        return false;
    for (std::size_t m = 0; m < majors; ++m)
        if (indptr[m] > indptr[m + 1]) return false;
    require_memory(s.n_features, sizeof(std::vector<std::size_t>), "a sparse input's feature list");
    s.columns.resize(s.n_features);
    std::size_t major = 0;
    for (std::size_t begin = 0; begin < indices.size(); begin += ELEMENTS_PER_ASK) {
        raise_if_stopped(stop);
        const std::size_t end = std::min(indices.size(), begin + ELEMENTS_PER_ASK);
        for (std::size_t k = begin; k < end; ++k) {
            while (indptr[major + 1] <= k) ++major;
            const std::size_t row = by_row ? major : indices[k];
            const std::size_t col = by_row ? indices[k] : major;
            if (row >= s.n_rows || col >= s.n_features) raise_value_error("Sparse input indices are out of bounds.");
            s.columns[col].push_back(row);
        }
    }
    return true;
}

}  // namespace

SparseInput convert_sparse_input(PyObject* x, const StopSignal* stop) {
    Ref shape_object = get_attr(x, "shape");
    if (PyUnicode_Check(shape_object.get())) raise_str_not_sequence();
    if (!PySequence_Check(shape_object.get())) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to a sequence",
                     Py_TYPE(shape_object.get())->tp_name);
        throw_python_error();
    }
    std::vector<std::uint64_t> shape;
    for_each_item(shape_object.get(), [&](PyObject* item) { shape.push_back(to_u64(item)); });
    if (shape.size() != 2) raise_value_error("Sparse inputs must be two-dimensional.");
    SparseInput s;
    s.n_rows = shape[0];
    s.n_features = shape[1];

    Ref data = get_attr(x, "data");
    const std::vector<double> values = convert_target(data.get(), stop);
    for (std::size_t begin = 0; begin < values.size(); begin += ELEMENTS_PER_ASK) {
        raise_if_stopped(stop);
        const std::size_t end = std::min(values.size(), begin + ELEMENTS_PER_ASK);
        for (std::size_t k = begin; k < end; ++k)
            if (std::bit_cast<std::uint64_t>(values[k]) != std::bit_cast<std::uint64_t>(1.0))
                raise_value_error("SparseTable requires binary sparse inputs with stored values equal to 1.");
    }
    if (compressed_entries_into(x, s, values.size(), stop)) return s;

    Ref pair = call_method(x, "nonzero");
    if (!PyTuple_Check(pair.get())) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'tuple'",
                     Py_TYPE(pair.get())->tp_name);
        throw_python_error();
    }
    if (PyTuple_GET_SIZE(pair.get()) != 2) {
        PyErr_Format(PyExc_ValueError, "expected a tuple of length 2, got one of length %zd",
                     PyTuple_GET_SIZE(pair.get()));
        throw_python_error();
    }
    const std::vector<std::size_t> rows = convert_index_array(PyTuple_GET_ITEM(pair.get(), 0), stop);
    const std::vector<std::size_t> cols = convert_index_array(PyTuple_GET_ITEM(pair.get(), 1), stop);
    if (rows.size() != cols.size() || rows.size() != values.size())
        raise_value_error("Sparse input metadata is inconsistent.");

    require_memory(s.n_features, sizeof(std::vector<std::size_t>), "a sparse input's feature list");
    s.columns.resize(s.n_features);
    for (std::size_t begin = 0; begin < rows.size(); begin += ELEMENTS_PER_ASK) {
        raise_if_stopped(stop);
        const std::size_t end = std::min(rows.size(), begin + ELEMENTS_PER_ASK);
        for (std::size_t k = begin; k < end; ++k) {
            if (rows[k] >= s.n_rows || cols[k] >= s.n_features)
                raise_value_error("Sparse input indices are out of bounds.");
            s.columns[cols[k]].push_back(rows[k]);
        }
    }
    return s;
}

// ---------------------------------------------------------------------------------------------
// Tables

BinsSetting parse_bins(PyObject* bins) {
    if (bins == nullptr || bins == Py_None) return BinsSetting::automatic();
    if (PyIndex_Check(bins)) {
        std::optional<unsigned long long> v;
        Ref index = Ref::steal(PyNumber_Index(bins));
        if (index) {
            unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
            if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) v = u;
        }
        if (!v) {
            // A negative or too large int is refused below with the type message.
            if (!PyErr_ExceptionMatches(PyExc_TypeError) &&
                !PyErr_ExceptionMatches(PyExc_OverflowError))
                throw_python_error(true);
            PyErr_Clear();
        } else if (*v >= 1 && *v <= MAX_BINS) {
            return BinsSetting::fixed(static_cast<std::size_t>(*v));
        } else {
            raise_value_error(DataError::invalid_bins(static_cast<std::size_t>(*v)).message());
        }
    }
    if (auto text = str_value(bins)) {
        if (*text == "auto") return BinsSetting::automatic();
        raise_value_error("Unsupported bins value '" + *text +
                          "'. Expected 'auto' or an integer between 1 and " +
                          std::to_string(MAX_BINS) + ".");
    }
    raise_type_error("Unsupported bins value. Expected 'auto' or an integer between 1 and " +
                     std::to_string(MAX_BINS) + ".");
}

void raise_data_error(const DataError& error) {
    // The exception of the signal handler that stopped the build is pending.
    if (error.is_interrupted()) throw_python_error(true);
    raise(error.is_memory_error() ? PyExc_MemoryError : PyExc_ValueError, error.message());
}

std::vector<double> zero_targets(std::size_t n) {
    require_memory(n, sizeof(double), "a target vector");
    return std::vector<double>(n, 0.0);
}

std::shared_ptr<ThreadPool> table_build_pool(std::optional<std::uint64_t> threads) {
    const std::size_t available = std::max<std::size_t>(physical_core_count(), 1);
    const std::size_t wanted = std::min<std::uint64_t>(threads.value_or(available), available);
    if (wanted < 2) return nullptr;
    auto pool = ThreadPool::create(wanted);
    return pool ? std::move(*pool) : nullptr;
}

InputTable build_input_table(PyObject* x, PyObject* y, std::size_t canaries, BinsSetting bins,
                             const ThreadPool* pool, const StopSignal* stop) {
    const bool y_absent = y == nullptr || y == Py_None;
    if (TableObject* source = downcast_table(x)) {
        if (!y_absent) raise_value_error("y must be omitted when x is already a Table.");
        if (!bins.is_auto()) raise_value_error("bins must be omitted when x is already a Table.");
        return InputTable{source->table, nullptr};
    }
    if (y_absent) raise_value_error("y is required unless x is already a Table.");

    std::expected<Table, DataError> built = std::unexpected(DataError::invalid_bins(0));
    LabelledTargets targets;
    if (looks_sparse(x)) {
        SparseInput s = convert_sparse_input(x, stop);
        targets = convert_target_with_labels(y, stop);
        built = build_sparse_table(s.n_rows, s.n_features, std::move(s.columns),
                                   std::move(targets.values), canaries, bins, pool, stop);
    } else {
        FeatureMatrix features = convert_table_features(x, stop);
        targets = convert_target_with_labels(y, stop);
        built = features.build(std::move(targets.values), canaries, bins, pool, stop);
    }
    if (!built) raise_data_error(built.error());
    return InputTable{std::make_shared<const Table>(std::move(*built)), std::move(targets.labels)};
}

}  // namespace wendlemoor::python
