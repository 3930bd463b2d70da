/*
 * Models a trained model as nested value structs under one root, then pairs their members with key
 * texts at compile time. The structs come first because a description takes pointers to members
 * and so needs the complete type. Alternatives such as leaf or branch are variants, and a second
 * kind of description gives these their tag key and texts by position. Two macros local to the
 * header write nearly all of these descriptions as template specialisations. Nothing here
 * validates or fills a record, so whoever builds one must keep its positions, counts and texts in
 * agreement.
 */
#pragma once
// The model IR: the document that describes a trained model completely, and every record in
// it. Records are plain values that own their texts and lists. Each member bears the name of
// its JSON key (except `operator_`, a C++ keyword), and its one description below fixes the
// key, the order and the rule for an optional field that holds nothing; the JSON writer and
// reader and the CBOR writer and reader all walk these descriptions.
//
// Two records are shared with the layers below, because their fields are exactly the IR's:
// `NumericBinBoundary` (data/binning.hpp, {bin, upper_bound}) and `MultiwayBranch`
// (model/model.hpp, {bin, child}).
//
// The seven internally tagged records are std::variants of described records, the variant
// order being the tag order; their tag key and texts stand in TaggedDescription.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "data/binning.hpp"
#include "ir/describe.hpp"
#include "ir/training_metadata.hpp"
#include "model/model.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

// A default-made ModelPackageIr does not pick up these two texts: its ir_version and format_name
// start empty, so the code that builds a package has to assign them.
inline constexpr std::string_view IR_VERSION = "1.0.0";
inline constexpr std::string_view IR_FORMAT_NAME = "wendlemoor-ir";

// =========================================================================================
// Tree records

// Training statistics of a node, a level or a leaf.
struct NodeStats {
    // The one statistic without an absent form: 0 is its default, so a count that was never filled
    // in looks the same as a count of zero.
    std::uint64_t sample_count = 0;
    // An empty optional means the statistic was not recorded, which differs from a recorded zero:
    // nullopt and 0.0 compare unequal.
    std::optional<double> impurity;
    std::optional<double> gain;
    // There are two ways to hold no counts, and they are unequal: an empty optional, and an
    // optional that holds an empty vector. Code that fills this should settle on one of them, or
    // equal trees will compare as different.
    std::optional<std::vector<std::uint64_t>> class_counts;
    std::optional<double> variance;
    // Compares member by member, with the ordinary == for doubles. A record whose gain is NaN is
    // therefore unequal to its own copy, while 0.0 and -0.0 count as equal. The other defaulted
    // comparisons of records with doubles behave alike, so equality here is not a test for
    // identical bytes.
    friend bool operator==(const NodeStats&, const NodeStats&) = default;
};

// Both members are positions in the tree's node list. The default 0 is itself a valid position, so
// it cannot serve as a mark for a missing child; both must be set when the branch is built.
struct BinaryChildren {
    std::uint64_t left = 0;
    std::uint64_t right = 0;
    friend bool operator==(const BinaryChildren&, const BinaryChildren&) = default;
};

// `split_type` is an ordinary text field here, not a tag.
struct MultiwaySplit {
    // The builder must fill this in, as it starts empty. In BinarySplit and ObliviousSplit the
    // same key is the variant's tag, so those structs have no such member and their text follows
    // from the alternative held.
    std::string split_type;
    std::uint64_t feature_index = 0;
    std::string feature_name;
    std::string comparison_dtype;
    friend bool operator==(const MultiwaySplit&, const MultiwaySplit&) = default;
};

// Descriptive texts that go with an oblivious tree. Changing them changes what the document says
// about leaf numbering, but does not renumber the IndexedLeaf entries stored beside them.
struct LeafIndexing {
    std::string bit_order;
    std::string index_formula;
    friend bool operator==(const LeafIndexing&, const LeafIndexing&) = default;
};

// LeafPayload, tag "prediction_kind".
struct RegressionValueLeaf {
    // This is the first alternative of LeafPayload, so a default-made payload is a regression
    // value of 0.0. A builder of classification trees must assign a ClassIndexLeaf explicitly.
    double value = 0.0;
    friend bool operator==(const RegressionValueLeaf&, const RegressionValueLeaf&) = default;
};
struct ClassIndexLeaf {
    // The index and class_value are stored independently, and equality looks at both. Two leaves
    // with index 1 but values 1.0 and 2.0 are different, so a change to one member usually calls
    // for a change to the other.
    std::uint64_t class_index = 0;
    double class_value = 0.0;
    friend bool operator==(const ClassIndexLeaf&, const ClassIndexLeaf&) = default;
};
using LeafPayload = std::variant<RegressionValueLeaf, ClassIndexLeaf>;

// BinarySplit, tag "split_type".
struct NumericThresholdSplit {
    std::uint64_t feature_index = 0;
    std::string feature_name;
    std::string operator_;  // key "operator"
    // Sixteen bits limit the bin to 0 through 65535, so a wider bin number must be checked before
    // it is stored here or it wraps: 65536 would become 0.
    std::uint16_t threshold_bin = 0;
    // The bin number beside it is present even when this bound is not, so a reader of the record
    // must handle an empty optional instead of assuming a number.
    std::optional<double> threshold_upper_bound;  // written as null when none
    std::string comparison_dtype;
    friend bool operator==(const NumericThresholdSplit&, const NumericThresholdSplit&) = default;
};
// Needs no operator, bin or bound, because a boolean has just two outcomes. The two texts describe
// what the children stand for; the child positions themselves are in BinaryBranchNode::children.
struct BooleanTestSplit {
    std::uint64_t feature_index = 0;
    std::string feature_name;
    std::string false_child_semantics;
    std::string true_child_semantics;
    friend bool operator==(const BooleanTestSplit&, const BooleanTestSplit&) = default;
};
using BinarySplit = std::variant<NumericThresholdSplit, BooleanTestSplit>;

// ObliviousSplit, tag "split_type": the binary split's fields and the level's two bits (the
// boolean form lists the false bit first).
struct ObliviousNumericThresholdSplit {
    std::uint64_t feature_index = 0;
    std::string feature_name;
    std::string operator_;  // key "operator"
    std::uint16_t threshold_bin = 0;
    std::optional<double> threshold_upper_bound;  // written as null when none
    std::string comparison_dtype;
    // A numeric test that holds gives bit 0 by default and one that fails gives 1. The boolean
    // form below has the opposite defaults, so code that forms a leaf index should read the bits
    // from the record and not assume one polarity for both.
    std::uint8_t bit_when_true = 0;
    std::uint8_t bit_when_false = 1;
    friend bool operator==(const ObliviousNumericThresholdSplit&,
                           const ObliviousNumericThresholdSplit&) = default;
};
struct ObliviousBooleanTestSplit {
    std::uint64_t feature_index = 0;
    std::string feature_name;
    // Here the default bit equals the tested value: false gives 0 and true gives 1. This member is
    // also declared before its counterpart, the reverse of the numeric form, which matters for
    // positional aggregate initialisation: {0, "x", 0, 1} sets the false bit to 0.
    std::uint8_t bit_when_false = 0;
    std::uint8_t bit_when_true = 1;
    friend bool operator==(const ObliviousBooleanTestSplit&, const ObliviousBooleanTestSplit&) = default;
};
using ObliviousSplit = std::variant<ObliviousNumericThresholdSplit, ObliviousBooleanTestSplit>;

// NodeTreeNode, tag "kind". `node_id` is the node's position in its tree's list and child
// references are such positions.
struct LeafNode {
    // The id repeats the node's index, so nodes[2].node_id must be 2. Inserting, erasing or
    // reordering nodes shifts positions, and then the ids, the child references and root_node_id
    // of that tree need renumbering together.
    std::uint64_t node_id = 0;
    std::uint64_t depth = 0;
    // The payload is held by value, so a leaf can be read without a lookup in another table.
    LeafPayload leaf;
    NodeStats stats;
    friend bool operator==(const LeafNode&, const LeafNode&) = default;
};
struct BinaryBranchNode {
    std::uint64_t node_id = 0;
    std::uint64_t depth = 0;
    // Defaults to a NumericThresholdSplit with empty texts and no bound, the first alternative. A
    // boolean branch has to assign a BooleanTestSplit.
    BinarySplit split;
    BinaryChildren children;
    NodeStats stats;
    friend bool operator==(const BinaryBranchNode&, const BinaryBranchNode&) = default;
};
struct MultiwayBranchNode {
    std::uint64_t node_id = 0;
    std::uint64_t depth = 0;
    MultiwaySplit split;
    // A plain list of bin and child pairs. The type neither sorts them nor rejects a repeated bin,
    // and two nodes with the same pairs in another order compare unequal.
    std::vector<MultiwayBranch> branches;
    // The fallback answer is stored inside the branch instead of as a child. It has no node_id,
    // depth or statistics of its own, and it does not take a place in the tree's node list. Since
    // it is not optional, a builder that forgets it leaves a regression value of 0.0.
    LeafPayload unmatched_leaf;
    NodeStats stats;
    friend bool operator==(const MultiwayBranchNode&, const MultiwayBranchNode&) = default;
};
using NodeTreeNode = std::variant<LeafNode, BinaryBranchNode, MultiwayBranchNode>;

// One split serves the whole level, so this form needs no child references: the outcome of a
// level's test is a bit rather than a node position.
struct ObliviousLevel {
    std::uint64_t level = 0;
    ObliviousSplit split;
    NodeStats stats;
    friend bool operator==(const ObliviousLevel&, const ObliviousLevel&) = default;
};

struct IndexedLeaf {
    // The leaf carries its index explicitly, and the type does not tie that number to the entry's
    // place in the list. A lookup by position is right only when the builder stored leaves[i] with
    // leaf_index i.
    std::uint64_t leaf_index = 0;
    LeafPayload leaf;
    NodeStats stats;
    friend bool operator==(const IndexedLeaf&, const IndexedLeaf&) = default;
};

// TreeDefinition, tag "representation".
struct NodeTreeDefinition {
    std::uint64_t tree_id = 0;
    // Aggregation::tree_weights is a separate list of weights. Nothing links the two, so code that
    // changes a tree's weight has to consider both places.
    double weight = 1.0;
    // A position in nodes, like the child references. The default 0 names the first node, but with
    // an empty list it names no element, so check the list before following it.
    std::uint64_t root_node_id = 0;
    // A flat list linked by positions, not pointers. Copying the tree therefore keeps its links
    // valid, and no node has to own another.
    std::vector<NodeTreeNode> nodes;
    friend bool operator==(const NodeTreeDefinition&, const NodeTreeDefinition&) = default;
};
struct ObliviousTreeDefinition {
    std::uint64_t tree_id = 0;
    double weight = 1.0;
    // With one bit per level, the depth sets the range of leaf indices: depth 3 gives 2 * 2 * 2 =
    // 8 indices, 0 through 7. The number is stored beside levels and not computed from it, so
    // adding a level means updating both.
    std::uint64_t depth = 0;
    std::vector<ObliviousLevel> levels;
    LeafIndexing leaf_indexing;
    std::vector<IndexedLeaf> leaves;
    friend bool operator==(const ObliviousTreeDefinition&, const ObliviousTreeDefinition&) = default;
};
using TreeDefinition = std::variant<NodeTreeDefinition, ObliviousTreeDefinition>;
// The trees are most of a document: its readers and writers ask their StopSignal between them.
template <>
inline constexpr bool stop_between_elements<TreeDefinition> = true;

// FeatureBinning, tag "kind".
struct NumericFeatureBinning {
    std::uint64_t feature_index = 0;
    // The upper bounds must strictly increase in the total order, where non-finite values have
    // their place at the ends. That order lets restore_null_bounds recover them from JSON: nulls
    // in [null, null, 1.5, null] become -NaN, -inf and +inf around 1.5. In [1.0, null, 2.0] the
    // null stands between finite bounds, so the function returns false and leaves the list as it
    // was.
    std::vector<NumericBinBoundary> boundaries;
    friend bool operator==(const NumericFeatureBinning&, const NumericFeatureBinning&) = default;
};
// Has no boundaries to store, so the feature index is its whole content. The tag keeps it distinct
// from a numeric feature whose boundary list is empty.
struct BinaryFeatureBinning {
    std::uint64_t feature_index = 0;
    friend bool operator==(const BinaryFeatureBinning&, const BinaryFeatureBinning&) = default;
};
using FeatureBinning = std::variant<NumericFeatureBinning, BinaryFeatureBinning>;

// PostprocessingStep, tag "op".
struct IdentityStep {
    // With no members to compare, two identity steps are equal. Within PostprocessingStep the
    // variant still tells one from a mapping step, because it compares the alternative first.
    friend bool operator==(const IdentityStep&, const IdentityStep&) = default;
};
struct MapClassIndexToLabelStep {
    // The list holds no class indices, so a label's position is its only link to a class. Sorting
    // or removing entries changes the mapping: in {3.0, 7.0} label 7.0 is at index 1, and after a
    // removal of 3.0 it is at index 0.
    std::vector<double> labels;
    friend bool operator==(const MapClassIndexToLabelStep&, const MapClassIndexToLabelStep&) = default;
};
using PostprocessingStep = std::variant<IdentityStep, MapClassIndexToLabelStep>;

// =========================================================================================
// Root and sections

struct ProducerMetadata {
    // These four texts start empty and are not optional, so a producer that leaves one unset
    // yields an empty text, not an absent value.
    std::string library;
    std::string library_version;
    std::string language;
    std::string platform;
    friend bool operator==(const ProducerMetadata&, const ProducerMetadata&) = default;
};

struct Aggregation {
    std::string kind;
    std::vector<double> tree_weights;
    bool normalize_by_weight_sum = false;
    // Optional so that a model without a base score differs from one whose score is 0.0. Code that
    // adds it to a sum must test for a value first.
    std::optional<double> base_score;
    friend bool operator==(const Aggregation&, const Aggregation&) = default;
};

struct ModelSection {
    std::string algorithm;
    std::string task;
    std::string tree_type;
    // Shares its key with the tag of TreeDefinition but is an ordinary text. It is not derived
    // from the trees, so the builder must keep it in step with the alternatives that trees holds.
    std::string representation;
    // Stored separately from InputSchema::feature_count and from the length of
    // InputSchema::features. The types do not force these three to agree; a change to the feature
    // set has to reach them together.
    std::uint64_t num_features = 0;
    std::uint64_t num_outputs = 1;
    bool supports_missing = false;
    bool supports_categorical = false;
    bool is_ensemble = false;
    // As each element is a variant, the type would allow node trees and oblivious trees side by
    // side. Code that walks the list should visit the alternative of each element instead of
    // deciding from the first.
    std::vector<TreeDefinition> trees;
    Aggregation aggregation;
    friend bool operator==(const ModelSection&, const ModelSection&) = default;
};

struct InputFeature {
    // An explicit number, not implied by the entry's place in InputSchema::features, so reordering
    // that list does not renumber the features.
    std::uint64_t index = 0;
    std::string name;
    std::string dtype;
    std::string logical_type;
    bool nullable = false;
    friend bool operator==(const InputFeature&, const InputFeature&) = default;
};

struct InputSchema {
    std::uint64_t feature_count = 0;
    std::vector<InputFeature> features;
    std::string ordering;
    std::string input_tensor_layout;
    bool accepts_feature_names = false;
    friend bool operator==(const InputSchema&, const InputSchema&) = default;
};

struct OutputField {
    std::string name;
    std::string kind;
    std::vector<std::uint64_t> shape;
    std::string dtype;
    friend bool operator==(const OutputField&, const OutputField&) = default;
};

struct OutputSchema {
    // Raw and final outputs use the same record and differ only in which list they stand in.
    std::vector<OutputField> raw_outputs;
    std::vector<OutputField> final_outputs;
    // Empty optional and empty list are separate states here, as with NodeStats::class_counts. The
    // values are doubles, like ClassIndexLeaf::class_value and the labels of a mapping step.
    std::optional<std::vector<double>> class_order;
    friend bool operator==(const OutputSchema&, const OutputSchema&) = default;
};

struct BoolEncoding {
    // The two lists are independent: the type does not stop the same text from appearing in both,
    // so the builder must keep them apart.
    std::vector<std::string> false_values;
    std::vector<std::string> true_values;
    friend bool operator==(const BoolEncoding&, const BoolEncoding&) = default;
};

struct TieBreaking {
    std::string classification;
    std::string argmax;
    friend bool operator==(const TieBreaking&, const TieBreaking&) = default;
};

struct Determinism {
    // Starts as true, so a producer that cannot promise deterministic results has to clear it
    // explicitly.
    bool guaranteed = true;
    std::string notes;
    friend bool operator==(const Determinism&, const Determinism&) = default;
};

// The nested records are plain members, not optionals, so they are present even when nothing was
// set; their texts are then empty and guaranteed is true.
struct InferenceOptions {
    std::string numeric_precision;
    std::string threshold_comparison;
    std::string nan_policy;
    BoolEncoding bool_encoding;
    TieBreaking tie_breaking;
    Determinism determinism;
    friend bool operator==(const InferenceOptions&, const InferenceOptions&) = default;
};

struct NumericBinning {
    std::string kind;
    // Despite the struct's name the list also takes binary features, as its elements are
    // FeatureBinning variants. Check the alternative before asking for boundaries.
    std::vector<FeatureBinning> features;
    friend bool operator==(const NumericBinning&, const NumericBinning&) = default;
};

// The boolean comes first.
struct PreprocessingSection {
    bool included_in_model = true;
    NumericBinning numeric_binning;
    std::string notes;
    friend bool operator==(const PreprocessingSection&, const PreprocessingSection&) = default;
};

struct PostprocessingSection {
    std::string raw_output_kind;
    // Order is part of the value: the same steps in another order make an unequal section.
    std::vector<PostprocessingStep> steps;
    friend bool operator==(const PostprocessingSection&, const PostprocessingSection&) = default;
};

struct Compatibility {
    std::string minimum_runtime_version;
    std::vector<std::string> required_capabilities;
    friend bool operator==(const Compatibility&, const Compatibility&) = default;
};

struct IntegritySection {
    std::string serialization;
    // A recorded statement about the document. Setting it does not by itself change how anything
    // is written.
    bool canonical_json = true;
    Compatibility compatibility;
    friend bool operator==(const IntegritySection&, const IntegritySection&) = default;
};

// TrainingMetadata: ir/training_metadata.hpp (described below).

struct ModelPackageIr {
    // Starts empty like format_name; the constants IR_VERSION and IR_FORMAT_NAME are there to be
    // assigned to the two.
    std::string ir_version;
    std::string format_name;
    ProducerMetadata producer;
    ModelSection model;
    InputSchema input_schema;
    OutputSchema output_schema;
    InferenceOptions inference_options;
    PreprocessingSection preprocessing;
    PostprocessingSection postprocessing;
    TrainingMetadata training_metadata;
    IntegritySection integrity;
    friend bool operator==(const ModelPackageIr&, const ModelPackageIr&) = default;
};

// =========================================================================================
// Descriptions: the one place that names each record's keys.

#define WENDLEMOOR_RECORD(Record, Name, ...)                                     \
    template <>                                                                  \
    struct RecordDescription<Record> {                                           \
        static constexpr std::string_view name = Name;                          \
        static constexpr auto fields = std::make_tuple(__VA_ARGS__);             \
    }

// Texts pair with alternatives by position, so reordering a variant means reordering its texts.
// One text too many fails to compile, but one too few compiles and leaves the last entry empty, so
// count them when adding an alternative. Pass an alias such as LeafPayload: the comma in a
// spelled-out std::variant<A, B> would split the macro argument. As the tag shares an object with
// the fields, no alternative may have a field with the tag's key.
#define WENDLEMOOR_TAGGED(Tagged, Name, Tag, ...)                                \
    template <>                                                                  \
    struct TaggedDescription<Tagged> {                                           \
        static constexpr std::string_view name = Name;                          \
        static constexpr std::string_view tag = Tag;                            \
        static constexpr std::array<std::string_view, std::variant_size_v<Tagged>> variants = { \
            __VA_ARGS__};                                                        \
    }

// Written out by hand, with an empty tuple: code that walks the fields finds none, and the tag is
// what remains to identify the step. The specialisation is still needed, since the step is an
// alternative of a described variant.
template <>
struct RecordDescription<IdentityStep> {
    // This names the C++ side as variant and alternative. The text that marks the step in a
    // document is the separate "identity" in the tag list of PostprocessingStep.
    static constexpr std::string_view name = "PostprocessingStep::Identity";
    static constexpr auto fields = std::tuple<>();
};

// Tree records.
WENDLEMOOR_RECORD(NodeStats, "NodeStats",
                  field("sample_count", &NodeStats::sample_count),
                  field("impurity", &NodeStats::impurity),
                  field("gain", &NodeStats::gain),
                  field("class_counts", &NodeStats::class_counts),
                  field("variance", &NodeStats::variance));
WENDLEMOOR_RECORD(BinaryChildren, "BinaryChildren",
                  field("left", &BinaryChildren::left),
                  field("right", &BinaryChildren::right));
// Lists split_type as a field, which a description of a BinarySplit alternative must not do,
// because there the tag already supplies that key.
WENDLEMOOR_RECORD(MultiwaySplit, "MultiwaySplit",
                  field("split_type", &MultiwaySplit::split_type),
                  field("feature_index", &MultiwaySplit::feature_index),
                  field("feature_name", &MultiwaySplit::feature_name),
                  field("comparison_dtype", &MultiwaySplit::comparison_dtype));
// The struct is defined in model/model.hpp, so a member added or renamed there needs a matching
// change here. A new member without an entry would compile, yet be left out of what the
// descriptions cover.
WENDLEMOOR_RECORD(MultiwayBranch, "MultiwayBranch",
                  field("bin", &MultiwayBranch::bin),
                  field("child", &MultiwayBranch::child));
WENDLEMOOR_RECORD(LeafIndexing, "LeafIndexing",
                  field("bit_order", &LeafIndexing::bit_order),
                  field("index_formula", &LeafIndexing::index_formula));
// The bound uses restorable_f64_field because it may be NaN or infinite, which JSON numbers cannot
// express. A null read for it is a placeholder until restore_null_bounds has seen the whole list,
// since the value depends on the neighbours: a lone null becomes +inf, but the first of two
// becomes -inf.
WENDLEMOOR_RECORD(NumericBinBoundary, "NumericBinBoundary",
                  field("bin", &NumericBinBoundary::bin),
                  restorable_f64_field("upper_bound", &NumericBinBoundary::upper_bound));

WENDLEMOOR_RECORD(RegressionValueLeaf, "LeafPayload::RegressionValue",
                  field("value", &RegressionValueLeaf::value));
WENDLEMOOR_RECORD(ClassIndexLeaf, "LeafPayload::ClassIndex",
                  field("class_index", &ClassIndexLeaf::class_index),
                  field("class_value", &ClassIndexLeaf::class_value));
// Position 0 is RegressionValueLeaf and position 1 is ClassIndexLeaf, matching the alias above.
WENDLEMOOR_TAGGED(LeafPayload, "LeafPayload", "prediction_kind", "regression_value", "class_index");

// WriteNull keeps the threshold_upper_bound key in the document when there is no bound, unlike the
// optional statistics of NodeStats, which name no such rule. The key "operator" is given as text,
// so it is free to differ from the member's name.
WENDLEMOOR_RECORD(NumericThresholdSplit, "BinarySplit::NumericBinThreshold",
                  field("feature_index", &NumericThresholdSplit::feature_index),
                  field("feature_name", &NumericThresholdSplit::feature_name),
                  field("operator", &NumericThresholdSplit::operator_),
                  field("threshold_bin", &NumericThresholdSplit::threshold_bin),
                  field("threshold_upper_bound", &NumericThresholdSplit::threshold_upper_bound,
                        WhenNone::WriteNull),
                  field("comparison_dtype", &NumericThresholdSplit::comparison_dtype));
WENDLEMOOR_RECORD(BooleanTestSplit, "BinarySplit::BooleanTest",
                  field("feature_index", &BooleanTestSplit::feature_index),
                  field("feature_name", &BooleanTestSplit::feature_name),
                  field("false_child_semantics", &BooleanTestSplit::false_child_semantics),
                  field("true_child_semantics", &BooleanTestSplit::true_child_semantics));
WENDLEMOOR_TAGGED(BinarySplit, "BinarySplit", "split_type", "numeric_bin_threshold", "boolean_test");

// Repeats the binary form's entries and adds the bits, true before false. The order of entries
// here fixes the key order, so keep it even where it differs from the boolean form.
WENDLEMOOR_RECORD(ObliviousNumericThresholdSplit, "ObliviousSplit::NumericBinThreshold",
                  field("feature_index", &ObliviousNumericThresholdSplit::feature_index),
                  field("feature_name", &ObliviousNumericThresholdSplit::feature_name),
                  field("operator", &ObliviousNumericThresholdSplit::operator_),
                  field("threshold_bin", &ObliviousNumericThresholdSplit::threshold_bin),
                  field("threshold_upper_bound",
                        &ObliviousNumericThresholdSplit::threshold_upper_bound, WhenNone::WriteNull),
                  field("comparison_dtype", &ObliviousNumericThresholdSplit::comparison_dtype),
                  field("bit_when_true", &ObliviousNumericThresholdSplit::bit_when_true),
                  field("bit_when_false", &ObliviousNumericThresholdSplit::bit_when_false));
WENDLEMOOR_RECORD(ObliviousBooleanTestSplit, "ObliviousSplit::BooleanTest",
                  field("feature_index", &ObliviousBooleanTestSplit::feature_index),
                  field("feature_name", &ObliviousBooleanTestSplit::feature_name),
                  field("bit_when_false", &ObliviousBooleanTestSplit::bit_when_false),
                  field("bit_when_true", &ObliviousBooleanTestSplit::bit_when_true));
// Has the same tag key and texts as BinarySplit. They do not clash, because the enclosing record
// decides which variant is meant: a BinaryBranchNode holds one and an ObliviousLevel the other.
WENDLEMOOR_TAGGED(ObliviousSplit, "ObliviousSplit", "split_type", "numeric_bin_threshold",
                  "boolean_test");

WENDLEMOOR_RECORD(LeafNode, "NodeTreeNode::Leaf",
                  field("node_id", &LeafNode::node_id),
                  field("depth", &LeafNode::depth),
                  field("leaf", &LeafNode::leaf),
                  field("stats", &LeafNode::stats));
WENDLEMOOR_RECORD(BinaryBranchNode, "NodeTreeNode::BinaryBranch",
                  field("node_id", &BinaryBranchNode::node_id),
                  field("depth", &BinaryBranchNode::depth),
                  field("split", &BinaryBranchNode::split),
                  field("children", &BinaryBranchNode::children),
                  field("stats", &BinaryBranchNode::stats));
// Here unmatched_leaf is described as a nested payload with its own prediction_kind tag, while the
// children in branches are just numbers.
WENDLEMOOR_RECORD(MultiwayBranchNode, "NodeTreeNode::MultiwayBranch",
                  field("node_id", &MultiwayBranchNode::node_id),
                  field("depth", &MultiwayBranchNode::depth),
                  field("split", &MultiwayBranchNode::split),
                  field("branches", &MultiwayBranchNode::branches),
                  field("unmatched_leaf", &MultiwayBranchNode::unmatched_leaf),
                  field("stats", &MultiwayBranchNode::stats));
// Three alternatives, so three texts in the order leaf, binary, multiway.
WENDLEMOOR_TAGGED(NodeTreeNode, "NodeTreeNode", "kind", "leaf", "binary_branch", "multiway_branch");

WENDLEMOOR_RECORD(ObliviousLevel, "ObliviousLevel",
                  field("level", &ObliviousLevel::level),
                  field("split", &ObliviousLevel::split),
                  field("stats", &ObliviousLevel::stats));
WENDLEMOOR_RECORD(IndexedLeaf, "IndexedLeaf",
                  field("leaf_index", &IndexedLeaf::leaf_index),
                  field("leaf", &IndexedLeaf::leaf),
                  field("stats", &IndexedLeaf::stats));

WENDLEMOOR_RECORD(NodeTreeDefinition, "TreeDefinition::NodeTree",
                  field("tree_id", &NodeTreeDefinition::tree_id),
                  field("weight", &NodeTreeDefinition::weight),
                  field("root_node_id", &NodeTreeDefinition::root_node_id),
                  field("nodes", &NodeTreeDefinition::nodes));
// The depth entry precedes levels and leaves, so the document states the depth before the lists
// that go with it.
WENDLEMOOR_RECORD(ObliviousTreeDefinition, "TreeDefinition::ObliviousLevels",
                  field("tree_id", &ObliviousTreeDefinition::tree_id),
                  field("weight", &ObliviousTreeDefinition::weight),
                  field("depth", &ObliviousTreeDefinition::depth),
                  field("levels", &ObliviousTreeDefinition::levels),
                  field("leaf_indexing", &ObliviousTreeDefinition::leaf_indexing),
                  field("leaves", &ObliviousTreeDefinition::leaves));
WENDLEMOOR_TAGGED(TreeDefinition, "TreeDefinition", "representation", "node_tree", "oblivious_levels");

WENDLEMOOR_RECORD(NumericFeatureBinning, "FeatureBinning::Numeric",
                  field("feature_index", &NumericFeatureBinning::feature_index),
                  field("boundaries", &NumericFeatureBinning::boundaries));
WENDLEMOOR_RECORD(BinaryFeatureBinning, "FeatureBinning::Binary",
                  field("feature_index", &BinaryFeatureBinning::feature_index));
// The key "kind" is a tag here and for NodeTreeNode, but an ordinary text field in NumericBinning,
// Aggregation and OutputField.
WENDLEMOOR_TAGGED(FeatureBinning, "FeatureBinning", "kind", "numeric", "binary");

WENDLEMOOR_RECORD(MapClassIndexToLabelStep, "PostprocessingStep::MapClassIndexToLabel",
                  field("labels", &MapClassIndexToLabelStep::labels));
WENDLEMOOR_TAGGED(PostprocessingStep, "PostprocessingStep", "op", "identity",
                  "map_class_index_to_label");

// Root and sections.
WENDLEMOOR_RECORD(ProducerMetadata, "ProducerMetadata",
                  field("library", &ProducerMetadata::library),
                  field("library_version", &ProducerMetadata::library_version),
                  field("language", &ProducerMetadata::language),
                  field("platform", &ProducerMetadata::platform));
// base_score is optional and uses the default rule of field, whereas the threshold bounds ask for
// WriteNull.
WENDLEMOOR_RECORD(Aggregation, "Aggregation",
                  field("kind", &Aggregation::kind),
                  field("tree_weights", &Aggregation::tree_weights),
                  field("normalize_by_weight_sum", &Aggregation::normalize_by_weight_sum),
                  field("base_score", &Aggregation::base_score));
WENDLEMOOR_RECORD(ModelSection, "ModelSection",
                  field("algorithm", &ModelSection::algorithm),
                  field("task", &ModelSection::task),
                  field("tree_type", &ModelSection::tree_type),
                  field("representation", &ModelSection::representation),
                  field("num_features", &ModelSection::num_features),
                  field("num_outputs", &ModelSection::num_outputs),
                  field("supports_missing", &ModelSection::supports_missing),
                  field("supports_categorical", &ModelSection::supports_categorical),
                  field("is_ensemble", &ModelSection::is_ensemble),
                  field("trees", &ModelSection::trees),
                  field("aggregation", &ModelSection::aggregation));
WENDLEMOOR_RECORD(InputFeature, "InputFeature",
                  field("index", &InputFeature::index),
                  field("name", &InputFeature::name),
                  field("dtype", &InputFeature::dtype),
                  field("logical_type", &InputFeature::logical_type),
                  field("nullable", &InputFeature::nullable));
WENDLEMOOR_RECORD(InputSchema, "InputSchema",
                  field("feature_count", &InputSchema::feature_count),
                  field("features", &InputSchema::features),
                  field("ordering", &InputSchema::ordering),
                  field("input_tensor_layout", &InputSchema::input_tensor_layout),
                  field("accepts_feature_names", &InputSchema::accepts_feature_names));
WENDLEMOOR_RECORD(OutputField, "OutputField",
                  field("name", &OutputField::name),
                  field("kind", &OutputField::kind),
                  field("shape", &OutputField::shape),
                  field("dtype", &OutputField::dtype));
WENDLEMOOR_RECORD(OutputSchema, "OutputSchema",
                  field("raw_outputs", &OutputSchema::raw_outputs),
                  field("final_outputs", &OutputSchema::final_outputs),
                  field("class_order", &OutputSchema::class_order));
WENDLEMOOR_RECORD(BoolEncoding, "BoolEncoding",
                  field("false_values", &BoolEncoding::false_values),
                  field("true_values", &BoolEncoding::true_values));
WENDLEMOOR_RECORD(TieBreaking, "TieBreaking",
                  field("classification", &TieBreaking::classification),
                  field("argmax", &TieBreaking::argmax));
WENDLEMOOR_RECORD(Determinism, "Determinism",
                  field("guaranteed", &Determinism::guaranteed),
                  field("notes", &Determinism::notes));
WENDLEMOOR_RECORD(InferenceOptions, "InferenceOptions",
                  field("numeric_precision", &InferenceOptions::numeric_precision),
                  field("threshold_comparison", &InferenceOptions::threshold_comparison),
                  field("nan_policy", &InferenceOptions::nan_policy),
                  field("bool_encoding", &InferenceOptions::bool_encoding),
                  field("tie_breaking", &InferenceOptions::tie_breaking),
                  field("determinism", &InferenceOptions::determinism));
WENDLEMOOR_RECORD(NumericBinning, "NumericBinning",
                  field("kind", &NumericBinning::kind),
                  field("features", &NumericBinning::features));
WENDLEMOOR_RECORD(PreprocessingSection, "PreprocessingSection",
                  field("included_in_model", &PreprocessingSection::included_in_model),
                  field("numeric_binning", &PreprocessingSection::numeric_binning),
                  field("notes", &PreprocessingSection::notes));
WENDLEMOOR_RECORD(PostprocessingSection, "PostprocessingSection",
                  field("raw_output_kind", &PostprocessingSection::raw_output_kind),
                  field("steps", &PostprocessingSection::steps));
// Describes a struct from ir/training_metadata.hpp, so the two headers must change together. For
// seed the WhenNone rule is spelled out because the argument after it, UnsignedText::U64, can only
// be reached by position.
WENDLEMOOR_RECORD(TrainingMetadata, "TrainingMetadata",
                  field("algorithm", &TrainingMetadata::algorithm),
                  field("task", &TrainingMetadata::task),
                  field("tree_type", &TrainingMetadata::tree_type),
                  field("criterion", &TrainingMetadata::criterion),
                  field("canaries", &TrainingMetadata::canaries),
                  field("compute_oob", &TrainingMetadata::compute_oob),
                  field("max_depth", &TrainingMetadata::max_depth),
                  field("min_samples_split", &TrainingMetadata::min_samples_split),
                  field("min_samples_leaf", &TrainingMetadata::min_samples_leaf),
                  field("n_trees", &TrainingMetadata::n_trees),
                  field("max_features", &TrainingMetadata::max_features),
                  field("seed", &TrainingMetadata::seed, WhenNone::Omit, UnsignedText::U64),
                  field("oob_score", &TrainingMetadata::oob_score),
                  field("class_labels", &TrainingMetadata::class_labels),
                  field("learning_rate", &TrainingMetadata::learning_rate),
                  field("bootstrap", &TrainingMetadata::bootstrap),
                  field("top_gradient_fraction", &TrainingMetadata::top_gradient_fraction),
                  field("other_gradient_fraction", &TrainingMetadata::other_gradient_fraction));
WENDLEMOOR_RECORD(Compatibility, "Compatibility",
                  field("minimum_runtime_version", &Compatibility::minimum_runtime_version),
                  field("required_capabilities", &Compatibility::required_capabilities));
WENDLEMOOR_RECORD(IntegritySection, "IntegritySection",
                  field("serialization", &IntegritySection::serialization),
                  field("canonical_json", &IntegritySection::canonical_json),
                  field("compatibility", &IntegritySection::compatibility));
// The root description: its entries set the order of the top-level sections, and walking it
// reaches the other records through their own descriptions. The helper macros are undefined right
// after it, so a new description has to go above that point.
WENDLEMOOR_RECORD(ModelPackageIr, "ModelPackageIr",
                  field("ir_version", &ModelPackageIr::ir_version),
                  field("format_name", &ModelPackageIr::format_name),
                  field("producer", &ModelPackageIr::producer),
                  field("model", &ModelPackageIr::model),
                  field("input_schema", &ModelPackageIr::input_schema),
                  field("output_schema", &ModelPackageIr::output_schema),
                  field("inference_options", &ModelPackageIr::inference_options),
                  field("preprocessing", &ModelPackageIr::preprocessing),
                  field("postprocessing", &ModelPackageIr::postprocessing),
                  field("training_metadata", &ModelPackageIr::training_metadata),
                  field("integrity", &ModelPackageIr::integrity));

#undef WENDLEMOOR_RECORD
#undef WENDLEMOOR_TAGGED

}  // namespace wendlemoor
