#pragma once
// Internal to the tree walk: the readers, row rules and chunked walks that model/predict.cpp
// runs over table bins and that the prediction layer's raw-value walk runs over a matrix read
// in place (the `Bins` of a chunked walk: table bins, or tests answered from raw values).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "data/table.hpp"
#include "model/model.hpp"
#include "model/predict.hpp"
#include "model/row_partition.hpp"
#include "support/panic.hpp"
#include "support/stop.hpp"

namespace wendlemoor::walk {

[[noreturn]] inline void index_out_of_bounds(std::size_t len, std::size_t index, ListOf list = {}) {
    if (list.one.empty()) panic_beyond(index, len);
    panic_beyond(list, index, len);
}

template <class T>
const T& at(const std::vector<T>& list, std::uint64_t index) {
    if (index >= list.size()) index_out_of_bounds(list.size(), index);
    return list[index];
}

// A bin column read in place.
struct DirectColumn {
    const void* data;
    bool wide;

    const std::uint8_t* u8(std::size_t row) const { return static_cast<const std::uint8_t*>(data) + row; }
    const std::uint16_t* u16(std::size_t row) const { return static_cast<const std::uint16_t*>(data) + row; }
};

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
    std::size_t column_count() const { return views_.size(); }

    // Every column the model reads (`used`, one flag per column) stored in place, row r at
    // position r: the columns as raw pointers (null for the others).
    bool direct_columns(const std::vector<bool>& used, std::vector<DirectColumn>& out) const {
        if (views_.empty() || used.size() > views_.size()) return false;
        out.assign(views_.size(), DirectColumn{nullptr, false});
        for (std::size_t c = 0; c < views_.size(); ++c) {
            const BinnedColumnView& v = views_[c];
            if (v.storage == BinStorage::None || v.row_map) {
                if (c >= used.size() || used[c]) return false;
                continue;
            }
            out[c] = {v.data, v.storage != BinStorage::U8};
        }
        return true;
    }

    std::uint16_t operator()(std::uint64_t column, std::size_t row) const {
        if (views_.empty()) return table_.binned_value(column, row);
        if (column >= views_.size()) index_out_of_bounds(views_.size(), column, {"column", "columns of the table"});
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
inline std::uint64_t walk_levels(const std::vector<TreeLevel>& levels, const BinReader& bins,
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

inline ClassifierOutcome classifier_outcome(const DecisionTreeClassifier& model, const BinReader& bins,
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

inline double classifier_value(const DecisionTreeClassifier& model, const BinReader& bins,
                        std::size_t row) {
    return at(model.class_labels, classifier_outcome(model, bins, row).class_index);
}

// Counts divided by their total into `out` (out.size() entries; counts beyond are left out,
// missing ones are 0).
inline void counts_to_proba(const std::vector<std::uint64_t>& counts, std::span<double> out) {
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

inline double regression_value(const DecisionTreeRegressor& model, const BinReader& bins,
                        std::size_t row) {
    if (const auto* t = std::get_if<RegressorNodeTree>(&model.tree)) {
        return std::get<RegressorLeaf>(t->nodes[walk_nodes(t->nodes, t->root, bins, row)]).value;
    }
    const auto& t = std::get<RegressorObliviousTree>(model.tree);
    return at(t.leaf_values, walk_levels(t.levels, bins, row));
}


// ---------------------------------------------------------------------------------------------
// Chunked evaluation over columns stored in place
//
// Rows go in chunks; within a chunk each tree sends its rows down node by node with a
// branch-free partition (no mispredicted branch per row and level), and an ensemble adds its
// members' results chunk by chunk. Every value is computed by the operations, in the order,
// of the whole-column rules of model/predict.cpp: only the order in which rows are visited differs. Trees
// with multiway nodes walk row by row inside the chunk.

constexpr std::size_t MODEL_CHUNK_ROWS = 4096;
// Smaller inputs walk row by row: finding the columns a large model reads would cost more.
constexpr std::size_t MODEL_CHUNK_MIN_ROWS = 256;
// Rows of a node from which a chunked walk goes on row by row.
constexpr std::size_t MODEL_FEW_ROWS = 8;

// The tests of a chunked walk answered from bin columns stored in place.
struct ChunkColumns {
    std::vector<DirectColumn> columns;

    const DirectColumn& column(std::uint64_t feature) const {
        if (feature >= columns.size()) index_out_of_bounds(columns.size(), feature, {"column", "columns read in place"});
        expect(columns[feature].data != nullptr, "the model reads only columns it uses");
        return columns[feature];
    }

    // Moves the rows of perm[lo, hi) whose bin is at most `threshold` to the front; returns
    // the end of the front part.
    std::size_t split(std::uint64_t feature, std::uint16_t threshold, std::uint32_t* perm, std::uint32_t* spill,
                      std::size_t lo, std::size_t hi, std::size_t start) const {
        const DirectColumn& c = column(feature);
        return c.wide ? partition_rows_by_bin(perm, spill, lo, hi, c.u16(start), threshold, false)
                      : partition_rows_by_bin(perm, spill, lo, hi, c.u8(start), threshold, false);
    }

    // Whether the bin of `row` is at most `threshold`.
    bool at_most(std::uint64_t feature, std::uint16_t threshold, std::size_t row) const {
        const DirectColumn& c = column(feature);
        return (c.wide ? *c.u16(row) : *c.u8(row)) <= threshold;
    }

    // index[r] = index[r] * 2 + (bin of row start + r > threshold) for r < len.
    void add_greater_bits(std::uint64_t feature, std::uint16_t threshold, std::size_t start, std::size_t len,
                          std::uint64_t* index) const {
        const DirectColumn& c = column(feature);
        if (c.wide) {
            const std::uint16_t* b = c.u16(start);
            for (std::size_t r = 0; r < len; ++r) index[r] = index[r] * 2 + (b[r] > threshold ? 1 : 0);
        } else {
            const std::uint8_t* b = c.u8(start);
            for (std::size_t r = 0; r < len; ++r) index[r] = index[r] * 2 + (b[r] > threshold ? 1 : 0);
        }
    }
};

struct ModelChunkTask {
    std::uint64_t node;
    std::size_t lo;
    std::size_t hi;
    std::size_t steps;
};

struct ModelChunkScratch {
    RowPartitionScratch rows;
    std::vector<std::uint64_t> leaves;
    std::vector<double> row;
    std::vector<ModelChunkTask> tasks;
    // Per classification node tree of the model: node_proba_rows.
    std::unordered_map<const ClassifierNodeTree*, std::vector<double>> node_rows;
    // The call's stop, asked between an ensemble's members (members_per_stop).
    const StopSignal* stop = nullptr;
};

// Member rows a chunk walks between two asks of the call's stop. A chunk of a big ensemble (4,096
// rows of 4,000 trees) takes a CPU hundreds of milliseconds: asked between chunks only, a stop
// (Ctrl-C) waited for the whole chunk. Asked once per this many rows, as the optimized walk asks
// (infer/runtime/batch.cpp), a call of a few hundred rows asks no more often than before.
constexpr std::size_t MODEL_MEMBER_ROWS_PER_STOP = std::size_t{1} << 16;

// The members of an ensemble a chunk of `len` rows walks between two asks. A forest's member
// loops count them down and ask when the count runs out; boosting's rounds run in blocks of
// this many, the loop as it was, the stop asked between blocks. Each the quicker of the two in
// the same process against the walk without asks (the other measured 1 % slower).
inline std::size_t members_per_stop(std::size_t len) {
    return std::max<std::size_t>(1, MODEL_MEMBER_ROWS_PER_STOP / std::max<std::size_t>(len, 1));
}

// Whether the call's stop was requested; kept out of the member loops it ends. A chunk that
// stops leaves its rows unfinished, as a stopped call's result is thrown away.
[[gnu::noinline, gnu::cold]] inline bool stop_between_members(const ModelChunkScratch& scratch) {
    return scratch.stop != nullptr && scratch.stop->requested();
}

// Calls f(r) for the rows r of a leaf: their numbers read ahead of f's stores where the block
// kernel runs (for_each_row), one by one elsewhere, as before it: most leaves of a deep tree hold
// one to three rows, and the blocks of four cost mispredicted branches there. `loads_first` is
// the process's kernel, asked once per walk (partition_detail::blocks_run()).
template <class F>
inline void leaf_rows(bool loads_first, const std::uint32_t* rows, std::size_t count, F&& f) {
    if (loads_first) {
        for_each_row<true>(rows, count, f);
    } else {
        for_each_row<false>(rows, count, f);
    }
}

// The walk of rows start .. start + len through a node tree: calls on_leaf(node index, rows,
// count) for the row offsets rows[0, count) whose walk ends at that node. The callers' on_leaf
// are inlined here: left to the compiler, each leaf was a call.
template <class Node, class Bins, class OnLeaf>
void node_tree_walk(const std::vector<Node>& nodes, std::uint64_t root, const Bins& bins,
                    const BinReader* reader, std::size_t start, std::size_t len, ModelChunkScratch& scratch,
                    OnLeaf&& on_leaf) {
    if constexpr (std::is_same_v<Node, ClassifierNode>) {
        const bool multiway = std::any_of(nodes.begin(), nodes.end(), [](const ClassifierNode& node) {
            return std::holds_alternative<ClassifierMultiway>(node);
        });
        if (multiway) {
            for (std::size_t r = 0; r < len; ++r) {
                const auto offset = static_cast<std::uint32_t>(r);
                expect(reader != nullptr, "a multiway walk reads the table");
                on_leaf(walk_nodes(nodes, root, *reader, start + r), &offset, std::size_t{1});
            }
            return;
        }
    }
    if (len == 0) return;
    scratch.rows.reset(len);
    std::uint32_t* perm = scratch.rows.perm();
    std::uint32_t* spill = scratch.rows.spill();
    // steps: the nodes passed before this one on the way from the root. Level by level, not
    // depth first (model/row_partition.hpp says why).
    using Task = ModelChunkTask;
    std::vector<Task>& queue = scratch.tasks;
    queue.assign(1, Task{root, 0, len, 0});
    // With the block kernel, nodes of a few rows walk on row by row; the row-by-row kernel
    // partitions down to the leaves.
    const bool few_rows_walk = partition_detail::blocks_run();
    for (std::size_t head = 0; head < queue.size(); ++head) {
        // The tasks already run are dropped once they fill half the queue.
        if (head >= 1024 && 2 * head >= queue.size()) {
            queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(head));
            head = 0;
        }
        const Task task = queue[head];
        if (task.steps > nodes.size()) panic("tree walk does not end: the node list has a cycle");
        const Node& node = at(nodes, task.node);
        using Binary = std::conditional_t<std::is_same_v<Node, ClassifierNode>, ClassifierBinary, RegressorBinary>;
        const auto* b = std::get_if<Binary>(&node);
        if (!b) {
            on_leaf(task.node, perm + task.lo, task.hi - task.lo);
            continue;
        }
        if (few_rows_walk && task.hi - task.lo < MODEL_FEW_ROWS) {
            // A few rows walk on from here one by one: cheaper than partitions and tasks for every
            // node below, and no store waits on a comparison.
            for (std::size_t k = task.lo; k < task.hi; ++k) {
                const std::size_t row = start + perm[k];
                std::uint64_t index = task.node;
                for (std::size_t steps = task.steps;; ++steps) {
                    if (steps > nodes.size()) panic("tree walk does not end: the node list has a cycle");
                    const auto* step = std::get_if<Binary>(&at(nodes, index));
                    if (!step) break;
                    index = bins.at_most(step->feature, step->threshold_bin, row) ? step->left : step->right;
                }
                on_leaf(index, perm + k, 1);
            }
            continue;
        }
        const std::size_t h = bins.split(b->feature, b->threshold_bin, perm, spill, task.lo, task.hi, start);
        // The node comes up again a level later: its line is fetched meanwhile.
        if (task.lo < h) {
            if (b->left < nodes.size()) __builtin_prefetch(&nodes[b->left]);
            queue.push_back({b->left, task.lo, h, task.steps + 1});
        }
        if (h < task.hi) {
            if (b->right < nodes.size()) __builtin_prefetch(&nodes[b->right]);
            queue.push_back({b->right, h, task.hi, task.steps + 1});
        }
    }
}

// The oblivious leaf index of each row start + r into leaves[r].
template <class Bins>
void oblivious_leaves(const std::vector<TreeLevel>& levels, const Bins& bins, std::size_t start,
                      std::size_t len, ModelChunkScratch& scratch) {
    scratch.leaves.assign(len, 0);
    std::uint64_t* index = scratch.leaves.data();
    for (const TreeLevel& level : levels) bins.add_greater_bits(level.feature, level.threshold_bin, start, len, index);
}

// Calls f(r, value) with the regression value of every row start + r.
template <class Bins, class F>
void regression_rows(const DecisionTreeRegressor& model, const Bins& bins, const BinReader* reader,
                     std::size_t start, std::size_t len, ModelChunkScratch& scratch, F&& f) {
    if (const auto* t = std::get_if<RegressorNodeTree>(&model.tree)) {
        const bool loads_first = partition_detail::blocks_run();
        node_tree_walk(t->nodes, t->root, bins, reader, start, len, scratch,
                       [&](std::uint64_t node, const std::uint32_t* rows, std::size_t count) __attribute__((always_inline)) {
                           const double value = std::get<RegressorLeaf>(t->nodes[node]).value;
                           leaf_rows(loads_first, rows, count, [&](std::uint32_t r) { f(r, value); });
                       });
        return;
    }
    const auto& t = std::get<RegressorObliviousTree>(model.tree);
    oblivious_leaves(t.levels, bins, start, len, scratch);
    for (std::size_t r = 0; r < len; ++r) f(r, at(t.leaf_values, scratch.leaves[r]));
}

template <class Bins>
void regression_chunk(const DecisionTreeRegressor& model, const Bins& bins, const BinReader* reader,
                      std::size_t start, std::span<double> out, ModelChunkScratch& scratch) {
    regression_rows(model, bins, reader, start, out.size(), scratch,
                    [&](std::size_t r, double value) { out[r] = value; });
}

inline ClassifierOutcome node_outcome(const ClassifierNode& node) {
    if (const auto* leaf = std::get_if<ClassifierLeaf>(&node)) return {leaf->class_index, &leaf->class_counts};
    const auto& m = std::get<ClassifierMultiway>(node);
    return {m.unmatched_class_index, &m.class_counts};
}

// Calls f(r, outcome) for every row start + r of a classification tree.
template <class Bins, class F>
void classifier_chunk(const DecisionTreeClassifier& model, const Bins& bins, const BinReader* reader,
                      std::size_t start, std::size_t len, ModelChunkScratch& scratch, F&& f) {
    if (const auto* t = std::get_if<ClassifierNodeTree>(&model.tree)) {
        const bool loads_first = partition_detail::blocks_run();
        node_tree_walk(t->nodes, t->root, bins, reader, start, len, scratch,
                       [&](std::uint64_t node, const std::uint32_t* rows, std::size_t count) __attribute__((always_inline)) {
                           const ClassifierOutcome outcome = node_outcome(t->nodes[node]);
                           leaf_rows(loads_first, rows, count, [&](std::uint32_t r) { f(r, outcome); });
                       });
        return;
    }
    const auto& t = std::get<ClassifierObliviousTree>(model.tree);
    oblivious_leaves(t.levels, bins, start, len, scratch);
    for (std::size_t r = 0; r < len; ++r) {
        const std::uint64_t leaf = scratch.leaves[r];
        f(r, ClassifierOutcome{at(t.leaf_class_indices, leaf), &at(t.leaf_class_counts, leaf)});
    }
}

// The probability row (k entries) of every node of a node tree where a walk can end, at
// node index x k; computed once per tree and call.
inline const std::vector<double>& node_proba_rows(const ClassifierNodeTree& tree, std::size_t k, ModelChunkScratch& scratch) {
    auto [it, inserted] = scratch.node_rows.try_emplace(&tree);
    if (inserted) {
        it->second.assign(tree.nodes.size() * k, 0.0);
        for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
            if (std::holds_alternative<ClassifierBinary>(tree.nodes[i])) continue;
            counts_to_proba(*node_outcome(tree.nodes[i]).counts, std::span<double>(it->second.data() + i * k, k));
        }
    }
    return it->second;
}

// Calls f(r, row) with the probability row (class_labels.size() entries) of every row
// start + r of a classification tree.
template <class Bins, class F>
void classifier_proba_rows(const DecisionTreeClassifier& model, const Bins& bins, const BinReader* reader,
                           std::size_t start, std::size_t len, ModelChunkScratch& scratch, F&& f) {
    const std::size_t k = model.class_labels.size();
    if (const auto* t = std::get_if<ClassifierNodeTree>(&model.tree)) {
        const double* node_rows = node_proba_rows(*t, k, scratch).data();
        const bool loads_first = partition_detail::blocks_run();
        node_tree_walk(t->nodes, t->root, bins, reader, start, len, scratch,
                       [&](std::uint64_t node, const std::uint32_t* rows, std::size_t count) __attribute__((always_inline)) {
                           const double* p = node_rows + node * k;
                           leaf_rows(loads_first, rows, count, [&](std::uint32_t r) { f(r, p); });
                       });
        return;
    }
    std::vector<double>& row = scratch.row;
    row.resize(k);
    classifier_chunk(model, bins, reader, start, len, scratch, [&](std::size_t r, const ClassifierOutcome& outcome) {
        counts_to_proba(*outcome.counts, row);
        f(r, row.data());
    });
}

inline bool chunkable(const TrainedModel& model);

// The columns of a table that the model reads, in place, when the chunked evaluation applies.
inline bool chunk_columns(const TrainedModel& model, const BinReader& bins, ChunkColumns& out) {
    if (bins.n_rows() < MODEL_CHUNK_MIN_ROWS || !chunkable(model)) return false;
    const std::vector<bool> used = model_used_features(model);
    // A read beyond the boundaries' features is checked against the table's columns.
    std::vector<bool> read(std::max(used.size(), bins.column_count()), true);
    std::copy(used.begin(), used.end(), read.begin());
    return bins.direct_columns(read, out.columns);
}

// Whether the chunked evaluation covers the model: single trees, and ensembles of single
// trees as training makes them (a classification forest of classifiers, a regression forest
// of regressors, boosting over regressors). Anything else keeps the whole-column rules.
inline bool chunkable(const TrainedModel& model) {
    if (std::holds_alternative<DecisionTreeClassifier>(model) || std::holds_alternative<DecisionTreeRegressor>(model))
        return true;
    if (const auto* f = std::get_if<RandomForest>(&model)) {
        if (f->members.empty()) return false;
        for (const TrainedModel& member : f->members) {
            const bool fits = f->classification ? std::holds_alternative<DecisionTreeClassifier>(member)
                                                : std::holds_alternative<DecisionTreeRegressor>(member);
            if (!fits) return false;
        }
        return true;
    }
    const auto& g = std::get<GradientBoostedTrees>(model);
    for (const TrainedModel& member : g.members)
        if (!std::holds_alternative<DecisionTreeRegressor>(member)) return false;
    return !g.classification || g.class_labels.has_value();
}

// A classification forest's probability rows (member 0's class count k) into out: member
// 0's rows, each further member's added (for the classes both have), then divided by the
// member count.
template <class Bins>
void forest_proba_chunk(const RandomForest& forest, const Bins& bins, const BinReader* reader,
                        std::size_t start, std::size_t len, double* out, ModelChunkScratch& scratch) {
    const auto& first = std::get<DecisionTreeClassifier>(forest.members[0]);
    const std::size_t k = first.class_labels.size();
    classifier_proba_rows(first, bins, reader, start, len, scratch, [&](std::size_t r, const double* p) {
        for (std::size_t c = 0; c < k; ++c) out[r * k + c] = p[c];
    });
    const std::size_t block = members_per_stop(len);
    std::size_t until_ask = block;
    for (std::size_t m = 1; m < forest.members.size(); ++m) {
        if (--until_ask == 0) [[unlikely]] {
            if (stop_between_members(scratch)) return;
            until_ask = block;
        }
        const auto& member = std::get<DecisionTreeClassifier>(forest.members[m]);
        const std::size_t classes = std::min(k, member.class_labels.size());
        classifier_proba_rows(member, bins, reader, start, len, scratch, [&](std::size_t r, const double* p) {
            for (std::size_t c = 0; c < classes; ++c) out[r * k + c] += p[c];
        });
    }
    const double n = static_cast<double>(forest.members.size());
    for (std::size_t j = 0; j < len * k; ++j) out[j] /= n;
}

// A boosted model's raw scores into out: the base score, then each round's weighted value.
template <class Bins>
void boosted_scores_chunk(const GradientBoostedTrees& model, const Bins& bins, const BinReader* reader,
                          std::size_t start, std::span<double> out, ModelChunkScratch& scratch) {
    std::fill(out.begin(), out.end(), model.base_score);
    const std::size_t rounds = std::min(model.members.size(), model.tree_weights.size());
    // In blocks of rounds, each loop as it was: counted down inside it, the ask measured 1 %
    // slower at 20,000 rows.
    const std::size_t block = members_per_stop(out.size());
    for (std::size_t begin = 0; begin < rounds; begin += block) {
        if (begin > 0 && stop_between_members(scratch)) return;
        const std::size_t end = std::min(rounds, begin + block);
        for (std::size_t i = begin; i < end; ++i) {
            const double weight = model.tree_weights[i];
            regression_rows(std::get<DecisionTreeRegressor>(model.members[i]), bins, reader, start, out.size(),
                            scratch, [&](std::size_t r, double value) { out[r] += weight * value; });
        }
    }
}

template <class Bins>
void values_chunk(const TrainedModel& model, const Bins& bins, const BinReader* reader, std::size_t start,
                  std::span<double> out, ModelChunkScratch& scratch) {
    const std::size_t len = out.size();
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) {
        classifier_chunk(*c, bins, reader, start, len, scratch, [&](std::size_t r, const ClassifierOutcome& outcome) {
            out[r] = at(c->class_labels, outcome.class_index);
        });
        return;
    }
    if (const auto* t = std::get_if<DecisionTreeRegressor>(&model)) {
        regression_chunk(*t, bins, reader, start, out, scratch);
        return;
    }
    if (const auto* f = std::get_if<RandomForest>(&model)) {
        if (f->classification) {
            const std::vector<double>& labels = std::get<DecisionTreeClassifier>(f->members[0]).class_labels;
            ProbabilityRows proba;
            proba.n_rows = len;
            proba.n_classes = labels.size();
            proba.values.resize(len * proba.n_classes);
            forest_proba_chunk(*f, bins, reader, start, len, proba.values.data(), scratch);
            const std::vector<double> chosen = predict_class_from_proba(proba, labels);
            std::copy(chosen.begin(), chosen.end(), out.begin());
            return;
        }
        regression_chunk(std::get<DecisionTreeRegressor>(f->members[0]), bins, reader, start, out, scratch);
        const std::size_t block = members_per_stop(len);
        std::size_t until_ask = block;
        for (std::size_t m = 1; m < f->members.size(); ++m) {
            if (--until_ask == 0) [[unlikely]] {
                if (stop_between_members(scratch)) return;
                until_ask = block;
            }
            regression_rows(std::get<DecisionTreeRegressor>(f->members[m]), bins, reader, start, len, scratch,
                            [&](std::size_t r, double value) { out[r] += value; });
        }
        const double n = static_cast<double>(f->members.size());
        for (double& v : out) v /= n;
        return;
    }
    const auto& g = std::get<GradientBoostedTrees>(model);
    boosted_scores_chunk(g, bins, reader, start, out, scratch);
    if (!g.classification) return;
    const std::vector<double>& labels = *g.class_labels;
    for (double& s : out) s = sigmoid(s) >= 0.5 ? at(labels, 1) : at(labels, 0);
}

// The class count of the model's probability rows.
inline std::size_t proba_classes(const TrainedModel& model) {
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) return c->class_labels.size();
    if (const auto* f = std::get_if<RandomForest>(&model))
        return std::get<DecisionTreeClassifier>(f->members[0]).class_labels.size();
    return 2;
}

template <class Bins>
void proba_chunk(const TrainedModel& model, const Bins& bins, const BinReader* reader, std::size_t start,
                 std::size_t len, double* out, ModelChunkScratch& scratch) {
    if (const auto* c = std::get_if<DecisionTreeClassifier>(&model)) {
        const std::size_t k = c->class_labels.size();
        classifier_proba_rows(*c, bins, reader, start, len, scratch, [&](std::size_t r, const double* p) {
            for (std::size_t j = 0; j < k; ++j) out[r * k + j] = p[j];
        });
        return;
    }
    if (const auto* f = std::get_if<RandomForest>(&model)) {
        forest_proba_chunk(*f, bins, reader, start, len, out, scratch);
        return;
    }
    std::vector<double> scores(len);
    boosted_scores_chunk(std::get<GradientBoostedTrees>(model), bins, reader, start, scores, scratch);
    const ProbabilityRows rows = boosted_predict_proba(scores);
    std::copy(rows.values.begin(), rows.values.end(), out);
}

// Whether probabilities of the model are refused (before any row is read).
inline bool refuses_proba(const TrainedModel& model) {
    if (std::holds_alternative<DecisionTreeRegressor>(model)) return true;
    if (const auto* f = std::get_if<RandomForest>(&model)) return !f->classification;
    if (const auto* g = std::get_if<GradientBoostedTrees>(&model)) return !g->classification;
    return false;
}

}  // namespace wendlemoor::walk
