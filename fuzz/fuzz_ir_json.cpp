// Bytes -> the JSON IR document entry (Model.deserialize's core). For every document that
// imports: the model writes IR text (compact and pretty) that imports again, writes the same
// text and predicts the same; it compiles into an artifact that loads back and evaluates as
// the optimized model it was written from, with the model's own probabilities, all in [0, 1].
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "artifact/compiled_artifact.hpp"
#include "ir/build.hpp"
#include "ir/import.hpp"
#include "probe.hpp"

using namespace wendlemoor;
using namespace wendlemoor::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto model = model_from_ir_json(text);
    if (!model) {
        require(!model.error().message().empty(), "a refusal without a message");
        return 0;
    }

    const std::string written = model_to_ir_json(*model);
    auto again = model_from_ir_json(written);
    if (!again) {
        std::fprintf(stderr, "%s\n", again.error().message().c_str());
        fail("the written IR does not read back");
    }
    require(model_to_ir_json(*again) == written, "the IR read back writes other text");
    auto pretty = model_from_ir_json(model_to_ir_json_pretty(*model));
    require(pretty.has_value(), "the pretty IR does not read back");
    require(model_to_ir_json(*pretty) == written, "the pretty IR reads back into another model");

    auto core = build_optimized_model(*model, 1, 1);
    if (!core) {
        // Only a forest without members is refused (it has nothing to evaluate).
        require(core.error().is<OptimizeError::UnsupportedModelType>(), "optimization refused");
        return 0;
    }
    auto artifact = write_compiled_artifact(core->model(), core->runtime());
    require(artifact.has_value(), "the compiled artifact cannot be written");
    auto loaded = load_compiled_artifact(std::span<const std::uint8_t>(*artifact), 1);
    if (!loaded) {
        std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
        fail("the compiled artifact does not load back");
    }
    require(model_to_ir_json(loaded->model()) == written, "the artifact's model writes other IR");

    // The optimized runtime keeps rules of its own where the model's differ: one row alone adds
    // a boosted sum's base score last, and a class is the largest probability, where the model
    // takes the leaf's class index. Classes and single rows are compared only with itself.
    const BinBoundaries& boundaries = model_bin_boundaries(*model);
    if (boundaries.size() <= MAX_EVALUATED_FEATURES) {
        const InferenceRows rows = probe_rows(boundaries);
        const Predictions walked = model_predictions(*model, rows);
        require(walked.values.size() == rows.size(), "not one prediction per row");
        require(same_bits({walked.values[0]}, walked.first), "one row alone predicts otherwise");
        require_same(model_predictions(*again, rows), walked, "the IR read back predicts otherwise");
        const Predictions compiled = core_predictions(*loaded, rows);
        require_same(compiled, core_predictions(*core, rows), "the compiled artifact predicts otherwise");
        require(compiled.probabilities.empty() == walked.probabilities.empty(),
                "the compiled artifact and the model disagree on giving probabilities");
        // Over several rows the runtime adds a boosted sum in the model's order, so a regressor's
        // values and a classifier's probabilities are the model's own. Probabilities lie in
        // [0, 1]; only a boosted sum of huge values may give NaN.
        if (compiled.probabilities.empty())
            require(same_bits(compiled.values, walked.values), "the compiled artifact predicts otherwise than the model");
        require(same_bits(compiled.probabilities, walked.probabilities),
                "the compiled artifact's probabilities differ from the model's");
        const bool boosted = std::holds_alternative<GradientBoostedTrees>(*model);
        for (const double p : compiled.probabilities)
            require((p >= 0.0 && p <= 1.0) || (boosted && std::isnan(p)), "a probability outside [0, 1]");
    }
    return 0;
}
