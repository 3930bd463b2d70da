/*
 * Turns a trained tree model, single or ensemble, into an in-memory package description and then
 * into JSON text. The text functions at the end call build_model_package_ir, which converts the
 * trees first, because the representation name, the aggregation weights and the capability list
 * depend on them or on the model kind. Node trees become flat node lists with depths worked out by
 * a walk from the root, while oblivious trees become a list of levels plus an indexed list of
 * leaves. Bin boundaries are the shared input that decides whether a feature is described as
 * boolean or numeric. The stop signal is passed down through tree building, so a raised stop
 * leaves a shortened package, and document_text checks for that before writing.
 */
#include "ir/build.hpp"

#include <charconv>
#include <string>
#include <utility>

#include "ir/json_writer.hpp"
#include "ir/training_metadata.hpp"
#include "support/panic.hpp"

namespace wendlemoor {

namespace {

constexpr const char* ENSEMBLE_MEMBER_PANIC = "ensemble IR expands into member trees";

// Names a feature by its position, so index 7 gives "f7". The buffer holds the letter and up to 20
// digits, the length of the largest 64-bit value, so to_chars has room for every index. No
// terminating zero is needed because the string is built from the range that ends at result.ptr.
std::string feature_name(std::uint64_t index) {
    char buffer[21] = {'f'};
    const auto result = std::to_chars(buffer + 1, buffer + sizeof buffer, index);
    return std::string(buffer, result.ptr);
}

// An oblivious tree's per-leaf lists.
constexpr ListOf LEAF_SAMPLE_COUNTS{"leaf", "leaves with sample counts"};
constexpr ListOf LEAF_CLASS_COUNTS{"leaf", "leaves with class counts"};
constexpr ListOf LEAF_VARIANCES{"leaf", "leaves with variances"};

// Reads an element that the model's data refers to by number, and panics with the wording in
// `what` when the number is past the end. The result refers into `list`, so it must not outlive
// that list.
template <class T>
const T& checked_at(const std::vector<T>& list, std::uint64_t index, ListOf what) {
    if (index >= list.size()) panic_beyond(what, index, list.size());
    return list[index];
}

// A feature is boolean when it has an entry in the boundaries and that entry is empty. An index
// past the end is not boolean, so it falls through to the numeric form, where
// threshold_upper_bound then finds no bound for it.
bool is_binary_feature(std::uint64_t feature_index, const BinBoundaries& boundaries) {
    return feature_index < boundaries.size() && !boundaries[feature_index].has_value();
}

// Translates a bin number back to the real-valued bound of that bin. The search compares the
// stored bin numbers rather than using the bin as a position, so gaps in the numbering do no harm.
// With bounds 1.5 for bin 0 and 3.0 for bin 2, threshold 2 gives 3.0 and threshold 1 gives
// nothing. Nothing is also the result for a boolean or unknown feature.
std::optional<double> threshold_upper_bound(std::uint64_t feature_index, std::uint16_t threshold_bin,
                                            const BinBoundaries& boundaries) {
    if (feature_index >= boundaries.size() || !boundaries[feature_index]) return std::nullopt;
    for (const NumericBinBoundary& boundary : *boundaries[feature_index]) {
        if (boundary.bin == threshold_bin) return boundary.upper_bound;
    }
    return std::nullopt;
}

// Pairs a class index with its label, and panics if the index has no label, so a leaf never
// carries an index that the label list cannot resolve.
ClassIndexLeaf class_leaf(std::uint64_t class_index, const std::vector<double>& labels) {
    return ClassIndexLeaf{class_index, checked_at(labels, class_index, {"class", "class labels"})};
}

// The distance of every node from the root; nodes the walk does not reach keep 0. Each node
// is entered once, and positions outside the list are passed over, so an imported tree with
// stray or cyclic child references cannot make the walk read outside the list or run on.
template <class Node>
std::vector<std::uint64_t> node_depths(const std::vector<Node>& nodes, std::uint64_t root) {
    std::vector<std::uint64_t> depths(nodes.size(), 0);
    if (root >= nodes.size()) return depths;
    std::vector<bool> entered(nodes.size(), false);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stack{{root, 0}};
    // Nodes are marked when they are pushed, not when they are popped. A node named by two parents
    // is therefore stacked once, and its depth is one more than that of the parent visited first.
    entered[root] = true;
    while (!stack.empty()) {
        // The pair is copied out before the pop, since pop_back destroys the element and the
        // emplace_back below may move the stack's storage.
        const auto [position, depth] = stack.back();
        stack.pop_back();
        // For a root 0 with children 1 and 2, where 2 has child 3, the depths become 0, 1, 1 and
        // 2.
        depths[position] = depth;
        for_each_child(nodes[position], [&](std::uint64_t child) {
            if (child < nodes.size() && !entered[child]) {
                entered[child] = true;
                stack.emplace_back(child, depth + 1);
            }
        });
    }
    return depths;
}

// Maps the three kinds of classifier node to their IR form. Child references are passed on
// unchanged, so they stay meaningful only while node ids equal positions in the source list. The
// statistics are given in the order sample count, impurity, gain, class counts, variance; a leaf
// has no split and so leaves impurity and gain empty, and variance stays empty for classifiers.
NodeTreeNode classifier_node_to_ir(const ClassifierNode& node, std::uint64_t node_id, std::uint64_t depth,
                                   const DecisionTreeClassifier& tree) {
    if (const auto* leaf = std::get_if<ClassifierLeaf>(&node)) {
        return LeafNode{node_id, depth, class_leaf(leaf->class_index, tree.class_labels),
                        NodeStats{leaf->sample_count, std::nullopt, std::nullopt, leaf->class_counts,
                                  std::nullopt}};
    }
    if (const auto* binary = std::get_if<ClassifierBinary>(&node)) {
        return BinaryBranchNode{node_id, depth,
                                binary_split_to_ir(binary->feature, binary->threshold_bin, tree.bin_boundaries),
                                BinaryChildren{binary->left, binary->right},
                                NodeStats{binary->sample_count, binary->impurity, binary->gain,
                                          binary->class_counts, std::nullopt}};
    }
    const auto& multiway = std::get<ClassifierMultiway>(node);
    // The unmatched class becomes a leaf of its own inside the branch node, so a value that fits
    // none of the branches still has a prediction. Its class index goes through the same label
    // check as ordinary leaves.
    return MultiwayBranchNode{
        node_id,
        depth,
        MultiwaySplit{"binned_value_multiway", multiway.feature, feature_name(multiway.feature), "uint16"},
        multiway.branches,
        class_leaf(multiway.unmatched_class_index, tree.class_labels),
        NodeStats{multiway.sample_count, multiway.impurity, multiway.gain, multiway.class_counts, std::nullopt}};
}

// The regression counterpart of classifier_node_to_ir: the variance slot is filled and the class
// counts stay empty. Only leaves and binary splits exist here, so whatever is not a leaf is read
// as binary.
NodeTreeNode regression_node_to_ir(const RegressorNode& node, std::uint64_t node_id, std::uint64_t depth,
                                   const DecisionTreeRegressor& tree) {
    if (const auto* leaf = std::get_if<RegressorLeaf>(&node)) {
        return LeafNode{node_id, depth, RegressionValueLeaf{leaf->value},
                        NodeStats{leaf->sample_count, std::nullopt, std::nullopt, std::nullopt, leaf->variance}};
    }
    const auto& binary = std::get<RegressorBinary>(node);
    return BinaryBranchNode{node_id, depth,
                            binary_split_to_ir(binary.feature, binary.threshold_bin, tree.bin_boundaries),
                            BinaryChildren{binary.left, binary.right},
                            NodeStats{binary.sample_count, binary.impurity, binary.gain, std::nullopt,
                                      binary.variance}};
}

// Once `stop` is raised (asked every StopStride::STEPS nodes) the nodes left are not built.
template <class Node, class Tree, class ToIr>
TreeDefinition node_tree_to_ir(const std::vector<Node>& nodes, std::uint64_t root, const Tree& tree, ToIr to_ir,
                               const StopSignal* stop) {
    const std::vector<std::uint64_t> depths = node_depths(nodes, root);
    NodeTreeDefinition out{0, 1.0, root, {}};
    out.nodes.reserve(nodes.size());
    StopStride stride;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // The stride is asked first, so the signal itself is looked at only when a check is due. A
        // break leaves a shorter node list whose remaining child references may point past its
        // end, so a stopped result must not be used as a whole tree.
        if (stride.due() && stop_requested(stop)) break;
        // The position serves as the node id. The order must therefore be kept and no node
        // skipped, not even one the walk never reached, or the child references and the root would
        // name the wrong nodes.
        out.nodes.push_back(to_ir(nodes[i], i, depths[i], tree));
    }
    return out;
}

// Levels keep their order and are numbered from 0 at the top. The numbering matters because the
// leaf index formula uses the level as a shift amount.
std::vector<ObliviousLevel> oblivious_levels_to_ir(const std::vector<TreeLevel>& levels,
                                                   const BinBoundaries& boundaries) {
    std::vector<ObliviousLevel> out;
    out.reserve(levels.size());
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const TreeLevel& level = levels[i];
        out.push_back(ObliviousLevel{i, oblivious_split_to_ir(level.feature, level.threshold_bin, boundaries),
                                     NodeStats{level.sample_count, level.impurity, level.gain, std::nullopt,
                                               std::nullopt}});
    }
    return out;
}

// Fills in everything the two oblivious converters have in common and leaves the leaf list empty
// for them to complete. The formula makes the first level the highest bit: at depth 3, bits 1, 0,
// 1 give 4 + 0 + 1, which is leaf 5.
ObliviousTreeDefinition oblivious_tree_shell(const std::vector<TreeLevel>& levels,
                                             const BinBoundaries& boundaries) {
    return ObliviousTreeDefinition{0,
                                   1.0,
                                   levels.size(),
                                   oblivious_levels_to_ir(levels, boundaries),
                                   LeafIndexing{"msb_first", "sum(bit[level] << (depth - 1 - level))"},
                                   {}};
}

const BinBoundaries& model_boundaries(const TrainedModel& model) {
    // The written return type is needed: without it the lambda would return a copy, and the
    // function would hand out a reference to a temporary.
    return std::visit([](const auto& m) -> const BinBoundaries& { return m.bin_boundaries; }, model.as_variant());
}

std::uint64_t model_num_features(const TrainedModel& model) {
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) return c->num_features;
    if (const auto* r = std::get_if<DecisionTreeRegressor>(&model)) return r->num_features;
    if (const auto* f = std::get_if<RandomForest>(&model)) return f->n_features;
    return std::get<GradientBoostedTrees>(model).n_features;
}

// Null means that the model is a single tree, and callers use that to choose their path. An
// ensemble without members gives a pointer to an empty list, not null. The pointer refers into the
// model and is valid only as long as it is.
const std::vector<TrainedModel>* ensemble_members(const TrainedModel& model) {
    if (const auto* f = std::get_if<RandomForest>(&model)) return &f->members;
    if (const auto* g = std::get_if<GradientBoostedTrees>(&model)) return &g->members;
    return nullptr;
}

// Accepts single trees only, so an ensemble nested in an ensemble ends in the panic. Callers that
// pass a whole model first rule out an ensemble through ensemble_members.
TreeDefinition member_tree_to_ir(const TrainedModel& member, const StopSignal* stop) {
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&member)) return classifier_tree_to_ir(*c, stop);
    if (const auto* r = std::get_if<DecisionTreeRegressor>(&member)) return regression_tree_to_ir(*r, stop);
    unreachable(ENSEMBLE_MEMBER_PANIC);
}

}  // namespace

// Chooses the split form from the boundaries, not from the node. For a boolean feature the
// threshold bin is dropped, because the test has just two outcomes. A numeric split keeps both the
// bin and its upper bound, and the bound is empty when no boundary has that bin.
BinarySplit binary_split_to_ir(std::uint64_t feature_index, std::uint16_t threshold_bin,
                               const BinBoundaries& boundaries) {
    if (is_binary_feature(feature_index, boundaries)) {
        return BooleanTestSplit{feature_index, feature_name(feature_index), "left", "right"};
    }
    return NumericThresholdSplit{feature_index, feature_name(feature_index), "<=", threshold_bin,
                                 threshold_upper_bound(feature_index, threshold_bin, boundaries), "uint16"};
}

// Makes the same choice as binary_split_to_ir, but gives the outcomes as 0 and 1, the bit values
// that the leaf index of an oblivious tree is summed from.
ObliviousSplit oblivious_split_to_ir(std::uint64_t feature_index, std::uint16_t threshold_bin,
                                     const BinBoundaries& boundaries) {
    if (is_binary_feature(feature_index, boundaries)) {
        return ObliviousBooleanTestSplit{feature_index, feature_name(feature_index), 0, 1};
    }
    return ObliviousNumericThresholdSplit{feature_index,
                                          feature_name(feature_index),
                                          "<=",
                                          threshold_bin,
                                          threshold_upper_bound(feature_index, threshold_bin, boundaries),
                                          "uint16",
                                          0,
                                          1};
}

// Only the node form takes notice of `stop`; an oblivious tree is built completely once begun.
TreeDefinition classifier_tree_to_ir(const DecisionTreeClassifier& tree, const StopSignal* stop) {
    if (const auto* node_tree = std::get_if<ClassifierNodeTree>(&tree.tree)) {
        return node_tree_to_ir(node_tree->nodes, node_tree->root, tree, classifier_node_to_ir, stop);
    }
    const auto& oblivious = std::get<ClassifierObliviousTree>(tree.tree);
    ObliviousTreeDefinition out = oblivious_tree_shell(oblivious.levels, tree.bin_boundaries);
    // The class indices set the number of leaves. The count lists must be at least as long, or
    // checked_at panics on the first missing entry; surplus entries in them are ignored.
    const std::size_t leaves = oblivious.leaf_class_indices.size();
    out.leaves.reserve(leaves);
    for (std::size_t i = 0; i < leaves; ++i) {
        out.leaves.push_back(IndexedLeaf{
            i, class_leaf(oblivious.leaf_class_indices[i], tree.class_labels),
            NodeStats{checked_at(oblivious.leaf_sample_counts, i, LEAF_SAMPLE_COUNTS), std::nullopt, std::nullopt,
                      checked_at(oblivious.leaf_class_counts, i, LEAF_CLASS_COUNTS), std::nullopt}});
    }
    return out;
}

TreeDefinition regression_tree_to_ir(const DecisionTreeRegressor& tree, const StopSignal* stop) {
    if (const auto* node_tree = std::get_if<RegressorNodeTree>(&tree.tree)) {
        return node_tree_to_ir(node_tree->nodes, node_tree->root, tree, regression_node_to_ir, stop);
    }
    const auto& oblivious = std::get<RegressorObliviousTree>(tree.tree);
    ObliviousTreeDefinition out = oblivious_tree_shell(oblivious.levels, tree.bin_boundaries);
    // Here the leaf values set the number of leaves, and the sample counts and variances must
    // cover all of them.
    const std::size_t leaves = oblivious.leaf_values.size();
    out.leaves.reserve(leaves);
    for (std::size_t i = 0; i < leaves; ++i) {
        out.leaves.push_back(IndexedLeaf{i, RegressionValueLeaf{oblivious.leaf_values[i]},
                                         NodeStats{checked_at(oblivious.leaf_sample_counts, i, LEAF_SAMPLE_COUNTS),
                                                   std::nullopt, std::nullopt, std::nullopt,
                                                   checked_at(oblivious.leaf_variances, i, LEAF_VARIANCES)}});
    }
    return out;
}

// Entry i of the result belongs to member i. The signal is asked before each member and again
// inside node trees, so after a stop the list may be short and its last tree may be incomplete.
std::vector<TreeDefinition> expand_ensemble_ir(std::span<const TrainedModel> members, const StopSignal* stop) {
    std::vector<TreeDefinition> out;
    out.reserve(members.size());
    for (const TrainedModel& member : members) {
        if (stop_requested(stop)) break;
        out.push_back(member_tree_to_ir(member, stop));
    }
    return out;
}

// An ensemble reports its member count, which may be 0; any single tree counts as 1. Valid indices
// for model_tree_definition run from 0 to one below this number.
std::size_t model_tree_count(const TrainedModel& model) {
    const auto* members = ensemble_members(model);
    return members ? members->size() : 1;
}

// Converts one tree without building the others. For an ensemble the index picks the member, and
// an index past the end panics.
TreeDefinition model_tree_definition(const TrainedModel& model, std::size_t tree_index, const StopSignal* stop) {
    if (const auto* members = ensemble_members(model)) {
        return member_tree_to_ir(checked_at(*members, tree_index, {"tree", "members of the ensemble"}), stop);
    }
    // A single tree has no member list for checked_at to test, so the same rule is applied by
    // hand: index 0 is the only one accepted.
    if (tree_index != 0) panic_beyond({"tree", "tree of a single-tree model"}, tree_index, 1);
    return member_tree_to_ir(model, stop);
}

// Describes one input per boundary entry, in index order and with the names the splits use, so a
// split on feature 3 and the schema both say "f3". A feature without boundaries is declared
// boolean, in agreement with is_binary_feature.
std::vector<InputFeature> input_schema_features(const BinBoundaries& boundaries) {
    std::vector<InputFeature> out;
    out.reserve(boundaries.size());
    for (std::size_t i = 0; i < boundaries.size(); ++i) {
        const bool binary = !boundaries[i].has_value();
        out.push_back(InputFeature{i, feature_name(i), binary ? "bool" : "float64", binary ? "boolean" : "numeric",
                                   false});
    }
    return out;
}

// Keeps one entry per feature, including boolean ones, so the feature index and the position in
// the list stay equal.
std::vector<FeatureBinning> feature_binning_to_ir(const BinBoundaries& boundaries) {
    std::vector<FeatureBinning> out;
    out.reserve(boundaries.size());
    for (std::size_t i = 0; i < boundaries.size(); ++i) {
        if (boundaries[i]) {
            out.push_back(NumericFeatureBinning{i, *boundaries[i]});
        } else {
            out.push_back(BinaryFeatureBinning{i});
        }
    }
    return out;
}

// Regression trees and regression forests have no labels. A classification forest answers through
// its first member, by one recursive call, and therefore panics when it has no members.
std::optional<std::vector<double>> ir_class_labels(const TrainedModel& model) {
    if (const auto* tree = std::get_if<DecisionTreeClassifier>(&model)) return tree->class_labels;
    if (std::holds_alternative<DecisionTreeRegressor>(model)) return std::nullopt;
    if (const auto* forest = std::get_if<RandomForest>(&model)) {
        if (!forest->classification) return std::nullopt;
        return ir_class_labels(checked_at(forest->members, 0, {"member", "members of the forest"}));
    }
    return std::get<GradientBoostedTrees>(model).class_labels;
}

// Fills the sections in an order that matters in places: values read from the local tree list must
// be taken before the list is moved into the model section. After a stop the other sections are
// still filled in, so the caller has to check the signal before relying on the trees.
ModelPackageIr build_model_package_ir(const TrainedModel& model, const StopSignal* stop) {
    const auto* forest = std::get_if<RandomForest>(&model);
    const auto* boosted = std::get_if<GradientBoostedTrees>(&model);
    const auto* classifier = std::get_if<DecisionTreeClassifier>(&model);
    const bool single_tree = forest == nullptr && boosted == nullptr;

    // 1. Trees.
    std::vector<TreeDefinition> trees;
    if (const auto* members = ensemble_members(model)) {
        trees = expand_ensemble_ir(*members, stop);
    } else if (!stop_requested(stop)) {
        trees.push_back(member_tree_to_ir(model, stop));
    }

    // 2. Representation. Tree type: the five-valued code of the model.
    TreeType tree_type = TreeType::Cart;
    // The model holds exactly one kind, so just one of these four assignments runs and the initial
    // value does not survive. A regression tree has its own type code, which is converted to the
    // common one.
    if (classifier) tree_type = classifier->tree_type;
    if (const auto* r = std::get_if<DecisionTreeRegressor>(&model)) tree_type = tree_type_of(r->tree_type);
    if (forest) tree_type = forest->tree_type;
    if (boosted) tree_type = boosted->tree_type;
    // The first tree shows which form was really built. With no trees, after an early stop or for
    // an empty ensemble, the model's type code decides instead.
    const bool oblivious = trees.empty() ? tree_type == TreeType::Oblivious
                                         : std::holds_alternative<ObliviousTreeDefinition>(trees.front());
    const std::string representation = oblivious ? "oblivious_levels" : "node_tree";

    // 3. Class labels.
    std::optional<std::vector<double>> class_labels = ir_class_labels(model);

    // This one flag selects the task, aggregation, output schema, postprocessing and leaf
    // capability below, which keeps those sections in agreement.
    const bool classification = classifier != nullptr || (forest && forest->classification) ||
                                (boosted && boosted->classification);

    ModelPackageIr ir;
    // 4. Aggregation.
    Aggregation& aggregation = ir.model.aggregation;
    if (single_tree) {
        aggregation = Aggregation{"identity_single_tree", {1.0}, true, std::nullopt};
    } else if (forest) {
        // Every forest tree gets the same weight, so three trees give 1.0, 1.0, 1.0. The count
        // comes from the converted trees and has to be read before they are moved away.
        aggregation = Aggregation{classification ? "average_class_probabilities" : "average",
                                  std::vector<double>(trees.size(), 1.0), true, std::nullopt};
    } else {
        // Boosted models are summed with their own stored weights and start from a base score,
        // which the other two kinds leave empty. For classification the sum is then passed through
        // a sigmoid.
        aggregation = Aggregation{classification ? "sum_tree_outputs_then_sigmoid" : "sum_tree_outputs",
                                  boosted->tree_weights, false, boosted->base_score};
    }

    // 5. Root texts.
    ir.ir_version = IR_VERSION;
    ir.format_name = IR_FORMAT_NAME;
    ir.producer = ProducerMetadata{"wendlemoor-core", "0.1.0", "cpp", "x86_64"};

    // 6. Model section.
    const std::uint64_t num_features = model_num_features(model);
    ModelSection& section = ir.model;
    section.algorithm = forest ? "rf" : boosted ? "gbm" : "dt";
    section.task = classification ? "classification" : "regression";
    section.tree_type = tree_type_name(tree_type);
    section.representation = representation;
    section.num_features = num_features;
    section.num_outputs = 1;
    section.supports_missing = false;
    section.supports_categorical = false;
    section.is_ensemble = !single_tree;
    // The local list must not be read after this move; the representation and the forest weights
    // were taken from it earlier.
    section.trees = std::move(trees);

    // 7. Input schema.
    const BinBoundaries& boundaries = model_boundaries(model);
    ir.input_schema = InputSchema{num_features, input_schema_features(boundaries), "strict_index_order",
                                  "row_major", false};

    // 8. Output schema.
    if (classification) {
        // The raw output is a class index and the decoded one is the label. The labels are copied
        // here, not moved, because postprocessing needs them again.
        ir.output_schema = OutputSchema{{OutputField{"class_index", "class_index", {}, "uint64"}},
                                        {OutputField{"predicted_class", "class_label", {}, "float64"}},
                                        class_labels};
    } else {
        ir.output_schema = OutputSchema{{OutputField{"value", "regression_value", {}, "float64"}},
                                        {OutputField{"prediction", "value", {}, "float64"}},
                                        std::nullopt};
    }

    // 9. Inference options.
    ir.inference_options = InferenceOptions{
        "float64",
        "leq_left_gt_right",
        "not_supported",
        BoolEncoding{{"0", "false"}, {"1", "true"}},
        TieBreaking{"lowest_class_index", "first_max_index"},
        Determinism{true,
                    "Inference is deterministic when the serialized preprocessing artifacts are applied "
                    "before split evaluation."}};

    // 10. Preprocessing.
    ir.preprocessing = PreprocessingSection{
        true, NumericBinning{"rank_bin_128", feature_binning_to_ir(boundaries)},
        "Numeric features use serialized training-time rank bins. Binary features are serialized as "
        "booleans. Missing values and categorical encodings are not implemented in IR v1."};

    // 11. Postprocessing.
    if (classification) {
        // The mapping step takes a plain list, so absent labels become an empty one.
        ir.postprocessing = PostprocessingSection{
            "class_index", {MapClassIndexToLabelStep{class_labels.value_or(std::vector<double>{})}}};
    } else {
        ir.postprocessing = PostprocessingSection{"regression_value", {IdentityStep{}}};
    }

    // 12. Training metadata.
    ir.training_metadata = model_training_metadata(model);

    // 13. Integrity.
    std::vector<std::string> capabilities{representation, "training_rank_bin_128"};
    // A single regression tree is ruled out whatever its type code, because its nodes can only be
    // leaves or binary splits. For the other kinds the type code decides, without looking at the
    // nodes.
    const bool multiway = !std::holds_alternative<DecisionTreeRegressor>(model) &&
                          (tree_type == TreeType::Id3 || tree_type == TreeType::C45);
    capabilities.emplace_back(multiway ? "binned_multiway_splits" : "numeric_bin_threshold_splits");
    // The loop ends at the first boolean feature, so the capability is listed once however many
    // such features there are.
    for (const auto& entry : boundaries) {
        if (!entry) {
            capabilities.emplace_back("boolean_features");
            break;
        }
    }
    capabilities.emplace_back(classification ? "class_index_leaves" : "regression_value_leaves");
    ir.integrity = IntegritySection{"json", true, Compatibility{std::string(IR_VERSION), std::move(capabilities)}};
    return ir;
}

namespace {

// Room for the text up front, so that it is not copied again and again as it grows: about
// what a node and a boundary take in the given layout, and some for the rest. Pages of an
// overestimate that are never written cost nothing.
std::size_t text_size_estimate(const ModelPackageIr& ir, JsonLayout layout) {
    std::size_t items = 0;
    for (const TreeDefinition& tree : ir.model.trees) {
        if (const auto* nodes = std::get_if<NodeTreeDefinition>(&tree)) {
            items += nodes->nodes.size();
        } else {
            const auto& oblivious = std::get<ObliviousTreeDefinition>(tree);
            items += oblivious.levels.size() + oblivious.leaves.size();
        }
    }
    std::size_t boundaries = 0;
    for (const FeatureBinning& binning : ir.preprocessing.numeric_binning.features) {
        if (const auto* numeric = std::get_if<NumericFeatureBinning>(&binning)) boundaries += numeric->boundaries.size();
    }
    // With 3 nodes and 10 boundaries, the compact estimate is 16384 + 960 + 480 = 17824 bytes and
    // the pretty one 16384 + 1920 + 800 = 19104. A wrong guess affects only memory use and
    // copying, since the string can still grow.
    const std::size_t per_item = layout == JsonLayout::Pretty ? 640 : 320;
    return 16384 + items * per_item + boundaries * (layout == JsonLayout::Pretty ? 80 : 48);
}

std::string document_text(const TrainedModel& model, JsonLayout layout, const StopSignal* stop) {
    const ModelPackageIr ir = build_model_package_ir(model, stop);
    std::string out;
    // After a stop the package may lack nodes or whole trees, so an empty string is returned
    // instead of text that would look like a complete model. Callers can take an empty result as a
    // sign that nothing was written.
    if (stop_raised(stop)) return out;
    out.reserve(text_size_estimate(ir, layout));
    write_model_package_ir_json(out, ir, layout, stop);
    return out;
}

}  // namespace

// Gives the same content as the pretty variant, since both build the package the same way and
// differ only in the layout they pass on.
std::string model_to_ir_json(const TrainedModel& model, const StopSignal* stop) {
    return document_text(model, JsonLayout::Compact, stop);
}

std::string model_to_ir_json_pretty(const TrainedModel& model, const StopSignal* stop) {
    return document_text(model, JsonLayout::Pretty, stop);
}

}  // namespace wendlemoor
