#pragma once
// Predictions of a trained model from every kind of input: the walk of model/predict.hpp
// (re-exported here: model_predict, the per-tree and ensemble walks, sigmoid) with this
// layer's input preparation and its errors.
//
// The entries below that take raw inputs refuse a short input with FeatureCountMismatch
// before any walk. Everything runs on the calling thread; models and tables are only read.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "data/table.hpp"
#include "infer/errors.hpp"
#include "infer/inputs.hpp"
#include "model/model.hpp"
#include "model/predict.hpp"

namespace wendlemoor {

// The model's class probabilities (model_class_probabilities), or
// ProbabilityPredictionRequiresClassification for a model that gives none. A raised `stop`
// ends the walk early (model_predict).
std::expected<ProbabilityRows, InferenceError> model_predict_proba(const TrainedModel& model,
                                                                   const TableAccess& table,
                                                                   const StopSignal* stop = nullptr);

// Per input kind: prepare the input with the model's own boundaries (its error first), then
// predict on the prepared table.
std::expected<std::vector<double>, InferenceError> model_predict_rows(const TrainedModel& model,
                                                                      const InferenceRows& rows);
std::expected<std::vector<double>, InferenceError> model_predict_named(const TrainedModel& model,
                                                                       NamedColumns columns);
std::expected<std::vector<double>, InferenceError> model_predict_sparse(
    const TrainedModel& model, std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists);
// A data-layer table: its first F features binned from their raw values with the model's
// boundaries and checked like rows (at least F features, binary values); its own bins are not
// read.
std::expected<std::vector<double>, InferenceError> model_predict_table(const TrainedModel& model,
                                                                       const TableAccess& table);

std::expected<ProbabilityRows, InferenceError> model_predict_proba_rows(const TrainedModel& model,
                                                                        const InferenceRows& rows);
std::expected<ProbabilityRows, InferenceError> model_predict_proba_named(const TrainedModel& model,
                                                                         NamedColumns columns);
std::expected<ProbabilityRows, InferenceError> model_predict_proba_sparse(
    const TrainedModel& model, std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists);
std::expected<ProbabilityRows, InferenceError> model_predict_proba_table(
    const TrainedModel& model, const TableAccess& table);

// Straight from a matrix read in place, without binning: the checks of prepare_source_input,
// then walks that compare the input's own values with each test's bound; the same answers
// as preparing the matrix and predicting on it. For single trees; nullopt when it does not
// apply (an ensemble, too few rows, a width other than the model's, multiway trees, bounds
// that do not ascend with rising bins, probabilities of a regression model): then prepare
// and predict as usual. A raised `stop` ends the walk early (model_predict).
std::optional<std::expected<std::vector<double>, InferenceError>> model_predict_source(
    const TrainedModel& model, const ColumnSources& sources, const StopSignal* stop = nullptr);
std::optional<std::expected<ProbabilityRows, InferenceError>> model_predict_proba_source(
    const TrainedModel& model, const ColumnSources& sources, const StopSignal* stop = nullptr);

}  // namespace wendlemoor
