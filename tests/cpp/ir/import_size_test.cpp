// IR import never allocates by a number the document only declares: huge feature counts and
// products of the document's lists (nodes without counts x labels, trees x labels, members x
// boundaries) are refused before anything of that size is made.
//
// The global allocator is replaced in this program so that the tests can watch what the
// import asks for: inside a `WatchAllocations` scope a single request above 1 GiB, or one that
// takes the total above 4 GiB, throws bad_alloc (a regression then fails the test instead of
// exhausting the machine), and the largest request and the total are recorded.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "ir/build.hpp"
#include "ir/import.hpp"

namespace {

std::atomic<bool> g_watching{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_total{0};
constexpr std::size_t kRefusedRequest = std::size_t{1} << 30;
constexpr std::size_t kRefusedTotal = std::size_t{1} << 32;

}  // namespace

void* operator new(std::size_t size) {
    if (g_watching.load(std::memory_order_relaxed)) {
        if (size > kRefusedRequest) throw std::bad_alloc();
        std::size_t largest = g_largest.load(std::memory_order_relaxed);
        while (size > largest && !g_largest.compare_exchange_weak(largest, size)) {
        }
        if (g_total.fetch_add(size, std::memory_order_relaxed) + size > kRefusedTotal) throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace wendlemoor {
namespace {

class WatchAllocations {
public:
    WatchAllocations() {
        g_largest = 0;
        g_total = 0;
        g_watching = true;
    }
    ~WatchAllocations() { g_watching = false; }
    std::size_t largest() const { return g_largest; }
    std::size_t total() const { return g_total; }
};

constexpr std::size_t kMiB = std::size_t{1} << 20;

// One numeric feature (bins 0 and 1) and one binary feature; labels 0, 1, 2; a single leaf.
ModelPackageIr small_classifier_document() {
    DecisionTreeClassifier m;
    m.class_labels = {0.0, 1.0, 2.0};
    m.bin_boundaries = {std::vector<NumericBinBoundary>{{0, 1.0}, {1, 2.0}}, std::nullopt};
    m.num_features = 2;
    m.tree = ClassifierNodeTree{{ClassifierLeaf{{1, 0, 0}, 0, 1}}, 0};
    return build_model_package_ir(m);
}

void set_labels(ModelPackageIr& ir, std::size_t count) {
    std::vector<double> labels(count);
    for (std::size_t i = 0; i < count; ++i) labels[i] = static_cast<double>(i);
    ir.output_schema.class_order = labels;
    ir.training_metadata.class_labels = labels;
    ir.postprocessing.steps = {MapClassIndexToLabelStep{labels}};
}

NodeTreeNode countless_leaf(std::uint64_t id, std::uint64_t depth) {
    return LeafNode{id, depth, ClassIndexLeaf{0, 0.0}, NodeStats{1}};
}

// A valid tree of `splits` binary nodes, each with a leaf on its left, none carrying counts.
TreeDefinition countless_caterpillar(std::uint64_t splits) {
    NodeTreeDefinition tree;
    // Leaves 0 .. splits, branches splits+1 .. 2*splits; branch k: left leaf k, right the next
    // branch (the last one: leaf `splits`).
    for (std::uint64_t k = 0; k <= splits; ++k) tree.nodes.push_back(countless_leaf(k, k + 1));
    for (std::uint64_t k = 0; k < splits; ++k) {
        const std::uint64_t right = k + 1 < splits ? splits + 2 + k : splits;
        tree.nodes.push_back(BinaryBranchNode{splits + 1 + k, k,
                                              NumericThresholdSplit{0, "f0", "<=", 1, 2.0, "uint16"},
                                              BinaryChildren{k, right}, NodeStats{2}});
    }
    tree.root_node_id = splits + 1;
    return tree;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

TEST(IrImportSizes, DeclaredFeatureCountsMakeNoSlots) {
    ModelPackageIr ir = small_classifier_document();
    ir.input_schema.feature_count = std::uint64_t{1} << 60;
    {
        WatchAllocations watch;
        EXPECT_EQ(model_from_ir(ir).error().message(),
                  "Invalid preprocessing section: every feature must have a preprocessing entry.");
        EXPECT_LT(watch.largest(), kMiB);
    }
    // The index check still comes first, in list order.
    ir.preprocessing.numeric_binning.features.push_back(BinaryFeatureBinning{std::uint64_t{1} << 60});
    EXPECT_EQ(model_from_ir(ir).error().message(),
              "Input schema declares 1152921504606846976 features, but preprocessing declares "
              "1152921504606846977.");
    // The implied count of the largest index does not wrap around.
    ir.input_schema.feature_count = 2;
    ir.preprocessing.numeric_binning.features.back() = BinaryFeatureBinning{UINT64_MAX};
    EXPECT_EQ(model_from_ir(ir).error().message(),
              "Input schema declares 2 features, but preprocessing declares 18446744073709551615.");
}

TEST(IrImportSizes, NodesWithoutCountsTimesLabels) {
    ModelPackageIr ir = small_classifier_document();
    ir.model.trees = {countless_caterpillar(2000)};
    // With three labels the missing counts are filled with zeros.
    auto small = model_from_ir(ir);
    ASSERT_TRUE(small.has_value()) << small.error().message();
    const auto& nodes = std::get<ClassifierNodeTree>(std::get<DecisionTreeClassifier>(*small).tree).nodes;
    EXPECT_EQ(std::get<ClassifierLeaf>(nodes[7]).class_counts, (std::vector<std::uint64_t>{0, 0, 0}));

    // 4001 count-less nodes x 2^20 labels would be 32 GiB of zeros.
    set_labels(ir, std::size_t{1} << 20);
    WatchAllocations watch;
    const std::string message = model_from_ir(ir).error().message();
    EXPECT_TRUE(starts_with(message, "Invalid tree node: class counts and labels would take more than ")) << message;
    EXPECT_TRUE(ends_with(message, " entries, beyond what the document holds.")) << message;
    EXPECT_LT(watch.largest(), 64 * kMiB);
    EXPECT_LT(watch.total(), 256 * kMiB);
}

TEST(IrImportSizes, TreesTimesLabels) {
    ModelPackageIr ir = small_classifier_document();
    ir.model.algorithm = "rf";
    // A forest whose leaves carry their counts backs every tree's label copy.
    set_labels(ir, 1000);
    NodeTreeDefinition counted;
    counted.nodes = {LeafNode{0, 0, ClassIndexLeaf{0, 0.0}, NodeStats{1, {}, {}, std::vector<std::uint64_t>(1000, 0)}}};
    ir.model.trees.assign(300, counted);
    auto backed = model_from_ir(ir);
    ASSERT_TRUE(backed.has_value()) << backed.error().message();
    EXPECT_EQ(std::get<RandomForest>(*backed).members.size(), 300u);

    // 3000 one-leaf trees without counts and 2^20 labels: a copy of the labels and a zero list
    // per tree would be 48 GiB.
    set_labels(ir, std::size_t{1} << 20);
    NodeTreeDefinition bare;
    bare.nodes = {countless_leaf(0, 0)};
    ir.model.trees.assign(3000, bare);
    WatchAllocations watch;
    const std::string message = model_from_ir(ir).error().message();
    EXPECT_TRUE(starts_with(message, "Invalid tree node: class counts and labels would take more than ")) << message;
    EXPECT_LT(watch.largest(), 64 * kMiB);
    EXPECT_LT(watch.total(), 256 * kMiB);
}

TEST(IrImportSizes, MembersTimesBoundaries) {
    ModelPackageIr ir = small_classifier_document();
    ir.model.algorithm = "rf";
    ir.model.task = "regression";
    ir.output_schema.class_order.reset();
    ir.training_metadata.class_labels.reset();
    // 2^20 boundaries of feature 0 copied into each of 2000 members: 32 GiB.
    std::vector<NumericBinBoundary> boundaries(std::size_t{1} << 20);
    for (std::size_t i = 0; i < boundaries.size(); ++i) {
        boundaries[i] = NumericBinBoundary{static_cast<std::uint16_t>(i), static_cast<double>(i)};
    }
    ir.preprocessing.numeric_binning.features[0] = NumericFeatureBinning{0, boundaries};
    NodeTreeDefinition leaf;
    leaf.nodes = {LeafNode{0, 0, RegressionValueLeaf{1.0}, NodeStats{1}}};
    ir.model.trees.assign(2000, leaf);
    WatchAllocations watch;
    const std::string message = model_from_ir(ir).error().message();
    EXPECT_TRUE(starts_with(message,
                            "Invalid preprocessing section: copies of the bin boundaries for 2000 trees would take "
                            "2097156000 entries, more than the "))
        << message;
    EXPECT_TRUE(ends_with(message, " this document backs.")) << message;
    EXPECT_LT(watch.largest(), 64 * kMiB);
    EXPECT_LT(watch.total(), 256 * kMiB);
}

}  // namespace
}  // namespace wendlemoor
