// Models trained by the learners and predicted by every path: the chunked evaluation, the
// raw-value walk and the optimized core must answer like the row-by-row rules.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "data/table.hpp"
#include "infer/errors.hpp"
#include "infer/inputs.hpp"
#include "infer/predict.hpp"
#include "infer/runtime/executor.hpp"
#include "train/entry.hpp"
#include "../data/row_by_row.hpp"

namespace wendlemoor {
namespace {

using testing_support::bits;
using testing_support::RowByRow;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();


// For each algorithm, one model answers the same 5000 rows several ways, and the results are
// compared exactly, without a tolerance. The walk over RowByRow is the reference for the model's
// own paths, while the optimized core is compared only with its own single-threaded answer.
TEST(ChunkedPredict, ModelsAnswerLikeTheRowWalkAndTheOptimizedCoreLikeItself) {
    // Three numeric features and a binary one; 600 training rows, 5000 prediction rows.
    std::mt19937 rng(5);
    std::normal_distribution<double> normal;
    // Column 2 is rounded to whole numbers, so its values repeat often, and column 3 holds only 0
    // or 1. The fixed seed makes both row sets the same on each run of one standard library.
    auto make_rows = [&](std::size_t n) {
        std::vector<std::vector<double>> rows(n);
        for (auto& row : rows) row = {normal(rng), normal(rng), std::round(normal(rng) * 2), double(rng() % 2)};
        return rows;
    };
    const auto train_rows = make_rows(600);
    std::vector<double> y_class, y_reg;
    for (const auto& row : train_rows) {
        // The two conditions add up to class 0, 1 or 2. A row starting 0.2, 1.5 and ending in 1
        // gives 1.2 > 0.5 and 1.5 > 1.0, so class 2.
        y_class.push_back(double((row[0] + row[3] > 0.5) + (row[1] > 1.0)));
        y_reg.push_back(row[0] * 2 + row[2] - row[3]);
    }
    std::vector<std::vector<double>> predict_rows = make_rows(5000);
    // Edge values go only into the prediction rows, in numeric columns: a NaN in column 0 and a
    // negative zero in column 1.
    predict_rows[7][0] = kNaN;
    predict_rows[8][1] = -0.0;
    struct Case {
        const char* name;
        Algorithm algorithm;
        Task task;
        TreeType tree_type;
    };
    const Case cases[] = {
        {"tree", Algorithm::DecisionTree, Task::Classification, TreeType::Cart},
        {"multiway tree", Algorithm::DecisionTree, Task::Classification, TreeType::Id3},
        {"oblivious tree", Algorithm::DecisionTree, Task::Classification, TreeType::Oblivious},
        {"regression tree", Algorithm::DecisionTree, Task::Regression, TreeType::Cart},
        {"oblivious regression", Algorithm::DecisionTree, Task::Regression, TreeType::Oblivious},
        {"forest", Algorithm::RandomForest, Task::Classification, TreeType::Cart},
        {"regression forest", Algorithm::RandomForest, Task::Regression, TreeType::Cart},
        {"boosting", Algorithm::GradientBoosting, Task::Classification, TreeType::Cart},
        {"regression boosting", Algorithm::GradientBoosting, Task::Regression, TreeType::Oblivious},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A copy, because the boosting case rewrites it in place: labels 0, 1, 2 become 0, 1, 1,
        // and the later cases still need the three classes.
        std::vector<double> y = c.task == Task::Classification ? y_class : y_reg;
        if (c.algorithm == Algorithm::GradientBoosting && c.task == Task::Classification)
            for (double& v : y) v = v > 0.5 ? 1.0 : 0.0;  // boosting classifies two classes
        auto table = build_table(train_rows, y, 0, BinsSetting::fixed(32));
        ASSERT_TRUE(table.has_value());
        TrainingOptions options;
        options.task = c.task;
        options.algorithm = c.algorithm;
        options.tree_type = c.tree_type;
        options.physical_cores = 1;
        options.max_depth = 5;
        options.n_trees = 6;
        auto model = train_model(*table, options);
        ASSERT_TRUE(model.has_value()) << model.error().message();

        const BinBoundaries& boundaries = model_bin_boundaries(*model);
        // The same rows are prepared twice, once without a plan and once with the plan the model
        // gives. The model must answer alike from both tables.
        auto full = prepare_row_input(predict_rows, boundaries);
        PreparePlan plan = model_prepare_plan(*model);
        auto planned = prepare_row_input(predict_rows, boundaries, plan);
        ASSERT_TRUE(full.has_value() && planned.has_value());
        // RowByRow wraps the full table, which makes these calls take the simple row rules instead
        // of the chunked evaluation.
        const std::vector<double> walked = model_predict(*model, RowByRow(*full));
        EXPECT_EQ(bits(model_predict(*model, *full)), bits(walked));
        EXPECT_EQ(bits(model_predict(*model, *planned)), bits(walked));
        if (c.task == Task::Classification) {
            auto want = model_predict_proba(*model, RowByRow(*full));
            auto got = model_predict_proba(*model, *planned);
            ASSERT_TRUE(want.has_value() && got.has_value());
            EXPECT_EQ(got->n_classes, want->n_classes);
            EXPECT_EQ(bits(got->values), bits(want->values));
        }

        // A single tree straight from a matrix's own values; ensembles and multiway trees
        // decline. A bad binary value is found as preparation finds it.
        std::vector<double> matrix;
        // Flattens the rows into one row-major block of 20000 doubles, with row r, column c at
        // index 4 * r + c.
        for (const auto& row : predict_rows) matrix.insert(matrix.end(), row.begin(), row.end());
        // Strides are in bytes: 32 from row to row and 8 from column to column. The sources point
        // into matrix, so it must not be resized from here on, and values written to it later are
        // what the next call reads.
        const auto sources = ColumnSources::matrix(reinterpret_cast<const char*>(matrix.data()), predict_rows.size(), 4,
                                                   4 * sizeof(double), sizeof(double), SourceElement::Float64);
        const bool one_tree = c.algorithm == Algorithm::DecisionTree && c.tree_type != TreeType::Id3;
        // The result has two layers. An empty outer value means the model declines this path, and
        // the inner one holds either predictions or an input error.
        auto direct = model_predict_source(*model, sources);
        ASSERT_EQ(direct.has_value(), one_tree);
        if (one_tree) {
            ASSERT_TRUE(direct->has_value());
            EXPECT_EQ(bits(**direct), bits(walked));
            if (c.task == Task::Classification) {
                auto proba = model_predict_proba_source(*model, sources);
                auto want = model_predict_proba(*model, RowByRow(*full));
                ASSERT_TRUE(proba && *proba && want);
                EXPECT_EQ(bits((*proba)->values), bits(want->values));
            } else {
                // A regression tree predicts from the sources but has no probabilities, so this
                // call declines instead of reporting an error.
                EXPECT_FALSE(model_predict_proba_source(*model, sources).has_value());
            }
            // Both writes hit the binary column. The error must name column 3, row 4000 and the
            // value 0.5, and not the negative zero further down at row 4500.
            matrix[4 * 4500 + 3] = -0.0;
            matrix[4 * 4000 + 3] = 0.5;
            auto bad = model_predict_source(*model, sources);
            ASSERT_TRUE(bad && !bad->has_value());
            EXPECT_EQ(bad->error(), InferenceError(InferenceError::InvalidBinaryValue{3, 4000, 0.5}));
        }

        // The optimized core: the same answers on one thread and on a pool, from the plain
        // and the planned preparation.
        auto single = build_optimized_model(*model, 1, 4);
        auto pooled = build_optimized_model(*model, 4, 4);
        ASSERT_TRUE(single.has_value() && pooled.has_value());
        // The pooled model gets a table made with its own plan, while the single-threaded one
        // reads the full table, so one comparison covers both the threading and the preparation.
        auto pooled_table = prepare_row_input(predict_rows, boundaries, optimized_prepare_plan(*pooled));
        ASSERT_TRUE(pooled_table.has_value());
        const auto reference = optimized_predict_prepared(*single, *full);
        EXPECT_EQ(bits(optimized_predict_prepared(*pooled, *pooled_table)), bits(reference));
        if (c.task == Task::Classification) {
            auto want = optimized_predict_proba_prepared(*single, *full);
            auto got = optimized_predict_proba_prepared(*pooled, *pooled_table);
            ASSERT_TRUE(want.has_value() && got.has_value());
            EXPECT_EQ(bits(got->values), bits(want->values));
        }
    }
}

}  // namespace
}  // namespace wendlemoor
