#pragma once
// Row evaluation of an optimized runtime over any TableAccess input: the reference rules that
// the batch path reproduces. These read one bin per test through the interface, so they serve
// the small inputs (fewer than 2 rows); larger inputs go through the column matrix.
// The runtime must be valid (built here, or passed through validate_optimized_runtime) and
// the input must have at least runtime_feature_count(runtime) features.
#include <cstddef>
#include <expected>
#include <vector>

#include "data/table.hpp"
#include "infer/errors.hpp"
#include "infer/runtime/columns.hpp"
#include "infer/runtime/runtime.hpp"

namespace wendlemoor {

// A regressor's value, or a classifier's class label value.
double runtime_row_value(const OptimizedRuntime& runtime, const TableAccess& table, std::size_t row);
// weight x runtime_row_value(member)
double weighted_tree_value(const OptimizedRuntime& member, double weight, const TableAccess& table,
                           std::size_t row);
std::expected<std::vector<double>, InferenceError> predict_proba_row(const OptimizedRuntime& runtime,
                                                                     const TableAccess& table, std::size_t row);
// Appends the values of rows [begin, end) in row order.
void predict_row_range(const OptimizedRuntime& runtime, const TableAccess& table, std::size_t begin,
                       std::size_t end, std::vector<double>& out);
// The probability rows of rows [begin, end), or ProbabilityPredictionRequiresClassification.
std::expected<ProbabilityRows, InferenceError> collect_proba_rows(const OptimizedRuntime& runtime,
                                                                  const TableAccess& table, std::size_t begin,
                                                                  std::size_t end);

}  // namespace wendlemoor
