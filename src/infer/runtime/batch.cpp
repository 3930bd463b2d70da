#include "infer/runtime/batch.hpp"

#include <algorithm>
#include <functional>
#include <type_traits>
#include <utility>

#include "data/table.hpp"
#include "infer/inputs.hpp"
#include "model/row_partition.hpp"
#include "infer/runtime/evaluate.hpp"
#include "infer/runtime/executor.hpp"
#include "support/panic.hpp"
#include "support/thread_pool.hpp"

namespace wendlemoor {

using runtime_detail::ColumnRef;
using runtime_detail::MatrixBins;
using runtime_detail::RowEvaluator;

// ---------------------------------------------------------------------------------------------
// Columns

std::size_t CompactColumn::size() const {
    return std::visit([](const auto& c) { return c.bins.size(); }, value);
}

std::uint16_t CompactColumn::at(std::size_t row) const {
    expect(row < size(), "compact column row lies inside the column");
    return std::visit([&](const auto& c) -> std::uint16_t { return c.bins[row]; }, value);
}

CompactColumn narrow_bins_to_u8(std::span<const std::uint16_t> bins) {
    const bool fits = std::all_of(bins.begin(), bins.end(), [](std::uint16_t b) { return b <= 255; });
    if (fits) {
        CompactColumn::U8 column;
        column.bins.resize(bins.size());
        for (std::size_t i = 0; i < bins.size(); ++i) column.bins[i] = static_cast<std::uint8_t>(bins[i]);
        return {std::move(column)};
    }
    return {CompactColumn::U16{std::vector<std::uint16_t>(bins.begin(), bins.end())}};
}

ColumnMatrix pack_binned_columns(const TableAccess& table) {
    ColumnMatrix matrix;
    matrix.n_rows = table.n_rows();
    const std::size_t n = matrix.n_rows;
    matrix.columns.reserve(table.n_features());
    std::vector<std::uint16_t> wide;
    for (std::size_t f = 0; f < table.n_features(); ++f) {
        const BinnedColumnView view = table.binned_column_view(f);
        if (view.storage == BinStorage::U8) {
            // Bytes already: a Boolean column (0/1) or UInt8 bins.
            CompactColumn::U8 column;
            column.bins.resize(n);
            if (view.row_map)
                for (std::size_t r = 0; r < n; ++r) column.bins[r] = view.u8()[view.row_map[r]];
            else
                std::copy_n(view.u8(), n, column.bins.begin());
            matrix.columns.push_back({std::move(column)});
            continue;
        }
        wide.resize(n);
        if (view.storage == BinStorage::U16 && !view.row_map)
            std::copy_n(view.u16(), n, wide.begin());
        else if (view.storage == BinStorage::U16)
            for (std::size_t r = 0; r < n; ++r) wide[r] = view.u16()[view.row_map[r]];
        else
            table.read_binned_column(f, wide.data());
        matrix.columns.push_back(narrow_bins_to_u8(wide));
    }
    return matrix;
}

ColumnMatrix pack_inference_table_columns(const InferenceTable& table) { return pack_binned_columns(table); }

// ---------------------------------------------------------------------------------------------
// Kernels

namespace {

// Rows of a node below which the flat walk goes on row by row to the leaves, with each kernel.
// Under the row-by-row partition, a node of a few rows cost more in partition calls and tasks than
// its rows' own walks: from 4 rows down, a batch of 256 rows ran 3-4 % faster (6 rows alike, 8 and
// 2 about 2 %, 12 and 16 slower); under the block kernel, 8 (4 and 16 were slower).
constexpr std::size_t FEW_ROWS_BLOCKS = 8;
constexpr std::size_t FEW_ROWS_ONE_BY_ONE = 4;

// The row-by-row partition of perm[lo, hi) by the bins of `column` from row `start` on, rows above
// `threshold` behind the others when `jump_if_greater`. A function of its own, as before the block
// kernel: inlined into the walk, the same instructions ran 2-4 % slower; handed the negated flag,
// the walk kept one more register across the call.
template <class Bin>
[[gnu::noinline]] std::size_t partition_one_by_one(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo,
                                                   std::size_t hi, const Bin* column, std::size_t start,
                                                   std::uint16_t threshold, bool jump_if_greater) {
    return partition_rows_by_bin_one_by_one(perm, spill, lo, hi, column + start, threshold, !jump_if_greater);
}

// How a flat walk's leaves visit their rows (for_each_row): the row numbers read ahead of the
// leaf's stores where loads wait for older stores' addresses (the block kernel's processes), one
// by one elsewhere, where most leaves hold one to three rows and the blocks of four only cost
// branches. The leaves are handed it as a type and inlined into each kernel's walk (left to the
// compiler, each leaf became a call once there were two walks).
template <bool Blocks>
using LoadsFirst = std::bool_constant<Blocks>;

template <class LoadsAhead, class F>
inline void leaf_rows(LoadsAhead, const std::uint32_t* rows, std::size_t count, F&& f) {
    for_each_row<LoadsAhead::value>(rows, count, std::forward<F>(f));
}

// A node of a flat walk and the rows perm[lo, hi) that reach it.
struct WalkTask {
    std::size_t node;
    std::size_t lo;
    std::size_t hi;
};

// Scratch of one chunk task, reused by every member of an ensemble (the walk's row lists and
// queue of nodes); one buffer of doubles per nesting level.
struct ChunkScratch {
    RowPartitionScratch rows;
    std::vector<WalkTask> queue;
    std::vector<std::size_t> leaves;
    std::vector<std::vector<double>> levels;
    // The call's stop, asked between the members of an ensemble (stop_between_members), and the
    // member rows walked since it was last asked.
    const StopSignal* stop = nullptr;
    std::size_t rows_since_stop = 0;

    double* level(std::size_t depth, std::size_t size) {
        if (levels.size() <= depth) levels.resize(depth + 1);
        if (levels[depth].size() < size) levels[depth].resize(size);
        return levels[depth].data();
    }
};

// Member rows a chunk walks between two asks of the call's stop. A chunk of a big ensemble takes
// tens of milliseconds of a CPU, and several times that on a CPU its caller shares with other
// callers: asked between chunks only, a stop (Ctrl-C) waited as long. Asked once per this many
// rows, a call of a few hundred rows asks no more often than before.
constexpr std::size_t MEMBER_ROWS_PER_STOP = std::size_t{1} << 16;

// Whether the call's stop was requested, asked once a member has walked the chunk's `len` rows:
// a chunk that stops leaves its rows unfinished, as a stopped call's result is thrown away.
bool stop_between_members(ChunkScratch& scratch, std::size_t len) {
    if (scratch.stop == nullptr) return false;
    scratch.rows_since_stop += len;
    if (scratch.rows_since_stop < MEMBER_ROWS_PER_STOP) return false;
    scratch.rows_since_stop = 0;
    return scratch.stop->requested();
}

// The flat walk of rows start .. start + len, node by node: calls on_leaf(leaf node, perm,
// lo, hi, LoadsFirst<Blocks>) for the offsets perm[lo, hi) that end in that leaf. Blocks: whether
// the block kernel partitions (model/row_partition.hpp) or the row-by-row one; with either, the
// rows of a node of a few rows walk on one by one. Each kernel's walk is a function of
// its own: inlined into one, the row-by-row walk ran 2 % slower than before the block kernel
// existed, with the same instructions.
template <bool Blocks, class Node, class OnLeaf>
[[gnu::noinline]] void flat_partition_by(const std::vector<Node>& nodes, const MatrixBins& bins, std::size_t start,
                                         std::size_t len, ChunkScratch& scratch, OnLeaf&& on_leaf) {
    if (len == 0) return;
    scratch.rows.reset(len);
    std::uint32_t* perm = scratch.rows.perm();
    std::uint32_t* spill = scratch.rows.spill();
    using Task = WalkTask;
    // Level by level, not depth first (model/row_partition.hpp says why): queue[head, tail) are
    // the tasks still to run. The tasks already run are dropped once they fill half the queue.
    std::vector<Task>& queue = scratch.queue;
    if (queue.size() < 64) queue.resize(64);
    queue[0] = Task{0, 0, len};
    std::size_t tail = 1;
    const auto push = [&](const Task& task) {
        if (tail == queue.size()) queue.resize(2 * tail);
        queue[tail++] = task;
    };
    for (std::size_t head = 0; head < tail;) {
        if (head >= 1024 && 2 * head >= tail) {
            std::copy(queue.begin() + static_cast<std::ptrdiff_t>(head), queue.begin() + static_cast<std::ptrdiff_t>(tail),
                      queue.begin());
            tail -= head;
            head = 0;
        }
        Task& task = queue[head];
        const auto& node = nodes[task.node].value;
        const auto* branch = std::get_if<OptimizedBranch>(&node);
        if (!branch) {
            const Task leaf = task;
            ++head;
            on_leaf(nodes[leaf.node], perm, leaf.lo, leaf.hi, LoadsFirst<Blocks>{});
            continue;
        }
        if (branch->jump_index == task.node + 1) {
            task.node += 1;
            continue;
        }
        if (task.lo == task.hi) {
            ++head;
            continue;
        }
        if (task.hi - task.lo < (Blocks ? FEW_ROWS_BLOCKS : FEW_ROWS_ONE_BY_ONE)) {
            // A few rows walk on from here one by one: cheaper than partitions and tasks for every
            // node below, and no store waits on a comparison.
            const Task few = task;
            ++head;
            for (std::size_t k = few.lo; k < few.hi; ++k) {
                const std::size_t row = start + perm[k];
                std::size_t i = few.node;
                while (const auto* b = std::get_if<OptimizedBranch>(&nodes[i].value)) {
                    const ColumnRef c = bins.columns[b->feature_index];
                    const unsigned bin = c.wide ? c.u16()[row] : c.u8()[row];
                    const unsigned greater = b->threshold_bin < bin ? 1u : 0u;
                    i = (static_cast<unsigned>(b->jump_if_greater) + greater == 1u) ? i + 1 : b->jump_index;
                }
                on_leaf(nodes[i], perm, k, k + 1, LoadsFirst<Blocks>{});
            }
            continue;
        }
        // The rows that fall through to the next node go front: those above the threshold
        // exactly when the jump is taken by the others.
        const ColumnRef column = bins.columns[branch->feature_index];
        const bool front_if_greater = !branch->jump_if_greater;
        std::size_t h;
#if defined(__x86_64__)
        if constexpr (Blocks) {
            h = column.wide ? partition_detail::partition_blocks(perm, spill, task.lo, task.hi, column.u16() + start,
                                                                 branch->threshold_bin, front_if_greater)
                            : partition_detail::partition_blocks(perm, spill, task.lo, task.hi, column.u8() + start,
                                                                 branch->threshold_bin, front_if_greater);
        } else
#endif
        {
            h = column.wide ? partition_one_by_one(perm, spill, task.lo, task.hi, column.u16(), start,
                                                   branch->threshold_bin, branch->jump_if_greater)
                            : partition_one_by_one(perm, spill, task.lo, task.hi, column.u8(), start,
                                                   branch->threshold_bin, branch->jump_if_greater);
        }
        const Task next{task.node + 1, task.lo, h};
        const Task jump{branch->jump_index, h, task.hi};
        ++head;
        // The node comes up again a level later: its line is fetched meanwhile.
        if (next.lo < h) {
            __builtin_prefetch(&nodes[next.node]);
            push(next);
        }
        if (h < jump.hi) {
            __builtin_prefetch(&nodes[jump.node]);
            push(jump);
        }
    }
}

template <class Node, class OnLeaf>
void flat_partition(const std::vector<Node>& nodes, const MatrixBins& bins, std::size_t start, std::size_t len,
                    ChunkScratch& scratch, OnLeaf&& on_leaf) {
#if defined(__x86_64__)
    if (partition_detail::blocks_run()) return flat_partition_by<true>(nodes, bins, start, len, scratch, on_leaf);
#endif
    flat_partition_by<false>(nodes, bins, start, len, scratch, on_leaf);
}

// The oblivious leaf index of rows start .. start + len into leaves[0, len): eight rows per
// level step while eight remain, then row by row.
void oblivious_leaves(const std::vector<std::uint64_t>& feature_indices, const std::vector<std::uint16_t>& threshold_bins,
                      const MatrixBins& bins, std::size_t start, std::size_t len, std::size_t* leaves) {
    const std::size_t levels = std::min(feature_indices.size(), threshold_bins.size());
    if (levels == 0) {
        std::fill(leaves, leaves + len, std::size_t{0});
        return;
    }
    std::size_t c = 0;
    for (; c + 8 <= len; c += 8) {
        std::size_t index[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (std::size_t l = 0; l < levels; ++l) {
            const ColumnRef column = bins.columns[feature_indices[l]];
            const std::uint16_t threshold = threshold_bins[l];
            const std::size_t base = start + c;
            if (column.wide) {
                const std::uint16_t* b = column.u16() + base;
                for (int k = 0; k < 8; ++k) index[k] = index[k] * 2 + (threshold < b[k] ? 1 : 0);
            } else {
                const std::uint8_t* b = column.u8() + base;
                for (int k = 0; k < 8; ++k) index[k] = index[k] * 2 + (threshold < b[k] ? 1 : 0);
            }
        }
        for (int k = 0; k < 8; ++k) leaves[c + k] = index[k];
    }
    for (; c < len; ++c)
        leaves[c] = runtime_detail::oblivious_leaf_index(feature_indices, threshold_bins, bins, start + c);
}

void values_chunk(const OptimizedRuntime& runtime, const MatrixBins& bins, std::size_t start, std::span<double> out,
                  ChunkScratch& scratch, std::size_t depth);

// How a member's value v joins the output entry o: o = v, o = v + o, or o = v * weight + o
// (the operations, in this order, of the whole-column combination of members).
struct Combine {
    enum Mode { Assign, Add, Weighted } mode = Assign;
    double weight = 0.0;
    void operator()(double& o, double v) const {
        if (mode == Assign) o = v;
        else if (mode == Add) o = v + o;
        else o = v * weight + o;
    }
};

// A flat regressor's values joined into out (rows start .. start + out.size()).
void binary_regressor_into(const std::vector<OptimizedBinaryRegressorNode>& nodes, const MatrixBins& bins,
                           std::size_t start, std::span<double> out, ChunkScratch& scratch, Combine combine) {
    flat_partition(nodes, bins, start, out.size(), scratch,
                   [&](const OptimizedBinaryRegressorNode& node, const std::uint32_t* perm, std::size_t lo,
                       std::size_t hi, auto loads_first) __attribute__((always_inline)) {
                       const double value = std::get<OptimizedBinaryRegressorNode::Leaf>(node.value).value;
                       const std::uint32_t* rows = perm + lo;
                       switch (combine.mode) {
                           case Combine::Assign:
                               leaf_rows(loads_first, rows, hi - lo, [&](std::uint32_t r) { out[r] = value; });
                               break;
                           case Combine::Add:
                               leaf_rows(loads_first, rows, hi - lo, [&](std::uint32_t r) { out[r] = value + out[r]; });
                               break;
                           case Combine::Weighted: {
                               const double weighted = value * combine.weight;
                               leaf_rows(loads_first, rows, hi - lo, [&](std::uint32_t r) { out[r] = weighted + out[r]; });
                               break;
                           }
                       }
                   });
}

// A flat classifier's probability rows (k each) joined into out: copied, or added (p + o).
void binary_classifier_into(const std::vector<OptimizedBinaryClassifierNode>& nodes, std::size_t k,
                            const MatrixBins& bins, std::size_t start, std::size_t len, double* out,
                            ChunkScratch& scratch, bool add) {
    flat_partition(nodes, bins, start, len, scratch,
                   [&](const OptimizedBinaryClassifierNode& node, const std::uint32_t* perm, std::size_t lo,
                       std::size_t hi, auto loads_first) __attribute__((always_inline)) {
                       const double* p = std::get<OptimizedBinaryClassifierNode::Leaf>(node.value).probabilities.data();
                       if (add) {
                           leaf_rows(loads_first, perm + lo, hi - lo, [&](std::uint32_t r) {
                               double* o = out + std::size_t{r} * k;
                               for (std::size_t c = 0; c < k; ++c) o[c] = p[c] + o[c];
                           });
                       } else {
                           leaf_rows(loads_first, perm + lo, hi - lo, [&](std::uint32_t r) {
                               double* o = out + std::size_t{r} * k;
                               for (std::size_t c = 0; c < k; ++c) o[c] = p[c];
                           });
                       }
                   });
}

// base_score, then each member's weighted values added one by one (member buffers at `depth`).
void boosted_raw_chunk(const std::vector<OptimizedRuntime>& trees, const std::vector<double>& weights,
                       double base_score, const MatrixBins& bins, std::size_t start, std::span<double> out,
                       ChunkScratch& scratch, std::size_t depth) {
    const std::size_t len = out.size();
    std::fill(out.begin(), out.end(), base_score);
    const std::size_t n = std::min(trees.size(), weights.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (const auto* flat = trees[i].get_if<OptimizedRuntime::BinaryRegressor>()) {
            binary_regressor_into(flat->nodes, bins, start, out, scratch, Combine{Combine::Weighted, weights[i]});
        } else {
            double* member = scratch.level(depth, len);
            values_chunk(trees[i], bins, start, std::span<double>(member, len), scratch, depth + 1);
            const double weight = weights[i];
            for (std::size_t j = 0; j < len; ++j) out[j] = member[j] * weight + out[j];
        }
        if (stop_between_members(scratch, len)) return;
    }
}

// Probability rows of rows start .. start + len into out (len x class count, row-major).
// Every entry is computed by the same operations in the same order as the whole-column
// combination of the members would do.
void proba_chunk(const OptimizedRuntime& runtime, const MatrixBins& bins, std::size_t start, std::size_t len,
                 double* out, ChunkScratch& scratch, std::size_t depth) {
    using R = OptimizedRuntime;
    const std::size_t k = runtime.class_labels().size();
    switch (runtime.value.index()) {
        case 0: {  // BinaryClassifier
            const auto& v = std::get<R::BinaryClassifier>(runtime.value);
            binary_classifier_into(v.nodes, k, bins, start, len, out, scratch, false);
            return;
        }
        case 1: {  // StandardClassifier: the standard walk row by row
            runtime_detail::RowEvaluator<MatrixBins> evaluator(bins);
            for (std::size_t r = 0; r < len; ++r) std::copy_n(evaluator.proba(runtime, start + r), k, out + r * k);
            return;
        }
        case 2: {  // ObliviousClassifier
            const auto& v = std::get<R::ObliviousClassifier>(runtime.value);
            scratch.leaves.resize(len);
            oblivious_leaves(v.feature_indices, v.threshold_bins, bins, start, len, scratch.leaves.data());
            for (std::size_t r = 0; r < len; ++r) {
                const double* p = v.leaf_values[scratch.leaves[r]].data();
                for (std::size_t c = 0; c < k; ++c) out[r * k + c] = p[c];
            }
            return;
        }
        case 5: {  // ForestClassifier
            const auto& v = std::get<R::ForestClassifier>(runtime.value);
            expect(!v.trees.empty(), "forest runtime has members");
            const std::size_t total = len * k;
            proba_chunk(v.trees.front(), bins, start, len, out, scratch, depth + 1);
            double* member = scratch.level(depth, total);
            for (std::size_t m = 1; m < v.trees.size(); ++m) {
                if (const auto* flat = v.trees[m].get_if<R::BinaryClassifier>()) {
                    binary_classifier_into(flat->nodes, k, bins, start, len, out, scratch, true);
                } else {
                    proba_chunk(v.trees[m], bins, start, len, member, scratch, depth + 1);
                    // scratch.level may have moved while the member ran deeper levels: re-read.
                    member = scratch.level(depth, total);
                    for (std::size_t j = 0; j < total; ++j) out[j] = member[j] + out[j];
                }
                if (stop_between_members(scratch, len)) return;
            }
            const double count = static_cast<double>(v.trees.size());
            for (std::size_t j = 0; j < total; ++j) out[j] = out[j] / count;
            return;
        }
        case 7: {  // BoostedBinaryClassifier
            const auto& v = std::get<R::BoostedBinaryClassifier>(runtime.value);
            double* raw = scratch.level(depth, len);
            boosted_raw_chunk(v.trees, v.tree_weights, v.base_score, bins, start, std::span<double>(raw, len), scratch,
                              depth + 1);
            for (std::size_t r = 0; r < len; ++r) {
                const double p = sigmoid(raw[r]);
                out[2 * r] = 1.0 - p;
                out[2 * r + 1] = p;
            }
            return;
        }
        default:
            unreachable("probability rows of a regressor runtime");
    }
}

// Values of rows start .. start + out.size(): regression values, or class label values.
void values_chunk(const OptimizedRuntime& runtime, const MatrixBins& bins, std::size_t start, std::span<double> out,
                  ChunkScratch& scratch, std::size_t depth) {
    using R = OptimizedRuntime;
    const std::size_t len = out.size();
    switch (runtime.value.index()) {
        case 3: {  // BinaryRegressor
            const auto& v = std::get<R::BinaryRegressor>(runtime.value);
            binary_regressor_into(v.nodes, bins, start, out, scratch, Combine{});
            return;
        }
        case 4: {  // ObliviousRegressor
            const auto& v = std::get<R::ObliviousRegressor>(runtime.value);
            scratch.leaves.resize(len);
            oblivious_leaves(v.feature_indices, v.threshold_bins, bins, start, len, scratch.leaves.data());
            for (std::size_t r = 0; r < len; ++r) out[r] = v.leaf_values[scratch.leaves[r]];
            return;
        }
        case 6: {  // ForestRegressor
            const auto& v = std::get<R::ForestRegressor>(runtime.value);
            expect(!v.trees.empty(), "forest runtime has members");
            values_chunk(v.trees.front(), bins, start, out, scratch, depth + 1);
            for (std::size_t m = 1; m < v.trees.size(); ++m) {
                if (const auto* flat = v.trees[m].get_if<R::BinaryRegressor>()) {
                    binary_regressor_into(flat->nodes, bins, start, out, scratch, Combine{Combine::Add});
                } else {
                    scratch.level(depth, len);
                    values_chunk(v.trees[m], bins, start, std::span<double>(scratch.levels[depth].data(), len), scratch,
                                 depth + 1);
                    const double* member = scratch.levels[depth].data();
                    for (std::size_t j = 0; j < len; ++j) out[j] = member[j] + out[j];
                }
                if (stop_between_members(scratch, len)) return;
            }
            const double count = static_cast<double>(v.trees.size());
            for (std::size_t j = 0; j < len; ++j) out[j] = out[j] / count;
            return;
        }
        case 8: {  // BoostedRegressor
            const auto& v = std::get<R::BoostedRegressor>(runtime.value);
            boosted_raw_chunk(v.trees, v.tree_weights, v.base_score, bins, start, out, scratch, depth);
            return;
        }
        default: {  // classifiers: the label of each row's first maximum
            const auto& labels = runtime.class_labels();
            const std::size_t k = labels.size();
            double* rows = scratch.level(depth, len * k);
            proba_chunk(runtime, bins, start, len, rows, scratch, depth + 1);
            rows = scratch.level(depth, len * k);
            for (std::size_t r = 0; r < len; ++r) out[r] = labels[runtime_detail::first_maximum(rows + r * k, k)];
            return;
        }
    }
}

// A raised `stop` skips every chunk not yet begun. A chunk writes only its own rows, so the
// shared pool may run it twice (a forked child finishing a call).
void for_each_chunk(const InferenceExecutor& executor, std::size_t n, std::size_t chunk,
                    const std::function<void(std::size_t, std::size_t)>& body,
                    const StopSignal* stop = nullptr) {
    if (executor.threads != 1 && n >= PARALLEL_MIN_ROWS) {
        expect(executor.pool != nullptr, "thread pool exists when parallel inference is enabled");
        executor.pool->parallel_chunks(n, chunk, [&](std::size_t begin, std::size_t end) {
            if (!stop_requested(stop)) body(begin, end);
        });
        return;
    }
    for (std::size_t begin = 0; begin < n && !stop_requested(stop); begin += chunk) {
        body(begin, std::min(begin + chunk, n));
    }
}

// Rows per task of the whole-batch evaluation; every row's result is independent of it.
constexpr std::size_t BATCH_CHUNK_ROWS = 4096;

}  // namespace

void predict_binary_regressor_chunk(const std::vector<OptimizedBinaryRegressorNode>& nodes,
                                    const ColumnMatrix& matrix, std::size_t start, std::span<double> out) {
    ChunkScratch scratch;
    flat_partition(nodes, MatrixBins(matrix), start, out.size(), scratch,
                   [&](const OptimizedBinaryRegressorNode& node, const std::uint32_t* perm, std::size_t lo,
                       std::size_t hi, auto loads_first) __attribute__((always_inline)) {
                       const double value = std::get<OptimizedBinaryRegressorNode::Leaf>(node.value).value;
                       leaf_rows(loads_first, perm + lo, hi - lo, [&](std::uint32_t r) { out[r] = value; });
                   });
}

void predict_oblivious_regressor_chunk(const std::vector<std::uint64_t>& feature_indices,
                                       const std::vector<std::uint16_t>& threshold_bins,
                                       const std::vector<double>& leaf_values, const ColumnMatrix& matrix,
                                       std::size_t start, std::span<double> out) {
    std::vector<std::size_t> leaves(out.size());
    oblivious_leaves(feature_indices, threshold_bins, MatrixBins(matrix), start, out.size(), leaves.data());
    for (std::size_t r = 0; r < out.size(); ++r) out[r] = leaf_values[leaves[r]];
}

// ---------------------------------------------------------------------------------------------
// Whole batches

std::vector<double> predict_runtime_batch(const OptimizedRuntime& runtime, const MatrixBins& bins,
                                          const InferenceExecutor& executor, const StopSignal* stop) {
    const std::size_t n = bins.n_rows;
    std::vector<double> out;
    if (!resize_asking_stop(out, n, stop)) return out;
    for_each_chunk(executor, n, BATCH_CHUNK_ROWS, [&](std::size_t begin, std::size_t end) {
        ChunkScratch scratch;
        scratch.stop = stop;
        values_chunk(runtime, bins, begin, std::span<double>(out).subspan(begin, end - begin), scratch, 0);
    }, stop);
    return out;
}

std::expected<ProbabilityRows, InferenceError> predict_proba_runtime_batch(const OptimizedRuntime& runtime,
                                                                           const MatrixBins& bins,
                                                                           const InferenceExecutor& executor,
                                                                           const StopSignal* stop) {
    if (!runtime.is_classifier())
        return std::unexpected(InferenceError::ProbabilityPredictionRequiresClassification{});
    ProbabilityRows rows;
    rows.n_rows = bins.n_rows;
    if (rows.n_rows == 0) return rows;
    rows.n_classes = runtime.class_labels().size();
    if (!resize_asking_stop(rows.values, rows.n_rows * rows.n_classes, stop)) return rows;
    for_each_chunk(executor, rows.n_rows, BATCH_CHUNK_ROWS, [&](std::size_t begin, std::size_t end) {
        ChunkScratch scratch;
        scratch.stop = stop;
        proba_chunk(runtime, bins, begin, end - begin, rows.values.data() + begin * rows.n_classes, scratch, 0);
    }, stop);
    return rows;
}

std::vector<double> predict_runtime_batch(const OptimizedRuntime& runtime, const ColumnMatrix& matrix,
                                          const InferenceExecutor& executor) {
    return predict_runtime_batch(runtime, MatrixBins(matrix), executor);
}

std::expected<ProbabilityRows, InferenceError> predict_proba_runtime_batch(const OptimizedRuntime& runtime,
                                                                           const ColumnMatrix& matrix,
                                                                           const InferenceExecutor& executor) {
    return predict_proba_runtime_batch(runtime, MatrixBins(matrix), executor);
}

std::vector<double> predict_rows_over_matrix(const OptimizedRuntime& runtime, const MatrixBins& bins,
                                             const InferenceExecutor& executor, const StopSignal* stop) {
    std::vector<double> out;
    if (!resize_asking_stop(out, bins.n_rows, stop)) return out;
    for_each_chunk(executor, bins.n_rows, PARALLEL_MIN_ROWS, [&](std::size_t begin, std::size_t end) {
        RowEvaluator<MatrixBins> evaluator(bins);
        for (std::size_t r = begin; r < end; ++r) out[r] = evaluator.value(runtime, r);
    }, stop);
    return out;
}

std::vector<double> predict_rows_over_matrix(const OptimizedRuntime& runtime, const ColumnMatrix& matrix,
                                             const InferenceExecutor& executor) {
    return predict_rows_over_matrix(runtime, MatrixBins(matrix), executor);
}

}  // namespace wendlemoor
