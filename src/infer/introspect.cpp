/*
 * Answers questions about one tree of a model by building that tree's IR definition and reading
 * it. The work is done by functions on a definition, which branch on whether it holds oblivious
 * levels or a node list. The model queries pass through one helper that builds the definition,
 * hands it to the matching function and drops it, and the optimized-model queries forward to them
 * with the trained model. The shape of a node tree comes from a walk along child ids, while leaf
 * lookup and value statistics scan the stored node list. Errors travel as unexpected values, and a
 * raised stop gives an ordinary but meaningless result.
 */
#include "infer/introspect.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "infer/runtime/executor.hpp"
#include "ir/json_writer.hpp"
#include "support/float_text.hpp"
#include "support/panic.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {

namespace {

std::uint64_t node_id_of(const NodeTreeNode& node) {
    return std::visit([](const auto& n) { return n.node_id; }, node);
}

// Gives regression values and class values as one double type, so the statistics treat both alike.
// A payload that is not regression must hold a class index, or std::get throws.
double payload_value(const LeafPayload& payload) {
    if (const auto* regression = std::get_if<RegressionValueLeaf>(&payload)) return regression->value;
    return std::get<ClassIndexLeaf>(payload).class_value;
}

// One depth per leaf, unmatched leaves included: a leaf gives its own depth, a multiway branch
// first its depth + 1 (its unmatched leaf), then its children in order; a binary branch its
// left child, then its right. Each node is entered at most once, so child references that
// lead back up the tree or join two branches cannot make the walk run on.
// Once `stop` is raised the depths so far come back.
IntrospectionResult<std::vector<std::uint64_t>> collect_leaf_depths(const NodeTreeDefinition& tree,
                                                                    const StopSignal* stop) {
    // One stride serves both loops below, so its count runs on from the indexing into the walk.
    // The signal itself is read only when a step is due.
    StopStride stride;
    std::map<std::uint64_t, const NodeTreeNode*> by_id;
    for (const NodeTreeNode& node : tree.nodes) {
        if (stride.due() && stop_requested(stop)) return std::vector<std::uint64_t>{};
        // Children are named by node id, not by position in the list, hence the index. If two
        // nodes share an id, the later one wins. The pointers stay good because the tree is not
        // changed during the walk.
        by_id.insert_or_assign(node_id_of(node), &node);
    }
    const std::uint64_t node_count = tree.nodes.size();

    std::vector<std::uint64_t> depths;
    std::map<std::uint64_t, bool> entered;
    std::vector<std::uint64_t> pending{tree.root_node_id};
    std::vector<std::uint64_t> children;
    while (!pending.empty()) {
        if (stride.due() && stop_requested(stop)) break;
        const std::uint64_t id = pending.back();
        pending.pop_back();
        const auto found = by_id.find(id);
        // A dangling id fails the whole call, and depths already gathered are dropped. The root id
        // goes through the same check.
        if (found == by_id.end()) return std::unexpected(IntrospectionError::NodeIndexOutOfBounds{id, node_count});
        // Only the first visit succeeds in inserting the id. A leaf that two branches point to
        // therefore gives one depth, not two.
        if (!entered.emplace(id, true).second) continue;
        children.clear();
        std::visit(
            [&](const auto& node) {
                using N = std::decay_t<decltype(node)>;
                if constexpr (std::is_same_v<N, LeafNode>) {
                    // The depth is the one stored in the node; the walk does not count its own
                    // steps.
                    depths.push_back(node.depth);
                } else if constexpr (std::is_same_v<N, BinaryBranchNode>) {
                    children.push_back(node.children.left);
                    children.push_back(node.children.right);
                } else {
                    // A multiway branch at depth 2 with two leaf children at depth 3 gives 3, 3,
                    // 3: its unmatched leaf first, then the two children.
                    depths.push_back(node.depth + 1);
                    for (const MultiwayBranch& branch : node.branches) children.push_back(branch.child);
                }
            },
            *found->second);
        // Reversed onto the stack, so the first child is walked first.
        pending.insert(pending.end(), children.rbegin(), children.rend());
    }
    return depths;
}

}  // namespace

IntrospectionResult<TreeDefinition> tree_definition_at(const TrainedModel& model, std::uint64_t tree_index,
                                                       const StopSignal* stop) {
    const std::uint64_t count = model_tree_count(model);
    // The index is checked against the count before anything is built, so a bad index costs no
    // definition.
    if (tree_index >= count) return std::unexpected(IntrospectionError::TreeIndexOutOfBounds{tree_index, count});
    return model_tree_definition(model, tree_index, stop);
}

IntrospectionResult<TreeStructure> tree_structure_of(const TreeDefinition& tree, const StopSignal* stop) {
    if (const auto* oblivious = std::get_if<ObliviousTreeDefinition>(&tree)) {
        const std::uint64_t d = oblivious->depth;
        // Shifting a 64-bit value by 64 or more is undefined in C++, so such depths take the
        // largest 64-bit value instead. Depth 3 gives (1 << 3) - 1 = 7 internal nodes, and with 8
        // stored leaves the node count is 15.
        const std::uint64_t internal = d >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << d) - 1;
        const std::uint64_t leaves = oblivious->leaves.size();
        return TreeStructure{"oblivious_levels", leaves + internal, internal, leaves, d, d, d,
                             static_cast<double>(d)};
    }
    const auto& node_tree = std::get<NodeTreeDefinition>(tree);
    auto depths = collect_leaf_depths(node_tree, stop);
    if (!depths) return std::unexpected(depths.error());
    std::uint64_t internal = 0;
    // Branches are counted over the whole node list, whereas the leaf count is the number of
    // depths the walk gathered.
    for (const NodeTreeNode& node : node_tree.nodes) internal += std::holds_alternative<LeafNode>(node) ? 0 : 1;
    TreeStructure out{"node_tree", 0, internal, depths->size(), 0, 0, 0, 0.0};
    // The total includes unmatched leaves, so it can exceed the length of the node list: one
    // multiway branch with two leaf children is 3 stored nodes but counts 1 + 3 = 4.
    out.node_count = out.internal_node_count + out.leaf_count;
    // No depths come back after an early stop, or when binary branches lead only to each other.
    // The path fields then stay 0, and the division below is never by zero.
    if (!depths->empty()) {
        std::uint64_t shortest = (*depths)[0];
        std::uint64_t longest = (*depths)[0];
        std::uint64_t sum = 0;
        for (const std::uint64_t depth : *depths) {
            shortest = std::min(shortest, depth);
            longest = std::max(longest, depth);
            sum += depth;
        }
        out.actual_depth = longest;
        out.longest_path = longest;
        out.shortest_path = shortest;
        // Depths 1, 2 and 2 give shortest 1, longest 2 and average 5 / 3.
        out.average_path = static_cast<double>(sum) / static_cast<double>(depths->size());
    }
    return out;
}

// The index is a position in the node list, not a node id, so the record returned may carry a
// different id. The representation is checked first: an oblivious tree gives its own error
// whatever the index.
IntrospectionResult<NodeTreeNode> tree_node_of(const TreeDefinition& tree, std::uint64_t node_index) {
    const auto* node_tree = std::get_if<NodeTreeDefinition>(&tree);
    if (node_tree == nullptr) return std::unexpected(IntrospectionError::NodeQueryOnObliviousTree{});
    if (node_index >= node_tree->nodes.size()) {
        return std::unexpected(IntrospectionError::NodeIndexOutOfBounds{node_index, node_tree->nodes.size()});
    }
    return node_tree->nodes[node_index];
}

IntrospectionResult<ObliviousLevel> tree_level_of(const TreeDefinition& tree, std::uint64_t level_index) {
    const auto* oblivious = std::get_if<ObliviousTreeDefinition>(&tree);
    if (oblivious == nullptr) return std::unexpected(IntrospectionError::LevelQueryOnNodeTree{});
    if (level_index >= oblivious->levels.size()) {
        return std::unexpected(IntrospectionError::LevelIndexOutOfBounds{level_index, oblivious->levels.size()});
    }
    return oblivious->levels[level_index];
}

IntrospectionResult<IndexedLeaf> tree_leaf_of(const TreeDefinition& tree, std::uint64_t leaf_index) {
    if (const auto* oblivious = std::get_if<ObliviousTreeDefinition>(&tree)) {
        if (leaf_index >= oblivious->leaves.size()) {
            return std::unexpected(IntrospectionError::LeafIndexOutOfBounds{leaf_index, oblivious->leaves.size()});
        }
        return oblivious->leaves[leaf_index];
    }
    // The leaf nodes in list order; only the one asked for is copied.
    std::uint64_t seen = 0;
    for (const NodeTreeNode& node : std::get<NodeTreeDefinition>(tree).nodes) {
        const auto* leaf = std::get_if<LeafNode>(&node);
        if (leaf == nullptr) continue;
        // For the list branch, leaf A, branch, leaf B, index 1 gives leaf B under its node id.
        if (seen == leaf_index) return IndexedLeaf{leaf->node_id, leaf->leaf, leaf->stats};
        ++seen;
    }
    // The scan has passed every node by now, so `seen` is the full number of leaf nodes. It can be
    // smaller than the leaf count of the tree's structure, which adds unmatched leaves.
    return std::unexpected(IntrospectionError::LeafIndexOutOfBounds{leaf_index, seen});
}

// Collects the leaf values, reduces them to minimum, maximum, mean and deviation, then builds the
// histogram. Node trees are read in list order without following children, so a bad child id
// cannot make this fail and no error type is needed.
TreePredictionStats tree_prediction_stats_of(const TreeDefinition& tree, const StopSignal* stop) {
    StopStride stride;
    std::vector<double> values;
    if (const auto* oblivious = std::get_if<ObliviousTreeDefinition>(&tree)) {
        values.reserve(oblivious->leaves.size());
        for (const IndexedLeaf& leaf : oblivious->leaves) values.push_back(payload_value(leaf.leaf));
    } else {
        for (const NodeTreeNode& node : std::get<NodeTreeDefinition>(tree).nodes) {
            // A stop gives a zeroed record rather than statistics over part of the leaves.
            if (stride.due() && stop_requested(stop)) return {};
            if (const auto* leaf = std::get_if<LeafNode>(&node)) {
                values.push_back(payload_value(leaf->leaf));
            } else if (const auto* multiway = std::get_if<MultiwayBranchNode>(&node)) {
                values.push_back(payload_value(multiway->unmatched_leaf));
            }
        }
    }
    TreePredictionStats out;
    out.count = values.size();
    // Without values there is no first element to start from and no count to divide by, so the
    // zeroed record is returned.
    if (values.empty()) return out;

    double low = values[0];
    double high = values[0];
    // Negative zero is the neutral start for addition: starting from +0.0 would turn a sum of only
    // -0.0 values into +0.0, and the mean would lose its sign.
    double sum = -0.0;
    for (const double v : values) {
        // The total order also ranks NaNs and puts -0.0 below +0.0, so the extremes do not depend
        // on the order of the leaves, as they could with a plain `<`.
        if (total_less(v, low)) low = v;
        if (total_less(high, v)) high = v;
        sum += v;
    }
    const double n = static_cast<double>(values.size());
    const double mean = sum / n;
    double squares = -0.0;
    // Needs the finished mean, hence a second pass. The sum is divided by n, not n - 1: values 1
    // and 3 have mean 2, squares 1 + 1 = 2 and deviation sqrt(2 / 2) = 1.
    for (const double v : values) squares += (v - mean) * (v - mean);
    out.min = low;
    out.max = high;
    out.mean = mean;
    out.std_dev = std::sqrt(squares / n);

    // Values are counted by their message text, so the bins come in the byte order of the texts.
    // Equal values have one text, every NaN too, and distinct values distinct texts: the values
    // are counted by their bits (NaNs as one), then each distinct value's text is made once,
    // into one buffer, and the texts sorted. Counted in a map of texts, a tree of 300,000
    // distinct leaf values took as long again, and freeing the map after a stop 0.2 s of CPU.
    std::vector<std::uint64_t> keys;
    keys.reserve(values.size());
    for (const double v : values)
        keys.push_back(std::isnan(v) ? std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN())
                                     : std::bit_cast<std::uint64_t>(v));
    // Sorting the bits as integers only brings equal values side by side; it is not numeric order,
    // since negative values land after positive ones.
    std::sort(keys.begin(), keys.end());
    // Holds an offset and a size instead of a view, because `texts` may move its storage while it
    // grows.
    struct Bin {
        std::size_t begin;  // of its text in `texts`
        std::size_t size;
        std::uint64_t count;
    };
    std::string texts;
    std::vector<Bin> bins;
    // Each pass consumes one run of equal keys and jumps to its end. Keys a, a, b give a count of
    // 2 from positions 0 to 2, then a count of 1 from 2 to 3.
    for (std::size_t i = 0; i < keys.size();) {
        if (stride.due() && stop_requested(stop)) return {};
        std::size_t j = i + 1;
        while (j < keys.size() && keys[j] == keys[i]) ++j;
        const std::string text = float_text(std::bit_cast<double>(keys[i]));
        bins.push_back(Bin{texts.size(), text.size(), j - i});
        texts += text;
        i = j;
    }
    // Views are taken only from here on, when `texts` no longer changes.
    const auto text_of = [&](const Bin& bin) { return std::string_view(texts).substr(bin.begin, bin.size); };
    std::sort(bins.begin(), bins.end(), [&](const Bin& a, const Bin& b) { return text_of(a) < text_of(b); });
    out.histogram.reserve(bins.size());
    for (const Bin& bin : bins) {
        const std::string_view text = text_of(bin);
        double prediction = 0.0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), prediction);
        // Both tests are needed: from_chars also succeeds when it reads just the front of a text,
        // so the end pointer must show that all of it was used.
        expect(parsed.ec == std::errc{} && parsed.ptr == text.data() + text.size(), "histogram keys are numeric");
        out.histogram.push_back(PredictionHistogramBin{prediction, bin.count});
    }
    // All NaNs together count as one value, while -0.0 and +0.0 count as two because their bits
    // differ.
    out.unique_count = out.histogram.size();
    return out;
}

// ---------------------------------------------------------------------------------------------
// Model queries: choose the tree, then answer from its one definition.

namespace {

// Builds the definition, passes on an index error, or calls `answer` on it. `answer` must return
// an expected type, as the result type is taken from its value_type. The definition dies on
// return, so answers must own their data and not point into it.
template <class F>
auto on_tree(const TrainedModel& model, std::uint64_t tree_index, F&& answer)
    -> IntrospectionResult<typename std::invoke_result_t<F, const TreeDefinition&>::value_type> {
    auto tree = tree_definition_at(model, tree_index);
    if (!tree) return std::unexpected(tree.error());
    return answer(*tree);
}

}  // namespace

IntrospectionResult<TreeStructure> model_tree_structure(const TrainedModel& model, std::uint64_t tree_index) {
    return on_tree(model, tree_index, [](const TreeDefinition& tree) { return tree_structure_of(tree); });
}

IntrospectionResult<NodeTreeNode> model_tree_node(const TrainedModel& model, std::uint64_t tree_index,
                                                  std::uint64_t node_index) {
    return on_tree(model, tree_index, [&](const TreeDefinition& tree) { return tree_node_of(tree, node_index); });
}

IntrospectionResult<ObliviousLevel> model_tree_level(const TrainedModel& model, std::uint64_t tree_index,
                                                     std::uint64_t level_index) {
    return on_tree(model, tree_index, [&](const TreeDefinition& tree) { return tree_level_of(tree, level_index); });
}

IntrospectionResult<IndexedLeaf> model_tree_leaf(const TrainedModel& model, std::uint64_t tree_index,
                                                 std::uint64_t leaf_index) {
    return on_tree(model, tree_index, [&](const TreeDefinition& tree) { return tree_leaf_of(tree, leaf_index); });
}

IntrospectionResult<TreePredictionStats> model_tree_prediction_stats(const TrainedModel& model,
                                                                     std::uint64_t tree_index) {
    // The return type is spelled out because the statistics function returns a plain record, which
    // has no value_type for the helper to use.
    return on_tree(model, tree_index, [](const TreeDefinition& tree) -> IntrospectionResult<TreePredictionStats> {
        return tree_prediction_stats_of(tree);
    });
}

// Here and in the queries below, tree indexes are those of the trained model, so answers and
// errors match the plain model queries exactly.
std::size_t optimized_model_tree_count(const OptimizedModelCore& core) { return model_tree_count(core.model()); }

IntrospectionResult<TreeStructure> optimized_model_tree_structure(const OptimizedModelCore& core,
                                                                  std::uint64_t tree_index) {
    return model_tree_structure(core.model(), tree_index);
}

IntrospectionResult<NodeTreeNode> optimized_model_tree_node(const OptimizedModelCore& core, std::uint64_t tree_index,
                                                            std::uint64_t node_index) {
    return model_tree_node(core.model(), tree_index, node_index);
}

IntrospectionResult<ObliviousLevel> optimized_model_tree_level(const OptimizedModelCore& core,
                                                               std::uint64_t tree_index, std::uint64_t level_index) {
    return model_tree_level(core.model(), tree_index, level_index);
}

IntrospectionResult<IndexedLeaf> optimized_model_tree_leaf(const OptimizedModelCore& core, std::uint64_t tree_index,
                                                           std::uint64_t leaf_index) {
    return model_tree_leaf(core.model(), tree_index, leaf_index);
}

IntrospectionResult<TreePredictionStats> optimized_model_tree_prediction_stats(const OptimizedModelCore& core,
                                                                               std::uint64_t tree_index) {
    return model_tree_prediction_stats(core.model(), tree_index);
}

void write_tree_structure_json(std::string& out, const TreeStructure& structure) {
    // Keys and their order come from the record's RecordDescription in the header, so a new field
    // needs an entry there to be written.
    write_json(out, structure, JsonLayout::Compact);
}

void write_prediction_stats_json(std::string& out, const TreePredictionStats& stats) {
    write_json(out, stats, JsonLayout::Compact);
}

}  // namespace wendlemoor
