// Ensemble members keep their ensemble's boundaries (the whole table's), never boundaries
// rank-binned over their own sample: a member's thresholds are bins of the whole table, and
// only the table's boundaries say which values such a bin holds.
#include <gtest/gtest.h>

#include <vector>

#include "data/table.hpp"
#include "forest_tables.hpp"
#include "model/model.hpp"
#include "train/entry.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {
namespace {

using ensemble_testing::Lcg;

const BinBoundaries& boundaries_of(const TrainedModel& member) {
    return std::visit([](const auto& m) -> const BinBoundaries& { return m.bin_boundaries; }, member.as_variant());
}

const std::vector<TrainedModel>& members_of(const TrainedModel& model) {
    if (const auto* f = std::get_if<RandomForest>(&model)) return f->members;
    return std::get<GradientBoostedTrees>(model).members;
}

TEST(MemberBoundaries, EveryMemberKeepsTheEnsemblesBoundaries) {
    // Values 1..8 in four rank bins; a bootstrap sample of them (repeats, gaps) bins
    // differently on its own, and a split at a table bin would then read a wrong bound.
    std::vector<std::vector<double>> small_rows;
    std::vector<double> small_y;
    for (int v = 1; v <= 8; ++v) {
        small_rows.push_back({static_cast<double>(v)});
        small_y.push_back(v <= 4 ? 0.0 : 1.0);
    }
    auto small = build_table(small_rows, small_y, 0, BinsSetting::fixed(4));
    ASSERT_TRUE(small.has_value());

    // A wider table with a binary column, numeric ties and canaries.
    Lcg lcg(3);
    std::vector<std::vector<double>> rows;
    std::vector<double> y_class, y_reg;
    for (std::size_t r = 0; r < 400; ++r) {
        const double a = lcg.next() * 10.0;
        const double b = lcg.next() < 0.5 ? 1.0 : 0.0;
        const double c = static_cast<double>(static_cast<int>(lcg.next() * 7.0));
        rows.push_back({a, b, c});
        y_class.push_back(a + 3.0 * b > 6.0 ? 1.0 : 0.0);
        y_reg.push_back(a * 0.5 + b - c * 0.25);
    }
    auto classes = build_table(rows, y_class, 2, BinsSetting::fixed(16));
    auto values = build_table(rows, y_reg, 0, BinsSetting::fixed(16));
    ASSERT_TRUE(classes.has_value() && values.has_value());

    struct Case {
        const char* name;
        const Table* table;
        Algorithm algorithm;
        Task task;
        TreeType tree_type;
    };
    const Case cases[] = {
        {"small forest", &*small, Algorithm::RandomForest, Task::Classification, TreeType::Cart},
        {"small boosting", &*small, Algorithm::GradientBoosting, Task::Classification, TreeType::Cart},
        {"forest", &*classes, Algorithm::RandomForest, Task::Classification, TreeType::Cart},
        {"multiway forest", &*classes, Algorithm::RandomForest, Task::Classification, TreeType::C45},
        {"oblivious forest", &*classes, Algorithm::RandomForest, Task::Classification, TreeType::Oblivious},
        {"regression forest", &*values, Algorithm::RandomForest, Task::Regression, TreeType::Randomized},
        {"boosting", &*classes, Algorithm::GradientBoosting, Task::Classification, TreeType::Cart},
        {"oblivious regression boosting", &*values, Algorithm::GradientBoosting, Task::Regression, TreeType::Oblivious},
    };
    for (const Case& c : cases) {
        for (std::uint64_t cores : {1u, 4u}) {
            SCOPED_TRACE(std::string(c.name) + " cores " + std::to_string(cores));
            TrainingOptions options;
            options.algorithm = c.algorithm;
            options.task = c.task;
            options.tree_type = c.tree_type;
            options.n_trees = 6;
            options.max_depth = 4;
            options.physical_cores = cores;
            options.seed = 9;
            auto model = train_model(*c.table, options);
            ASSERT_TRUE(model.has_value()) << model.error().message();
            const BinBoundaries& ensemble = boundaries_of(*model);
            EXPECT_EQ(ensemble, numeric_bin_boundaries(*c.table));
            ASSERT_FALSE(members_of(*model).empty());
            for (const TrainedModel& member : members_of(*model)) EXPECT_EQ(boundaries_of(member), ensemble);
        }
    }
}

}  // namespace
}  // namespace wendlemoor
