#pragma once
// The optimized model: the trained model (held by a shared, immutable pointer: an optimized
// model made from a Python Model shares that model's trees instead of copying them), its
// runtime and the executor that holds its worker pool, and the prediction entries on it.
//
// Every input is first prepared with the model's stored bin boundaries (a data-layer Table
// too: it is binned from its raw values, its own bins are never read), binning only what the
// runtime's tests read, on the pool. Inputs of fewer than 2 rows, and every multiway
// classifier, take the row rules; everything else is evaluated in batches straight from the
// prepared columns. Only inputs of at least 256 rows on an executor of 2 or more threads
// touch the pool (probability rows included); the thread count never changes a result.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "infer/errors.hpp"
#include "infer/inputs.hpp"
#include "infer/predict.hpp"
#include "infer/runtime/runtime.hpp"
#include "model/model.hpp"

namespace wendlemoor {

class ThreadPool;

// The thread count of an optimized model and its pool (present exactly when threads >= 2),
// shared by reference count: the last holder stops the workers.
struct InferenceExecutor {
    std::size_t threads = 1;
    std::shared_ptr<const ThreadPool> pool;
};

// An executor of exactly `threads` threads; a pool is started only for 2 or more.
// ThreadPoolBuildFailed with the pool's own text when it cannot be started.
std::expected<InferenceExecutor, OptimizeError> build_inference_pool(std::size_t threads);

// The thread count of an optimized model: the request (or every physical core when none is
// given) lowered to the available cores; `available` 0 counts as 1. InvalidPhysicalCoreCount
// for a request of 0.
std::expected<std::size_t, OptimizeError> inference_thread_count(std::optional<std::uint64_t> requested,
                                                                  std::size_t available);

// Immutable once built; several threads may predict on one core at once.
class OptimizedModelCore {
public:
    const TrainedModel& model() const { return *model_; }
    const OptimizedRuntime& runtime() const { return runtime_; }
    const InferenceExecutor& executor() const { return executor_; }
    // What the runtime's tests read of each model feature (no pool): inputs bin only that.
    const PreparePlan& feature_reads() const { return feature_reads_; }

private:
    friend std::expected<OptimizedModelCore, std::string> make_optimized_model_core(
        std::shared_ptr<const TrainedModel>, OptimizedRuntime, InferenceExecutor, const StopSignal*);
    OptimizedModelCore(std::shared_ptr<const TrainedModel> model, OptimizedRuntime runtime, InferenceExecutor executor,
                       PreparePlan feature_reads)
        : model_(std::move(model)),
          runtime_(std::move(runtime)),
          executor_(std::move(executor)),
          feature_reads_(std::move(feature_reads)) {}

    std::shared_ptr<const TrainedModel> model_;  // never null
    OptimizedRuntime runtime_;
    InferenceExecutor executor_;
    PreparePlan feature_reads_;
};

// Assembles a core from parts that come from outside (a compiled artifact): the runtime must
// pass validate_optimized_runtime against the model's feature count, or the text of the first
// failed check is returned. The runtime is used as given, never rebuilt from the model.
std::expected<OptimizedModelCore, std::string> make_optimized_model_core(TrainedModel model, OptimizedRuntime runtime,
                                                                         InferenceExecutor executor);
// The same for a model held elsewhere too; `stop` (optional) is asked between the members the
// checks and the feature scan read, and once it is raised the answer is an error whose text
// means nothing (VALIDATION_STOPPED).
std::expected<OptimizedModelCore, std::string> make_optimized_model_core(std::shared_ptr<const TrainedModel> model,
                                                                         OptimizedRuntime runtime,
                                                                         InferenceExecutor executor,
                                                                         const StopSignal* stop = nullptr);

// Copies the model, builds its runtime and an executor of the physical cores (or the given
// request, lowered to them). InvalidPhysicalCoreCount for physical_cores = 0 (nothing is
// built), ThreadPoolBuildFailed when the pool cannot start, UnsupportedModelType for a
// forest without members (imported models only; training never makes one).
std::expected<OptimizedModelCore, OptimizeError> build_optimized_model(const TrainedModel& model,
                                                                       std::optional<std::uint64_t> physical_cores);
// The same with the available core count given (the count of this machine above).
std::expected<OptimizedModelCore, OptimizeError> build_optimized_model(const TrainedModel& model,
                                                                       std::optional<std::uint64_t> physical_cores,
                                                                       std::size_t available_cores);
// The same on a shared model, which is not copied. `stop` (optional) is asked before each
// ensemble member (and between stretches of a large tree's nodes) of the runtime's build, its
// checks and its feature scan: once it is raised the answer is Interrupted, nothing kept.
std::expected<OptimizedModelCore, OptimizeError> build_optimized_model(std::shared_ptr<const TrainedModel> model,
                                                                       std::optional<std::uint64_t> physical_cores,
                                                                       std::size_t available_cores,
                                                                       const StopSignal* stop);

// Prediction entries. Preparation errors come first and unchanged; probabilities of a
// regression runtime give ProbabilityPredictionRequiresClassification after a successful
// preparation.
std::expected<std::vector<double>, InferenceError> optimized_predict(const OptimizedModelCore& core,
                                                                     const TableAccess& table);
std::expected<std::vector<double>, InferenceError> optimized_predict_rows(const OptimizedModelCore& core,
                                                                          const InferenceRows& rows);
std::expected<std::vector<double>, InferenceError> optimized_predict_named(const OptimizedModelCore& core,
                                                                           NamedColumns columns);
std::expected<std::vector<double>, InferenceError> optimized_predict_sparse(
    const OptimizedModelCore& core, std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists);

std::expected<ProbabilityRows, InferenceError> optimized_predict_proba(const OptimizedModelCore& core,
                                                                       const TableAccess& table);
std::expected<ProbabilityRows, InferenceError> optimized_predict_proba_rows(const OptimizedModelCore& core,
                                                                            const InferenceRows& rows);
std::expected<ProbabilityRows, InferenceError> optimized_predict_proba_named(const OptimizedModelCore& core,
                                                                             NamedColumns columns);
std::expected<ProbabilityRows, InferenceError> optimized_predict_proba_sparse(
    const OptimizedModelCore& core, std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists);

// The tests of a runtime as a preparation plan over n_features features (no pool). `stop`
// (optional) is asked between members; once it is raised the plan means nothing.
PreparePlan runtime_prepare_plan(const OptimizedRuntime& runtime, std::size_t n_features,
                                 const StopSignal* stop = nullptr);

// The preparation of an input for this core: the runtime's features, binned on its pool.
PreparePlan optimized_prepare_plan(const OptimizedModelCore& core);

// Rule P and rule Q on an already prepared table (its features are the model's; every
// feature the runtime reads is binned). A raised `stop` leaves the result short or the rows of
// chunks not yet finished unset: the caller then discards it.
std::vector<double> optimized_predict_prepared(const OptimizedModelCore& core, const InferenceTable& table,
                                               const StopSignal* stop = nullptr);
std::expected<ProbabilityRows, InferenceError> optimized_predict_proba_prepared(const OptimizedModelCore& core,
                                                                                const InferenceTable& table,
                                                                                const StopSignal* stop = nullptr);

}  // namespace wendlemoor
