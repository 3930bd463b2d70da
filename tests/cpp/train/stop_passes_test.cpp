// The long steps inside a learner (a root's pass over every row, the median search's scans, the
// sort of many values) ask the stop between stretches: a stop raised in the middle of one ends
// the training at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "fake_table.hpp"
#include "forest_tables.hpp"
#include "model/predict.hpp"
#include "support/stop.hpp"
#include "train/entry.hpp"
#include "train/stop_passes.hpp"
#include "train/tree/second_order/row_bin_matrix.hpp"

namespace wendlemoor {
namespace {

using testing::BasicFakeColumn;
using testing::BasicFakeTable;

// The sort in stretches gives what std::sort (and std::unique) give, for sizes around the
// stretch and with a signal that never fires.
TEST(SortAskingStop, SortsAsStdSortDoes) {
    std::mt19937_64 random(7);
    const StopSignal never;
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, STOP_STRETCH, STOP_STRETCH + 1, 5 * STOP_STRETCH + 17}) {
        for (const std::uint64_t range : {std::uint64_t{70}, std::uint64_t{1} << 40}) {
            SCOPED_TRACE(::testing::Message() << n << " values below " << range);
            std::vector<std::uint64_t> values(n);
            for (std::uint64_t& v : values) v = random() % range;
            std::vector<std::uint64_t> sorted = values;
            std::sort(sorted.begin(), sorted.end());
            std::vector<std::uint64_t> distinct = sorted;
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());

            for (const StopSignal* stop : {static_cast<const StopSignal*>(nullptr), &never}) {
                std::vector<std::uint64_t> plain = values;
                EXPECT_TRUE(sort_asking_stop(plain, std::less<std::uint64_t>{}, stop));
                EXPECT_EQ(plain, sorted);
                std::vector<std::uint64_t> unique = values;
                EXPECT_TRUE(sort_asking_stop<true>(unique, std::less<std::uint64_t>{}, stop));
                EXPECT_EQ(unique, distinct);
            }
        }
    }
    std::vector<std::uint64_t> values(3 * STOP_STRETCH, 1);
    const StopSignal raised;
    raised.raise();
    EXPECT_FALSE(sort_asking_stop(values, std::less<std::uint64_t>{}, &raised));
}

// A table without direct bin storage: every pass reads its bins through gather_binned, one call
// per stretch of rows. The call that makes `raise_at` raises `stop`; calls are counted.
class CountingTable final : public BasicFakeTable<std::uint16_t> {
public:
    CountingTable(std::vector<BasicFakeColumn<std::uint16_t>> columns, std::vector<double> targets,
                  std::size_t max_bins)
        : BasicFakeTable(std::move(columns), std::move(targets), max_bins, false) {}

    void gather_binned(std::size_t column, std::span<const std::size_t> rows, std::uint16_t* out) const override {
        BasicFakeTable::gather_binned(column, rows, out);
        if (++gathers == raise_at) stop.raise();
    }

    mutable std::size_t gathers = 0;
    std::size_t raise_at = 0;
    StopSignal stop;
};

struct LongStep {
    const char* name;
    Task task;
    TreeType tree_type;
    Criterion criterion;
};

// Four columns of four stretches of rows each; the stop is raised while the second stretch of
// the first column's pass is read: the pass, and every column after it, reads no further.
TEST(StopPasses, AStopRaisedInsideARootPassEndsTheTraining) {
    const std::vector<LongStep> steps{
        {"median search", Task::Regression, TreeType::Cart, Criterion::Median},
        {"median search of a level", Task::Regression, TreeType::Oblivious, Criterion::Median},
        {"regression histograms", Task::Regression, TreeType::Cart, Criterion::Mean},
        {"regression level sums", Task::Regression, TreeType::Oblivious, Criterion::Mean},
        {"class histograms", Task::Classification, TreeType::Cart, Criterion::Gini},
        {"class counts of a level", Task::Classification, TreeType::Oblivious, Criterion::Gini},
        {"multiway counts", Task::Classification, TreeType::C45, Criterion::Entropy},
    };
    const std::size_t n = 4 * STOP_STRETCH;
    std::mt19937_64 random(11);
    std::vector<BasicFakeColumn<std::uint16_t>> columns(4);
    for (auto& column : columns) {
        column.bins.resize(n);
        for (std::uint16_t& b : column.bins) b = static_cast<std::uint16_t>(random() % 16);
    }
    std::vector<double> targets(n);
    for (std::size_t r = 0; r < n; ++r) targets[r] = static_cast<double>(columns[0].bins[r] % 3);
    for (const LongStep& step : steps) {
        SCOPED_TRACE(step.name);
        CountingTable table(columns, targets, 16);
        table.raise_at = 2;
        TrainingOptions options;
        options.task = step.task;
        options.tree_type = step.tree_type;
        options.criterion = step.criterion;
        options.physical_cores = 1;
        options.max_depth = 3;
        auto result = train_model(table, options, &table.stop);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), TrainError{TrainError::Interrupted{}});
        EXPECT_EQ(table.gathers, 2u);
    }
}

struct BoostedStep {
    const char* name;
    Task task;
    TreeType tree_type;
    bool bootstrap;
    double other_fraction;
    std::size_t cores;
};

// Boosting's passes over every row (the gradient-magnitude sort and its buffers, the shuffle of
// the rest, the row-major copy of the bins, the root's row histograms, the score update) run in
// stretches once a signal is given. Over several stretches of rows, a signal never raised grows
// the model that no signal grows, bit for bit; one raised before the call ends it, without a
// model.
TEST(StopPasses, SecondOrderPassesInStretchesGrowTheSameModel) {
    const std::vector<BoostedStep> steps{
        {"one side sample, alone", Task::Regression, TreeType::Cart, false, 0.1, 1},
        {"one side sample, on a pool", Task::Regression, TreeType::Cart, false, 0.1, 4},
        {"bootstrap rounds", Task::Regression, TreeType::Cart, true, 0.1, 1},
        {"top rows only", Task::Classification, TreeType::Cart, false, 0.0, 1},
        {"oblivious rounds", Task::Regression, TreeType::Oblivious, false, 0.1, 1},
    };
    const std::size_t n = 3 * STOP_STRETCH + 123;
    const Table regression = ensemble_testing::synthetic_table(n, 4, ensemble_testing::Target::Linear, 0);
    const Table classification = ensemble_testing::synthetic_table(n, 4, ensemble_testing::Target::Binary, 0);
    for (const BoostedStep& step : steps) {
        SCOPED_TRACE(step.name);
        const Table& table = step.task == Task::Regression ? regression : classification;
        TrainingOptions options;
        options.algorithm = Algorithm::GradientBoosting;
        options.task = step.task;
        options.tree_type = step.tree_type;
        options.bootstrap = step.bootstrap;
        options.other_gradient_fraction = step.other_fraction;
        options.n_trees = 3;
        options.max_depth = 4;
        options.physical_cores = step.cores;
        auto plain = train_model(table, options);
        ASSERT_TRUE(plain.has_value());
        const StopSignal never;
        auto asked = train_model(table, options, &never);
        ASSERT_TRUE(asked.has_value());
        EXPECT_EQ(model_predict(*asked, table), model_predict(*plain, table));

        const StopSignal raised;
        raised.raise();
        auto stopped = train_model(table, options, &raised);
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error(), TrainError{TrainError::Interrupted{}});
    }
}

// The row-major copy of the bins: the same bytes with a signal never raised; none once raised.
TEST(StopPasses, RowBinMatrixIsMadeInStretches) {
    const std::size_t n = 2 * STOP_STRETCH + 5;
    const Table table = ensemble_testing::synthetic_table(n, 5, ensemble_testing::Target::Linear, 0);
    const std::optional<RowBinMatrix> plain = RowBinMatrix::build(table, nullptr);
    const StopSignal never;
    const std::optional<RowBinMatrix> asked = RowBinMatrix::build(table, nullptr, &never);
    ASSERT_TRUE(plain.has_value());
    ASSERT_TRUE(asked.has_value());
    ASSERT_EQ(asked->stride(), plain->stride());
    for (std::size_t r = 0; r < n; ++r) {
        ASSERT_TRUE(std::equal(plain->row(r), plain->row(r) + plain->stride(), asked->row(r))) << r;
    }
    const StopSignal raised;
    raised.raise();
    EXPECT_FALSE(RowBinMatrix::build(table, nullptr, &raised).has_value());

    std::vector<std::uint64_t> grown(3, 9);
    EXPECT_TRUE(grow_asking_stop(grown, 2 * STOP_STRETCH + 1, &never));
    EXPECT_EQ(grown.size(), 2 * STOP_STRETCH + 1);
    EXPECT_EQ(std::count(grown.begin(), grown.end(), 0u), static_cast<std::ptrdiff_t>(grown.size() - 3));
    EXPECT_FALSE(grow_asking_stop(grown, 4 * STOP_STRETCH, &raised));
    EXPECT_LT(grown.size(), 4 * STOP_STRETCH);
}

}  // namespace
}  // namespace wendlemoor
