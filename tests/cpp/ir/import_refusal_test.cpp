// IR import: each refusal, made by changing one thing in a document the builder wrote for a
// small hand-made model, with its exact text; the order in which faults are reported; and the
// defaults and choices of documents that import.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "ir/build.hpp"
#include "ir/import.hpp"

namespace wendlemoor {
namespace {

// Statistics with only a sample count.
NodeStats samples(std::uint64_t count) {
    // The other fields keep their defaults. The class leaf built with samples(3) below is a node
    // for a regression tree, so it needs no class counts.
    NodeStats stats;
    stats.sample_count = count;
    return stats;
}

// f0 numeric (bins 0, 1, 2), f1 binary.
BinBoundaries two_features() {
    // A slot holds either a feature's bins or nullopt, and nullopt marks the feature as binary.
    // Feature 0 therefore accepts threshold bins 0 to 2 and numeric tests, while feature 1 accepts
    // boolean tests.
    return {std::vector<NumericBinBoundary>{{0, 1.0}, {1, 2.0}, {2, 3.0}}, std::nullopt};
}

// Root (node 4) tests f1; its left child (node 2) tests f0 at bin 1.
DecisionTreeClassifier cart_classifier() {
    // Nodes are pushed children first, and a node's position in the list is the id that the
    // expected messages use. Adding or moving a node here changes the ids in many rows below.
    DecisionTreeClassifier m;
    m.class_labels = {0.0, 1.0, 2.0};
    m.bin_boundaries = two_features();
    m.num_features = 2;
    m.tree_type = TreeType::Cart;
    m.criterion = Criterion::Gini;
    ClassifierNodeTree t;
    // A leaf gives its class counts, its class index and its sample count: three samples, all of
    // class 0.
    t.nodes.push_back(ClassifierLeaf{{3, 0, 0}, 0, 3});
    t.nodes.push_back(ClassifierLeaf{{0, 2, 1}, 1, 3});
    // Class counts come first, then feature 0, left child 0, right child 1 and 6 samples; the last
    // value is threshold bin 1. The counts are the sum of the two children: {3, 0, 0} + {0, 2, 1}
    // = {3, 2, 1}.
    t.nodes.push_back(ClassifierBinary{{3, 2, 1}, 0, 0, 1, 6, 0.6, 0.2, 1});
    t.nodes.push_back(ClassifierLeaf{{0, 0, 4}, 2, 4});
    // The root tests feature 1 and sends samples to nodes 2 and 3. Its counts again add up: {3, 2,
    // 1} + {0, 0, 4} = {3, 2, 5}, which is 10 samples. As feature 1 is binary, the built document
    // holds a boolean test here, not a numeric one.
    t.nodes.push_back(ClassifierBinary{{3, 2, 5}, 1, 2, 3, 10, 0.6, 0.3, 0});
    t.root = 4;
    m.tree = t;
    return m;
}

// Node 2 is a multiway branch on f0 with branches for bins 0 and 1.
DecisionTreeClassifier id3_classifier() {
    // Starts from the CART model to reuse its labels, bins and feature count, then replaces the
    // tree type, criterion and tree.
    DecisionTreeClassifier m = cart_classifier();
    m.tree_type = TreeType::Id3;
    m.criterion = Criterion::Entropy;
    ClassifierNodeTree t;
    t.nodes.push_back(ClassifierLeaf{{3, 0, 0}, 0, 3});
    t.nodes.push_back(ClassifierLeaf{{0, 2, 1}, 1, 3});
    // Feature 0 has bins 0, 1 and 2, but there is no branch for bin 2. A sample in that bin needs
    // the unmatched leaf that a multiway node carries in the document, and one row below breaks
    // that leaf.
    t.nodes.push_back(ClassifierMultiway{{{0, 0}, {1, 1}}, {3, 2, 1}, 0, 2, 6, 0.6, 0.2});
    t.root = 2;
    m.tree = t;
    return m;
}

// Two levels give 2 * 2 = 4 leaves. The three leaf lists run in parallel: entry 1 of each
// describes leaf 1, with class 1, 3 samples and counts {0, 3, 0}. They must keep the same length
// when the tree is changed.
DecisionTreeClassifier oblivious_classifier() {
    DecisionTreeClassifier m = cart_classifier();
    m.tree_type = TreeType::Oblivious;
    ClassifierObliviousTree t;
    // The first value of a level is its feature and the last its threshold bin. Level 0 tests
    // numeric feature 0 and level 1 binary feature 1, so the document has one numeric and one
    // boolean level split for the rows below to edit.
    t.levels = {TreeLevel{0, 10, 0.6, 0.2, 0}, TreeLevel{1, 10, 0.5, 0.1, 0}};
    t.leaf_class_indices = {0, 1, 2, 0};
    t.leaf_sample_counts = {3, 3, 2, 2};
    t.leaf_class_counts = {{3, 0, 0}, {0, 3, 0}, {0, 0, 2}, {2, 0, 0}};
    m.tree = t;
    return m;
}

// Has the same shape and node ids as the CART classifier: leaves 0, 1 and 3, a numeric test at
// node 2 and a boolean test at the root, node 4. The same mutation can therefore be aimed at
// either model.
DecisionTreeRegressor cart_regressor() {
    DecisionTreeRegressor m;
    m.bin_boundaries = two_features();
    m.num_features = 2;
    m.tree_type = RegressionTreeKind::Cart;
    m.criterion = Criterion::Mean;
    RegressorNodeTree t;
    t.nodes.push_back(RegressorLeaf{0.5, 1.5, 3});
    // The optional first value is empty here and set in the other two leaves, so the unchanged
    // document must import with both forms.
    t.nodes.push_back(RegressorLeaf{std::nullopt, -2.0, 3});
    t.nodes.push_back(RegressorBinary{1.0, 0, 0, 1, 6, 0.6, 0.2, 1});
    t.nodes.push_back(RegressorLeaf{0.25, 7.0, 4});
    t.nodes.push_back(RegressorBinary{2.0, 1, 2, 3, 10, 0.6, 0.3, 0});
    t.root = 4;
    m.tree = t;
    return m;
}

DecisionTreeRegressor oblivious_regressor() {
    DecisionTreeRegressor m = cart_regressor();
    m.tree_type = RegressionTreeKind::Oblivious;
    RegressorObliviousTree t;
    // Level 0 uses bin 2, the last bin of feature 0, which is still a valid threshold. Bin 3 would
    // be the first one refused.
    t.levels = {TreeLevel{0, 10, 0.6, 0.2, 2}, TreeLevel{1, 10, 0.5, 0.1, 0}};
    t.leaf_values = {1.0, 2.0, 3.0, 4.0};
    t.leaf_sample_counts = {3, 3, 2, 2};
    t.leaf_variances = {0.1, std::nullopt, 0.3, 0.4};
    m.tree = t;
    return m;
}

// The forest carries bin boundaries of its own besides those of its members. Both members are the
// same tree, so a fault put into tree 0 leaves tree 1 intact.
RandomForest regression_forest() {
    RandomForest f;
    f.members = {cart_regressor(), cart_regressor()};
    f.bin_boundaries = two_features();
    f.max_features = 2;
    f.n_features = 2;
    f.classification = false;
    f.tree_type = TreeType::Cart;
    f.criterion = Criterion::Mean;
    return f;
}

// The members are regression trees although the model classifies: their leaves hold values, and
// the two class labels belong to the ensemble. There is one weight for each member.
GradientBoostedTrees boosted_classifier() {
    GradientBoostedTrees g;
    g.members = {cart_regressor(), cart_regressor()};
    g.tree_weights = {0.1, 0.1};
    g.bin_boundaries = two_features();
    g.class_labels = std::vector<double>{0.0, 1.0};
    g.base_score = 0.5;
    g.max_features = 2;
    g.n_features = 2;
    g.classification = true;
    g.tree_type = TreeType::Cart;
    return g;
}

using Mutation = std::function<void(ModelPackageIr&)>;

// The returned reference points into the document, so a mutation made through it changes what is
// imported. at() and std::get throw on a missing tree or another representation, so a mutation
// aimed at the wrong kind of document fails the test instead of passing unnoticed.
NodeTreeDefinition& node_tree(ModelPackageIr& ir, std::size_t tree = 0) {
    return std::get<NodeTreeDefinition>(ir.model.trees.at(tree));
}
ObliviousTreeDefinition& oblivious_tree(ModelPackageIr& ir) {
    return std::get<ObliviousTreeDefinition>(ir.model.trees.at(0));
}
template <class Node>
Node& node_as(ModelPackageIr& ir, std::size_t index) {
    // The index is a position in the node list, not a node id. The two agree in a freshly built
    // document, but not after a test has reordered the list or changed an id.
    return std::get<Node>(node_tree(ir).nodes.at(index));
}
NumericThresholdSplit& numeric_split(ModelPackageIr& ir, std::size_t index) {
    // Works for a branch that holds a numeric test, which is node 2 in the CART models. On the
    // root it throws, because the root tests the binary feature.
    return std::get<NumericThresholdSplit>(node_as<BinaryBranchNode>(ir, index).split);
}

// One row of a refusal table. The model is a function rather than a value, so each row builds its
// own document, and the message is compared whole, down to the final full stop.
struct RefusalCase {
    const char* name;
    std::function<TrainedModel()> model;
    Mutation mutate;
    std::string message;
};

// Gives a fixed text for a document that imports, so a missing refusal shows up as a plain text
// mismatch and error() is never asked of a successful result.
std::string import_message(const ModelPackageIr& ir) {
    auto result = model_from_ir(ir);
    return result ? std::string("(imported)") : result.error().message();
}

// For each row: build the document, prove that it imports as it stands, change it, and compare the
// refusal. The import before the change shows that the message comes from the mutation and not
// from the model.
void run_cases(const std::vector<RefusalCase>& cases) {
    for (const RefusalCase& c : cases) {
        // All rows fail on the same source line, so the trace is what names the row in a failure
        // report.
        SCOPED_TRACE(c.name);
        ModelPackageIr ir = build_model_package_ir(c.model());
        // A failed assertion leaves this function, so the remaining rows of the table do not run.
        // The message comparison below is an expectation and lets the loop go on.
        ASSERT_TRUE(model_from_ir(ir).has_value()) << "the unchanged document imports";
        c.mutate(ir);
        EXPECT_EQ(import_message(ir), c.message);
    }
}

// These wrappers return the common model type, so a table row can name any of the models as its
// factory.
TrainedModel cart() { return cart_classifier(); }
TrainedModel id3() { return id3_classifier(); }
TrainedModel oblivious() { return oblivious_classifier(); }
TrainedModel regressor() { return cart_regressor(); }
TrainedModel oblivious_reg() { return oblivious_regressor(); }
TrainedModel forest() { return regression_forest(); }
TrainedModel boosted() { return boosted_classifier(); }

// A row that breaks one thing fixes the text of a refusal. A row that breaks two things also fixes
// the order, since the message names the fault whose check runs first. Moving a check in the
// importer can therefore fail a row even though every refusal still exists.
TEST(IrImportRefusals, DocumentChecksInTheirOrder) {
    run_cases({
        {"version with a trailing blank", cart, [](auto& ir) { ir.ir_version = "1.0.0 "; },
         "Unsupported IR version: 1.0.0 ."},
        {"version before format", cart,
         [](auto& ir) {
             // Both the version and the format are wrong, and the message names the version, so
             // the version is checked first.
             ir.ir_version = "2.0.0";
             ir.format_name = "other";
         },
         "Unsupported IR version: 2.0.0."},
        {"format compared by case", cart, [](auto& ir) { ir.format_name = "Wendlemoor-IR"; },
         "Unsupported IR format: Wendlemoor-IR."},
        {"missing values before an unknown algorithm", cart,
         [](auto& ir) {
             // The missing values flag and the algorithm are both unacceptable; the flag is
             // reported, so it is looked at before the algorithm name.
             ir.model.supports_missing = true;
             ir.model.algorithm = "xgb";
         },
         "Invalid inference options: missing values are not supported in IR v1."},
        {"categorical features", cart, [](auto& ir) { ir.model.supports_categorical = true; },
         "Invalid inference options: categorical features are not supported in IR v1."},
        {"threshold comparison", cart, [](auto& ir) { ir.inference_options.threshold_comparison = "lt_left"; },
         "Invalid inference options: unsupported threshold comparison 'lt_left'."},
        {"nan policy", cart, [](auto& ir) { ir.inference_options.nan_policy = "as_missing"; },
         "Invalid inference options: unsupported nan policy 'as_missing'."},
        {"algorithm by case", cart, [](auto& ir) { ir.model.algorithm = "DT"; }, "Unsupported algorithm: DT."},
        {"task", cart, [](auto& ir) { ir.model.task = "ranking"; }, "Unsupported task: ranking."},
        {"tree type", cart, [](auto& ir) { ir.model.tree_type = "cart "; }, "Unsupported tree type: cart ."},
        {"criterion", cart, [](auto& ir) { ir.training_metadata.criterion = "Gini"; },
         "Invalid inference options: unsupported criterion 'Gini'."},
        {"preprocessing entry beyond the count", cart,
         [](auto& ir) { ir.preprocessing.numeric_binning.features.push_back(BinaryFeatureBinning{2}); },
         "Input schema declares 2 features, but preprocessing declares 3."},
        {"index check before the coverage check", cart,
         [](auto& ir) {
             // Entries for features 0 and 1 become entries for 1 and 5. There are still two
             // entries, yet the count reported is 6, the highest index plus one. Feature 0 has
             // also lost its entry, but that is found by the later coverage check.
             auto& features = ir.preprocessing.numeric_binning.features;
             features.erase(features.begin());
             features.push_back(BinaryFeatureBinning{5});
         },
         "Input schema declares 2 features, but preprocessing declares 6."},
        {"feature without an entry", cart,
         [](auto& ir) { ir.preprocessing.numeric_binning.features.pop_back(); },
         "Invalid preprocessing section: every feature must have a preprocessing entry."},
        {"duplicate entries leave a feature uncovered", cart,
         [](auto& ir) {
             // Both entries now name feature 0, so the list has the right length while feature 1
             // has no entry. Coverage has to be judged by feature index, not by the number of
             // entries.
             auto& features = ir.preprocessing.numeric_binning.features;
             features[1] = BinaryFeatureBinning{0};
         },
         "Invalid preprocessing section: every feature must have a preprocessing entry."},
        {"a single tree model without a tree", cart, [](auto& ir) { ir.model.trees.clear(); },
         "Expected exactly one tree in the IR, found 0."},
        {"a single tree model with two", cart,
         [](auto& ir) { ir.model.trees.push_back(ir.model.trees.front()); },
         "Expected exactly one tree in the IR, found 2."},
        {"classification without labels", cart,
         [](auto& ir) {
             // Both places must be cleared, because the training labels stand in when the class
             // order is absent. A class order that is present but empty, as in the next row, does
             // not fall back: it is used as it is, and class index 0 of the first leaf is already
             // out of bounds.
             ir.output_schema.class_order.reset();
             ir.training_metadata.class_labels.reset();
         },
         "Classification IR requires explicit class labels."},
        {"an empty class order wins over the training labels", cart,
         [](auto& ir) { ir.output_schema.class_order = std::vector<double>{}; },
         "Invalid leaf payload: class index 0 out of bounds."},
    });
}

// Task and tree type together choose how a tree is read, and the representation in the document
// has to fit that choice. After that come the leaf payloads and node ids, with the order between
// them fixed by the rows that carry two faults.
TEST(IrImportRefusals, TreeChecksOfThePaths) {
    run_cases({
        {"regression with a multiway tree type", regressor, [](auto& ir) { ir.model.tree_type = "id3"; },
         "Unsupported tree representation: node_tree."},
        {"oblivious levels of a cart classifier", oblivious, [](auto& ir) { ir.model.tree_type = "cart"; },
         "Unsupported tree representation: oblivious_levels."},
        {"node tree of an oblivious regressor", regressor, [](auto& ir) { ir.model.tree_type = "oblivious"; },
         "Unsupported tree representation: node_tree."},
        {"regression payload in a classifier", cart,
         [](auto& ir) { node_as<LeafNode>(ir, 1).leaf = RegressionValueLeaf{1.0}; },
         "Invalid leaf payload: expected class_index leaf."},
        {"class index beyond the labels", cart,
         [](auto& ir) { std::get<ClassIndexLeaf>(node_as<LeafNode>(ir, 3).leaf).class_index = 3; },
         "Invalid leaf payload: class index 3 out of bounds."},
        {"class value differs in sign", cart,
         [](auto& ir) { std::get<ClassIndexLeaf>(node_as<LeafNode>(ir, 0).leaf).class_value = -0.0; },
         "Invalid leaf payload: class value -0 does not match class order entry 0."},
        {"class value differs", cart,
         [](auto& ir) { std::get<ClassIndexLeaf>(node_as<LeafNode>(ir, 3).leaf).class_value = 1.0; },
         "Invalid leaf payload: class value 1 does not match class order entry 2."},
        {"duplicate node id", cart, [](auto& ir) { node_as<LeafNode>(ir, 3).node_id = 1; },
         "Invalid tree node: duplicate node index 1."},
        {"node id beyond the list", cart, [](auto& ir) { node_as<LeafNode>(ir, 3).node_id = 5; },
         "Invalid tree node: node index 5 is out of bounds."},
        {"a bad leaf is reported before its bad id", cart,
         [](auto& ir) {
             // Id 9 is beyond the five nodes and the payload is of the wrong kind. The payload is
             // reported, so a node's leaf is read before the node is placed at its id.
             auto& leaf = node_as<LeafNode>(ir, 1);
             leaf.node_id = 9;
             leaf.leaf = RegressionValueLeaf{1.0};
         },
         "Invalid leaf payload: expected class_index leaf."},
        {"unmatched leaf before an out of range id", id3,
         [](auto& ir) {
             // Class index 5 exceeds the three labels and id 7 exceeds the three nodes. The
             // unmatched leaf of a multiway branch follows the same order as an ordinary leaf:
             // payload first, id second.
             auto& node = node_as<MultiwayBranchNode>(ir, 2);
             std::get<ClassIndexLeaf>(node.unmatched_leaf).class_index = 5;
             node.node_id = 7;
         },
         "Invalid leaf payload: class index 5 out of bounds."},
        {"class payload in a regression tree", regressor,
         [](auto& ir) { node_as<LeafNode>(ir, 0).leaf = ClassIndexLeaf{0, 0.0}; },
         "Invalid leaf payload: regression trees require regression_value leaves."},
        {"multiway branch in a regression tree comes first", regressor,
         [](auto& ir) {
             // Position 0 becomes a multiway branch whose own unmatched leaf is a class payload,
             // and position 1 a class leaf. Either payload could be refused as well, but the
             // branch kind is what gets reported.
             auto& nodes = node_tree(ir).nodes;
             nodes[0] = MultiwayBranchNode{0, 1, MultiwaySplit{"binned_value_multiway", 0, "f0", "uint16"}, {},
                                           ClassIndexLeaf{0, 0.0}, samples(3)};
             nodes[1] = LeafNode{1, 2, ClassIndexLeaf{0, 0.0}, samples(3)};
         },
         "Invalid tree node: regression trees do not support multiway branches."},
        {"class payload in a regression oblivious leaf", oblivious_reg,
         [](auto& ir) { oblivious_tree(ir).leaves[2].leaf = ClassIndexLeaf{0, 0.0}; },
         "Invalid leaf payload: regression oblivious leaves require regression_value."},
        {"oblivious leaf indices before payloads", oblivious,
         [](auto& ir) {
             // Leaf 0 has a bad payload and leaf 1 repeats index 0. The index is reported although
             // the payload fault sits earlier in the list, so indices are checked ahead of
             // payloads. Node trees do it the other way round for a single node.
             auto& leaves = oblivious_tree(ir).leaves;
             leaves[0].leaf = RegressionValueLeaf{1.0};
             leaves[1].leaf_index = 0;
         },
         "Invalid tree node: duplicate node index 0."},
        {"oblivious leaf index beyond the list", oblivious_reg,
         [](auto& ir) { oblivious_tree(ir).leaves[3].leaf_index = 4; },
         "Invalid tree node: node index 4 is out of bounds."},
        {"oblivious classifier payload", oblivious,
         [](auto& ir) { std::get<ClassIndexLeaf>(oblivious_tree(ir).leaves[2].leaf).class_index = 9; },
         "Invalid leaf payload: class index 9 out of bounds."},
    });
}

// These documents have acceptable ids and payloads, but following them from the root would fail: a
// child that does not exist, a node reached twice, a feature or bin out of range. A shared subtree
// and a cycle give the same message, since both reach some node a second time; in the cycle row
// the path is 4, 2, 4.
TEST(IrImportRefusals, TreesThatCouldNotBeWalked) {
    run_cases({
        {"root names no node", cart, [](auto& ir) { node_tree(ir).root_node_id = 5; },
         "Invalid tree node: root node 5 names no node."},
        {"empty node list", regressor, [](auto& ir) { node_tree(ir).nodes.clear(); },
         "Invalid tree node: root node 4 names no node."},
        {"child names no node", cart, [](auto& ir) { node_as<BinaryBranchNode>(ir, 4).children.right = 17; },
         "Invalid tree node: child 17 of node 4 names no node."},
        {"branch child names no node", id3,
         [](auto& ir) { node_as<MultiwayBranchNode>(ir, 2).branches[1].child = 3; },
         "Invalid tree node: child 3 of node 2 names no node."},
        {"shared subtree", cart,
         [](auto& ir) { node_as<BinaryBranchNode>(ir, 4).children = BinaryChildren{2, 2}; },
         "Invalid tree node: node 2 is reached more than once from the root."},
        {"cycle back to the root", regressor,
         [](auto& ir) { node_as<BinaryBranchNode>(ir, 2).children.left = 4; },
         "Invalid tree node: node 4 is reached more than once from the root."},
        {"multiway branches sharing a child", id3,
         [](auto& ir) { node_as<MultiwayBranchNode>(ir, 2).branches[1].child = 0; },
         "Invalid tree node: node 0 is reached more than once from the root."},
        {"multiway bin with two branches", id3,
         [](auto& ir) { node_as<MultiwayBranchNode>(ir, 2).branches[0].bin = 1; },
         "Invalid tree node: bin 1 has more than one branch at node 2."},
        {"split feature beyond the feature count", cart,
         [](auto& ir) { numeric_split(ir, 2).feature_index = 2; },
         "Invalid tree node: feature index 2 of node 2 is out of bounds for 2 features."},
        {"multiway feature beyond the feature count", id3,
         [](auto& ir) { node_as<MultiwayBranchNode>(ir, 2).split.feature_index = 9; },
         "Invalid tree node: feature index 9 of node 2 is out of bounds for 2 features."},
        {"threshold that is not a bin", regressor, [](auto& ir) { numeric_split(ir, 2).threshold_bin = 3; },
         "Invalid tree node: threshold bin 3 of node 2 is not a bin of feature 0."},
        {"numeric threshold on a binary feature", cart,
         [](auto& ir) {
             // The kind of test has to match the kind of feature. Here the root puts a numeric
             // threshold on binary feature 1; the next row does the opposite, a boolean test on
             // numeric feature 0.
             node_as<BinaryBranchNode>(ir, 4).split = NumericThresholdSplit{1, "f1", "<=", 0, std::nullopt, "uint16"};
         },
         "Invalid tree node: node 4 compares binary feature 1 with a numeric threshold."},
        {"boolean test on a numeric feature", regressor,
         [](auto& ir) { node_as<BinaryBranchNode>(ir, 2).split = BooleanTestSplit{0, "f0", "left", "right"}; },
         "Invalid tree node: node 2 applies a boolean test to numeric feature 0."},
        {"class counts of the wrong length", cart,
         [](auto& ir) { node_as<LeafNode>(ir, 3).stats.class_counts = std::vector<std::uint64_t>{0, 4}; },
         "Invalid tree node: class counts of node 3 hold 2 entries for 3 classes."},
        {"branch class counts of the wrong length", id3,
         [](auto& ir) { node_as<MultiwayBranchNode>(ir, 2).stats.class_counts->push_back(0); },
         "Invalid tree node: class counts of node 2 hold 4 entries for 3 classes."},
        {"oblivious leaf class counts of the wrong length", oblivious,
         [](auto& ir) { oblivious_tree(ir).leaves[1].stats.class_counts = std::vector<std::uint64_t>{3}; },
         "Invalid tree node: class counts of leaf 1 hold 1 entries for 3 classes."},
        // A total that wrapped would make probabilities above 1 or all zero.
        {"leaf class counts summing beyond 64 bits", cart,
         [](auto& ir) { node_as<LeafNode>(ir, 3).stats.class_counts = std::vector<std::uint64_t>{0, 1, UINT64_MAX}; },
         "Invalid tree node: class counts of node 3 sum beyond 18446744073709551615."},
        {"branch class counts summing beyond 64 bits", cart,
         [](auto& ir) {
             // 2^63 + 0 + 2^63 is 2^64, one more than 64 bits can hold. A wrapped total would be
             // exactly 0.
             node_as<BinaryBranchNode>(ir, 4).stats.class_counts =
                 std::vector<std::uint64_t>{std::uint64_t{1} << 63, 0, std::uint64_t{1} << 63};
         },
         "Invalid tree node: class counts of node 4 sum beyond 18446744073709551615."},
        {"multiway fallback counts summing beyond 64 bits", id3,
         [](auto& ir) { node_as<MultiwayBranchNode>(ir, 2).stats.class_counts = std::vector<std::uint64_t>{UINT64_MAX, 1, 0}; },
         "Invalid tree node: class counts of node 2 sum beyond 18446744073709551615."},
        {"oblivious leaf class counts summing beyond 64 bits", oblivious,
         [](auto& ir) {
             // UINT64_MAX / 2 is 2^63 - 1, so the first two counts add up to 2^64 - 2 and still
             // fit. The third brings the sum to 2^64, so the overflow appears at the last
             // addition.
             oblivious_tree(ir).leaves[2].stats.class_counts = std::vector<std::uint64_t>{UINT64_MAX / 2, UINT64_MAX / 2, 2};
         },
         "Invalid tree node: class counts of leaf 2 sum beyond 18446744073709551615."},
        {"oblivious leaf count", oblivious_reg, [](auto& ir) { oblivious_tree(ir).leaves.pop_back(); },
         "Invalid tree node: oblivious tree of 2 levels needs 4 leaves, found 3."},
        {"oblivious level feature", oblivious,
         [](auto& ir) {
             // Level 1 holds the boolean test on feature 1. With two features the valid indices
             // are 0 and 1, so 2 is the first one refused. Messages about levels count them from
             // 0.
             std::get<ObliviousBooleanTestSplit>(oblivious_tree(ir).levels[1].split).feature_index = 2;
         },
         "Invalid tree node: feature index 2 of level 1 is out of bounds for 2 features."},
        {"oblivious threshold that is not a bin", oblivious_reg,
         [](auto& ir) {
             // Level 0 holds the numeric test on feature 0, whose bins are 0 to 2.
             std::get<ObliviousNumericThresholdSplit>(oblivious_tree(ir).levels[0].split).threshold_bin = 7;
         },
         "Invalid tree node: threshold bin 7 of level 0 is not a bin of feature 0."},
        {"oblivious boolean test on a numeric feature", oblivious,
         [](auto& ir) { oblivious_tree(ir).levels[0].split = ObliviousBooleanTestSplit{0, "f0", 0, 1}; },
         "Invalid tree node: level 0 applies a boolean test to numeric feature 0."},
        {"tree checks come after the placement checks", cart,
         [](auto& ir) {
             // Node 2 names a feature that does not exist and node 3 takes the id of node 0. The
             // duplicate id is reported, because nodes are placed at their ids before the tree as
             // a whole is checked.
             numeric_split(ir, 2).feature_index = 8;
             node_as<LeafNode>(ir, 3).node_id = 0;
         },
         "Invalid tree node: duplicate node index 0."},
    });
}

TEST(IrImportRefusals, ObliviousTreesWithTooManyLevels) {
    // 64 levels: refused by the level count before the leaf count is looked at.
    ModelPackageIr ir = build_model_package_ir(oblivious_regressor());
    // The reference points into ir, so both imports below see the changes made through it.
    auto& tree = oblivious_tree(ir);
    // The added levels are copies of the valid first level, which leaves their number as the fault
    // to report. Leaves double with each level: 63 levels need 2^63 leaves, which fits in 64 bits,
    // and 64 levels need 2^64, which does not.
    tree.levels.resize(64, tree.levels.front());
    EXPECT_EQ(import_message(ir), "Invalid tree node: oblivious tree has 64 levels, at most 63 are supported.");
    // Three levels are within the limit, so the leaf count is checked now: 2^3 = 8 are needed and
    // the document still has its 4.
    tree.levels.resize(3);
    EXPECT_EQ(import_message(ir), "Invalid tree node: oblivious tree of 3 levels needs 8 leaves, found 4.");
}

// Members pass through the same checks as single trees, and their messages name the node without
// saying which member it belongs to. The remaining rows cover what an ensemble adds: at least one
// tree in a forest, exactly two labels in a boosted classifier, and the tree types allowed for
// boosting.
TEST(IrImportRefusals, Ensembles) {
    run_cases({
        {"forest without trees", forest, [](auto& ir) { ir.model.trees.clear(); },
         "Invalid tree node: a random forest needs at least one tree."},
        {"forest member fault", forest,
         [](auto& ir) { node_as<BinaryBranchNode>(ir, 4).children.left = 4; },
         "Invalid tree node: node 4 is reached more than once from the root."},
        {"boosted classifier with one label", boosted,
         [](auto& ir) { ir.output_schema.class_order = std::vector<double>{1.0}; },
         "Classification IR requires explicit class labels."},
        {"boosted classifier without labels", boosted,
         [](auto& ir) {
             // With no labels the refusal is the same as with one label in the row above: fewer
             // than two count as missing. Three labels are refused with a different text, in the
             // next row.
             ir.output_schema.class_order.reset();
             ir.training_metadata.class_labels.reset();
         },
         "Classification IR requires explicit class labels."},
        {"boosted classifier with three labels", boosted,
         [](auto& ir) { ir.output_schema.class_order = std::vector<double>{0.0, 1.0, 2.0}; },
         "Invalid inference options: boosted classification needs exactly 2 class labels, found 3."},
        {"boosting with a multiway tree type", boosted,
         [](auto& ir) {
             // The tree list is emptied as well, and the tree type is still what gets reported, so
             // it is checked before the trees are looked at.
             ir.model.tree_type = "c45";
             ir.model.trees.clear();
         },
         "Unsupported tree type: c45."},
        {"boosted members are regression trees", boosted,
         [](auto& ir) { node_as<LeafNode>(ir, 0).leaf = ClassIndexLeaf{0, 0.0}; },
         "Invalid leaf payload: regression trees require regression_value leaves."},
    });
}

// Builds the errors directly, without an import, so a change of wording fails here as well as in
// the tables. It also covers the JSON error, which none of the tables above produces.
TEST(IrImportErrors, EveryVariantText) {
    using E = IrImportError;
    // The payloads carry no closing full stop, because message() adds it. A detail text that ended
    // in one would show two.
    const std::vector<std::pair<IrImportError, std::string>> cases = {
        {E::UnsupportedIrVersion{"0.9"}, "Unsupported IR version: 0.9."},
        {E::UnsupportedIrFormat{"x"}, "Unsupported IR format: x."},
        {E::UnsupportedAlgorithm{"DT"}, "Unsupported algorithm: DT."},
        {E::UnsupportedTask{"t"}, "Unsupported task: t."},
        {E::UnsupportedTreeType{"id4"}, "Unsupported tree type: id4."},
        {E::UnexpectedTreeCount{0}, "Expected exactly one tree in the IR, found 0."},
        {E::UnsupportedTreeRepresentation{"node_tree"}, "Unsupported tree representation: node_tree."},
        {E::InputFeatureCountMismatch{3, 4}, "Input schema declares 3 features, but preprocessing declares 4."},
        {E::MissingClassLabels{}, "Classification IR requires explicit class labels."},
        {E::InvalidLeafPayload{"expected class_index leaf"}, "Invalid leaf payload: expected class_index leaf."},
        {E::InvalidTreeNode{"duplicate node index 3"}, "Invalid tree node: duplicate node index 3."},
        {E::InvalidPreprocessing{"p"}, "Invalid preprocessing section: p."},
        {E::InvalidInferenceOptions{"missing values are not supported in IR v1"},
         "Invalid inference options: missing values are not supported in IR v1."},
        {E::InvalidJson{"trailing characters at line 3 column 1"},
         "Invalid JSON: trailing characters at line 3 column 1."},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

// ---------------------------------------------------------------------------------------
// Documents that import, and what they import as.

TEST(IrImport, DefaultsAndChoicesOfTheDocument) {
    // Absent limits take the training defaults; the criterion is taken as named.
    ModelPackageIr ir = build_model_package_ir(cart_classifier());
    ir.training_metadata.max_depth.reset();
    ir.training_metadata.min_samples_split.reset();
    ir.training_metadata.min_samples_leaf.reset();
    // This is the criterion the regression models use, on a classifier. It is accepted, so the
    // import does not compare the criterion with the task.
    ir.training_metadata.criterion = "mean";
    auto model = model_from_ir(ir);
    ASSERT_TRUE(model.has_value()) << model.error().message();
    // Refers into model, which is assigned again further down, so checks through this name belong
    // before that assignment.
    const auto& tree = std::get<DecisionTreeClassifier>(*model);
    EXPECT_EQ(tree.max_depth, 8u);
    EXPECT_EQ(tree.min_samples_split, 2u);
    EXPECT_EQ(tree.min_samples_leaf, 1u);
    EXPECT_EQ(tree.criterion, Criterion::Mean);

    // Labels from the training record when the output schema has none.
    ir = build_model_package_ir(cart_classifier());
    // The labels in the training record stay in place, unlike in the refusal row that clears both,
    // and the import takes them from there.
    ir.output_schema.class_order.reset();
    model = model_from_ir(ir);
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(std::get<DecisionTreeClassifier>(*model).class_labels, (std::vector<double>{0.0, 1.0, 2.0}));

    // Nodes in any list order land at their ids; counts left out become zeros per class.
    ir = build_model_package_ir(cart_classifier());
    auto& nodes = node_tree(ir).nodes;
    // The list now runs 4, 3, 2, 1, 0 while the ids inside the nodes stay as they were. Position 0
    // is therefore the root, which is why the next line looks for node 4 there.
    std::reverse(nodes.begin(), nodes.end());
    std::get<BinaryBranchNode>(nodes[0]).stats.class_counts.reset();  // node 4
    model = model_from_ir(ir);
    ASSERT_TRUE(model.has_value()) << model.error().message();
    const auto& imported = std::get<ClassifierNodeTree>(std::get<DecisionTreeClassifier>(*model).tree);
    // The root is back at index 4 in the imported tree, with one zero for each of the three
    // labels. The leaf checked next shows that counts that are present stay with their node.
    EXPECT_EQ(std::get<ClassifierBinary>(imported.nodes[4]).class_counts, (std::vector<std::uint64_t>{0, 0, 0}));
    EXPECT_EQ(std::get<ClassifierLeaf>(imported.nodes[3]).class_counts, (std::vector<std::uint64_t>{0, 0, 4}));

    // Class counts may add up to 2^64 - 1 exactly.
    ir = build_model_package_ir(cart_classifier());
    // (2^64 - 1 - 7) + 0 + 7 is 2^64 - 1, the largest total that fits. One more would be refused,
    // as the row with {0, 1, UINT64_MAX} shows.
    node_as<LeafNode>(ir, 3).stats.class_counts = std::vector<std::uint64_t>{UINT64_MAX - 7, 0, 7};
    model = model_from_ir(ir);
    ASSERT_TRUE(model.has_value()) << model.error().message();

    // A later preprocessing entry for the same feature replaces the earlier one.
    ir = build_model_package_ir(regression_forest());
    // Feature 0 now has a numeric entry followed by a binary one. The highest index is still 1, so
    // the feature count stays 2 and the document passes the count check.
    ir.preprocessing.numeric_binning.features.push_back(BinaryFeatureBinning{0});
    // With feature 0 now binary, the numeric test at node 2 would be refused. It has to be
    // replaced in both trees, because a fault in any member refuses the whole forest.
    for (auto& t : ir.model.trees) {
        std::get<BinaryBranchNode>(std::get<NodeTreeDefinition>(t).nodes[2]).split =
            BooleanTestSplit{0, "f0", "left", "right"};
    }
    auto forest_model = model_from_ir(ir);
    ASSERT_TRUE(forest_model.has_value()) << forest_model.error().message();
    const auto& rebuilt = std::get<RandomForest>(*forest_model);
    // No bins means that feature 0 came back as binary, so the later entry won. The next check
    // shows that a member receives the same boundaries as the forest.
    EXPECT_FALSE(rebuilt.bin_boundaries[0].has_value());
    EXPECT_EQ(std::get<DecisionTreeRegressor>(rebuilt.members[1]).bin_boundaries, rebuilt.bin_boundaries);

    // A forest without max_features keeps the larger of the feature count and 1.
    ir = build_model_package_ir(regression_forest());
    ir.training_metadata.max_features.reset();
    EXPECT_EQ(std::get<RandomForest>(*model_from_ir(ir)).max_features, 2u);

    // A boosted model: base score 0 and no bootstrap when absent.
    ir = build_model_package_ir(boosted_classifier());
    // The model was built with a base score of 0.5, so reading 0.0 after the import shows that the
    // default was used and not the old value.
    ir.model.aggregation.base_score.reset();
    ir.training_metadata.bootstrap.reset();
    auto boosted_model = model_from_ir(ir);
    ASSERT_TRUE(boosted_model.has_value()) << boosted_model.error().message();
    EXPECT_EQ(std::get<GradientBoostedTrees>(*boosted_model).base_score, 0.0);
    EXPECT_FALSE(std::get<GradientBoostedTrees>(*boosted_model).bootstrap);
}

TEST(IrImport, TreeImportOnItsOwn) {
    // Here the caller supplies what a whole document would otherwise provide: task, tree type,
    // criterion, bins, feature count and labels. The labels are left out at first on purpose.
    TreeImportContext context;
    context.task = Task::Classification;
    context.tree_type = TreeType::Cart;
    context.criterion = Criterion::Gini;
    context.bin_boundaries = two_features();
    context.feature_count = 2;
    // The same constant tree goes into both imports, so the labels added in between are what turns
    // the refusal into a success.
    const TreeDefinition tree = classifier_tree_to_ir(cart_classifier());
    EXPECT_EQ(tree_from_ir(context, tree).error().message(), "Classification IR requires explicit class labels.");
    context.class_labels = std::vector<double>{0.0, 1.0, 2.0};
    auto imported = tree_from_ir(context, tree);
    ASSERT_TRUE(imported.has_value()) << imported.error().message();
    // Compares the whole tree after the way out and back: structure, class counts, sample counts
    // and split values must all equal those of the model it came from.
    EXPECT_EQ(std::get<DecisionTreeClassifier>(*imported).tree, cart_classifier().tree);
}

}  // namespace
}  // namespace wendlemoor
