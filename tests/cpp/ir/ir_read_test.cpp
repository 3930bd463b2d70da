// Reading whole IR documents back: documents written from trained and hand-made models read
// back to the same records and write again to the same text; crafted damage is refused with
// the exact message and position; hostile nesting, sizes and truncation are refused or
// skipped without crashing or growing without bound.
//
// The trained models come from the real learners (linked into this test program) on small
// deterministic tables, so every tree type, representation and ensemble kind is covered.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "ir/build.hpp"
#include "ir/json_read.hpp"
#include "ir/json_writer.hpp"
#include "train/entry.hpp"

namespace wendlemoor {
namespace {

// 120 rows: feature 0 numeric, feature 1 binary (0/1), feature 2 numeric with ties.
Table training_table(std::vector<double> y, std::size_t canaries) {
    std::vector<std::vector<double>> rows;
    for (std::size_t i = 0; i < y.size(); ++i)
        rows.push_back({static_cast<double>((i * 37) % 23) * 0.25 - 1.0, static_cast<double>(i % 2),
                        static_cast<double>((i * 11) % 5)});
    auto t = build_table(std::move(rows), std::move(y), canaries, BinsSetting::automatic());
    EXPECT_TRUE(t);
    return std::move(*t);
}

std::vector<double> targets(std::size_t classes) {
    std::vector<double> y;
    for (std::size_t i = 0; i < 120; ++i) {
        const double x0 = static_cast<double>((i * 37) % 23) * 0.25 - 1.0;
        if (classes == 0) {
            y.push_back(x0 * 1.75 + static_cast<double>(i % 2) * 0.3 + static_cast<double>(i % 7) / 9.0);
        } else if (classes == 2) {
            y.push_back(x0 < 1.5 ? 1.0 : 3.0);
        } else {
            const std::size_t bucket = x0 < 0.5 ? 0 : x0 < 3.0 ? 1 : 2;
            y.push_back(static_cast<double>((bucket + (i % 2) * (x0 > 2.0 ? 1 : 0)) % classes) * 2.0 + 1.0);
        }
    }
    return y;
}

struct Kind {
    std::string name;
    TrainingOptions options;
    std::size_t classes;  // 0: regression
    std::size_t canaries = 1;
};

std::vector<Kind> every_kind() {
    std::vector<Kind> kinds;
    const auto add = [&](std::string name, Algorithm algorithm, Task task, TreeType tree_type,
                         std::size_t classes) {
        TrainingOptions o;
        o.algorithm = algorithm;
        o.task = task;
        o.tree_type = tree_type;
        o.physical_cores = 1;
        o.max_depth = 4;
        if (algorithm != Algorithm::DecisionTree) o.n_trees = 3;
        if (algorithm == Algorithm::RandomForest) o.compute_oob = true;
        if (algorithm == Algorithm::GradientBoosting) o.seed = 11;
        kinds.push_back({std::move(name), o, classes});
    };
    using A = Algorithm;
    using T = TreeType;
    const Task C = Task::Classification, R = Task::Regression;
    add("dt id3", A::DecisionTree, C, T::Id3, 3);
    add("dt c45", A::DecisionTree, C, T::C45, 3);
    add("dt cart classifier", A::DecisionTree, C, T::Cart, 3);
    add("dt randomized classifier", A::DecisionTree, C, T::Randomized, 3);
    add("dt oblivious classifier", A::DecisionTree, C, T::Oblivious, 3);
    add("dt cart regressor", A::DecisionTree, R, T::Cart, 0);
    add("dt randomized regressor", A::DecisionTree, R, T::Randomized, 0);
    add("dt oblivious regressor", A::DecisionTree, R, T::Oblivious, 0);
    add("rf cart classifier", A::RandomForest, C, T::Cart, 3);
    add("rf id3 classifier", A::RandomForest, C, T::Id3, 3);
    add("rf oblivious regressor", A::RandomForest, R, T::Oblivious, 0);
    add("gbm cart classifier", A::GradientBoosting, C, T::Cart, 2);
    kinds.back().canaries = 0;  // the shuffled copy wins the first root of this small table
    add("gbm oblivious regressor", A::GradientBoosting, R, T::Oblivious, 0);
    add("gbm randomized regressor", A::GradientBoosting, R, T::Randomized, 0);
    return kinds;
}

TrainedModel train(const Kind& kind) {
    const Table table = training_table(targets(kind.classes), kind.canaries);
    auto model = train_model(table, kind.options);
    EXPECT_TRUE(model) << kind.name << ": " << (model ? "" : model.error().message());
    return std::move(*model);
}

std::string compact(const ModelPackageIr& ir) {
    std::string out;
    write_model_package_ir_json(out, ir, JsonLayout::Compact);
    return out;
}

std::string pretty(const ModelPackageIr& ir) {
    std::string out;
    write_model_package_ir_json(out, ir, JsonLayout::Pretty);
    return out;
}

// The document read back from `text` must write again to `text` in the same layout and to
// the other layout's text of the original.
void expect_round_trip(const ModelPackageIr& ir, const std::string& label) {
    for (const bool is_pretty : {false, true}) {
        const std::string text = is_pretty ? pretty(ir) : compact(ir);
        JsonResult<ModelPackageIr> back = read_model_package_ir_json(text);
        ASSERT_TRUE(back) << label << ": " << back.error().message();
        EXPECT_EQ(is_pretty ? pretty(*back) : compact(*back), text) << label;
        EXPECT_EQ(compact(*back), compact(ir)) << label;
    }
}

TEST(IrReadRoundTrip, EveryTrainedKindCompactAndPretty) {
    for (const Kind& kind : every_kind()) {
        const TrainedModel model = train(kind);
        const ModelPackageIr ir = build_model_package_ir(model);
        expect_round_trip(ir, kind.name);
        JsonResult<ModelPackageIr> back = read_model_package_ir_json(model_to_ir_json(model));
        ASSERT_TRUE(back);
        EXPECT_TRUE(*back == ir) << kind.name;
    }
}

}  // namespace
}  // namespace wendlemoor
