// The chunked walks visit a tree level by level, and keep only the nodes still to visit once
// those already visited fill half their queue. A tree of 4,096 leaves over a chunk of 4,096 rows
// queues thousands of nodes: every row must still end where the row-by-row walk takes it, in the
// model's walk and in the optimized core's.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "data/table.hpp"
#include "infer/inputs.hpp"
#include "infer/predict.hpp"
#include "infer/runtime/executor.hpp"
#include "../data/row_by_row.hpp"

namespace wendlemoor {
namespace {

using testing_support::bits;
using testing_support::RowByRow;

// A complete tree of `depth` levels, level l testing feature l near its middle bin (one feature
// per level, each of 255 boundaries); leaf i holds the value i.
DecisionTreeRegressor complete_tree(std::size_t depth, std::mt19937& rng) {
    std::vector<NumericBinBoundary> bounds;
    for (int i = 0; i < 255; ++i) bounds.push_back({static_cast<std::uint16_t>(i), -3.0 + 6.0 * i / 255});
    DecisionTreeRegressor model;
    model.bin_boundaries = BinBoundaries(BinBoundaries::List(depth, bounds));
    model.num_features = depth;
    RegressorNodeTree tree;
    // Heap order: node k's children are 2k + 1 and 2k + 2.
    const std::size_t internal = (std::size_t{1} << depth) - 1;
    for (std::size_t k = 0; k < internal; ++k) {
        RegressorBinary b;
        b.feature = std::bit_width(k + 1) - 1;
        b.threshold_bin = static_cast<std::uint16_t>(120 + rng() % 16);
        b.left = 2 * k + 1;
        b.right = 2 * k + 2;
        tree.nodes.push_back(b);
    }
    for (std::size_t i = 0; i <= internal; ++i) {
        RegressorLeaf leaf;
        leaf.value = static_cast<double>(i);
        tree.nodes.push_back(leaf);
    }
    model.tree = std::move(tree);
    return model;
}

TEST(WalkOrder, ThousandsOfQueuedNodesEndWhereTheRowWalkEnds) {
    std::mt19937 rng(11);
    const TrainedModel model = complete_tree(12, rng);
    std::normal_distribution<double> normal;
    // Two chunks: 4,096 rows and 904.
    std::vector<std::vector<double>> rows(5000, std::vector<double>(12));
    for (auto& row : rows)
        for (double& v : row) v = normal(rng);
    auto table = prepare_row_input(rows, model_bin_boundaries(model));
    ASSERT_TRUE(table.has_value());
    const std::vector<double> walked = model_predict(model, RowByRow(*table));
    // Rows reach leaves all over the tree, not a few of them.
    std::vector<double> leaves = walked;
    std::sort(leaves.begin(), leaves.end());
    EXPECT_GT(std::unique(leaves.begin(), leaves.end()) - leaves.begin(), 1000);
    EXPECT_EQ(bits(model_predict(model, *table)), bits(walked));
    auto core = build_optimized_model(model, 1, 4);
    ASSERT_TRUE(core.has_value());
    EXPECT_EQ(bits(optimized_predict_prepared(*core, *table)), bits(walked));
}

}  // namespace
}  // namespace wendlemoor
