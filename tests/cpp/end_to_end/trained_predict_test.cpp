// A trained model predicts its own training rows from every input path alike.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "data/table.hpp"
#include "infer/inputs.hpp"
#include "infer/predict.hpp"
#include "train/entry.hpp"

namespace wendlemoor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(TrainedModelPredict, TrainingRowsGoBackToTheirTrainingBins) {
    // Signed zeros and NaN are distinct training values with targets of their own; a deep
    // regression tree separates them, and every input path must reproduce the same leaves.
    std::vector<std::vector<double>> rows;
    std::vector<double> y;
    const double values[] = {-0.0, 0.0, kNaN, -1.0, 2.0, 5.0, -kNaN};
    for (int rep = 0; rep < 6; ++rep) {
        for (std::size_t i = 0; i < std::size(values); ++i) {
            rows.push_back({values[i], static_cast<double>((i + rep) % 2)});
            y.push_back(static_cast<double>(i) * 10.0);
        }
    }
    auto table = build_table(rows, y, 0, BinsSetting::fixed(64));
    ASSERT_TRUE(table.has_value());
    TrainingOptions options;
    options.task = Task::Regression;
    options.physical_cores = 1;
    options.max_depth = 10;
    auto model = train_model(*table, options);
    ASSERT_TRUE(model.has_value()) << model.error().message();

    const std::vector<double> on_own_bins = model_predict(*model, *table);
    auto from_table = model_predict_table(*model, *table);
    auto from_rows = model_predict_rows(*model, rows);
    ASSERT_TRUE(from_table.has_value());
    ASSERT_TRUE(from_rows.has_value());
    EXPECT_EQ(*from_table, on_own_bins);
    EXPECT_EQ(*from_rows, on_own_bins);
    for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(on_own_bins[i], y[i]) << i;
}

}  // namespace
}  // namespace wendlemoor
