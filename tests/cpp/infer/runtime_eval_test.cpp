// Row and batch evaluation of the optimized runtime, the executor and the prediction entries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "infer/predict.hpp"
#include "infer/runtime/batch.hpp"
#include "infer/runtime/executor.hpp"
#include "infer/runtime/layout.hpp"
#include "infer/runtime/row.hpp"
#include "runtime_fixtures.hpp"
#include "support/cpu_cores.hpp"
#include "support/panic.hpp"
#include "support/thread_pool.hpp"

using namespace wendlemoor;
namespace fx = wendlemoor::runtime_fixtures;

namespace {

using R = OptimizedRuntime;
using RNode = OptimizedBinaryRegressorNode;
using CNode = OptimizedClassifierNode;

RNode flat_leaf(double value) { return RNode{RNode::Leaf{value}}; }
// Builds a branch that compares the bin of `feature` with `threshold` and picks between the
// following node and the node at `jump`. With the branch at index 0, threshold 3 and jump 2, a row
// in bin 4 goes to index 2 when `jump_if_greater` is true and to index 1 when it is false; bin 3
// does the opposite.
RNode flat_branch(std::uint64_t feature, std::uint16_t threshold, std::uint64_t jump, bool jump_if_greater) {
    return RNode{OptimizedBranch{feature, threshold, jump, jump_if_greater}};
}
OptimizedBinaryClassifierNode proba_leaf(std::vector<double> p) {
    return {OptimizedBinaryClassifierNode::Leaf{std::move(p)}};
}

// Feature 0 binary, features 1 and 2 numeric, given as bins per row.
InferenceTable table_of(const std::vector<std::vector<std::uint16_t>>& rows) {
    // Three columns are fixed here, so each row must hold at least three entries: the loop below
    // reads row[0], row[1] and row[2] unchecked. An entry for feature 0 must also fit a byte,
    // since it is narrowed when stored.
    std::vector<InferenceColumn> columns(3);
    columns[0].binary = true;
    for (const auto& row : rows) {
        columns[0].bytes.push_back(static_cast<std::uint8_t>(row[0]));
        for (std::size_t f = 1; f < 3; ++f) {
            columns[f].bins.push_back(row[f]);
            // The raw value is the bin number itself, so a case can be read in bins alone.
            columns[f].values.push_back(row[f]);
        }
    }
    return InferenceTable(std::move(columns), rows.size());
}

// Compares doubles by representation. Unlike ==, this tells -0.0 from 0.0 and lets a NaN equal
// itself when its payload is the same.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

InferenceExecutor executor_of(std::size_t threads) {
    auto executor = build_inference_pool(threads);
    EXPECT_TRUE(executor.has_value());
    return *executor;
}

// Every runtime kind, built from random trained models.
std::vector<std::pair<const char*, TrainedModel>> all_kinds() {
    // The seeds are fixed, so a failing kind can be rebuilt exactly. Both forests and the boosted
    // classifier mix node trees with oblivious members, so that one ensemble has to evaluate
    // members of different shapes. The strings serve as trace labels in failures.
    return {
        {"flat classifier", fx::classifier_tree(11, 3, false)},
        {"multiway classifier", fx::classifier_tree(12, 3, true)},
        {"oblivious classifier", fx::oblivious_classifier(13, 3)},
        {"flat regressor", fx::regressor_tree(14)},
        {"oblivious regressor", fx::oblivious_regressor(15)},
        {"oblivious regressor without levels", fx::oblivious_regressor(16, 0)},
        {"classification forest",
         fx::forest({fx::classifier_tree(17, 3, false), fx::classifier_tree(18, 3, true), fx::oblivious_classifier(19, 3)},
                    true)},
        {"regression forest", fx::forest({fx::regressor_tree(20), fx::oblivious_regressor(21), fx::regressor_tree(22)}, false)},
        {"boosted classifier", fx::boosted({fx::regressor_tree(23), fx::oblivious_regressor(24), fx::regressor_tree(25)}, -0.3, true)},
        {"boosted regressor", fx::boosted({fx::regressor_tree(26), fx::regressor_tree(27)}, 2.5, false)},
    };
}

// The kinds whose row and batch results may differ in the last bits, because the two paths add the
// base score at different ends of the sum. Comparisons between the paths use a tolerance for these
// and exact bits for the rest.
bool is_boosted(const R& runtime) { return runtime.is<R::BoostedBinaryClassifier>() || runtime.is<R::BoostedRegressor>(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Row rules

TEST(RuntimeRows, BranchDirectionAndSharedChildren) {
    // Row 0 sits exactly on the thresholds used below and row 1 one bin above: feature 1 holds 3
    // then 4 against threshold 3, and feature 0 holds 0 then 1 against threshold 0. One table
    // therefore serves all the cases.
    const InferenceTable table = table_of({{0, 3, 0}, {1, 4, 0}});
    struct Case {
        const char* name;
        R runtime;
        double at_threshold;
        double above;
    };
    // A bin equal to the threshold counts as not greater, which `at_threshold` pins down. In the
    // oblivious case the first level gives the high bit: row 1 has bits 1 and 0, index 2, value
    // 3.0, while row 0 has index 0, value 1.0. Were the first level the low bit, row 1 would give
    // 2.0.
    const std::vector<Case> cases = {
        {"jump right", R::BinaryRegressor{{flat_branch(1, 3, 2, true), flat_leaf(10.0), flat_leaf(20.0)}}, 10.0, 20.0},
        {"jump left", R::BinaryRegressor{{flat_branch(1, 3, 2, false), flat_leaf(10.0), flat_leaf(20.0)}}, 20.0, 10.0},
        {"binary feature", R::BinaryRegressor{{flat_branch(0, 0, 2, true), flat_leaf(10.0), flat_leaf(20.0)}}, 10.0, 20.0},
        {"shared child", R::BinaryRegressor{{flat_branch(1, 3, 1, true), flat_leaf(5.0)}}, 5.0, 5.0},
        // Levels: feature 1 > 3 gives bit 1 on row 1; feature 2 > 0 gives 0 on both rows.
        {"oblivious bits", R::ObliviousRegressor{{1, 2}, {3, 0}, {1.0, 2.0, 3.0, 4.0}}, 1.0, 3.0},
    };
    const InferenceExecutor one = executor_of(1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Validation must accept the runtime before it is evaluated. For the shared child this
        // also shows that two edges into one node are allowed, as long as they lead forward.
        ASSERT_TRUE(validate_optimized_runtime(c.runtime, 3).has_value());
        EXPECT_EQ(runtime_row_value(c.runtime, table, 0), c.at_threshold);
        EXPECT_EQ(runtime_row_value(c.runtime, table, 1), c.above);
        // Leaf values are returned unchanged here, so the batch path can be held to exact equality
        // with the same two expectations.
        EXPECT_EQ(predict_runtime_batch(c.runtime, pack_binned_columns(table), one),
                  (std::vector<double>{c.at_threshold, c.above}));
    }
}

// The leaves come before their parent and the root is index 2, the number given after the node
// list. A bin without a child, or above the node's maximum bin of 2, ends at the node's own
// probabilities [0, 0, 1] instead of a leaf.
TEST(RuntimeRows, MultiwayFallbackAndLabelChoice) {
    // Root multiway on feature 1 with branches for bins 0 and 2 only.
    const R runtime = R::StandardClassifier{
        {CNode{CNode::Leaf{{0.25, 0.5, 0.5}}}, CNode{CNode::Leaf{{1.0, 0.0, 0.0}}},
         CNode{CNode::Multiway{1, {0, MISSING_CHILD, 1}, 2, {0.0, 0.0, 1.0}}}},
        2,
        {7.0, 8.0, 9.0}};
    ASSERT_TRUE(validate_optimized_runtime(runtime, 3).has_value());
    // Feature 1 runs through bins 0 to 3: a child, a gap, a child, and one bin past the end of the
    // child list.
    const InferenceTable table = table_of({{0, 0, 0}, {0, 1, 0}, {0, 2, 0}, {0, 3, 0}});
    // [0.25, 0.5, 0.5] picks the first of the two maxima.
    EXPECT_EQ(runtime_row_value(runtime, table, 0), 8.0);
    EXPECT_EQ(*predict_proba_row(runtime, table, 1), (std::vector<double>{0.0, 0.0, 1.0}));  // missing entry
    // Bin 2 leads to node 1, whose probabilities [1, 0, 0] select class 0 and so the label 7.0.
    EXPECT_EQ(runtime_row_value(runtime, table, 2), 7.0);
    EXPECT_EQ(*predict_proba_row(runtime, table, 3), (std::vector<double>{0.0, 0.0, 1.0}));  // above max bin

    // NaN is above every number in the total order.
    const R nan_first = R::BinaryClassifier{{proba_leaf({std::numeric_limits<double>::quiet_NaN(), 1.0})}, {1.0, 2.0}};
    // The expected 1.0 is the label of class 0, the class holding the NaN; it is not the
    // probability stored beside it. Class 1 would have given 2.0.
    EXPECT_EQ(runtime_row_value(nan_first, table, 0), 1.0);
}

TEST(RuntimeRows, BoostedEdgesAndRegressorsRefuseProbabilities) {
    const InferenceTable table = table_of({{0, 1, 1}});
    const R empty = R::BoostedRegressor{{}, {}, 0.0};
    // With no members the sum is just the base score. It is compared as bits because -0.0 would
    // pass an ordinary comparison with 0.0.
    EXPECT_EQ(bits(runtime_row_value(empty, table, 0)), bits(0.0));
    EXPECT_EQ(runtime_row_value(R::BoostedRegressor{{}, {}, -1.25}, table, 0), -1.25);

    // Raw score exactly 0: [0.5, 0.5] and the first label.
    const R even = R::BoostedBinaryClassifier{{R::BinaryRegressor{{flat_leaf(2.0)}}}, {0.5}, -1.0, {4.0, 6.0}};
    // The score is 0.5 * 2.0 - 1.0 = 0, and the logistic function of 0 is 0.5. The tie then
    // decides the label 4.0 on the next line.
    EXPECT_EQ(*predict_proba_row(even, table, 0), (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(runtime_row_value(even, table, 0), 4.0);
    const R no_members = R::BoostedBinaryClassifier{{}, {}, 2.0, {0.0, 1.0}};
    // The base score 2.0 alone gives p of about 0.881. The comparison below is exact, so the
    // runtime has to form the first class as 1 - p, as done here, and not through a separate
    // exponential that could round differently.
    const double p = 1.0 / (1.0 + std::exp(-2.0));
    EXPECT_EQ(*predict_proba_row(no_members, table, 0), (std::vector<double>{1.0 - p, p}));

    // One runtime of each regressor kind: node tree, oblivious tree without levels, forest and
    // boosted. The refusal depends on the kind alone, so single leaves are enough.
    const std::vector<R> regressors = {
        R::BinaryRegressor{{flat_leaf(1.0)}}, R::ObliviousRegressor{{}, {}, {1.0}},
        R::ForestRegressor{{R::BinaryRegressor{{flat_leaf(1.0)}}}}, empty};
    const InferenceExecutor one = executor_of(1);
    for (const auto& runtime : regressors) {
        EXPECT_EQ(predict_proba_row(runtime, table, 0).error(), InferenceError::ProbabilityPredictionRequiresClassification{});
        EXPECT_FALSE(predict_proba_runtime_batch(runtime, pack_binned_columns(table), one).has_value());
    }
}

// ---------------------------------------------------------------------------------------------
// Row path against batch path, and thread counts

TEST(RuntimeBatch, MatchesRowRulesAtEveryChunkBoundaryAndThreadCount) {
    // The single-thread executor comes first because its batch result is the reference for the
    // others.
    const std::vector<InferenceExecutor> executors = {executor_of(1), executor_of(2), executor_of(8)};
    for (const auto& [name, model] : all_kinds()) {
        SCOPED_TRACE(name);
        const R runtime = build_optimized_runtime(model);
        ASSERT_TRUE(validate_optimized_runtime(runtime, fx::N_FEATURES).has_value());
        // The sizes sit around the batch path's limits: 256 rows is the smallest input for the
        // chunked walk and 255 falls just short of it, while 4097 rows make one full chunk of 4096
        // and a second chunk of a single row.
        for (std::size_t n : {1u, 13u, 255u, 256u, 4097u}) {
            SCOPED_TRACE(n);
            // The seed depends on the size, so each size gets its own rows and they are the same
            // on each run.
            const InferenceTable table = fx::random_input(n, 1000 + n);
            const ColumnMatrix matrix = pack_binned_columns(table);
            std::vector<double> rows;
            predict_row_range(runtime, table, 0, n, rows);
            const std::vector<double> batch = predict_runtime_batch(runtime, matrix, executors[0]);
            ASSERT_EQ(batch.size(), n);
            // For boosted kinds the allowed difference grows with the value: a row result of 9
            // permits 1e-11. The constant 1 keeps the bound from shrinking to nothing near zero.
            for (std::size_t r = 0; r < n; ++r) {
                // Boosted sums add the base score first on the batch path, last on the row path.
                if (is_boosted(runtime))
                    ASSERT_NEAR(batch[r], rows[r], 1e-12 * (1.0 + std::fabs(rows[r]))) << r;
                else
                    ASSERT_EQ(bits(batch[r]), bits(rows[r])) << r;
            }
            // No tolerance here, even for boosted kinds: these calls share the batch path, so the
            // number of threads must not change the order in which a row's terms are added.
            for (std::size_t e = 1; e < executors.size(); ++e) EXPECT_EQ(predict_runtime_batch(runtime, matrix, executors[e]), batch);
            // Runtimes of this kind can also be walked row by row over the packed matrix. That
            // result must equal the one read from the unpacked table.
            if (runtime.is<R::StandardClassifier>()) {
                for (const auto& executor : executors) EXPECT_EQ(predict_rows_over_matrix(runtime, matrix, executor), rows);
            }

            // Regressors have no probabilities to compare, so the rest applies to classifiers
            // only.
            if (!runtime.is_classifier()) continue;
            const auto row_proba = collect_proba_rows(runtime, table, 0, n);
            ASSERT_TRUE(row_proba.has_value());
            for (const auto& executor : executors) {
                const auto batch_proba = predict_proba_runtime_batch(runtime, matrix, executor);
                ASSERT_TRUE(batch_proba.has_value());
                // The shapes are asserted before the values, because the loop indexes the row
                // path's values by the batch path's size.
                ASSERT_EQ(batch_proba->n_rows, n);
                ASSERT_EQ(batch_proba->n_classes, row_proba->n_classes);
                for (std::size_t i = 0; i < batch_proba->values.size(); ++i) {
                    // Probabilities do not exceed 1, so a fixed tolerance does here, without the
                    // scaling used for predictions.
                    if (is_boosted(runtime))
                        ASSERT_NEAR(batch_proba->values[i], row_proba->values[i], 1e-12);
                    else
                        ASSERT_EQ(bits(batch_proba->values[i]), bits(row_proba->values[i]));
                }
            }
        }
    }
}

TEST(RuntimeBatch, ColumnsNarrowToBytesWhenTheyFit) {
    // 255 is the largest bin that fits a byte. The wide column below holds 256, the first that
    // does not, and that single bin moves the whole column to 16 bits.
    const std::vector<std::uint16_t> small = {0, 255, 7};
    const CompactColumn narrow = narrow_bins_to_u8(small);
    ASSERT_TRUE(narrow.is_u8());
    EXPECT_EQ(std::get<CompactColumn::U8>(narrow.value).bins, (std::vector<std::uint8_t>{0, 255, 7}));
    const CompactColumn wide = narrow_bins_to_u8(std::vector<std::uint16_t>{0, 256, 7});
    ASSERT_FALSE(wide.is_u8());
    EXPECT_EQ(wide.at(1), 256);
    // An empty column has no bin that needs 16 bits, so it counts as narrow.
    EXPECT_TRUE(narrow_bins_to_u8({}).is_u8());

    // Prepared inputs: bytes for the binary feature and bins up to 200, 16 bits past 255.
    const InferenceTable input = fx::random_input(2000, 77);
    const ColumnMatrix packed = pack_inference_table_columns(input);
    ASSERT_EQ(packed.columns.size(), fx::N_FEATURES);
    EXPECT_TRUE(packed.columns[0].is_u8() && packed.columns[1].is_u8() && packed.columns[2].is_u8());
    EXPECT_FALSE(packed.columns[3].is_u8());
    // A sample is enough for the contents: steps of 37 visit 55 of the 2000 rows, from 0 to 1998.
    for (std::size_t f = 0; f < fx::N_FEATURES; ++f)
        for (std::size_t r = 0; r < 2000; r += 37) EXPECT_EQ(packed.columns[f].at(r), input.binned_value(f, r));

    // A binary feature is bytes 0/1; canary columns of a Table are left out.
    auto table = build_table({{0.0, 1.0, 5.0}, {1.0, 2.0, 6.0}, {1.0, 3.0, 7.0}}, {0.0, 1.0, 0.0}, 2, BinsSetting::automatic());
    ASSERT_TRUE(table.has_value());
    const ColumnMatrix matrix = pack_binned_columns(*table);
    ASSERT_EQ(matrix.columns.size(), 3u);
    EXPECT_EQ(matrix.n_rows, 3u);
    for (std::size_t f = 0; f < 3; ++f)
        for (std::size_t r = 0; r < 3; ++r) EXPECT_EQ(matrix.columns[f].at(r), table->binned_value(f, r));
    EXPECT_EQ(std::get<CompactColumn::U8>(matrix.columns[0].value).bins, (std::vector<std::uint8_t>{0, 1, 1}));
}

// ---------------------------------------------------------------------------------------------
// Where the optimized model and the trained model answer differently

TEST(RuntimeVersusModel, DocumentedDifferences) {
    // An oblivious leaf that no training row reached: the model keeps its stored class index,
    // the runtime takes the first label of its all-zero probabilities.
    DecisionTreeClassifier oblivious = std::get<DecisionTreeClassifier>(fx::oblivious_classifier(31, 2, 0));
    auto& tree = std::get<ClassifierObliviousTree>(oblivious.tree);
    // Rewrites the only leaf of a tree without levels as one without training rows: both class
    // counts are zero, yet the stored class index is 1. The model answers with that index's label,
    // 5.0; the runtime sees two equal zero probabilities and takes the first label, 3.0.
    tree.leaf_class_counts = {{0, 0}};
    tree.leaf_class_indices = {1};
    tree.leaf_sample_counts = {0};
    const InferenceTable input = fx::random_input(3, 5);
    EXPECT_EQ(model_predict(oblivious, input), (std::vector<double>{5.0, 5.0, 5.0}));
    const auto core = build_optimized_model(oblivious, 1);
    ASSERT_TRUE(core.has_value());
    EXPECT_EQ(optimized_predict_prepared(*core, input), (std::vector<double>{3.0, 3.0, 3.0}));

    // A boosted classifier whose probability is exactly 0.5 picks the first label.
    const TrainedModel even = fx::boosted({}, 0.0, true);
    const auto even_core = build_optimized_model(even, 1);
    ASSERT_TRUE(even_core.has_value());
    // No members and a base score of 0 give a probability of 0.5, and the tie falls to the label
    // 0.0.
    EXPECT_EQ(optimized_predict_prepared(*even_core, input), (std::vector<double>{0.0, 0.0, 0.0}));

    // Boosted sums: the row path adds the base score last, the batch path first.
    auto sums = std::get<GradientBoostedTrees>(fx::boosted({fx::regressor_tree(1, 0), fx::regressor_tree(1, 0)}, 1.0, false));
    for (auto& member : sums.members)
        std::get<RegressorLeaf>(std::get<RegressorNodeTree>(std::get<DecisionTreeRegressor>(member).tree).nodes[0]).value = 1e-16;
    // Unit weights keep each member's contribution at exactly its leaf value of 1e-16, which is
    // less than half the gap between 1.0 and the next double.
    sums.tree_weights = {1.0, 1.0};
    const auto sums_core = build_optimized_model(sums, 1);
    ASSERT_TRUE(sums_core.has_value());
    // A single row takes the row path: the members add up to 2e-16 first, which is large enough to
    // move 1.0 to the next double.
    EXPECT_EQ(optimized_predict_prepared(*sums_core, fx::random_input(1, 1)), (std::vector<double>{1.0 + 2e-16}));
    // Two rows take the batch path: 1.0 + 1e-16 rounds back to 1.0, and so does the second
    // addition, so both members vanish.
    EXPECT_EQ(optimized_predict_prepared(*sums_core, fx::random_input(2, 1)), (std::vector<double>{1.0, 1.0}));
}

// ---------------------------------------------------------------------------------------------
// Executor and entries

TEST(RuntimeExecutor, CoreCounts) {
    const TrainedModel model = fx::regressor_tree(3);
    // The second argument is the number of cores requested and the third the number available,
    // given explicitly so that the result does not depend on the machine.
    const auto zero = build_optimized_model(model, 0, 6);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error(), (OptimizeError::InvalidPhysicalCoreCount{0, 6}));
    EXPECT_EQ(zero.error().message(), "Requested 0 physical cores, but the available physical core count is 6.");
    // A machine whose count reads 0 counts as one core.
    EXPECT_EQ(build_optimized_model(model, 0, 0).error(), (OptimizeError::InvalidPhysicalCoreCount{0, 1}));
    // Without the third argument the count comes from the machine, so the expectation is derived
    // from the same function, with the same minimum of one.
    EXPECT_EQ(build_optimized_model(model, 0).error(),
              (OptimizeError::InvalidPhysicalCoreCount{0, std::max<std::size_t>(physical_core_count(), 1)}));

    struct Case {
        std::optional<std::uint64_t> requested;
        std::size_t available;
        std::size_t threads;
    };
    // A request above the available count is cut down to it (1000000 of 3 gives 3), no request
    // takes all the cores, and an available count of 0 still yields one thread.
    for (const Case& c : {Case{1000000, 3, 3}, Case{std::nullopt, 2, 2}, Case{1, 8, 1}, Case{std::nullopt, 0, 1}, Case{2, 8, 2}}) {
        const auto core = build_optimized_model(model, c.requested, c.available);
        ASSERT_TRUE(core.has_value());
        EXPECT_EQ(core->executor().threads, c.threads);
        // One thread runs without a pool, so the pointer is null there and the thread count below
        // is checked only where a pool exists.
        EXPECT_EQ(core->executor().pool != nullptr, c.threads >= 2);
        if (core->executor().pool) {
            EXPECT_EQ(core->executor().pool->threads(), c.threads);
        }
        EXPECT_EQ(core->runtime(), build_optimized_runtime(model));
        EXPECT_EQ(core->model(), model);
    }
}

TEST(RuntimeExecutor, EntriesPrepareFirstAndAgreeAcrossInputKinds) {
    const auto core = build_optimized_model(fx::classifier_tree(41, 2, false), 2, 2);
    const auto regression = build_optimized_model(fx::regressor_tree(42), 2, 2);
    ASSERT_TRUE(core.has_value() && regression.has_value());

    // Preparation errors come before the probability refusal.
    const InferenceRows ragged = {{0, 1, 2, 3}, {1, 2}};
    // The error names row 1, the expected width 4 taken from row 0, and the width 2 that was
    // found. The call after it passes a well-formed row and so reaches the refusal.
    EXPECT_EQ(optimized_predict_proba_rows(*regression, ragged).error(), (InferenceError::RaggedRows{1, 4, 2}));
    EXPECT_EQ(optimized_predict_proba_rows(*regression, {{0, 1, 2, 3}}).error(),
              InferenceError::ProbabilityPredictionRequiresClassification{});
    // Zero rows are valid input and give empty results, but a regressor still refuses
    // probabilities for them.
    EXPECT_TRUE(optimized_predict_rows(*regression, {})->empty());
    EXPECT_EQ(optimized_predict_proba_rows(*core, {})->n_rows, 0u);
    EXPECT_FALSE(optimized_predict_proba_rows(*regression, {}).has_value());

    // Rows, named columns and a Table of the same values give the same predictions; the
    // Table is binned from its raw values, not read through its own bins.
    fx::Rng rng{9};
    InferenceRows rows;
    NamedColumns named;
    for (std::size_t r = 0; r < 600; ++r) {
        std::vector<double> row = {static_cast<double>(rng.below(2))};
        // The added 1 makes the feature's highest bin number itself a possible value. All values
        // are whole numbers.
        for (std::size_t f = 1; f < fx::N_FEATURES; ++f) row.push_back(static_cast<double>(rng.below(fx::MAX_BIN[f] + 1u)));
        for (std::size_t f = 0; f < fx::N_FEATURES; ++f) named["f" + std::to_string(f)].push_back(row[f]);
        rows.push_back(row);
    }
    // The Table gets a bin setting of its own, apart from the model's boundaries, so reading its
    // bins in place of its raw values could change predictions and break the comparisons below.
    auto table = build_table(rows, std::vector<double>(rows.size(), 0.0), 1, BinsSetting::fixed(3));
    ASSERT_TRUE(table.has_value());
    for (const auto* c : {&*core, &*regression}) {
        const auto from_rows = optimized_predict_rows(*c, rows);
        ASSERT_TRUE(from_rows.has_value());
        EXPECT_EQ(optimized_predict_named(*c, named), from_rows);
        EXPECT_EQ(optimized_predict(*c, *table), from_rows);
        // The same values, one row at a time (row path), agree too.
        for (std::size_t r = 0; r < 5; ++r) EXPECT_EQ(optimized_predict_rows(*c, {rows[r]})->at(0), from_rows->at(r));
    }
    EXPECT_EQ(optimized_predict_proba(*core, *table), optimized_predict_proba_rows(*core, rows));
    EXPECT_EQ(optimized_predict_proba_sparse(*core, 2, 4, {{}, {}, {}, {}}).error(),
              (InferenceError::InvalidBinaryValue{1, 0, 1.0}));
}

TEST(RuntimeExecutor, ExternalRuntimesAreCheckedAgainstTheModel) {
    const TrainedModel model = fx::regressor_tree(50);
    const auto executor = build_inference_pool(1);
    ASSERT_TRUE(executor.has_value());
    // Feature indices start at 0, so N_FEATURES is the first one out of range. The jump and the
    // leaves are well formed, which leaves the feature as the reason for refusal.
    const R beyond = R::BinaryRegressor{{flat_branch(fx::N_FEATURES, 0, 2, true), flat_leaf(1.0), flat_leaf(2.0)}};
    EXPECT_FALSE(make_optimized_model_core(model, beyond, *executor).has_value());
    // Both children of node 0 are node 0 itself, so a walk from the root would never reach a leaf.
    const R cyclic = R::StandardClassifier{{CNode{CNode::Binary{0, 0, {0, 0}}}}, 0, {1.0}};
    EXPECT_FALSE(make_optimized_model_core(model, cyclic, *executor).has_value());
    // The model's own runtime is accepted with the same executor, which ties the two refusals
    // above to the runtimes passed in.
    EXPECT_TRUE(make_optimized_model_core(model, build_optimized_runtime(model), *executor).has_value());
    // An imported forest without members has no runtime.
    EXPECT_EQ(build_optimized_model(fx::forest({}, true), 1).error(),
              (OptimizeError::UnsupportedModelType{"random forest without trees"}));
}

TEST(RuntimeExecutor, ManyCallersShareOnePool) {
    const auto core = build_optimized_model(
        fx::forest({fx::regressor_tree(60), fx::oblivious_regressor(61), fx::regressor_tree(62)}, false), 4, 4);
    ASSERT_TRUE(core.has_value());
    // 5000 rows exceed one chunk of 4096, so each call has more than one piece of work for the
    // shared pool.
    const InferenceTable input = fx::random_input(5000, 3);
    const std::vector<double> expected = optimized_predict_prepared(*core, input);
    // Sized before the threads start, so the references they capture stay valid. Each caller
    // writes only its own element, which is why no lock is needed.
    std::vector<std::vector<double>> results(6);
    std::vector<std::thread> callers;
    for (auto& result : results)
        callers.emplace_back([&] {
            // The five calls overlap with those of the other callers; each overwrites the last, so
            // the final result is the one compared.
            for (int i = 0; i < 5; ++i) result = optimized_predict_prepared(*core, input);
        });
    // Joining comes before the results are read, which orders those reads after the writes. A
    // std::thread destroyed while still joinable would also end the process.
    for (auto& t : callers) t.join();
    for (const auto& result : results) EXPECT_EQ(result, expected);
}
