#pragma once
// Prediction inputs and results shared by Model and OptimizedModel.
//
// A prediction method hands `run_predict` / `run_predict_proba` the input object, how its
// model prepares inputs (an InputPlan) and the core call on a prepared InferenceTable. They
// recognise a polars lazy frame (predicted in slices of LAZY_FRAME_CHUNK_ROWS rows), convert
// any other input into a PredictionInput, release the interpreter lock around preparation
// plus core call, raise a core error as ValueError with its text (a lazy frame's naming the
// frame's row, not the slice's), and build the NumPy result.
// A NumPy view or sparse matrix claiming more rows than memory holds raises MemoryError
// before its binned table or results are allocated.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "infer/errors.hpp"
#include "infer/inputs.hpp"
#include "infer/predict.hpp"
#include "python/inputs.hpp"

namespace wendlemoor::python {

inline constexpr std::size_t LAZY_FRAME_CHUNK_ROWS = 10000;

// A rectangular matrix read by column (NumPy arrays, data frames).
struct MatrixColumns {
    std::vector<std::vector<double>> columns;
    std::size_t n_rows = 0;
};

// A NumPy matrix read in place, without a copy. `matrix` holds the array: the input must be
// dropped with the interpreter lock held (preparation only reads `sources`).
struct MatrixInPlace {
    FeatureMatrix matrix;
    ColumnSources sources;
};

// A converted prediction input: plain data, except the array a MatrixInPlace holds.
using PredictionInput = std::variant<std::shared_ptr<const Table>, InferenceRows, MatrixColumns,
                                     NamedColumns, SparseInput, MatrixInPlace>;

// How a model prepares its inputs: its boundaries, and either what its tests read (`reads`)
// or the model to find that in when an input is large enough to be worth it; the pool
// binning may use (OptimizedModel only).
struct InputPlan {
    const BinBoundaries* boundaries = nullptr;
    const PreparePlan* reads = nullptr;
    const TrainedModel* model = nullptr;
    const ThreadPool* pool = nullptr;
    // Model.predict: a matrix read in place may be predicted from its own values
    // (model_predict_source), skipping preparation.
    bool from_source = false;
    // Values per row of predict_proba's result (model_proba_width).
    std::size_t proba_width = 0;
};

// Probing order: Table, sparse matrix (getnnz then nonzero), feature matrix, one flat row,
// named columns; else TypeError "Input could not be interpreted as rows or named columns.".
// Only conversion failures hand over to the next step; exceptions of the caller's own methods
// and look-ups propagate unchanged, and so does a raised `stop` (optional; asked every 4,096
// Python items, as inputs.hpp's conversions ask it): the handler's exception, nothing kept.
PredictionInput convert_prediction_input(PyObject* x, const StopSignal* stop = nullptr);
NamedColumns convert_named_columns(PyObject* x, const StopSignal* stop = nullptr);
bool is_polars_lazy_frame(PyObject* x);
std::size_t frame_row_count(PyObject* frame);

// Checks the input against the boundaries and bins the features `prepare` keeps (no Python
// object is touched).
std::expected<InferenceTable, InferenceError> prepare_prediction_input(PredictionInput& input,
                                                                       const BinBoundaries& boundaries,
                                                                       const PreparePlan& prepare);

// The core calls, run without the interpreter lock on a prepared table. They end early when
// the stop signal is raised (Ctrl-C); their result is then discarded.
using PredictValues = std::function<std::vector<double>(const InferenceTable&, const StopSignal&)>;
using PredictProba = std::function<std::expected<ProbabilityRows, InferenceError>(const InferenceTable&,
                                                                                  const StopSignal&)>;

// The one argument `x` of predict / predict_proba (positional or keyword); `format` names the
// method for the argument errors. Throws PythonError.
PyObject* single_argument(PyObject* args, PyObject* kwargs, const char* format);

// A 1-D float64 array of the values (over the module's own buffer, no copy), or an array of
// label strings when `labels` is set. Ctrl-C during the core call raises KeyboardInterrupt;
// running out of memory raises MemoryError naming the rows predicted.
Ref run_predict(PyObject* x, const InputPlan& plan, const PredictValues& predict, const StringLabels* labels);
// A 2-D float64 array (rows, classes); (0, 0) without rows.
Ref run_predict_proba(PyObject* x, const InputPlan& plan, const PredictProba& predict);

// Result conversion.
Ref predictions_to_numpy(std::vector<double>&& values, const StringLabels* labels);
Ref probabilities_to_numpy(ProbabilityRows&& proba);

}  // namespace wendlemoor::python
