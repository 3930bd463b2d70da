/*
 * Packs a trained model and its runtime into one framed byte buffer and reads such a buffer back.
 * Writing builds the IR, encodes it with the runtime into a body, then copies the body behind a
 * header; reading undoes the frame, decodes both records, rebuilds the model from the IR and
 * compares the stored runtime with that model. The stop signal runs through the long steps, and a
 * raised stop can leave a partial result or a misleading error, so it is asked before a step's
 * result is looked at. The executor is built last, so an earlier failure returns before any pool
 * exists.
 */
#include "artifact/compiled_artifact.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <variant>

#include "artifact/ir_cbor.hpp"
#include "artifact/ir_import.hpp"
#include "artifact/runtime_cbor.hpp"
#include "ir/build.hpp"
#include "support/cpu_cores.hpp"

namespace wendlemoor {

namespace {

// The positions are shared by both directions: the writer puts entry 0 before the IR and entry 1
// before the runtime, and the reader's callback chooses the decoder by the same index. Reordering
// the names alone would attach each value to the wrong key.
constexpr std::array<std::string_view, 2> PAYLOAD_FIELDS = {"semantic_ir", "runtime"};

// Bytes of the payload framed between two asks of the stop (8 MiB).
constexpr std::size_t ARTIFACT_COPY_STRETCH = std::size_t{1} << 23;

// Returns the unexpected itself, so a check can hand it straight back as its result. A failure of
// the runtime validation keeps its own text and does not pass through here.
std::unexpected<std::string> mismatch(const std::string& what) {
    return std::unexpected("Invalid optimized runtime: " + what);
}

// The runtime validation's text without its final period: it becomes the detail of a
// sentence of its own.
std::string detail_of(std::string text) {
    // At most one period goes, so "a.." becomes "a."; the empty test comes first because back() on
    // an empty string is undefined.
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

// Zero takes the plural: 0 gives "0 trees", 1 gives "1 tree".
std::string trees_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " tree" : " trees"); }

// How the trees are combined, apart from the task: a classifying and a regressing forest share one
// Shape, and the task is compared separately.
enum class Shape { Single, Forest, Boosted };

// Whatever is not listed here counts as a single tree, so a new forest or boosted alternative has
// to be added, or its runtime is refused for its own model.
Shape runtime_shape(const OptimizedRuntime& runtime) {
    if (runtime.is<OptimizedRuntime::ForestClassifier>() || runtime.is<OptimizedRuntime::ForestRegressor>())
        return Shape::Forest;
    if (runtime.is<OptimizedRuntime::BoostedBinaryClassifier>() || runtime.is<OptimizedRuntime::BoostedRegressor>())
        return Shape::Boosted;
    return Shape::Single;
}

std::string_view shape_text(Shape shape) {
    switch (shape) {
        case Shape::Single: return "a single tree";
        case Shape::Forest: return "a random forest";
        case Shape::Boosted: return "a boosted ensemble";
    }
    // Reached only by a value outside the enumerators; a new enumerator without a case would
    // appear in messages as an empty text.
    return "";
}

// A single tree tells its task by its type, while the ensembles serve both tasks and carry a flag.
// Any other alternative counts as regression.
bool model_is_classifier(const TrainedModel& model) {
    if (std::holds_alternative<DecisionTreeClassifier>(model)) return true;
    if (const auto* forest = std::get_if<RandomForest>(&model)) return forest->classification;
    if (const auto* boosted = std::get_if<GradientBoostedTrees>(&model)) return boosted->classification;
    return false;
}

// Decided at compile time per alternative: one with a `trees` member answers its size, the others
// 1. That 1 matches the starting count check_stored_runtime uses for a model that is no ensemble.
std::size_t runtime_members(const OptimizedRuntime& runtime) {
    return std::visit(
        [](const auto& v) -> std::size_t {
            if constexpr (requires { v.trees; }) return v.trees.size();
            else return 1;
        },
        runtime.value);
}

}  // namespace

// The header announces exactly two pairs, so an entry added here must raise the count too.
void write_compiled_artifact_payload_cbor(const ModelPackageIr& ir, const OptimizedRuntime& runtime,
                                          CborWriter& writer) {
    writer.write_map_header(2);
    writer.write_text(PAYLOAD_FIELDS[0]);
    write_model_package_ir_cbor(ir, writer);
    writer.write_text(PAYLOAD_FIELDS[1]);
    write_optimized_runtime_cbor(runtime, writer);
}

CborResult<CompiledArtifactPayload> read_compiled_artifact_payload_cbor(CborReader& reader) {
    CompiledArtifactPayload payload;
    // The mask 0b11 requires both fields. The callback must consume exactly the value of the key
    // it is called for, since the next key is read from where it stops.
    auto ok = cbor_read_keyed_record(reader, PAYLOAD_FIELDS, 0b11, [&](std::size_t index) -> CborResult<void> {
        if (index == 0) {
            auto ir = read_model_package_ir_cbor(reader);
            if (!ir) return std::unexpected(std::move(ir.error()));
            payload.semantic_ir = std::move(*ir);
        } else {
            auto runtime = read_optimized_runtime_cbor(reader);
            if (!runtime) return std::unexpected(std::move(runtime.error()));
            payload.runtime = std::move(*runtime);
        }
        return {};
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return payload;
}

std::expected<std::vector<std::uint8_t>, CompiledArtifactError> write_compiled_artifact(
    const TrainedModel& model, const OptimizedRuntime& runtime, const StopSignal* stop) {
    std::vector<std::uint8_t> body;
    {
        const ModelPackageIr ir = build_model_package_ir(model, stop);
        if (stop_raised(stop)) return std::unexpected(CompiledArtifactError::Interrupted{});
        // The writer holds a reference to body, which is why body is declared outside this block
        // and outlives it.
        CborWriter writer(body);
        writer.set_stop(stop);
        write_compiled_artifact_payload_cbor(ir, runtime, writer);
    }
    // The IR is released before the framing's first check, not after its last: releasing a large
    // forest's takes a CPU about 0.1 s, and next to the payload's own release at the end it made
    // the longest stretch without a check.
    if (stop_raised(stop)) return std::unexpected(CompiledArtifactError::Interrupted{});
    // Framed at its final size a stretch at a time, each asking the stop: framed whole, the
    // copy of a large forest's 230 MB took a CPU 0.1 s after the last tree's check.
    std::vector<std::uint8_t> artifact;
    // With the final size reserved, the inserts below never reallocate and so never copy again
    // what is already framed.
    artifact.reserve(ARTIFACT_HEADER_SIZE + body.size());
    // Framing an empty payload yields the header, whose bytes therefore cannot depend on the
    // body's length or content.
    const std::vector<std::uint8_t> header = frame_compiled_artifact({});
    artifact.insert(artifact.end(), header.begin(), header.end());
    // A body of 20 MiB is copied as 8, 8 and 4 MiB, with the stop asked before the second and
    // third stretch. The first needs no ask because one was made just above.
    for (std::size_t begin = 0; begin < body.size(); begin += ARTIFACT_COPY_STRETCH) {
        if (begin > 0 && stop_requested(stop)) return std::unexpected(CompiledArtifactError::Interrupted{});
        const auto from = body.begin() + static_cast<std::ptrdiff_t>(begin);
        artifact.insert(artifact.end(), from,
                        from + static_cast<std::ptrdiff_t>(std::min(ARTIFACT_COPY_STRETCH, body.size() - begin)));
    }
    return artifact;
}

std::expected<void, std::string> check_stored_runtime(const TrainedModel& model, const OptimizedRuntime& runtime,
                                                      std::uint64_t n_features, const StopSignal* stop) {
    // This judges the runtime by itself for the given feature count; the comparisons after it
    // relate the runtime to the model.
    if (auto valid = validate_optimized_runtime(runtime, static_cast<std::size_t>(n_features), stop); !valid)
        return std::unexpected(detail_of(valid.error()));

    // The task decides, not the labels: an imported boosted regressor may keep class labels
    // from its document (even an empty list), and its runtime is still a regressor.
    const bool classifier = model_is_classifier(model);
    if (runtime.is_classifier() != classifier)
        return mismatch(std::string(runtime.is_classifier() ? "a classifier" : "a regressor") + " for a " +
                        (classifier ? "classification" : "regression") + " model");

    Shape model_shape = Shape::Single;
    std::size_t members = 1;
    // Stays null for models other than boosted ones, which turns the weight comparison off.
    const std::vector<double>* weights = nullptr;
    if (const auto* forest = std::get_if<RandomForest>(&model)) {
        model_shape = Shape::Forest;
        members = forest->members.size();
    } else if (const auto* boosted = std::get_if<GradientBoostedTrees>(&model)) {
        model_shape = Shape::Boosted;
        members = boosted->members.size();
        weights = &boosted->tree_weights;
    }
    const Shape shape = runtime_shape(runtime);
    // Shape is compared before the member counts, so a count message is only given for two sides
    // of the same shape.
    if (shape != model_shape)
        return mismatch(std::string(shape_text(shape)) + " for " + std::string(shape_text(model_shape)));
    if (runtime_members(runtime) != members)
        return mismatch(trees_text(runtime_members(runtime)) + " for a model of " + trees_text(members));
    if (weights != nullptr) {
        // Points into the runtime, without copying the weights; alternatives without a
        // `tree_weights` member give null and are not compared.
        const auto* stored = std::visit(
            [](const auto& v) -> const std::vector<double>* {
                if constexpr (requires { v.tree_weights; }) return &v.tree_weights;
                else return nullptr;
            },
            runtime.value);
        // Against the model's own weights, not its members: an imported model may hold more or
        // fewer weights than trees (only the common prefix is summed), and its artifact must load.
        if (stored != nullptr && stored->size() != weights->size())
            return mismatch(std::to_string(stored->size()) + " tree weights for a model of " +
                            std::to_string(weights->size()));
    }
    // Labels are compared for classifiers only, so labels kept by a regressor do not matter.
    if (!classifier) return {};
    // A model without labels counts as having zero, and its runtime must then hold none either.
    const std::size_t labels = ir_class_labels(model).value_or(std::vector<double>{}).size();
    if (runtime.class_labels().size() != labels)
        return mismatch(std::to_string(runtime.class_labels().size()) + " class labels for a model of " +
                        std::to_string(labels));
    return {};
}

std::expected<LoadedArtifact, CompiledArtifactError> read_compiled_artifact(std::span<const std::uint8_t> data,
                                                                           std::optional<std::uint64_t> physical_cores,
                                                                           std::size_t available_cores,
                                                                           const StopSignal* stop) {
    auto body = compiled_artifact_payload(data);
    if (!body) return std::unexpected(std::move(body.error()));
    CborReader reader(*body);
    reader.set_stop(stop);
    // Nothing after the payload item is looked at.
    auto payload = read_compiled_artifact_payload_cbor(reader);
    // Asked before the payload's error, so that a decoding cut short by the stop is reported as
    // Interrupted and not as a damaged artifact.
    if (stop_raised(stop)) return std::unexpected(CompiledArtifactError::Interrupted{});
    if (!payload) return std::unexpected(artifact_decode_failed(payload.error()));

    const std::uint64_t n_features = payload->semantic_ir.input_schema.feature_count;
    auto model = artifact_model_from_ir(payload->semantic_ir, stop);
    // The import reports a stop as an error kind of its own, translated here to the Interrupted of
    // the other steps; its other errors are wrapped whole.
    if (!model && model.error().is<IrImportError::Interrupted>())
        return std::unexpected(CompiledArtifactError::Interrupted{});
    if (!model) return std::unexpected(CompiledArtifactError::IrImport{std::move(model.error())});

    auto agrees = check_stored_runtime(*model, payload->runtime, n_features, stop);
    // The order matters again: once the stop is raised, neither agreement nor disagreement can be
    // relied on.
    if (stop_raised(stop)) return std::unexpected(CompiledArtifactError::Interrupted{});
    if (!agrees) return std::unexpected(CompiledArtifactError::DecodeFailed{std::move(agrees.error())});

    // The stop is not asked from here on, so one raised while the pool is built still yields a
    // loaded artifact; load_compiled_artifact asks again later.
    auto threads = inference_thread_count(physical_cores, available_cores);
    if (!threads) return std::unexpected(CompiledArtifactError::Optimize{threads.error()});
    auto executor = build_inference_pool(*threads);
    if (!executor) return std::unexpected(CompiledArtifactError::Optimize{executor.error()});
    return LoadedArtifact{std::move(*model), std::move(payload->runtime), std::move(*executor)};
}

std::expected<LoadedArtifact, CompiledArtifactError> read_compiled_artifact(std::span<const std::uint8_t> data,
                                                                           std::optional<std::uint64_t> physical_cores) {
    // Passes no stop, so this form cannot be interrupted.
    return read_compiled_artifact(data, physical_cores, physical_core_count());
}

std::expected<OptimizedModelCore, CompiledArtifactError> load_compiled_artifact(
    std::span<const std::uint8_t> data, std::optional<std::uint64_t> physical_cores, const StopSignal* stop) {
    auto loaded = read_compiled_artifact(data, physical_cores, physical_core_count(), stop);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    // The model moves into shared ownership as const, and the runtime and executor move with it,
    // so `loaded` must not be used after this call.
    auto core = make_optimized_model_core(std::make_shared<const TrainedModel>(std::move(loaded->model)),
                                          std::move(loaded->runtime), std::move(loaded->executor), stop);
    if (stop_raised(stop)) return std::unexpected(CompiledArtifactError::Interrupted{});
    if (!core) return std::unexpected(CompiledArtifactError::DecodeFailed{detail_of(std::move(core.error()))});
    return std::move(*core);
}

}  // namespace wendlemoor
