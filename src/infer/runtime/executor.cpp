/*
 * Turns a trained model into an immutable core that can predict, then runs predictions on it.
 * Building settles the thread count, derives a runtime from the model, starts a pool if two or
 * more threads are wanted, validates the runtime and records which features its tests read. Each
 * prediction entry first bins its input with the model's boundaries and then hands the prepared
 * table to the value or probability function, which picks the row path or the batch path. A
 * preparation error ends the call before any tree is walked. The order matters while building,
 * since the feature scan relies on a runtime that has passed validation.
 */
#include "infer/runtime/executor.hpp"

#include <algorithm>

#include "infer/runtime/batch.hpp"
#include "infer/runtime/columns.hpp"
#include "infer/runtime/evaluate.hpp"
#include "infer/runtime/layout.hpp"
#include "infer/runtime/row.hpp"
#include "support/cpu_cores.hpp"
#include "support/errors.hpp"
#include "support/panic.hpp"
#include "support/thread_pool.hpp"

namespace wendlemoor {

namespace {

// A forest without members has no runtime (its labels and its batch start come from the
// first member). Training never makes one; an imported model might.
bool has_empty_forest(const TrainedModel& root) {
    // Walks nested ensembles with an explicit stack, so a forest inside a boosted model is found
    // too. The pointers refer to members owned by root, which stays unchanged during the walk.
    std::vector<const TrainedModel*> pending{&root};
    while (!pending.empty()) {
        const TrainedModel* model = pending.back();
        pending.pop_back();
        const std::vector<TrainedModel>* members = nullptr;
        if (const auto* forest = std::get_if<RandomForest>(model)) {
            if (forest->members.empty()) return true;
            members = &forest->members;
        } else if (const auto* boosted = std::get_if<GradientBoostedTrees>(model)) {
            // A boosted model without members is let through: its sum is then empty and the
            // prediction rests on the base score alone, whereas a forest would divide by a member
            // count of zero.
            members = &boosted->members;
        }
        // Still null for a model that is neither kind of ensemble, which therefore adds nothing to
        // the stack.
        if (members)
            for (const auto& member : *members) pending.push_back(&member);
    }
    return false;
}

// Takes the prepared input by value, so the table stays alive in this frame while predict reads
// its columns in place. The return type is that of predict, which must be an expected able to
// carry the preparation's error.
template <class Prepared, class Predict>
auto then_predict(Prepared prepared, Predict predict) -> decltype(predict(*prepared)) {
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    return predict(*prepared);
}

}  // namespace

std::expected<InferenceExecutor, OptimizeError> build_inference_pool(std::size_t threads) {
    InferenceExecutor executor;
    executor.threads = threads;
    // With 0 or 1 threads the pool pointer stays null, so callers must look at the thread count or
    // the pointer before using it.
    if (threads >= 2) {
        // Shared by every thread predicting on the model: each call runs on its own thread, helped
        // by the pool's workers, and long calls take the process's turns (support/shared_calls.hpp).
        auto pool = ThreadPool::create(threads, ThreadPool::Callers::Many);
        if (!pool) return std::unexpected(OptimizeError::ThreadPoolBuildFailed{pool.error()});
        executor.pool = std::move(*pool);
    }
    return executor;
}

std::expected<std::size_t, OptimizeError> inference_thread_count(std::optional<std::uint64_t> requested,
                                                                  std::size_t available) {
    // Raised before it serves as the default below, so a machine reporting 0 cores with no request
    // gives 1 thread instead of the zero-count error.
    available = std::max<std::size_t>(available, 1);
    const std::uint64_t wanted = requested.value_or(available);
    // Only an explicit request of 0 gets here, because the default is at least 1.
    if (wanted == 0) return std::unexpected(OptimizeError::InvalidPhysicalCoreCount{0, available});
    // The minimum is taken in 64 bits before narrowing, so a huge request cannot wrap where size_t
    // is smaller. A request of 16 with 8 available gives 8; a request of 3 gives 3.
    return static_cast<std::size_t>(std::min<std::uint64_t>(wanted, available));
}

std::expected<OptimizedModelCore, std::string> make_optimized_model_core(TrainedModel model, OptimizedRuntime runtime,
                                                                         InferenceExecutor executor) {
    return make_optimized_model_core(std::make_shared<const TrainedModel>(std::move(model)), std::move(runtime),
                                     std::move(executor));
}

std::expected<OptimizedModelCore, std::string> make_optimized_model_core(std::shared_ptr<const TrainedModel> model,
                                                                         OptimizedRuntime runtime,
                                                                         InferenceExecutor executor,
                                                                         const StopSignal* stop) {
    const std::size_t n_features = model_bin_boundaries(*model).size();
    // Must precede the scan below, which passes the runtime's feature indices to a collector sized
    // for n_features.
    if (auto valid = validate_optimized_runtime(runtime, n_features, stop); !valid) return std::unexpected(valid.error());
    // Computed while the runtime is still held here, since the return statement moves it into the
    // core.
    PreparePlan reads = runtime_prepare_plan(runtime, n_features, stop);
    // A stop during the scan leaves a partial plan, which would make later inputs skip features
    // the runtime reads, so no core is made from it.
    if (stop_raised(stop)) return std::unexpected(VALIDATION_STOPPED);
    return OptimizedModelCore(std::move(model), std::move(runtime), std::move(executor), std::move(reads));
}

std::expected<OptimizedModelCore, OptimizeError> build_optimized_model(const TrainedModel& model,
                                                                       std::optional<std::uint64_t> physical_cores) {
    return build_optimized_model(model, physical_cores, physical_core_count());
}

std::expected<OptimizedModelCore, OptimizeError> build_optimized_model(const TrainedModel& model,
                                                                       std::optional<std::uint64_t> physical_cores,
                                                                       std::size_t available_cores) {
    // Checked before the model is copied, so a request of 0 costs no copy. The overload called
    // below lowers the count again without changing it: 16 requested of 8 gives 8, and 8 of 8
    // stays 8.
    WENDLEMOOR_TRY(threads, inference_thread_count(physical_cores, available_cores));
    return build_optimized_model(std::make_shared<const TrainedModel>(model), *threads, available_cores, nullptr);
}

std::expected<OptimizedModelCore, OptimizeError> build_optimized_model(std::shared_ptr<const TrainedModel> model,
                                                                       std::optional<std::uint64_t> physical_cores,
                                                                       std::size_t available_cores,
                                                                       const StopSignal* stop) {
    WENDLEMOOR_TRY(threads, inference_thread_count(physical_cores, available_cores));
    // Has to come before the runtime is built, because a forest's labels are taken from its first
    // member.
    if (has_empty_forest(*model)) return std::unexpected(OptimizeError::UnsupportedModelType{"random forest without trees"});
    OptimizedRuntime runtime = build_optimized_runtime(*model, stop);
    // A stopped build left members unbuilt: never checked, never kept.
    if (stop_raised(stop)) return std::unexpected(OptimizeError::Interrupted{});
    // Started only once the runtime is complete, so a build stopped earlier never launches worker
    // threads.
    WENDLEMOOR_TRY(executor, build_inference_pool(*threads));
    auto core = make_optimized_model_core(std::move(model), std::move(runtime), std::move(*executor), stop);
    // Must stay ahead of the panic below: a stop during validation or the scan also comes back as
    // an error, and would otherwise be taken for an inconsistent model.
    if (stop_raised(stop)) return std::unexpected(OptimizeError::Interrupted{});
    // A runtime built from a trained model always passes; failing means the model itself is
    // inconsistent (a feature beyond its boundaries, a class count unlike its labels).
    if (!core) panic("optimized runtime of a trained model is valid: " + core.error());
    return std::move(*core);
}

// ---------------------------------------------------------------------------------------------
// Rules P and Q

PreparePlan runtime_prepare_plan(const OptimizedRuntime& root, std::size_t n_features, const StopSignal* stop) {
    // Gathers the tests through two callbacks, one given a feature and threshold directly, the
    // other given whole nodes. Nodes with neither a lookup nor a threshold, such as leaves, match
    // no branch and add nothing.
    FeatureReads reads(n_features);
    for_each_runtime_test(
        root, [&](std::uint64_t feature, std::uint16_t threshold) { reads.threshold_test(feature, threshold); },
        [&](const auto& n) {
            using N = std::remove_cvref_t<decltype(n)>;
            // A multiway node uses the bin as an index into its child lookup, so the exact bin
            // matters. A threshold test needs only the side: with threshold 3, bins 4 and 9 both
            // go right, yet a multiway node may send them to different children.
            if constexpr (std::is_same_v<N, OptimizedClassifierNode::Multiway>)
                reads.exact_test(n.feature_index);
            else if constexpr (requires { n.threshold_bin; })
                reads.threshold_test(n.feature_index, n.threshold_bin);
        },
        stop);
    return reads.plan(stop);
}

PreparePlan optimized_prepare_plan(const OptimizedModelCore& core) {
    // Works on a copy, so the plan stored in the core keeps no pool. The pool is attached as a raw
    // pointer, and the core's executor must therefore outlive the returned plan.
    PreparePlan plan = core.feature_reads();
    plan.pool = core.executor().threads >= 2 ? core.executor().pool.get() : nullptr;
    return plan;
}

std::vector<double> optimized_predict_prepared(const OptimizedModelCore& core, const InferenceTable& table,
                                               const StopSignal* stop) {
    const OptimizedRuntime& runtime = core.runtime();
    const std::size_t n = table.n_rows();
    // Zero or one row goes straight through the row rules, without building the column view or
    // involving the executor.
    if (n < 2) {
        std::vector<double> out;
        predict_row_range(runtime, table, 0, n, out);
        return out;
    }
    // The prepared columns are read in place.
    const runtime_detail::MatrixBins bins(table);
    // Looks only at the outermost runtime: a forest whose members are multiway classifiers still
    // takes the batch call below.
    if (runtime.is<OptimizedRuntime::StandardClassifier>()) return predict_rows_over_matrix(runtime, bins, core.executor(), stop);
    return predict_runtime_batch(runtime, bins, core.executor(), stop);
}

std::expected<ProbabilityRows, InferenceError> optimized_predict_proba_prepared(const OptimizedModelCore& core,
                                                                                const InferenceTable& table,
                                                                                const StopSignal* stop) {
    const OptimizedRuntime& runtime = core.runtime();
    // Tested before the row count, so a regressor gives this error even for an empty table.
    if (!runtime.is_classifier())
        return std::unexpected(InferenceError::ProbabilityPredictionRequiresClassification{});
    const std::size_t n = table.n_rows();
    if (n < 2) return collect_proba_rows(runtime, table, 0, n);
    // The column view is a temporary holding raw pointers into the table; it lives until the call
    // returns, and the table outlasts it.
    return predict_proba_runtime_batch(runtime, runtime_detail::MatrixBins(table), core.executor(), stop);
}

// ---------------------------------------------------------------------------------------------
// Entries

namespace {
const BinBoundaries& boundaries_of(const OptimizedModelCore& core) { return model_bin_boundaries(core.model()); }
// Captures the core by reference, so the callable must not outlive it; the entries below use it
// within a single expression. The return type is spelled out because the prepared prediction
// yields a plain vector, while then_predict needs an expected.
auto predict_with(const OptimizedModelCore& core) {
    return [&core](const InferenceTable& table) -> std::expected<std::vector<double>, InferenceError> {
        return optimized_predict_prepared(core, table);
    };
}
auto proba_with(const OptimizedModelCore& core) {
    return [&core](const InferenceTable& table) { return optimized_predict_proba_prepared(core, table); };
}
}  // namespace

std::expected<std::vector<double>, InferenceError> optimized_predict(const OptimizedModelCore& core,
                                                                     const TableAccess& table) {
    return then_predict(prepare_table_input(table, boundaries_of(core), optimized_prepare_plan(core)), predict_with(core));
}

std::expected<std::vector<double>, InferenceError> optimized_predict_rows(const OptimizedModelCore& core,
                                                                          const InferenceRows& rows) {
    return then_predict(prepare_row_input(rows, boundaries_of(core), optimized_prepare_plan(core)), predict_with(core));
}

std::expected<std::vector<double>, InferenceError> optimized_predict_named(const OptimizedModelCore& core,
                                                                           NamedColumns columns) {
    // The columns are moved into the preparation, so the by-value parameter is spent after this
    // call.
    return then_predict(prepare_named_input(std::move(columns), boundaries_of(core), optimized_prepare_plan(core)), predict_with(core));
}

std::expected<std::vector<double>, InferenceError> optimized_predict_sparse(
    const OptimizedModelCore& core, std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists) {
    // Unlike the other entries, this passes no prepare plan, so the preparation receives neither
    // the feature reads nor the pool. The prediction that follows still has the core's executor.
    return then_predict(prepare_sparse_input(n_rows, n_features, row_lists, boundaries_of(core)), predict_with(core));
}

std::expected<ProbabilityRows, InferenceError> optimized_predict_proba(const OptimizedModelCore& core,
                                                                       const TableAccess& table) {
    // Preparation runs before the classifier check, so a malformed table given to a regressor
    // reports the table's error, not the missing probabilities.
    return then_predict(prepare_table_input(table, boundaries_of(core), optimized_prepare_plan(core)), proba_with(core));
}

std::expected<ProbabilityRows, InferenceError> optimized_predict_proba_rows(const OptimizedModelCore& core,
                                                                            const InferenceRows& rows) {
    return then_predict(prepare_row_input(rows, boundaries_of(core), optimized_prepare_plan(core)), proba_with(core));
}

std::expected<ProbabilityRows, InferenceError> optimized_predict_proba_named(const OptimizedModelCore& core,
                                                                             NamedColumns columns) {
    return then_predict(prepare_named_input(std::move(columns), boundaries_of(core), optimized_prepare_plan(core)), proba_with(core));
}

std::expected<ProbabilityRows, InferenceError> optimized_predict_proba_sparse(
    const OptimizedModelCore& core, std::size_t n_rows, std::size_t n_features,
    const std::vector<std::vector<std::size_t>>& row_lists) {
    // As with sparse values, only the boundaries go to the preparation; the executor comes into
    // play in the probability step.
    return then_predict(prepare_sparse_input(n_rows, n_features, row_lists, boundaries_of(core)), proba_with(core));
}

}  // namespace wendlemoor
