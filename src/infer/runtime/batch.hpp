#pragma once
// Batch evaluation of an optimized runtime over a column matrix, in chunks of rows, on the
// executor's pool when it has 2 or more threads and the input has at least 256 rows. Every
// row gets the value of the row rules, except that a boosted sum starts from the base score
// here and adds it last on the row path (last bits may differ).
// The runtime must be valid and the matrix must hold runtime_feature_count(runtime) columns.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "infer/errors.hpp"
#include "infer/inputs.hpp"  // PARALLEL_MIN_ROWS
#include "infer/runtime/columns.hpp"
#include "infer/runtime/runtime.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

struct InferenceExecutor;
namespace runtime_detail {
struct MatrixBins;
}

std::vector<double> predict_runtime_batch(const OptimizedRuntime& runtime, const ColumnMatrix& matrix,
                                          const InferenceExecutor& executor);
std::expected<ProbabilityRows, InferenceError> predict_proba_runtime_batch(const OptimizedRuntime& runtime,
                                                                           const ColumnMatrix& matrix,
                                                                           const InferenceExecutor& executor);

// The same over bin columns read in place (a prepared input's own columns). Every variant is
// evaluated chunk by chunk, each chunk through all members of an ensemble, on the pool under
// the conditions above; a result never depends on the chunking or the thread count.
// A raised `stop` (asked while the result is sized, before every chunk and between an
// ensemble's members) leaves the result short or the chunks not yet finished unset: the caller
// then discards it.
std::vector<double> predict_runtime_batch(const OptimizedRuntime& runtime, const runtime_detail::MatrixBins& bins,
                                          const InferenceExecutor& executor, const StopSignal* stop = nullptr);
std::expected<ProbabilityRows, InferenceError> predict_proba_runtime_batch(const OptimizedRuntime& runtime,
                                                                           const runtime_detail::MatrixBins& bins,
                                                                           const InferenceExecutor& executor,
                                                                           const StopSignal* stop = nullptr);

// The two kernels: fill out[0 .. out.size()) with the values of rows start .. start + out.size().
void predict_binary_regressor_chunk(const std::vector<OptimizedBinaryRegressorNode>& nodes,
                                    const ColumnMatrix& matrix, std::size_t start, std::span<double> out);
void predict_oblivious_regressor_chunk(const std::vector<std::uint64_t>& feature_indices,
                                       const std::vector<std::uint16_t>& threshold_bins,
                                       const std::vector<double>& leaf_values, const ColumnMatrix& matrix,
                                       std::size_t start, std::span<double> out);

// The row rules over the matrix for every row (the path of multiway classifiers), in parallel
// shares under the same conditions as the kernels.
std::vector<double> predict_rows_over_matrix(const OptimizedRuntime& runtime, const ColumnMatrix& matrix,
                                             const InferenceExecutor& executor);
std::vector<double> predict_rows_over_matrix(const OptimizedRuntime& runtime, const runtime_detail::MatrixBins& bins,
                                             const InferenceExecutor& executor, const StopSignal* stop = nullptr);

}  // namespace wendlemoor
