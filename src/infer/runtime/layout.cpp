/*
 * Turns a trained model into the runtime form that prediction walks. build_optimized_runtime
 * drives the work: convert_one translates one model level, and an ensemble puts its members on a
 * shared pending list, each paired with the slot that receives its result. Trees of binary nodes
 * go through layout_flat, which reorders them and drops node indexes in favour of positions. A
 * classifier tree with a multiway node keeps its model positions through
 * build_standard_classifier_nodes, and oblivious trees are copied level by level. Class counts
 * become probabilities on the way, so the result holds no counts.
 */
#include "infer/runtime/layout.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "support/errors.hpp"
#include "support/panic.hpp"

namespace wendlemoor {

namespace {

// The generic lambda reads the field from whichever alternative is held, so each alternative of
// the node variant must have a sample_count. The overload pair lets layout_flat compare children
// of either tree kind with one call.
std::uint64_t sample_count_of(const RegressorNode& node) {
    return std::visit([](const auto& n) { return n.sample_count; }, node);
}

std::uint64_t sample_count_of(const ClassifierNode& node) {
    return std::visit([](const auto& n) { return n.sample_count; }, node);
}

// The shared pre-order emission. `leaf_record(node)` gives the record of a leaf node, or
// nullopt for a binary node, whose (feature, threshold, left, right) `branch_of` returns.
struct BranchFields {
    std::uint64_t feature;
    std::uint16_t threshold_bin;
    std::uint64_t left;
    std::uint64_t right;
};

// Nodes laid out between two asks of the stop: a few milliseconds of a CPU.
constexpr std::size_t NODES_PER_ASK = std::size_t{1} << 16;

// Works off a stack of tasks, and each visit appends exactly one record to `out`, so a record's
// position is the size of `out` when it was visited. For example, let node 0 have leaf children 1
// (30 samples) and 2 (70 samples). Node 0 goes to position 0, node 2 falls through to position 1,
// the patch task then sets the jump of record 0 to 2, and node 1 lands there. Because visits are
// limited to nodes.size(), a cyclic node list cannot keep the loop running.
template <class Out, class In, class LeafRecord, class BranchOf>
std::vector<Out> layout_flat(const std::vector<In>& nodes, std::uint64_t root, LeafRecord leaf_record,
                             BranchOf branch_of, const StopSignal* stop) {
    std::vector<Out> out;
    std::size_t until_ask = NODES_PER_ASK;
    // Visit a model node, or fill in the jump of the branch at `position` once the
    // fall-through subtree is complete.
    struct Task {
        bool visit;
        std::uint64_t index;  // model node (visit) or flat position (patch)
    };
    std::vector<Task> stack{{true, root}};
    while (!stack.empty()) {
        // Patch tasks count as well as visits, so a tree that needs fewer than 65536 tasks
        // finishes without asking at all.
        if (--until_ask == 0) {
            if (stop_requested(stop)) return out;
            until_ask = NODES_PER_ASK;
        }
        // Copied, not referenced, because the pop ends the life of the stack entry.
        const Task task = stack.back();
        stack.pop_back();
        if (!task.visit) {
            // The fall-through subtree is complete and the visit of the jump child is next on the
            // stack, so the current size is the position where that child will be written.
            std::get<OptimizedBranch>(out[task.index].value).jump_index = out.size();
            continue;
        }
        expect(task.index < nodes.size(), "tree node index lies inside the node list");
        // A tree reaches each node at most once; anything else would copy shared subtrees.
        expect(out.size() < nodes.size(), "tree nodes form a tree");
        const In& node = nodes[task.index];
        const std::uint64_t position = out.size();
        if (auto leaf = leaf_record(node)) {
            out.push_back(std::move(*leaf));
            continue;
        }
        const BranchFields fields = branch_of(node);
        OptimizedBranch branch{fields.feature, fields.threshold_bin, 0, true};
        // Both outcomes of the test lead to the same child, so it is visited once and the jump
        // points at the next record, which is also the fall-through. Queuing it twice would emit
        // its subtree twice and break the rule that a node is reached once. No patch is needed
        // since the position is already known.
        if (fields.left == fields.right) {
            branch.jump_index = position + 1;
            out.push_back(Out{branch});
            stack.push_back({true, fields.left});
            continue;
        }
        // Must come before the sample counts are compared, since that comparison indexes both
        // children without a check of its own.
        expect(fields.left < nodes.size() && fields.right < nodes.size(),
               "tree node index lies inside the node list");
        // The larger child falls through; a tie goes to the left child.
        std::uint64_t next = fields.left;
        // The branch starts with jump_if_greater true, which goes with the right child at the
        // jump. When the right child has more samples the two change places, and the flag must
        // change with them or the test would send rows to the wrong side. With 40 samples left and
        // 40 right nothing is swapped.
        std::uint64_t jump = fields.right;
        if (sample_count_of(nodes[fields.left]) < sample_count_of(nodes[fields.right])) {
            std::swap(next, jump);
            branch.jump_if_greater = false;
        }
        out.push_back(Out{branch});
        // Pushed in reverse of the order they run: first the fall-through child and all its
        // descendants, then the patch, then the jump child. Any other order would break the rule
        // that the fall-through child sits at position + 1 or would patch in the wrong position.
        stack.push_back({true, jump});
        stack.push_back({false, position});
        stack.push_back({true, next});
    }
    return out;
}

// Follows the first member down through nested forests until it meets a classifier tree or a
// boosted model with labels. An empty forest on that path, or a first member of another kind,
// panics. The result refers into the model, so it lives only as long as the model does.
const std::vector<double>& forest_class_labels(const RandomForest& forest) {
    const RandomForest* current = &forest;
    while (true) {
        if (current->members.empty()) panic("classification forest stores class labels");
        const TrainedModel& first = current->members.front();
        if (const auto* tree = std::get_if<DecisionTreeClassifier>(&first)) return tree->class_labels;
        if (const auto* inner = std::get_if<RandomForest>(&first)) {
            current = inner;
            continue;
        }
        if (const auto* boosted = std::get_if<GradientBoostedTrees>(&first); boosted && boosted->class_labels)
            return *boosted->class_labels;
        panic("classification forest stores class labels");
    }
}

// Looks at the whole node list, reachable from the root or not, so a single unreachable multiway
// node is enough to choose the standard layout.
bool has_multiway(const std::vector<ClassifierNode>& nodes) {
    for (const auto& node : nodes)
        if (std::holds_alternative<ClassifierMultiway>(node)) return true;
    return false;
}

// Converts one model level; the members of an ensemble come back as (model, slot) work items,
// their slots already sized so that the pointers stay valid.
OptimizedRuntime convert_one(const TrainedModel& model,
                             std::vector<std::pair<const TrainedModel*, OptimizedRuntime*>>& pending,
                             const StopSignal* stop) {
    // The resize must come before any address is taken, and the vector must not grow afterwards,
    // or the queued slots would dangle. Moving the finished runtime hands over the vector's
    // buffer, so the slots stay put. Members are queued last to first because the list is popped
    // from the back: with three members, member 0 is converted first. Slot i belongs to member i,
    // which keeps trees in step with tree_weights.
    auto members_into = [&](const std::vector<TrainedModel>& members, std::vector<OptimizedRuntime>& trees) {
        trees.resize(members.size());
        for (std::size_t i = members.size(); i-- > 0;) pending.emplace_back(&members[i], &trees[i]);
    };
    return std::visit(
        overloaded{
            [&](const DecisionTreeClassifier& m) -> OptimizedRuntime {
                if (const auto* tree = std::get_if<ClassifierNodeTree>(&m.tree)) {
                    // This layout leaves nodes where they were, so the root index must travel with
                    // it. The flat layout needs none, because its root is at position 0.
                    if (has_multiway(tree->nodes))
                        return OptimizedRuntime::StandardClassifier{build_standard_classifier_nodes(tree->nodes, stop),
                                                                    tree->root, m.class_labels};
                    return OptimizedRuntime::BinaryClassifier{
                        layout_binary_classifier_tree(tree->nodes, tree->root, stop), m.class_labels};
                }
                const auto& tree = std::get<ClassifierObliviousTree>(m.tree);
                OptimizedRuntime::ObliviousClassifier out;
                // Each level is split over two parallel vectors, so entry l of both describes
                // level l.
                for (const auto& level : tree.levels) {
                    out.feature_indices.push_back(level.feature);
                    out.threshold_bins.push_back(level.threshold_bin);
                }
                out.leaf_values.reserve(tree.leaf_class_counts.size());
                for (const auto& counts : tree.leaf_class_counts) out.leaf_values.push_back(class_probabilities(counts));
                out.class_labels = m.class_labels;
                return out;
            },
            [&](const DecisionTreeRegressor& m) -> OptimizedRuntime {
                if (const auto* tree = std::get_if<RegressorNodeTree>(&m.tree))
                    return OptimizedRuntime::BinaryRegressor{layout_binary_regressor_tree(tree->nodes, tree->root, stop)};
                const auto& tree = std::get<RegressorObliviousTree>(m.tree);
                OptimizedRuntime::ObliviousRegressor out;
                for (const auto& level : tree.levels) {
                    out.feature_indices.push_back(level.feature);
                    out.threshold_bins.push_back(level.threshold_bin);
                }
                out.leaf_values = tree.leaf_values;
                return out;
            },
            [&](const RandomForest& m) -> OptimizedRuntime {
                if (m.classification) {
                    OptimizedRuntime::ForestClassifier out;
                    out.class_labels = forest_class_labels(m);
                    OptimizedRuntime result{std::move(out)};
                    // The slots are taken from the vector held by `result`, and this call has to
                    // be the last one to touch that vector's size.
                    members_into(m.members, std::get<OptimizedRuntime::ForestClassifier>(result.value).trees);
                    return result;
                }
                OptimizedRuntime result{OptimizedRuntime::ForestRegressor{}};
                members_into(m.members, std::get<OptimizedRuntime::ForestRegressor>(result.value).trees);
                return result;
            },
            [&](const GradientBoostedTrees& m) -> OptimizedRuntime {
                if (m.classification) {
                    if (!m.class_labels) panic("classification boosting stores class labels");
                    OptimizedRuntime result{
                        OptimizedRuntime::BoostedBinaryClassifier{{}, m.tree_weights, m.base_score, *m.class_labels}};
                    members_into(m.members, std::get<OptimizedRuntime::BoostedBinaryClassifier>(result.value).trees);
                    return result;
                }
                OptimizedRuntime result{OptimizedRuntime::BoostedRegressor{{}, m.tree_weights, m.base_score}};
                members_into(m.members, std::get<OptimizedRuntime::BoostedRegressor>(result.value).trees);
                return result;
            },
        },
        model.as_variant());
}

}  // namespace

std::vector<OptimizedBinaryRegressorNode> layout_binary_regressor_tree(const std::vector<RegressorNode>& nodes,
                                                                       std::uint64_t root, const StopSignal* stop) {
    return layout_flat<OptimizedBinaryRegressorNode>(
        nodes, root,
        [](const RegressorNode& node) -> std::optional<OptimizedBinaryRegressorNode> {
            // An empty optional tells layout_flat to ask the second callback, which can therefore
            // take the binary alternative without testing for it.
            if (const auto* leaf = std::get_if<RegressorLeaf>(&node))
                return OptimizedBinaryRegressorNode{OptimizedBinaryRegressorNode::Leaf{leaf->value}};
            return std::nullopt;
        },
        [](const RegressorNode& node) {
            const auto& b = std::get<RegressorBinary>(node);
            return BranchFields{b.feature, b.threshold_bin, b.left, b.right};
        },
        stop);
}

std::vector<OptimizedBinaryClassifierNode> layout_binary_classifier_tree(const std::vector<ClassifierNode>& nodes,
                                                                         std::uint64_t root, const StopSignal* stop) {
    return layout_flat<OptimizedBinaryClassifierNode>(
        nodes, root,
        [](const ClassifierNode& node) -> std::optional<OptimizedBinaryClassifierNode> {
            if (const auto* leaf = std::get_if<ClassifierLeaf>(&node))
                return OptimizedBinaryClassifierNode{
                    OptimizedBinaryClassifierNode::Leaf{class_probabilities(leaf->class_counts)}};
            if (std::holds_alternative<ClassifierMultiway>(node))
                unreachable("multiway nodes are filtered out before binary layout construction");
            return std::nullopt;
        },
        [](const ClassifierNode& node) {
            const auto& b = std::get<ClassifierBinary>(node);
            return BranchFields{b.feature, b.threshold_bin, b.left, b.right};
        },
        stop);
}

// Node i of the model becomes record i, so child indexes are copied as they are and need no
// patching.
std::vector<OptimizedClassifierNode> build_standard_classifier_nodes(const std::vector<ClassifierNode>& nodes,
                                                                     const StopSignal* stop) {
    std::vector<OptimizedClassifierNode> out;
    out.reserve(nodes.size());
    for (const auto& node : nodes) {
        // Asks before the 65536th node and then once every 65536 nodes. A raised stop returns a
        // list shorter than the model's.
        if (out.size() % NODES_PER_ASK == NODES_PER_ASK - 1 && stop_requested(stop)) return out;
        out.push_back(std::visit(
            overloaded{
                [](const ClassifierLeaf& leaf) {
                    return OptimizedClassifierNode{
                        OptimizedClassifierNode::Leaf{class_probabilities(leaf.class_counts)}};
                },
                [](const ClassifierBinary& b) {
                    return OptimizedClassifierNode{
                        OptimizedClassifierNode::Binary{b.feature, b.threshold_bin, {b.left, b.right}}};
                },
                [](const ClassifierMultiway& m) {
                    OptimizedClassifierNode::Multiway out;
                    out.feature_index = m.feature;
                    // Sizes a direct lookup from bin to child. Branches for bins 1 and 4 with
                    // children 7 and 9 give a max_bin_index of 4 and five entries: missing, 7,
                    // missing, missing, 9. If two branches name the same bin, the later one wins.
                    for (const auto& branch : m.branches)
                        out.max_bin_index = std::max<std::uint64_t>(out.max_bin_index, branch.bin);
                    out.child_lookup.assign(out.max_bin_index + 1, MISSING_CHILD);
                    for (const auto& branch : m.branches) out.child_lookup[branch.bin] = branch.child;
                    out.fallback_probabilities = class_probabilities(m.class_counts);
                    return OptimizedClassifierNode{std::move(out)};
                },
            },
            node));
    }
    return out;
}

// The pending list replaces recursion: converting a nested ensemble adds its own members to the
// list, which are then finished before the remaining siblings.
OptimizedRuntime build_optimized_runtime(const TrainedModel& model, const StopSignal* stop) {
    std::vector<std::pair<const TrainedModel*, OptimizedRuntime*>> pending;
    OptimizedRuntime result = convert_one(model, pending, stop);
    while (!pending.empty()) {
        if (stop_requested(stop)) return result;
        // The pair is copied out before the pop, and convert_one may then grow the list freely.
        auto [member, slot] = pending.back();
        pending.pop_back();
        // The slot's own member list is sized inside convert_one before its members are queued.
        *slot = convert_one(*member, pending, stop);
    }
    return result;
}

}  // namespace wendlemoor
