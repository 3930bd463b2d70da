#include "python/introspect_methods.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "infer/introspect.hpp"
#include "infer/runtime/executor.hpp"
#include "ir/describe.hpp"
#include "ir/introspection_json.hpp"
#include "ir/json_writer.hpp"
#include "model/model.hpp"
#include "python/arrow_columns.hpp"
#include "python/objects.hpp"

namespace wendlemoor::python {

// One row of a node table: a node, an unmatched leaf of a multiway branch, a level or a leaf of
// an oblivious tree. Ids are decimal texts so that one column holds node ids and the names of
// unmatched leaves, levels and oblivious leaves alike.
struct TreeFrameRow {
    std::uint64_t tree_index = 0;
    std::string representation;
    std::string node_type;
    std::string node_index;
    std::uint64_t depth = 0;
    std::optional<std::string> parent_index;
    std::optional<std::string> left_child;
    std::optional<std::string> right_child;
    std::optional<std::vector<std::uint16_t>> branch_bins;
    std::optional<std::vector<std::string>> branch_children;
    std::optional<std::uint64_t> split_feature;
    std::optional<std::string> split_feature_name;
    std::optional<std::string> split_type;
    std::optional<std::uint16_t> threshold_bin;
    std::optional<double> threshold_upper_bound;
    std::optional<std::string> operator_;
    std::optional<double> leaf_value;
    std::optional<std::uint64_t> leaf_class_index;
    std::optional<std::string> leaf_label;
    std::uint64_t sample_count = 0;
    std::optional<double> impurity;
    std::optional<double> gain;
    std::optional<double> variance;
    std::optional<std::vector<std::uint64_t>> class_counts;
};

}  // namespace wendlemoor::python

namespace wendlemoor {

// Every key of every row is written: a column without a value holds null.
template <>
struct RecordDescription<python::TreeFrameRow> {
    using R = python::TreeFrameRow;
    static constexpr std::string_view name = "TreeFrameRow";
    static constexpr WhenNone null = WhenNone::WriteNull;
    static constexpr auto fields = std::make_tuple(
        field("tree_index", &R::tree_index),
        field("representation", &R::representation),
        field("node_type", &R::node_type),
        field("node_index", &R::node_index),
        field("depth", &R::depth),
        field("parent_index", &R::parent_index, null),
        field("left_child", &R::left_child, null),
        field("right_child", &R::right_child, null),
        field("branch_bins", &R::branch_bins, null),
        field("branch_children", &R::branch_children, null),
        field("split_feature", &R::split_feature, null),
        field("split_feature_name", &R::split_feature_name, null),
        field("split_type", &R::split_type, null),
        field("threshold_bin", &R::threshold_bin, null),
        field("threshold_upper_bound", &R::threshold_upper_bound, null),
        field("operator", &R::operator_, null),
        field("leaf_value", &R::leaf_value, null),
        field("leaf_class_index", &R::leaf_class_index, null),
        field("leaf_label", &R::leaf_label, null),
        field("sample_count", &R::sample_count),
        field("impurity", &R::impurity, null),
        field("gain", &R::gain, null),
        field("variance", &R::variance, null),
        field("class_counts", &R::class_counts, null));
};

}  // namespace wendlemoor

namespace wendlemoor::python {

namespace {

// ---------------------------------------------------------------------------------------------
// The receiver: what both classes answer from, kept alive for the call.

struct Receiver {
    std::shared_ptr<const void> keep;
    const TrainedModel* model = nullptr;
    const OptimizedModelCore* core = nullptr;  // set for an OptimizedModel
    std::shared_ptr<const StringLabels> labels;
};

Receiver model_source(PyObject* self) {
    ModelObject& object = model_receiver(self);
    return Receiver{object.model, object.model.get(), nullptr, object.labels};
}

Receiver optimized_source(PyObject* self) {
    OptimizedModelObject& object = optimized_model_receiver(self);
    return Receiver{object.core, &object.core->model(), object.core.get(), object.labels};
}

using SourceOf = Receiver (*)(PyObject*);

// ---------------------------------------------------------------------------------------------
// Records to Python

Ref import_module(const char* name) { return Ref::check(PyImport_ImportModule(name)); }

// The dict (or list) that json.loads makes of `text`.
Ref json_loads(const Ref& json, const std::string& text) {
    Ref loads = Ref::check(PyObject_GetAttrString(json.get(), "loads"));
    Ref str = Ref::check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    return Ref::check(PyObject_CallOneArg(loads.get(), str.get()));
}

template <class Record, class Write>
PyObject* record_to_python(const Record& record, Write write) {
    Ref json = import_module("json");
    std::string text;
    text.reserve(128);
    write(text, record);
    return json_loads(json, text).release();
}

// The stats as json.loads makes them of their JSON text, the histogram's bins a stretch at a
// time, each asking Ctrl-C's stop: a tree of many distinct leaf values has hundreds of
// thousands of bins, whose one json.loads took 0.3-0.4 s of CPU unasked.
PyObject* prediction_stats_to_python(TreePredictionStats stats) {
    Ref json = import_module("json");
    const std::vector<PredictionHistogramBin> bins = std::move(stats.histogram);
    stats.histogram.clear();
    std::string text;
    write_prediction_stats_json(text, stats);
    Ref record = json_loads(json, text);
    // Held, not borrowed: the asks below run signal handlers, which may reach the record (say
    // through gc.get_objects()) and drop its histogram while the bins are still being appended.
    PyObject* const found = PyDict_GetItemString(record.get(), "histogram");
    if (found == nullptr || !PyList_Check(found)) panic("the stats' histogram is a list");
    const Ref histogram_held = Ref::borrow(found);
    PyObject* const histogram = histogram_held.get();
    constexpr std::size_t BINS_PER_ASK = 4096;
    run_stoppable([&](const StopSignal& stop) {
        for (std::size_t begin = 0; begin < bins.size(); begin += BINS_PER_ASK) {
            if (begin > 0 && stop.requested()) return false;
            const std::size_t end = std::min(bins.size(), begin + BINS_PER_ASK);
            text.assign(1, '[');
            for (std::size_t i = begin; i < end; ++i) {
                if (i > begin) text.push_back(',');
                write_json(text, bins[i], JsonLayout::Compact);
            }
            text.push_back(']');
            Ref part = json_loads(json, text);
            const Py_ssize_t size = PyList_GET_SIZE(histogram);
            if (PyList_SetSlice(histogram, size, size, part.get()) != 0) throw_python_error();
        }
        return true;
    });
    return record.release();
}

template <class T>
T take(IntrospectionResult<T> result) {
    if (!result) raise_value_error(result.error().message());
    return std::move(*result);
}

// ---------------------------------------------------------------------------------------------
// Arguments

// `first` names the required index argument (nullptr for the methods without one); the
// parsed objects come back in declaration order, tree_index last (null when not given).
struct IndexArguments {
    PyObject* first = nullptr;
    PyObject* tree = nullptr;
};

IndexArguments parse_index_arguments(PyObject* args, PyObject* kwargs, const char* first, const char* format) {
    IndexArguments out;
    if (first != nullptr) {
        const char* keywords[] = {first, "tree_index", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &out.first, &out.tree)) {
            throw_python_error();
        }
    } else {
        const char* keywords[] = {"tree_index", nullptr};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &out.tree)) {
            throw_python_error();
        }
    }
    return out;
}

// The first index before tree_index, so that when both are bad the error names the first.
std::pair<std::uint64_t, std::uint64_t> convert_indices(const IndexArguments& parsed, const char* first) {
    const std::uint64_t index = first != nullptr ? to_u64(parsed.first, first) : 0;
    const std::uint64_t tree = parsed.tree != nullptr ? to_u64(parsed.tree, "tree_index") : 0;
    return {index, tree};
}

// ---------------------------------------------------------------------------------------------
// The record methods, one body for both classes.

enum class Query { Structure, Node, Level, Leaf, PredictionStats };

// A query that walks the whole tree (an optimized model's answers are those of its own trained
// model), asking Ctrl-C's stop every stretch of nodes: one tree may hold millions. A stopped
// answer is never looked at (run_stoppable raises).
template <class Answer>
auto stoppable_query(const TrainedModel& model, std::uint64_t tree_index, Answer answer)
    -> std::invoke_result_t<Answer, const TreeDefinition&, const StopSignal&> {
    return run_stoppable([&](const StopSignal& stop) -> std::invoke_result_t<Answer, const TreeDefinition&, const StopSignal&> {
        auto tree = tree_definition_at(model, tree_index, &stop);
        if (!tree) return std::unexpected(tree.error());
        if (stop.raised()) return {};
        return answer(*tree, stop);
    });
}

PyObject* query_method(PyObject* self, PyObject* args, PyObject* kwargs, SourceOf source, Query query) {
    return boundary([&]() -> PyObject* {
        const char* first = nullptr;
        const char* format = nullptr;
        switch (query) {
            case Query::Structure: format = "|O:tree_structure"; break;
            case Query::Node: first = "node_index", format = "O|O:tree_node"; break;
            case Query::Level: first = "level_index", format = "O|O:tree_level"; break;
            case Query::Leaf: first = "leaf_index", format = "O|O:tree_leaf"; break;
            case Query::PredictionStats: format = "|O:tree_prediction_stats"; break;
        }
        const IndexArguments parsed = parse_index_arguments(args, kwargs, first, format);
        const Receiver receiver = source(self);
        const auto [index, tree] = convert_indices(parsed, first);
        const TrainedModel& model = *receiver.model;
        const OptimizedModelCore* core = receiver.core;
        switch (query) {
            case Query::Structure:
                return record_to_python(take(stoppable_query(model, tree,
                                                             [](const TreeDefinition& t, const StopSignal& stop) {
                                                                 return tree_structure_of(t, &stop);
                                                             })),
                                        write_tree_structure_json);
            case Query::Node:
                return record_to_python(take(core ? optimized_model_tree_node(*core, tree, index)
                                                  : model_tree_node(model, tree, index)),
                                        write_node_tree_node_json);
            case Query::Level:
                return record_to_python(take(core ? optimized_model_tree_level(*core, tree, index)
                                                  : model_tree_level(model, tree, index)),
                                        write_oblivious_level_json);
            case Query::Leaf:
                return record_to_python(take(core ? optimized_model_tree_leaf(*core, tree, index)
                                                  : model_tree_leaf(model, tree, index)),
                                        write_indexed_leaf_json);
            case Query::PredictionStats:
                return prediction_stats_to_python(
                    take(stoppable_query(model, tree,
                                         [](const TreeDefinition& t, const StopSignal& stop)
                                             -> IntrospectionResult<TreePredictionStats> {
                                             return tree_prediction_stats_of(t, &stop);
                                         })));
        }
        panic("unknown tree query");
    });
}

// ---------------------------------------------------------------------------------------------
// Node tables

std::string id_text(std::uint64_t id) { return std::to_string(id); }

std::string named(const char* prefix, std::uint64_t position) { return prefix + std::to_string(position); }

// A record's value form without building it: f(key, value) for each entry it holds, in
// order; a tagged record's tag comes first (as its text), an optional field that holds nothing
// is left out or given as std::nullopt, as its description says.
template <class T, class F>
void for_each_value_entry(const T& value, F&& f) {
    const auto fields = [&](const auto& record) {
        using R = std::remove_cvref_t<decltype(record)>;
        for_each_field<R>([&](const auto& description) {
            const auto& member = record.*(description.member);
            using V = std::remove_cvref_t<decltype(member)>;
            if constexpr (is_optional_v<V>) {
                if (!member && description.when_none == WhenNone::Omit) return;
            }
            f(description.key, member);
        });
    };
    if constexpr (DescribedTagged<T>) {
        f(TaggedDescription<T>::tag, tag_text(value));
        std::visit(fields, value);
    } else {
        fields(value);
    }
}

// What the value form's typed reads give (JsonValue's as_unsigned, as_number, as_string): an
// unsigned field as an integer; an f64 as a number when finite (a NaN or infinity is null),
// an integer as its double; a text field or tag as text; nothing for other kinds or none.
template <class V>
std::optional<std::uint64_t> unsigned_of(const V& v) {
    if constexpr (is_optional_v<V>) {
        return v ? unsigned_of(*v) : std::nullopt;
    } else if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::uint16_t> ||
                         std::is_same_v<V, std::uint8_t>) {
        return static_cast<std::uint64_t>(v);
    } else {
        return std::nullopt;
    }
}

template <class V>
std::optional<double> number_of(const V& v) {
    if constexpr (is_optional_v<V>) {
        return v ? number_of(*v) : std::nullopt;
    } else if constexpr (std::is_same_v<V, double>) {
        return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
    } else if constexpr (std::is_same_v<V, std::uint64_t> || std::is_same_v<V, std::uint16_t> ||
                         std::is_same_v<V, std::uint8_t>) {
        return static_cast<double>(v);
    } else {
        return std::nullopt;
    }
}

template <class V>
std::optional<std::string_view> text_of(const V& v) {
    if constexpr (is_optional_v<V>) {
        return v ? text_of(*v) : std::nullopt;
    } else if constexpr (std::is_same_v<V, std::string> || std::is_same_v<V, std::string_view>) {
        return std::string_view(v);
    } else {
        return std::nullopt;
    }
}

// Columns 11 to 16, read by key from the split's value form; a missing key or a value of
// another kind leaves the column null.
template <class Split>
void split_columns(TreeFrameRow& row, const Split& split) {
    for_each_value_entry(split, [&](std::string_view key, const auto& v) {
        if (key == "feature_index") {
            row.split_feature = unsigned_of(v);
        } else if (key == "feature_name") {
            if (const auto text = text_of(v)) row.split_feature_name = std::string(*text);
        } else if (key == "split_type") {
            if (const auto text = text_of(v)) row.split_type = std::string(*text);
        } else if (key == "threshold_bin") {
            if (const auto bin = unsigned_of(v)) row.threshold_bin = static_cast<std::uint16_t>(*bin);
        } else if (key == "threshold_upper_bound") {
            if (const auto bound = number_of(v)) row.threshold_upper_bound = *bound;
        } else if (key == "operator") {
            if (const auto text = text_of(v)) row.operator_ = std::string(*text);
        }
    });
}

// Columns 17 to 19, read by key from the payload's value form.
void leaf_columns(TreeFrameRow& row, const LeafPayload& payload, const StringLabels* labels) {
    std::optional<std::string_view> kind;
    bool has_kind = false;
    for_each_value_entry(payload, [&](std::string_view key, const auto& v) {
        if (key == "prediction_kind") {
            kind = text_of(v);
            has_kind = true;
        }
    });
    if (!has_kind || !kind) return;
    if (*kind == "class_index") {
        for_each_value_entry(payload, [&](std::string_view key, const auto& v) {
            if (key == "class_index") row.leaf_class_index = unsigned_of(v);
            if (key == "class_value") {
                if (const auto value = number_of(v)) row.leaf_value = *value;
            }
        });
        if (labels != nullptr && row.leaf_class_index && *row.leaf_class_index < labels->labels.size()) {
            row.leaf_label = labels->labels[*row.leaf_class_index];
        }
    } else if (*kind == "regression_value") {
        for_each_value_entry(payload, [&](std::string_view key, const auto& v) {
            if (key == "value") {
                if (const auto value = number_of(v)) row.leaf_value = *value;
            }
        });
    }
}

void stats_columns(TreeFrameRow& row, const NodeStats& stats) {
    row.sample_count = stats.sample_count;
    row.impurity = stats.impurity;
    row.gain = stats.gain;
    row.variance = stats.variance;
    row.class_counts = stats.class_counts;
}

TreeFrameRow row_shell(std::uint64_t tree_index, const char* representation, const char* node_type,
                       std::string node_index, std::uint64_t depth) {
    TreeFrameRow row;
    row.tree_index = tree_index;
    row.representation = representation;
    row.node_type = node_type;
    row.node_index = std::move(node_index);
    row.depth = depth;
    return row;
}

void node_tree_rows(std::vector<TreeFrameRow>& rows, std::uint64_t t, const NodeTreeDefinition& tree,
                    const StringLabels* labels, const StopSignal& stop) {
    StopStride stride;
    // Child id -> the id of the branch that names it; a child named twice keeps the later branch.
    // Ids are positions in the list, so a list holds them: a map of one entry per node took
    // 0.1-0.2 s of CPU to free after a stop, on a tree of 340,000 nodes. An id beyond the list
    // (no tree built from a model has one) goes to the map.
    constexpr std::uint64_t NO_PARENT = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> parent_at(tree.nodes.size(), NO_PARENT);
    std::unordered_map<std::uint64_t, std::uint64_t> parent_beyond;
    const auto name_parent = [&](std::uint64_t child, std::uint64_t parent) {
        if (child < parent_at.size() && parent != NO_PARENT) {
            parent_at[child] = parent;
            if (!parent_beyond.empty()) parent_beyond.erase(child);
        } else {
            if (child < parent_at.size()) parent_at[child] = NO_PARENT;
            parent_beyond.insert_or_assign(child, parent);
        }
    };
    for (const NodeTreeNode& node : tree.nodes) {
        if (stride.due() && stop.requested()) return;
        if (const auto* binary = std::get_if<BinaryBranchNode>(&node)) {
            name_parent(binary->children.left, binary->node_id);
            name_parent(binary->children.right, binary->node_id);
        } else if (const auto* multiway = std::get_if<MultiwayBranchNode>(&node)) {
            for (const MultiwayBranch& branch : multiway->branches) name_parent(branch.child, multiway->node_id);
        }
    }
    const auto parent = [&](std::uint64_t id) -> std::optional<std::string> {
        if (id < parent_at.size() && parent_at[id] != NO_PARENT) return id_text(parent_at[id]);
        const auto found = parent_beyond.find(id);
        if (found == parent_beyond.end()) return std::nullopt;
        return id_text(found->second);
    };

    for (const NodeTreeNode& node : tree.nodes) {
        if (stride.due() && stop.requested()) return;
        if (const auto* leaf = std::get_if<LeafNode>(&node)) {
            TreeFrameRow row = row_shell(t, "node_tree", "leaf", id_text(leaf->node_id), leaf->depth);
            row.parent_index = parent(leaf->node_id);
            leaf_columns(row, leaf->leaf, labels);
            stats_columns(row, leaf->stats);
            rows.push_back(std::move(row));
        } else if (const auto* binary = std::get_if<BinaryBranchNode>(&node)) {
            TreeFrameRow row = row_shell(t, "node_tree", "split", id_text(binary->node_id), binary->depth);
            row.parent_index = parent(binary->node_id);
            row.left_child = id_text(binary->children.left);
            row.right_child = id_text(binary->children.right);
            split_columns(row, binary->split);
            stats_columns(row, binary->stats);
            rows.push_back(std::move(row));
        } else {
            const auto& multiway = std::get<MultiwayBranchNode>(node);
            TreeFrameRow row = row_shell(t, "node_tree", "split", id_text(multiway.node_id), multiway.depth);
            row.parent_index = parent(multiway.node_id);
            row.branch_bins.emplace();
            row.branch_children.emplace();
            row.branch_bins->reserve(multiway.branches.size());
            row.branch_children->reserve(multiway.branches.size());
            for (const MultiwayBranch& branch : multiway.branches) {
                row.branch_bins->push_back(branch.bin);
                row.branch_children->push_back(id_text(branch.child));
            }
            split_columns(row, multiway.split);
            stats_columns(row, multiway.stats);
            rows.push_back(std::move(row));

            TreeFrameRow unmatched = row_shell(t, "node_tree", "unmatched_leaf",
                                               id_text(multiway.node_id) + ".missing", multiway.depth + 1);
            unmatched.parent_index = id_text(multiway.node_id);
            leaf_columns(unmatched, multiway.unmatched_leaf, labels);
            unmatched.sample_count = multiway.stats.sample_count;
            unmatched.class_counts = multiway.stats.class_counts;
            rows.push_back(std::move(unmatched));
        }
    }
}

void oblivious_tree_rows(std::vector<TreeFrameRow>& rows, std::uint64_t t, const TreeDefinition& tree,
                         const TreeStructure& structure, const StringLabels* labels) {
    for (std::uint64_t j = 0; j < structure.actual_depth; ++j) {
        const ObliviousLevel level = take(tree_level_of(tree, j));
        TreeFrameRow row = row_shell(t, "oblivious_levels", "level", named("level_", j), level.level);
        if (level.level > 0) row.parent_index = named("level_", level.level - 1);
        split_columns(row, level.split);
        stats_columns(row, level.stats);
        rows.push_back(std::move(row));
    }
    for (std::uint64_t k = 0; k < structure.leaf_count; ++k) {
        const IndexedLeaf leaf = take(tree_leaf_of(tree, k));
        TreeFrameRow row = row_shell(t, "oblivious_levels", "leaf", named("leaf_", k), structure.actual_depth);
        if (structure.actual_depth > 0) row.parent_index = named("level_", structure.actual_depth - 1);
        leaf_columns(row, leaf.leaf, labels);
        stats_columns(row, leaf.stats);
        rows.push_back(std::move(row));
    }
}

// The rows of tree t. The tree's definition is built once and every node, level and leaf is
// read from it: exactly the records the single queries return, without rebuilding the tree
// for each of them. `stop` is asked every stretch of nodes; once it is raised the rows are
// incomplete, for the caller to drop.
void tree_rows(std::vector<TreeFrameRow>& rows, const TrainedModel& model, std::uint64_t t,
               const StringLabels* labels, const StopSignal& stop) {
    const TreeDefinition tree = take(tree_definition_at(model, t, &stop));
    if (stop.raised()) return;
    const TreeStructure structure = take(tree_structure_of(tree, &stop));
    if (stop.raised()) return;
    if (const auto* node_tree = std::get_if<NodeTreeDefinition>(&tree)) {
        node_tree_rows(rows, t, *node_tree, labels, stop);
    } else {
        oblivious_tree_rows(rows, t, tree, structure, labels);
    }
}

// ---------------------------------------------------------------------------------------------
// The frame from typed columns

template <class T>
struct optional_value {
    using type = T;
};
template <class T>
struct optional_value<std::optional<T>> {
    using type = T;
};

constexpr auto INT64_LIMIT = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Whether typed columns give exactly what Python values of these rows give: a value beyond
// int64, or an empty list, would make inference pick another type. Tables with such rows take
// the rows' route.
// Once `stop` is raised the answer is true, of no meaning.
bool rows_fit_columns(const std::vector<TreeFrameRow>& rows, const StopSignal& stop) {
    const auto fits = [](const std::optional<std::uint64_t>& v) { return !v || *v <= INT64_LIMIT; };
    StopStride stride;
    for (const TreeFrameRow& row : rows) {
        if (stride.due() && stop.requested()) return true;
        if (row.tree_index > INT64_LIMIT || row.depth > INT64_LIMIT || row.sample_count > INT64_LIMIT) return false;
        if (!fits(row.split_feature) || !fits(row.leaf_class_index)) return false;
        if (row.branch_bins && row.branch_bins->empty()) return false;
        if (row.class_counts) {
            if (row.class_counts->empty()) return false;
            for (const std::uint64_t count : *row.class_counts)
                if (count > INT64_LIMIT) return false;
        }
    }
    return true;
}

// The 24 columns, empty, in the rows' key order, each typed as inference from the rows' Python
// values types it: integers int64, floats float64, texts utf8, lists of them (and a column
// without any value null, decided when exported).
std::vector<ArrowColumn> empty_frame_columns() {
    using Kind = ArrowColumn::Kind;
    std::vector<ArrowColumn> columns;
    columns.reserve(field_count<TreeFrameRow>);
    for_each_field<TreeFrameRow>([&](const auto& f) {
        using V = typename std::remove_cvref_t<decltype(f)>::value_type;
        using T = typename optional_value<V>::type;
        Kind kind = Kind::Int64;
        if constexpr (std::is_same_v<T, double>) kind = Kind::Float64;
        else if constexpr (std::is_same_v<T, std::string>) kind = Kind::Utf8;
        else if constexpr (std::is_same_v<T, std::vector<std::string>>) kind = Kind::ListUtf8;
        else if constexpr (is_vector_v<T>) kind = Kind::ListInt64;
        columns.emplace_back(std::string(f.key), kind);
    });
    return columns;
}

// Appends the rows' values; a NaN or infinite float is null, as in the rows' JSON text. Once
// `stop` is raised the rows left are not appended.
void append_rows(std::vector<ArrowColumn>& columns, const std::vector<TreeFrameRow>& rows, const StopSignal& stop) {
    StopStride stride;
    for (const TreeFrameRow& row : rows) {
        if (stride.due() && stop.requested()) return;
        std::size_t i = 0;
        for_each_field<TreeFrameRow>([&](const auto& f) {
            ArrowColumn& column = columns[i++];
            const auto add = [&](const auto& value) {
                using T = std::remove_cvref_t<decltype(value)>;
                if constexpr (std::is_same_v<T, double>) {
                    if (std::isfinite(value)) column.add_float(value);
                    else column.add_null();
                } else if constexpr (std::is_same_v<T, std::string>) {
                    column.add_text(value);
                } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
                    for (const std::string& element : value) column.add_element_text(element);
                    column.end_list();
                } else if constexpr (is_vector_v<T>) {
                    for (const auto element : value) column.add_element_int(static_cast<std::int64_t>(element));
                    column.end_list();
                } else {
                    column.add_int(static_cast<std::int64_t>(value));
                }
            };
            const auto& member = row.*(f.member);
            using V = std::remove_cvref_t<decltype(member)>;
            if constexpr (is_optional_v<V>) {
                if (member) add(*member);
                else column.add_null();
            } else {
                add(member);
            }
        });
    }
}

// A frame library: the module, or null when it is not installed (its import raised
// ImportError, which is then cleared). Any other failure of the import propagates unchanged:
// Ctrl-C during the import, or a library that is installed but broken.
Ref import_frame_library(const char* name) {
    Ref module = Ref::steal(PyImport_ImportModule(name));
    if (module) return module;
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_python_error(true);
    PyErr_Clear();
    return Ref();
}

// pyarrow, when polars is not installed. When neither is, an ImportError that names both and
// how to install one, chained to pyarrow's own ImportError.
Ref import_pyarrow_instead() {
    Ref pyarrow = Ref::steal(PyImport_ImportModule("pyarrow"));
    if (pyarrow) return pyarrow;
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_python_error(true);
    Ref cause = take_pending_exception();
    PyErr_SetString(PyExc_ImportError,
                    "to_dataframe needs polars or pyarrow, and neither can be imported; install one of "
                    "them, for example with `pip install polars`");
    if (cause) set_cause_of_pending(std::move(cause));
    throw_python_error();
}

// Every column with no values: a frame of no rows still has its 24 columns, and with nothing
// to infer a type from, each of them is of the null type.
Ref empty_columns() {
    Ref columns = Ref::check(PyDict_New());
    for_each_field<TreeFrameRow>([&](const auto& f) {
        Ref key = Ref::check(PyUnicode_FromStringAndSize(f.key.data(), static_cast<Py_ssize_t>(f.key.size())));
        Ref values = Ref::check(PyList_New(0));
        if (PyDict_SetItem(columns.get(), key.get(), values.get()) != 0) throw_python_error();
    });
    return columns;
}

// The rows as one JSON array, parsed once by json.loads, then polars.DataFrame (every row read
// for the column types) or, when polars cannot be imported, pyarrow.Table.from_pylist; no rows
// give the columns without values (from_pydict). Tables whose typed columns would differ from
// this (rows_fit_columns), or that a frame library refuses as typed columns, take this route.
PyObject* rows_to_dataframe(const std::vector<TreeFrameRow>& rows) {
    Ref data;
    if (rows.empty()) {
        data = empty_columns();
    } else {
        Ref json = import_module("json");
        // The array a stretch of rows at a time, each asking Ctrl-C's stop: millions of nodes
        // make a text of hundreds of megabytes.
        constexpr std::size_t ROWS_PER_ASK = 4096;
        const std::string text = run_stoppable([&](const StopSignal& stop) {
            std::string out;
            out.reserve(128);
            out.push_back('[');
            for (std::size_t begin = 0; begin < rows.size(); begin += ROWS_PER_ASK) {
                if (stop.requested()) break;
                const std::size_t end = std::min(rows.size(), begin + ROWS_PER_ASK);
                for (std::size_t r = begin; r < end; ++r) {
                    if (r > 0) out.push_back(',');
                    write_json(out, rows[r], JsonLayout::Compact);
                }
            }
            out.push_back(']');
            return out;
        });
        data = json_loads(json, text);
    }

    Ref polars = import_frame_library("polars");
    if (polars) {
        Ref frame_type = Ref::check(PyObject_GetAttrString(polars.get(), "DataFrame"));
        Ref positional = Ref::check(PyTuple_Pack(1, data.get()));
        // Column types from the first 100 rows only would fail on a column that is null there
        // and set further down (an id3 root with many branches lists its leaves first).
        Ref keywords = Ref::check(PyDict_New());
        if (PyDict_SetItemString(keywords.get(), "infer_schema_length", Py_None) != 0) throw_python_error();
        return Ref::check(PyObject_Call(frame_type.get(), positional.get(), keywords.get())).release();
    }
    Ref pyarrow = import_pyarrow_instead();
    Ref table_type = Ref::check(PyObject_GetAttrString(pyarrow.get(), "Table"));
    Ref from_values = Ref::check(PyObject_GetAttrString(table_type.get(), rows.empty() ? "from_pydict" : "from_pylist"));
    return Ref::check(PyObject_CallOneArg(from_values.get(), data.get())).release();
}

// The frame from typed columns handed over through the Arrow C data interface: polars.DataFrame
// of them, or, when polars cannot be imported, a pyarrow Table of one record batch.
PyObject* columns_to_dataframe(const Ref& columns_object) {
    Ref polars = import_frame_library("polars");
    if (polars) {
        Ref frame_type = Ref::check(PyObject_GetAttrString(polars.get(), "DataFrame"));
        return Ref::check(PyObject_CallOneArg(frame_type.get(), columns_object.get())).release();
    }
    Ref pyarrow = import_pyarrow_instead();
    Ref record_batch = Ref::check(PyObject_GetAttrString(pyarrow.get(), "record_batch"));
    Ref batch = Ref::check(PyObject_CallOneArg(record_batch.get(), columns_object.get()));
    Ref table_type = Ref::check(PyObject_GetAttrString(pyarrow.get(), "Table"));
    Ref from_batches = Ref::check(PyObject_GetAttrString(table_type.get(), "from_batches"));
    Ref batches = Ref::check(PyList_New(1));
    PyList_SET_ITEM(batches.get(), 0, batch.release());
    return Ref::check(PyObject_CallOneArg(from_batches.get(), batches.get())).release();
}

// The rows of every tree are built with the interpreter lock held, a tree at a time; Ctrl-C is
// acted on between trees and between stretches of the columns' export (and raised, with
// nothing kept).
PyObject* to_dataframe_method(PyObject* self, PyObject* args, PyObject* kwargs, SourceOf source) {
    return boundary([&]() -> PyObject* {
        const IndexArguments parsed = parse_index_arguments(args, kwargs, nullptr, "|O:to_dataframe");
        const Receiver receiver = source(self);
        std::optional<std::uint64_t> only;
        if (parsed.tree != nullptr && parsed.tree != Py_None) only = to_u64(parsed.tree, "tree_index");
        const TrainedModel& model = *receiver.model;
        const StringLabels* labels = receiver.labels.get();
        std::vector<std::size_t> trees;
        if (only) {
            trees.push_back(*only);
        } else {
            const std::size_t count =
                receiver.core ? optimized_model_tree_count(*receiver.core) : model_tree_count(model);
            for (std::size_t t = 0; t < count; ++t) trees.push_back(t);
        }
        // Tree by tree into the columns, keeping the rows of one tree only.
        std::vector<ArrowColumn> columns = empty_frame_columns();
        std::vector<TreeFrameRow> rows;
        const bool typed = run_stoppable([&](const StopSignal& stop) {
            bool fits = true;
            for (const std::size_t t : trees) {
                if (stop.requested()) return false;
                rows.clear();
                tree_rows(rows, model, t, labels, stop);
                if (stop.raised()) return false;
                if (!rows_fit_columns(rows, stop)) {
                    fits = false;
                    break;
                }
                if (stop.raised()) return false;
                append_rows(columns, rows, stop);
            }
            for (const ArrowColumn& column : columns) fits = fits && column.offsets_fit();
            return fits;
        });
        if (typed) {
            Ref columns_object = run_stoppable(
                [&](const StopSignal& stop) { return arrow_struct_object(std::move(columns), &stop); });
            // A frame library too old for the Arrow C data interface refuses the columns; the
            // rows give the same frame, only slower.
            try {
                return columns_to_dataframe(columns_object);
            } catch (const PythonError& error) {
                if (!is_conversion_failure(error)) throw;
                PyErr_Clear();
            }
        }
        columns.clear();
        rows.clear();
        run_stoppable([&](const StopSignal& stop) {
            for (const std::size_t t : trees) {
                if (stop.requested()) return false;
                tree_rows(rows, model, t, labels, stop);
            }
            return true;
        });
        return rows_to_dataframe(rows);
    });
}

}  // namespace

PyObject* model_tree_structure_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return query_method(self, args, kwargs, model_source, Query::Structure);
}
PyObject* model_tree_node_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return query_method(self, args, kwargs, model_source, Query::Node);
}
PyObject* model_tree_level_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return query_method(self, args, kwargs, model_source, Query::Level);
}
PyObject* model_tree_leaf_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return query_method(self, args, kwargs, model_source, Query::Leaf);
}
PyObject* model_tree_prediction_stats_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return query_method(self, args, kwargs, model_source, Query::PredictionStats);
}
PyObject* model_to_dataframe_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return to_dataframe_method(self, args, kwargs, model_source);
}

PyObject* optimized_tree_structure_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return query_method(self, args, kwargs, optimized_source, Query::Structure);
}
PyObject* optimized_tree_node_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return query_method(self, args, kwargs, optimized_source, Query::Node);
}
PyObject* optimized_tree_level_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return query_method(self, args, kwargs, optimized_source, Query::Level);
}
PyObject* optimized_tree_leaf_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return query_method(self, args, kwargs, optimized_source, Query::Leaf);
}
PyObject* optimized_tree_prediction_stats_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return query_method(self, args, kwargs, optimized_source, Query::PredictionStats);
}
PyObject* optimized_to_dataframe_method(PyObject* self, PyObject* args, PyObject* kwargs) {
    return to_dataframe_method(self, args, kwargs, optimized_source);
}

}  // namespace wendlemoor::python
