#include "infer/predict.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <string>
#include <utility>

#include "support/panic.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {

namespace {

[[noreturn]] void index_out_of_bounds(std::size_t len, std::size_t index) {
    panic("index out of bounds: the len is " + std::to_string(len) + " but the index is " +
          std::to_string(index));
}

template <class T>
const T& at(const std::vector<T>& list, std::uint64_t index) {
    if (index >= list.size()) index_out_of_bounds(list.size(), index);
    return list[index];
}

// Reads bins through each column's direct storage when the table offers it, else through
// the virtual accessor. Built once per prediction call, shared by every member of an
// ensemble, so the per-cell cost is a branch and a load.
class BinReader {
public:
    // `with_views` false reads every cell through the accessor (one-row walks, where asking
    // every column for its view would cost more than the walk).
    explicit BinReader(const TableAccess& table, bool with_views = true)
        : table_(table), n_rows_(table.n_rows()) {
        if (!with_views) return;
        const std::size_t n = table.n_columns();
        views_.resize(n);
        for (std::size_t c = 0; c < n; ++c) {
            BinnedColumnView v = table.binned_column_view(c);
            if (v.available() && v.n_rows >= n_rows_) views_[c] = v;
        }
    }

    std::size_t n_rows() const { return n_rows_; }

    std::uint16_t operator()(std::uint64_t column, std::size_t row) const {
        if (views_.empty()) return table_.binned_value(column, row);
        if (column >= views_.size()) index_out_of_bounds(views_.size(), column);
        const BinnedColumnView& v = views_[column];
        if (v.storage == BinStorage::None) return table_.binned_value(column, row);
        return v.at(row);
    }

private:
    const TableAccess& table_;
    std::size_t n_rows_;
    std::vector<BinnedColumnView> views_;
};

// Index of the node where the walk ends: a leaf, or a multiway node whose branches hold no
// entry for the row's bin. A node list with a cycle (only an imported model could have
// one) would never reach a leaf; the step count bounds the walk.
template <class Node>
std::size_t walk_nodes(const std::vector<Node>& nodes, std::uint64_t root, const BinReader& bins,
                       std::size_t row) {
    std::uint64_t index = root;
    for (std::size_t steps = 0;; ++steps) {
        if (steps > nodes.size()) panic("tree walk does not end: the node list has a cycle");
        const Node& node = at(nodes, index);
        if constexpr (std::is_same_v<Node, ClassifierNode>) {
            if (const auto* b = std::get_if<ClassifierBinary>(&node)) {
                index = bins(b->feature, row) <= b->threshold_bin ? b->left : b->right;
            } else if (const auto* m = std::get_if<ClassifierMultiway>(&node)) {
                const std::uint16_t bin = bins(m->feature, row);
                const MultiwayBranch* taken = nullptr;
                for (const MultiwayBranch& branch : m->branches) {
                    if (branch.bin == bin) {
                        taken = &branch;
                        break;
                    }
                }
                if (!taken) return index;
                index = taken->child;
            } else {
                return index;
            }
        } else {
            if (const auto* b = std::get_if<RegressorBinary>(&node)) {
                index = bins(b->feature, row) <= b->threshold_bin ? b->left : b->right;
            } else {
                return index;
            }
        }
    }
}

// Leaf index of an oblivious tree: one bit per level, level 0 most significant.
std::uint64_t walk_levels(const std::vector<TreeLevel>& levels, const BinReader& bins,
                          std::size_t row) {
    std::uint64_t index = 0;
    for (const TreeLevel& level : levels) {
        index = index * 2 + (bins(level.feature, row) > level.threshold_bin ? 1 : 0);
    }
    return index;
}

// The class index and counts at the end of a classification walk.
struct ClassifierOutcome {
    std::uint64_t class_index;
    const std::vector<std::uint64_t>* counts;
};

ClassifierOutcome classifier_outcome(const DecisionTreeClassifier& model, const BinReader& bins,
                                     std::size_t row) {
    if (const auto* t = std::get_if<ClassifierNodeTree>(&model.tree)) {
        const ClassifierNode& node = t->nodes[walk_nodes(t->nodes, t->root, bins, row)];
        if (const auto* leaf = std::get_if<ClassifierLeaf>(&node)) {
            return {leaf->class_index, &leaf->class_counts};
        }
        const auto& m = std::get<ClassifierMultiway>(node);
        return {m.unmatched_class_index, &m.class_counts};
    }
    const auto& t = std::get<ClassifierObliviousTree>(model.tree);
    const std::uint64_t leaf = walk_levels(t.levels, bins, row);
    return {at(t.leaf_class_indices, leaf), &at(t.leaf_class_counts, leaf)};
}

double classifier_value(const DecisionTreeClassifier& model, const BinReader& bins,
                        std::size_t row) {
    return at(model.class_labels, classifier_outcome(model, bins, row).class_index);
}

// Counts divided by their total into `out` (out.size() entries; counts beyond are left out,
// missing ones are 0).
void counts_to_proba(const std::vector<std::uint64_t>& counts, std::span<double> out) {
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total += c;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (total == 0 || k >= counts.size()) {
            out[k] = 0.0;
        } else {
            out[k] = static_cast<double>(counts[k]) / static_cast<double>(total);
        }
    }
}

double regression_value(const DecisionTreeRegressor& model, const BinReader& bins,
                        std::size_t row) {
    if (const auto* t = std::get_if<RegressorNodeTree>(&model.tree)) {
        return std::get<RegressorLeaf>(t->nodes[walk_nodes(t->nodes, t->root, bins, row)]).value;
    }
    const auto& t = std::get<RegressorObliviousTree>(model.tree);
    return at(t.leaf_values, walk_levels(t.levels, bins, row));
}

// The labels a classification model predicts, without copying them; none for regression.
const std::vector<double>* class_labels_of(const TrainedModel& model) {
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) return &c->class_labels;
    if (const auto* f = std::get_if<RandomForest>(&model)) {
        return f->classification ? class_labels_of(at(f->members, 0)) : nullptr;
    }
    if (const auto* g = std::get_if<GradientBoostedTrees>(&model)) {
        return g->class_labels ? &*g->class_labels : nullptr;
    }
    return nullptr;
}

std::vector<double> predict_with(const TrainedModel& model, const BinReader& bins);
std::expected<ProbabilityRows, InferenceError> predict_proba_with(const TrainedModel& model,
                                                                  const BinReader& bins);

ProbabilityRows classifier_proba_rows(const DecisionTreeClassifier& model, const BinReader& bins) {
    ProbabilityRows out;
    out.n_rows = bins.n_rows();
    out.n_classes = model.class_labels.size();
    out.values.resize(out.n_rows * out.n_classes);
    for (std::size_t r = 0; r < out.n_rows; ++r) {
        counts_to_proba(*classifier_outcome(model, bins, r).counts, out.row(r));
    }
    return out;
}

std::expected<ProbabilityRows, InferenceError> forest_proba_with(const RandomForest& forest,
                                                                 const BinReader& bins) {
    if (!forest.classification) {
        return std::unexpected(
            InferenceError{InferenceError::ProbabilityPredictionRequiresClassification{}});
    }
    auto sum = predict_proba_with(at(forest.members, 0), bins);
    if (!sum) return sum;
    for (std::size_t m = 1; m < forest.members.size(); ++m) {
        auto member = predict_proba_with(forest.members[m], bins);
        if (!member) return member;
        const std::size_t rows = std::min(sum->n_rows, member->n_rows);
        const std::size_t classes = std::min(sum->n_classes, member->n_classes);
        for (std::size_t i = 0; i < rows; ++i) {
            std::span<double> acc = sum->row(i);
            std::span<const double> add = std::as_const(*member).row(i);
            for (std::size_t k = 0; k < classes; ++k) acc[k] += add[k];
        }
    }
    const double n = static_cast<double>(forest.members.size());
    for (double& v : sum->values) v /= n;
    return sum;
}

std::vector<double> forest_predict_with(const RandomForest& forest, const BinReader& bins) {
    if (forest.classification) {
        auto proba = forest_proba_with(forest, bins);
        if (!proba) panic("classification forest supports probabilities");
        const std::vector<double>* labels = class_labels_of(at(forest.members, 0));
        if (!labels) panic("classification forest stores class labels");
        return predict_class_from_proba(*proba, *labels);
    }
    std::vector<double> sum = predict_with(at(forest.members, 0), bins);
    for (std::size_t m = 1; m < forest.members.size(); ++m) {
        const TrainedModel& member = forest.members[m];
        if (const auto* tree = std::get_if<DecisionTreeRegressor>(&member)) {
            for (std::size_t r = 0; r < sum.size(); ++r) sum[r] += regression_value(*tree, bins, r);
        } else {
            std::vector<double> p = predict_with(member, bins);
            const std::size_t n = std::min(p.size(), sum.size());
            for (std::size_t r = 0; r < n; ++r) sum[r] += p[r];
        }
    }
    const double n = static_cast<double>(forest.members.size());
    for (double& v : sum) v /= n;
    return sum;
}

std::vector<double> boosted_scores_with(const GradientBoostedTrees& model, const BinReader& bins) {
    std::vector<double> scores(bins.n_rows(), model.base_score);
    const std::size_t rounds = std::min(model.members.size(), model.tree_weights.size());
    for (std::size_t i = 0; i < rounds; ++i) {
        const double weight = model.tree_weights[i];
        const TrainedModel& member = model.members[i];
        if (const auto* tree = std::get_if<DecisionTreeRegressor>(&member)) {
            for (std::size_t r = 0; r < scores.size(); ++r) {
                scores[r] += weight * regression_value(*tree, bins, r);
            }
        } else {
            std::vector<double> p = predict_with(member, bins);
            const std::size_t n = std::min(p.size(), scores.size());
            for (std::size_t r = 0; r < n; ++r) scores[r] += weight * p[r];
        }
    }
    return scores;
}

std::vector<double> boosted_predict_with(const GradientBoostedTrees& model, const BinReader& bins) {
    std::vector<double> scores = boosted_scores_with(model, bins);
    if (!model.classification) return scores;
    if (!model.class_labels) panic("classification boosting stores class labels");
    const std::vector<double>& labels = *model.class_labels;
    for (double& s : scores) s = sigmoid(s) >= 0.5 ? at(labels, 1) : at(labels, 0);
    return scores;
}

std::vector<double> predict_with(const TrainedModel& model, const BinReader& bins) {
    const std::size_t n = bins.n_rows();
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) {
        std::vector<double> out(n);
        for (std::size_t r = 0; r < n; ++r) out[r] = classifier_value(*c, bins, r);
        return out;
    }
    if (const auto* t = std::get_if<DecisionTreeRegressor>(&model)) {
        std::vector<double> out(n);
        for (std::size_t r = 0; r < n; ++r) out[r] = regression_value(*t, bins, r);
        return out;
    }
    if (const auto* f = std::get_if<RandomForest>(&model)) return forest_predict_with(*f, bins);
    return boosted_predict_with(std::get<GradientBoostedTrees>(model), bins);
}

std::expected<ProbabilityRows, InferenceError> predict_proba_with(const TrainedModel& model,
                                                                  const BinReader& bins) {
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) {
        return classifier_proba_rows(*c, bins);
    }
    if (std::holds_alternative<DecisionTreeRegressor>(model)) {
        return std::unexpected(
            InferenceError{InferenceError::ProbabilityPredictionRequiresClassification{}});
    }
    if (const auto* f = std::get_if<RandomForest>(&model)) return forest_proba_with(*f, bins);
    const auto& g = std::get<GradientBoostedTrees>(model);
    if (!g.classification) {
        return std::unexpected(
            InferenceError{InferenceError::ProbabilityPredictionRequiresClassification{}});
    }
    return boosted_predict_proba(boosted_scores_with(g, bins));
}

template <class Prepared>
std::expected<std::vector<double>, InferenceError> predict_prepared(const TrainedModel& model,
                                                                    Prepared&& table) {
    if (!table) return std::unexpected(std::move(table.error()));
    return model_predict(model, *table);
}

template <class Prepared>
std::expected<ProbabilityRows, InferenceError> predict_proba_prepared(const TrainedModel& model,
                                                                      Prepared&& table) {
    if (!table) return std::unexpected(std::move(table.error()));
    return model_predict_proba(model, *table);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<double> model_predict(const TrainedModel& model, const TableAccess& table) {
    BinReader bins(table);
    return predict_with(model, bins);
}

std::expected<ProbabilityRows, InferenceError> model_predict_proba(const TrainedModel& model,
                                                                   const TableAccess& table) {
    // A regression model is refused before any column of the table is looked at.
    if (std::holds_alternative<DecisionTreeRegressor>(model)) {
        return std::unexpected(
            InferenceError{InferenceError::ProbabilityPredictionRequiresClassification{}});
    }
    BinReader bins(table);
    return predict_proba_with(model, bins);
}

std::expected<std::vector<double>, InferenceError> model_predict_rows(const TrainedModel& model,
                                                                      const InferenceRows& rows) {
    return predict_prepared(model, prepare_row_input(rows, model_bin_boundaries(model)));
}

std::expected<std::vector<double>, InferenceError> model_predict_named(const TrainedModel& model,
                                                                       NamedColumns columns) {
    return predict_prepared(model,
                            prepare_named_input(std::move(columns), model_bin_boundaries(model)));
}

std::expected<std::vector<double>, InferenceError> model_predict_sparse(
    const TrainedModel& model, std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists) {
    return predict_prepared(
        model, prepare_sparse_input(n_rows, n_features, row_lists, model_bin_boundaries(model)));
}

std::expected<std::vector<double>, InferenceError> model_predict_table(const TrainedModel& model,
                                                                       const TableAccess& table) {
    return predict_prepared(model, prepare_table_input(table, model_bin_boundaries(model)));
}

std::expected<ProbabilityRows, InferenceError> model_predict_proba_rows(const TrainedModel& model,
                                                                        const InferenceRows& rows) {
    return predict_proba_prepared(model, prepare_row_input(rows, model_bin_boundaries(model)));
}

std::expected<ProbabilityRows, InferenceError> model_predict_proba_named(const TrainedModel& model,
                                                                         NamedColumns columns) {
    return predict_proba_prepared(
        model, prepare_named_input(std::move(columns), model_bin_boundaries(model)));
}

std::expected<ProbabilityRows, InferenceError> model_predict_proba_sparse(
    const TrainedModel& model, std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists) {
    return predict_proba_prepared(
        model, prepare_sparse_input(n_rows, n_features, row_lists, model_bin_boundaries(model)));
}

std::expected<ProbabilityRows, InferenceError> model_predict_proba_table(
    const TrainedModel& model, const TableAccess& table) {
    return predict_proba_prepared(model, prepare_table_input(table, model_bin_boundaries(model)));
}

double classifier_tree_value(const DecisionTreeClassifier& tree, const TableAccess& table,
                             std::size_t row) {
    if (row >= table.n_rows()) index_out_of_bounds(table.n_rows(), row);
    return classifier_value(tree, BinReader(table, false), row);
}

std::vector<double> classifier_tree_proba(const DecisionTreeClassifier& tree,
                                          const TableAccess& table, std::size_t row) {
    if (row >= table.n_rows()) index_out_of_bounds(table.n_rows(), row);
    const std::vector<std::uint64_t>& counts = *classifier_outcome(tree, BinReader(table, false), row).counts;
    std::vector<double> out(counts.size());
    counts_to_proba(counts, out);
    return out;
}

double regression_tree_predict_row(const DecisionTreeRegressor& tree, const TableAccess& table,
                                   std::size_t row) {
    if (row >= table.n_rows()) index_out_of_bounds(table.n_rows(), row);
    return regression_value(tree, BinReader(table, false), row);
}

std::vector<double> forest_predict(const RandomForest& forest, const TableAccess& table) {
    return forest_predict_with(forest, BinReader(table));
}

std::expected<ProbabilityRows, InferenceError> forest_predict_proba(const RandomForest& forest,
                                                                    const TableAccess& table) {
    if (!forest.classification) {
        return std::unexpected(
            InferenceError{InferenceError::ProbabilityPredictionRequiresClassification{}});
    }
    return forest_proba_with(forest, BinReader(table));
}

std::vector<double> boosted_raw_scores(const GradientBoostedTrees& model, const TableAccess& table) {
    return boosted_scores_with(model, BinReader(table));
}

std::vector<double> boosted_predict(const GradientBoostedTrees& model, const TableAccess& table) {
    return boosted_predict_with(model, BinReader(table));
}

double sigmoid(double score) {
    if (score >= 0.0) return 1.0 / (1.0 + std::exp(-score));
    const double e = std::exp(score);
    return e / (1.0 + e);
}

ProbabilityRows boosted_predict_proba(std::span<const double> raw_scores) {
    ProbabilityRows out;
    out.n_rows = raw_scores.size();
    out.n_classes = 2;
    out.values.resize(out.n_rows * 2);
    for (std::size_t i = 0; i < raw_scores.size(); ++i) {
        const double p = sigmoid(raw_scores[i]);
        out.values[2 * i] = 1.0 - p;
        out.values[2 * i + 1] = p;
    }
    return out;
}

std::vector<double> predict_class_from_proba(const ProbabilityRows& proba,
                                             std::span<const double> labels) {
    std::vector<double> out(proba.n_rows);
    for (std::size_t i = 0; i < proba.n_rows; ++i) {
        std::span<const double> row = proba.row(i);
        if (row.empty()) panic("classification probability row is non-empty");
        std::size_t best = 0;
        for (std::size_t k = 1; k < row.size(); ++k) {
            if (total_less(row[best], row[k])) best = k;
        }
        if (best >= labels.size()) index_out_of_bounds(labels.size(), best);
        out[i] = labels[best];
    }
    return out;
}

}  // namespace wendlemoor
