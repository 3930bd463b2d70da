#include "infer/runtime/batch.hpp"

#include <algorithm>
#include <functional>

#include "data/table.hpp"
#include "infer/inputs.hpp"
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

// Rows whose test sends them to the next node go to the front of perm[lo, hi), in their
// order, the others behind them; returns the end of the front part. Branch-free: the front
// part is compacted in place (it never overtakes the read position) and the jump part goes
// through `spill`.
template <class Bin>
std::size_t partition_rows(std::uint32_t* perm, std::uint32_t* spill, std::size_t lo, std::size_t hi,
                           const Bin* column, std::size_t start, std::uint16_t threshold, bool jump_if_greater) {
    std::size_t next = lo;
    std::size_t jumped = 0;
    const unsigned jump_greater = jump_if_greater ? 1u : 0u;
    for (std::size_t k = lo; k < hi; ++k) {
        const std::uint32_t r = perm[k];
        const unsigned greater = threshold < column[start + r] ? 1u : 0u;
        // Exactly one of "went right" and "jump is the right child": the row falls through.
        const std::size_t falls_through = (jump_greater ^ greater) & 1u;
        perm[next] = r;
        spill[jumped] = r;
        next += falls_through;
        jumped += 1 - falls_through;
    }
    std::copy_n(spill, jumped, perm + next);
    return next;
}

void for_each_chunk(const InferenceExecutor& executor, std::size_t n, std::size_t chunk,
                    const std::function<void(std::size_t, std::size_t)>& body) {
    if (executor.threads != 1 && n >= PARALLEL_MIN_ROWS) {
        expect(executor.pool != nullptr, "thread pool exists when parallel inference is enabled");
        executor.pool->parallel_chunks(n, chunk, body);
        return;
    }
    for (std::size_t begin = 0; begin < n; begin += chunk) body(begin, std::min(begin + chunk, n));
}

// Row-major probability rows of a single-tree classifier, row by row on this thread.
ProbabilityRows tree_proba_rows(const OptimizedRuntime& runtime, const ColumnMatrix& matrix) {
    ProbabilityRows rows;
    rows.n_rows = matrix.n_rows;
    if (rows.n_rows == 0) return rows;
    rows.n_classes = runtime.class_labels().size();
    rows.values.resize(rows.n_rows * rows.n_classes);
    const MatrixBins bins(matrix);
    RowEvaluator<MatrixBins> evaluator(bins);
    for (std::size_t r = 0; r < rows.n_rows; ++r) {
        const double* p = evaluator.proba(runtime, r);
        std::copy_n(p, rows.n_classes, rows.values.begin() + r * rows.n_classes);
    }
    return rows;
}

// base_score, then each member's weighted values added one by one.
std::vector<double> boosted_batch(const std::vector<OptimizedRuntime>& trees, const std::vector<double>& weights,
                                  double base_score, const ColumnMatrix& matrix, const InferenceExecutor& executor) {
    std::vector<double> out(matrix.n_rows, base_score);
    const std::size_t n = std::min(trees.size(), weights.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<double> v = predict_runtime_batch(trees[i], matrix, executor);
        const std::size_t m = std::min(v.size(), out.size());
        for (std::size_t j = 0; j < m; ++j) out[j] = v[j] * weights[i] + out[j];
    }
    return out;
}

}  // namespace

void predict_binary_regressor_chunk(const std::vector<OptimizedBinaryRegressorNode>& nodes,
                                    const ColumnMatrix& matrix, std::size_t start, std::span<double> out) {
    const std::size_t len = out.size();
    if (len == 0) return;
    std::vector<std::uint32_t> perm(len);
    std::vector<std::uint32_t> spill(len);
    for (std::size_t k = 0; k < len; ++k) perm[k] = static_cast<std::uint32_t>(k);
    struct Task {
        std::size_t node;
        std::size_t lo;
        std::size_t hi;
    };
    std::vector<Task> stack;
    stack.reserve(64);
    stack.push_back({0, 0, len});
    while (!stack.empty()) {
        Task& task = stack.back();
        const auto& node = nodes[task.node].value;
        if (const auto* leaf = std::get_if<OptimizedBinaryRegressorNode::Leaf>(&node)) {
            for (std::size_t k = task.lo; k < task.hi; ++k) out[perm[k]] = leaf->value;
            stack.pop_back();
            continue;
        }
        const auto& branch = std::get<OptimizedBranch>(node);
        if (branch.jump_index == task.node + 1) {
            task.node += 1;
            continue;
        }
        if (task.lo == task.hi) {
            stack.pop_back();
            continue;
        }
        const ColumnRef column = runtime_detail::column_ref(matrix.columns[branch.feature_index]);
        const std::size_t h =
            column.wide ? partition_rows(perm.data(), spill.data(), task.lo, task.hi, column.u16(), start,
                                         branch.threshold_bin, branch.jump_if_greater)
                        : partition_rows(perm.data(), spill.data(), task.lo, task.hi, column.u8(), start,
                                         branch.threshold_bin, branch.jump_if_greater);
        const Task next{task.node + 1, task.lo, h};
        const Task jump{branch.jump_index, h, task.hi};
        stack.pop_back();
        if (h < jump.hi) stack.push_back(jump);
        if (next.lo < h) stack.push_back(next);
    }
}

void predict_oblivious_regressor_chunk(const std::vector<std::uint64_t>& feature_indices,
                                       const std::vector<std::uint16_t>& threshold_bins,
                                       const std::vector<double>& leaf_values, const ColumnMatrix& matrix,
                                       std::size_t start, std::span<double> out) {
    const std::size_t levels = std::min(feature_indices.size(), threshold_bins.size());
    const std::size_t len = out.size();
    if (levels == 0) {
        std::fill(out.begin(), out.end(), leaf_values[0]);
        return;
    }
    std::size_t c = 0;
    for (; c + 8 <= len; c += 8) {
        std::size_t index[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        for (std::size_t l = 0; l < levels; ++l) {
            const ColumnRef column = runtime_detail::column_ref(matrix.columns[feature_indices[l]]);
            const std::uint16_t threshold = threshold_bins[l];
            const std::size_t base = start + c;
            if (column.wide) {
                const std::uint16_t* bins = column.u16() + base;
                for (int k = 0; k < 8; ++k) index[k] = index[k] * 2 + (threshold < bins[k] ? 1 : 0);
            } else {
                const std::uint8_t* bins = column.u8() + base;
                for (int k = 0; k < 8; ++k) index[k] = index[k] * 2 + (threshold < bins[k] ? 1 : 0);
            }
        }
        for (int k = 0; k < 8; ++k) out[c + k] = leaf_values[index[k]];
    }
    if (c < len) {
        const MatrixBins bins(matrix);
        for (; c < len; ++c)
            out[c] = leaf_values[runtime_detail::oblivious_leaf_index(feature_indices, threshold_bins, bins, start + c)];
    }
}

// ---------------------------------------------------------------------------------------------
// Whole batches

std::vector<double> predict_runtime_batch(const OptimizedRuntime& runtime, const ColumnMatrix& matrix,
                                          const InferenceExecutor& executor) {
    using R = OptimizedRuntime;
    const std::size_t n = matrix.n_rows;
    if (const auto* v = runtime.get_if<R::BinaryRegressor>()) {
        std::vector<double> out(n, 0.0);
        for_each_chunk(executor, n, BINARY_REGRESSOR_CHUNK_ROWS, [&](std::size_t begin, std::size_t end) {
            predict_binary_regressor_chunk(v->nodes, matrix, begin, std::span<double>(out).subspan(begin, end - begin));
        });
        return out;
    }
    if (const auto* v = runtime.get_if<R::ObliviousRegressor>()) {
        std::vector<double> out(n, 0.0);
        for_each_chunk(executor, n, OBLIVIOUS_REGRESSOR_CHUNK_ROWS, [&](std::size_t begin, std::size_t end) {
            predict_oblivious_regressor_chunk(v->feature_indices, v->threshold_bins, v->leaf_values, matrix, begin,
                                              std::span<double>(out).subspan(begin, end - begin));
        });
        return out;
    }
    if (const auto* v = runtime.get_if<R::ForestRegressor>()) {
        expect(!v->trees.empty(), "forest runtime has members");
        std::vector<double> acc = predict_runtime_batch(v->trees.front(), matrix, executor);
        for (std::size_t m = 1; m < v->trees.size(); ++m) {
            const std::vector<double> values = predict_runtime_batch(v->trees[m], matrix, executor);
            const std::size_t k = std::min(values.size(), acc.size());
            for (std::size_t j = 0; j < k; ++j) acc[j] = values[j] + acc[j];
        }
        const double count = static_cast<double>(v->trees.size());
        for (double& value : acc) value = value / count;
        return acc;
    }
    if (const auto* v = runtime.get_if<R::BoostedRegressor>())
        return boosted_batch(v->trees, v->tree_weights, v->base_score, matrix, executor);

    // Classifier variants: the label of each row's first maximum.
    auto rows = predict_proba_runtime_batch(runtime, matrix, executor);
    expect(rows.has_value(), "classifier runtime supports probability prediction");
    const auto& labels = runtime.class_labels();
    std::vector<double> out(n);
    for (std::size_t r = 0; r < n; ++r) {
        expect(rows->n_classes <= labels.size(), "classification probability row is non-empty");
        out[r] = labels[runtime_detail::first_maximum(rows->values.data() + r * rows->n_classes, rows->n_classes)];
    }
    return out;
}

std::expected<ProbabilityRows, InferenceError> predict_proba_runtime_batch(const OptimizedRuntime& runtime,
                                                                           const ColumnMatrix& matrix,
                                                                           const InferenceExecutor& executor) {
    using R = OptimizedRuntime;
    if (runtime.is<R::BinaryClassifier>() || runtime.is<R::StandardClassifier>() ||
        runtime.is<R::ObliviousClassifier>())
        return tree_proba_rows(runtime, matrix);
    if (const auto* v = runtime.get_if<R::ForestClassifier>()) {
        expect(!v->trees.empty(), "forest runtime has members");
        auto acc = predict_proba_runtime_batch(v->trees.front(), matrix, executor);
        if (!acc) return acc;
        for (std::size_t m = 1; m < v->trees.size(); ++m) {
            auto rows = predict_proba_runtime_batch(v->trees[m], matrix, executor);
            if (!rows) return rows;
            const std::size_t k = std::min(rows->values.size(), acc->values.size());
            for (std::size_t j = 0; j < k; ++j) acc->values[j] = rows->values[j] + acc->values[j];
        }
        const double count = static_cast<double>(v->trees.size());
        for (double& value : acc->values) value = value / count;
        return acc;
    }
    if (const auto* v = runtime.get_if<R::BoostedBinaryClassifier>()) {
        const std::vector<double> raw = boosted_batch(v->trees, v->tree_weights, v->base_score, matrix, executor);
        ProbabilityRows rows;
        rows.n_rows = raw.size();
        if (rows.n_rows == 0) return rows;
        rows.n_classes = 2;
        rows.values.resize(2 * rows.n_rows);
        for (std::size_t r = 0; r < rows.n_rows; ++r) {
            const double p = runtime_detail::sigmoid(raw[r]);
            rows.values[2 * r] = 1.0 - p;
            rows.values[2 * r + 1] = p;
        }
        return rows;
    }
    return std::unexpected(InferenceError::ProbabilityPredictionRequiresClassification{});
}

std::vector<double> predict_rows_over_matrix(const OptimizedRuntime& runtime, const ColumnMatrix& matrix,
                                             const InferenceExecutor& executor) {
    std::vector<double> out(matrix.n_rows, 0.0);
    const MatrixBins bins(matrix);
    for_each_chunk(executor, matrix.n_rows, PARALLEL_MIN_ROWS, [&](std::size_t begin, std::size_t end) {
        RowEvaluator<MatrixBins> evaluator(bins);
        for (std::size_t r = begin; r < end; ++r) out[r] = evaluator.value(runtime, r);
    });
    return out;
}

}  // namespace wendlemoor
