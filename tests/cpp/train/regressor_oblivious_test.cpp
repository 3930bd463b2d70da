// Oblivious regression trees: the level loop, its two search paths, empty leaves, and the
// sameness of every regression tree across thread counts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>

#include "regressor_fixture.hpp"
#include "support/thread_pool.hpp"
#include "support/total_order.hpp"
#include "train/tree/regressor.hpp"
#include "train/tree/split_search.hpp"

namespace wendlemoor {
namespace {

using namespace testing_regression;

// Runs without a thread pool and fixes the kind to Oblivious. The model is moved out of the
// expected, so this is for tables whose targets train without a TargetError.
DecisionTreeRegressor train(const TableAccess& table, Criterion criterion, const TreeSettings& options) {
    auto model = train_regression_tree(table, RegressionTreeKind::Oblivious, criterion, LearnerContext{}, options);
    EXPECT_TRUE(model.has_value());
    return std::move(*model);
}

// Fills the sums the level search expects with each range [start, end). It reads y[r] directly, so
// it fits only a row list in ascending order, as all_rows gives; over shuffled rows the sums would
// belong to other rows than the range does.
RegressionPartition partition_over(const std::vector<double>& y, std::size_t start, std::size_t end) {
    RegressionPartition p;
    p.start = start;
    p.end = end;
    for (std::size_t r = start; r < end; ++r) {
        p.sum += y[r];
        p.sum_of_squares += y[r] * y[r];
    }
    return p;
}

TEST(ObliviousRegression, TwoLevelsWithAnEmptyLeafByHand) {
    // Level 0 splits column 1 ({1, 2, 10} | {20}); level 1 splits column 0, which sends the
    // single row of the right partition right, leaving leaf 2 empty.
    const std::vector<double> y{1, 2, 10, 20};
    const FakeTable table({numeric({0, 0, 1, 1}), numeric({0, 0, 0, 1})}, y);
    const auto model = train(table, Criterion::Mean, settings(3));
    const auto& tree = oblivious_tree(model);
    ASSERT_EQ(tree.levels.size(), 2u);
    // A squared error is the sum of squares minus the squared sum over the count: 505 - 33^2 / 4 =
    // 232.75 at the root and 105 - 13^2 / 3, about 48.67, for {1, 2, 10}. The lone 20 adds 0, so
    // column 1 gains about 184.08; column 0 would leave 0.5 + 50 and gain 182.25.
    const double root_sse = 505.0 - 33.0 * 33.0 / 4.0;
    const double left_sse = 105.0 - 13.0 * 13.0 / 3.0;
    EXPECT_EQ(tree.levels[0], (TreeLevel{1, 4, left_sse, root_sse - (0.0 + left_sse), 0}));
    // The error of a level is summed over its partitions: {1, 2} leaves 0.5, {10} and {20} leave
    // 0. The count stays 4 because a level covers the whole row set, not one node.
    EXPECT_EQ(tree.levels[1], (TreeLevel{0, 4, 0.5, left_sse - (0.0 + 0.5), 0}));
    // Leaf indices read the sides as bits with level 0 highest, so leaf 2 is right, then left. It
    // has no rows but still holds 20.0, the mean of the partition it was cut from; its emptiness
    // shows only in the count of 0 and the missing variance.
    EXPECT_EQ(tree.leaf_values, (std::vector<double>{1.5, 10.0, 20.0, 20.0}));
    EXPECT_EQ(tree.leaf_sample_counts, (std::vector<std::uint64_t>{2, 1, 0, 1}));
    EXPECT_EQ(tree.leaf_variances, (std::vector<std::optional<double>>{0.25, 0.0, std::nullopt, 0.0}));
    EXPECT_EQ(model.tree_type, RegressionTreeKind::Oblivious);
}

TEST(ObliviousRegression, MedianLevelsByHand) {
    const std::vector<double> y{1, 2, 10, 20};
    const FakeTable table({numeric({0, 0, 1, 1}), numeric({0, 0, 0, 1})}, y);
    const auto model = train(table, Criterion::Median, settings(3));
    const auto& tree = oblivious_tree(model);
    // Root median 6: |deviations| 5 + 4 + 4 + 14 = 27. Column 0 leaves 1 + 10 = 11 (gain 16),
    // column 1 leaves 9 + 0 (gain 18): column 1 first, then column 0 with gain 9 - 1 = 8.
    ASSERT_EQ(tree.levels.size(), 2u);
    EXPECT_EQ(tree.levels[0], (TreeLevel{1, 4, 9.0, 18.0, 0}));
    EXPECT_EQ(tree.levels[1], (TreeLevel{0, 4, 1.0, 8.0, 0}));
    // The median of {1, 2} is the mean of the two, 1.5, and the other leaves hold at most one row,
    // so the values equal those of the mean tree although the errors and gains differ.
    EXPECT_EQ(tree.leaf_values, (std::vector<double>{1.5, 10.0, 20.0, 20.0}));
    EXPECT_EQ(tree.leaf_sample_counts, (std::vector<std::uint64_t>{2, 1, 0, 1}));
}

TEST(ObliviousRegression, NoLevelCases) {
    const std::vector<double> y{1, 2, 10, 20};
    const FakeTable table({numeric({0, 0, 1, 1})}, y);
    struct Case {
        const char* name;
        TreeSettings options;
    };
    const Case cases[] = {
        {"max_depth 0", settings(0)},
        {"min_samples_split above the rows", settings(8, 5)},
        {"min_samples_leaf above half the rows", settings(8, 2, 3)},
    };
    // Four rows cannot give two sides of three, and five rows are more than there are, so in each
    // case the root partition stays whole and becomes the single leaf.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (auto criterion : {Criterion::Mean, Criterion::Median}) {
            const auto model = train(table, criterion, c.options);
            const auto& tree = oblivious_tree(model);
            EXPECT_TRUE(tree.levels.empty());
            ASSERT_EQ(tree.leaf_values.size(), 1u);
            // Mean 33 / 4 = 8.25; median (2 + 10) / 2 = 6.
            EXPECT_EQ(tree.leaf_values[0], criterion == Criterion::Mean ? 8.25 : 6.0);
            EXPECT_EQ(tree.leaf_sample_counts, (std::vector<std::uint64_t>{4}));
            // The variance comes from the sums under both criteria, so it is taken around the mean
            // 8.25 even when the leaf value is the median 6.
            EXPECT_EQ(tree.leaf_variances[0], 505.0 / 4.0 - 8.25 * 8.25);
        }
    }
}

TEST(ObliviousRegression, SameColumnMayBeChosenAgain) {
    const FakeTable table({numeric({0, 1, 2, 3, 4, 5, 6, 7})}, {1, 2, 4, 8, 16, 32, 64, 128});
    const auto model = train(table, Criterion::Mean, settings(3));
    const auto& tree = oblivious_tree(model);
    ASSERT_EQ(tree.levels.size(), 3u);
    // One threshold serves a whole level, so three levels on one column cut its bins into at most
    // four ranges. At least four of the eight leaves are therefore empty, which is why the counts
    // are checked by their total and not one by one.
    for (const auto& level : tree.levels) EXPECT_EQ(level.feature, 0u);
    EXPECT_EQ(tree.leaf_values.size(), 8u);
    std::uint64_t rows = 0;
    for (auto count : tree.leaf_sample_counts) rows += count;
    EXPECT_EQ(rows, 8u);
}

TEST(ObliviousRegression, PerBinPathAgainstGeneralPath) {
    // One partition with integer targets: both paths find the same threshold and score,
    // ties going to the higher bin on both.
    struct Case {
        std::vector<std::uint16_t> bins;
        std::vector<double> y;
        SplitCandidate expected;
    };
    // In the second case the total error is 50 and both thresholds leave 12.5, so both gain 37.5
    // and the higher bin 1 is expected. In the third, bins 4 and 5 are absent: the cut between 3
    // and 6 is reported as bin 3, with gain 12 - 8 = 4.
    const Case same[] = {
        {{0, 0, 1, 1}, {1, 3, 10, 14}, {0, 100.0, 0}},
        {{0, 1, 2}, {0, 5, 10}, {0, 37.5, 1}},
        {{3, 3, 6, 6}, {2, 2, 2, 6}, {0, 4.0, 3}},
    };
    for (const Case& c : same) {
        const FakeTable table({numeric(c.bins)}, c.y);
        const auto context = context_for(table, Criterion::Mean);
        const auto rows = all_rows(c.y.size());
        const std::vector<RegressionPartition> partitions{partition_over(c.y, 0, c.y.size())};
        const auto fast = regression_level_split_search(context, rows, 0, partitions);
        const auto general = regression_level_general_search(context, rows, 0, partitions);
        EXPECT_EQ(fast, general);
        EXPECT_EQ(fast, c.expected);
    }

    // Two partitions with bins {1, 5} and {3, 4}: the per-bin path scores each partition only
    // at its own present bins (bin 1: 50, bin 3: 0.5), the general path scores threshold 3 on
    // both partitions (50.5). The per-bin result is used because it is positive.
    const std::vector<double> y{0, 10, 0, 1};
    const FakeTable table({numeric({1, 5, 3, 4})}, y);
    const auto context = context_for(table, Criterion::Mean);
    const auto rows = all_rows(4);
    const std::vector<RegressionPartition> partitions{partition_over(y, 0, 2), partition_over(y, 2, 4)};
    EXPECT_EQ(regression_level_split_search(context, rows, 0, partitions), (SplitCandidate{0, 50.0, 1}));
    EXPECT_EQ(regression_level_general_search(context, rows, 0, partitions), (SplitCandidate{0, 50.5, 3}));
    EXPECT_EQ(evaluate_level_threshold_regression(rows, partitions, 0, 3, context), (SplitCandidate{0, 50.5, 3}));
    // Bin 5 is the highest present, so threshold 5 sends every row left in both partitions; with
    // nothing separated there is no candidate, not one with score 0.
    EXPECT_EQ(evaluate_level_threshold_regression(rows, partitions, 0, 5, context), std::nullopt);
    // The bins come back partition by partition and are not sorted across partitions, so a caller
    // cannot take the list for an ascending one.
    EXPECT_EQ(collect_node_bins(table, rows, partitions, 0), (std::vector<std::uint16_t>{1, 5, 3, 4}));
}

TEST(ObliviousRegression, BinsBeyondMaxBinsFallBackToTheGeneralPath) {
    // max_bins 2 but bins up to 3: the per-bin path gives up, the general path still splits.
    const std::vector<double> y{1, 3, 10, 14};
    // The last argument is max_bins. The expected cut is {1, 3} | {10, 14} at threshold 1: 110 -
    // (2 + 8) = 100.
    const FakeTable table({numeric({0, 1, 2, 3})}, y, 2);
    const auto context = context_for(table, Criterion::Mean);
    const auto rows = all_rows(4);
    const std::vector<RegressionPartition> partitions{partition_over(y, 0, 4)};
    EXPECT_EQ(regression_level_split_search(context, rows, 0, partitions), (SplitCandidate{0, 100.0, 1}));
}

TEST(ObliviousRegression, BooleanColumnsBothPaths) {
    const std::vector<double> y{1, 3, 10, 14};
    const FakeTable table({boolean({0, 0, 1, 1}), boolean({1, 1, 1, 1})}, y);
    const auto rows = all_rows(4);
    const std::vector<RegressionPartition> partitions{partition_over(y, 0, 4)};
    for (auto criterion : {Criterion::Mean, Criterion::Median}) {
        const auto context = context_for(table, criterion);
        // Mean: 110 - (2 + 8) = 100. Median: deviations of 20 fall to 2 + 4, a gain of 14.
        const double gain = criterion == Criterion::Mean ? 100.0 : 14.0;
        EXPECT_EQ(regression_level_split_search(context, rows, 0, partitions), (SplitCandidate{0, gain, 0}));
        EXPECT_EQ(regression_level_general_search(context, rows, 0, partitions), (SplitCandidate{0, gain, 0}));
        // Column 1 is true for all four rows, so its left side would be empty and there is nothing
        // to split.
        EXPECT_EQ(regression_level_split_search(context, rows, 1, partitions), std::nullopt);
    }
}

TEST(ObliviousRegression, GeneralSearchMatchesThresholdByThreshold) {
    // Several partitions (one empty) over shuffled rows, repeated targets and signed zeros.
    std::uint64_t s = 777;
    auto next = [&] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // The low bits of a generator modulo 2^64 repeat after short periods, so only the top 31
        // bits are used before the % operations.
        return s >> 33;
    };
    const std::size_t n = 120;
    std::vector<std::uint16_t> bins(n);
    std::vector<double> y(n);
    for (std::size_t i = 0; i < n; ++i) {
        bins[i] = static_cast<std::uint16_t>(next() % 10);
        const auto k = next() % 7;
        // Thirds are mostly inexact in binary, so a sum taken in another order can differ in its
        // last bit; the bit comparison below would notice.
        y[i] = k == 0 ? -0.0 : k == 1 ? 0.0 : static_cast<double>(next() % 40) / 3.0;
    }
    const FakeTable table({numeric(bins)}, y, 16);
    std::vector<std::size_t> rows = all_rows(n);
    // The row order is shuffled before the partitions are built, because their sums follow that
    // order.
    for (std::size_t i = n; i > 1; --i) std::swap(rows[i - 1], rows[next() % i]);
    auto partition = [&](std::size_t start, std::size_t end) {
        RegressionPartition p;
        p.start = start;
        p.end = end;
        for (std::size_t i = start; i < end; ++i) {
            // Goes through rows, unlike partition_over: position i in the range is not row i once
            // the list is shuffled.
            p.sum += y[rows[i]];
            p.sum_of_squares += y[rows[i]] * y[rows[i]];
        }
        return p;
    };
    // The ranges join up to cover positions 0 to 119, with 50 to 50 as the empty one. Seven rows
    // cannot give two sides of four, so at min_leaf 4 the range 50 to 57 has no valid cut of its
    // own.
    const std::vector<RegressionPartition> partitions{partition(0, 50), partition(50, 50), partition(50, 57),
                                                      partition(57, 120)};
    for (auto criterion : {Criterion::Mean, Criterion::Median}) {
        for (std::uint64_t min_leaf : {1u, 4u}) {
            const auto context = context_for(table, criterion, settings(8, 2, min_leaf));
            std::optional<SplitCandidate> expected;
            for (std::uint16_t t = 0; t < 10; ++t) {
                auto c = evaluate_level_threshold_regression(rows, partitions, 0, t, context);
                // Thresholds rise, and an equal score replaces the current best, so ties end at
                // the higher bin, as they must in the search under test.
                if (c && (!expected || !total_less(c->score, expected->score))) expected = c;
            }
            const auto found = regression_level_general_search(context, rows, 0, partitions);
            ASSERT_EQ(found.has_value(), expected.has_value());
            if (found) {
                EXPECT_EQ(found->threshold_bin, expected->threshold_bin);
                // Compared as bits because == would accept 0.0 for -0.0.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(found->score), std::bit_cast<std::uint64_t>(expected->score));
            }
        }
    }
}

// ---------------------------------------------------------------------------------------
// Thread counts

std::vector<double> pseudo_random(std::size_t n, std::uint64_t seed) {
    std::vector<double> out(n);
    std::uint64_t s = seed;
    for (auto& v : out) {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // The shift leaves 53 bits, which a double holds exactly, and the divisor is 2^53, so the
        // values lie in [0, 1) and are the same on each run.
        v = static_cast<double>(s >> 11) / 9007199254740992.0;
    }
    return out;
}

Table thread_test_table() {
    const std::size_t n = 600, features = 5;
    std::vector<std::vector<double>> rows(n, std::vector<double>(features));
    std::vector<double> y(n);
    // Six values per row: five features, then one for the target. Row 1 takes features from 6 to
    // 10 and its target noise from 11.
    const auto noise = pseudo_random(n * (features + 1), 7);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t f = 0; f < features; ++f) rows[r][f] = noise[r * (features + 1) + f];
        rows[r][4] = rows[r][4] < 0.5 ? 0.0 : 1.0;  // one binary feature
        // Reads column 4 after it was set to 0 or 1, so it adds a clean step. With features 0.5
        // and 0.7, a set flag and noise 0.2 the target is 1.5 + 2 + 1 + 0.2 = 4.7.
        y[r] = 3.0 * rows[r][0] + (rows[r][1] > 0.5 ? 2.0 : -1.0) + rows[r][4] + noise[r * (features + 1) + 5];
    }
    auto table = build_table(std::move(rows), std::move(y), 2, BinsSetting::automatic());
    EXPECT_TRUE(table.has_value());
    return std::move(*table);
}

TEST(RegressionThreads, BitIdenticalTreesAtOneTwoAndEightThreads) {
    const Table table = thread_test_table();
    for (auto kind : {RegressionTreeKind::Cart, RegressionTreeKind::Randomized, RegressionTreeKind::Oblivious}) {
        for (auto criterion : {Criterion::Mean, Criterion::Median}) {
            // Unset tries all columns at a node; 4 makes it sample, so the draw must not depend on
            // which thread handles the node either.
            for (std::optional<std::uint64_t> max_features : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{4}}) {
                TreeSettings options = settings(6);
                options.max_features = max_features;
                options.seed = 99;
                auto single = train_regression_tree(table, kind, criterion, LearnerContext{}, options);
                ASSERT_TRUE(single.has_value());
                // Guards against an empty comparison: single leaves would be equal at any thread
                // count. Two splits make five nodes, so more than five needs at least three.
                const bool grew = std::visit([](const auto& t) {
                    using T = std::decay_t<decltype(t)>;
                    if constexpr (std::is_same_v<T, RegressorNodeTree>) return t.nodes.size() > 5;
                    else return !t.levels.empty();
                }, single->tree);
                EXPECT_TRUE(grew) << "kind " << int(kind) << " criterion " << int(criterion) << " sampled " << max_features.has_value();
                for (std::size_t threads : {2u, 8u}) {
                    auto pool = ThreadPool::create(threads);
                    ASSERT_TRUE(pool.has_value());
                    // The outer optional tells whether the lambda ran by the time run returned,
                    // the expected inside it whether training succeeded; both are checked before
                    // the models are compared.
                    std::optional<std::expected<DecisionTreeRegressor, TargetError>> parallel;
                    (*pool)->run([&] {
                        parallel = train_regression_tree(table, kind, criterion, LearnerContext{pool->get()}, options);
                    });
                    ASSERT_TRUE(parallel && parallel->has_value());
                    // Compares the whole models, not just their shape, so a sum added up in
                    // another order on some thread would show as a difference.
                    EXPECT_TRUE(**parallel == *single)
                        << "kind " << int(kind) << " criterion " << int(criterion) << " threads " << threads;
                }
            }
        }
    }
}

}  // namespace
}  // namespace wendlemoor
