#pragma once
// Predictions of a trained model: one value per row (a regression value, or the class label
// value of a classifier) and, for classifiers, one row of class probabilities per row.
//
// Models read their input only through `TableAccess`, by `n_rows` and by the bins of their
// own feature columns; bins alone decide every split. `model_predict` and
// `model_predict_proba` work on any TableAccess (a Table, a view, an InferenceTable), so the
// forest's out-of-bag score and boosting's score updates use them on training views.
//
// Every walk stays inside the model's lists: a child, leaf or class index outside them, a
// node list with a cycle, or a feature column the table does not have stops with a Panic
// (the entries below that take raw inputs refuse a short input with FeatureCountMismatch
// before any walk). Everything runs on the calling thread; models and tables are only read.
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

namespace wendlemoor {

// Class probabilities, row-major: row i is values[i * n_classes .. (i + 1) * n_classes).
struct ProbabilityRows {
    std::size_t n_rows = 0;
    std::size_t n_classes = 0;
    std::vector<double> values;

    std::span<const double> row(std::size_t i) const {
        return {values.data() + i * n_classes, n_classes};
    }
    std::span<double> row(std::size_t i) { return {values.data() + i * n_classes, n_classes}; }
    friend bool operator==(const ProbabilityRows&, const ProbabilityRows&) = default;
};

// Rows 0 .. n_rows-1 of the table; never fails.
std::vector<double> model_predict(const TrainedModel& model, const TableAccess& table);

// ProbabilityPredictionRequiresClassification for a regression tree, forest or boosted model.
std::expected<ProbabilityRows, InferenceError> model_predict_proba(const TrainedModel& model,
                                                                   const TableAccess& table);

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
// and predict as usual.
std::optional<std::expected<std::vector<double>, InferenceError>> model_predict_source(
    const TrainedModel& model, const ColumnSources& sources);
std::optional<std::expected<ProbabilityRows, InferenceError>> model_predict_proba_source(
    const TrainedModel& model, const ColumnSources& sources);

// The width of the model's probability rows: its class count (2 for a boosted classifier),
// 0 for a regression model, which gives none.
std::size_t model_proba_width(const TrainedModel& model);

// Per tree kind, one row.
double classifier_tree_value(const DecisionTreeClassifier& tree, const TableAccess& table,
                             std::size_t row);
// The class counts at the end of the walk divided by their total (all zeros when the total
// is 0), one entry per count.
std::vector<double> classifier_tree_proba(const DecisionTreeClassifier& tree,
                                          const TableAccess& table, std::size_t row);
double regression_tree_predict_row(const DecisionTreeRegressor& tree, const TableAccess& table,
                                   std::size_t row);

// Ensembles.
std::vector<double> forest_predict(const RandomForest& forest, const TableAccess& table);
std::expected<ProbabilityRows, InferenceError> forest_predict_proba(const RandomForest& forest,
                                                                    const TableAccess& table);
std::vector<double> boosted_raw_scores(const GradientBoostedTrees& model, const TableAccess& table);
std::vector<double> boosted_predict(const GradientBoostedTrees& model, const TableAccess& table);
// Each score s gives the row [1 - p, p], p the sigmoid of s computed without overflow.
ProbabilityRows boosted_predict_proba(std::span<const double> raw_scores);
// Per row the label at the first largest entry by the IEEE total order.
std::vector<double> predict_class_from_proba(const ProbabilityRows& proba,
                                             std::span<const double> labels);
// 1 / (1 + e^-s) for s >= 0, e^s / (1 + e^s) otherwise.
double sigmoid(double score);

}  // namespace wendlemoor
