// The CBOR writer and reader of a saved model ask their StopSignal every StopStride::STEPS
// elements inside one tree (its IR nodes, its runtime's nodes), not only between trees: a check
// that fires leaves the tree's bytes cut short, or its read failed; one that never fires changes
// no byte and no value.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "../ir/big_tree.hpp"
#include "artifact/cbor_fields.hpp"
#include "artifact/ir_cbor.hpp"
#include "artifact/runtime_cbor.hpp"
#include "infer/runtime/layout.hpp"
#include "ir/build.hpp"

namespace wendlemoor {
namespace {

using namespace big_tree;

// Writes and reads one large model twice, as an IR tree and as an optimized runtime, with a stop
// signal attached to the codec. The unsignalled bytes serve as the reference: a signal that stays
// quiet must reproduce them, and one that fires must leave less than half of them or fail the
// read. The signal is set before the first item goes through. Its call counter proves that the
// codec asked at all.
std::vector<std::uint8_t> tree_bytes(const TreeDefinition& tree, const StopSignal* stop) {
    std::vector<std::uint8_t> out;
    CborWriter writer(out);
    writer.set_stop(stop);
    CborValue<TreeDefinition>::write(writer, tree);
    return out;
}

std::vector<std::uint8_t> runtime_bytes(const OptimizedRuntime& runtime, const StopSignal* stop) {
    std::vector<std::uint8_t> out;
    CborWriter writer(out);
    writer.set_stop(stop);
    write_optimized_runtime_cbor(runtime, writer);
    return out;
}

TEST(CborStopWithinTree, ACheckThatNeverFiresChangesNothing) {
    const DecisionTreeRegressor model = big_regressor();
    const TreeDefinition tree = regression_tree_to_ir(model);
    const OptimizedRuntime runtime = build_optimized_runtime(TrainedModel(model));
    DueSignal never(0);
    const std::vector<std::uint8_t> bytes = tree_bytes(tree, nullptr);
    // The tree helper passes a null signal for the reference and a live one here, so the checks
    // themselves are the one difference.
    EXPECT_EQ(tree_bytes(tree, &never.stop), bytes);
    CborReader reader(bytes);
    reader.set_stop(&never.stop);
    auto read = CborValue<TreeDefinition>::read(reader);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, tree);

    const std::vector<std::uint8_t> runtime_whole = runtime_bytes(runtime, nullptr);
    EXPECT_EQ(runtime_bytes(runtime, &never.stop), runtime_whole);
    CborReader runtime_reader(runtime_whole);
    runtime_reader.set_stop(&never.stop);
    auto runtime_read = read_optimized_runtime_cbor(runtime_reader);
    ASSERT_TRUE(runtime_read);
    EXPECT_EQ(*runtime_read, runtime);
    // Without this count the test would also pass if the codec ignored its signal, since all the
    // comparisons above would still hold.
    EXPECT_GT(never.check.calls, 0);
}

TEST(CborStopWithinTree, ACheckThatFiresStopsTheTreePartWay) {
    const DecisionTreeRegressor model = big_regressor();
    const TreeDefinition tree = regression_tree_to_ir(model);
    const OptimizedRuntime runtime = build_optimized_runtime(TrainedModel(model));
    const std::vector<std::uint8_t> bytes = tree_bytes(tree, nullptr);
    const std::vector<std::uint8_t> runtime_whole = runtime_bytes(runtime, nullptr);
    {
        DueSignal stop(1);
        // Under half the size shows that writing ended inside the tree. Losing just the last
        // entries would not be enough.
        EXPECT_LT(tree_bytes(tree, &stop.stop).size(), bytes.size() / 2);
        // One call means the signal isn't asked again after it has fired.
        EXPECT_EQ(stop.check.calls, 1);
    }
    {
        DueSignal stop(1);
        CborReader reader(bytes);
        reader.set_stop(&stop.stop);
        // The bytes are complete here, so the failure can come from the signal alone.
        EXPECT_FALSE(CborValue<TreeDefinition>::read(reader));
        EXPECT_EQ(stop.check.calls, 1);
    }
    {
        DueSignal stop(1);
        EXPECT_LT(runtime_bytes(runtime, &stop.stop).size(), runtime_whole.size() / 2);
        EXPECT_EQ(stop.check.calls, 1);
    }
    DueSignal stop(1);
    CborReader reader(runtime_whole);
    reader.set_stop(&stop.stop);
    EXPECT_FALSE(read_optimized_runtime_cbor(reader));
    EXPECT_EQ(stop.check.calls, 1);
}

}  // namespace
}  // namespace wendlemoor
