// Reading whole IR documents back: documents written from trained and hand-made models read
// back to the same records and write again to the same text; crafted damage is refused with
// the exact message and position; hostile nesting, sizes and truncation are refused or
// skipped without crashing or growing without bound.
//
// The trained models come from the real learners (linked into this test program) on small
// deterministic tables, so every tree type, representation and ensemble kind is covered.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ir/build.hpp"
#include "ir/json_read.hpp"
#include "ir/json_writer.hpp"
#include "train/entry.hpp"

namespace wendlemoor {
namespace {

// 120 rows: feature 0 numeric, feature 1 binary (0/1), feature 2 numeric with ties.
Table training_table(std::vector<double> y, std::size_t canaries) {
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < y.size(); ++i)
        rows.push_back({static_cast<double>((i * 37) % 23) * 0.25 - 1.0, static_cast<double>(i % 2),
                        static_cast<double>((i * 11) % 5)});
    auto t = build_table(std::move(rows), std::move(y), canaries, BinsSetting::automatic());
    EXPECT_TRUE(t);
    return std::move(*t);
}

std::vector<double> targets(std::size_t classes) {
    std::vector<double> y;
    for (std::size_t i = 0; i < 120; ++i) {
        const double x0 = static_cast<double>((i * 37) % 23) * 0.25 - 1.0;
        if (classes == 0) {
            y.push_back(x0 * 1.75 + static_cast<double>(i % 2) * 0.3 + static_cast<double>(i % 7) / 9.0);
        } else if (classes == 2) {
            y.push_back(x0 < 1.5 ? 1.0 : 3.0);
        } else {
            const std::size_t bucket = x0 < 0.5 ? 0 : x0 < 3.0 ? 1 : 2;
            y.push_back(static_cast<double>((bucket + (i % 2) * (x0 > 2.0 ? 1 : 0)) % classes) * 2.0 + 1.0);
        }
    }
    return y;
}

struct Kind {
    std::string name;
    TrainingOptions options;
    std::size_t classes;  // 0: regression
    std::size_t canaries = 1;
};

std::vector<Kind> every_kind() {
    std::vector<Kind> kinds;
    const auto add = [&](std::string name, Algorithm algorithm, Task task, TreeType tree_type,
                         std::size_t classes) {
        TrainingOptions o;
        o.algorithm = algorithm;
        o.task = task;
        o.tree_type = tree_type;
        o.physical_cores = 1;
        o.max_depth = 4;
        if (algorithm != Algorithm::DecisionTree) o.n_trees = 3;
        if (algorithm == Algorithm::RandomForest) o.compute_oob = true;
        if (algorithm == Algorithm::GradientBoosting) o.seed = 11;
        kinds.push_back({std::move(name), o, classes});
    };
    using A = Algorithm;
    using T = TreeType;
    const Task C = Task::Classification, R = Task::Regression;
    add("dt id3", A::DecisionTree, C, T::Id3, 3);
    add("dt c45", A::DecisionTree, C, T::C45, 3);
    add("dt cart classifier", A::DecisionTree, C, T::Cart, 3);
    add("dt randomized classifier", A::DecisionTree, C, T::Randomized, 3);
    add("dt oblivious classifier", A::DecisionTree, C, T::Oblivious, 3);
    add("dt cart regressor", A::DecisionTree, R, T::Cart, 0);
    add("dt randomized regressor", A::DecisionTree, R, T::Randomized, 0);
    add("dt oblivious regressor", A::DecisionTree, R, T::Oblivious, 0);
    add("rf cart classifier", A::RandomForest, C, T::Cart, 3);
    add("rf id3 classifier", A::RandomForest, C, T::Id3, 3);
    add("rf oblivious regressor", A::RandomForest, R, T::Oblivious, 0);
    add("gbm cart classifier", A::GradientBoosting, C, T::Cart, 2);
    kinds.back().canaries = 0;  // the shuffled copy wins the first root of this small table
    add("gbm oblivious regressor", A::GradientBoosting, R, T::Oblivious, 0);
    add("gbm randomized regressor", A::GradientBoosting, R, T::Randomized, 0);
    return kinds;
}

TrainedModel train(const Kind& kind) {
    const Table table = training_table(targets(kind.classes), kind.canaries);
    auto model = train_model(table, kind.options);
    EXPECT_TRUE(model) << kind.name << ": " << (model ? "" : model.error().message());
    return std::move(*model);
}

std::string compact(const ModelPackageIr& ir) {
    std::string out;
    write_model_package_ir_json(out, ir, JsonLayout::Compact);
    return out;
}

std::string pretty(const ModelPackageIr& ir) {
    std::string out;
    write_model_package_ir_json(out, ir, JsonLayout::Pretty);
    return out;
}

// The document read back from `text` must write again to `text` in the same layout and to
// the other layout's text of the original.
void expect_round_trip(const ModelPackageIr& ir, const std::string& label) {
    for (const bool is_pretty : {false, true}) {
        const std::string text = is_pretty ? pretty(ir) : compact(ir);
        JsonResult<ModelPackageIr> back = read_model_package_ir_json(text);
        ASSERT_TRUE(back) << label << ": " << back.error().message();
        EXPECT_EQ(is_pretty ? pretty(*back) : compact(*back), text) << label;
        EXPECT_EQ(compact(*back), compact(ir)) << label;
    }
}

TEST(IrReadRoundTrip, EveryTrainedKindCompactAndPretty) {
    for (const Kind& kind : every_kind()) {
        const TrainedModel model = train(kind);
        const ModelPackageIr ir = build_model_package_ir(model);
        expect_round_trip(ir, kind.name);
        JsonResult<ModelPackageIr> back = read_model_package_ir_json(model_to_ir_json(model));
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == ir) << kind.name;
    }
}

}  // namespace
}  // namespace wendlemoor

#include "ir_read_fixtures.hpp"

namespace wendlemoor {
namespace {

namespace fx = read_fixtures;

enum class Doc { Regressor, Multiway, Oblivious };

std::string document(Doc doc) {
    switch (doc) {
        case Doc::Regressor: return model_to_ir_json(TrainedModel(fx::regressor()));
        case Doc::Multiway: return model_to_ir_json(TrainedModel(fx::multiway_classifier()));
        case Doc::Oblivious: return model_to_ir_json(TrainedModel(fx::oblivious_classifier()));
    }
    return {};
}

// One damaged document: the first occurrence of `find` (through the byte before `until`
// when that is given, to the end of the text when `until` is "$") becomes `replace`. The
// error must name the last byte of the first `anchor` at or after the replacement (the
// text's end when `anchor` is "$"); a `message` of "" means the document reads, and then
// `same` says it reads to the records of the undamaged document.
struct Mutation {
    Doc doc;
    std::string find;
    std::string replace;
    std::string message;
    std::string anchor = {};
    std::string until = {};
    bool same = false;
};

std::string mutate(const Mutation& m, std::size_t& at) {
    std::string text = document(m.doc);
    at = text.find(m.find);
    EXPECT_NE(at, std::string::npos) << m.find;
    if (at == std::string::npos) return text;
    std::size_t end = at + m.find.size();
    if (m.until == "$") {
        end = text.size();
    } else if (!m.until.empty()) {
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

void run_mutations(const std::vector<Mutation>& cases) {
    for (const Mutation& m : cases) {
        std::size_t at = 0;
        const std::string text = mutate(m, at);
        JsonResult<ModelPackageIr> got = read_model_package_ir_json(text);
        if (m.message.empty()) {
            ASSERT_TRUE(got) << m.replace << "\n  " << got.error().message();
            if (m.same) EXPECT_EQ(compact(*got), document(m.doc)) << m.replace;
            continue;
        }
        ASSERT_FALSE(got) << m.replace;
        const std::string anchor = m.anchor.empty() ? m.replace : m.anchor;
        std::size_t k = text.size();
        if (anchor != "$") {
            const std::size_t a = text.find(anchor, at);
            ASSERT_NE(a, std::string::npos) << anchor;
            k = a + anchor.size();
        }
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

}  // namespace
}  // namespace wendlemoor

namespace wendlemoor {
namespace {

// ---- The plain records read straight from the text ----

TEST(IrReadRefusals, PlainRecords) {
    const Doc R = Doc::Regressor, M = Doc::Multiway;
    const std::string notes =
        R"(,"notes":"Inference is deterministic when the serialized preprocessing artifacts are applied before split evaluation.")";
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
    for (const auto& [text, message] : cases) {
        JsonResult<ModelPackageIr> got = read_model_package_ir_json(text);
        ASSERT_FALSE(got) << text;
        EXPECT_EQ(got.error().message(), message) << text;
    }
}

// Positions count lines by line feeds and columns in bytes, in pretty text as in compact.
TEST(IrReadRefusals, PrettyTextPositions) {
    std::string text = model_to_ir_json_pretty(TrainedModel(fx::regressor()));
    const std::size_t at = text.find("\"num_features\": 2");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 17, "\"num_features\": -2");
    JsonResult<ModelPackageIr> got = read_model_package_ir_json(text);
    ASSERT_FALSE(got);
    // Line 15 is four spaces, "num_features": and the value; its 2 is byte 22.
    EXPECT_EQ(got.error().message(), "invalid value: integer `-2`, expected usize at line 15 column 22");
}

}  // namespace
}  // namespace wendlemoor
