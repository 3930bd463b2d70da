#pragma once
// The per-row walk of trained models: one value per row (a regression value, or the class
// label value of a classifier) and, for classifiers, one row of class probabilities per row.
// Training (the forest's out-of-bag score, boosting's score updates) and prediction both
// stand on it.
//
// Models read their input only through `TableAccess`, by `n_rows` and by the bins of their
// own feature columns; bins alone decide every split, so these work on any TableAccess (a
// Table, a view, an inference table).
//
// Every walk stays inside the model's lists: a child, leaf or class index outside them, a
// node list with a cycle, or a feature column the table does not have stops with a Panic.
// Nothing here refuses a request: a model that gives no probabilities answers nullopt, and
// the prediction layer turns that into its own error. Everything runs on the calling
// thread; models and tables are only read.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "data/table.hpp"
#include "model/model.hpp"
#include "support/stop.hpp"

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

// Sizes `values` to `n` entries (new ones 0.0), a stretch at a time, asking `stop` before each:
// the first writes to a large result's memory take a CPU a good part of its walk (0.1 s for
// 20,000,000 rows). False when stopped, `values` then shorter than `n`.
bool resize_asking_stop(std::vector<double>& values, std::size_t n, const StopSignal* stop);

// Rows 0 .. n_rows-1 of the table; never fails. A raised `stop` (asked while the result is
// sized, between chunks of rows and inside a chunk between an ensemble's members) ends the walk
// early, leaving the result short or its remaining rows unset: the caller then discards it.
std::vector<double> model_predict(const TrainedModel& model, const TableAccess& table,
                                  const StopSignal* stop = nullptr);

// The class probabilities of rows 0 .. n_rows-1; nullopt for a model that gives none (a
// regression tree, forest or boosted model), decided before any column is read. `stop` as
// for model_predict.
std::optional<ProbabilityRows> model_class_probabilities(const TrainedModel& model,
                                                         const TableAccess& table,
                                                         const StopSignal* stop = nullptr);

// Whether the model gives class probabilities at all.
bool model_gives_probabilities(const TrainedModel& model);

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
// nullopt for a regression forest.
std::optional<ProbabilityRows> forest_class_probabilities(const RandomForest& forest,
                                                          const TableAccess& table);
std::vector<double> boosted_raw_scores(const GradientBoostedTrees& model, const TableAccess& table);
std::vector<double> boosted_predict(const GradientBoostedTrees& model, const TableAccess& table);
// Each score s gives the row [1 - p, p], p the sigmoid of s computed without overflow.
ProbabilityRows boosted_predict_proba(std::span<const double> raw_scores);
// Per row the label at the first largest entry by the IEEE total order.
std::vector<double> predict_class_from_proba(const ProbabilityRows& proba,
                                             std::span<const double> labels);

// 1 / (1 + e^-s) for s >= 0, e^s / (1 + e^s) otherwise: the one logistic function of every
// boosted classifier, in training, in prediction and in the optimized runtime alike.
// Written with selects rather than a branch: the sign of a score is data no predictor learns.
// Both forms share e = e^-|s| (NaN scores take the second form, as the comparison fails).
inline double sigmoid(double score) {
    const bool non_negative = score >= 0.0;
    const double e = std::exp(non_negative ? -score : score);
    return (non_negative ? 1.0 : e) / (1.0 + e);
}

// Calls on_threshold(feature, threshold_bin) for every test `bin <= threshold` (or its
// negation) of the model and its members, and on_exact(feature) for every test that needs
// the exact bin (a multiway branch). Order: members in reverse, nodes in list order.
template <class OnThreshold, class OnExact>
void for_each_split_test(const TrainedModel& root, OnThreshold&& on_threshold, OnExact&& on_exact) {
    std::vector<const TrainedModel*> pending{&root};
    while (!pending.empty()) {
        const TrainedModel* model = pending.back();
        pending.pop_back();
        if (const auto* c = std::get_if<DecisionTreeClassifier>(model)) {
            if (const auto* t = std::get_if<ClassifierNodeTree>(&c->tree)) {
                for (const ClassifierNode& node : t->nodes) {
                    if (const auto* b = std::get_if<ClassifierBinary>(&node)) on_threshold(b->feature, b->threshold_bin);
                    else if (const auto* m = std::get_if<ClassifierMultiway>(&node)) on_exact(m->feature);
                }
            } else {
                for (const TreeLevel& level : std::get<ClassifierObliviousTree>(c->tree).levels)
                    on_threshold(level.feature, level.threshold_bin);
            }
        } else if (const auto* r = std::get_if<DecisionTreeRegressor>(model)) {
            if (const auto* t = std::get_if<RegressorNodeTree>(&r->tree)) {
                for (const RegressorNode& node : t->nodes)
                    if (const auto* b = std::get_if<RegressorBinary>(&node)) on_threshold(b->feature, b->threshold_bin);
            } else {
                for (const TreeLevel& level : std::get<RegressorObliviousTree>(r->tree).levels)
                    on_threshold(level.feature, level.threshold_bin);
            }
        } else if (const auto* f = std::get_if<RandomForest>(model)) {
            for (const TrainedModel& member : f->members) pending.push_back(&member);
        } else {
            for (const TrainedModel& member : std::get<GradientBoostedTrees>(*model).members)
                pending.push_back(&member);
        }
    }
}

// One flag per feature of the model's boundaries: whether any test reads it.
std::vector<bool> model_used_features(const TrainedModel& model);

}  // namespace wendlemoor
