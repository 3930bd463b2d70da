// The compiled artifact: its bytes, loading with the order of failures (header, decoding, IR
// import, stored runtime, core count), every kind loading to the same model and runtime, the
// stored runtime checked against its model, and hostile inputs (cut, flipped, nested, huge
// declared sizes) refused without crashing or reserving memory the input cannot back.
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstdlib>
#include <functional>
#include <limits>
#include <new>
#include <string>

#include "artifact/compiled_artifact.hpp"
#include "artifact/ir_cbor.hpp"
#include "artifact/runtime_cbor.hpp"
#include "../artifact/cbor_bytes.hpp"
#include "infer/predict.hpp"
#include "infer/runtime/layout.hpp"
#include "ir/build.hpp"
#include "ir/import.hpp"
#include "allocation_count.hpp"
#include "trained_models.hpp"

// Bytes held by operator new while tracking is on (allocation_count.hpp): the test of
// reservations measures the peak of what a read holds at once.
using wendlemoor::test::live_bytes;
using wendlemoor::test::peak_bytes;
using wendlemoor::test::tracking;

using namespace wendlemoor;
using namespace wendlemoor::cbor_test;

namespace {

// Expected messages are built as this prefix, the decoder's own text and a final full stop.
const std::string DECODE = "Failed to decode compiled artifact: ";

// A trained model with the runtime built from it and the artifact written from both. Tests take
// the parts from here to assemble altered artifacts by hand.
struct Built {
    TrainedModel model;
    OptimizedRuntime runtime;
    Bytes artifact;
};

// Trains first, since the runtime is derived from the finished model and the artifact needs both.
// The artifact is moved out of its result to avoid copying the bytes.
Built build(const artifact_test::Kind& kind) {
    Built b{artifact_test::train(kind), {}, {}};
    b.runtime = build_optimized_runtime(b.model);
    auto artifact = write_compiled_artifact(b.model, b.runtime);
    EXPECT_TRUE(artifact);
    b.artifact = std::move(*artifact);
    return b;
}

// The bare encoded IR, without key or header, so that a test can place it under any key, in any
// order or inside an array.
Bytes ir_item(const ModelPackageIr& ir) {
    Bytes out;
    CborWriter w(out);
    write_model_package_ir_cbor(ir, w);
    return out;
}

// The counterpart for the runtime. Tests pass altered runtimes through it to build artifacts that
// are well formed but do not fit their model.
Bytes runtime_item(const OptimizedRuntime& runtime) {
    Bytes out;
    CborWriter w(out);
    write_optimized_runtime_cbor(runtime, w);
    return out;
}

// Puts the header before any payload, even one that cannot be decoded, so a test reaches the
// failures that come after the header check.
Bytes framed(const Bytes& payload) { return frame_compiled_artifact(payload); }

// The load's text: "<loaded>" or the artifact error's message.
std::string load_text(const Bytes& artifact, std::optional<std::uint64_t> cores = 1, std::size_t available = 4) {
    // The defaults ask for 1 core of 4, a valid request. A core count failure can therefore appear
    // only in cases that pass another count, such as 0.
    auto loaded = read_compiled_artifact(artifact, cores, available);
    return loaded ? "<loaded>" : loaded.error().message();
}

// Built on the first call and then shared, which saves training again. Callers must copy a part
// before changing it.
const Built& small_forest() {
    static const Built built = build(artifact_test::kind_named(artifact_test::every_kind(), "rf cart classifier"));
    return built;
}

// Returns the same object on each call, which the last test relies on when it compares addresses
// to recognise the small tree.
const Built& small_tree() {
    static const Built built = build(artifact_test::kind_named(artifact_test::every_kind(), "dt cart regressor"));
    return built;
}

// Checks the written bytes against a hand-assembled artifact, then loads them under three core
// requests and writes the loaded parts back.
TEST(CompiledArtifact, EveryKindLoadsItsModelAndTheRuntimeAsStored) {
    for (const artifact_test::Kind& kind : artifact_test::every_kind()) {
        const Built b = build(kind);
        // The first 22 bytes are pinned literally: 8 of header, 1 opening the map, 12 for the key
        // semantic_ir with its length, and 1 opening its value. A change to any of them changes
        // the format.
        EXPECT_EQ(hex(Bytes(b.artifact.begin(), b.artifact.begin() + 22)),
                  "57 4D 43 41 01 00 01 00 A2 6B 73 65 6D 61 6E 74 69 63 5F 69 72 AB")
            << kind.name;
        // Fixes the whole layout too: a map of two entries with the IR first and the runtime
        // second, and nothing after them.
        EXPECT_EQ(b.artifact, framed(h("A2") + t("semantic_ir") + ir_item(build_model_package_ir(b.model)) +
                                     t("runtime") + runtime_item(b.runtime)))
            << kind.name;
        // The writer must hand back a buffer without spare capacity.
        EXPECT_EQ(b.artifact.capacity(), b.artifact.size());
        // With 2 cores available, a request for 1 gives 1 thread, no request gives 2, and a
        // request for 1000 is cut down to 2 instead of being refused.
        for (const std::optional<std::uint64_t> cores : {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(),
                                                         std::optional<std::uint64_t>(1000)}) {
            auto loaded = read_compiled_artifact(b.artifact, cores, 2);
            ASSERT_TRUE(loaded) << kind.name << ": " << loaded.error().message();
            EXPECT_TRUE(loaded->runtime == b.runtime) << kind.name;
            EXPECT_EQ(loaded->executor.threads, cores == 1u ? 1u : 2u);
            // A pool exists exactly when there are at least two threads; a single thread runs
            // without one.
            EXPECT_EQ(loaded->executor.pool != nullptr, loaded->executor.threads >= 2);
            auto again = write_compiled_artifact(loaded->model, loaded->runtime);
            ASSERT_TRUE(again);
            // The runtime is written back exactly as it was read.
            const Bytes runtime_bytes = runtime_item(b.runtime);
            // The runtime is the last entry, so its bytes must be the tail of the rewritten
            // artifact. Comparing from the end avoids having to know how long the IR before it is.
            EXPECT_TRUE(std::equal(runtime_bytes.begin(), runtime_bytes.end(), again->end() - runtime_bytes.size()));
        }
        auto core = load_compiled_artifact(b.artifact, 1);
        ASSERT_TRUE(core) << kind.name;
        EXPECT_TRUE(core->runtime() == b.runtime);
    }
}

// Several cases carry two faults at once, and the expected text shows which one must be reported
// first. Others show which departures from the written layout still load.
TEST(CompiledArtifact, FailuresInTheirOrder) {
    const Built& b = small_tree();
    // Drops the 8 header bytes, so cases can put another header, a tag or extra entries before the
    // same payload.
    const Bytes payload(b.artifact.begin() + 8, b.artifact.end());
    // Only the version is changed, so the document still decodes and fails later, in the import.
    ModelPackageIr bad_ir = build_model_package_ir(b.model);
    bad_ir.ir_version = "9.9.9";
    const Bytes bad_import = framed(h("A2") + t("semantic_ir") + ir_item(bad_ir) + t("runtime") + runtime_item(b.runtime));
    // Taken with a valid core count, so it is the plain import failure. The case that reuses this
    // artifact asks for 0 cores and must give the same text, which proves that the import comes
    // before the core count.
    const std::string import_text = load_text(bad_import);
    // A wrong magic wins over a wrong version, and a header without payload fails in decoding
    // although 0 cores are asked for. In the duplicate case the second runtime has a broken value,
    // yet the repeated key is reported, so it is refused before that value is read. Unknown
    // entries, reversed entries, a leading tag and bytes after the map are accepted.
    const struct {
        const char* what;
        Bytes artifact;
        std::optional<std::uint64_t> cores;
        std::string result;
    } cases[] = {
        {"empty", {}, 1, "Compiled artifact is too short: expected at least 8 bytes, found 0."},
        {"wrong magic and version", h("4A 55 4E 4B 02 00 02 00") + payload, 1,
         "Compiled artifact has invalid magic bytes: [74, 85, 78, 75]."},
        {"header only", h("57 4D 43 41 01 00 01 00"), 0, DECODE + END_OF_INPUT + "."},
        {"syntax", framed(h("FC")), 1, DECODE + "Syntax(0)."},
        {"payload as array", framed(h("82") + ir_item(build_model_package_ir(b.model)) + runtime_item(b.runtime)), 1,
         DECODE + semantic("invalid type: sequence, expected map") + "."},
        {"no runtime", framed(h("A1") + t("semantic_ir") + ir_item(build_model_package_ir(b.model))), 1,
         DECODE + semantic("missing field `runtime`") + "."},
        {"neither entry", framed(h("A0")), 1, DECODE + semantic("missing field `semantic_ir`") + "."},
        {"runtime twice", framed(h("A3") + t("runtime") + runtime_item(b.runtime) + t("semantic_ir") +
                                 ir_item(build_model_package_ir(b.model)) + t("runtime") + h("FC")),
         1, DECODE + semantic("duplicate field `runtime`") + "."},
        {"import before the core count", bad_import, 0, import_text},
        {"core count", b.artifact, 0, "Requested 0 physical cores, but the available physical core count is 4."},
        {"reversed entries", framed(h("A2") + t("runtime") + runtime_item(b.runtime) + t("semantic_ir") +
                                    ir_item(build_model_package_ir(b.model))),
         1, "<loaded>"},
        {"extra entry", framed(h("A3") + t("extra") + h("82 A0 9F FF") + Bytes(payload.begin() + 1, payload.end())), 1, "<loaded>"},
        {"bytes appended", b.artifact + h("FC FF 00 12"), 1, "<loaded>"},
        {"behind a tag", framed(h("D9 D9 F7") + payload), 1, "<loaded>"},
    };
    for (const auto& c : cases) EXPECT_EQ(load_text(c.artifact, c.cores), c.result) << c.what;
    EXPECT_EQ(import_text, "Unsupported IR version: 9.9.9.") << "the import's own text, unchanged";
}

// A stored runtime is used as read, so it must fit its model before anything evaluates it.
TEST(CompiledArtifact, StoredRuntimeMustFitItsModel) {
    // Each tree shape gets its own model, because the runtime's alternatives differ by shape and
    // each has its own indices and counts to check.
    const auto kinds = artifact_test::every_kind();
    const Built tree = build(artifact_test::kind_named(kinds, "dt cart regressor"));
    const Built multiway = build(artifact_test::kind_named(kinds, "dt id3"));
    const Built forest = small_forest();
    const Built boosted = build(artifact_test::kind_named(kinds, "gbm cart classifier"));
    const Built oblivious = build(artifact_test::kind_named(kinds, "dt oblivious regressor"));
    using R = OptimizedRuntime;
    // Copies the tree's runtime and redirects its first branch only, so the expected message can
    // name node 0.
    auto flat_with_jump = [&](std::uint64_t jump) {
        R runtime = tree.runtime;
        auto& nodes = std::get<R::BinaryRegressor>(runtime.value).nodes;
        for (auto& node : nodes)
            if (auto* branch = std::get_if<OptimizedBranch>(&node.value)) {
                branch->jump_index = jump;
                break;
            }
        return runtime;
    };
    // Applies one change to a copy of the multiway runtime, leaving the original intact for the
    // sizes quoted in the expected texts.
    auto standard = [&](auto change) {
        R runtime = multiway.runtime;
        change(std::get<R::StandardClassifier>(runtime.value));
        return runtime;
    };
    // A tree of n levels needs 2^n leaves, and 2^64 does not fit in 64 bits. A check that computed
    // the leaf count without limiting the levels first could be misled here, where the leaf list
    // is empty.
    R levels64 = R::ObliviousRegressor{std::vector<std::uint64_t>(64, 0), std::vector<std::uint16_t>(64, 0), {}};
    // The booster separates two classes, so a third label contradicts the kind of runtime itself,
    // whatever the model says.
    R boosted3 = boosted.runtime;
    std::get<R::BoostedBinaryClassifier>(boosted3.value).class_labels.push_back(5.0);
    // Drops one weight and keeps the trees, so weights and trees no longer match the model's
    // counts.
    R short_weights = boosted.runtime;
    std::get<R::BoostedBinaryClassifier>(short_weights.value).tree_weights.pop_back();
    R fewer_members = forest.runtime;
    std::get<R::ForestClassifier>(fewer_members.value).trees.pop_back();
    // Redirects all branches to feature 3. The input has 3 features, with indices 0 to 2, so this
    // is the first index out of range.
    R far_feature = tree.runtime;
    for (auto& node : std::get<R::BinaryRegressor>(far_feature.value).nodes)
        if (auto* branch = std::get_if<OptimizedBranch>(&node.value)) branch->feature_index = 3;
    // The largest index is the hardest for a bounds check: adding 1 to it wraps to 0, so a test
    // written as index + 1 <= size would let it through.
    const std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    // Each row pairs a model with a runtime that does not fit it. An empty detail means that the
    // message is only searched for a fragment, not compared as a whole.
    const struct {
        const char* what;
        const Built& model;
        R runtime;
        std::string detail;
    } cases[] = {
        {"64 oblivious levels", oblivious, levels64, "Invalid optimized runtime: an oblivious tree of 64 levels has 0 leaves"},
        {"jump index 2^64-1", tree, flat_with_jump(MAX),
         "Invalid optimized runtime: node 0 jumps to node 18446744073709551615, outside the nodes after it (" +
             std::to_string(std::get<R::BinaryRegressor>(tree.runtime.value).nodes.size()) + " nodes)"},
        {"root 2^64-1", multiway, standard([](auto& v) { v.root = MAX; }),
         "Invalid optimized runtime: the root 18446744073709551615 is outside " +
             std::to_string(std::get<R::StandardClassifier>(multiway.runtime.value).nodes.size()) + " nodes"},
        {"max_bin_index 2^64-1", multiway, standard([&](auto& v) {
             for (auto& node : v.nodes)
                 if (auto* m = std::get_if<OptimizedClassifierNode::Multiway>(&node.value)) {
                     // One more than this would be the number of bins to cover, and that sum wraps
                     // to 0. The check has to refuse the value without relying on it.
                     m->max_bin_index = MAX;
                     break;
                 }
         }),
         ""},
        {"boosted classifier of three labels", boosted, boosted3,
         "Invalid optimized runtime: a boosted classifier has 3 class labels instead of 2"},
        {"feature beyond the IR's count", tree, far_feature,
         "Invalid optimized runtime: node 0 reads feature 3 of an input with 3 features"},
        {"regressor for a classifier", multiway, tree.runtime,
         "Invalid optimized runtime: a regressor for a classification model"},
        {"single tree for a forest", forest, multiway.runtime, "Invalid optimized runtime: a single tree for a random forest"},
        {"member count", forest, fewer_members, "Invalid optimized runtime: 2 trees for a model of 3 trees"},
        {"weights count", boosted, short_weights,
         "Invalid optimized runtime: " +
             std::to_string(std::get<R::BoostedBinaryClassifier>(boosted.runtime.value).trees.size() - 1) +
             " tree weights for a model of " +
             std::to_string(std::get<R::BoostedBinaryClassifier>(boosted.runtime.value).trees.size())},
        {"label count", forest, [&] {
             // Removes the last class everywhere: from the forest's labels, each member's labels
             // and the probabilities in the nodes. The runtime stays consistent in itself, so only
             // the comparison with the model's 3 classes can refuse it.
             R runtime = forest.runtime;
             auto& v = std::get<R::ForestClassifier>(runtime.value);
             v.class_labels.pop_back();
             for (auto& member : v.trees) std::visit([](auto& m) {
                 // The variant's alternatives have different members, and the requires tests let
                 // one visitor shorten just the lists that an alternative has.
                 if constexpr (requires { m.class_labels; }) m.class_labels.pop_back();
                 if constexpr (requires { m.nodes; })
                     for (auto& node : m.nodes) std::visit([](auto& n) {
                         if constexpr (requires { n.probabilities; }) n.probabilities.pop_back();
                         if constexpr (requires { n.fallback_probabilities; }) n.fallback_probabilities.pop_back();
                     }, node.value);
             }, member.value);
             return runtime;
         }(),
         "Invalid optimized runtime: 2 class labels for a model of 3"},
    };
    for (const auto& c : cases) {
        // The limit for feature indices comes from the IR's input schema, as the runtime itself is
        // what is being checked.
        const std::uint64_t n_features = build_model_package_ir(c.model.model).input_schema.feature_count;
        auto checked = check_stored_runtime(c.model.model, c.runtime, n_features);
        ASSERT_FALSE(checked) << c.what;
        if (!c.detail.empty()) EXPECT_EQ(checked.error(), c.detail) << c.what;
        else EXPECT_NE(checked.error().find("for bins up to 18446744073709551615"), std::string::npos) << checked.error();
        // The same through a whole artifact: refused as undecodable, before the core count.
        const Bytes artifact = framed(h("A2") + t("semantic_ir") + ir_item(build_model_package_ir(c.model.model)) +
                                      t("runtime") + runtime_item(c.runtime));
        // Asking for 0 cores shows the order again: the misfit is reported as a decoding failure
        // before the core count is looked at.
        EXPECT_EQ(load_text(artifact, 0), DECODE + checked.error() + ".") << c.what;
    }
}

// A document that imports compiles into an artifact that loads and predicts as the optimized
// model it was written from. The documents are the system's own, changed where the import
// leaves room: class labels given to regressors (which only a classifier uses), and class
// counts whose total reaches 2^64 - 1.
TEST(CompiledArtifact, DocumentsThatImportGiveArtifactsThatLoad) {
    using Change = std::function<void(ModelPackageIr&)>;
    // The labels are captured by value, because the returned change is stored in the table and
    // runs long after this call has ended.
    const auto training_labels = [](std::vector<double> labels) -> Change {
        return [labels](ModelPackageIr& ir) { ir.training_metadata.class_labels = labels; };
    };
    const auto class_order = [](std::vector<double> labels) -> Change {
        return [labels](ModelPackageIr& ir) { ir.output_schema.class_order = labels; };
    };
    // Every counted node of a three-class tree: most rows in one class, one in each other.
    const Change huge_counts = [](ModelPackageIr& ir) {
        // The counts add up to 2^64 - 3 + 1 + 1 = 2^64 - 1, the largest total that does not wrap.
        // One more row would make it 0.
        const std::vector<std::uint64_t> counts{UINT64_MAX - 2, 1, 1};
        for (TreeDefinition& tree : ir.model.trees) {
            // Trees come in two representations. Node trees keep counts in their nodes, inner ones
            // included, while oblivious trees are changed in their leaves.
            if (auto* nodes = std::get_if<NodeTreeDefinition>(&tree)) {
                for (NodeTreeNode& node : nodes->nodes) std::visit([&](auto& n) { n.stats.class_counts = counts; }, node);
            } else {
                for (IndexedLeaf& leaf : std::get<ObliviousTreeDefinition>(tree).leaves) leaf.stats.class_counts = counts;
            }
        }
    };
    // The label changes apply to regressors and the count changes to classifiers with three
    // classes, so each kind gets a document that should still import.
    const struct {
        const char* kind;
        const char* what;
        Change change;
    } cases[] = {
        {"gbm randomized regressor", "empty training class labels", training_labels({})},
        {"gbm oblivious regressor", "training class labels", training_labels({0.0, 1.0})},
        {"gbm randomized regressor", "an output class order", class_order({-0.0, 2.5})},
        {"gbm oblivious regressor", "three labels in both places",
         [&](ModelPackageIr& ir) {
             training_labels({1.0, 2.0, 3.0})(ir);
             class_order({1.0, 2.0, 3.0})(ir);
         }},
        {"rf oblivious regressor", "an output class order", class_order({0.0, 1.0})},
        {"dt cart regressor", "empty class labels in both places",
         [&](ModelPackageIr& ir) {
             training_labels({})(ir);
             class_order({})(ir);
         }},
        {"dt cart classifier", "class counts up to 2^64 - 1", huge_counts},
        {"dt id3", "class counts up to 2^64 - 1", huge_counts},
        {"dt oblivious classifier", "class counts up to 2^64 - 1", huge_counts},
        {"rf cart classifier", "class counts up to 2^64 - 1", huge_counts},
    };
    InferenceRows rows = artifact_test::feature_rows(24);
    const double inf = std::numeric_limits<double>::infinity();
    // Adds rows with negative zero, infinities, NaN, a huge value and the smallest positive one.
    // The middle value stays 0 or 1 in all three.
    rows.push_back({-0.0, 1.0, inf});
    rows.push_back({std::numeric_limits<double>::quiet_NaN(), 0.0, -inf});
    rows.push_back({1e300, 1.0, std::numeric_limits<double>::denorm_min()});
    const auto kinds = artifact_test::every_kind();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kind) + ", " + c.what);
        // A fresh document is made for each case, since the change edits it in place.
        ModelPackageIr ir = build_model_package_ir(artifact_test::train(artifact_test::kind_named(kinds, c.kind)));
        c.change(ir);
        auto model = model_from_ir(ir);
        ASSERT_TRUE(model) << model.error().message();
        // This core is built straight from the imported model and serves as the reference. The
        // loaded one has gone through the bytes, so any difference comes from writing or reading.
        auto core = build_optimized_model(*model, 1, 1);
        ASSERT_TRUE(core) << core.error().message();
        auto artifact = write_compiled_artifact(core->model(), core->runtime());
        ASSERT_TRUE(artifact);
        auto loaded = load_compiled_artifact(*artifact, 1);
        ASSERT_TRUE(loaded) << loaded.error().message();
        EXPECT_TRUE(loaded->runtime() == core->runtime());

        auto values = optimized_predict_rows(*loaded, rows);
        ASSERT_TRUE(values);
        const auto expected = optimized_predict_rows(*core, rows);
        ASSERT_TRUE(expected);
        ASSERT_EQ(values->size(), expected->size());
        // Compares bit patterns, because == would treat 0.0 and -0.0 as equal and a NaN as
        // different from itself.
        for (std::size_t r = 0; r < values->size(); ++r)
            EXPECT_EQ(std::bit_cast<std::uint64_t>((*values)[r]), std::bit_cast<std::uint64_t>((*expected)[r])) << r;
        // Regressors have no probabilities, so the call must fail for them and the checks below
        // are skipped.
        if (!core->runtime().is_classifier()) {
            EXPECT_FALSE(optimized_predict_proba_rows(*loaded, rows));
            continue;
        }
        // Probabilities are the counts over their total, the same through the model's walk and
        // the runtime, and never outside [0, 1].
        auto proba = optimized_predict_proba_rows(*loaded, rows);
        auto walked = model_predict_proba_rows(*model, rows);
        ASSERT_TRUE(proba && walked);
        ASSERT_EQ(proba->values.size(), walked->values.size());
        for (std::size_t i = 0; i < proba->values.size(); ++i) {
            const double p = proba->values[i];
            // With the huge counts, 2^64 - 3 and the total 2^64 - 1 both round to 2^64 as doubles,
            // so their quotient is exactly 1. A total that had wrapped would be small and push the
            // quotient above 1.
            EXPECT_TRUE(p >= 0.0 && p <= 1.0) << p;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(p), std::bit_cast<std::uint64_t>(walked->values[i])) << i;
        }
    }
}

// An imported boosted model may hold more or fewer weights than trees (only the common prefix
// is summed); the artifact written from it must load and evaluate as written.
TEST(CompiledArtifact, WeightCountOtherThanTreeCountLoads) {
    const TrainedModel trained = artifact_test::train(artifact_test::kind_named(artifact_test::every_kind(), "gbm oblivious regressor"));
    for (const int change : {+1, -1}) {
        // A fresh copy for each pass, so the shorter list is made from the trained weights and not
        // from the lengthened ones.
        TrainedModel model = trained;
        auto& weights = std::get<GradientBoostedTrees>(model).tree_weights;
        if (change > 0) weights.push_back(0.25);
        else weights.pop_back();
        // Built after the weights were changed, so the runtime carries the same number of weights
        // as the model it is stored with.
        const OptimizedRuntime runtime = build_optimized_runtime(model);
        auto artifact = write_compiled_artifact(model, runtime);
        ASSERT_TRUE(artifact);
        auto loaded = read_compiled_artifact(*artifact, 1, 1);
        ASSERT_TRUE(loaded) << change << ": " << loaded.error().message();
        EXPECT_TRUE(loaded->runtime == runtime);
        EXPECT_EQ(std::get<GradientBoostedTrees>(loaded->model).tree_weights, weights);
        // Writing the loaded parts again must give identical bytes, so the odd weight count
        // survives a full round trip.
        EXPECT_EQ(write_compiled_artifact(loaded->model, loaded->runtime), artifact);
    }
}

// The artifact declares 2^60 features but is itself small. The load must refuse it at import,
// without first allocating anything in proportion to the declared number.
TEST(CompiledArtifact, DeclaredFeatureCountIsNotAllocated) {
    const Built& b = small_tree();
    ModelPackageIr ir = build_model_package_ir(b.model);
    // Both places that state the number of features get the same value, so they still agree with
    // each other.
    ir.input_schema.feature_count = std::uint64_t{1} << 60;
    ir.model.num_features = std::uint64_t{1} << 60;
    const Bytes artifact = framed(h("A2") + t("semantic_ir") + ir_item(ir) + t("runtime") + runtime_item(b.runtime));
    // The artifact is complete before tracking starts, so its own bytes are not counted. Tracking
    // ends right after the read, before the assertions can allocate for their messages.
    tracking = true;
    peak_bytes = 0;
    live_bytes = 0;
    auto loaded = read_compiled_artifact(artifact, 1, 4);
    tracking = false;
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().is<CompiledArtifactError::IrImport>()) << loaded.error().message();
    // 4 << 20 is 4194304 bytes, far below even one byte per declared feature.
    EXPECT_LT(peak_bytes.load(), 4 << 20);
}

// Payloads of a few kilobytes that declare huge counts at every nesting level: the lists
// of one read share the input's length as their reservation budget.
TEST(CompiledArtifact, ReservationsFollowTheInputNotItsCounts) {
    // Five bytes that open a CBOR array of 2^32 - 1 elements. Reserving a single byte for each
    // would already take almost 4 GiB.
    const Bytes huge_count = h("9A FF FF FF FF");
    Bytes nested_buffered;  // inside a tree: buffered content
    // 250 heads of 5 bytes make 1250 bytes, each array being the first element of the one before.
    // A limit applied to each list separately would be spent again at every level.
    for (int i = 0; i < 250; ++i) nested_buffered = nested_buffered + huge_count;
    Bytes nested_forest;  // forests of forests: runtime lists of runtimes
    // Each level is a forest whose tree list starts with the next forest, so the nesting runs
    // through the runtime's reader instead of the buffered content.
    for (int i = 0; i < 80; ++i) nested_forest = nested_forest + variant("ForestRegressor", h("A1") + t("trees") + huge_count);
    // The nested arrays sit under the key x, after the entry that names the representation.
    const Bytes tree_entry = h("A2") + t("representation") + t("node_tree") + t("x") + nested_buffered;
    const struct {
        const char* what;
        Bytes payload;
    } cases[] = {
        {"buffered arrays",
         h("A1") + t("semantic_ir") + h("A1") + t("model") + h("A1") + t("trees") + h("81") + tree_entry},
        {"runtime forests", h("A1") + t("runtime") + nested_forest},
    };
    for (const auto& c : cases) {
        tracking = true;
        peak_bytes = 0;
        live_bytes = 0;
        auto loaded = read_compiled_artifact(framed(c.payload), 1, 4);
        tracking = false;
        ASSERT_FALSE(loaded);
        // The innermost array has no elements at all, so the reader must go down to it and run out
        // of input there. Stopping earlier for another reason would give a different text.
        EXPECT_EQ(loaded.error().message(), DECODE + END_OF_INPUT + ".") << c.what;
        // One bound of 1048576 bytes serves both payloads, and it holds for the sum of what is
        // held at the peak, not for single lists.
        EXPECT_LT(peak_bytes.load(), (1 << 20)) << c.what << ": " << c.payload.size() << " bytes of payload";
    }
}

// A small artifact cut at every length and with every byte changed is refused or loads,
// and a loaded model predicts: nothing reads outside its lists.
TEST(CompiledArtifact, CutAndFlippedArtifactsNeverCrash) {
    for (const Built* b : {&small_tree(), &small_forest()}) {
        const Bytes& artifact = b->artifact;
        // The full length is left out, so each n is a true prefix. All of them must be refused,
        // even one that lacks only the last byte.
        for (std::size_t n = 0; n < artifact.size(); ++n)
            EXPECT_FALSE(read_compiled_artifact(std::span(artifact.data(), n), 1, 1)) << n;
        // Changing every byte means two loads per byte, which is kept to the smaller artifact. The
        // address comparison works because small_tree returns the same object each time.
        if (b != &small_tree()) continue;  // every change of the small tree; the forest only cut
        const auto rows = artifact_test::feature_rows(16);
        std::size_t loaded_count = 0;
        for (std::size_t i = 0; i < artifact.size(); ++i) {
            // One mask flips only the lowest bit, turning a count of 2 into 3, and the other flips
            // all eight, which usually changes the kind of item as well.
            for (const std::uint8_t mask : {0x01, 0xFF}) {
                Bytes changed = artifact;
                changed[i] ^= mask;
                auto core = load_compiled_artifact(changed, 1);
                if (!core) continue;
                ++loaded_count;
                // The values may differ or the call may fail, since the model has been altered.
                // What matters is that evaluating it returns.
                auto predicted = optimized_predict_rows(*core, rows);
                (void)predicted;
            }
        }
        // Without at least one changed artifact that loads, the prediction above would never run
        // and the test would pass without having checked it.
        EXPECT_GT(loaded_count, 0u);
    }
}

}  // namespace
