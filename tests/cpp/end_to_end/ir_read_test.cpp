// Reading whole IR documents back: documents written from trained and hand-made models read
// back to the same records and write again to the same text; crafted damage is refused with
// the exact message and position; hostile nesting, sizes and truncation are refused or
// skipped without crashing or growing without bound.
//
// The trained models come from the real learners (linked into this test program) on small
// deterministic tables, so every tree type, representation and ensemble kind is covered.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ir/build.hpp"
#include "ir/import.hpp"
#include "ir/json_read.hpp"
#include "ir/json_writer.hpp"
#include "../ir/ir_read_fixtures.hpp"
#include "support/total_order.hpp"
#include "trained_models.hpp"

namespace wendlemoor {
namespace {

using artifact_test::every_kind;
using artifact_test::Kind;
using artifact_test::train;

// Compact text serves as the common yardstick of these tests: two packages count as the same when
// their compact texts match. That comparison sees the sign of a zero, but it cannot tell a
// non-finite optional number from an absent one, because both are written as null.
std::string compact(const ModelPackageIr& ir) {
    std::string out;
    write_model_package_ir_json(out, ir, JsonLayout::Compact);
    return out;
}

// The indented layout puts spaces and line feeds between tokens, so reading it back exercises
// whitespace handling that the compact text never reaches.
std::string pretty(const ModelPackageIr& ir) {
    std::string out;
    write_model_package_ir_json(out, ir, JsonLayout::Pretty);
    return out;
}

// The document read back from `text` must write again to `text` in the same layout and to
// the other layout's text of the original.
void expect_round_trip(const ModelPackageIr& ir, const std::string& label) {
    // Each layout is read on its own, so a fault that shows only with whitespace present is
    // reported for the pretty pass. The ASSERT below leaves just this helper when it fails; a
    // caller that loops over models goes on with its next one.
    for (const bool is_pretty : {false, true}) {
        const std::string text = is_pretty ? pretty(ir) : compact(ir);
        JsonResult<ModelPackageIr> back = read_model_package_ir_json(text);
        ASSERT_TRUE(back) << label << ": " << back.error().message();
        EXPECT_EQ(is_pretty ? pretty(*back) : compact(*back), text) << label;
        // In the compact pass this repeats the check above. In the pretty pass it is the
        // cross-check: a document read from indented text must give the compact text of the
        // original.
        EXPECT_EQ(compact(*back), compact(ir)) << label;
    }
}

// Each kind is trained once and then checked along two routes: the package built in memory and
// written by the helper, and the text that model_to_ir_json produces directly from the model.
TEST(IrReadRoundTrip, EveryTrainedKindCompactAndPretty) {
    for (const Kind& kind : every_kind()) {
        const TrainedModel model = train(kind);
        const ModelPackageIr ir = build_model_package_ir(model);
        expect_round_trip(ir, kind.name);
        JsonResult<ModelPackageIr> back = read_model_package_ir_json(model_to_ir_json(model));
        ASSERT_TRUE(back);
        // Comparing the records themselves catches what text cannot. If a NaN had turned into an
        // absent value, for example, both would write null and the text checks would still pass.
        EXPECT_TRUE(*back == ir) << kind.name;
    }
}



namespace fx = read_fixtures;

// Names the fixture a damage case starts from. A case stores this name rather than a text, so each
// case works on a freshly written document and no damage carries over to the next.
enum class Doc { Regressor, Multiway, Oblivious };

std::string document(Doc doc) {
    switch (doc) {
        case Doc::Regressor: return model_to_ir_json(TrainedModel(fx::regressor()));
        case Doc::Multiway: return model_to_ir_json(TrainedModel(fx::multiway_classifier()));
        case Doc::Oblivious: return model_to_ir_json(TrainedModel(fx::oblivious_classifier()));
    }
    // The switch returns for each enumerator, so this line just gives the function a result for a
    // value outside the enum. An empty text would then fail the search in mutate.
    return {};
}

// One damaged document: the first occurrence of `find` (through the byte before `until`
// when that is given, to the end of the text when `until` is "$") becomes `replace`. The
// error must name the last byte of the first `anchor` at or after the replacement (the
// text's end when `anchor` is "$"); a `message` of "" means the document reads, and then
// `same` says it reads to the records of the undamaged document.
struct Mutation {
    Doc doc;
    // Must match the writer's compact output byte for byte, since it is looked up as plain text.
    // Where the same piece occurs several times, the first one is damaged, so a longer piece is
    // needed to reach a particular place.
    std::string find;
    std::string replace;
    std::string message;
    // Left empty, the replacement text itself is the anchor and the error is expected at its last
    // byte. A case that deletes text has an empty replacement and therefore needs an explicit
    // anchor, or the expected position would be the cut itself.
    std::string anchor = {};
    std::string until = {};
    // Consulted just for cases that are meant to read. Without it such a case proves that the
    // document loads, but not that its contents stayed the same.
    bool same = false;
};

// Returns the damaged text and sets `at` to the offset where the replacement begins. The caller
// starts its anchor search there, so an equal piece earlier in the document cannot be mistaken for
// the expected error position.
std::string mutate(const Mutation& m, std::size_t& at) {
    std::string text = document(m.doc);
    at = text.find(m.find);
    // A non-fatal check is used because gtest's ASSERT macros need a function returning void. It
    // makes a case that no longer matches the writer's output fail visibly instead of testing an
    // undamaged document.
    EXPECT_NE(at, std::string::npos) << m.find;
    // Passing npos on to replace would throw std::out_of_range and end the whole test, so the
    // unchanged text goes back and the failure recorded above stands.
    if (at == std::string::npos) return text;
    std::size_t end = at + m.find.size();
    if (m.until == "$") {
        end = text.size();
    } else if (!m.until.empty()) {
        // The bytes of `until` stay in the text; the cut ends just before them. The
        // training_metadata case with 18 array elements uses this to swap the whole object up to
        // `,"integrity"` without spelling out the old contents. If the search fails, replace
        // clamps the length and cuts to the end.
        end = text.find(m.until, at);
        EXPECT_NE(end, std::string::npos) << m.until;
    }
    return text.replace(at, end - at, m.replace);
}

// Line 1 + line feeds before byte count k; the column counts bytes after the last of them.
std::string position_text(std::string_view text, std::size_t k) {
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < k; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return " at line " + std::to_string(line) + " column " + std::to_string(k - line_start);
}

// Runs a table of cases in order. A failed ASSERT ends the whole table, while a failed EXPECT lets
// the next case run. The replacement text is printed with each failure because it is what
// identifies the case.
void run_mutations(const std::vector<Mutation>& cases) {
    for (const Mutation& m : cases) {
        std::size_t at = 0;
        const std::string text = mutate(m, at);
        JsonResult<ModelPackageIr> got = read_model_package_ir_json(text);
        if (m.message.empty()) {
            ASSERT_TRUE(got) << m.replace << "\n  " << got.error().message();
            // Compared against the undamaged text rather than the damaged one, because the damage
            // may be another spelling of the same records. A weight given as 1 must be written
            // again as 1.0, and an unknown key must disappear.
            if (m.same) {
                EXPECT_EQ(compact(*got), document(m.doc)) << m.replace;
            }
            continue;
        }
        ASSERT_FALSE(got) << m.replace;
        // The anchor usually has to be shorter or longer than the replacement. For
        // `"num_features":+2` the reader stops at the plus sign, so the anchor is `:+`; for a
        // fault noticed later, the anchor is text that follows the damage.
        const std::string anchor = m.anchor.empty() ? m.replace : m.anchor;
        std::size_t k = text.size();
        if (anchor != "$") {
            // Searching from the start of the damage also allows an anchor that lies wholly behind
            // the replacement, such as the closing bytes of a tree.
            const std::size_t a = text.find(anchor, at);
            ASSERT_NE(a, std::string::npos) << anchor;
            // k is the number of bytes up to and including the anchor's last byte, the form
            // position_text expects.
            k = a + anchor.size();
        }
        // The message and its position are compared as one string, so the right wording at a wrong
        // place fails too.
        EXPECT_EQ(got.error().message(), m.message + position_text(text, k)) << m.replace;
    }
}

// ---- Syntax of the JSON text ----

TEST(IrReadRefusals, Syntax) {
    const Doc R = Doc::Regressor;
    run_mutations({
        {R, R"("ir_version":"1.0.0",)", R"("ir_version":"1.0.0",,)", "key must be a string", ",,"},
        {R, R"("platform":"x86_64"})", R"("platform":"x86_64",})", "trailing comma"},
        {R, R"("library":"wendlemoor-core")", R"("library" "wendlemoor-core")", "expected `:`", R"("library" ")"},
        {R, R"("cpp","platform")", R"("cpp" "platform")", "expected `,` or `}`", R"("cpp" ")"},
        {R, R"("bool_encoding":{"false_values":["0","false"])", R"("bool_encoding":{"false_values":["0" "false"])",
         "expected `,` or `]`", R"("0" ")"},
        {R, R"("bool_encoding":{"false_values":["0","false"])", R"("bool_encoding":{"false_values":["0","false",])",
         "trailing comma"},
        {R, R"("num_features":2)", R"("num_features":+2)", "expected value", ":+"},
        {R, R"("supports_missing":false)", R"("supports_missing":fals})", "expected ident"},
        {R, R"("num_outputs":1)", R"("num_outputs":01)", "invalid number", ":01"},
        {R, R"("num_outputs":1)", R"("num_outputs":1.e)", "invalid number"},
        {R, R"("tree_weights":[1.0])", R"("tree_weights":[1e400])", "number out of range", "1e400"},
        {R, R"("notes":"Inference)", R"("notes":"\qInference)", "invalid escape", R"(\q)"},
        {R, R"("notes":"Inference)", R"("notes":"\u12G4Inference)", "invalid escape", R"(\u12G4)"},
        {R, R"("language":"cpp")", "\"language\":\"c\xFFp\"", "invalid unicode code point"},
        {R, R"("language":"cpp")", "\"language\":\"c\tp\"", "control character (\\u0000-\\u001F) found while parsing a string", "c\t"},
        {R, R"("language":"cpp")", R"("language":"c\udc00p")", "lone leading surrogate in hex escape", R"(\udc00)"},
        {R, R"("language":"cpp")", R"("language":"c\ud800\u0041")", "lone leading surrogate in hex escape", R"(\u0041)"},
        {R, R"("language":"cpp")", R"("language":"c\ud800xp")", "unexpected end of hex escape", R"(\ud800x)"},
        {R, R"("language":"cpp")", R"("language":"c\ud83d\ude00p")", ""},
        // The text ends early.
        {R, R"("ir_version":"1.0.0")", R"("ir_version":)", "EOF while parsing a value", "$", "$"},
        {R, R"("ir_version":"1.0.0")", R"("ir_version":"1.0)", "EOF while parsing a string", "$", "$"},
        {R, R"("ir_version":"1.0.0")", R"("ir_version")", "EOF while parsing an object", "$", "$"},
        {R, R"("tree_weights":[1.0])", R"("tree_weights":[1.0)", "EOF while parsing a list", "$", "$"},
        {R, R"("tree_weights":[1.0])", R"("tree_weights":[1.0,)", "EOF while parsing a value", "$", "$"},
        {R, R"("tree_weights":[1.0])", R"("tree_weights":[-)", "EOF while parsing a value", "$", "$"},
        // Inside a buffered tree the JSON text's own rules hold.
        {R, R"("value":-1.5)", R"("value":-1.5,})", "trailing comma"},
        {R, R"("value":-1.5)", R"("value":tru)", "expected ident", "tru}"},
        // Something after the document.
        {R, R"(_leaves"]}}})", R"(_leaves"]}}} x)", "trailing characters", "$"},
        {R, R"(_leaves"]}}})", "_leaves\"]}}}\n\t\r ", ""},
        {R, R"(_leaves"]}}})", R"(_leaves"]}}}{})", "trailing characters", "}}}{"},
    });
}


// ---- The plain records read straight from the text ----

TEST(IrReadRefusals, PlainRecords) {
    // The multiway document is needed for the class fields, such as class_order, which have no
    // value in the regressor's text.
    const Doc R = Doc::Regressor, M = Doc::Multiway;
    // Holds the field with its leading comma, so deleting it leaves valid JSON and the missing
    // field is the one fault. The wording has to follow the writer's text exactly, or the case
    // fails in the search.
    const std::string notes =
        R"(,"notes":"Inference is deterministic when the serialized preprocessing artifacts are applied before split evaluation.")";
    // Cases that give a whole section the wrong kind keep the JSON well formed by moving the old
    // contents under an unknown key: `"trees":{},"x":[` leaves the old list to "x". A wrong scalar
    // is reported at its last byte, a wrong container just before its opening bracket. Integers up
    // to 18446744073709551615 fit usize; one more becomes a floating point number and is refused
    // as such, as is 2e0. The other direction is allowed: 1 reads as the f64 1.0. An array with
    // one element too many is refused here as trailing characters.
    run_mutations({
        // Kinds and ranges of values.
        {R, R"("num_features":2)", R"("num_features":"2")", "invalid type: string \"2\", expected usize"},
        {R, R"("index":0)", R"("index":-1)", "invalid value: integer `-1`, expected usize"},
        {R, R"("index":0)", R"("index":1.0)", "invalid type: floating point `1.0`, expected usize"},
        {R, R"("index":0)", R"("index":18446744073709551616)",
         "invalid type: floating point `1.8446744073709552e19`, expected usize"},
        {R, R"("index":0)", R"("index":18446744073709551615)", ""},
        {R, R"("canaries":2)", R"("canaries":2e0)", "invalid type: floating point `2.0`, expected usize"},
        {R, R"("canaries":2,)", R"("canaries":2,"seed":-5,)", "invalid value: integer `-5`, expected u64", "-5"},
        {R, R"("canaries":2,)", R"("canaries":2,"max_depth":"8",)", "invalid type: string \"8\", expected usize",
         R"("8")"},
        {R, R"("compute_oob":false)", R"("compute_oob":1)", "invalid type: integer `1`, expected a boolean"},
        {R, R"("algorithm":"dt")", R"("algorithm":null)", "invalid type: null, expected a string"},
        {R, R"("tree_weights":[1.0])", R"("tree_weights":[null])", "invalid type: null, expected f64", "[null"},
        {R, R"("tree_weights":[1.0])", R"("tree_weights":null)", "invalid type: null, expected a sequence"},
        {R, R"("tree_weights":[1.0])", R"("tree_weights":{})", "invalid type: map, expected a sequence",
         R"("tree_weights":)"},
        {R, R"("tree_weights":[1.0])", R"("tree_weights":[1])", "", "", "", true},
        {R, R"("shape":[])", R"("shape":[-1])", "invalid value: integer `-1`, expected usize", "[-1"},
        {R, R"("trees":[)", R"("trees":{},"x":[)", "invalid type: map, expected a sequence", R"("trees":)"},
        {R, R"("compatibility":{)", R"("compatibility":5,"x":{)", "invalid type: integer `5`, expected struct Compatibility",
         R"("compatibility":5)"},
        {R, R"("training_metadata":{)", R"("training_metadata":null,"x":{)",
         "invalid type: null, expected struct TrainingMetadata", R"("training_metadata":null)"},
        // Keys: unknown ones skipped whatever they hold, repeated ones refused at the key,
        // missing ones named at the end of their object.
        {R, R"("num_outputs":1,)", R"("num_outputs":1,"x":{"a":[1,-2.5e3,{"b":null}],"c":"\u0000"},"Num_outputs":true,)",
         "", "", "", true},
        {R, R"("canaries":2,)", R"("canaries":2,"canaries":3,)", "duplicate field `canaries`", R"(2,"canaries")"},
        {R, R"("canaries":2,)", R"("canaries":2,"seed":null,"seed":3,)", "duplicate field `seed`",
         R"(null,"seed")"},
        {R, notes, "", "missing field `notes`", "}"},
        {R, R"("tree_type":"cart","criterion")", R"("criterion")", "missing field `tree_type`",
         R"("min_samples_leaf":1})"},
        {R, R"("producer":{)", R"("x":{)", "missing field `producer`", "$"},
        {R, R"("ir_version":"1.0.0",)", "", "missing field `ir_version`", "$"},
        {R, R"({"kind":"rank_bin_128",)", R"({"kind":5,)", "invalid type: integer `5`, expected a string", ":5"},
        // Optional fields: absent or null give none.
        {R, R"("min_samples_leaf":1})", R"("min_samples_leaf":1,"seed":null,"oob_score":null,"class_labels":null})",
         "", "", "", true},
        {M, R"(,"class_order":[3.0,7.0])", R"(,"class_order":null)", ""},
        {M, R"(,"class_order":[3.0,7.0])", R"(,"class_order":5)", "invalid type: integer `5`, expected a sequence"},
        {M, R"("class_labels":[3.0,7.0])", R"("class_labels":[3.0,null])", "invalid type: null, expected f64",
         "[3.0,null"},
        // The array form, exactly the fields in declaration order.
        {R, R"("determinism":{)", R"("determinism":[true,"x"],"y":{)", ""},
        {R, R"("determinism":{)", R"("determinism":[true],"y":{)",
         "invalid length 1, expected struct Determinism with 2 elements", "[true]"},
        {R, R"("determinism":{)", R"("determinism":[],"y":{)",
         "invalid length 0, expected struct Determinism with 2 elements", "[]"},
        {R, R"("determinism":{)", R"("determinism":[true,"x",1],"y":{)", "trailing characters", R"("x",1)"},
        {R, R"("determinism":{)", R"("determinism":[true,"x",],"y":{)", "trailing comma", R"("x",])"},
        {R, R"("training_metadata":{)",
         R"("training_metadata":["dt","regression","cart","mean",2,false],"x":{)",
         "invalid length 6, expected struct TrainingMetadata with 18 elements", "false]"},
        {R, R"("training_metadata":{)",
         R"("training_metadata":["dt","regression","cart","mean",2,false,8,2,1,null,null,null,null,null,null,null,null,null])",
         "", "", R"(,"integrity")", true},
        {R, R"("tie_breaking":{)", R"("tie_breaking":["lowest_class_index","first_max_index",1],"x":{)",
         "trailing characters", R"(",1)"},
    });
}

// ---- Root-level faults, with literal positions ----

TEST(IrReadRefusals, RootValue) {
    // These positions are written out by hand instead of being computed by position_text, so they
    // check its counting rule independently. The last text stops right after a repeated key and
    // still reports the duplicate rather than the early end, which shows that a repeated key is
    // refused before its value is looked at.
    const std::pair<std::string, std::string> cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n\n", "EOF while parsing a value at line 3 column 0"},
        {"5", "invalid type: integer `5`, expected struct ModelPackageIr at line 1 column 1"},
        {"null", "invalid type: null, expected struct ModelPackageIr at line 1 column 4"},
        {"\"abc\"", "invalid type: string \"abc\", expected struct ModelPackageIr at line 1 column 5"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{}", "missing field `ir_version` at line 1 column 2"},
        {"{\n  \"ir_version\": 1\n}", "invalid type: integer `1`, expected a string at line 2 column 17"},
        {"[\"1.0.0\"]", "invalid length 1, expected struct ModelPackageIr with 11 elements at line 1 column 9"},
        {"{\"ir_version\" : \"x\",\n\"ir_version\"", "duplicate field `ir_version` at line 2 column 12"},
    };
    // None of these texts depends on a fixture, so a change to the hand-made models cannot shift
    // the expected positions.
    for (const auto& [text, message] : cases) {
        JsonResult<ModelPackageIr> got = read_model_package_ir_json(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().message(), message) << text;
    }
}

// Positions count lines by line feeds and columns in bytes, in pretty text as in compact.
TEST(IrReadRefusals, PrettyTextPositions) {
    // Uses the indented writer because compact text has no line feeds, so there a line count that
    // never advanced would go unnoticed.
    std::string text = model_to_ir_json_pretty(TrainedModel(fx::regressor()));
    const std::size_t at = text.find("\"num_features\": 2");
    ASSERT_NE(at, std::string::npos);
    // 17 is the length of the text searched for: 14 bytes for the quoted key, then the colon, the
    // space and the digit. The line number expected below depends on how many lines the writer
    // puts before this field, so a new field above it moves the expectation.
    text.replace(at, 17, "\"num_features\": -2");
    JsonResult<ModelPackageIr> got = read_model_package_ir_json(text);
    ASSERT_FALSE(got);
    // Line 15 is four spaces, "num_features": and the value; its 2 is byte 22.
    EXPECT_EQ(got.error().message(), "invalid value: integer `-2`, expected usize at line 15 column 22");
}


// ---- Records read from buffered content: every fault inside a tree, a feature binning or
// a step is placed just behind that record (past the list's comma or closing bracket) ----

TEST(IrReadRefusals, BufferedTreeRecords) {
    // The three documents together hold the node kinds these cases damage: leaves and binary
    // branches in the regressor, a multiway branch in the classifier, and levels with indexed
    // leaves in the oblivious tree.
    const Doc R = Doc::Regressor, M = Doc::Multiway, O = Doc::Oblivious;
    // The end of the one tree of each document and of the trees list.
    const std::string behind_r = "2.0}}]}]", behind_m = "[5,5]}}]}]", behind_o = "[1,0]}}]}]";
    // The whole text of the first node, needed by the cases that swap an entire leaf for its array
    // form. In that form the stats become `[3,null,null,null,0.25]`: sample count, impurity, gain,
    // class counts and variance, with null for the absent ones.
    const std::string leaf0 =
        R"({"kind":"leaf","node_id":0,"depth":2,"leaf":{"prediction_kind":"regression_value","value":-1.5},"stats":{"sample_count":3,"variance":0.25}})";
    // The tree's own tag must be a string and is refused on the spot, while tags inside it may
    // also be a variant's index: 0 is a leaf, 3 is out of range. Array lengths in messages leave
    // out the tag, so `["node_tree",0,1.0]` has length 2. A field given twice is a duplicate even
    // when its first value is null. Only the form of records is checked, not their agreement: an
    // empty level list beside a depth of 2 still reads.
    run_mutations({
        // Top-level tags are read from the text: a string naming a variant, nothing else.
        {R, R"({"representation":"node_tree","tree_id")", R"({"representation":"NodeTree","tree_id")",
         "unknown variant `NodeTree`, expected `node_tree` or `oblivious_levels`", R"("NodeTree")"},
        {R, R"({"representation":"node_tree","tree_id")", R"({"representation":0,"tree_id")",
         "invalid type: integer `0`, expected variant identifier", R"("representation":0)"},
        {R, R"({"representation":"node_tree","tree_id")", R"({"representation":null,"tree_id")",
         "invalid type: null, expected variant identifier", R"("representation":null)"},
        {R, R"({"representation":"node_tree","tree_id")", R"({"tree_id")", "missing field `representation`",
         "2.0}}]}"},
        {R, R"({"representation":"node_tree","tree_id")",
         R"({"representation":"node_tree","representation":"node_tree","tree_id")",
         "duplicate field `representation`", R"("node_tree","representation")"},
        {R, R"("trees":[)", R"("trees":["x",)", "invalid type: string \"x\", expected internally tagged enum TreeDefinition",
         R"(["x")"},
        {R, R"("trees":[)", R"("trees":[null,)", "invalid type: null, expected internally tagged enum TreeDefinition",
         "[null"},
        {R, R"("trees":[{)", R"("trees":[[]]}],"x":[{)", "missing field `representation`", "[[]"},
        // The tag anywhere among the fields; the sequence form with the tag first.
        {R, R"({"representation":"node_tree","tree_id":0,"weight":1.0,)",
         R"({"tree_id":0,"weight":1.0,"representation":"node_tree",)", "", "", "", true},
        {R, R"({"kind":"leaf","node_id":0,"depth":2,)", R"({"node_id":0,"depth":2,"kind":"leaf",)", "", "", "", true},
        {R, leaf0, R"(["leaf",0,2,["regression_value",-1.5],[3,null,null,null,0.25]])", "", "", "", true},
        {R, leaf0, R"({"kind":0,"node_id":0,"depth":2,"leaf":{"prediction_kind":0,"value":-1.5},"stats":{"sample_count":3,"variance":0.25}})",
         "", "", "", true},
        {R, R"({"representation":"node_tree",)", R"(["node_tree",0,1.0,0,[]],{"representation":"node_tree",)", ""},
        {R, R"({"representation":"node_tree",)", R"(["node_tree",0,1.0],{"representation":"node_tree",)",
         "invalid length 2, expected struct variant TreeDefinition::NodeTree with 4 elements", "[\"node_tree\",0,1.0],"},
        {R, R"({"representation":"node_tree",)", R"(["node_tree",0,1.0,0,[],9],{"representation":"node_tree",)",
         "invalid length 5, expected 4 elements in sequence", "[],9],"},
        // Variant tags inside the buffer: text, or the variant's position.
        {R, R"("kind":"leaf")", R"("kind":"Leaf")",
         "unknown variant `Leaf`, expected one of `leaf`, `binary_branch`, `multiway_branch`", behind_r},
        {R, R"("kind":"leaf")", R"("kind":3)", "invalid value: integer `3`, expected variant index 0 <= i < 3", behind_r},
        {R, R"("kind":"leaf")", R"("kind":-1)", "invalid type: integer `-1`, expected variant identifier", behind_r},
        {R, R"("kind":"leaf")", R"("kind":1.5)", "invalid type: floating point `1.5`, expected variant identifier",
         behind_r},
        {R, R"("kind":"leaf",)", "", "missing field `kind`", behind_r},
        {R, R"("kind":"leaf")", R"("kind":"leaf","kind":"leaf")", "duplicate field `kind`", behind_r},
        {R, R"("split_type":"boolean_test")", R"("split_type":"numeric")",
         "unknown variant `numeric`, expected `numeric_bin_threshold` or `boolean_test`", behind_r},
        {R, R"("prediction_kind":"regression_value")", R"("prediction_kind":2)",
         "invalid value: integer `2`, expected variant index 0 <= i < 2", behind_r},
        {R, R"("prediction_kind":"regression_value")", R"("prediction_kind":null)",
         "invalid type: null, expected variant identifier", behind_r},
        {R, R"("leaf":{"prediction_kind":"regression_value","value":-1.5})", R"("leaf":0.5)",
         "invalid type: floating point `0.5`, expected internally tagged enum LeafPayload", behind_r},
        {R, R"("leaf":{"prediction_kind":"regression_value","value":-1.5})", R"("leaf":{"value":-1.5})",
         "missing field `prediction_kind`", behind_r},
        {R, R"("leaf":{"prediction_kind":"regression_value","value":-1.5})", R"("leaf":["regression_value"])",
         "invalid length 0, expected struct variant LeafPayload::RegressionValue with 1 element", behind_r},
        {R, R"("leaf":{"prediction_kind":"regression_value","value":-1.5})", R"("leaf":["regression_value",1.5,2])",
         "invalid length 2, expected 1 element in sequence", behind_r},
        // Values: a null required f64 is refused, a null optional one is none.
        {R, R"("value":-1.5)", R"("value":null)", "invalid type: null, expected f64", behind_r},
        {R, R"("value":-1.5)", R"("value":"1")", "invalid type: string \"1\", expected f64", behind_r},
        {R, R"("weight":1.0)", R"("weight":null)", "invalid type: null, expected f64", behind_r},
        {R, R"("weight":1.0)", R"("weight":1)", "", "", "", true},
        {R, R"("tree_id":0)", R"("tree_id":-0)", "invalid type: floating point `-0.0`, expected usize", behind_r},
        {R, R"("tree_id":0)", R"("tree_id":1.0)", "invalid type: floating point `1.0`, expected usize", behind_r},
        {R, R"("node_id":0)", R"("node_id":-1)", "invalid value: integer `-1`, expected usize", behind_r},
        {R, R"("threshold_upper_bound":2.5)", R"("threshold_upper_bound":null)", ""},
        {R, R"("threshold_upper_bound":2.5,)", "", ""},
        {R, R"("threshold_upper_bound":2.5)", R"("threshold_upper_bound":null,"threshold_upper_bound":1)",
         "duplicate field `threshold_upper_bound`", behind_r},
        {R, R"("threshold_bin":1)", R"("threshold_bin":65536)", "invalid value: integer `65536`, expected u16", behind_r},
        {R, R"("threshold_bin":1)", R"("threshold_bin":-1)", "invalid value: integer `-1`, expected u16", behind_r},
        {R, R"("threshold_bin":1)", R"("threshold_bin":null)", "invalid type: null, expected u16", behind_r},
        {R, R"("feature_name":"f0")", R"("feature_name":"f0","feature_name":"f0")", "duplicate field `feature_name`",
         behind_r},
        {R, R"("operator":"<=","threshold_bin":1,)", "", "missing field `operator`", behind_r},
        {R, R"(,"stats":{"sample_count":3,"variance":0.25})", "", "missing field `stats`", behind_r},
        {R, R"("stats":{"sample_count":3,"variance":0.25})", R"("stats":null)",
         "invalid type: null, expected struct NodeStats", behind_r},
        {R, R"("stats":{"sample_count":3,"variance":0.25})", R"("stats":{"sample_count":2.0})",
         "invalid type: floating point `2.0`, expected usize", behind_r},
        {R, R"("stats":{"sample_count":3,"variance":0.25})", R"("stats":[3])",
         "invalid length 1, expected struct NodeStats with 5 elements", behind_r},
        {R, R"("stats":{"sample_count":3,"variance":0.25})", R"("stats":[3,null,null,null,0.25,1])",
         "invalid length 6, expected 5 elements in sequence", behind_r},
        {R, R"("stats":{"sample_count":3,"variance":0.25})", R"("stats":{"variance":0.25})",
         "missing field `sample_count`", behind_r},
        {R, R"("stats":{"sample_count":3,"variance":0.25})",
         R"("stats":{"sample_count":3,"impurity":null,"gain":null,"class_counts":null,"variance":0.25})", "", "", "",
         true},
        {R, R"("children":{"left":0,"right":1})", R"("children":[0,1])", "", "", "", true},
        {R, R"("children":{"left":0,"right":1})", R"("children":{"right":1,"left":0})", "", "", "", true},
        {R, R"("children":{"left":0,"right":1})", R"("children":[1])",
         "invalid length 1, expected struct BinaryChildren with 2 elements", behind_r},
        {R, R"("children":{"left":0,"right":1})", R"("children":{"Left":0,"right":1})", "missing field `left`",
         behind_r},
        {R, leaf0, R"(["leaf",0,2,["regression_value",-1.5]])",
         "invalid length 3, expected struct variant NodeTreeNode::Leaf with 4 elements", behind_r},
        // A leaf ignores the fields of the other node kinds, however malformed.
        {R, R"("depth":2,)", R"("depth":2,"split":5,"children":null,"branches":{"a":[]},)", "", "", "", true},
        {R, R"("nodes":[)", R"("nodes":[5,)", "invalid type: integer `5`, expected internally tagged enum NodeTreeNode",
         behind_r},
        {R, R"("nodes":[)", R"("nodes":{},"x":[)", "invalid type: map, expected a sequence", behind_r},
        {R, R"("nodes":[)", R"("nodes":null,"x":[)", "invalid type: null, expected a sequence", behind_r},
        // The multiway branch.
        {M, R"("class_counts":[4,0])", R"("class_counts":[4,-1])", "invalid value: integer `-1`, expected usize",
         behind_m},
        {M, R"("class_counts":[4,0])", R"("class_counts":3)", "invalid type: integer `3`, expected a sequence",
         behind_m},
        {M, R"(,"class_counts":[4,0])", R"(,"class_counts":null)", ""},
        {M, R"("branches":[{"bin":0,"child":0},)", R"("branches":null,"x":[{"bin":0,"child":0},)",
         "invalid type: null, expected a sequence", behind_m},
        {M, R"({"bin":0,"child":0})", R"({"bin":65536,"child":0})", "invalid value: integer `65536`, expected u16",
         behind_m},
        {M, R"({"bin":0,"child":0})", R"({"child":0})", "missing field `bin`", behind_m},
        {M, R"({"bin":0,"child":0})", R"([0,0])", "", "", "", true},
        {M, R"("split_type":"binned_value_multiway")", R"("split_type":"anything")", ""},
        {M, R"("unmatched_leaf":{"prediction_kind":"class_index","class_index":1,"class_value":7.0})",
         R"("unmatched_leaf":{"prediction_kind":"class_index","class_index":1})", "missing field `class_value`",
         behind_m},
        {M, R"("unmatched_leaf":{"prediction_kind":"class_index","class_index":1,"class_value":7.0})",
         R"("unmatched_leaf":{"prediction_kind":1,"class_value":7,"class_index":1})", "", "", "", true},
        {M, R"("unmatched_leaf":{"prediction_kind":"class_index","class_index":1,"class_value":7.0})",
         R"("unmatched_leaf":["class_index",1])",
         "invalid length 1, expected struct variant LeafPayload::ClassIndex with 2 elements", behind_m},
        // Oblivious levels and leaves.
        {O, R"("bit_when_true":0,"bit_when_false":1)", R"("bit_when_true":256,"bit_when_false":1)",
         "invalid value: integer `256`, expected u8", behind_o},
        {O, R"({"split_type":"boolean_test","feature_index":1,"feature_name":"f1","bit_when_false":0,"bit_when_true":1})",
         R"(["boolean_test",1,"f1",0,1])", "", "", "", true},
        {O, R"({"split_type":"boolean_test","feature_index":1,"feature_name":"f1","bit_when_false":0,"bit_when_true":1})",
         R"(["boolean_test",1,"f1",0])",
         "invalid length 3, expected struct variant ObliviousSplit::BooleanTest with 4 elements", behind_o},
        {O, R"("split":{"split_type":"boolean_test","feature_index":1,"feature_name":"f1","bit_when_false":0,"bit_when_true":1},)",
         "", "missing field `split`", behind_o},
        {O, R"("leaf_indexing":{"bit_order":"msb_first",)", R"("leaf_indexing":{)", "missing field `bit_order`",
         behind_o},
        {O, R"("depth":2)", R"("depth":2.0)", "invalid type: floating point `2.0`, expected usize", behind_o},
        {O, R"({"leaf_index":0,)", R"({"leaf_index":0,"leaf_index":0,)", "duplicate field `leaf_index`", behind_o},
        {O, R"("levels":[)", R"("levels":[],"x":[)", ""},
        {O, R"({"representation":"oblivious_levels","tree_id":0,)", R"({"tree_id":0,"representation":"oblivious_levels",)",
         "", "", "", true},
    });
}

// Binnings and steps follow the same pattern as trees: the outer tag is checked directly in the
// text, the remaining fields after the whole record has been taken in. That is why a wrong tag is
// reported at the tag and a missing bound behind the record.
TEST(IrReadRefusals, BufferedBinningsAndSteps) {
    const Doc R = Doc::Regressor, M = Doc::Multiway;
    // The numeric binning comes first in its list, so the expected place behind it includes the
    // comma: `4.0}]},` closes the last bound, the bounds list and the binning, then takes the
    // separator.
    const std::string behind_numeric = "4.0}]},", behind_binary = R"("feature_index":1}])";
    // Malformed JSON is reported where it stands even inside a buffered record, so `nul` does not
    // wait for the record's end as a missing upper_bound does. A missing tag is placed at the
    // closing brace of its record, one byte before the comma. A step without fields accepts the
    // one-element array `["identity"]`, and any further element is counted against an expected
    // length of 0.
    run_mutations({
        {R, R"({"kind":"numeric",)", R"({"kind":"Numeric",)", "unknown variant `Numeric`, expected `numeric` or `binary`",
         R"("Numeric")"},
        {R, R"({"kind":"numeric",)", R"({"kind":1,)", "invalid type: integer `1`, expected variant identifier",
         R"("kind":1)"},
        {R, R"({"kind":"numeric","feature_index":0,)", R"({"feature_index":0,)", "missing field `kind`", "4.0}]}"},
        {R, R"("boundaries":[)", R"("boundaries":{},"x":[)", "invalid type: map, expected a sequence", behind_numeric},
        // A null bound reads (the import restores it from its place; see NullBinBounds below),
        // in the writer's form and in the forms only the general route reads.
        {R, R"({"bin":0,"upper_bound":1.5})", R"({"bin":0,"upper_bound":null})", ""},
        {R, R"({"bin":0,"upper_bound":1.5})", R"({"upper_bound":null,"bin":0})", ""},
        {R, R"({"bin":0,"upper_bound":1.5})", R"([0,null])", ""},
        {R, R"({"bin":0,"upper_bound":1.5})", R"({"bin":0,"upper_bound":nul})", "expected ident", "nul}"},
        {R, R"({"bin":0,"upper_bound":1.5})", R"({"bin":0,"upper_bound":1})", ""},
        {R, R"({"bin":0,"upper_bound":1.5})", R"({"bin":0})", "missing field `upper_bound`", behind_numeric},
        {R, R"({"bin":0,"upper_bound":1.5})", R"(5)", "invalid type: integer `5`, expected struct NumericBinBoundary",
         behind_numeric},
        {R, R"({"kind":"binary","feature_index":1})", R"({"kind":"binary","feature_index":1,"boundaries":[]})", ""},
        {R, R"({"kind":"binary","feature_index":1})", R"(["binary",1])", "", "", "", true},
        {R, R"({"kind":"binary","feature_index":1})", R"(["binary"])",
         "invalid length 0, expected struct variant FeatureBinning::Binary with 1 element", R"(["binary"]])"},
        {R, R"({"kind":"binary","feature_index":1})", R"({"kind":"binary","feature_index":-1})",
         "invalid value: integer `-1`, expected usize", "-1}]"},
        {R, R"({"op":"identity"})", R"({"op":"identity","labels":[1.0]})", "", "", "", true},
        {R, R"({"op":"identity"})", R"(["identity"])", "", "", "", true},
        {R, R"({"op":"identity"})", R"(["identity",5])", "invalid length 1, expected 0 elements in sequence",
         R"(["identity",5]])"},
        {R, R"({"op":"identity"})", R"({"labels":[]})", "missing field `op`", R"({"labels":[]})"},
        {R, R"({"op":"identity"})", R"({"op":"identity","op":"identity"})", "duplicate field `op`", R"("identity","op")"},
        {M, R"("labels":[3.0,7.0])", R"("labels":[0,true])", "invalid type: boolean `true`, expected f64",
         R"(true]}])"},
        {M, R"({"op":"map_class_index_to_label","labels":[3.0,7.0]})", R"(["map_class_index_to_label"])",
         "invalid length 0, expected struct variant PostprocessingStep::MapClassIndexToLabel with 1 element",
         R"(_label"]])"},
        {M, R"({"op":"map_class_index_to_label","labels":[3.0,7.0]})",
         R"({"labels":[3,7],"op":"map_class_index_to_label"})", "", "", "", true},
    });
}


// These are the same three fixtures the damage tables start from. If this test fails, failures in
// those tables may come from the base document rather than from the damage.
TEST(IrReadRoundTrip, HandMadeModels) {
    expect_round_trip(build_model_package_ir(TrainedModel(fx::regressor())), "regressor");
    expect_round_trip(build_model_package_ir(TrainedModel(fx::multiway_classifier())), "multiway");
    expect_round_trip(build_model_package_ir(TrainedModel(fx::oblivious_classifier())), "oblivious");
}

// Gives write access to the value inside the package, so the caller can change it before writing.
// It fits the regressor fixture, whose first tree is a node tree beginning with a regression leaf;
// for another shape std::get throws. The reference stays usable as long as the tree and node lists
// are not resized.
RegressionValueLeaf& first_regression_leaf(ModelPackageIr& ir) {
    auto& tree = std::get<NodeTreeDefinition>(ir.model.trees[0]);
    return std::get<RegressionValueLeaf>(std::get<LeafNode>(tree.nodes[0]).leaf);
}

// Every finite double comes back bit for bit, whatever its digits.
TEST(IrReadRoundTrip, DoublesComeBackBitForBit) {
    // Chosen to strain printing and parsing: the smallest subnormal, negative zero, the largest
    // finite double, a sum that needs 17 digits, a number just below the smallest normal one, and
    // values such as 1e23 that have no exact binary form. The literal 9007199254740993.0 is 2^53 +
    // 1 and is already rounded by the compiler, so what must survive is the stored double.
    const double values[] = {5e-324, -0.0, 1.7976931348623157e308, 0.1 + 0.2, 2.2250738585072011e-308,
                             9007199254740993.0, 1e23, -1.5e-7, 123456789012345680.0};
    for (const double v : values) {
        ModelPackageIr ir = build_model_package_ir(TrainedModel(fx::regressor()));
        first_regression_leaf(ir).value = v;
        // The same number is placed in two spots because they are read by different routes: the
        // leaf value sits in a tree and passes through buffered content, the weight is read
        // straight from the text.
        ir.model.aggregation.tree_weights = {v};
        JsonResult<ModelPackageIr> back = read_model_package_ir_json(compact(ir));
        ASSERT_TRUE(back) << back.error().message();
        // The bits are compared because == treats -0.0 and 0.0 as equal and would hide a lost
        // sign.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(first_regression_leaf(*back).value), std::bit_cast<std::uint64_t>(v));
        EXPECT_EQ(std::bit_cast<std::uint64_t>(back->model.aggregation.tree_weights[0]),
                  std::bit_cast<std::uint64_t>(v));
    }
}

// Not-finite values are written as null: an optional one reads back as none, a required one
// makes the document unreadable.
TEST(IrReadRoundTrip, NonFiniteValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ModelPackageIr ir = build_model_package_ir(TrainedModel(fx::regressor()));
    auto& tree = std::get<NodeTreeDefinition>(ir.model.trees[0]);
    // Node 4 of this fixture is the root, a binary branch with a numeric threshold. It is used
    // because its stats and split hold several optional numbers at once.
    auto& root = std::get<BinaryBranchNode>(tree.nodes[4]);
    // NaN and infinity are both tried, in the stats as well as in the split, since each of these
    // fields has to fall back to null by itself.
    root.stats.impurity = nan;
    root.stats.variance = std::numeric_limits<double>::infinity();
    std::get<NumericThresholdSplit>(root.split).threshold_upper_bound = nan;
    JsonResult<ModelPackageIr> back = read_model_package_ir_json(compact(ir));
    ASSERT_TRUE(back) << back.error().message();
    const auto& back_root = std::get<BinaryBranchNode>(std::get<NodeTreeDefinition>(back->model.trees[0]).nodes[4]);
    // The original held NaN here, so this document does not read back to equal records; the loss
    // is expected and limited to optional fields.
    EXPECT_EQ(back_root.stats.impurity, std::nullopt);
    EXPECT_EQ(back_root.stats.variance, std::nullopt);
    EXPECT_EQ(std::get<NumericThresholdSplit>(back_root.split).threshold_upper_bound, std::nullopt);
    // An absent bound is written out as null and not left out, which is why the text of such a
    // document stays the same through further reads and writes.
    EXPECT_NE(compact(*back).find(R"("threshold_upper_bound":null)"), std::string::npos);

    // The optional fields still hold their non-finite values from above, and that document was
    // readable. The refusal below can therefore come only from the required leaf value.
    first_regression_leaf(ir).value = nan;
    JsonResult<ModelPackageIr> refused = read_model_package_ir_json(compact(ir));
    ASSERT_FALSE(refused);
    // Just the wording is compared. Where faults inside a tree are placed is covered by the damage
    // tables.
    EXPECT_TRUE(refused.error().text == "invalid type: null, expected f64") << refused.error().message();
}

// Null bin bounds, however the text places them, import as the values their places give;
// a null between finite bounds was never written and is refused.
TEST(NullBinBounds, RestoredOnImportWhateverTheForm) {
    const std::string text = document(Doc::Regressor);
    // The complete bounds list of feature 0 as the writer prints it. The check below stops the
    // test early if the fixture or the writer changes, before a failed search could make replace
    // throw.
    const std::string bounds = R"([{"bin":0,"upper_bound":1.5},{"bin":1,"upper_bound":2.5},{"bin":2,"upper_bound":4.0}])";
    ASSERT_NE(text.find(bounds), std::string::npos);
    // Each call damages a fresh copy of the text. The lambda's deduced return type drops the
    // reference that replace yields, so the caller receives a string of its own and not a
    // reference to the local one.
    const auto with_bounds = [&](const std::string& replacement) {
        std::string out = text;
        return out.replace(out.find(bounds), bounds.size(), replacement);
    };
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::string bounds;
        std::vector<double> restored;
    };
    // Expected values by place: a null at the start becomes negative infinity, and one at the end
    // after a finite bound becomes positive infinity. With three nulls the list is restored as
    // negative infinity, positive infinity and NaN, so it still ascends with the NaN last. The
    // second case mixes the array form and swapped keys to show that the result depends on the
    // place and not on the spelling.
    const Case cases[] = {
        {R"([{"bin":0,"upper_bound":null},{"bin":1,"upper_bound":2.5},{"bin":2,"upper_bound":null}])",
         {-inf, 2.5, inf}},
        {R"([[0,null],{"upper_bound":2.5,"bin":1},{"upper_bound":null,"bin":2}])", {-inf, 2.5, inf}},
        {R"([{"bin":0,"upper_bound":null},{"bin":1,"upper_bound":null},{"bin":2,"upper_bound":null}])",
         {-inf, inf, POSITIVE_QUIET_NAN}},
    };
    // This goes through model_from_ir_json and not the plain reader, because the reader accepts a
    // null bound and the restoring happens on import.
    for (const Case& c : cases) {
        auto model = model_from_ir_json(with_bounds(c.bounds));
        ASSERT_TRUE(model) << c.bounds << "\n  " << model.error().message();
        // Entry 0 belongs to feature 0, the numeric feature whose bounds were replaced.
        const std::vector<NumericBinBoundary>& got = *model_bin_boundaries(*model)[0];
        // Must be fatal: the loop below indexes the expected list by the imported one's size.
        ASSERT_EQ(got.size(), c.restored.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].bin, i) << c.bounds;
            // A bit comparison is required for the restored NaN, which is not equal to itself, and
            // it also pins the NaN's sign and payload.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[i].upper_bound), std::bit_cast<std::uint64_t>(c.restored[i]))
                << c.bounds << " at " << i;
        }
    }
    // The null stands between 1.5 and 4.0, where neither infinity could keep the list ascending,
    // so no value can be derived from its place.
    auto refused = model_from_ir_json(
        with_bounds(R"([{"bin":0,"upper_bound":1.5},{"bin":1,"upper_bound":null},{"bin":2,"upper_bound":4.0}])"));
    ASSERT_FALSE(refused);
    // An import error names the section and the feature but carries no line or column, unlike the
    // reader's own errors.
    EXPECT_EQ(refused.error().message(),
              "Invalid preprocessing section: a null upper_bound of feature 0 stands between finite bounds.");
    // In the import's order of checks: after the version.
    std::string both = with_bounds(R"([{"bin":0,"upper_bound":1.5},{"bin":1,"upper_bound":null},{"bin":2,"upper_bound":4.0}])");
    // The first "1.0.0" in the text is the version field. The document now has two faults, and the
    // expected message shows which of them the import reports.
    both.replace(both.find("1.0.0"), 5, "1.0.1");
    EXPECT_EQ(model_from_ir_json(both).error().message(), "Unsupported IR version: 1.0.1.");
}

// A fault deep inside the second of three trees is placed behind that tree: past its
// closing brace, the comma and the whitespace up to the third tree.
TEST(IrReadRefusals, FaultInTheSecondOfThreeTrees) {
    // Three trees are built from the fixture's single one, with uneven whitespace between them, so
    // the expected position depends on exactly which bytes count as belonging to the damaged tree.
    const std::string text = document(Doc::Regressor);
    // 9 is the length of `"trees":[`, so `open` is the offset of the tree's opening brace. `close`
    // is the offset of the bracket that ends the list, and the text between them is the one tree.
    const std::size_t open = text.find("\"trees\":[") + 9;
    const std::size_t close = text.find("],\"aggregation\"");
    const std::string tree = text.substr(open, close - open);
    std::string bad = tree;
    // 17 bytes cover the quoted key, the colon and the digit. A boolean is valid JSON but not a
    // u16, so the fault surfaces when the record is read and not while the text is scanned.
    bad.replace(bad.find("\"threshold_bin\":1"), 17, "\"threshold_bin\":true");
    // Both separators are 4 bytes long: a comma, a line feed and two spaces, then a space, a
    // comma, a line feed and a tab. The position computed below relies on these lengths.
    const std::string trees = tree + ",\n  " + bad + " ,\n\t" + tree;
    const std::string damaged = text.substr(0, open) + trees + text.substr(close);
    JsonResult<ModelPackageIr> got = read_model_package_ir_json(damaged);
    ASSERT_FALSE(got);
    // Adds up the first tree, its separator, the damaged tree and the second separator, which
    // gives the offset where the third tree begins.
    const std::size_t k = open + tree.size() + 4 + bad.size() + 4;
    EXPECT_EQ(got.error().message(), "invalid type: boolean `true`, expected u16" + position_text(damaged, k));
    EXPECT_EQ(got.error().line, 3u);
    EXPECT_EQ(got.error().column, 1u);
}

// ---- Hostile input ----

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(IrReadHostile, DeepNesting) {
    // The root itself: refused at once as the wrong kind of value for its first field.
    const std::string deep = nested_arrays(100000);
    JsonResult<ModelPackageIr> root = read_model_package_ir_json(deep);
    ASSERT_FALSE(root);
    // The outer bracket is taken as the array form of the root, whose first element must be the
    // version string. The second bracket is already the wrong kind, hence column 1, with one byte
    // consumed.
    EXPECT_EQ(root.error().message(), "invalid type: sequence, expected a string at line 1 column 1");
    // Inside an object the root nests into: the 128th level that is read is refused.
    const std::string in_field = R"({"ir_version":"1.0.0","format_name":"x","producer":{"library":)" + deep + "}}";
    JsonResult<ModelPackageIr> field = read_model_package_ir_json(in_field);
    ASSERT_FALSE(field);
    EXPECT_EQ(field.error().text, "invalid type: sequence, expected a string");

    const std::string text = document(Doc::Regressor);
    // Inside an unknown key of a plain record: skipped, the document loads.
    for (const std::string& section : {std::string(R"("model":{)"), std::string(R"("determinism":{)")}) {
        std::string skipped = text;
        // Inserted right after the section's opening brace and followed by a comma, which keeps
        // the object valid. Skipping an unknown value applies no depth limit here, unlike
        // buffering it below.
        skipped.insert(skipped.find(section) + section.size(), R"("deep":)" + deep + ",");
        JsonResult<ModelPackageIr> ok = read_model_package_ir_json(skipped);
        ASSERT_TRUE(ok) << ok.error().message();
        // The skipped value must leave no trace: the records written again equal the text before
        // the insertion.
        EXPECT_EQ(compact(*ok), text);
    }
    // Inside a tree, which is buffered and so read: refused at the 128th level counted from
    // the root (root, model, trees and the tree take four).
    std::string buffered = text;
    const std::string at = R"({"representation":"node_tree",)";
    // Offset just behind the tag and its comma, taken before the insertion. It stays valid for
    // `fits` below, which starts from the same unchanged text.
    const std::size_t p = buffered.find(at) + at.size();
    buffered.insert(p, R"("deep":)" + deep + ",");
    JsonResult<ModelPackageIr> refused = read_model_package_ir_json(buffered);
    ASSERT_FALSE(refused);
    // `"deep":` takes 7 bytes. The four enclosing levels plus 124 opening brackets make 128, so
    // the error stands at the 124th bracket.
    EXPECT_EQ(refused.error().message(),
              "recursion limit exceeded" + position_text(buffered, p + 7 + 124));
    // Exactly at the limit a value still reads: 127 levels in all.
    std::string fits = text;
    // One bracket fewer than above reaches the limit: 4 + 123 = 127. The two cases together pin
    // the boundary from both sides.
    fits.insert(p, R"("deep":)" + nested_arrays(123) + ",");
    EXPECT_TRUE(read_model_package_ir_json(fits));
    // Inside a plain record of a tree (a node's stats) the levels count as well, and a
    // shallow unknown value there is buffered and dropped.
    const std::string stats = R"("stats":{)";
    // Points into the first node's stats, which lie deeper than the tree itself. Only the wording
    // is checked here, so the case does not depend on how many levels enclose the stats.
    const std::size_t q = text.find(stats) + stats.size();
    std::string in_stats = text;
    in_stats.insert(q, R"("deep":)" + deep + ",");
    JsonResult<ModelPackageIr> refused_stats = read_model_package_ir_json(in_stats);
    ASSERT_FALSE(refused_stats);
    EXPECT_EQ(refused_stats.error().text, "recursion limit exceeded");
    std::string shallow = text;
    // Three harmless levels under an unknown key show that the refusal above is due to the depth
    // and not to the key.
    shallow.insert(q, R"("deep":[[{"a":1}]],)");
    JsonResult<ModelPackageIr> read = read_model_package_ir_json(shallow);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(compact(*read), text);
}

// Every proper prefix of a document is refused at its end, never read as a document and
// never read past.
TEST(IrReadHostile, EveryTruncationIsRefused) {
    // The three texts cover the node, multiway and oblivious forms, and the indented one adds cuts
    // inside whitespace. None may end in a line feed: the prefix without it would be a complete
    // document and would read.
    for (const std::string& text : {document(Doc::Multiway), document(Doc::Oblivious),
                                    model_to_ir_json_pretty(TrainedModel(fx::regressor()))}) {
        // Starts at the empty text and stops before the full length, which is the one cut that
        // reads. Each prefix is parsed from its beginning, so the work grows with the square of
        // the text's length; larger fixtures would slow this test noticeably.
        for (std::size_t n = 0; n < text.size(); ++n) {
            // A copy of exactly n bytes, so that a read past the end is caught under ASan.
            const std::unique_ptr<char[]> bytes(new char[n == 0 ? 1 : n]);
            std::copy_n(text.data(), n, bytes.get());
            // The view carries its length and the buffer has no terminating zero, so the reader
            // must rely on the length alone.
            const std::string_view prefix(bytes.get(), n);
            JsonResult<ModelPackageIr> got = read_model_package_ir_json(prefix);
            ASSERT_FALSE(got) << n;
            // Whatever was being read at the cut, be it a number, an escape, a key or a buffered
            // tree, the message must speak of the early end and not of a malformed token. The
            // checks are fatal so that one fault does not repeat for thousands of prefixes.
            ASSERT_TRUE(got.error().text.starts_with("EOF while parsing")) << n << ": " << got.error().message();
            // The position must be the prefix's full length: no byte before the cut may be blamed
            // for the early end.
            ASSERT_EQ(got.error().message(), got.error().text + position_text(prefix, n)) << n;
        }
    }
}

}  // namespace
}  // namespace wendlemoor
