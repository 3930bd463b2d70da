// Loading and saving a model with a StopSignal: a signal that is never raised changes no byte
// and no model; one that is raised makes every load and save answer Interrupted (or leave its
// text unwritten) before the first tree, for every kind of model.
#include <gtest/gtest.h>

#include <string>

#include "artifact/compiled_artifact.hpp"
#include "artifact/ir_cbor.hpp"
#include "artifact/runtime_cbor.hpp"
#include "infer/runtime/layout.hpp"
#include "ir/build.hpp"
#include "ir/import.hpp"
#include "ir/json_read.hpp"
#include "trained_models.hpp"

namespace wendlemoor {
namespace {

struct RaisedSignal : StopSignal {
    RaisedSignal() { raise(); }
};

bool interrupted(const std::expected<TrainedModel, IrImportError>& result) {
    return !result && result.error().is<IrImportError::Interrupted>();
}

TEST(InterruptedIo, ASignalNeverRaisedChangesNothing) {
    const StopSignal quiet;
    for (const artifact_test::Kind& kind : artifact_test::every_kind()) {
        SCOPED_TRACE(kind.name);
        const TrainedModel model = artifact_test::train(kind);
        const std::string text = model_to_ir_json(model);
        EXPECT_EQ(model_to_ir_json(model, &quiet), text);
        EXPECT_EQ(model_to_ir_json_pretty(model, &quiet), model_to_ir_json_pretty(model));
        auto loaded = model_from_ir_json(text, &quiet);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(model_to_ir_json(*loaded), text);

        const OptimizedRuntime runtime = build_optimized_runtime(model);
        auto artifact = write_compiled_artifact(model, runtime);
        auto watched = write_compiled_artifact(model, runtime, &quiet);
        ASSERT_TRUE(artifact && watched);
        EXPECT_EQ(*watched, *artifact);
        auto core = load_compiled_artifact(*artifact, 1, &quiet);
        ASSERT_TRUE(core);
        EXPECT_EQ(core->runtime(), runtime);
        EXPECT_EQ(model_to_ir_json(core->model()), text);
    }
}

TEST(InterruptedIo, ARaisedSignalLeavesEveryLoadAndSaveUndone) {
    const RaisedSignal stop;
    for (const char* name : {"dt cart classifier", "rf cart classifier", "rf oblivious regressor",
                             "gbm cart classifier", "gbm oblivious regressor"}) {
        SCOPED_TRACE(name);
        const TrainedModel model = artifact_test::train(artifact_test::kind_named(artifact_test::every_kind(), name));
        const std::string text = model_to_ir_json(model);
        const OptimizedRuntime runtime = build_optimized_runtime(model);
        auto artifact = write_compiled_artifact(model, runtime);
        ASSERT_TRUE(artifact);

        EXPECT_TRUE(interrupted(model_from_ir_json(text, &stop)));
        auto document = read_model_package_ir_json(text);
        ASSERT_TRUE(document);
        EXPECT_FALSE(read_model_package_ir_json(text, &stop));  // the reader itself stops
        EXPECT_TRUE(interrupted(model_from_ir(*document, BoundsSource::Exact, &stop)));
        EXPECT_EQ(model_to_ir_json(model, &stop), "");
        EXPECT_EQ(model_to_ir_json_pretty(model, &stop), "");
        EXPECT_TRUE(build_model_package_ir(model, &stop).model.trees.empty());

        auto written = write_compiled_artifact(model, runtime, &stop);
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().is<CompiledArtifactError::Interrupted>());
        auto loaded = load_compiled_artifact(*artifact, 1, &stop);
        ASSERT_FALSE(loaded);
        EXPECT_TRUE(loaded.error().is<CompiledArtifactError::Interrupted>()) << loaded.error().message();
    }
}

// The CBOR writers stop before the first tree of the IR and before the first member of an
// ensemble's runtime, whatever the builder did.
TEST(InterruptedIo, CborWritersStopBeforeTheFirstTree) {
    const RaisedSignal stop;
    const TrainedModel model =
        artifact_test::train(artifact_test::kind_named(artifact_test::every_kind(), "rf cart classifier"));
    const ModelPackageIr ir = build_model_package_ir(model);
    const OptimizedRuntime runtime = build_optimized_runtime(model);
    ASSERT_FALSE(ir.model.trees.empty());

    std::vector<std::uint8_t> whole, cut;
    CborWriter all(whole);
    write_model_package_ir_cbor(ir, all);
    CborWriter stopped(cut);
    stopped.set_stop(&stop);
    write_model_package_ir_cbor(ir, stopped);
    EXPECT_LT(cut.size(), whole.size());

    whole.clear();
    cut.clear();
    write_optimized_runtime_cbor(runtime, all);
    write_optimized_runtime_cbor(runtime, stopped);
    EXPECT_LT(cut.size(), whole.size());
    // What the stopped writer left reads as no runtime at all.
    CborReader reader(cut);
    EXPECT_FALSE(read_optimized_runtime_cbor(reader));
}

}  // namespace
}  // namespace wendlemoor
