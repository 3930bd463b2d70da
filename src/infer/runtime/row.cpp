/*
 * Evaluates rows one at a time for values or class probabilities. Each entry point wraps the table
 * in a TableBins, builds a RowEvaluator on it and asks that for the value or the probabilities of
 * a row; the range functions reuse one evaluator for all their rows. The probability functions
 * refuse a regressor before they evaluate anything.
 */
#include "infer/runtime/row.hpp"

#include <algorithm>

#include "infer/runtime/evaluate.hpp"

namespace wendlemoor {

using runtime_detail::RowEvaluator;
using runtime_detail::TableBins;

double runtime_row_value(const OptimizedRuntime& runtime, const TableAccess& table, std::size_t row) {
    const TableBins bins{&table};
    RowEvaluator<TableBins> evaluator(bins);
    return evaluator.value(runtime, row);
}

double weighted_tree_value(const OptimizedRuntime& member, double weight, const TableAccess& table,
                           std::size_t row) {
    // Gives just this member's term; summing the terms and adding a base score are left to the
    // caller.
    return weight * runtime_row_value(member, table, row);
}

std::expected<std::vector<double>, InferenceError> predict_proba_row(const OptimizedRuntime& runtime,
                                                                     const TableAccess& table, std::size_t row) {
    if (!runtime.is_classifier()) return std::unexpected(InferenceError::ProbabilityPredictionRequiresClassification{});
    const TableBins bins{&table};
    RowEvaluator<TableBins> evaluator(bins);
    const double* probabilities = evaluator.proba(runtime, row);
    // The evaluator hands back a bare pointer to one probability per class label. Copying it here
    // means the result does not depend on the evaluator, which ends with this function.
    return std::vector<double>(probabilities, probabilities + runtime.class_labels().size());
}

void predict_row_range(const OptimizedRuntime& runtime, const TableAccess& table, std::size_t begin,
                       std::size_t end, std::vector<double>& out) {
    const TableBins bins{&table};
    RowEvaluator<TableBins> evaluator(bins);
    // The guard matters because the sizes are unsigned: with begin 5 and end 3 the difference
    // would wrap to a huge number. Such a range appends nothing.
    out.reserve(out.size() + (end > begin ? end - begin : 0));
    for (std::size_t row = begin; row < end; ++row) out.push_back(evaluator.value(runtime, row));
}

std::expected<ProbabilityRows, InferenceError> collect_proba_rows(const OptimizedRuntime& runtime,
                                                                  const TableAccess& table, std::size_t begin,
                                                                  std::size_t end) {
    // Tested before the range, so a regressor gives the error even when no rows are asked for.
    if (!runtime.is_classifier()) return std::unexpected(InferenceError::ProbabilityPredictionRequiresClassification{});
    ProbabilityRows rows;
    if (end <= begin) return rows;
    // The early return above keeps this subtraction from wrapping.
    rows.n_rows = end - begin;
    rows.n_classes = runtime.class_labels().size();
    rows.values.resize(rows.n_rows * rows.n_classes);
    const TableBins bins{&table};
    RowEvaluator<TableBins> evaluator(bins);
    for (std::size_t row = begin; row < end; ++row) {
        const double* probabilities = evaluator.proba(runtime, row);
        // Output rows count from 0: for the range 10 to 13, table row 11 fills output row 1. The
        // copy is made before the next call to proba.
        std::copy_n(probabilities, rows.n_classes, rows.row(row - begin).begin());
    }
    return rows;
}

}  // namespace wendlemoor
