#pragma once
// Conversion of Python inputs (NumPy arrays, sequences, mappings, data-frame-like objects,
// sparse 0/1 matrices, string class labels) into plain values and data-layer tables.
//
// Inputs are recognised by probing their methods (`has_attr`, support.hpp): a look-up failing
// with AttributeError only means the method is absent; any other exception of a look-up or of
// a called method (`to_numpy()`, ...) reaches the caller unchanged (PythonError::from_caller).
// Conversions that call a method and convert its result again are bounded by the interpreter's
// recursion limit (RecursionError).
//
// Everything here runs with the interpreter lock held and throws PythonError (support.hpp) on
// failure, with the Python exception set.
//
// Ctrl-C: the conversions that table building and training make take an optional StopSignal
// (run_stoppable's, whose check lets Python run its signal handlers in place). Every loop over
// a whole input asks it, every 4,096 Python items or 65,536 elements, and the data layer's
// build asks it between stretches of its passes; a raised signal throws PythonError with the
// handler's exception (from_caller: no probing step takes it for a failed interpretation), and
// nothing converted is kept. Without a signal (prediction's conversions) nothing is asked. The results hold no Python object except
// FeatureMatrix, which may view a NumPy array in place (it keeps a reference to it).
//
// An ask runs Python's signal handlers in place, and a handler that does not raise may change
// the very input being read, as an item's own code (__float__, __index__) may. A list is read up
// to its end as it is at each step, each item held while it is converted; one cut below the
// items already converted is refused (RuntimeError), since what was kept would match neither
// the list as it was nor as it is. A dict is read from a snapshot of its entries, a NumPy array
// through the reference kept to it (NumPy refuses to resize an array that is referenced).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/table.hpp"
#include "support/thread_pool.hpp"
#include "python/numpy_api.hpp"
#include "python/objects.hpp"

namespace wendlemoor::python {

// ---------------------------------------------------------------------------------------------
// Features

// A NumPy array whose elements are read from its buffer and converted to 64-bit floats
// (defined in inputs.cpp).
struct NumericArray;

// A converted feature matrix in the cheapest form its source allows:
//   Matrix   a float64 NumPy array read in place (any strides), no copy;
//   Columns  one vector per feature, all n_rows long (other NumPy dtypes, to_pydict() results);
//            a NumPy array of a dtype whose values Python would convert one by one (float32,
//            the integer types not read in place) is held as the array and widened into
//            columns when they are taken, with the values Python's conversion gives;
//   Rows     one vector per row, lengths not compared yet (Python iteration).
class FeatureMatrix {
public:
    enum class Kind { Matrix, Columns, Rows };

    static FeatureMatrix from_array(ArrayView view);  // a 2-D array of one of the four dtypes
    static FeatureMatrix from_columns(std::vector<std::vector<double>> columns, std::size_t n_rows);
    static FeatureMatrix from_rows(std::vector<std::vector<double>> rows);
    static FeatureMatrix from_numeric(std::shared_ptr<const NumericArray> array);

    Kind kind() const { return kind_; }
    std::size_t n_rows() const;
    // The array a Matrix reads in place (null for the other kinds).
    const ArrayView* array_view() const { return array_ ? &*array_ : nullptr; }
    // A float32 array that Columns still read from, laid out as ArrayView's accessors state
    // it (element (r, c) at data + r * row_stride + c * col_stride); none otherwise. The
    // matrix keeps the array alive.
    struct Float32Layout {
        const char* data = nullptr;
        std::size_t rows = 0;
        std::size_t cols = 0;
        std::ptrdiff_t row_stride = 0;
        std::ptrdiff_t col_stride = 0;
    };
    std::optional<Float32Layout> float32_layout() const;
    // Row-major rows (copies the values; consumes Columns and Rows storage).
    std::vector<std::vector<double>> take_rows();
    // One vector per feature, n_rows() values each (Matrix and Columns only; consumes Columns
    // storage). Prediction reads matrices this way, without one allocation per row.
    // Widening an array of millions of rows asks `stop` (optional) between stretches, and raises
    // the handler's exception once it is raised.
    std::vector<std::vector<double>> take_columns(const StopSignal* stop = nullptr);
    // The data-layer table of these features and targets (consumes the storage); `pool`
    // (optional) spreads the conversion and the table build over its threads.
    std::expected<Table, DataError> build(std::vector<double> y, std::size_t canaries,
                                          BinsSetting bins, const ThreadPool* pool = nullptr,
                                          const StopSignal* stop = nullptr);

private:
    Kind kind_ = Kind::Rows;
    std::optional<ArrayView> array_;  // Matrix
    std::shared_ptr<const NumericArray> numeric_;  // Columns still to be read from an array
    std::vector<std::vector<double>> vectors_;  // Columns or Rows
    std::size_t n_rows_ = 0;
};

// The probing order of a feature matrix: collect, 2-D NumPy array, toarray, todense, __array__,
// to_numpy, to_pydict, to_pylist, then Python iteration.
FeatureMatrix convert_feature_matrix(PyObject* x, const StopSignal* stop = nullptr);
// The features of the table that train or Table builds from x: convert_feature_matrix, except
// that a dict x whose keys are str gets a TypeError naming the dict and the inputs taken.
FeatureMatrix convert_table_features(PyObject* x, const StopSignal* stop = nullptr);
// Iterates rows and their cells; a str (as the sequence or as a row) raises TypeError.
std::vector<std::vector<double>> convert_rows(PyObject* seq, const StopSignal* stop = nullptr);
// The result of to_pydict(): columns in dict order, all of the first one's length.
FeatureMatrix columns_to_rows(PyObject* dict, const StopSignal* stop = nullptr);
// A bool (Python or NumPy) as 1.0 / 0.0, anything else through Python's float conversion.
double extract_cell_value(PyObject* value);

// ---------------------------------------------------------------------------------------------
// Targets

// 1-D (or single row/column 2-D) NumPy arrays, toarray, todense, __array__, to_numpy,
// to_pylist, then Python iteration of numbers.
std::vector<double> convert_target(PyObject* y, const StopSignal* stop = nullptr);

struct LabelledTargets {
    std::shared_ptr<const StringLabels> labels;  // null unless the targets were strings
    std::vector<double> values;
};
// The kinds of NumPy dtypes whose values are numbers (bool, signed and unsigned integers,
// floats, complex): their `tolist()` holds no str.
inline constexpr std::string_view NUMBER_KINDS = "biufc";
inline constexpr std::string_view FLOAT_KINDS = "fc";
// `value` is exactly a NumPy ndarray (a subclass may convert differently), holds at least one
// value, and its dtype's kind is one of `kinds`.
bool is_filled_ndarray_of_kinds(PyObject* value, std::string_view kinds);

// String class labels through to_pylist() or tolist(); otherwise convert_target(y).
LabelledTargets convert_target_with_labels(PyObject* y, const StopSignal* stop = nullptr);
// Distinct labels in order of first appearance; target i is the index of label i.
LabelledTargets encode_string_labels(const std::vector<std::string>& labels,
                                     const StopSignal* stop = nullptr);

// Item tests on the result of a probed method (to_pylist(), tolist()); nullopt when the value
// is not of that shape (any conversion error is cleared; errors of the caller's own code, such
// as an item's failing __index__, are not cleared but thrown).
// A sequence (not a str) of str.
std::optional<std::vector<std::string>> as_string_list(PyObject* value, const StopSignal* stop = nullptr);
// A sequence (not a str) of sequences (not str) of str.
std::optional<std::vector<std::vector<std::string>>> as_string_list_list(PyObject* value,
                                                                      const StopSignal* stop = nullptr);
// Both raise ValueError naming the label's position when a str cannot be encoded as UTF-8
// (a lone surrogate): the targets are string labels, but no label text can hold that one.
// The same shape tests without reading the texts (such a str counts as a str).
bool is_string_list(PyObject* value, const StopSignal* stop = nullptr);
bool is_string_list_list(PyObject* value, const StopSignal* stop = nullptr);
// A sequence (not a str) of ints (or objects with __index__) fitting in 64 signed bits.
bool is_int_list(PyObject* value, const StopSignal* stop = nullptr);
// A sequence of such sequences.
bool is_int_list_list(PyObject* value, const StopSignal* stop = nullptr);

// ---------------------------------------------------------------------------------------------
// Sparse input

struct SparseInput {
    std::size_t n_rows = 0;
    std::size_t n_features = 0;
    std::vector<std::vector<std::size_t>> columns;  // n_features lists of row indices
};

// True when x has method `getnnz` and then (looked up only then) `nonzero`.
bool looks_sparse(PyObject* x);
// shape, data (all exactly 1.0), nonzero() -> per-feature row lists.
SparseInput convert_sparse_input(PyObject* x, const StopSignal* stop = nullptr);
// A 1-D int64 / int32 NumPy array read in place, else Python iteration of ints; negative
// indices raise ValueError.
std::vector<std::size_t> convert_index_array(PyObject* indices, const StopSignal* stop = nullptr);

// ---------------------------------------------------------------------------------------------
// Tables

// None or absent: Auto; an int 1..128: Fixed; "auto"; everything else refused.
BinsSetting parse_bins(PyObject* bins);

struct InputTable {
    std::shared_ptr<const Table> table;
    std::shared_ptr<const StringLabels> labels;
};
// The table of x and y (y null or None means absent); a Python Table as x is shared (tables
// are immutable, so sharing is as good as a copy). `pool` (optional) builds the table on its
// threads; the table is the same without it.
InputTable build_input_table(PyObject* x, PyObject* y, std::size_t canaries, BinsSetting bins,
                             const ThreadPool* pool = nullptr, const StopSignal* stop = nullptr);

// A pool for building a table from raw inputs: `threads` (all when absent) capped at the
// physical core count; null when that leaves one thread or no pool can be started (the
// table is then built on the calling thread, the same table).
std::shared_ptr<ThreadPool> table_build_pool(std::optional<std::uint64_t> threads = std::nullopt);

// Raises the Python exception of a data-layer error: MemoryError for the capacity errors,
// ValueError with the error's text otherwise.
[[noreturn]] void raise_data_error(const DataError& error);

// MemoryError unless `count` elements of `element_size` bytes (or an n_rows x n_cols matrix of
// them, product overflow included) fit into this machine's physical memory. Used before
// allocating from sizes that Python objects only claim (a broadcast NumPy view, a sparse
// `shape`): an absurd size is refused instead of being committed and then touched.
void require_memory(std::size_t count, std::size_t element_size, const char* what);
void require_matrix_memory(std::size_t n_rows, std::size_t n_cols, std::size_t element_size,
                           const char* what);

// n zeros, or MemoryError when n cannot be allocated.
std::vector<double> zero_targets(std::size_t n);

}  // namespace wendlemoor::python
