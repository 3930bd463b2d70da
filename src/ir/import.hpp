#pragma once
// Turning a model IR document back into a trained model.
//
// `model_from_ir` checks that the document is one this system can evaluate (version, format,
// supported inference options, the names of algorithm, task, tree type and criterion),
// rebuilds the per-feature bin boundaries, gathers the training limits and class labels and
// rebuilds each tree. Checks run in a fixed order and the first failure is the result; names
// are compared as exact byte strings (case-sensitive, no trimming, no aliases). Fields that
// no check reads are copied into the model unchanged or ignored.
//
// Every model the import returns can be walked, predicted, written back as IR and compiled
// without any index leaving its lists: besides the placement and leaf-payload checks, each
// tree is refused when a root or child id names no node, a node is reached twice from the
// root (shared subtree or cycle), a multiway node has two branches for one bin, a split tests
// a feature at or beyond the feature count, a numeric threshold is not one of its feature's
// bins (or tests a binary feature), a boolean test names a numeric feature, present class
// counts do not hold one entry per class label, or an oblivious tree has 64 or more levels or
// other than 2^levels leaves. Those checks of a tree come after the tree's own placement and
// payload checks.
//
// Sizes come only from what the document holds: the feature count is never used to allocate
// beyond the preprocessing entries, and the copies the import makes (each tree's class
// labels, zero counts for nodes that carry none, each ensemble member's bin boundaries) are
// bounded by the document's own content, so a small document cannot ask for a huge model.
#include <cstdint>
#include <expected>
#include <string_view>
#include <optional>
#include <vector>

#include "ir/import_errors.hpp"
#include "ir/records.hpp"
#include "model/enums.hpp"
#include "model/model.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

// What every tree of a document is imported with, taken from the document once.
struct TreeImportContext {
    Task task = Task::Regression;
    TreeType tree_type = TreeType::Cart;
    Criterion criterion = Criterion::Auto;
    BinBoundaries bin_boundaries;  // model-level, one entry per input feature
    std::uint64_t feature_count = 0;
    TreeSettings options;  // max_features none, seed 0; limits from the training record
    std::uint64_t canaries = 0;
    std::optional<std::vector<double>> class_labels;
};

// Where a document's bin bounds come from: read from JSON text, whose nulls the reader hands
// over as JSON_NULL_PLACEHOLDER for the import to restore from their places in the list
// (ir/null_bounds.hpp), or exact (built in memory, or read from a compiled artifact's CBOR,
// which keeps every float as it is).
enum class BoundsSource : std::uint8_t { Exact, JsonText };

// The whole document. The document is only read; the model owns copies of what it keeps.
// JSON text writes a non-finite bin bound as null: `bounds` says whether the document came from
// such text, so its placeholders are restored. `stop` is asked between trees: once it is raised
// the answer is Interrupted, with nothing kept.
std::expected<TrainedModel, IrImportError> model_from_ir(const ModelPackageIr& ir,
                                                         BoundsSource bounds = BoundsSource::Exact,
                                                         const StopSignal* stop = nullptr);

// Reads IR JSON text and imports it: a reading fault is InvalidJson with the reader's message
// and position; otherwise model_from_ir's answer for bounds read from JSON text. Interrupted
// once `stop` is raised, in the reading as in the import.
std::expected<TrainedModel, IrImportError> model_from_ir_json(std::string_view text,
                                                              const StopSignal* stop = nullptr);

// `output_schema.class_order` when present (also when empty), else
// `training_metadata.class_labels` when present, else MissingClassLabels.
std::expected<std::vector<double>, IrImportError> class_labels_from_ir(const ModelPackageIr& ir);

// One entry per input feature, in index order: none for a binary feature, else the feature's
// boundary list. InputFeatureCountMismatch for an entry whose index is at or beyond
// `input_schema.feature_count` (the first such entry in list order), then InvalidPreprocessing
// when a feature has no entry; a later entry for the same index replaces an earlier one. Bounds
// read from JSON text are restored in each list's copy; a list holding a null between finite
// bounds, which no writer makes, is InvalidPreprocessing.
std::expected<BinBoundaries, IrImportError> feature_binning_from_ir(const ModelPackageIr& ir,
                                                                    BoundsSource bounds = BoundsSource::Exact);

// One tree (a single-tree model, or one ensemble member): a DecisionTreeClassifier or a
// DecisionTreeRegressor holding copies of the context's boundaries and labels. The path is
// chosen by the task and the tree's own representation, then the tree type. `stop` is asked
// every StopStride::STEPS nodes of a node tree (not among an oblivious tree's leaves); once it
// is raised the answer is Interrupted.
std::expected<TrainedModel, IrImportError> tree_from_ir(const TreeImportContext& context,
                                                        const TreeDefinition& tree,
                                                        const StopSignal* stop = nullptr);

// The predicted class of a class-index leaf: a regression payload, a class index at or beyond
// the label count, or a class value that differs bit for bit from the label give
// InvalidLeafPayload.
std::expected<std::uint64_t, IrImportError> class_index_leaf_from_ir(const LeafPayload& payload,
                                                                     const std::vector<double>& labels);

}  // namespace wendlemoor
