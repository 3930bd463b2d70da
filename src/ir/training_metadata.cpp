/*
 * Turns a trained model into a TrainingMetadata record. model_training_metadata looks at which
 * kind the variant holds and hands over to that kind's builder; the forest and boosted builders
 * call back into it for member 0, so tree-level options come from a member's own record. A forest
 * keeps that record and overwrites the forest-level fields, while boosting starts from a blank
 * record and takes three limits from it. Stored codes are range-checked before they become names,
 * and an optional field no builder sets stays absent.
 */
#include "ir/training_metadata.hpp"

#include <string>

#include "support/panic.hpp"
#include "model/enums.hpp"

namespace wendlemoor {

namespace {

// The option texts are the stored names; an index past the table is a broken model.
void check_code(unsigned index, unsigned len, ListOf codes) {
    // Codes count from 0, so an index equal to len is already outside: with len 5, code 4 passes
    // and code 5 panics.
    if (index >= len) panic_beyond(codes, index, len);
}

}  // namespace

// option_text views string literals, so data() is terminated.
const char* tree_type_name(TreeType tree_type) {
    // The check has to come first: option_text answers "cart" for a code it does not know, so a
    // broken code would otherwise be recorded as a valid tree type.
    check_code(static_cast<unsigned>(tree_type), 5, {"tree type code", "tree types"});
    return option_text(tree_type).data();
}

const char* regression_tree_kind_name(RegressionTreeKind kind) {
    // The limit of 3 applies to the kind's own code, before tree_type_of maps it to the TreeType
    // whose text is returned.
    check_code(static_cast<unsigned>(kind), 3, {"regression tree kind code", "regression tree kinds"});
    return option_text(tree_type_of(kind)).data();
}

const char* criterion_name(Criterion criterion) {
    // Six codes, 0 to 5, the same range that criterion_from_code accepts. Without the check an
    // unknown code would be named "auto".
    check_code(static_cast<unsigned>(criterion), 6, {"criterion code", "criteria"});
    return option_text(criterion).data();
}

TrainingMetadata classifier_tree_training_metadata(const DecisionTreeClassifier& tree) {
    TrainingMetadata m;
    m.algorithm = "dt";
    m.task = "classification";
    m.tree_type = tree_type_name(tree.tree_type);
    m.criterion = criterion_name(tree.criterion);
    m.canaries = tree.canaries;
    // A single tree has no out-of-bag score, so this is fixed; n_trees, seed and the boosting
    // options stay absent.
    m.compute_oob = false;
    m.max_depth = tree.max_depth;
    m.min_samples_split = tree.min_samples_split;
    m.min_samples_leaf = tree.min_samples_leaf;
    m.max_features = tree.max_features;
    m.class_labels = tree.class_labels;
    return m;
}

TrainingMetadata regression_tree_training_metadata(const DecisionTreeRegressor& tree) {
    TrainingMetadata m;
    m.algorithm = "dt";
    m.task = "regression";
    // Regression trees have their own kind enum, hence the separate name function. Their limits
    // sit in tree.options, and class_labels stays absent.
    m.tree_type = regression_tree_kind_name(tree.tree_type);
    m.criterion = criterion_name(tree.criterion);
    m.canaries = tree.canaries;
    m.compute_oob = false;
    m.max_depth = tree.options.max_depth;
    m.min_samples_split = tree.options.min_samples_split;
    m.min_samples_leaf = tree.options.min_samples_leaf;
    m.max_features = tree.options.max_features;
    return m;
}

TrainingMetadata forest_training_metadata(const RandomForest& forest) {
    // Must precede members[0], since indexing an empty vector is undefined behaviour.
    if (forest.members.empty()) panic_beyond({"member", "members of the forest"}, 0, 0);
    // What is not overwritten below is taken from member 0: task, tree type, criterion, canaries,
    // depth and sample limits, and class labels.
    TrainingMetadata m = model_training_metadata(forest.members[0]);
    m.algorithm = "rf";
    m.n_trees = forest.members.size();
    m.max_features = forest.max_features;
    m.seed = forest.seed;
    m.compute_oob = forest.compute_oob;
    m.oob_score = forest.oob_score;
    // Members are TrainedModel values, so member 0 could be a boosted model whose record fills
    // these four; clearing them keeps boosting options out of a forest's record.
    m.learning_rate.reset();
    m.bootstrap.reset();
    m.top_gradient_fraction.reset();
    m.other_gradient_fraction.reset();
    return m;
}

TrainingMetadata boosted_training_metadata(const GradientBoostedTrees& model) {
    TrainingMetadata m;
    m.algorithm = "gbm";
    m.task = model.classification ? "classification" : "regression";
    // Names are assigned case by case instead of through tree_type_name, so id3 and c45, valid
    // elsewhere, end in the default branch along with unknown codes.
    switch (model.tree_type) {
        case TreeType::Cart: m.tree_type = "cart"; break;
        case TreeType::Randomized: m.tree_type = "randomized"; break;
        case TreeType::Oblivious: m.tree_type = "oblivious"; break;
        default: unreachable("boosting only supports cart/randomized/oblivious");
    }
    m.criterion = "second_order";
    m.canaries = model.canaries;
    m.compute_oob = false;
    // Unlike a forest, a boosted model without members is accepted: the three limits stay absent
    // and n_trees becomes 0. Only these limits are taken from member 0, so its own task and
    // criterion do not reach the record.
    if (!model.members.empty()) {
        TrainingMetadata first = model_training_metadata(model.members[0]);
        m.max_depth = first.max_depth;
        m.min_samples_split = first.min_samples_split;
        m.min_samples_leaf = first.min_samples_leaf;
    }
    m.n_trees = model.members.size();
    m.max_features = model.max_features;
    m.seed = model.seed;
    m.class_labels = model.class_labels;
    m.learning_rate = model.learning_rate;
    m.bootstrap = model.bootstrap;
    m.top_gradient_fraction = model.top_gradient_fraction;
    m.other_gradient_fraction = model.other_gradient_fraction;
    return m;
}

TrainingMetadata model_training_metadata(const TrainedModel& model) {
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) {
        return classifier_tree_training_metadata(*c);
    }
    if (const auto* r = std::get_if<DecisionTreeRegressor>(&model)) {
        return regression_tree_training_metadata(*r);
    }
    if (const auto* f = std::get_if<RandomForest>(&model)) return forest_training_metadata(*f);
    // std::get throws std::bad_variant_access for any other alternative, so a new model kind needs
    // its own branch above this line.
    return boosted_training_metadata(std::get<GradientBoostedTrees>(model));
}

}  // namespace wendlemoor
