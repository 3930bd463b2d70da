/*
 * Checks how buffered values become records, and which text and position each failure reports.
 * Content is either JSON text buffered by JsonReader or nodes built with the short helpers below,
 * and it is read through JsonContentPath or the local CborLikePath, so the same reading code runs
 * with two error types. The `section` helper reads a whole document, and its errors carry a line
 * and column; the outcome helpers read a bare value, and their errors are text alone. These
 * helpers return an empty string on success, so a test compares one string per case.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "ir/buffered.hpp"
#include "ir/json_reader.hpp"
#include "reader_test_records.hpp"

using namespace wendlemoor;
namespace rt = wendlemoor::reader_test;
using K = BufferedContent::Kind;

namespace {

// A path shaped like the CBOR one: its own error type, null as None, plain float text.
struct CborLikePath {
    using Error = std::string;
    // The error is the bare message, so the tests compare `error()` directly here, where the JSON
    // path needs `error().text` or `error().message()`.
    static Error make_error(std::string message) { return message; }
    static std::string float_description(double value) { return plain_float_text(value); }
    static constexpr std::string_view unit_description = "unit value";
};

// One-letter builders keep the nested expectations short. `u` and `i` differ in kind even for
// equal numbers, which matters to the identifier tests: u(1) can name a field by position, i(-1)
// cannot.
BufferedContent u(std::uint64_t v) { return BufferedContent::make_unsigned(v); }
BufferedContent i(std::int64_t v) { return BufferedContent::make_signed(v); }
BufferedContent f(double v) { return BufferedContent::make_float(v); }
BufferedContent s(std::string_view v) { return BufferedContent::make_str(v); }
BufferedContent seq(std::vector<BufferedContent> v) { return BufferedContent::make_seq(std::move(v)); }
// Entries go into a list in the order given and repeated keys are kept, so a test can build the
// duplicates and the orderings that the record reader has to report.
BufferedContent map(std::vector<std::pair<BufferedContent, BufferedContent>> kv) {
    std::vector<BufferedEntry> entries;
    for (auto& [k, v] : kv) entries.push_back(BufferedEntry{std::move(k), std::move(v)});
    return BufferedContent::make_map(std::move(entries));
}

// Buffers a JSON value (a convenient way to build content for the JSON path).
BufferedContent json(const std::string& text) {
    // Each text gets a heap string of its own, kept until the program ends. Holding the strings
    // directly in the vector would move short ones when it grows, and leave earlier borrowed
    // values pointing at old storage.
    static std::vector<std::unique_ptr<std::string>> keep;  // Str values borrow the text
    keep.push_back(std::make_unique<std::string>(text));
    JsonReader reader(*keep.back());
    auto v = reader.buffer_value();
    // The text must be a readable JSON value: this check records a failure but does not return,
    // and the value is moved out next.
    EXPECT_TRUE(v) << text;
    return std::move(*v);
}

// Reads `text` as a T from the buffer, not from a document, so the message has no " at line" part.
// Empty means it was read.
template <class T>
std::string json_outcome(const std::string& text) {
    auto r = read_content_value<JsonContentPath, T>(json(text), UnsignedText::Usize);
    return r ? std::string() : r.error().message();
}

// Takes ready-made content, since kinds such as byte strings, None or sized integers cannot be
// written as JSON text.
template <class T>
std::string cbor_outcome(BufferedContent value) {
    auto r = read_content_value<CborLikePath, T>(std::move(value), UnsignedText::Usize);
    return r ? std::string() : r.error();
}

// The outcome of a whole ModelSection document.
std::string section(const std::string& trees, const std::string& steps = "") {
    // The arguments are pasted in unchecked, so a case may also pass broken JSON. The first tree
    // starts at column 12, behind the 11 characters of `{"trees": [`.
    const std::string doc = R"({"trees": [)" + trees + R"(], "steps": [)" + steps + R"(], "determinism": [true, ""]})";
    auto r = read_json_document<rt::ModelSection>(doc);
    return r ? std::string() : r.error().message();
}

// Columns count from 1, so a prefix of n characters puts the next character at column n + 1.
std::string at(std::size_t column) { return " at line 1 column " + std::to_string(column); }

}  // namespace

// The kind chosen while buffering decides which later conversions succeed, so the borderline
// numbers and strings are pinned here.
TEST(BufferedJson, JsonValuesBecomeTheirKinds) {
    BufferedContent v = json(R"([null, true, 5, -5, -0, 1.5, 18446744073709551616, "a", "a\n", {"k": 1, "k": 2, "\u006b": 3}])");
    ASSERT_EQ(v.kind, K::Seq);
    const auto& c = v.children;
    EXPECT_EQ(c[0].kind, K::Unit);
    EXPECT_EQ(c[1].kind, K::Bool);
    EXPECT_EQ(c[2].kind, K::U64);
    EXPECT_EQ(c[3].kind, K::I64);
    // An integer has no negative zero, so `-0` becomes a float, which keeps the sign the next line
    // checks.
    EXPECT_EQ(c[4].kind, K::F64);
    EXPECT_TRUE(std::signbit(c[4].float_value));
    EXPECT_EQ(c[5].kind, K::F64);
    // 18446744073709551616 is 2^64, one more than a 64-bit unsigned integer can hold, so it falls
    // back to a float.
    EXPECT_EQ(c[6].kind, K::F64);
    EXPECT_EQ(c[7].kind, K::Str);
    // A string without escapes can be borrowed from the text (Str); one with an escape must be
    // decoded into storage of its own (String).
    EXPECT_EQ(c[8].kind, K::String);
    EXPECT_EQ(c[8].text(), "a\n");
    ASSERT_EQ(c[9].kind, K::Map);
    ASSERT_EQ(c[9].entries.size(), 3u);  // repeated keys kept, in order
    EXPECT_EQ(c[9].entries[2].key.kind, K::String);
    EXPECT_EQ(c[9].entries[2].value.unsigned_value, 3u);
}

// Two kinds of position are expected. Failures met while the tag is still being looked for name
// the character reached; failures while the buffered fields are turned into the record name the
// place behind the tree, because the text has been read past by then.
TEST(BufferedJson, TopLevelTaggedRecordsAndTheirPositions) {
    const std::string tree = R"("tree_id": 0, "weight": 1.0, "root_node_id": 0, "nodes": [])";
    // p is 11, so character k of a tree (counted from 1) is at column p + k. In
    // `{"representation": 0}` the 0 is character 20, hence `at(p + 20)`, column 31.
    const std::size_t p = std::string(R"({"trees": [)").size();
    // The position of errors raised while reading from the buffer: behind the list's `]`.
    const auto behind = [&](const std::string& t) { return at(p + t.size() + 1); };
    struct Case {
        std::string tree;
        std::string expected;
    };
    // The tag is repeated at the end. rfind gives the zero-based start of the second key's name;
    // its 14 letters put the closing quote at that index + 15 when counted from 1, which is where
    // the duplicate is reported.
    const std::string dup = R"({"representation": "node_tree", )" + tree + R"(, "representation": "node_tree"})";
    // No tag at all: that is known only at the closing brace, the tree's last character, so the
    // column is p plus the tree's length.
    const std::string missing = "{" + tree + "}";
    // An integer tag selects a variant by position. The nodes have three variants, 0 to 2, so 3 is
    // the first index out of range.
    const std::string bad_kind = R"({"representation": "node_tree", "tree_id": 0, "weight": 1.0, "root_node_id": 0, "nodes": [{"kind": 3}]})";
    // The first block ends in explicit positions, the rest leave theirs to the loop. In the list
    // form the tag comes first and is not counted: `["node_tree", 0, 1.0]` has length 2 of 4. The
    // second case passes although `nodes` is a number and appears twice, because the
    // `oblivious_levels` variant ignores that field.
    const Case cases[] = {
        {"{" + tree + R"(, "representation": "node_tree"})", ""},
        {R"({"representation": "oblivious_levels", "depth": 1, "nodes": 5, "nodes": 6, "tree_id": 0, "weight": 2})", ""},
        {dup, "duplicate field `representation`" + at(dup.rfind("representation") + 15 + p)},
        {missing, "missing field `representation`" + at(p + missing.size())},
        {R"({"representation": 0})", "invalid type: integer `0`, expected variant identifier" + at(p + 20)},
        {R"({"representation": "NodeTree"})",
         "unknown variant `NodeTree`, expected `node_tree` or `oblivious_levels`" + at(p + 29)},
        {R"(["node_tree", 0, 1.0, 0, []])", ""},
        {"[]", "missing field `representation`" + at(p + 2)},
        {R"(["node_tree", 0, 1.0])", "invalid length 2, expected struct variant TreeDefinition::NodeTree with 4 elements" +
                                         behind(R"(["node_tree", 0, 1.0])")},
        {R"(["node_tree", 0, 1.0, 0, [], 9])",
         "invalid length 5, expected 4 elements in sequence" + behind(R"(["node_tree", 0, 1.0, 0, [], 9])")},
        {R"("x")", "invalid type: string \"x\", expected internally tagged enum TreeDefinition" + at(p + 3)},
        {"null", "invalid type: null, expected internally tagged enum TreeDefinition" + at(p + 4)},
        {"3", "invalid type: integer `3`, expected internally tagged enum TreeDefinition" + at(p + 1)},
        {"}", "expected value" + at(p + 1)},
        {bad_kind, "invalid value: integer `3`, expected variant index 0 <= i < 3" + behind(bad_kind)},
        {R"({"representation": "node_tree", "tree_id": 0, "weight": null, "root_node_id": 0, "nodes": []})",
         "invalid type: null, expected f64"},
        {R"(["node_tree", 0, "1", 0, []])", "invalid type: string \"1\", expected f64"},
        {R"(["node_tree", -1, 1, 0, []])", "invalid value: integer `-1`, expected usize"},
        {R"(["node_tree", 1.0, 1, 0, []])", "invalid type: floating point `1.0`, expected usize"},
        {R"(["node_tree", -0, 1, 0, []])", "invalid type: floating point `-0.0`, expected usize"},
        {R"(["node_tree", 18446744073709551616, 1, 0, []])",
         "invalid type: floating point `1.8446744073709552e19`, expected usize"},
        {R"(["node_tree", 0, 1, 0, null])", "invalid type: null, expected a sequence"},
        {R"(["node_tree", 0, 1, 0, {}])", "invalid type: map, expected a sequence"},
        {R"(["node_tree", 0, 1, 0, [5]])", "invalid type: integer `5`, expected internally tagged enum NodeTreeNode"},
        {R"(["node_tree", 0, 1, 0, [{"node_id": 0}]])", "missing field `kind`"},
        {R"(["node_tree", 0, 1, 0, [{"kind": "Leaf"}]])",
         "unknown variant `Leaf`, expected one of `leaf`, `binary_branch`, `multiway_branch`"},
        {R"(["node_tree", 0, 1, 0, [{"kind": -1}]])", "invalid type: integer `-1`, expected variant identifier"},
        {R"(["node_tree", 0, 1, 0, [{"kind": null}]])", "invalid type: null, expected variant identifier"},
        {R"(["node_tree", 0, 1, 0, [["multiway_branch"]]])",
         "invalid length 0, expected struct variant NodeTreeNode::MultiwayBranch with 1 element"},
        {R"(["node_tree", 0, 1, 0, [["leaf", 0, {"prediction_kind": "class_index", "class_index": 0}, [1]]]])",
         "missing field `class_value`"},
        {R"(["node_tree", 0, 1, 0, [["leaf", 0, ["regression_value", 0.5], null]]])",
         "invalid type: null, expected struct NodeStats"},
        {R"(["node_tree", 0, 1, 0, [["leaf", 0, ["regression_value"], [1]]]])",
         "invalid length 0, expected struct variant LeafPayload::RegressionValue with 1 element"},
        {R"(["node_tree", 0, 1, 0, [["leaf", 0, ["regression_value", 0.5, 1.5], [1]]]])",
         "invalid length 2, expected 1 element in sequence"},
        {R"(["node_tree", 0, 1, 0, [["binary_branch", 0, 65536]]])", "invalid value: integer `65536`, expected u16"},
        {R"(["node_tree", 0, 1, 0, [["binary_branch", 0, 2.5]]])", "invalid type: floating point `2.5`, expected u16"},
    };
    for (const Case& c : cases) {
        // An empty expectation stays empty, since it stands for success and has no position to
        // add.
        std::string expected = c.expected;
        // Errors from inside the buffer name the place just behind the tree.
        if (!expected.empty() && expected.find(" at line ") == std::string::npos) expected += behind(c.tree);
        EXPECT_EQ(section(c.tree), expected) << c.tree;
    }
    // A failure inside the second of three trees names the place after the comma and the
    // whitespace behind that tree.
    const std::string good = R"(["node_tree", 0, 1, 0, []])";
    // The null stands where the weight belongs, so this tree is well-formed JSON and fails only
    // when its buffered fields are converted.
    const std::string bad = R"(["node_tree", 0, null, 0, []])";
    const std::string trees = good + ", " + bad + ",\n  " + good;
    EXPECT_EQ(section(trees), "invalid type: null, expected f64 at line 2 column 2");
}

// Buffered values count against the same depth limit as the document around them, so wrapping deep
// nesting in a tagged record does not restart the count.
TEST(BufferedJson, NestingInsideATaggedRecordIsBoundedFromTheRoot) {
    // root {, trees [, tree {, "x" [ ... : the bracket that would be level 128.
    std::string x;
    // Levels 1 to 3 are the root object, the `trees` list and the tree object, so the first
    // bracket of `x` is level 4. The brackets are never closed: reading must stop before the end
    // is reached.
    for (int level = 4; level <= 130; ++level) x += "[";
    const std::string tree = R"({"representation": "node_tree", "x": )" + x + "}";
    // The two prefixes are 11 and 37 characters. Level 128 is the 125th bracket of `x`, so the
    // expected column is 11 + 37 + 124 + 1 = 173.
    const std::size_t bracket = std::string(R"({"trees": [)").size() + std::string(R"({"representation": "node_tree", "x": )").size() + (128 - 4) + 1;
    EXPECT_EQ(section(tree), "recursion limit exceeded" + at(bracket));
    // One level less reads (the tree then lacks its fields).
    const std::string fits = R"({"representation": "node_tree", "x": )" + std::string(124, '[') + std::string(124, ']') + "}";
    // 124 brackets reach level 127 and are accepted, so the error is now about the record. The
    // first 24 characters hold the message up to its trailing space and leave the position out.
    EXPECT_EQ(section(fits).substr(0, 24), "missing field `tree_id` ");
}

// A variant without fields accepts both forms, but with different strictness: the map form ignores
// extra entries such as `labels`, the list form rejects extra elements.
TEST(BufferedJson, StepsAndTheUnitVariant) {
    EXPECT_EQ(section("", R"({"op": "identity", "labels": [1.0]})"), "");
    EXPECT_EQ(section("", R"(["identity"])"), "");
    // p is 24 here, the length up to and including the `[` of `steps`.
    const std::size_t p = std::string(R"({"trees": [], "steps": [)").size();
    // The step is 15 characters long, so p + 16 is the place just behind it. The length is 1
    // because the tag is not counted.
    EXPECT_EQ(section("", R"(["identity", 5])"), "invalid length 1, expected 0 elements in sequence" + at(p + 16));
    // Character 15 is the step's closing brace, where the search for the tag ends.
    EXPECT_EQ(section("", R"({"labels": [1]})"), "missing field `op`" + at(p + 15));
    EXPECT_EQ(section("", R"(["map_class_index_to_label", [1, "a"]])"),
              "invalid type: string \"a\", expected f64" + at(p + 39));
    // Character 23 is the closing quote of the second `op`; its value is not needed to report the
    // duplicate.
    EXPECT_EQ(section("", R"({"op": "identity", "op": "identity"})"), "duplicate field `op`" + at(p + 23));
}

// An integer out of range is an "invalid value", a wrong kind an "invalid type". The two wordings
// are part of what is tested.
TEST(BufferedContentReaders, ValueConversions) {
    EXPECT_EQ(*read_u16_content<JsonContentPath>(u(65535)), 65535);
    EXPECT_EQ(read_u16_content<JsonContentPath>(u(65536)).error().text, "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(read_u16_content<JsonContentPath>(i(-1)).error().text, "invalid value: integer `-1`, expected u16");
    EXPECT_EQ(read_u16_content<JsonContentPath>(f(2.5)).error().text, "invalid type: floating point `2.5`, expected u16");
    // The kind I8 does not limit the target: a small signed integer is read as u16 as long as its
    // value fits.
    EXPECT_EQ(*read_u16_content<JsonContentPath>(BufferedContent::make_signed(7, K::I8)), 7);
    EXPECT_EQ(read_u8_content<JsonContentPath>(u(256)).error().text, "invalid value: integer `256`, expected u8");
    EXPECT_EQ(*read_usize_content<JsonContentPath>(i(3)), 3u);
    EXPECT_EQ(read_usize_content<JsonContentPath>(i(-3)).error().text, "invalid value: integer `-3`, expected usize");
    // A float is refused for an integer field even when it is whole; 2.0 is not turned into 2.
    EXPECT_EQ(read_usize_content<JsonContentPath>(f(2.0)).error().text, "invalid type: floating point `2.0`, expected usize");
    EXPECT_EQ(read_usize_content<JsonContentPath>(s("x")).error().text, "invalid type: string \"x\", expected usize");
    EXPECT_EQ(read_usize_content<JsonContentPath>(BufferedContent::make_bool(true)).error().text,
              "invalid type: boolean `true`, expected usize");
    // The other direction is allowed: a floating-point field takes signed and unsigned integers.
    EXPECT_EQ(*read_f64_content<JsonContentPath>(u(7)), 7.0);
    EXPECT_EQ(*read_f64_content<JsonContentPath>(i(-7)), -7.0);
    EXPECT_EQ(*read_f64_content<JsonContentPath>(BufferedContent::make_float(0.5, K::F32)), 0.5);
    // An absent number is Unit on the JSON path and None on the CBOR-like one. Both give an empty
    // optional, not an error.
    EXPECT_FALSE(*read_optional_f64_content<JsonContentPath>(BufferedContent::make_unit()));
    EXPECT_FALSE(*read_optional_f64_content<CborLikePath>(BufferedContent::make_none()));
    EXPECT_EQ(*read_optional_f64_content<CborLikePath>(BufferedContent::make_some(f(1.5))), 1.5);
    // One Some is unwrapped, and what is inside must then be a number, so a None within it is an
    // error and not an empty value.
    EXPECT_EQ(read_optional_f64_content<CborLikePath>(BufferedContent::make_some(BufferedContent::make_none())).error(),
              "invalid type: Option value, expected f64");
    // Bytes are accepted as a string if they are valid UTF-8. The byte 0xFF never occurs in UTF-8,
    // so the next case is refused and described as a byte array.
    EXPECT_EQ(*read_string_content<CborLikePath>(BufferedContent::make_byte_buf("ok")), "ok");
    EXPECT_EQ(read_string_content<CborLikePath>(BufferedContent::make_byte_buf("\xff")).error(),
              "invalid value: byte array, expected a string");
    EXPECT_EQ(read_string_content<CborLikePath>(u(1)).error(), "invalid type: integer `1`, expected a string");
    EXPECT_EQ(read_unit_variant_content<CborLikePath>(u(1), "unit variant PostprocessingStep::Identity").error(),
              "invalid type: integer `1`, expected unit variant PostprocessingStep::Identity");
}

// The two paths differ only in how null and floats are described.
TEST(BufferedContentReaders, DescriptionsByPath) {
    EXPECT_EQ(read_f64_content<JsonContentPath>(BufferedContent::make_unit()).error().text, "invalid type: null, expected f64");
    EXPECT_EQ(read_f64_content<CborLikePath>(BufferedContent::make_unit()).error(), "invalid type: unit value, expected f64");
    EXPECT_EQ(read_f64_content<CborLikePath>(BufferedContent::make_none()).error(), "invalid type: Option value, expected f64");
    // The same number is written with an exponent on the JSON path and in full on the CBOR-like
    // one.
    EXPECT_EQ(read_usize_content<JsonContentPath>(f(1e16)).error().text, "invalid type: floating point `1e16`, expected usize");
    EXPECT_EQ(read_usize_content<CborLikePath>(f(1e16)).error(),
              "invalid type: floating point `10000000000000000.0`, expected usize");
    EXPECT_EQ(read_usize_content<CborLikePath>(f(NAN)).error(), "invalid type: floating point `NaN`, expected usize");
    const std::pair<BufferedContent, const char*> others[] = {
        {BufferedContent::make_char(U'\u00e9'), "character `\xC3\xA9`"},
        {BufferedContent::make_bytes("ab"), "byte array"},
        {BufferedContent::make_newtype(u(1)), "newtype struct"},
        {seq({}), "sequence"},
        {map({}), "map"},
        {BufferedContent::make_some(u(1)), "Option value"},
    };
    // A character is quoted in the message as UTF-8: U+00E9 becomes the two bytes C3 A9.
    for (const auto& [value, text] : others) EXPECT_EQ(describe_content<JsonContentPath>(value), text);
}

// Fields and variants treat an unknown identifier differently. An unknown field gives an empty
// result, so that its entry can be skipped; an unknown variant is an error, because nothing could
// be built without one.
TEST(BufferedContentReaders, Identifiers) {
    static constexpr std::array<std::string_view, 2> fields = {"class_index", "class_value"};
    // The result holds an optional index, hence the two dereferences: the first passes the error
    // layer, the second the "no such field" layer.
    EXPECT_EQ(**match_field_identifier<CborLikePath>(u(1), fields), 1u);
    EXPECT_FALSE(*match_field_identifier<CborLikePath>(u(2), fields));
    EXPECT_FALSE(*match_field_identifier<CborLikePath>(u(200), fields));
    EXPECT_EQ(**match_field_identifier<CborLikePath>(BufferedContent::make_byte_buf("class_value"), fields), 1u);
    // Names must match exactly: no change of case, no trimming, no other word style.
    for (const char* near : {"Class_Index", "class_index ", "classIndex"})
        EXPECT_FALSE(*match_field_identifier<CborLikePath>(s(near), fields));
    EXPECT_EQ(match_field_identifier<CborLikePath>(i(-1), fields).error(), "invalid type: integer `-1`, expected field identifier");
    EXPECT_EQ(match_field_identifier<CborLikePath>(BufferedContent::make_bool(true), fields).error(),
              "invalid type: boolean `true`, expected field identifier");
    // The number 1 was accepted above as a U64. As a U16 it is refused, so the kind counts and not
    // just the value.
    EXPECT_EQ(match_field_identifier<CborLikePath>(BufferedContent::make_unsigned(1, K::U16), fields).error(),
              "invalid type: integer `1`, expected field identifier");

    static constexpr std::array<std::string_view, 2> payload = {"regression_value", "class_index"};
    static constexpr std::array<std::string_view, 3> node = {"leaf", "binary_branch", "multiway_branch"};
    EXPECT_EQ(*match_variant_identifier<CborLikePath>(u(1), payload), 1u);
    // With two variants the valid indices are 0 and 1, so 2 is an error here, while the same index
    // passed as an unknown field above.
    EXPECT_EQ(match_variant_identifier<CborLikePath>(u(2), payload).error(),
              "invalid value: integer `2`, expected variant index 0 <= i < 2");
    // The invalid byte is shown as U+FFFD, in UTF-8 EF BF BD. The literals are split before the
    // `a` because a hex escape would otherwise take it in as another digit.
    EXPECT_EQ(match_variant_identifier<CborLikePath>(BufferedContent::make_byte_buf("\xff" "a"), payload).error(),
              "unknown variant `\xEF\xBF\xBD" "a`, expected `regression_value` or `class_index`");
    EXPECT_EQ(*match_variant_identifier<CborLikePath>(BufferedContent::make_bytes("class_index"), payload), 1u);
    EXPECT_EQ(match_variant_identifier<CborLikePath>(i(-1), payload).error(), "invalid type: integer `-1`, expected variant identifier");
    // Two choices are listed as "A or B", three as "one of A, B, C".
    EXPECT_EQ(match_variant_identifier<CborLikePath>(s("Leaf"), node).error(),
              "unknown variant `Leaf`, expected one of `leaf`, `binary_branch`, `multiway_branch`");
    EXPECT_EQ(match_variant_identifier<CborLikePath>(f(1.5), node).error(),
              "invalid type: floating point `1.5`, expected variant identifier");
    EXPECT_EQ(match_variant_identifier<JsonContentPath>(json("[1]"), node).error().text,
              "invalid type: sequence, expected variant identifier");
}

// Pins the order in which a record's problems are found, since the first one found is the one
// reported.
TEST(BufferedContentReaders, RecordProcedure) {
    // Map form on the CBOR-like path: integer keys name fields by position.
    const auto stats = read_content_value<CborLikePath, rt::NodeStats>(
        map({{u(0), u(10)}, {u(7), s("ignored")}, {BufferedContent::make_byte_buf("variance"), f(0.5)}}), {});
    ASSERT_TRUE(stats);
    // Key 0 is `sample_count`, key 7 is beyond the five fields and is skipped with its value, and
    // the byte string names `variance`. The optional fields that were not given stay empty.
    EXPECT_EQ(*stats, (rt::NodeStats{10, {}, {}, {}, 0.5}));
    // Position 0 and the name `sample_count` are the same field, so mixing the two forms still
    // counts as a duplicate.
    EXPECT_EQ(cbor_outcome<rt::NodeStats>(map({{u(0), u(1)}, {s("sample_count"), u(2)}})), "duplicate field `sample_count`");
    // A field counts as given even if its value is None; testing the stored optional for emptiness
    // would miss this duplicate.
    EXPECT_EQ(cbor_outcome<rt::NodeStats>(map({{s("impurity"), BufferedContent::make_none()},
                                               {s("impurity"), BufferedContent::make_none()}})),
              "duplicate field `impurity`");
    EXPECT_EQ(cbor_outcome<rt::NodeStats>(map({{i(-1), u(1)}})), "invalid type: integer `-1`, expected field identifier");
    // The optional fields may be absent from a map, so `sample_count` is the one reported.
    EXPECT_EQ(cbor_outcome<rt::NodeStats>(map({})), "missing field `sample_count`");
    EXPECT_EQ(cbor_outcome<rt::NodeStats>(BufferedContent::make_bool(true)), "invalid type: boolean `true`, expected struct NodeStats");
    EXPECT_EQ(cbor_outcome<rt::NodeStats>(BufferedContent::make_none()), "invalid type: Option value, expected struct NodeStats");
    EXPECT_EQ(cbor_outcome<rt::NodeStats>(map({{s("sample_count"), u(1)}, {s("class_counts"), u(3)}})),
              "invalid type: integer `3`, expected a sequence");
    EXPECT_EQ(cbor_outcome<rt::NodeStats>(map({{s("sample_count"), u(1)}, {s("class_counts"), seq({u(1), i(-1)})}})),
              "invalid value: integer `-1`, expected usize");
    // Sequence form.
    EXPECT_EQ(json_outcome<rt::NodeStats>("[10, null, null, null, null]"), "");
    // In list form a position cannot be left out: optional fields need an explicit null, unlike in
    // the map form.
    EXPECT_EQ(json_outcome<rt::NodeStats>("[10]"), "invalid length 1, expected struct NodeStats with 5 elements");
    EXPECT_EQ(json_outcome<rt::NodeStats>("[10, null, null, null, null, 6]"), "invalid length 6, expected 5 elements in sequence");
    // A bad element is reported before a missing one.
    EXPECT_EQ(json_outcome<rt::NodeStats>(R"(["x"])"), "invalid type: string \"x\", expected usize");
    // Of several failing entries the first in map order wins, and before a missing field.
    EXPECT_EQ(json_outcome<rt::ClassIndex>(R"({"class_value": "a", "class_index": -1})"),
              "invalid type: string \"a\", expected f64");
    // The second key is refused before its value is looked at, so neither the bad "a" nor the
    // missing `class_index` is reported.
    EXPECT_EQ(json_outcome<rt::ClassIndex>(R"({"class_value": 1, "class_value": "a"})"), "duplicate field `class_value`");
    // Tagged records inside the buffer: the tag may stand anywhere, integer tags select.
    auto payload = read_content_value<JsonContentPath, rt::LeafPayload>(
        json(R"({"class_value": 1, "prediction_kind": 1, "class_index": 2})"), {});
    ASSERT_TRUE(payload);
    // Tag 1 selects the second variant, `class_index`, although the tag stands between that
    // variant's fields.
    EXPECT_EQ(std::get<rt::ClassIndex>(*payload), (rt::ClassIndex{2, 1.0}));
    EXPECT_EQ(json_outcome<rt::LeafPayload>("5"), "invalid type: integer `5`, expected internally tagged enum LeafPayload");
    EXPECT_EQ(json_outcome<rt::LeafPayload>("[]"), "missing field `prediction_kind`");
    // The duplicate wins over the unknown variant "x", as the second tag's value is not judged.
    EXPECT_EQ(json_outcome<rt::LeafPayload>(R"({"prediction_kind": 0, "prediction_kind": "x"})"),
              "duplicate field `prediction_kind`");
    // The tag takes the first element but is not part of the length: one of two fields is present
    // here, and three are in the next case.
    EXPECT_EQ(json_outcome<rt::LeafPayload>(R"(["class_index", 3])"),
              "invalid length 1, expected struct variant LeafPayload::ClassIndex with 2 elements");
    EXPECT_EQ(json_outcome<rt::LeafPayload>(R"(["class_index", 3, 1.0, 7])"), "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(json_outcome<rt::LeafPayload>(R"({"prediction_kind": "Regression_Value"})"),
              "unknown variant `Regression_Value`, expected `regression_value` or `class_index`");
}

// A length claimed by the input must not decide how much memory is reserved up front; longer lists
// grow as their elements are read.
TEST(BufferedContentReaders, ListsReserveAtMostOneMebibyte) {
    EXPECT_EQ(capped_reservation<std::uint64_t>(10), 10u);
    // 1 MiB holds 1,048,576 / 8 = 131,072 eight-byte elements, whatever larger count is asked for.
    EXPECT_EQ(capped_reservation<std::uint64_t>(std::size_t{1} << 40), 131072u);
    std::vector<BufferedContent> many;
    // 200,000 elements exceed that reservation, so the size and last element below show that the
    // cap limits the reservation and not the list.
    for (int k = 0; k < 200000; ++k) many.push_back(u(static_cast<std::uint64_t>(k)));
    auto list = read_content_value<CborLikePath, std::vector<std::uint64_t>>(seq(std::move(many)), {});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 200000u);
    EXPECT_EQ(list->back(), 199999u);
    EXPECT_EQ(cbor_outcome<std::vector<std::uint64_t>>(map({})), "invalid type: map, expected a sequence");
    EXPECT_EQ(cbor_outcome<std::vector<std::uint64_t>>(seq({})), "");
}
