/*
 * Rebuilds a trained model from an IR document and reports the first fault it meets as an
 * IrImportError. model_from_ir checks the document's header texts, parses its enumerations,
 * rebuilds the bin boundaries and fills a TreeImportContext; import_tree then picks one of four
 * builders by task and tree form. A builder places nodes or leaves by the index they carry, and
 * checks shape and splits before it returns a model. TreeScope passes the context, the sorted
 * feature bins and the expansion budget by reference, so ensemble members draw on one shared
 * budget. The order of the checks is part of the behaviour: it decides which error a document with
 * several faults gets.
 */
#include "ir/import.hpp"

#include <algorithm>
#include <bit>
#include <string>
#include <string_view>
#include <utility>

#include "ir/json_read.hpp"
#include "ir/null_bounds.hpp"
#include "support/float_text.hpp"

namespace wendlemoor {

namespace {

using ModelResult = std::expected<TrainedModel, IrImportError>;

// An oblivious tree's leaf index is a 64-bit number with one bit per level.
constexpr std::uint64_t MAX_OBLIVIOUS_IMPORT_LEVELS = 63;

// The class labels every classification tree keeps and the zero counts of nodes that carry
// none are copies the document itself does not hold. Trained models always back them (each
// tree holds a full count list per node), so they may not exceed the document's own values
// plus this slack, which leaves room for small hand-written documents.
constexpr std::uint64_t EXPANSION_SLACK_ENTRIES = std::uint64_t{1} << 20;


std::string num(std::uint64_t value) { return std::to_string(value); }

// Used for split, shape, class count and budget faults as well as for single nodes, so
// InvalidTreeNode alone does not tell which check failed.
IrImportError node_error(std::string detail) { return IrImportError::InvalidTreeNode{std::move(detail)}; }
IrImportError leaf_error(std::string detail) { return IrImportError::InvalidLeafPayload{std::move(detail)}; }

// An unsigned sum that wrapped is smaller than either operand: UINT64_MAX + 1 gives 0, which is
// below a, so the result is clamped. Clamping keeps an oversized request oversized when it reaches
// the budget, where a wrapped one would look small.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? UINT64_MAX : sum;
}

// The builtin returns true when the product does not fit in 64 bits, and the wrapped product is
// then discarded in favour of UINT64_MAX.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product = 0;
    return __builtin_mul_overflow(a, b, &product) ? UINT64_MAX : product;
}

// Inverts option_text by trying codes 0 to 5, so the accepted spellings are exactly the ones it
// produces for those codes. A criterion with a higher code would be reported as unsupported until
// this bound is raised with it.
std::optional<Criterion> parse_ir_criterion(std::string_view text) {
    for (std::uint8_t code = 0; code <= 5; ++code) {
        const auto criterion = static_cast<Criterion>(code);
        if (option_text(criterion) == text) return criterion;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// How much the document holds: a count of the numbers in it, the measure that the copies the
// import makes are held against.

std::uint64_t stats_values(const NodeStats& stats) {
    // The fixed part counts as 4 whether or not impurity and gain are present. Stats with three
    // class counts give 7, stats without a list give 4.
    return 4 + (stats.class_counts ? stats.class_counts->size() : 0);
}

// Worked example: a node tree with one binary root and two leaves, each node carrying two class
// counts, gives 4 + 3 * (4 + 4 + 2) = 34. The result only has to grow with what the document
// holds, since it serves as an allowance and not as a byte count.
std::uint64_t tree_values(const TreeDefinition& tree) {
    std::uint64_t values = 4;
    if (const auto* node_tree = std::get_if<NodeTreeDefinition>(&tree)) {
        for (const NodeTreeNode& node : node_tree->nodes) {
            values += 4;
            std::visit(
                [&](const auto& n) {
                    values += stats_values(n.stats);
                    // The branch list exists on the multiway alternative alone, so this has to be
                    // a compile-time test: the generic lambda is also instantiated for nodes
                    // without `branches`.
                    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(n)>, MultiwayBranchNode>) {
                        values += 2 * n.branches.size();
                    }
                },
                node);
        }
    } else {
        const auto& oblivious = std::get<ObliviousTreeDefinition>(tree);
        for (const ObliviousLevel& level : oblivious.levels) values += 2 + stats_values(level.stats);
        for (const IndexedLeaf& leaf : oblivious.leaves) values += 2 + stats_values(leaf.stats);
    }
    return values;
}

// Adds up the sizes of lists that are really present. The declared feature_count is left out on
// purpose of the measure: it is a bare number, and counting it would let a tiny document claim a
// large allowance.
std::uint64_t document_values(const ModelPackageIr& ir) {
    std::uint64_t values = 0;
    for (const TreeDefinition& tree : ir.model.trees) values += tree_values(tree);
    values += ir.model.aggregation.tree_weights.size();
    values += ir.input_schema.features.size();
    if (ir.output_schema.class_order) values += ir.output_schema.class_order->size();
    if (ir.training_metadata.class_labels) values += ir.training_metadata.class_labels->size();
    for (const FeatureBinning& binning : ir.preprocessing.numeric_binning.features) {
        values += 1;
        if (const auto* numeric = std::get_if<NumericFeatureBinning>(&binning)) {
            values += 2 * numeric->boundaries.size();
        }
    }
    for (const PostprocessingStep& step : ir.postprocessing.steps) {
        if (const auto* map = std::get_if<MapClassIndexToLabelStep>(&step)) values += map->labels.size();
    }
    return values;
}

// Entries the import may still create beyond what the document holds.
class ExpansionBudget {
public:
    // limit_ keeps the starting allowance for the error message, while remaining_ is what take()
    // counts down.
    explicit ExpansionBudget(std::uint64_t limit) : limit_(limit), remaining_(limit) {}

    // Takes the whole request or nothing. With a limit of 10, take(6) leaves 4, and a following
    // take(5) is refused with 4 still left. Callers must ask before they allocate, otherwise the
    // refusal comes after the memory has been spent.
    std::optional<IrImportError> take(std::uint64_t entries) {
        // Comparing before subtracting keeps remaining_ from wrapping below zero.
        if (entries > remaining_) {
            return node_error("class counts and labels would take more than " + num(limit_) +
                              " entries, beyond what the document holds");
        }
        remaining_ -= entries;
        return std::nullopt;
    }

private:
    std::uint64_t limit_;
    std::uint64_t remaining_;
};

// ---------------------------------------------------------------------------------------
// Feature kinds and bins, looked up by every split.

class FeatureBins {
public:
    // Copies just the bin numbers and sorts them, because split_fault finds them by binary search.
    // Since nothing refers back to `boundaries`, the object stays usable after they are moved
    // away, which model_from_ir relies on for a single tree.
    explicit FeatureBins(const BinBoundaries& boundaries) {
        features_.reserve(boundaries.size());
        for (const auto& entry : boundaries) {
            if (!entry) {
                features_.emplace_back(std::nullopt);
                continue;
            }
            std::vector<std::uint16_t> bins;
            bins.reserve(entry->size());
            for (const NumericBinBoundary& boundary : *entry) bins.push_back(boundary.bin);
            std::sort(bins.begin(), bins.end());
            features_.emplace_back(std::move(bins));
        }
    }

    std::uint64_t count() const { return features_.size(); }

    enum class Test : std::uint8_t { Numeric, Boolean, Multiway };

    // Why a split of `where` cannot be walked, or nothing.
    std::optional<IrImportError> split_fault(const std::string& where, Test test, std::uint64_t feature,
                                             std::uint16_t threshold_bin) const {
        // Must come first: the feature index is a number from the document and is used as a
        // position right below.
        if (feature >= features_.size()) {
            return node_error("feature index " + num(feature) + " of " + where + " is out of bounds for " +
                              num(features_.size()) + " features");
        }
        const auto& bins = features_[feature];
        switch (test) {
            // A multiway split has no threshold to look up and is accepted on numeric and binary
            // features alike, so the range check above is all it gets.
            case Test::Multiway: return std::nullopt;
            case Test::Boolean:
                if (bins) return node_error(where + " applies a boolean test to numeric feature " + num(feature));
                return std::nullopt;
            // The threshold has to equal one of the feature's bins, not merely lie between them:
            // with bins 0, 3 and 7, threshold 3 passes and 4 is refused.
            case Test::Numeric:
                if (!bins) {
                    return node_error(where + " compares binary feature " + num(feature) +
                                      " with a numeric threshold");
                }
                if (!std::binary_search(bins->begin(), bins->end(), threshold_bin)) {
                    return node_error("threshold bin " + num(threshold_bin) + " of " + where +
                                      " is not a bin of feature " + num(feature));
                }
                return std::nullopt;
        }
        return std::nullopt;
    }

private:
    // One entry per feature in index order: the sorted bins of a numeric feature, or nullopt for a
    // binary one.
    std::vector<std::optional<std::vector<std::uint16_t>>> features_;
};

// The first structural fault met while a tree is read; reported only once the tree's own
// placement and payload checks have all passed.
struct DeferredFault {
    std::optional<IrImportError> fault;
    // Keeps the first fault and drops later ones, so the order of the note() calls within a node
    // decides which one is reported.
    void note(std::optional<IrImportError> found) {
        if (!fault && found) fault = std::move(found);
    }
};

std::string node_where(std::uint64_t node_id) { return "node " + num(node_id); }
std::string level_where(std::uint64_t level) { return "level " + num(level); }

// A bin with two branches would be walked to its first child by one evaluator and to its
// last by another.
std::optional<IrImportError> repeated_bin_fault(const std::string& where, const std::vector<MultiwayBranch>& branches) {
    // Sorts a copy so that equal bins become neighbours while the branches keep their order. The
    // smallest repeated bin is reported: branches with bins 5, 2, 5, 2 sort to 2, 2, 5, 5 and name
    // bin 2. An empty branch list passes.
    std::vector<std::uint16_t> bins;
    bins.reserve(branches.size());
    for (const MultiwayBranch& branch : branches) bins.push_back(branch.bin);
    std::sort(bins.begin(), bins.end());
    const auto repeated = std::adjacent_find(bins.begin(), bins.end());
    if (repeated == bins.end()) return std::nullopt;
    return node_error("bin " + num(*repeated) + " has more than one branch at " + where);
}

std::optional<IrImportError> counts_fault(const std::string& where, const std::vector<std::uint64_t>& counts,
                                          std::uint64_t classes) {
    if (counts.size() != classes) {
        return node_error("class counts of " + where + " hold " + num(counts.size()) + " entries for " +
                          num(classes) + " classes");
    }
    // Probabilities divide each count by the total: a total that wrapped would give
    // probabilities above 1 (or none at all) and a class of its own to each evaluator.
    std::uint64_t total = 0;
    for (const std::uint64_t count : counts) {
        // Refuses a sum that no longer fits, not a large one: counts of UINT64_MAX and 0 pass,
        // UINT64_MAX and 1 do not.
        if (__builtin_add_overflow(total, count, &total)) {
            return node_error("class counts of " + where + " sum beyond " + num(UINT64_MAX));
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Placement by index: n entries fill n slots, each named by its own index.

template <class T>
class Slots {
public:
    // Must be sized to the number of entries that will be placed, since take() depends on the two
    // being equal.
    explicit Slots(std::size_t n) : slots_(n) {}

    // Distinct indices below n can fill n slots in just one way, so n successful calls leave no
    // gap. For n = 3 the indices 2, 0, 1 pass, while 2, 0, 2 fail on the third call. A missing
    // index therefore shows up as a duplicate or an out-of-bounds one.
    std::optional<IrImportError> place(std::uint64_t index, T value) {
        if (index >= slots_.size()) return node_error("node index " + num(index) + " is out of bounds");
        if (slots_[index]) return node_error("duplicate node index " + num(index));
        slots_[index] = std::move(value);
        return std::nullopt;
    }

    // Every slot is filled once n entries were placed without error.
    std::vector<T> take() {
        // Each optional is dereferenced without a test, so calling this before n successful
        // placements would read an empty slot. The values are moved out, which makes it a one-time
        // call.
        std::vector<T> out;
        out.reserve(slots_.size());
        for (auto& slot : slots_) out.push_back(std::move(*slot));
        return out;
    }

private:
    // An empty optional marks a slot not yet named, which is how place() recognises a duplicate.
    std::vector<std::optional<T>> slots_;
};

// ---------------------------------------------------------------------------------------
// Node trees: children in bounds, root in bounds, each node reached at most once.

template <class Node>
std::optional<IrImportError> node_tree_shape_fault(const std::vector<Node>& nodes, std::uint64_t root) {
    // Works in two passes: first the child positions of the whole list, then a walk from the root
    // that meets each node at most once. The second pass indexes by child without a range test and
    // depends on the first. Nodes that the root does not reach are accepted, though their children
    // must still be in range.
    const std::uint64_t n = nodes.size();
    for (std::uint64_t id = 0; id < n; ++id) {
        std::optional<IrImportError> fault;
        // The callback cannot end the iteration, so it tests `fault` itself to keep the first bad
        // child.
        for_each_child(nodes[id], [&](std::uint64_t child) {
            if (!fault && child >= n) fault = node_error("child " + num(child) + " of node " + num(id) + " names no node");
        });
        if (fault) return fault;
    }
    // Also catches an empty node list, where even root 0 is out of range, before `reached` and
    // `nodes` are indexed by the root.
    if (root >= n) return node_error("root node " + num(root) + " names no node");
    std::vector<bool> reached(n, false);
    // An explicit stack keeps a very deep chain of nodes from using up the call stack.
    std::vector<std::uint64_t> stack{root};
    // Marked before the walk starts, so a child link back to the root counts as a second visit.
    reached[root] = true;
    while (!stack.empty()) {
        const std::uint64_t id = stack.back();
        stack.pop_back();
        std::optional<IrImportError> fault;
        for_each_child(nodes[id], [&](std::uint64_t child) {
            if (fault) return;
            // Refuses both cycles and shared subtrees. If node 0 has children 1 and 2 and node 1
            // also has child 2, the second link to node 2 is the fault. Marking when a node is
            // pushed, rather than when it is popped, keeps it from standing on the stack twice and
            // makes the loop end.
            if (reached[child]) {
                fault = node_error("node " + num(child) + " is reached more than once from the root");
                return;
            }
            reached[child] = true;
            stack.push_back(child);
        });
        if (fault) return fault;
    }
    return std::nullopt;
}

std::optional<IrImportError> oblivious_shape_fault(std::uint64_t levels, std::uint64_t leaves) {
    // Has to precede the shift below, because shifting a 64-bit value by 64 or more is undefined.
    if (levels > MAX_OBLIVIOUS_IMPORT_LEVELS) {
        return node_error("oblivious tree has " + num(levels) + " levels, at most " +
                          num(MAX_OBLIVIOUS_IMPORT_LEVELS) + " are supported");
    }
    // Each level doubles the leaves: 3 levels need 8, and a tree without levels needs exactly 1.
    const std::uint64_t expected = std::uint64_t{1} << levels;
    if (leaves != expected) {
        return node_error("oblivious tree of " + num(levels) + " levels needs " + num(expected) + " leaves, found " +
                          num(leaves));
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// Splits.

struct SplitFields {
    // The common form of both split families, so that one split_fault call serves binary nodes and
    // oblivious levels.
    std::uint64_t feature;
    std::uint16_t threshold_bin;
    FeatureBins::Test test;
};

// A boolean test has no threshold, so bin 0 is filled in. split_fault ignores it for that test,
// but it is also what the imported node stores.
SplitFields split_fields(const BinarySplit& split) {
    if (const auto* numeric = std::get_if<NumericThresholdSplit>(&split)) {
        return {numeric->feature_index, numeric->threshold_bin, FeatureBins::Test::Numeric};
    }
    return {std::get<BooleanTestSplit>(split).feature_index, 0, FeatureBins::Test::Boolean};
}

// The same mapping for oblivious levels, whose split alternatives are separate types.
SplitFields split_fields(const ObliviousSplit& split) {
    if (const auto* numeric = std::get_if<ObliviousNumericThresholdSplit>(&split)) {
        return {numeric->feature_index, numeric->threshold_bin, FeatureBins::Test::Numeric};
    }
    return {std::get<ObliviousBooleanTestSplit>(split).feature_index, 0, FeatureBins::Test::Boolean};
}

// Copies without judging, so levels_fault has to run before the tree is handed out. The kind of
// test is not passed on to TreeLevel; that check is what ties the split's kind to the kind of its
// feature. Absent impurity and gain become 0.0.
std::vector<TreeLevel> oblivious_levels_from_ir(const std::vector<ObliviousLevel>& levels) {
    std::vector<TreeLevel> out;
    out.reserve(levels.size());
    for (const ObliviousLevel& level : levels) {
        const SplitFields split = split_fields(level.split);
        out.push_back(TreeLevel{split.feature, level.stats.sample_count, level.stats.impurity.value_or(0.0),
                                level.stats.gain.value_or(0.0), split.threshold_bin});
    }
    return out;
}

// Reads the document's levels rather than the converted ones, because the test kind is still known
// there. The lowest faulty level is reported.
std::optional<IrImportError> levels_fault(const std::vector<ObliviousLevel>& levels, const FeatureBins& bins) {
    for (std::uint64_t i = 0; i < levels.size(); ++i) {
        const SplitFields split = split_fields(levels[i].split);
        if (auto fault = bins.split_fault(level_where(i), split.test, split.feature, split.threshold_bin)) return fault;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------
// The four tree paths. Each gets the boundaries the tree will own and the budget its copies
// are taken from.

struct TreeScope {
    // References only: the context, bins and budget must outlive the scope and the import that
    // uses it.
    const TreeImportContext& context;
    const FeatureBins& bins;
    // Mutable and shared: in an ensemble, what one member takes is no longer there for the next.
    ExpansionBudget& budget;
    // Asked every StopStride::STEPS nodes of a node tree: one tree may hold millions.
    const StopSignal* stop = nullptr;
};

// Class counts of a classification node: a copy of the present list, or an empty list to be
// filled with zeros once the tree has passed every check (`countless` remembers where).
std::vector<std::uint64_t> counts_or_later(const NodeStats& stats, std::uint64_t slot,
                                           std::vector<std::uint64_t>& countless) {
    // `slot` is recorded without a range check. In the node tree builder it is noted before the
    // node is placed, and a bad id then makes place() fail, so the list is read only when its ids
    // are real positions.
    if (stats.class_counts) return *stats.class_counts;
    countless.push_back(slot);
    return {};
}

// The tree's own label copy and the zero counts, charged to the budget before they are made.
std::optional<IrImportError> charge_class_copies(ExpansionBudget& budget, std::uint64_t countless,
                                                 std::uint64_t classes) {
    // Three nodes without counts and 4 classes cost 3 * 4 + 4 = 16 entries, the last 4 being the
    // tree's own label list. Saturation turns a product too large for 64 bits into a request of
    // UINT64_MAX instead of a small wrapped one.
    return budget.take(saturating_add(saturating_mul(countless, classes), classes));
}

// Fills everything but the tree itself, which the caller assigns afterwards. The context must hold
// class labels, which import_tree checks before it chooses a classifier path. max_features and
// seed are not carried over from the document to the tree.
DecisionTreeClassifier classifier_shell(const TreeImportContext& context, BinBoundaries boundaries) {
    DecisionTreeClassifier out;
    out.max_features = std::nullopt;
    out.max_depth = context.options.max_depth;
    out.min_samples_split = context.options.min_samples_split;
    out.min_samples_leaf = context.options.min_samples_leaf;
    out.seed = 0;
    out.class_labels = *context.class_labels;
    out.bin_boundaries = std::move(boundaries);
    out.num_features = context.feature_count;
    out.canaries = context.canaries;
    out.tree_type = context.tree_type;
    out.criterion = context.criterion;
    return out;
}

// Faults come out in a fixed order: payload and placement at once, then the first deferred split
// or count fault, then the shape, then the budget. Zero counts are created last, so a refused
// document never causes them to be allocated.
ModelResult classifier_node_tree(const TreeScope& scope, BinBoundaries boundaries, const NodeTreeDefinition& tree) {
    const std::vector<double>& labels = *scope.context.class_labels;
    const std::uint64_t classes = labels.size();
    // Sized by the node list, which makes the node ids a permutation of 0 to n - 1; list order
    // itself has no meaning.
    Slots<ClassifierNode> slots(tree.nodes.size());
    std::vector<std::uint64_t> countless;
    DeferredFault deferred;
    StopStride stride;
    for (const NodeTreeNode& node : tree.nodes) {
        // The stride is tested first, so the signal is asked only when a stride is due and not for
        // each node.
        if (stride.due() && stop_requested(scope.stop)) return std::unexpected(IrImportError::Interrupted{});
        std::optional<IrImportError> placed;
        if (const auto* leaf = std::get_if<LeafNode>(&node)) {
            // The payload is read before the leaf is placed, so a leaf with both a bad class and a
            // duplicate id is reported for its class.
            auto class_index = class_index_leaf_from_ir(leaf->leaf, labels);
            if (!class_index) return std::unexpected(std::move(class_index.error()));
            auto counts = counts_or_later(leaf->stats, leaf->node_id, countless);
            // Must stay ahead of the placement below, which moves `counts` away and would leave an
            // empty list to check.
            if (leaf->stats.class_counts) deferred.note(counts_fault(node_where(leaf->node_id), counts, classes));
            placed = slots.place(leaf->node_id, ClassifierLeaf{std::move(counts), *class_index, leaf->stats.sample_count});
        } else if (const auto* binary = std::get_if<BinaryBranchNode>(&node)) {
            const SplitFields split = split_fields(binary->split);
            const NodeStats& stats = binary->stats;
            auto counts = counts_or_later(stats, binary->node_id, countless);
            const std::string where = node_where(binary->node_id);
            // Noted before the counts, so a node with both faults is reported for its split.
            deferred.note(scope.bins.split_fault(where, split.test, split.feature, split.threshold_bin));
            if (stats.class_counts) deferred.note(counts_fault(where, counts, classes));
            placed = slots.place(binary->node_id,
                                 ClassifierBinary{std::move(counts), split.feature, binary->children.left,
                                                  binary->children.right, stats.sample_count,
                                                  stats.impurity.value_or(0.0), stats.gain.value_or(0.0),
                                                  split.threshold_bin});
        } else {
            const auto& multiway = std::get<MultiwayBranchNode>(node);
            // The class given to rows whose bin matches no branch goes through the same check as a
            // leaf, since it too becomes a position in the label list.
            auto fallback = class_index_leaf_from_ir(multiway.unmatched_leaf, labels);
            if (!fallback) return std::unexpected(std::move(fallback.error()));
            const NodeStats& stats = multiway.stats;
            auto counts = counts_or_later(stats, multiway.node_id, countless);
            const std::string where = node_where(multiway.node_id);
            // The 0 is a filler: the multiway test does not look at the threshold.
            deferred.note(scope.bins.split_fault(where, FeatureBins::Test::Multiway, multiway.split.feature_index, 0));
            deferred.note(repeated_bin_fault(where, multiway.branches));
            if (stats.class_counts) deferred.note(counts_fault(where, counts, classes));
            placed = slots.place(multiway.node_id,
                                 ClassifierMultiway{multiway.branches, std::move(counts), multiway.split.feature_index,
                                                    *fallback, stats.sample_count, stats.impurity.value_or(0.0),
                                                    stats.gain.value_or(0.0)});
        }
        // Ends the import at once, ahead of split and count faults already noted. A bad split in
        // the first node and a duplicate id in the last are reported as the duplicate.
        if (placed) return std::unexpected(std::move(*placed));
    }
    if (deferred.fault) return std::unexpected(std::move(*deferred.fault));

    // Every node was placed without error by now, which is what take() requires. Positions in
    // `nodes` equal node ids from here on, so the root and child numbers can be used unchanged.
    ClassifierNodeTree out{slots.take(), tree.root_node_id};
    if (auto fault = node_tree_shape_fault(out.nodes, out.root)) return std::unexpected(std::move(*fault));
    // Charged before the zeros and the label copy are made, so that the refusal comes ahead of the
    // allocation.
    if (auto fault = charge_class_copies(scope.budget, countless.size(), classes)) {
        return std::unexpected(std::move(*fault));
    }
    for (const std::uint64_t id : countless) {
        // The recorded ids were placed successfully, so they are valid positions, and each node
        // kind has a class_counts list to fill.
        std::visit([&](auto& n) { n.class_counts.assign(classes, 0); }, out.nodes[id]);
    }
    DecisionTreeClassifier model = classifier_shell(scope.context, std::move(boundaries));
    model.tree = std::move(out);
    return model;
}

// Placement, payload, shape, splits, counts and budget are checked in that order, and the first
// failure returns. Nothing needs deferring, because the structural checks stand after the loops
// over the leaves.
ModelResult classifier_oblivious_tree(const TreeScope& scope, BinBoundaries boundaries,
                                      const ObliviousTreeDefinition& tree) {
    const std::vector<double>& labels = *scope.context.class_labels;
    const std::uint64_t classes = labels.size();
    const std::size_t n = tree.leaves.size();

    // 1. Every leaf index is placed before any payload is looked at.
    Slots<std::uint64_t> sample_slots(n);
    // Doubles as the index check for the whole function: once it passes, leaf_index is below n and
    // unique, and the later loops use it as a position without testing.
    for (const IndexedLeaf& leaf : tree.leaves) {
        if (auto fault = sample_slots.place(leaf.leaf_index, leaf.stats.sample_count)) {
            return std::unexpected(std::move(*fault));
        }
    }
    ClassifierObliviousTree out;
    out.leaf_sample_counts = sample_slots.take();

    // 2. Class counts by leaf index (the indices are now known to be a permutation).
    std::vector<std::uint64_t> countless;
    out.leaf_class_counts.resize(n);
    for (const IndexedLeaf& leaf : tree.leaves) {
        // Leaves without counts get an empty list here and are noted for the zero fill at the end.
        out.leaf_class_counts[leaf.leaf_index] = counts_or_later(leaf.stats, leaf.leaf_index, countless);
    }

    // 3. Levels.
    out.levels = oblivious_levels_from_ir(tree.levels);

    // 4. Payloads, in list order.
    out.leaf_class_indices.resize(n);
    // Walks in list order, so with several bad payloads the one listed first is reported, not the
    // one with the lowest leaf index.
    for (const IndexedLeaf& leaf : tree.leaves) {
        auto class_index = class_index_leaf_from_ir(leaf.leaf, labels);
        if (!class_index) return std::unexpected(std::move(class_index.error()));
        out.leaf_class_indices[leaf.leaf_index] = *class_index;
    }

    // The indices are known to run from 0 to n - 1; this adds that n is the power of two the
    // levels call for, for example 4 leaves for 2 levels.
    if (auto fault = oblivious_shape_fault(out.levels.size(), n)) return std::unexpected(std::move(*fault));
    if (auto fault = levels_fault(tree.levels, scope.bins)) return std::unexpected(std::move(*fault));
    // Lists are checked in the document's own form, since leaves without one hold an empty list in
    // `out` that would fail the length test.
    for (const IndexedLeaf& leaf : tree.leaves) {
        if (!leaf.stats.class_counts) continue;
        if (auto fault = counts_fault("leaf " + num(leaf.leaf_index), *leaf.stats.class_counts, classes)) {
            return std::unexpected(std::move(*fault));
        }
    }
    if (auto fault = charge_class_copies(scope.budget, countless.size(), classes)) {
        return std::unexpected(std::move(*fault));
    }
    // Runs after the charge, and brings the lists left empty above to one entry per class.
    for (const std::uint64_t index : countless) out.leaf_class_counts[index].assign(classes, 0);

    DecisionTreeClassifier model = classifier_shell(scope.context, std::move(boundaries));
    model.tree = std::move(out);
    return model;
}

// Copies the options whole and then clears the feature limit and the seed, so an imported tree
// carries neither. The caller assigns the tree.
DecisionTreeRegressor regressor_shell(const TreeImportContext& context, BinBoundaries boundaries) {
    DecisionTreeRegressor out;
    out.options = context.options;
    out.options.max_features = std::nullopt;
    out.options.seed = 0;
    out.bin_boundaries = std::move(boundaries);
    out.num_features = context.feature_count;
    out.canaries = context.canaries;
    // The path choice admits only cart, randomized and oblivious here.
    out.tree_type = regression_kind_of(context.tree_type).value_or(RegressionTreeKind::Cart);
    out.criterion = context.criterion;
    return out;
}

// Keeps the fault order of the classifier path, but has no budget charge, since no label copy or
// zero counts are made. Class counts in the statistics are neither checked nor stored.
ModelResult regression_node_tree(const TreeScope& scope, BinBoundaries boundaries, const NodeTreeDefinition& tree) {
    Slots<RegressorNode> slots(tree.nodes.size());
    DeferredFault deferred;
    StopStride stride;
    for (const NodeTreeNode& node : tree.nodes) {
        if (stride.due() && stop_requested(scope.stop)) return std::unexpected(IrImportError::Interrupted{});
        std::optional<IrImportError> placed;
        if (const auto* leaf = std::get_if<LeafNode>(&node)) {
            const auto* value = std::get_if<RegressionValueLeaf>(&leaf->leaf);
            // A class_index payload ends the import here, also for members of a boosted
            // classifier, whose trees are read as regression trees.
            if (value == nullptr) {
                return std::unexpected(leaf_error("regression trees require regression_value leaves"));
            }
            placed = slots.place(leaf->node_id,
                                 RegressorLeaf{leaf->stats.variance, value->value, leaf->stats.sample_count});
        } else if (const auto* binary = std::get_if<BinaryBranchNode>(&node)) {
            const SplitFields split = split_fields(binary->split);
            const NodeStats& stats = binary->stats;
            deferred.note(
                scope.bins.split_fault(node_where(binary->node_id), split.test, split.feature, split.threshold_bin));
            placed = slots.place(binary->node_id,
                                 RegressorBinary{stats.variance, split.feature, binary->children.left,
                                                 binary->children.right, stats.sample_count,
                                                 stats.impurity.value_or(0.0), stats.gain.value_or(0.0),
                                                 split.threshold_bin});
        } else {
            // Returned directly, so it wins over a split fault already deferred from an earlier
            // node.
            return std::unexpected(node_error("regression trees do not support multiway branches"));
        }
        if (placed) return std::unexpected(std::move(*placed));
    }
    // Comes before take() and the shape check, so a bad split is reported ahead of a bad child
    // link.
    if (deferred.fault) return std::unexpected(std::move(*deferred.fault));

    RegressorNodeTree out{slots.take(), tree.root_node_id};
    if (auto fault = node_tree_shape_fault(out.nodes, out.root)) return std::unexpected(std::move(*fault));
    DecisionTreeRegressor model = regressor_shell(scope.context, std::move(boundaries));
    model.tree = std::move(out);
    return model;
}

// The regression counterpart of the oblivious classifier: leaves are placed by index first, and
// the later loops rely on those indices being a permutation.
ModelResult regression_oblivious_tree(const TreeScope& scope, BinBoundaries boundaries,
                                      const ObliviousTreeDefinition& tree) {
    const std::size_t n = tree.leaves.size();
    Slots<std::uint64_t> sample_slots(n);
    for (const IndexedLeaf& leaf : tree.leaves) {
        if (auto fault = sample_slots.place(leaf.leaf_index, leaf.stats.sample_count)) {
            return std::unexpected(std::move(*fault));
        }
    }
    RegressorObliviousTree out;
    out.leaf_sample_counts = sample_slots.take();
    out.leaf_variances.resize(n);
    // Indexed without a test, which holds only because sample_slots accepted each leaf_index
    // above.
    for (const IndexedLeaf& leaf : tree.leaves) out.leaf_variances[leaf.leaf_index] = leaf.stats.variance;
    out.levels = oblivious_levels_from_ir(tree.levels);
    out.leaf_values.resize(n);
    for (const IndexedLeaf& leaf : tree.leaves) {
        const auto* value = std::get_if<RegressionValueLeaf>(&leaf.leaf);
        if (value == nullptr) {
            return std::unexpected(leaf_error("regression oblivious leaves require regression_value"));
        }
        out.leaf_values[leaf.leaf_index] = value->value;
    }

    // Runs after the payload loop, so a tree with both a wrong leaf count and a wrong payload is
    // reported for the payload.
    if (auto fault = oblivious_shape_fault(out.levels.size(), n)) return std::unexpected(std::move(*fault));
    if (auto fault = levels_fault(tree.levels, scope.bins)) return std::unexpected(std::move(*fault));

    DecisionTreeRegressor model = regressor_shell(scope.context, std::move(boundaries));
    model.tree = std::move(out);
    return model;
}

// First decides whether tree form and declared type belong together, then picks the builder.
// `boundaries` becomes the tree's own copy, while splits are checked against scope.bins, so the
// two must describe the same features.
ModelResult import_tree(const TreeScope& scope, BinBoundaries boundaries, const TreeDefinition& tree) {
    const TreeImportContext& context = scope.context;
    const bool oblivious = std::holds_alternative<ObliviousTreeDefinition>(tree);
    const TreeType type = context.tree_type;
    bool accepted = false;
    if (oblivious) {
        // Oblivious levels require the oblivious type, and the node tree cases below do not list
        // that type, so neither form can stand in for the other.
        accepted = type == TreeType::Oblivious;
    } else if (context.task == Task::Classification) {
        accepted = type == TreeType::Id3 || type == TreeType::C45 || type == TreeType::Cart ||
                   type == TreeType::Randomized;
    } else {
        // Id3 and C45 are missing here: with regression as the task, they are refused as an
        // unsupported representation.
        accepted = type == TreeType::Cart || type == TreeType::Randomized;
    }
    if (!accepted) {
        return std::unexpected(
            IrImportError::UnsupportedTreeRepresentation{oblivious ? "oblivious_levels" : "node_tree"});
    }
    if (context.task == Task::Classification) {
        // Stands after the form check, so a mismatched form is reported first. The classifier
        // builders dereference the labels without testing them.
        if (!context.class_labels) return std::unexpected(IrImportError::MissingClassLabels{});
        if (oblivious) return classifier_oblivious_tree(scope, std::move(boundaries), std::get<ObliviousTreeDefinition>(tree));
        return classifier_node_tree(scope, std::move(boundaries), std::get<NodeTreeDefinition>(tree));
    }
    if (oblivious) return regression_oblivious_tree(scope, std::move(boundaries), std::get<ObliviousTreeDefinition>(tree));
    return regression_node_tree(scope, std::move(boundaries), std::get<NodeTreeDefinition>(tree));
}

// Ensemble members in list order; the first failure ends the collection.
std::expected<std::vector<TrainedModel>, IrImportError> import_members(const TreeScope& scope,
                                                                      const std::vector<TreeDefinition>& trees,
                                                                      const StopSignal* stop) {
    std::vector<TrainedModel> members;
    members.reserve(trees.size());
    for (const TreeDefinition& tree : trees) {
        // Asked before each member, because the oblivious builders do not ask the signal at all.
        if (stop_requested(stop)) return std::unexpected(IrImportError::Interrupted{});
        // The context keeps its boundaries, as the next member and the ensemble itself still need
        // them.
        auto member = import_tree(scope, scope.context.bin_boundaries, tree);
        if (!member) return std::unexpected(std::move(member.error()));
        members.push_back(std::move(*member));
    }
    return members;
}

}  // namespace

// Returns the index only if it lies inside `labels` and the leaf's own class value agrees with the
// label there. With labels 0 and 1, index 1 with value 1 passes, while index 1 with value 0 is
// refused.
std::expected<std::uint64_t, IrImportError> class_index_leaf_from_ir(const LeafPayload& payload,
                                                                     const std::vector<double>& labels) {
    const auto* leaf = std::get_if<ClassIndexLeaf>(&payload);
    if (leaf == nullptr) return std::unexpected(leaf_error("expected class_index leaf"));
    // Checked before the label is read. An empty label list fails here for any index.
    if (leaf->class_index >= labels.size()) {
        return std::unexpected(leaf_error("class index " + num(leaf->class_index) + " out of bounds"));
    }
    const double label = labels[leaf->class_index];
    // Compares bit patterns instead of using ==. A NaN label therefore matches an identical NaN,
    // and 0.0 does not match -0.0.
    if (std::bit_cast<std::uint64_t>(leaf->class_value) != std::bit_cast<std::uint64_t>(label)) {
        return std::unexpected(leaf_error("class value " + float_text(leaf->class_value) +
                                          " does not match class order entry " + float_text(label)));
    }
    return leaf->class_index;
}

// The output schema's class order takes precedence, and the training labels are read only when it
// is absent. A list that is present but empty still counts as present.
std::expected<std::vector<double>, IrImportError> class_labels_from_ir(const ModelPackageIr& ir) {
    if (ir.output_schema.class_order) return *ir.output_schema.class_order;
    if (ir.training_metadata.class_labels) return *ir.training_metadata.class_labels;
    return std::unexpected(IrImportError::MissingClassLabels{});
}

// Checks the range of the entries, then their number, then fills one slot per feature and looks
// for gaps. On success the result has exactly feature_count entries, with nullopt for binary
// features.
std::expected<BinBoundaries, IrImportError> feature_binning_from_ir(const ModelPackageIr& ir, BoundsSource bounds) {
    const std::uint64_t n = ir.input_schema.feature_count;
    const auto& entries = ir.preprocessing.numeric_binning.features;
    auto index_of = [](const FeatureBinning& binning) {
        return std::visit([](const auto& b) { return b.feature_index; }, binning);
    };
    for (const FeatureBinning& binning : entries) {
        const std::uint64_t index = index_of(binning);
        if (index >= n) {
            // The second number is the feature count that this entry would imply: index 7 implies
            // 8 features. Saturation keeps an index of UINT64_MAX from being reported as 0.
            return std::unexpected(IrImportError::InputFeatureCountMismatch{n, saturating_add(index, 1)});
        }
    }
    // Fewer entries than features leave a feature without one; decided without making a slot
    // per declared feature, since the count is only a number in the document.
    const IrImportError uncovered = IrImportError::InvalidPreprocessing{"every feature must have a preprocessing entry"};
    if (n > entries.size()) return std::unexpected(uncovered);

    // n is at most the number of entries at this point, so the allocation is bounded by what the
    // document really holds.
    BinBoundaries::List slots(n);
    // Needed beside `slots`, where a binary feature and a feature without an entry would both be
    // nullopt.
    std::vector<bool> set(n, false);
    for (const FeatureBinning& binning : entries) {
        const std::uint64_t index = index_of(binning);
        if (const auto* numeric = std::get_if<NumericFeatureBinning>(&binning)) {
            slots[index] = numeric->boundaries;
            // Only JSON text writes a non-finite bound as null, so other sources skip the repair.
            // It changes the slot's copy and leaves the document as it was.
            if (bounds == BoundsSource::JsonText && !restore_null_bounds(*slots[index])) {
                return std::unexpected(IrImportError::InvalidPreprocessing{
                    "a null upper_bound of feature " + num(index) + " stands between finite bounds"});
            }
        } else {
            slots[index] = std::nullopt;
        }
        set[index] = true;
    }
    // Finds the gap that the size test cannot see: with 3 features and entries for 0, 1 and 1 the
    // numbers agree, but feature 2 was never set.
    if (std::find(set.begin(), set.end(), false) != set.end()) return std::unexpected(uncovered);
    return slots;
}

// Imports one definition under a budget of its own. The labels sit in the context and not in the
// tree, so they are added to the allowance: 34 tree values, 2 labels and the slack of 1048576 give
// 1048612 entries.
std::expected<TrainedModel, IrImportError> tree_from_ir(const TreeImportContext& context, const TreeDefinition& tree,
                                                        const StopSignal* stop) {
    const FeatureBins bins(context.bin_boundaries);
    std::uint64_t values = tree_values(tree);
    if (context.class_labels) values = saturating_add(values, context.class_labels->size());
    ExpansionBudget budget(saturating_add(values, EXPANSION_SLACK_ENTRIES));
    return import_tree(TreeScope{context, bins, budget, stop}, context.bin_boundaries, tree);
}

// Validates the document-wide fields before touching a tree, then assembles the kind of model that
// the algorithm names. Optional training settings that are absent fall back to the library's
// defaults.
std::expected<TrainedModel, IrImportError> model_from_ir(const ModelPackageIr& ir, BoundsSource bounds,
                                                         const StopSignal* stop) {
    using E = IrImportError;
    // Asked first, so a document of another version is reported as such and not for a field that
    // version may treat differently.
    if (ir.ir_version != IR_VERSION) return std::unexpected(E::UnsupportedIrVersion{ir.ir_version});
    if (ir.format_name != IR_FORMAT_NAME) return std::unexpected(E::UnsupportedIrFormat{ir.format_name});
    if (ir.model.supports_missing) {
        return std::unexpected(E::InvalidInferenceOptions{"missing values are not supported in IR v1"});
    }
    if (ir.model.supports_categorical) {
        return std::unexpected(E::InvalidInferenceOptions{"categorical features are not supported in IR v1"});
    }
    const InferenceOptions& options = ir.inference_options;
    // One spelling is accepted. The text is not kept in the model, so a document with another
    // comparison rule has to be refused here or the difference would be lost.
    if (options.threshold_comparison != "leq_left_gt_right") {
        return std::unexpected(
            E::InvalidInferenceOptions{"unsupported threshold comparison '" + options.threshold_comparison + "'"});
    }
    if (options.nan_policy != "not_supported") {
        return std::unexpected(E::InvalidInferenceOptions{"unsupported nan policy '" + options.nan_policy + "'"});
    }
    const auto algorithm = parse_algorithm(ir.model.algorithm);
    if (!algorithm) return std::unexpected(E::UnsupportedAlgorithm{ir.model.algorithm});
    const auto task = parse_task(ir.model.task);
    if (!task) return std::unexpected(E::UnsupportedTask{ir.model.task});
    const auto tree_type = parse_tree_type(ir.model.tree_type);
    if (!tree_type) return std::unexpected(E::UnsupportedTreeType{ir.model.tree_type});
    // Boosting grows binary trees only; a multiway type could not even be named in its
    // training record.
    if (*algorithm == Algorithm::GradientBoosting && (*tree_type == TreeType::Id3 || *tree_type == TreeType::C45)) {
        return std::unexpected(E::UnsupportedTreeType{ir.model.tree_type});
    }
    const TrainingMetadata& metadata = ir.training_metadata;
    const auto criterion = parse_ir_criterion(metadata.criterion);
    if (!criterion) {
        return std::unexpected(E::InvalidInferenceOptions{"unsupported criterion '" + metadata.criterion + "'"});
    }
    // Precedes the label and tree checks, so a preprocessing fault is reported ahead of those.
    auto boundaries = feature_binning_from_ir(ir, bounds);
    if (!boundaries) return std::unexpected(std::move(boundaries.error()));

    TreeImportContext context;
    context.task = *task;
    context.tree_type = *tree_type;
    context.criterion = *criterion;
    context.bin_boundaries = std::move(*boundaries);
    context.feature_count = ir.input_schema.feature_count;
    context.options.max_features = std::nullopt;
    context.options.max_depth = metadata.max_depth.value_or(DEFAULT_MAX_DEPTH);
    context.options.min_samples_split = metadata.min_samples_split.value_or(DEFAULT_MIN_SAMPLES_SPLIT);
    context.options.min_samples_leaf = metadata.min_samples_leaf.value_or(DEFAULT_MIN_SAMPLES_LEAF);
    context.options.seed = 0;
    context.canaries = metadata.canaries;
    // Missing labels are no error yet, since a regression document has none. A classification
    // import reports them later, in import_tree or in the boosting case.
    if (auto labels = class_labels_from_ir(ir)) context.class_labels = std::move(*labels);

    const std::uint64_t values = document_values(ir);
    // One allowance for the whole document, so the copies of all members together are held against
    // it.
    ExpansionBudget budget(saturating_add(values, EXPANSION_SLACK_ENTRIES));
    // Built while the context still owns its boundaries, since the cases below move them out.
    const FeatureBins bins(context.bin_boundaries);
    const std::vector<TreeDefinition>& trees = ir.model.trees;
    // An absent value means all features, and at least 1 even for a document that declares none.
    const std::uint64_t max_features =
        metadata.max_features.value_or(std::max<std::uint64_t>(context.feature_count, 1));

    switch (*algorithm) {
        case Algorithm::DecisionTree: {
            if (trees.size() != 1) return std::unexpected(E::UnexpectedTreeCount{trees.size()});
            // Asked here because import_tree polls only inside node trees, and then only at stride
            // intervals.
            if (stop_requested(stop)) return std::unexpected(E::Interrupted{});
            // The tree can take the context's boundaries without a copy: it is the sole user, and
            // the builder checks splits against `bins`, which holds its own copy.
            BinBoundaries own = std::move(context.bin_boundaries);
            return import_tree(TreeScope{context, bins, budget, stop}, std::move(own), trees.front());
        }
        case Algorithm::RandomForest: {
            // Its labels and its averages come from its members.
            if (trees.empty()) return std::unexpected(E::InvalidTreeNode{"a random forest needs at least one tree"});
            auto members = import_members(TreeScope{context, bins, budget, stop}, trees, stop);
            if (!members) return std::unexpected(std::move(members.error()));
            RandomForest forest;
            forest.members = std::move(*members);
            // Moved only after the members are built, because each of them copies the boundaries
            // from the context.
            forest.bin_boundaries = std::move(context.bin_boundaries);
            forest.max_features = max_features;
            forest.n_features = context.feature_count;
            forest.classification = *task == Task::Classification;
            forest.compute_oob = metadata.compute_oob;
            forest.tree_type = *tree_type;
            forest.criterion = *criterion;
            forest.seed = metadata.seed;
            forest.oob_score = metadata.oob_score;
            return forest;
        }
        case Algorithm::GradientBoosting: {
            GradientBoostedTrees boosted;
            boosted.tree_weights = ir.model.aggregation.tree_weights;
            boosted.base_score = ir.model.aggregation.base_score.value_or(0.0);
            if (*task == Task::Classification) {
                // A boosted classifier answers with label 0 or 1 by its sigmoid.
                if (!context.class_labels || context.class_labels->size() < 2) {
                    return std::unexpected(E::MissingClassLabels{});
                }
                if (context.class_labels->size() > 2) {
                    return std::unexpected(E::InvalidInferenceOptions{
                        "boosted classification needs exactly 2 class labels, found " +
                        num(context.class_labels->size())});
                }
            }
            // Leaves an engaged but emptied optional in `context`, which the copy below inherits;
            // that is why the copy is reset explicitly.
            boosted.class_labels = std::move(context.class_labels);
            // Members hold the raw values the model sums: regression trees without labels.
            TreeImportContext member_context = context;
            // Routes the members to the regression builders, so a boosted classifier's leaves must
            // hold regression_value payloads as well.
            member_context.task = Task::Regression;
            member_context.class_labels.reset();
            auto members = import_members(TreeScope{member_context, bins, budget, stop}, trees, stop);
            if (!members) return std::unexpected(std::move(members.error()));
            boosted.members = std::move(*members);
            boosted.bin_boundaries = std::move(context.bin_boundaries);
            boosted.learning_rate = metadata.learning_rate.value_or(DEFAULT_LEARNING_RATE);
            boosted.top_gradient_fraction = metadata.top_gradient_fraction.value_or(DEFAULT_TOP_GRADIENT_FRACTION);
            boosted.other_gradient_fraction =
                metadata.other_gradient_fraction.value_or(DEFAULT_OTHER_GRADIENT_FRACTION);
            boosted.max_features = max_features;
            boosted.n_features = context.feature_count;
            boosted.canaries = context.canaries;
            // Taken from the document's task, not from member_context, which says regression for
            // both kinds of model.
            boosted.classification = *task == Task::Classification;
            boosted.bootstrap = metadata.bootstrap.value_or(false);
            boosted.tree_type = *tree_type;
            boosted.seed = metadata.seed;
            return boosted;
        }
    }
    // Reached only if the algorithm matches none of the cases above; it keeps the function from
    // ending without a result.
    return std::unexpected(E::UnsupportedAlgorithm{ir.model.algorithm});
}

std::expected<TrainedModel, IrImportError> model_from_ir_json(std::string_view text, const StopSignal* stop) {
    JsonResult<ModelPackageIr> document = read_model_package_ir_json(text, stop);
    // Asked before the parse result is looked at, so a read cut short by the signal is reported as
    // an interruption and not as invalid JSON or an incomplete document.
    if (stop_raised(stop)) return std::unexpected(IrImportError::Interrupted{});
    if (!document) return std::unexpected(IrImportError::InvalidJson{document.error().message()});
    // JsonText turns on the repair of null upper bounds, which the reader has left as
    // placeholders.
    return model_from_ir(*document, BoundsSource::JsonText, stop);
}

}  // namespace wendlemoor
