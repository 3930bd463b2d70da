#pragma once
// Internal: the row rules shared by the row path and the batch path. Templated on how a bin
// is read, so the batch path reads its compact columns directly, without a virtual call per
// cell. Every function trusts a validated runtime (indices inside their lists, flat jumps
// forward, standard nodes acyclic, probability rows as long as the labels) and an input with
// at least runtime_feature_count features.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "data/table.hpp"
#include "infer/inputs.hpp"
#include "infer/runtime/columns.hpp"
#include "infer/runtime/runtime.hpp"
#include "model/predict.hpp"
#include "support/panic.hpp"
#include "support/total_order.hpp"

namespace wendlemoor::runtime_detail {

struct TableBins {
    const TableAccess* table;
    std::uint16_t bin(std::size_t feature, std::size_t row) const { return table->binned_value(feature, row); }
};

// A column of the matrix as a raw pointer and its width.
struct ColumnRef {
    const void* data = nullptr;
    bool wide = false;
    const std::uint8_t* u8() const { return static_cast<const std::uint8_t*>(data); }
    const std::uint16_t* u16() const { return static_cast<const std::uint16_t*>(data); }
    std::uint16_t at(std::size_t row) const { return wide ? u16()[row] : u8()[row]; }
};

inline ColumnRef column_ref(const CompactColumn& column) {
    if (const auto* c = std::get_if<CompactColumn::U8>(&column.value)) return {c->bins.data(), false};
    return {std::get<CompactColumn::U16>(column.value).bins.data(), true};
}

// The bin columns the batch path reads: a packed matrix's, or a prepared input's own columns
// in place. A column the input did not bin (a feature no test reads) has no data.
struct MatrixBins {
    std::vector<ColumnRef> columns;
    std::size_t n_rows = 0;
    MatrixBins() = default;
    explicit MatrixBins(const ColumnMatrix& matrix) : n_rows(matrix.n_rows) {
        columns.reserve(matrix.columns.size());
        for (const auto& column : matrix.columns) columns.push_back(column_ref(column));
    }
    explicit MatrixBins(const InferenceTable& table) : n_rows(table.n_rows()) {
        columns.reserve(table.columns().size());
        for (const InferenceColumn& c : table.columns()) {
            if (c.skipped) columns.push_back({});
            else if (c.binary || c.narrow) columns.push_back({c.bytes.data(), false});
            else columns.push_back({c.bins.data(), true});
        }
    }
    std::uint16_t bin(std::size_t feature, std::size_t row) const { return columns[feature].at(row); }
};

// The leaf a flat walk ends in.
template <class Node, class Bins>
const Node& flat_leaf(const std::vector<Node>& nodes, const Bins& bins, std::size_t row) {
    std::size_t i = 0;
    while (true) {
        const Node& node = nodes[i];
        const auto* branch = std::get_if<OptimizedBranch>(&node.value);
        if (!branch) return node;
        const unsigned greater = branch->threshold_bin < bins.bin(branch->feature_index, row) ? 1u : 0u;
        // Exactly one of "went right" and "jump is the right child" holds: fall through.
        i = (static_cast<unsigned>(branch->jump_if_greater) + greater == 1u) ? i + 1 : branch->jump_index;
    }
}

template <class Bins>
std::size_t oblivious_leaf_index(const std::vector<std::uint64_t>& features,
                                 const std::vector<std::uint16_t>& thresholds, const Bins& bins,
                                 std::size_t row) {
    const std::size_t levels = features.size() < thresholds.size() ? features.size() : thresholds.size();
    std::size_t index = 0;
    for (std::size_t l = 0; l < levels; ++l)
        index = index * 2 + (thresholds[l] < bins.bin(features[l], row) ? 1 : 0);
    return index;
}

// The first maximum under the IEEE total order.
inline std::size_t first_maximum(const double* row, std::size_t n) {
    expect(n > 0, "classification probability row is non-empty");
    return argmax_total_order({row, n});
}

// Evaluates rows of one runtime. The scratch rows (one per ensemble nesting level) are
// allocated once per evaluator, never per row.
template <class Bins>
class RowEvaluator {
public:
    explicit RowEvaluator(const Bins& bins) : bins_(bins) {}

    double value(const OptimizedRuntime& runtime, std::size_t row, std::size_t depth = 0) {
        using R = OptimizedRuntime;
        switch (runtime.value.index()) {
            case 3: {  // BinaryRegressor
                const auto& v = std::get<R::BinaryRegressor>(runtime.value);
                return std::get<OptimizedBinaryRegressorNode::Leaf>(flat_leaf(v.nodes, bins_, row).value).value;
            }
            case 4: {  // ObliviousRegressor
                const auto& v = std::get<R::ObliviousRegressor>(runtime.value);
                return v.leaf_values[oblivious_leaf_index(v.feature_indices, v.threshold_bins, bins_, row)];
            }
            case 6: {  // ForestRegressor
                const auto& v = std::get<R::ForestRegressor>(runtime.value);
                double sum = -0.0;
                for (const auto& member : v.trees) sum = sum + value(member, row, depth + 1);
                return sum / static_cast<double>(v.trees.size());
            }
            case 8: {  // BoostedRegressor
                const auto& v = std::get<R::BoostedRegressor>(runtime.value);
                return v.base_score + boosted_sum(v.trees, v.tree_weights, row, depth);
            }
            default: {
                const double* probabilities = proba(runtime, row, depth);
                expect(probabilities != nullptr, "classifier runtime supports probability prediction");
                const auto& labels = runtime.class_labels();
                return labels[first_maximum(probabilities, labels.size())];
            }
        }
    }

    // The row's class probabilities (class_labels().size() of them), or nullptr for a
    // regressor variant. The pointer stays valid until the next call at the same depth.
    const double* proba(const OptimizedRuntime& runtime, std::size_t row, std::size_t depth = 0) {
        using R = OptimizedRuntime;
        switch (runtime.value.index()) {
            case 0: {  // BinaryClassifier
                const auto& v = std::get<R::BinaryClassifier>(runtime.value);
                return std::get<OptimizedBinaryClassifierNode::Leaf>(flat_leaf(v.nodes, bins_, row).value)
                    .probabilities.data();
            }
            case 1:  // StandardClassifier
                return standard_walk(std::get<R::StandardClassifier>(runtime.value), row);
            case 2: {  // ObliviousClassifier
                const auto& v = std::get<R::ObliviousClassifier>(runtime.value);
                return v.leaf_values[oblivious_leaf_index(v.feature_indices, v.threshold_bins, bins_, row)].data();
            }
            case 5: {  // ForestClassifier
                const auto& v = std::get<R::ForestClassifier>(runtime.value);
                const std::size_t k = v.class_labels.size();
                double* acc = scratch(depth, k);
                const double* first = member_proba(v.trees.front(), row, depth);
                for (std::size_t j = 0; j < k; ++j) acc[j] = first[j];
                for (std::size_t m = 1; m < v.trees.size(); ++m) {
                    const double* r = member_proba(v.trees[m], row, depth);
                    for (std::size_t j = 0; j < k; ++j) acc[j] = r[j] + acc[j];
                }
                const double n = static_cast<double>(v.trees.size());
                for (std::size_t j = 0; j < k; ++j) acc[j] = acc[j] / n;
                return acc;
            }
            case 7: {  // BoostedBinaryClassifier
                const auto& v = std::get<R::BoostedBinaryClassifier>(runtime.value);
                const double p = sigmoid(v.base_score + boosted_sum(v.trees, v.tree_weights, row, depth));
                double* out = scratch(depth, 2);
                out[0] = 1.0 - p;
                out[1] = p;
                return out;
            }
            default:
                return nullptr;
        }
    }

private:
    const Bins& bins_;
    std::vector<std::vector<double>> scratch_;

    double* scratch(std::size_t depth, std::size_t size) {
        if (scratch_.size() <= depth) scratch_.resize(depth + 1);
        if (scratch_[depth].size() < size) scratch_[depth].resize(size);
        return scratch_[depth].data();
    }

    const double* member_proba(const OptimizedRuntime& member, std::size_t row, std::size_t depth) {
        const double* r = proba(member, row, depth + 1);
        expect(r != nullptr, "classifier runtime supports probability prediction");
        return r;
    }

    // Weighted member values summed from -0.0 in member order; the base score comes after.
    double boosted_sum(const std::vector<OptimizedRuntime>& trees, const std::vector<double>& weights,
                       std::size_t row, std::size_t depth) {
        const std::size_t n = trees.size() < weights.size() ? trees.size() : weights.size();
        double sum = -0.0;
        for (std::size_t i = 0; i < n; ++i) sum = sum + weights[i] * value(trees[i], row, depth + 1);
        return sum;
    }

    const double* standard_walk(const OptimizedRuntime::StandardClassifier& v, std::size_t row) const {
        std::size_t i = v.root;
        while (true) {
            const auto& node = v.nodes[i].value;
            switch (node.index()) {
                case 0:
                    return std::get<OptimizedClassifierNode::Leaf>(node).probabilities.data();
                case 1: {
                    const auto& b = std::get<OptimizedClassifierNode::Binary>(node);
                    i = b.children[b.threshold_bin < bins_.bin(b.feature_index, row) ? 1 : 0];
                    break;
                }
                default: {
                    const auto& m = std::get<OptimizedClassifierNode::Multiway>(node);
                    const std::uint16_t bin = bins_.bin(m.feature_index, row);
                    if (bin > m.max_bin_index || m.child_lookup[bin] == MISSING_CHILD)
                        return m.fallback_probabilities.data();
                    i = m.child_lookup[bin];
                    break;
                }
            }
        }
    }
};

}  // namespace wendlemoor::runtime_detail
