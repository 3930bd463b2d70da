// The model IR as CBOR: the writer's exact bytes, round trips of every trained kind with
// floats kept bit for bit, and the reading rules of plain sections and of tagged records read
// from the stream (buffered, tag resolved, then read from the buffer) with their exact texts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "artifact/ir_cbor.hpp"
#include "../artifact/cbor_bytes.hpp"
#include "ir/build.hpp"
#include "trained_models.hpp"

using namespace wendlemoor;
using namespace wendlemoor::cbor_test;

namespace {

// Runs the value through its own CborValue<T> writer into a fresh buffer, so the first byte of the
// result is the value's header. The tests lean on that: they read map lengths from byte 0 and join
// encoded pieces with + to build larger documents.
template <class T>
Bytes encode(const T& value) {
    Bytes out;
    CborWriter w(out);
    CborValue<T>::write(w, value);
    return out;
}

// "<read>" when the bytes read as a T up to their last byte, else the error's form.
template <class T>
std::string read_result(const Bytes& bytes) {
    // The error is tested first because the position is compared only after a successful read. A
    // read that succeeds but stops early gives "<read, N left>", which matches no expected
    // "<read>", so a reader that leaves part of its value behind fails the case.
    CborReader reader(bytes);
    auto read = CborValue<T>::read(reader);
    if (!read) return read.error().message();
    if (reader.position() != bytes.size()) return "<read, " + std::to_string(bytes.size() - reader.position()) + " left>";
    return "<read>";
}

// For inputs that have to read. A failure is reported with the bytes in hex but does not stop the
// test: the caller gets a default T and goes on, so T must be default constructible and later
// checks may fail as well.
template <class T>
T read_ok(const Bytes& bytes) {
    CborReader reader(bytes);
    auto read = CborValue<T>::read(reader);
    EXPECT_TRUE(read) << hex(bytes) << ": " << (read ? "" : read.error().message());
    return read ? std::move(*read) : T{};
}

// Writes just the header of a definite map: m(2) is A2 and m(0) is A0. The caller must append
// exactly that many key and value pairs, since a wrong count makes the reader run on into the
// bytes that follow or stop before the end.
Bytes m(std::uint64_t entries) {
    Bytes out;
    CborWriter(out).write_map_header(entries);
    return out;
}

// One map entry with a text key. The value is taken as finished bytes and is not checked, which
// lets the cases put breaks, tags or the wrong type in its place.
Bytes kv(std::string_view key, const Bytes& value) { return t(key) + value; }

// The record's map as the writer gives it, with `field`'s value replaced (or its entry left
// out when `replacement` is none).
template <DescribedRecord R>
Bytes record_with(const R& record, std::string_view field, std::optional<Bytes> replacement) {
    // Entries are gathered apart from the header because their number is known only once every
    // field has been visited.
    Bytes entries;
    std::uint64_t count = 0;
    // Visits the fields through the record's own description, so keys and order come from the same
    // table that the field's omission rule does, and a field added there turns up here without an
    // edit.
    for_each_field<R>([&](const auto& d) {
        using V = typename std::remove_cvref_t<decltype(d)>::value_type;
        // The replacement goes in as raw bytes, before the omission test below, so a field whose
        // optional is empty in `record` still gets an entry. With no replacement the field is
        // neither written nor counted, which keeps the header in step with the entries.
        if (d.key == field) {
            if (replacement) {
                entries = entries + t(d.key) + *replacement;
                ++count;
            }
            return;
        }
        // `has_value` exists only on optionals, hence the compile-time test. An empty optional
        // marked Omit gets no entry; one with another rule falls through and is encoded as a null.
        if constexpr (is_cbor_optional<V>) {
            if (!(record.*d.member).has_value() && d.when_none == WhenNone::Omit) return;
        }
        entries = entries + t(d.key) + encode<V>(record.*d.member);
        ++count;
    });
    return m(count) + entries;
}

// By hand, the bytes of node 0 at depth 0 with regression value 1.5 and 10 samples. `kind` can be
// swapped to try other forms of the node's tag; the other four entries stay valid, so an error
// comes from the tag alone.
Bytes leaf_node(const Bytes& kind = t("leaf")) {
    return m(5) + kv("kind", kind) + kv("node_id", u(0)) + kv("depth", u(0)) +
           kv("leaf", m(2) + kv("prediction_kind", t("regression_value")) + kv("value", f(1.5))) +
           kv("stats", m(1) + kv("sample_count", u(10)));
}

// A node tree of one leaf, its entries in the writer's order unless given.
Bytes tree(const Bytes& tree_id = u(0), const Bytes& representation = t("node_tree"), const Bytes& node = leaf_node()) {
    // Five entries, the tag first. 81 is the header of an array of one element, so `node` must be
    // exactly one encoded value. Each argument replaces one value while the rest stays readable.
    return m(5) + kv("representation", representation) + kv("tree_id", tree_id) + kv("weight", f(1.0)) +
           kv("root_node_id", u(0)) + kv("nodes", h("81") + node);
}

// Each 81 opens an array of one element and the closing 80 is an empty array, so the value has
// depth + 1 levels: nested_arrays(2) is 81 81 80. It is well-formed CBOR, so a refusal of it comes
// from the nesting alone.
Bytes nested_arrays(std::size_t depth) {
    Bytes out(depth, 0x81);
    out.push_back(0x80);
    return out;
}

// Pins the output itself rather than a round trip, since a writer and reader that changed together
// would still agree with each other.
TEST(IrCborWriter, WritesTheDocumentedBytes) {
    // A2 is a map of two; 63 and 6B are texts of 3 and 11 bytes, the keys "bin" and "upper_bound";
    // 03 is the bin, and F9 38 00 is 0.5 as a half float, the shortest form that holds it exactly.
    EXPECT_EQ(hex(encode(NumericBinBoundary{3, 0.5})),
              "A2 63 62 69 6E 03 6B 75 70 70 65 72 5F 62 6F 75 6E 64 F9 38 00");
    // Ties the hand-built leaf_node() to the real writer. The reading cases below are made from
    // that helper, so they start from the writer's form only as long as these two agree.
    const NodeTreeNode leaf = LeafNode{0, 0, RegressionValueLeaf{1.5}, NodeStats{10, {}, {}, {}, {}}};
    const Bytes leaf_bytes = encode(leaf);
    EXPECT_EQ(leaf_bytes.size(), 96u);
    EXPECT_EQ(hex(leaf_bytes), hex(leaf_node()));
    EXPECT_EQ(hex(encode(PostprocessingStep{IdentityStep{}})), "A1 62 6F 70 68 69 64 65 6E 74 69 74 79");
    // The step's name is 24 bytes long, one more than fits in a text's first byte. Its length
    // therefore takes a byte of its own, 78 18, before the 6D of its first letter.
    const Bytes map_step = encode(PostprocessingStep{MapClassIndexToLabelStep{{0.0, 1.0}}});
    EXPECT_EQ(hex(Bytes(map_step.begin(), map_step.begin() + 7)), "A2 62 6F 70 78 18 6D");

    // Map lengths follow the optional fields that hold a value.
    EXPECT_EQ(encode(Aggregation{"sum", {}, false, std::nullopt})[0], 0xA3);
    // The base score is the optional one here: without it the map has three entries, with it four.
    // The last 14 bytes are its entry: one header byte, the 10 letters of the key and 3 bytes for
    // 0.25 as a half float.
    const Bytes with_base = encode(Aggregation{"sum", {}, false, 0.25});
    EXPECT_EQ(with_base[0], 0xA4);
    EXPECT_EQ(hex(Bytes(with_base.end() - 14, with_base.end())), hex(t("base_score") + f(0.25)));
    EXPECT_EQ(encode(NodeStats{1, {}, {}, {}, {}})[0], 0xA1);
    // With each optional filled the map grows from one entry to five, and the comparison also
    // fixes their order.
    EXPECT_EQ(hex(encode(NodeStats{1, 0.5, 0.25, std::vector<std::uint64_t>{1}, 2.0})),
              hex(m(5) + kv("sample_count", u(1)) + kv("impurity", f(0.5)) + kv("gain", f(0.25)) +
                  kv("class_counts", h("81 01")) + kv("variance", f(2.0))));
    TrainingMetadata metadata;
    // Six entries are written even from a default record, with empty texts where nothing was set.
    // Setting the seed adds the seventh.
    EXPECT_EQ(encode(metadata)[0], 0xA6);
    metadata.seed = 7;
    EXPECT_EQ(encode(metadata)[0], 0xA7);

    // A numeric split without its upper bound keeps the entry, as null.
    const BinarySplit split = NumericThresholdSplit{1, "f1", "<=", 3, std::nullopt, "bin"};
    // Six values plus the entry for the variant's tag give A7, so the empty bound is counted. This
    // differs from the base score above, whose entry disappears when empty; F6 is the null that
    // stands in its place.
    const Bytes split_bytes = encode(split);
    EXPECT_EQ(split_bytes[0], 0xA7);
    EXPECT_NE(hex(split_bytes).find(hex(t("threshold_upper_bound") + h("F6"))), std::string::npos);
    // Two values more than the split above, so A9: the empty bound is counted in this form too.
    const ObliviousSplit oblivious = ObliviousNumericThresholdSplit{1, "f1", "<=", 3, std::nullopt, "bin", 0, 1};
    EXPECT_EQ(encode(oblivious)[0], 0xA9);

    // Shortest integer and float forms; non-finite floats stay floats.
    EXPECT_EQ(hex(u(23) + u(24) + u(255) + u(256) + u(65536) + u(4294967296ULL)),
              "17 18 18 18 FF 19 01 00 1A 00 01 00 00 1B 00 00 00 01 00 00 00 00");
    const double inf = std::numeric_limits<double>::infinity();
    // 65504 is the largest finite half float, so 65520 moves up to single width. 100000 is exact
    // as a single, while 0.1 is exact in neither short form and keeps all eight bytes. The sign of
    // -0.0 survives as F9 80 00.
    EXPECT_EQ(hex(f(0.0) + f(-0.0) + f(1.0) + f(65504.0) + f(65520.0) + f(100000.0) + f(0.1)),
              "F9 00 00 F9 80 00 F9 3C 00 F9 7B FF FA 47 7F F0 00 FA 47 C3 50 00 FB 3F B9 99 99 99 99 99 9A");
    EXPECT_EQ(hex(f(inf) + f(-inf) + f(std::bit_cast<double>(0x7FF8000000000000ULL))), "F9 7C 00 F9 FC 00 F9 7E 00");
    // Empty texts and lists are values, not absent ones: each keeps its entry, as 60 or 80, and
    // the map still counts four.
    EXPECT_EQ(hex(encode(OutputField{"", "", {}, ""})),
              hex(m(4) + kv("name", h("60")) + kv("kind", h("60")) + kv("shape", h("80")) + kv("dtype", h("60"))));
}

// Training every kind takes the IR through real models of each sort instead of hand-made records.
TEST(IrCbor, EveryTrainedKindRoundTripsBitForBit) {
    for (const artifact_test::Kind& kind : artifact_test::every_kind()) {
        const TrainedModel model = artifact_test::train(kind);
        const ModelPackageIr ir = build_model_package_ir(model);
        Bytes bytes;
        CborWriter w(bytes);
        write_model_package_ir_cbor(ir, w);
        CborReader reader(bytes);
        auto back = read_model_package_ir_cbor(reader);
        ASSERT_TRUE(back) << kind.name << ": " << back.error().message();
        // A reader that stopped early could still return an equal record, so the end position is
        // checked on its own.
        EXPECT_EQ(reader.position(), bytes.size()) << kind.name;
        EXPECT_TRUE(*back == ir) << kind.name;
        // Writing the result again compares floats by their bits. Equality alone would pass a 0.0
        // that came back for a -0.0.
        EXPECT_EQ(encode(*back), bytes) << kind.name;
    }
}

TEST(IrCbor, NonFiniteValuesAndNegativeZeroSurvive) {
    // The payload 0x123 lies in the lowest bits of the double, which a half or single float has no
    // room for. This NaN must therefore be written at full width, unlike the plain NaN that the
    // writer test expects as F9 7E 00.
    const double nan_payload = std::bit_cast<double>(0x7FF8000000000123ULL);
    const double inf = std::numeric_limits<double>::infinity();
    // Puts an infinity in a required field, the NaN in a leaf, and -0.0 and -infinity in optional
    // statistics, so the special values pass through both plain and optional floats.
    TreeDefinition tree_value =
        NodeTreeDefinition{4, inf, 0, {LeafNode{0, 0, RegressionValueLeaf{nan_payload}, NodeStats{1, -0.0, {}, {}, -inf}}}};
    const TreeDefinition back = read_ok<TreeDefinition>(encode(tree_value));
    const auto& node_tree = std::get<NodeTreeDefinition>(back);
    EXPECT_EQ(node_tree.weight, inf);
    const auto& leaf = std::get<LeafNode>(node_tree.nodes[0]);
    // A NaN is unequal to itself, so only its bits can show that it came back unchanged. The sign
    // of the zero below needs its own test for a like reason: -0.0 == 0.0 holds.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<RegressionValueLeaf>(leaf.leaf).value), 0x7FF8000000000123ULL);
    EXPECT_TRUE(std::signbit(*leaf.stats.impurity));
    EXPECT_EQ(*leaf.stats.variance, -inf);
    // The boundaries hold a NaN, so comparing the two records would fail even when nothing was
    // lost. Their encodings are compared instead.
    FeatureBinning binning = NumericFeatureBinning{2, {{0, -inf}, {1, nan_payload}}};
    EXPECT_EQ(encode(read_ok<FeatureBinning>(encode(binning))), encode(binning));
}

// Tagged records read from the stream, with every form and refusal of their buffering.
TEST(IrCbor, TaggedRecordsFromTheStream) {
    const Bytes huge_negative = h("3B 80 00 00 00 00 00 00 00");  // -2^63 - 1
    const Bytes u65 = h("C2 49 01 00 00 00 00 00 00 00 00");     // 2^64
    // Kept by name because two cases cut it up: one swaps its first byte, the map header, for BF
    // and closes with FF to get the indefinite form, the other drops its last three bytes.
    const Bytes written = tree();
    // The enum's own tag must be a text or bytes, wherever its entry stands, while the tag of a
    // node inside may also be an index: 0 selects the leaf, and 3 is out of range for three
    // variants. In array form the lengths leave out the tag, so 83 with a tag and two more
    // elements is reported as length 2.
    const struct {
        const char* what;
        // Mostly the tree with one value replaced, so that the reader gets as far as the spot
        // under test. In "tag twice" the second value is FC, which is no valid item: the expected
        // answer is the duplicate, so the key is refused before its value is looked at.
        Bytes bytes;
        // The whole text is compared, so changing the wording of an error, or which of two errors
        // is found first, fails the case.
        std::string result;
    } cases[] = {
        {"writer's form", tree(), "<read>"},
        {"tag last", m(5) + kv("tree_id", u(0)) + kv("weight", f(1.0)) + kv("root_node_id", u(0)) +
                         kv("nodes", h("81") + leaf_node()) + kv("representation", t("node_tree")),
         "<read>"},
        {"indefinite map", h("BF") + Bytes(written.begin() + 1, written.end()) + h("FF"), "<read>"},
        {"tag key as bytes", m(5) + b("representation") + t("node_tree") + kv("tree_id", u(0)) + kv("weight", f(1.0)) +
                                 kv("root_node_id", u(0)) + kv("nodes", h("80")),
         "<read>"},
        {"tag value as bytes", tree(u(0), b("node_tree")), "<read>"},
        {"tag value behind a tag", tree(u(0), h("D9 D9 F7") + t("node_tree")), "<read>"},
        {"array form", h("85") + t("node_tree") + u(0) + f(1.0) + u(0) + h("81") + leaf_node(), "<read>"},
        {"indefinite array form", h("9F") + t("node_tree") + u(0) + f(1.0) + u(0) + h("80 FF"), "<read>"},
        {"array too short", h("83") + t("node_tree") + u(0) + f(1.0),
         semantic("invalid length 2, expected struct variant TreeDefinition::NodeTree with 4 elements")},
        {"array too long", h("86") + t("node_tree") + u(0) + f(1.0) + u(0) + h("80") + u(9),
         semantic("invalid length 5, expected 4 elements in sequence")},
        {"empty array", h("80"), semantic("missing field `representation`")},
        {"empty indefinite array", h("9F FF"), semantic("missing field `representation`")},
        {"no tag", m(1) + kv("tree_id", u(0)), semantic("missing field `representation`")},
        {"tag twice", m(2) + kv("representation", t("node_tree")) + kv("representation", h("FC")),
         semantic("duplicate field `representation`")},
        {"unknown tag", tree(u(0), t("NodeTree")),
         semantic("unknown variant `NodeTree`, expected `node_tree` or `oblivious_levels`")},
        {"unknown tag bytes", tree(u(0), h("42 FF 61")),
         semantic("unknown variant `\xEF\xBF\xBD" "a`, expected `node_tree` or `oblivious_levels`")},
        {"tag as number", tree(u(0), u(0)), semantic("invalid type: integer `0`, expected str or bytes")},
        {"tag as null", tree(u(0), h("F6")), semantic("invalid type: null, expected str or bytes")},
        {"tag text not UTF-8", tree(u(0), h("62 C3 28")), "Syntax(16)"},
        {"integer", u(5), semantic("invalid type: integer `5`, expected internally tagged enum TreeDefinition")},
        {"null", h("F6"), semantic("invalid type: Option value, expected internally tagged enum TreeDefinition")},
        {"bare text", t("node_tree"),
         semantic("invalid type: string \"node_tree\", expected internally tagged enum TreeDefinition")},
        {"byte string", b("x"), semantic("invalid type: byte array, expected internally tagged enum TreeDefinition")},
        {"behind a tag", h("D9 D9 F7") + tree(), semantic("invalid type: enum, expected internally tagged enum TreeDefinition")},
        {"tag inside an entry", tree(h("D9 D9 F7 00")),
         semantic("untagged and internally tagged enums do not support enum input")},
        {"tag inside a nested value", tree(u(0), t("node_tree"), leaf_node(h("81 C1 00"))),
         semantic("untagged and internally tagged enums do not support enum input")},
        {"bignum that fits", tree(h("C2 43 00 00 05")), "<read>"},
        {"bignum beyond 64 bits", tree(u65),
         semantic("invalid type: integer `18446744073709551616` as u128, expected any value")},
        {"negative bignum beyond 64 bits", tree(h("C3 48 80 00 00 00 00 00 00 00")),
         semantic("invalid type: integer `-9223372036854775809` as i128, expected any value")},
        {"negative bignum that fits", tree(h("C3 41 00")), semantic("invalid value: integer `-1`, expected usize")},
        {"bignum too long", tree(h("C2 51 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")),
         semantic("bigint too large")},
        {"negative integer beyond 64 bits", tree(huge_negative),
         semantic("invalid type: integer `-9223372036854775809` as i128, expected any value")},
        {"key beyond 64 bits", m(1) + huge_negative + u(0),
         semantic("invalid type: integer `-9223372036854775809` as i128, expected a type tag `representation` or any "
                  "other value")},
        {"bignum key", m(1) + u65 + u(0),
         semantic("invalid type: integer `18446744073709551616` as u128, expected a type tag `representation` or any "
                  "other value")},
        {"break in a definite map", m(2) + kv("representation", t("node_tree")) + h("FF"),
         semantic("invalid type: break, expected non-break")},
        {"unknown simple value", tree(h("F0")), semantic("invalid type: simple, expected known simple value")},
        {"negative id", tree(h("20")), semantic("invalid value: integer `-1`, expected usize")},
        {"float id", tree(f(2.0)), semantic("invalid type: floating point `2.0`, expected usize")},
        {"large float id", tree(f(1e16)), semantic("invalid type: floating point `10000000000000000.0`, expected usize")},
        {"null id", tree(h("F6")), semantic("invalid type: Option value, expected usize")},
        {"bytes as id", tree(b("x")), semantic("invalid type: byte array, expected usize")},
        {"node tag as index", tree(u(0), t("node_tree"), leaf_node(u(0))), "<read>"},
        {"node tag index out of range", tree(u(0), t("node_tree"), leaf_node(u(3))),
         semantic("invalid value: integer `3`, expected variant index 0 <= i < 3")},
        {"node tag name", tree(u(0), t("node_tree"), leaf_node(t("Leaf"))),
         semantic("unknown variant `Leaf`, expected one of `leaf`, `binary_branch`, `multiway_branch`")},
        {"node tag negative", tree(u(0), t("node_tree"), leaf_node(h("20"))),
         semantic("invalid type: integer `-1`, expected variant identifier")},
        {"node tag null", tree(u(0), t("node_tree"), leaf_node(h("F6"))),
         semantic("invalid type: Option value, expected variant identifier")},
        {"node tag bytes", tree(u(0), t("node_tree"), leaf_node(b("leaf"))), "<read>"},
        {"nodes as bytes", m(5) + kv("representation", t("node_tree")) + kv("tree_id", u(0)) + kv("weight", f(1.0)) +
                               kv("root_node_id", u(0)) + kv("nodes", b("")),
         semantic("invalid type: byte array, expected a sequence")},
        {"null weight", m(5) + kv("representation", t("node_tree")) + kv("tree_id", u(0)) + kv("weight", h("F6")) +
                            kv("root_node_id", u(0)) + kv("nodes", h("80")),
         semantic("invalid type: Option value, expected f64")},
        {"integer keys select fields", m(5) + kv("representation", t("node_tree")) + u(0) + u(0) + u(1) + f(1.0) + u(2) +
                                           u(0) + u(3) + h("80"),
         "<read>"},
        {"negative key", m(2) + kv("representation", t("node_tree")) + h("20") + u(0),
         semantic("invalid type: integer `-1`, expected field identifier")},
        {"nesting beyond the budget in an entry", tree(nested_arrays(300)), "RecursionLimitExceeded"},
        {"cut short", Bytes(written.begin(), written.end() - 3), END_OF_INPUT},
    };
    // A failed case is reported under its `what` and the loop goes on, so one run lists all the
    // cases that differ.
    for (const auto& c : cases) EXPECT_EQ(read_result<TreeDefinition>(c.bytes), c.result) << c.what;

    // What the read gives, not only that it reads.
    const auto reversed = read_ok<TreeDefinition>(m(5) + kv("nodes", h("80")) + kv("root_node_id", u(2)) +
                                                  kv("weight", f(0.5)) + kv("tree_id", h("C2 43 00 00 05")) +
                                                  kv("representation", b("node_tree")));
    // Tag last, given as a byte string, and the id as a bignum with leading zeros, 00 00 05, that
    // must come out as 5. The fields arrive in reverse, so a reader that went by position would
    // mix up the id, the weight and the root.
    EXPECT_TRUE((reversed == TreeDefinition{NodeTreeDefinition{5, 0.5, 2, {}}}));
    const auto indexed = read_ok<TreeDefinition>(tree(u(0), t("node_tree"), leaf_node(u(0))));
    // "<read>" alone would not show which variant the index 0 picked.
    EXPECT_TRUE(std::holds_alternative<LeafNode>(std::get<NodeTreeDefinition>(indexed).nodes[0]));
}

// The same rules on enums with other shapes: a step that has no fields, and binnings with a list
// of records inside.
TEST(IrCbor, StepsAndBinningsFromTheStream) {
    // The identity step has no fields. As a map it ignores an entry it does not know, but as an
    // array any element after the tag is an error. F7, undefined, is refused with the same words
    // as a null.
    const struct {
        const char* what;
        Bytes bytes;
        std::string result;
    } steps[] = {
        {"identity with another entry", m(2) + kv("op", t("identity")) + kv("labels", h("81") + f(1.0)), "<read>"},
        {"identity in array form", h("81") + t("identity"), "<read>"},
        {"identity with an element", h("82") + t("identity") + u(5),
         semantic("invalid length 1, expected 0 elements in sequence")},
        {"labels", m(2) + kv("op", t("map_class_index_to_label")) + kv("labels", h("82") + f(0.0) + f(1.0)), "<read>"},
        {"labels as integers", m(2) + kv("op", t("map_class_index_to_label")) + kv("labels", h("81 07")), "<read>"},
        {"no op", m(0), semantic("missing field `op`")},
        {"unknown op", m(1) + kv("op", t("Identity")),
         semantic("unknown variant `Identity`, expected `identity` or `map_class_index_to_label`")},
        {"null", h("F7"), semantic("invalid type: Option value, expected internally tagged enum PostprocessingStep")},
        {"bytes", h("40"), semantic("invalid type: byte array, expected internally tagged enum PostprocessingStep")},
    };
    for (const auto& c : steps) EXPECT_EQ(read_result<PostprocessingStep>(c.bytes), c.result) << c.what;
    // An integer label is taken as a float: 07 comes back as 7.0.
    EXPECT_TRUE((read_ok<PostprocessingStep>(m(2) + kv("op", t("map_class_index_to_label")) + kv("labels", h("81 07"))) ==
                 PostprocessingStep{MapClassIndexToLabelStep{{7.0}}}));

    // A bin must fit 16 bits, so 65536 is the first value refused. An integer upper bound is
    // accepted as a float, but a null is not, because the bound of a boundary is not optional.
    const struct {
        const char* what;
        Bytes bytes;
        std::string result;
    } binnings[] = {
        {"numeric", m(3) + kv("kind", t("numeric")) + kv("feature_index", u(0)) +
                        kv("boundaries", h("81") + m(2) + kv("bin", u(0)) + kv("upper_bound", u(7))),
         "<read>"},
        {"bin out of range", m(3) + kv("kind", t("numeric")) + kv("feature_index", u(0)) +
                                 kv("boundaries", h("81") + m(2) + kv("bin", u(65536)) + kv("upper_bound", f(1.0))),
         semantic("invalid value: integer `65536`, expected u16")},
        {"null upper bound", m(3) + kv("kind", t("numeric")) + kv("feature_index", u(0)) +
                                 kv("boundaries", h("81") + m(2) + kv("bin", u(0)) + kv("upper_bound", h("F6"))),
         semantic("invalid type: Option value, expected f64")},
        {"binary", m(2) + kv("feature_index", u(1)) + kv("kind", t("binary")), "<read>"},
        {"no kind", m(1) + kv("feature_index", u(1)), semantic("missing field `kind`")},
        {"kind twice", m(2) + kv("kind", t("binary")) + kv("kind", t("binary")), semantic("duplicate field `kind`")},
        {"null", h("F6"), semantic("invalid type: Option value, expected internally tagged enum FeatureBinning")},
    };
    for (const auto& c : binnings) EXPECT_EQ(read_result<FeatureBinning>(c.bytes), c.result) << c.what;
}

// The plain sections read straight from the stream by the keyed rules.
TEST(IrCbor, PlainSectionsByTheKeyedRules) {
    // One kind is enough here, since the cases change single entries of its record and test the
    // reading rules, not the model.
    const artifact_test::Kind kind = artifact_test::every_kind()[0];
    const ModelPackageIr ir = build_model_package_ir(artifact_test::train(kind));
    const TrainingMetadata& tm = ir.training_metadata;
    // The optional fields stay empty and so are not written. The required texts left empty still
    // are, so this reads even though only the algorithm is set.
    TrainingMetadata required_only;
    required_only.algorithm = "dt";
    const Bytes canaries_bool = record_with(tm, "compute_oob", u(1));
    // hex() spends three characters on each byte, so a third of the text position is the byte
    // position of the key. The key takes 12 bytes, one of header and 11 letters, and the sum lands
    // on the 01 that is no bool, which is the offset the error must name.
    const std::size_t bool_offset = hex(canaries_bool).find(hex(t("compute_oob") + u(1))) / 3 + 12;
    // One byte past the longest key that is read; the 4096-byte key below is still accepted.
    const std::string long_key(4097, 'k');
    const std::string key_4096(4096, 'k');
    // These rules are stricter than those of the buffered records: a section must be a map, an
    // integer is no float and 1 is no bool. They are looser on tags, which are skipped before a
    // section. A tag before a null is not: the optional no longer sees the null and an integer is
    // expected. Values of unknown keys are thrown away but still read, so a stray break or deep
    // nesting in them is an error.
    const struct {
        const char* what;
        Bytes bytes;
        std::string result;
    } metadata[] = {
        {"as written", encode(tm), "<read>"},
        {"required fields only", encode(required_only), "<read>"},
        {"empty", m(0), semantic("missing field `algorithm`")},
        {"array", h("80"), semantic("invalid type: sequence, expected map")},
        {"null", h("F6"), semantic("invalid type: null, expected map")},
        {"behind a tag", h("D9 D9 F7") + encode(tm), "<read>"},
        {"without task and compute_oob", m(4) + kv("algorithm", t("dt")) + kv("tree_type", t("cart")) +
                                             kv("criterion", t("gini")) + kv("canaries", u(0)),
         semantic("missing field `task`")},
        {"max_depth null", record_with(tm, "max_depth", h("F6")),
         "<read>"},
        {"compute_oob as 1", canaries_bool,
         "Semantic(Some(" + std::to_string(bool_offset) + "), \"expected bool\")"},
        {"learning_rate as integer", record_with(tm, "learning_rate", u(1)),
         semantic("invalid type: integer `1`, expected float")},
        {"learning_rate as half float", record_with(tm, "learning_rate", h("F9 38 00")), "<read>"},
        {"canaries negative", record_with(tm, "canaries", h("20")), semantic("unexpected negative integer")},
        {"canaries float", record_with(tm, "canaries", f(2.5)),
         semantic("invalid type: floating point `2.5`, expected integer")},
        {"canaries bignum", record_with(tm, "canaries", h("C2 43 00 00 05")), "<read>"},
        {"canaries bignum of nine bytes", record_with(tm, "canaries", h("C2 49 01 01 01 01 01 01 01 01 01")),
         semantic("integer too large")},
        {"canaries bignum of seventeen bytes",
         record_with(tm, "canaries", h("C2 51 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01")),
         semantic("bigint too large")},
        {"canaries negative bignum", record_with(tm, "canaries", h("C3 41 05")), semantic("unexpected negative integer")},
        {"canaries tag over a text", record_with(tm, "canaries", h("C2 61 61")),
         semantic("invalid type: string, expected bytes")},
        {"max_depth tag before null", record_with(tm, "max_depth", h("C6 F6")),
         semantic("invalid type: null, expected integer")},
        {"class_labels as bytes", record_with(tm, "class_labels", h("42 00 01")), "<read>"},
        {"integer key", m(1) + u(0) + t("dt"), semantic("invalid type: integer `0`, expected str or bytes")},
        {"key too long", m(1) + t(long_key) + u(0), semantic("invalid type: string, expected str or bytes")},
        {"n_trees left out", record_with(tm, "n_trees", std::nullopt), "<read>"},
        {"indefinite key", m(1) + h("7F 61 61 FF") + u(0), semantic("invalid type: string, expected str or bytes")},
        {"unknown key with nested values", m(1) + kv("x", m(1) + t("y") + h("82 80 A0")), semantic("missing field `algorithm`")},
        {"unknown key nested past the budget", m(1) + kv("x", nested_arrays(300)), "RecursionLimitExceeded"},
        {"unknown key holding a break", m(1) + kv("x", h("FF")), semantic("invalid type: break, expected non-break")},
    };
    for (const auto& c : metadata) EXPECT_EQ(read_result<TrainingMetadata>(c.bytes), c.result) << c.what;

    // Keys that are no field are skipped with their values; byte-string keys match; a 4096-byte
    // key is read (and skipped), entries in any order.
    Bytes extended = encode(tm);
    // A map of up to 23 entries keeps its count in the low bits of the first byte, so adding 2
    // makes room for the two entries appended next: A6 would become A8. With more than 23 entries
    // in all this would corrupt the header.
    extended[0] = static_cast<std::uint8_t>(extended[0] + 2);
    // One unknown key is a text whose value is a map holding nested arrays, the other a byte
    // string with the value true. Equality with `tm` then shows that skipping them consumed
    // exactly their bytes.
    extended = extended + t(key_4096) + m(1) + t("a") + h("81 80") + b("unknown") + h("F5");
    EXPECT_TRUE(read_ok<TrainingMetadata>(extended) == tm);
    // The six required fields under byte-string keys. The value 2 differs from the default count,
    // so it can only have come from a matched key.
    const Bytes by_bytes = m(6) + b("compute_oob") + h("F4") + b("canaries") + u(2) + b("criterion") + t("gini") +
                           b("tree_type") + t("cart") + b("task") + t("regression") + b("algorithm") + t("dt");
    EXPECT_EQ(read_ok<TrainingMetadata>(by_bytes).canaries, 2u);
    // A null first value fills the slot: the second key is a duplicate.
    const Bytes null_twice = m(2) + kv("max_depth", h("F6")) + kv("max_depth", h("F6"));
    EXPECT_EQ(read_result<TrainingMetadata>(null_twice), semantic("duplicate field `max_depth`"));
    // F7, undefined, reads as an empty optional just as a null does.
    EXPECT_FALSE(read_ok<TrainingMetadata>(record_with(tm, "max_depth", h("F7"))).max_depth.has_value());

    // Schemas, inference options, integrity and the model section.
    const struct {
        const char* what;
        // Each row reads a different type, so the read happens while the table is built and only
        // its text is kept for the loop.
        std::string result;
        std::string expected;
    } sections[] = {
        {"features as bytes", read_result<InputSchema>(record_with(ir.input_schema, "features", h("41 07"))),
         semantic("invalid type: integer `7`, expected struct InputFeature")},
        {"empty features bytes", read_result<InputSchema>(record_with(ir.input_schema, "features", h("40"))), "<read>"},
        {"schema as array", read_result<InputSchema>(h("85 00 80 60 60 F4")), semantic("invalid type: sequence, expected map")},
        {"features declaring 4e9", read_result<InputSchema>(record_with(ir.input_schema, "features", h("9A EE 6B 28 00 A0"))),
         semantic("missing field `index`")},
        {"class_order null", read_result<OutputSchema>(record_with(ir.output_schema, "class_order", h("F6"))), "<read>"},
        {"class_order tag and null", read_result<OutputSchema>(record_with(ir.output_schema, "class_order", h("C6 F6"))),
         semantic("invalid type: null, expected array")},
        {"class_order integer", read_result<OutputSchema>(record_with(ir.output_schema, "class_order", h("81 01"))),
         semantic("invalid type: integer `1`, expected float")},
        {"shape as bytes", read_result<OutputField>(record_with(ir.output_schema.raw_outputs[0], "shape", h("42 02 03"))),
         "<read>"},
        {"bool_encoding as array",
         read_result<InferenceOptions>(record_with(ir.inference_options, "bool_encoding", h("82 80 80"))),
         semantic("invalid type: sequence, expected map")},
        {"required_capabilities bytes",
         read_result<IntegritySection>(record_with(ir.integrity, "compatibility",
                                                   m(2) + kv("minimum_runtime_version", t("1")) +
                                                       kv("required_capabilities", h("41 61")))),
         semantic("invalid type: integer `97`, expected a string")},
        {"required_capabilities empty bytes",
         read_result<IntegritySection>(record_with(ir.integrity, "compatibility",
                                                   m(2) + kv("minimum_runtime_version", t("1")) +
                                                       kv("required_capabilities", h("40")))),
         "<read>"},
        {"trees as bytes", read_result<ModelSection>(record_with(ir.model, "trees", h("41 05"))),
         semantic("invalid type: integer `5`, expected internally tagged enum TreeDefinition")},
        {"trees as empty bytes", read_result<ModelSection>(record_with(ir.model, "trees", h("40"))), "<read>"},
        {"trees as an integer", read_result<ModelSection>(record_with(ir.model, "trees", u(3))),
         semantic("invalid type: integer `3`, expected array")},
        {"model section behind a tag", read_result<ModelSection>(h("D9 D9 F7") + encode(ir.model)), "<read>"},
        {"num_features negative", read_result<ModelSection>(record_with(ir.model, "num_features", h("20"))),
         semantic("unexpected negative integer")},
        {"steps as bytes", read_result<PostprocessingSection>(record_with(ir.postprocessing, "steps", h("41 00"))),
         semantic("invalid type: integer `0`, expected internally tagged enum PostprocessingStep")},
        {"features not a list",
         read_result<NumericBinning>(record_with(ir.preprocessing.numeric_binning, "features", u(3))),
         semantic("invalid type: integer `3`, expected array")},
        {"root missing integrity", read_result<ModelPackageIr>(record_with(ir, "integrity", std::nullopt)),
         semantic("missing field `integrity`")},
        {"root with producer twice",
         read_result<ModelPackageIr>(
             [&] {
                 // Raises the map's count by one and appends a second producer entry at the end.
                 // Without the higher count the reader would stop before the repeated key and the
                 // document would read as valid with bytes left over.
                 Bytes twice = encode(ir);
                 twice[0] = static_cast<std::uint8_t>(twice[0] + 1);
                 return twice + t("producer") + encode(ir.producer);
             }()),
         semantic("duplicate field `producer`")},
        {"root as array", read_result<ModelPackageIr>(h("8B")), semantic("invalid type: sequence, expected map")},
    };
    // The root given as an array is the single byte 8B with no elements after it; the expected
    // type error, not an end of input, shows that the header alone settles it.
    for (const auto& c : sections) EXPECT_EQ(c.result, c.expected) << c.what;
}

}  // namespace
