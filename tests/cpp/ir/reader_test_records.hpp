/*
 * Declares a set of plain records and then, for each, a compile-time description that ties text
 * keys to member pointers, so generic code can fill or walk a record without knowing its type.
 * ModelSection is the outermost: it leads through tagged trees to tagged nodes, leaves and their
 * stats, and beside them to tagged steps and a nested plain record. A struct has a
 * RecordDescription; a std::variant has a TaggedDescription naming the key that selects the
 * alternative. The structs and their descriptions are linked only by hand, so a change to one must
 * be repeated in the other.
 */
#pragma once
// Small records shaped like the IR's, described for the generic readers. Their C++ names
// differ from the IR's own records; their described names are the IR's, so the messages
// read as they will for the real records.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "ir/describe.hpp"

namespace wendlemoor::reader_test {

struct Determinism {
    bool guaranteed = false;
    std::string notes;
    // The defaulted comparison covers every member in turn, so a test can compare a whole decoded
    // record at once, and a newly added member is included without further work.
    friend bool operator==(const Determinism&, const Determinism&) = default;
};

struct OutputField {
    std::string name;
    std::string kind;
    std::vector<std::uint64_t> shape;
    std::string dtype;
    friend bool operator==(const OutputField&, const OutputField&) = default;
};

struct OutputSchema {
    std::vector<OutputField> raw_outputs;
    std::vector<OutputField> final_outputs;
    // Being optional, this keeps a missing list apart from one that is present but empty.
    std::optional<std::vector<double>> class_order;
    friend bool operator==(const OutputSchema&, const OutputSchema&) = default;
};

struct InputFeature {
    // Numbers and flags carry initialisers because a default-constructed record would otherwise
    // leave them indeterminate, and comparing it would read those values. Strings and lists start
    // out empty by themselves.
    std::uint64_t index = 0;
    std::string name;
    std::string dtype;
    std::string logical_type;
    bool nullable = false;
    friend bool operator==(const InputFeature&, const InputFeature&) = default;
};

// Mixes a required integer with optional integers of two widths and an optional double, so one
// flat record exercises several kinds of value.
struct Metadata {
    std::string algorithm;
    std::uint64_t canaries = 0;
    std::optional<std::uint64_t> seed;
    std::optional<double> oob_score;
    // Only 16 bits wide, so 65535 is the largest value it can hold, whereas the seed beside it
    // takes the full 64-bit range.
    std::optional<std::uint16_t> bin;
    friend bool operator==(const Metadata&, const Metadata&) = default;
};

// The optional doubles follow the usual comparison rules: two records holding NaN in the same
// field are unequal, and 0.0 equals -0.0. A test that decodes a NaN cannot rely on == for this
// record.
struct NodeStats {
    std::uint64_t sample_count = 0;
    std::optional<double> impurity;
    std::optional<double> gain;
    std::optional<std::vector<std::uint64_t>> class_counts;
    std::optional<double> variance;
    friend bool operator==(const NodeStats&, const NodeStats&) = default;
};

struct RegressionValue {
    double value = 0.0;
    friend bool operator==(const RegressionValue&, const RegressionValue&) = default;
};
struct ClassIndex {
    std::uint64_t class_index = 0;
    double class_value = 0.0;
    friend bool operator==(const ClassIndex&, const ClassIndex&) = default;
};
using LeafPayload = std::variant<RegressionValue, ClassIndex>;

struct LeafNode {
    std::uint64_t node_id = 0;
    // A variant starts out holding its first alternative, so a default LeafNode contains a
    // RegressionValue of 0.0 before anything is read into it.
    LeafPayload leaf;
    NodeStats stats;
    friend bool operator==(const LeafNode&, const LeafNode&) = default;
};
struct BinaryNode {
    std::uint64_t node_id = 0;
    std::uint16_t threshold_bin = 0;
    friend bool operator==(const BinaryNode&, const BinaryNode&) = default;
};
// Its single field also occurs in the other two node types, so the fields alone do not identify
// it; the tag has to.
struct MultiwayNode {
    std::uint64_t node_id = 0;
    friend bool operator==(const MultiwayNode&, const MultiwayNode&) = default;
};
using NodeTreeNode = std::variant<LeafNode, BinaryNode, MultiwayNode>;

struct NodeTree {
    std::uint64_t tree_id = 0;
    double weight = 0.0;
    std::uint64_t root_node_id = 0;
    // Nodes are stored by value in one flat list. No node type contains another node, so the
    // variant needs no pointers or recursion.
    std::vector<NodeTreeNode> nodes;
    friend bool operator==(const NodeTree&, const NodeTree&) = default;
};
// Shares tree_id and weight with NodeTree, so a reader that has seen only those keys cannot yet
// tell which kind of tree it has.
struct ObliviousLevels {
    std::uint64_t tree_id = 0;
    double weight = 0.0;
    std::uint64_t depth = 0;
    friend bool operator==(const ObliviousLevels&, const ObliviousLevels&) = default;
};
using TreeDefinition = std::variant<NodeTree, ObliviousLevels>;

// It has no members, so any two are equal. Inside PostprocessingStep the comparison then depends
// only on which alternative is held.
struct Identity {
    friend bool operator==(const Identity&, const Identity&) = default;
};
struct MapLabels {
    std::vector<double> labels;
    friend bool operator==(const MapLabels&, const MapLabels&) = default;
};
using PostprocessingStep = std::variant<Identity, MapLabels>;

// Puts two lists of tagged records next to a directly nested record, which gives nested paths that
// pass through list positions as well as through plain field names.
struct ModelSection {
    std::vector<TreeDefinition> trees;
    std::vector<PostprocessingStep> steps;
    Determinism determinism;
    friend bool operator==(const ModelSection&, const ModelSection&) = default;
};

}  // namespace wendlemoor::reader_test

namespace wendlemoor {

// Specialisations have to be declared in a namespace enclosing the primary template, which is why
// they stand here and not in reader_test next to the structs.
template <>
struct RecordDescription<reader_test::Determinism> {
    using R = reader_test::Determinism;
    static constexpr std::string_view name = "Determinism";
    // Each entry pairs the key used in the text with the member it belongs to. Nothing checks the
    // tuple against the struct: a member left out still compiles but is missing from the
    // description. As static constexpr members these are implicitly inline, so several source
    // files can include the header.
    static constexpr auto fields =
        std::make_tuple(field("guaranteed", &R::guaranteed), field("notes", &R::notes));
};

template <>
struct RecordDescription<reader_test::OutputField> {
    using R = reader_test::OutputField;
    static constexpr std::string_view name = "OutputField";
    static constexpr auto fields = std::make_tuple(field("name", &R::name), field("kind", &R::kind),
                                                   field("shape", &R::shape), field("dtype", &R::dtype));
};

template <>
struct RecordDescription<reader_test::OutputSchema> {
    using R = reader_test::OutputSchema;
    static constexpr std::string_view name = "OutputSchema";
    static constexpr auto fields =
        std::make_tuple(field("raw_outputs", &R::raw_outputs), field("final_outputs", &R::final_outputs),
                        field("class_order", &R::class_order));
};

template <>
struct RecordDescription<reader_test::InputFeature> {
    using R = reader_test::InputFeature;
    static constexpr std::string_view name = "InputFeature";
    static constexpr auto fields =
        std::make_tuple(field("index", &R::index), field("name", &R::name), field("dtype", &R::dtype),
                        field("logical_type", &R::logical_type), field("nullable", &R::nullable));
};

template <>
struct RecordDescription<reader_test::Metadata> {
    using R = reader_test::Metadata;
    // The described name differs from the struct's own name, Metadata; a test that expects a type
    // name in a message has to use this one.
    static constexpr std::string_view name = "TrainingMetadata";
    // Only the seed asks for UnsignedText::U64. That argument comes after the WhenNone one, so
    // WhenNone::Omit is spelled out as well.
    static constexpr auto fields = std::make_tuple(
        field("algorithm", &R::algorithm), field("canaries", &R::canaries),
        field("seed", &R::seed, WhenNone::Omit, UnsignedText::U64), field("oob_score", &R::oob_score),
        field("bin", &R::bin));
};

template <>
struct RecordDescription<reader_test::NodeStats> {
    using R = reader_test::NodeStats;
    static constexpr std::string_view name = "NodeStats";
    static constexpr auto fields =
        std::make_tuple(field("sample_count", &R::sample_count), field("impurity", &R::impurity),
                        field("gain", &R::gain), field("class_counts", &R::class_counts),
                        field("variance", &R::variance));
};

template <>
struct RecordDescription<reader_test::RegressionValue> {
    using R = reader_test::RegressionValue;
    static constexpr std::string_view name = "RegressionValue";
    static constexpr auto fields = std::make_tuple(field("value", &R::value));
};

template <>
struct RecordDescription<reader_test::ClassIndex> {
    using R = reader_test::ClassIndex;
    static constexpr std::string_view name = "ClassIndex";
    static constexpr auto fields =
        std::make_tuple(field("class_index", &R::class_index), field("class_value", &R::class_value));
};

template <>
struct TaggedDescription<reader_test::LeafPayload> {
    static constexpr std::string_view name = "LeafPayload";
    static constexpr std::string_view tag = "prediction_kind";
    // The names follow the order of the variant's alternatives: position 0 is RegressionValue and
    // position 1 is ClassIndex. Reordering one side alone would pair a tag with the wrong type.
    // The array size is written by hand, and one that is too large would compile with an empty
    // name at the end.
    static constexpr std::array<std::string_view, 2> variants = {"regression_value", "class_index"};
};

template <>
struct RecordDescription<reader_test::LeafNode> {
    using R = reader_test::LeafNode;
    // Only the type's described name is shortened to "Leaf"; the tag value in the data is the
    // separate lowercase "leaf" in the variant's list below.
    static constexpr std::string_view name = "Leaf";
    static constexpr auto fields =
        std::make_tuple(field("node_id", &R::node_id), field("leaf", &R::leaf), field("stats", &R::stats));
};

template <>
struct RecordDescription<reader_test::BinaryNode> {
    using R = reader_test::BinaryNode;
    static constexpr std::string_view name = "BinaryBranch";
    static constexpr auto fields =
        std::make_tuple(field("node_id", &R::node_id), field("threshold_bin", &R::threshold_bin));
};

template <>
struct RecordDescription<reader_test::MultiwayNode> {
    using R = reader_test::MultiwayNode;
    // Written as the whole path, which the readers accept as well.
    static constexpr std::string_view name = "NodeTreeNode::MultiwayBranch";
    static constexpr auto fields = std::make_tuple(field("node_id", &R::node_id));
};

template <>
struct TaggedDescription<reader_test::NodeTreeNode> {
    static constexpr std::string_view name = "NodeTreeNode";
    static constexpr std::string_view tag = "kind";
    // Three names for three alternatives, in the order LeafNode, BinaryNode, MultiwayNode. A new
    // node type needs an entry here at the same position as in the variant.
    static constexpr std::array<std::string_view, 3> variants = {"leaf", "binary_branch",
                                                                 "multiway_branch"};
};

template <>
struct RecordDescription<reader_test::NodeTree> {
    using R = reader_test::NodeTree;
    static constexpr std::string_view name = "NodeTree";
    static constexpr auto fields =
        std::make_tuple(field("tree_id", &R::tree_id), field("weight", &R::weight),
                        field("root_node_id", &R::root_node_id), field("nodes", &R::nodes));
};

template <>
struct RecordDescription<reader_test::ObliviousLevels> {
    using R = reader_test::ObliviousLevels;
    static constexpr std::string_view name = "ObliviousLevels";
    static constexpr auto fields = std::make_tuple(field("tree_id", &R::tree_id), field("weight", &R::weight),
                                                   field("depth", &R::depth));
};

template <>
struct TaggedDescription<reader_test::TreeDefinition> {
    static constexpr std::string_view name = "TreeDefinition";
    // Each of the four tagged types uses a different key, here "representation", so a reader must
    // take the key from the description and cannot assume "kind".
    static constexpr std::string_view tag = "representation";
    static constexpr std::array<std::string_view, 2> variants = {"node_tree", "oblivious_levels"};
};

template <>
struct RecordDescription<reader_test::Identity> {
    static constexpr std::string_view name = "Identity";
    // An empty tuple still counts as a description. For such a step the tag is the only thing in
    // the object, as in {"op":"identity"}.
    static constexpr auto fields = std::make_tuple();
};

template <>
struct RecordDescription<reader_test::MapLabels> {
    using R = reader_test::MapLabels;
    // This is the type's name, while the tag that selects it is the snake-case
    // "map_class_index_to_label"; the two are separate strings and have to be kept in step by
    // hand.
    static constexpr std::string_view name = "MapClassIndexToLabel";
    static constexpr auto fields = std::make_tuple(field("labels", &R::labels));
};

template <>
struct TaggedDescription<reader_test::PostprocessingStep> {
    static constexpr std::string_view name = "PostprocessingStep";
    static constexpr std::string_view tag = "op";
    static constexpr std::array<std::string_view, 2> variants = {"identity", "map_class_index_to_label"};
};

template <>
struct RecordDescription<reader_test::ModelSection> {
    using R = reader_test::ModelSection;
    static constexpr std::string_view name = "ModelSection";
    // The element types of the first two lists are variants, so they are described by
    // TaggedDescription, while determinism goes straight to a RecordDescription.
    static constexpr auto fields = std::make_tuple(field("trees", &R::trees), field("steps", &R::steps),
                                                   field("determinism", &R::determinism));
};

}  // namespace wendlemoor
