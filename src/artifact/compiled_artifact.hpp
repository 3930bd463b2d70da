#pragma once
// The compiled artifact of an optimized model: the 8-byte header, then one CBOR map holding
// the model IR ("semantic_ir") and the optimized runtime ("runtime") side by side.
//
// Loading runs its checks in a fixed order and returns the first failure: the header, the
// decoding of the whole payload, the IR import, the stored runtime against the imported
// model, and last the core count and the executor. The stored runtime is used as stored
// (never rebuilt from the IR), so before anything evaluates it it must pass the runtime
// validation with the IR's feature count and agree with the model in kind, class count and
// member count.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "artifact/artifact_frame.hpp"
#include "artifact/cbor_reader.hpp"
#include "artifact/cbor_writer.hpp"
#include "infer/runtime/executor.hpp"
#include "infer/runtime/runtime.hpp"
#include "ir/records.hpp"
#include "model/model.hpp"
#include "support/stop.hpp"

namespace wendlemoor {

struct CompiledArtifactPayload {
    ModelPackageIr semantic_ir;
    OptimizedRuntime runtime;
    bool operator==(const CompiledArtifactPayload&) const = default;
};

// The payload map: "semantic_ir" then "runtime".
void write_compiled_artifact_payload_cbor(const ModelPackageIr& ir, const OptimizedRuntime& runtime,
                                          CborWriter& writer);
// The payload record by the keyed rules: a map (after any tags) with both entries, in either
// order; other keys are skipped with their values.
CborResult<CompiledArtifactPayload> read_compiled_artifact_payload_cbor(CborReader& reader);

// The artifact of a trained model and its runtime. Writing into memory cannot fail; the error
// result is kept for the artifact's EncodeFailed, and is Interrupted once `stop` (asked between
// trees) is raised.
std::expected<std::vector<std::uint8_t>, CompiledArtifactError> write_compiled_artifact(
    const TrainedModel& model, const OptimizedRuntime& runtime, const StopSignal* stop = nullptr);

// Whether a runtime that came from outside may be evaluated for `model`: the runtime checks
// with `n_features`, then the same kind (classifier or regressor by the model's task; single
// tree, forest or boosted), the same number of members (and of boosting weights) and, for a
// classifier, the same number of class labels. The text says what is wrong. `stop` (optional)
// is asked between the members the runtime checks read; once it is raised the answer means
// nothing.
std::expected<void, std::string> check_stored_runtime(const TrainedModel& model, const OptimizedRuntime& runtime,
                                                      std::uint64_t n_features, const StopSignal* stop = nullptr);

struct LoadedArtifact {
    TrainedModel model;
    OptimizedRuntime runtime;
    InferenceExecutor executor;
};

// Loads an artifact; `available_cores` is this machine's physical core count (0 counts as 1).
// `stop` is asked between trees, in the decoding and in the import: once it is raised the
// answer is Interrupted, with nothing kept (no pool started).
std::expected<LoadedArtifact, CompiledArtifactError> read_compiled_artifact(std::span<const std::uint8_t> data,
                                                                           std::optional<std::uint64_t> physical_cores,
                                                                           std::size_t available_cores,
                                                                           const StopSignal* stop = nullptr);
// The same with the core count asked afresh.
std::expected<LoadedArtifact, CompiledArtifactError> read_compiled_artifact(std::span<const std::uint8_t> data,
                                                                           std::optional<std::uint64_t> physical_cores);

// A loaded artifact as an optimized model.
std::expected<OptimizedModelCore, CompiledArtifactError> load_compiled_artifact(
    std::span<const std::uint8_t> data, std::optional<std::uint64_t> physical_cores, const StopSignal* stop = nullptr);

}  // namespace wendlemoor
