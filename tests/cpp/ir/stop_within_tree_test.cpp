// One tree of many nodes is built, written, read and imported asking its StopSignal every
// StopStride::STEPS nodes, not only before it: a check that fires stops the tree part way and
// the answer is incomplete or Interrupted; a check that never fires changes nothing.
#include <gtest/gtest.h>

#include <string>

#include "big_tree.hpp"
#include "ir/build.hpp"
#include "ir/import.hpp"
#include "ir/json_reader.hpp"
#include "ir/json_writer.hpp"
#include "support/stop.hpp"

namespace wendlemoor {
namespace {

using namespace big_tree;

// std::get throws std::bad_variant_access on a tree of another kind, so a test that gets one fails
// there and counts nothing.
std::size_t node_count(const TreeDefinition& tree) { return std::get<NodeTreeDefinition>(tree).nodes.size(); }

// The import settings for a regression tree on one feature. The single nullopt in bin_boundaries
// is the entry of that feature, which keeps the list as long as feature_count.
TreeImportContext regression_context() {
    TreeImportContext context;
    context.task = Task::Regression;
    context.tree_type = TreeType::Cart;
    context.criterion = Criterion::Mean;
    context.bin_boundaries = {std::nullopt};
    context.feature_count = 1;
    return context;
}

// The signal has to be set before the read begins, since the read itself is what asks it.
JsonResult<TreeDefinition> read_tree(const std::string& text, const StopSignal* stop) {
    JsonReader reader(text);
    reader.set_stop(stop);
    return read_json_value<TreeDefinition>(reader, UnsignedText::U64);
}

TEST(StopWithinTree, ACheckThatNeverFiresChangesNothing) {
    const DecisionTreeRegressor model = big_regressor();
    const TreeDefinition tree = regression_tree_to_ir(model);
    // The size matters: a tree of fewer nodes than StopStride::STEPS would be done before any
    // check inside it came due.
    ASSERT_EQ(node_count(tree), 16'383u);
    DueSignal never(0);
    EXPECT_EQ(regression_tree_to_ir(model, &never.stop), tree);
    for (const JsonLayout layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
        std::string plain, watched;
        write_json(plain, tree, layout);
        write_json(watched, tree, layout, &never.stop);
        EXPECT_EQ(watched, plain);
        auto read = read_tree(plain, &never.stop);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, tree);
    }
    auto imported = tree_from_ir(regression_context(), tree, &never.stop);
    ASSERT_TRUE(imported) << imported.error().message();
    EXPECT_EQ(std::get<DecisionTreeRegressor>(*imported).tree, model.tree);
    // Without this the equalities above would also hold if no signal were ever asked.
    EXPECT_GT(never.check.calls, 0);
}

TEST(StopWithinTree, ACheckThatFiresStopsTheTreePartWay) {
    const DecisionTreeRegressor model = big_regressor();
    const TreeDefinition tree = regression_tree_to_ir(model);
    {
        DueSignal stop(1);
        // The check falls due on node number STEPS and fires before that node is added, so one
        // node fewer is kept.
        EXPECT_EQ(node_count(regression_tree_to_ir(model, &stop.stop)), StopStride::STEPS - 1);
        // One call means that the builder ended at the first firing and did not ask again on its
        // way out.
        EXPECT_EQ(stop.check.calls, 1);
    }
    for (const JsonLayout layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
        SCOPED_TRACE(layout == JsonLayout::Compact ? "compact" : "pretty");
        std::string whole;
        write_json(whole, tree, layout);
        {
            DueSignal stop(1);
            std::string cut;
            write_json(cut, tree, layout, &stop.stop);
            // Text length per node varies with the layout, so a loose bound of half the whole text
            // stands in for an exact size.
            EXPECT_LT(cut.size(), whole.size() / 2);
            EXPECT_EQ(stop.check.calls, 1);
        }
        {
            DueSignal stop(1);
            EXPECT_FALSE(read_tree(whole, &stop.stop));
            EXPECT_EQ(stop.check.calls, 1);
        }
    }
    // A fresh signal, so that its count of calls starts from zero for the import alone.
    DueSignal stop(1);
    auto imported = tree_from_ir(regression_context(), tree, &stop.stop);
    ASSERT_FALSE(imported);
    EXPECT_TRUE(imported.error().is<IrImportError::Interrupted>()) << imported.error().message();
    EXPECT_EQ(stop.check.calls, 1);
}

}  // namespace
}  // namespace wendlemoor
