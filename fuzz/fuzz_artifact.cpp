// Bytes -> the compiled-artifact reader, on one core without a pool. For every artifact that
// loads: the probe rows evaluate through the runtime (row rules and batches), the artifact
// written again reads back, predicts the same and writes the same bytes, and the model's IR
// text is either refused before it is written or reads back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "artifact/compiled_artifact.hpp"
#include "ir/build.hpp"
#include "ir/import.hpp"
#include "ir/unwritable.hpp"
#include "probe.hpp"

using namespace wendlemoor;
using namespace wendlemoor::fuzz;

namespace {

std::vector<std::uint8_t> write_again(const LoadedArtifact& loaded) {
    auto bytes = write_compiled_artifact(loaded.model, loaded.runtime);
    require(bytes.has_value(), "a loaded artifact cannot be written");
    return std::move(*bytes);
}

// The artifact's bounds and values load as stored, so its model may hold what JSON text cannot
// carry; then the text is refused, else it must read back (compact and pretty).
void require_ir_text_reads_back(const TrainedModel& model) {
    if (const auto unwritable = first_unwritable_value(model)) {
        require(unwritable->message().starts_with("Cannot write this model as IR JSON: "), "an unnamed refusal");
        return;
    }
    for (const std::string& text : {model_to_ir_json(model), model_to_ir_json_pretty(model)}) {
        auto read = model_from_ir_json(text);
        if (!read) {
            std::fprintf(stderr, "%s\n", read.error().message().c_str());
            fail("the IR text of a loaded artifact does not read back");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto loaded = read_compiled_artifact(std::span<const std::uint8_t>(data, size), 1, 1);
    if (!loaded) {
        require(!loaded.error().message().empty(), "a refusal without a message");
        return 0;
    }
    require(loaded->executor.threads == 1 && loaded->executor.pool == nullptr, "a pool for one core");

    const std::vector<std::uint8_t> written = write_again(*loaded);
    auto again = read_compiled_artifact(std::span<const std::uint8_t>(written), 1, 1);
    if (!again) {
        std::fprintf(stderr, "%s\n", again.error().message().c_str());
        fail("the written artifact does not read back");
    }
    require(write_again(*again) == written, "the artifact read back writes other bytes");
    require_ir_text_reads_back(loaded->model);

    // A copy: the model moves into the core below.
    const BinBoundaries boundaries = model_bin_boundaries(loaded->model);
    auto core = make_optimized_model_core(std::move(loaded->model), std::move(loaded->runtime),
                                          std::move(loaded->executor));
    require(core.has_value(), "a loaded artifact makes no optimized model");
    auto core_again = make_optimized_model_core(std::move(again->model), std::move(again->runtime),
                                                std::move(again->executor));
    require(core_again.has_value(), "the artifact read back makes no optimized model");
    if (boundaries.size() <= MAX_EVALUATED_FEATURES) {
        const InferenceRows rows = probe_rows(boundaries);
        const Predictions evaluated = core_predictions(*core, rows);
        require(evaluated.values.size() == rows.size(), "not one prediction per row");
        require_same(core_predictions(*core_again, rows), evaluated, "the artifact read back predicts otherwise");
        // The stored runtime need not be the model's own, but the model must still walk.
        const Predictions walked = model_predictions(core->model(), rows);
        require(same_bits({walked.values[0]}, walked.first), "one row alone predicts otherwise");
    }
    return 0;
}
