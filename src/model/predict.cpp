/*
 * Turns trained models into predicted values, class labels and class probabilities, reading the
 * table only through bins. The two general entry points first try to resolve the model's columns
 * for a walk in chunks of rows; when that fails they fall back to the whole-column functions,
 * which carry each member through all rows before the next. Those functions call each other
 * through the model variant, so an ensemble's members go through the same dispatch as a standalone
 * model. The per-kind ensemble entry points use the whole-column functions directly and pass no
 * stop. Where a stop is passed and raised, the partly filled result is returned as it stands, and
 * the caller has to drop it.
 */
#include "model/predict.hpp"

#include <algorithm>
#include <utility>

#include "model/walk.hpp"
#include "support/panic.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {

using namespace walk;

namespace {

// ---------------------------------------------------------------------------------------------
// Whole-column rules: one row at a time through every tree, members one after another.

const std::vector<double>* class_labels_of(const TrainedModel& model) {
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) return &c->class_labels;
    if (const auto* f = std::get_if<RandomForest>(&model)) {
        // A forest stores no labels itself, so member 0 speaks for all members: column k of the
        // averaged probabilities is read as that member's label k. Members must therefore agree on
        // the order of their labels.
        return f->classification ? class_labels_of(at(f->members, 0)) : nullptr;
    }
    if (const auto* g = std::get_if<GradientBoostedTrees>(&model)) {
        return g->class_labels ? &*g->class_labels : nullptr;
    }
    return nullptr;
}

// The call's stop, asked between an ensemble's members once they have walked this many member
// rows since the last ask, as in the chunked walk: a call of a few hundred rows walks the whole
// column through every member, 0.24 s of a CPU for 255 rows of 4,000 deep trees.
struct MemberStops {
    const StopSignal* stop = nullptr;
    // Carried from member to member, and into nested ensembles through the shared pointer, so
    // small tables still reach the limit: 255 rows per member count as 255, 510, 765 and so on.
    std::size_t rows_since_stop = 0;

    // Whether to end the walk after a member walked `rows` rows.
    bool after_member(std::size_t rows) {
        if (stop == nullptr) return false;
        rows_since_stop += rows;
        if (rows_since_stop < MODEL_MEMBER_ROWS_PER_STOP) return false;
        // The count restarts at each ask, so the signal is read once per stretch of work and not
        // once per member.
        rows_since_stop = 0;
        return stop->requested();
    }
};

// Declared ahead because the ensemble functions below call these two for their members, while
// these two dispatch back to the ensemble functions. The default arguments stand here and cannot
// be repeated at the definitions.
std::vector<double> predict_with(const TrainedModel& model, const BinReader& bins, MemberStops* stops = nullptr);
std::optional<ProbabilityRows> predict_proba_with(const TrainedModel& model, const BinReader& bins,
                                                  MemberStops* stops = nullptr);

bool stop_after_member(MemberStops* stops, std::size_t rows) { return stops != nullptr && stops->after_member(rows); }

ProbabilityRows classifier_proba_whole(const DecisionTreeClassifier& model, const BinReader& bins) {
    ProbabilityRows out;
    out.n_rows = bins.n_rows();
    out.n_classes = model.class_labels.size();
    out.values.resize(out.n_rows * out.n_classes);
    for (std::size_t r = 0; r < out.n_rows; ++r) {
        // The row is as wide as the label list, so the leaf's counts need one entry per label.
        // Counts {3, 1} become {0.75, 0.25}.
        counts_to_proba(*classifier_outcome(model, bins, r).counts, out.row(r));
    }
    return out;
}

std::optional<ProbabilityRows> forest_proba_with(const RandomForest& forest, const BinReader& bins,
                                                 MemberStops* stops = nullptr) {
    if (!forest.classification) {
        return std::nullopt;
    }
    auto sum = predict_proba_with(at(forest.members, 0), bins, stops);
    // One member without probabilities leaves the whole forest without them; the same holds for
    // the later members in the loop.
    if (!sum) return sum;
    for (std::size_t m = 1; m < forest.members.size(); ++m) {
        // Accounts for the member walked just before. Stopping here returns the bare sum, not yet
        // divided by the member count, so it is no usable average.
        if (stop_after_member(stops, bins.n_rows())) return sum;
        auto member = predict_proba_with(forest.members[m], bins, stops);
        if (!member) return member;
        // Adding only over the shape both results share keeps the loop inside both buffers if a
        // member's row or class count differs.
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

// A classification forest takes the label of the largest averaged probability; a regression forest
// takes the mean of its members' values.
std::vector<double> forest_predict_with(const RandomForest& forest, const BinReader& bins,
                                        MemberStops* stops = nullptr) {
    if (forest.classification) {
        auto proba = forest_proba_with(forest, bins, stops);
        if (!proba) panic("classification forest supports probabilities");
        const std::vector<double>* labels = class_labels_of(at(forest.members, 0));
        if (!labels) panic("classification forest stores class labels");
        return predict_class_from_proba(*proba, *labels);
    }
    std::vector<double> sum = predict_with(at(forest.members, 0), bins, stops);
    for (std::size_t m = 1; m < forest.members.size(); ++m) {
        if (stop_after_member(stops, bins.n_rows())) return sum;
        const TrainedModel& member = forest.members[m];
        // The usual member is a single tree, whose values go straight into the sum; other kinds
        // need a temporary column for their result.
        if (const auto* tree = std::get_if<DecisionTreeRegressor>(&member)) {
            for (std::size_t r = 0; r < sum.size(); ++r) sum[r] += regression_value(*tree, bins, r);
        } else {
            std::vector<double> p = predict_with(member, bins, stops);
            const std::size_t n = std::min(p.size(), sum.size());
            for (std::size_t r = 0; r < n; ++r) sum[r] += p[r];
        }
    }
    const double n = static_cast<double>(forest.members.size());
    for (double& v : sum) v /= n;
    return sum;
}

// Each score is the base score plus weight times value over the rounds: base 0.5, weight 0.1 and
// member values 2 and -1 give 0.5 + 0.2 - 0.1 = 0.6. A model without members answers the base
// score for every row.
std::vector<double> boosted_scores_with(const GradientBoostedTrees& model, const BinReader& bins,
                                        MemberStops* stops = nullptr) {
    std::vector<double> scores(bins.n_rows(), model.base_score);
    // Only members that have a weight take part, so neither list is read past its end.
    const std::size_t rounds = std::min(model.members.size(), model.tree_weights.size());
    for (std::size_t i = 0; i < rounds; ++i) {
        if (i > 0 && stop_after_member(stops, bins.n_rows())) return scores;
        const double weight = model.tree_weights[i];
        const TrainedModel& member = model.members[i];
        if (const auto* tree = std::get_if<DecisionTreeRegressor>(&member)) {
            for (std::size_t r = 0; r < scores.size(); ++r) {
                scores[r] += weight * regression_value(*tree, bins, r);
            }
        } else {
            std::vector<double> p = predict_with(member, bins, stops);
            const std::size_t n = std::min(p.size(), scores.size());
            for (std::size_t r = 0; r < n; ++r) scores[r] += weight * p[r];
        }
    }
    return scores;
}

std::vector<double> boosted_predict_with(const GradientBoostedTrees& model, const BinReader& bins,
                                         MemberStops* stops = nullptr) {
    std::vector<double> scores = boosted_scores_with(model, bins, stops);
    if (!model.classification) return scores;
    if (!model.class_labels) panic("classification boosting stores class labels");
    const std::vector<double>& labels = *model.class_labels;
    // The scores are overwritten by labels in place. A score of 0 gives exactly 0.5 and takes the
    // upper label, whereas `predict_class_from_proba` takes the first of two equal entries, so the
    // two rules cannot be swapped. A NaN score fails the comparison and takes the lower label.
    for (double& s : scores) s = sigmoid(s) >= 0.5 ? at(labels, 1) : at(labels, 0);
    return scores;
}

// Single trees never ask the stop here; it is only asked between members of an ensemble.
std::vector<double> predict_with(const TrainedModel& model, const BinReader& bins, MemberStops* stops) {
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
    if (const auto* f = std::get_if<RandomForest>(&model)) return forest_predict_with(*f, bins, stops);
    return boosted_predict_with(std::get<GradientBoostedTrees>(model), bins, stops);
}

std::optional<ProbabilityRows> predict_proba_with(const TrainedModel& model, const BinReader& bins,
                                                  MemberStops* stops) {
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) {
        return classifier_proba_whole(*c, bins);
    }
    if (std::holds_alternative<DecisionTreeRegressor>(model)) {
        return std::nullopt;
    }
    if (const auto* f = std::get_if<RandomForest>(&model)) return forest_proba_with(*f, bins, stops);
    const auto& g = std::get<GradientBoostedTrees>(model);
    if (!g.classification) {
        return std::nullopt;
    }
    // Probabilities come from the raw scores, not from `boosted_predict_with`, which would already
    // have replaced them by labels.
    return boosted_predict_proba(boosted_scores_with(g, bins, stops));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::vector<bool> model_used_features(const TrainedModel& model) {
    std::vector<bool> used(model_bin_boundaries(model).size(), false);
    auto mark = [&](std::uint64_t feature) {
        // A split on a column past the end of the boundary list has no flag and is skipped.
        if (feature < used.size()) used[feature] = true;
    };
    // Threshold and exact-bin tests both count as a use, so the first callback just drops the
    // threshold.
    for_each_split_test(model, [&](std::uint64_t feature, std::uint16_t) { mark(feature); }, mark);
    return used;
}

// Results past this many values are sized in stretches of it (8 MiB), each asking the stop.
constexpr std::size_t RESULT_STRETCH = std::size_t{1} << 20;

bool resize_asking_stop(std::vector<double>& values, std::size_t n, const StopSignal* stop) {
    // Shrinking, or growing by at most one stretch, is done in one go without asking.
    if (stop == nullptr || n <= values.size() + RESULT_STRETCH) {
        values.resize(n);
        return true;
    }
    // Reserving up front keeps the later resizes from moving the data. From empty, 2,500,000
    // entries then grow to 1,048,576, 2,097,152 and 2,500,000, with one ask before each step.
    values.reserve(n);
    while (values.size() < n) {
        if (stop->requested()) return false;
        values.resize(std::min(n, values.size() + RESULT_STRETCH));
    }
    return true;
}

std::vector<double> model_predict(const TrainedModel& model, const TableAccess& table,
                                  const StopSignal* stop) {
    BinReader bins(table);
    ChunkColumns columns;
    // `columns` is filled by this call and is used only when it succeeds.
    if (!chunk_columns(model, bins, columns)) {
        MemberStops stops{stop};
        return predict_with(model, bins, &stops);
    }
    std::vector<double> out;
    if (!resize_asking_stop(out, bins.n_rows(), stop)) return out;
    // Kept outside the loop so that every chunk works with the same scratch, which also carries
    // the stop into the chunk walk.
    ModelChunkScratch scratch;
    scratch.stop = stop;
    for (std::size_t begin = 0; begin < out.size(); begin += MODEL_CHUNK_ROWS) {
        // Rows from `begin` on keep the 0.0 they were sized with, which cannot be told from a real
        // prediction.
        if (stop_requested(stop)) break;
        // The last chunk may be shorter: if chunks were 1,000 rows, 2,500 rows would go as 1,000,
        // 1,000 and 500.
        const std::size_t len = std::min(MODEL_CHUNK_ROWS, out.size() - begin);
        values_chunk(model, columns, &bins, begin, std::span<double>(out).subspan(begin, len), scratch);
    }
    return out;
}

bool model_gives_probabilities(const TrainedModel& model) { return !refuses_proba(model); }

std::size_t model_proba_width(const TrainedModel& model) {
    if (std::holds_alternative<DecisionTreeRegressor>(model)) return 0;
    if (const auto* f = std::get_if<RandomForest>(&model)) {
        // A forest without members has no member to take a class count from, so its width is 0
        // even when it is marked as classification.
        if (!f->classification || f->members.empty()) return 0;
    } else if (const auto* g = std::get_if<GradientBoostedTrees>(&model)) {
        if (!g->classification) return 0;
    }
    return proba_classes(model);
}

std::optional<ProbabilityRows> model_class_probabilities(const TrainedModel& model,
                                                         const TableAccess& table,
                                                         const StopSignal* stop) {
    // A regression tree is answered before any column of the table is looked at.
    if (std::holds_alternative<DecisionTreeRegressor>(model)) return std::nullopt;
    BinReader bins(table);
    ChunkColumns columns;
    // The refusal is tested first, so a regression ensemble skips the column lookup;
    // `predict_proba_with` then answers nullopt from its classification flag.
    if (refuses_proba(model) || !chunk_columns(model, bins, columns)) {
        MemberStops stops{stop};
        return predict_proba_with(model, bins, &stops);
    }
    ProbabilityRows out;
    out.n_rows = bins.n_rows();
    out.n_classes = proba_classes(model);
    // `n_rows` already holds the full count here, so `row()` must not be used on a result whose
    // sizing was stopped.
    if (!resize_asking_stop(out.values, out.n_rows * out.n_classes, stop)) return out;
    ModelChunkScratch scratch;
    scratch.stop = stop;
    for (std::size_t begin = 0; begin < out.n_rows; begin += MODEL_CHUNK_ROWS) {
        if (stop_requested(stop)) break;
        const std::size_t len = std::min(MODEL_CHUNK_ROWS, out.n_rows - begin);
        // The output is row-major, so a chunk starts `begin` times the class count into the
        // values: row 1,000 with 3 classes starts at entry 3,000.
        proba_chunk(model, columns, &bins, begin, len, out.values.data() + begin * out.n_classes, scratch);
    }
    return out;
}

double classifier_tree_value(const DecisionTreeClassifier& tree, const TableAccess& table,
                             std::size_t row) {
    if (row >= table.n_rows()) index_out_of_bounds(table.n_rows(), row, {"row", "rows of the table"});
    return classifier_value(tree, BinReader(table, false), row);
}

std::vector<double> classifier_tree_proba(const DecisionTreeClassifier& tree,
                                          const TableAccess& table, std::size_t row) {
    if (row >= table.n_rows()) index_out_of_bounds(table.n_rows(), row, {"row", "rows of the table"});
    // The reader and the outcome are temporaries that end with this statement, so the counts have
    // to live in storage that outlasts both.
    const std::vector<std::uint64_t>& counts = *classifier_outcome(tree, BinReader(table, false), row).counts;
    std::vector<double> out(counts.size());
    counts_to_proba(counts, out);
    return out;
}

double regression_tree_predict_row(const DecisionTreeRegressor& tree, const TableAccess& table,
                                   std::size_t row) {
    if (row >= table.n_rows()) index_out_of_bounds(table.n_rows(), row, {"row", "rows of the table"});
    return regression_value(tree, BinReader(table, false), row);
}

std::vector<double> forest_predict(const RandomForest& forest, const TableAccess& table) {
    return forest_predict_with(forest, BinReader(table));
}

std::optional<ProbabilityRows> forest_class_probabilities(const RandomForest& forest,
                                                          const TableAccess& table) {
    if (!forest.classification) return std::nullopt;
    return forest_proba_with(forest, BinReader(table));
}

// For a classifier these are the scores before the sigmoid; for a regression model they are
// already the predictions.
std::vector<double> boosted_raw_scores(const GradientBoostedTrees& model, const TableAccess& table) {
    return boosted_scores_with(model, BinReader(table));
}

std::vector<double> boosted_predict(const GradientBoostedTrees& model, const TableAccess& table) {
    return boosted_predict_with(model, BinReader(table));
}

ProbabilityRows boosted_predict_proba(std::span<const double> raw_scores) {
    ProbabilityRows out;
    out.n_rows = raw_scores.size();
    out.n_classes = 2;
    out.values.resize(out.n_rows * 2);
    for (std::size_t i = 0; i < raw_scores.size(); ++i) {
        const double p = sigmoid(raw_scores[i]);
        // Column 0 belongs to the lower label and column 1 to the upper one, the order of the
        // model's two labels. A score of 0 gives [0.5, 0.5], and a score of about 1.0986 (ln 3)
        // gives [0.25, 0.75].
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
        // Ties go to the earlier class: [0.4, 0.4, 0.2] picks index 0, hence the first label.
        const std::size_t best = argmax_total_order(row);
        // The probability rows and the labels arrive separately, so the winning index is checked
        // before it is used on the labels.
        if (best >= labels.size()) index_out_of_bounds(labels.size(), best, {"class", "class labels"});
        out[i] = labels[best];
    }
    return out;
}

}  // namespace wendlemoor
