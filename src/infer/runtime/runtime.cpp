/*
 * Checks that an optimized runtime is well formed and answers questions about it. The Validator
 * walks nested ensembles with an explicit list, picks the check for each level by its variant
 * alternative, and stops at the first failure with a text that names the place. Flat trees are
 * kept free of loops by letting jumps go forward only, while standard classifier trees need a
 * search for cycles. The remaining functions give the class labels, the number of input features
 * the tests need, and the class probabilities that the layout code stores in leaves.
 */
#include "infer/runtime/runtime.hpp"

#include <algorithm>
#include <optional>

#include "support/errors.hpp"

namespace wendlemoor {

namespace {

// Lives at namespace scope because class_labels returns a reference to it for runtimes without
// labels.
const std::vector<double> NO_LABELS;

std::string at_node(std::size_t index) { return "node " + std::to_string(index); }

// Checks of one runtime level; members of ensembles are handed back through `members`
// so that the walk over nested runtimes stays iterative.
class Validator {
public:
    Validator(std::optional<std::size_t> n_features, const StopSignal* stop) : n_features_(n_features), stop_(stop) {}

    // The root has depth 1 and members are one deeper than their ensemble, so the nesting limit is
    // inclusive. A level's members are queued only after the level itself has passed. The list is
    // popped from the back, so among several broken members the last one is reported.
    std::expected<void, std::string> run(const OptimizedRuntime& root) {
        std::vector<std::pair<const OptimizedRuntime*, std::size_t>> pending{{&root, 1}};
        while (!pending.empty()) {
            // Returned without the prefix that fail adds, so a stopped check reads differently
            // from a broken runtime.
            if (stop_requested(stop_)) return std::unexpected(VALIDATION_STOPPED);
            auto [runtime, depth] = pending.back();
            pending.pop_back();
            if (depth > MAX_RUNTIME_NESTING)
                return fail("ensembles are nested more than " + std::to_string(MAX_RUNTIME_NESTING) +
                            " levels deep");
            auto checked = std::visit([&](const auto& v) { return check(v); }, runtime->value);
            if (!checked) return checked;
            if (const auto* members = members_of(*runtime))
                for (const auto& member : *members) pending.emplace_back(&member, depth + 1);
        }
        return {};
    }

private:
    // Empty when the input's width is unknown; check_feature then accepts any index.
    std::optional<std::size_t> n_features_;
    const StopSignal* stop_;

    static std::expected<void, std::string> fail(const std::string& what) {
        return std::unexpected("Invalid optimized runtime: " + what + ".");
    }

    // Recognises an ensemble by its `trees` field, so a new alternative with such a field joins
    // the walk without a change here. A null result means a single tree.
    static const std::vector<OptimizedRuntime>* members_of(const OptimizedRuntime& runtime) {
        return std::visit(
            [](const auto& v) -> const std::vector<OptimizedRuntime>* {
                if constexpr (requires { v.trees; }) return &v.trees;
                else return nullptr;
            },
            runtime.value);
    }

    template <class Where>
    std::expected<void, std::string> check_feature(std::uint64_t feature, Where&& where) const {
        // Indexes count from 0, so an input with 5 features accepts 0 to 4 and refuses 5.
        if (n_features_ && feature >= *n_features_)
            return fail(where() + " reads feature " + std::to_string(feature) + " of an input with " +
                        std::to_string(*n_features_) + " features");
        return {};
    }

    static std::expected<void, std::string> check_labels(const std::vector<double>& labels) {
        if (labels.empty()) return fail("a classifier has no class labels");
        return {};
    }

    // `where()` names the place, made only for a failure: made for every leaf, the texts took
    // a large forest's check longer than its checks.
    template <class Where>
    static std::expected<void, std::string> check_row(const std::vector<double>& row, std::size_t labels,
                                                      Where&& where) {
        if (row.size() != labels)
            return fail(where() + " has " + std::to_string(row.size()) + " probabilities for " +
                        std::to_string(labels) + " class labels");
        return {};
    }

    // Both ways out of a branch must lead to a later node inside the list, so a walk moves forward
    // at each step and has to end at a leaf. With 3 nodes, node 0 may jump to 1 or 2, node 1 only
    // to 2, and node 2 must be a leaf. No cycle search is needed. `leaf_check` sees only records
    // that are not branches.
    template <class Node, class LeafCheck>
    std::expected<void, std::string> check_flat(const std::vector<Node>& nodes, LeafCheck leaf_check) const {
        if (nodes.empty()) return fail("a flat tree has no nodes");
        const std::size_t n = nodes.size();
        for (std::size_t i = 0; i < n; ++i) {
            if (const auto* branch = std::get_if<OptimizedBranch>(&nodes[i].value)) {
                // Tested before the jump so that a branch in last place gets its own message.
                if (i + 1 >= n) return fail(at_node(i) + " is a branch without a next node");
                // A jump to i + 1 is allowed: layout_flat writes one when both children of a
                // branch are the same node.
                if (branch->jump_index <= i || branch->jump_index >= n)
                    return fail(at_node(i) + " jumps to node " + std::to_string(branch->jump_index) +
                                ", outside the nodes after it (" + std::to_string(n) + " nodes)");
                if (auto ok = check_feature(branch->feature_index, [i] { return at_node(i); }); !ok) return ok;
            } else if (auto ok = leaf_check(nodes[i], i); !ok) {
                return ok;
            }
        }
        return {};
    }

    // Each level doubles the number of leaves, so 3 levels need 8 leaves and a tree without levels
    // needs exactly 1.
    std::expected<void, std::string> check_oblivious(const std::vector<std::uint64_t>& features,
                                                     const std::vector<std::uint16_t>& thresholds,
                                                     std::size_t leaves) const {
        const std::size_t levels = std::min(features.size(), thresholds.size());
        // The limit on levels is tested first because shifting a 64-bit value by 64 or more is
        // undefined.
        if (levels >= 64 || leaves != (std::size_t{1} << levels))
            return fail("an oblivious tree of " + std::to_string(levels) + " levels has " +
                        std::to_string(leaves) + " leaves");
        for (std::size_t l = 0; l < levels; ++l)
            if (auto ok = check_feature(features[l], [l] { return "level " + std::to_string(l); }); !ok) return ok;
        return {};
    }

    std::expected<void, std::string> check(const OptimizedRuntime::BinaryRegressor& v) const {
        return check_flat(v.nodes, [](const auto&, std::size_t) -> std::expected<void, std::string> { return {}; });
    }

    // The labels come first because their number is the length that each leaf's probability row is
    // held to.
    std::expected<void, std::string> check(const OptimizedRuntime::BinaryClassifier& v) const {
        if (auto ok = check_labels(v.class_labels); !ok) return ok;
        const std::size_t labels = v.class_labels.size();
        return check_flat(v.nodes, [&](const OptimizedBinaryClassifierNode& node, std::size_t i) {
            return check_row(std::get<OptimizedBinaryClassifierNode::Leaf>(node.value).probabilities, labels,
                             [i] { return at_node(i); });
        });
    }

    // Works in two passes. The first covers all nodes, reachable or not, and proves that children
    // and lookups are in range; the second searches for cycles and indexes nodes without further
    // checks, so it relies on the first.
    std::expected<void, std::string> check(const OptimizedRuntime::StandardClassifier& v) const {
        if (auto ok = check_labels(v.class_labels); !ok) return ok;
        const std::size_t n = v.nodes.size();
        const std::size_t labels = v.class_labels.size();
        if (v.root >= n) return fail("the root " + std::to_string(v.root) + " is outside " + std::to_string(n) + " nodes");
        // Shared by binary children and lookup entries; MISSING_CHILD has to be filtered out
        // before the call, since it would count as out of range.
        auto in_range = [&](std::uint64_t child, std::size_t i) -> std::expected<void, std::string> {
            if (child >= n)
                return fail(at_node(i) + " has child " + std::to_string(child) + " outside " + std::to_string(n) + " nodes");
            return {};
        };
        for (std::size_t i = 0; i < n; ++i) {
            auto ok = std::visit(
                overloaded{
                    [&](const OptimizedClassifierNode::Leaf& leaf) {
                        return check_row(leaf.probabilities, labels, [i] { return at_node(i); });
                    },
                    [&](const OptimizedClassifierNode::Binary& b) -> std::expected<void, std::string> {
                        if (auto r = in_range(b.children[0], i); !r) return r;
                        if (auto r = in_range(b.children[1], i); !r) return r;
                        return check_feature(b.feature_index, [i] { return at_node(i); });
                    },
                    [&](const OptimizedClassifierNode::Multiway& m) -> std::expected<void, std::string> {
                        // Guards the loop below and the later search, which both read the lookup
                        // up to and including max_bin_index. It also refuses an empty lookup.
                        if (m.max_bin_index >= m.child_lookup.size())
                            return fail(at_node(i) + " has " + std::to_string(m.child_lookup.size()) +
                                        " child lookup entries for bins up to " + std::to_string(m.max_bin_index));
                        for (std::size_t b = 0; b <= m.max_bin_index; ++b)
                            if (m.child_lookup[b] != MISSING_CHILD)
                                if (auto r = in_range(m.child_lookup[b], i); !r) return r;
                        if (auto r = check_row(m.fallback_probabilities, labels, [i] { return at_node(i); }); !r)
                            return r;
                        return check_feature(m.feature_index, [i] { return at_node(i); });
                    },
                },
                v.nodes[i].value);
            if (!ok) return ok;
        }
        // A walk must never come back to a node it has passed: depth-first search for a cycle
        // among the nodes reachable from the root. Shared children are harmless.
        enum : std::uint8_t { Unseen, Open, Done };
        // Open marks a node on the path now being followed, Done one whose descendants are all
        // explored. Meeting an Open node closes a cycle: if node 0 leads to 1 and 1 leads to 0,
        // the search reports that node 1 leads back to node 0. If both children of node 0 are node
        // 1, the second meeting finds it Done and moves on, so each node is expanded once.
        std::vector<std::uint8_t> state(n, Unseen);
        struct Frame {
            std::size_t node;
            // The next child or lookup entry to try, so that a frame resumes where it left off
            // when a child's frame is popped.
            std::size_t next_edge;
        };
        std::vector<Frame> stack{{v.root, 0}};
        state[v.root] = Open;
        while (!stack.empty()) {
            // A reference, so that advancing next_edge is kept in the stack. The push at the end
            // of the loop may move the frames, so the reference must not be used after it.
            Frame& frame = stack.back();
            std::optional<std::uint64_t> child;
            const auto& node = v.nodes[frame.node].value;
            if (const auto* b = std::get_if<OptimizedClassifierNode::Binary>(&node)) {
                if (frame.next_edge < 2) child = b->children[frame.next_edge++];
            } else if (const auto* m = std::get_if<OptimizedClassifierNode::Multiway>(&node)) {
                // Skips bins without a child. A leaf matches neither alternative, and so it leaves
                // `child` empty and is marked Done at once.
                while (frame.next_edge <= m->max_bin_index && !child) {
                    const std::uint64_t c = m->child_lookup[frame.next_edge++];
                    if (c != MISSING_CHILD) child = c;
                }
            }
            if (!child) {
                state[frame.node] = Done;
                stack.pop_back();
                continue;
            }
            if (state[*child] == Open)
                return fail(at_node(frame.node) + " leads back to node " + std::to_string(*child));
            if (state[*child] == Unseen) {
                // Marked when pushed, so the state is already Open when the child's own edges are
                // followed.
                state[*child] = Open;
                stack.push_back({static_cast<std::size_t>(*child), 0});
            }
        }
        return {};
    }

    std::expected<void, std::string> check(const OptimizedRuntime::ObliviousRegressor& v) const {
        return check_oblivious(v.feature_indices, v.threshold_bins, v.leaf_values.size());
    }

    std::expected<void, std::string> check(const OptimizedRuntime::ObliviousClassifier& v) const {
        if (auto ok = check_labels(v.class_labels); !ok) return ok;
        // After this the number of leaves matches the levels, and what remains is the length of
        // each leaf's row.
        if (auto ok = check_oblivious(v.feature_indices, v.threshold_bins, v.leaf_values.size()); !ok) return ok;
        for (std::size_t i = 0; i < v.leaf_values.size(); ++i)
            if (auto ok = check_row(v.leaf_values[i], v.class_labels.size(),
                                    [i] { return "leaf " + std::to_string(i); });
                !ok)
                return ok;
        return {};
    }

    // Looks at the members only as far as they must fit the forest; their own structure is checked
    // when run reaches them.
    std::expected<void, std::string> check(const OptimizedRuntime::ForestClassifier& v) const {
        if (auto ok = check_labels(v.class_labels); !ok) return ok;
        if (v.trees.empty()) return fail("a forest has no trees");
        for (std::size_t i = 0; i < v.trees.size(); ++i) {
            // Comes before the label count, because a regressor would otherwise be reported as
            // having 0 class labels.
            if (!v.trees[i].is_classifier())
                return fail("member " + std::to_string(i) + " of a classification forest is not a classifier");
            if (v.trees[i].class_labels().size() != v.class_labels.size())
                return fail("member " + std::to_string(i) + " of a classification forest has " +
                            std::to_string(v.trees[i].class_labels().size()) + " class labels, the forest " +
                            std::to_string(v.class_labels.size()));
        }
        return {};
    }

    std::expected<void, std::string> check(const OptimizedRuntime::ForestRegressor& v) const {
        if (v.trees.empty()) return fail("a forest has no trees");
        return {};
    }

    std::expected<void, std::string> check(const OptimizedRuntime::BoostedBinaryClassifier& v) const {
        if (v.class_labels.size() != 2)
            return fail("a boosted classifier has " + std::to_string(v.class_labels.size()) +
                        " class labels instead of 2");
        return {};
    }

    std::expected<void, std::string> check(const OptimizedRuntime::BoostedRegressor&) const { return {}; }
};

}  // namespace

// Lists the alternatives by name, unlike class_labels, which goes by the field. A new classifier
// alternative must be added here, or prediction will refuse it probabilities and forests will
// refuse it as a member.
bool OptimizedRuntime::is_classifier() const {
    return is<BinaryClassifier>() || is<StandardClassifier>() || is<ObliviousClassifier>() ||
           is<ForestClassifier>() || is<BoostedBinaryClassifier>();
}

// The reference points into this runtime and must not outlive it; a regressor gives the shared
// empty list.
const std::vector<double>& OptimizedRuntime::class_labels() const {
    return std::visit(
        [](const auto& v) -> const std::vector<double>& {
            if constexpr (requires { v.class_labels; }) return v.class_labels;
            else return NO_LABELS;
        },
        value);
}

// Checks structure only: without a feature count, tests on any feature index pass.
std::expected<void, std::string> validate_optimized_runtime(const OptimizedRuntime& runtime) {
    return Validator(std::nullopt, nullptr).run(runtime);
}

std::expected<void, std::string> validate_optimized_runtime(const OptimizedRuntime& runtime,
                                                            std::size_t n_features) {
    return Validator(n_features, nullptr).run(runtime);
}

std::expected<void, std::string> validate_optimized_runtime(const OptimizedRuntime& runtime,
                                                            std::size_t n_features, const StopSignal* stop) {
    return Validator(n_features, stop).run(runtime);
}

// Takes the highest feature index that any test reads, plus one, so tests on features 2 and 7 give
// 8. A runtime without tests needs 0 features.
std::size_t runtime_feature_count(const OptimizedRuntime& root) {
    std::size_t count = 0;
    auto see = [&](std::uint64_t feature) {
        // Saturates: a feature index of 2^64 - 1 can never be satisfied anyway.
        count = std::max<std::size_t>(count, feature == MISSING_CHILD ? feature : feature + 1);
    };
    for_each_runtime_test(
        root, [&](std::uint64_t feature, std::uint16_t) { see(feature); },
        [&](const auto& n) {
            // This callback is handed records of several types; those without a feature_index read
            // no feature and are passed over.
            if constexpr (requires { n.feature_index; }) see(n.feature_index);
        });
    return count;
}

// Divides each count by their sum, so counts of 3, 1 and 0 give 0.75, 0.25 and 0. The result has
// one entry per count, and an empty list gives an empty result.
std::vector<double> class_probabilities(const std::vector<std::uint64_t>& counts) {
    std::uint64_t total = 0;
    for (std::uint64_t c : counts) total += c;
    std::vector<double> result(counts.size(), 0.0);
    // Without samples the row stays all zeros; dividing would fill it with NaN.
    if (total == 0) return result;
    const double denominator = static_cast<double>(total);
    for (std::size_t i = 0; i < counts.size(); ++i) result[i] = static_cast<double>(counts[i]) / denominator;
    return result;
}

}  // namespace wendlemoor
