// Regression node trees (cart, randomized) under the mean and median criteria, and the
// split-search pieces they are made of.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "regressor_fixture.hpp"
#include "support/panic.hpp"
#include "support/total_order.hpp"
#include "train/tree/regressor.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {
namespace {

using namespace testing_regression;

// For tables that train: the model is moved out of the expected. TargetErrors calls
// train_regression_tree itself because it needs the error.
DecisionTreeRegressor train(const TableAccess& table, RegressionTreeKind kind, Criterion criterion,
                            const TreeSettings& options = settings()) {
    auto model = train_regression_tree(table, kind, criterion, LearnerContext{}, options);
    EXPECT_TRUE(model.has_value());
    return std::move(*model);
}

// Tells -0.0 from 0.0, which == does not.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// y = 1, 3 | 10, 14 split by bin 0 | 1: parent SSE 110, children SSE 2 and 8, gain 100.
FakeTable two_groups(bool binary = false) {
    std::vector<std::uint16_t> bins{0, 0, 1, 1};
    // The same bins serve as either column type. False counts as bin 0 and goes left, so both
    // versions must give the same split.
    return FakeTable({binary ? boolean(bins) : numeric(bins)}, {1, 3, 10, 14});
}

TEST(RegressionTree, MeanSplitOfTwoGroupsByHand) {
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "boolean column" : "numeric column");
        const FakeTable table = two_groups(binary);
        const auto model = train(table, RegressionTreeKind::Cart, Criterion::Mean);
        const auto& tree = node_tree(model);
        ASSERT_EQ(tree.nodes.size(), 3u);
        EXPECT_EQ(tree.root, 2u);
        // Post-order: left leaf, right leaf, then their parent.
        EXPECT_EQ(std::get<RegressorLeaf>(tree.nodes[0]), (RegressorLeaf{1.0, 2.0, 2}));
        // The fields are variance, value and count: {10, 14} has mean 12 and variance 296 / 2 -
        // 12^2 = 4.
        EXPECT_EQ(std::get<RegressorLeaf>(tree.nodes[1]), (RegressorLeaf{4.0, 12.0, 2}));
        const auto& root = std::get<RegressorBinary>(tree.nodes[2]);
        // variance = 306/4 - 7^2; impurity = sum of squared deviations from 7.
        EXPECT_EQ(root, (RegressorBinary{27.5, 0, 0, 1, 4, 110.0, 100.0, 0}));
        EXPECT_EQ(model.tree_type, RegressionTreeKind::Cart);
        EXPECT_EQ(model.criterion, Criterion::Mean);
        EXPECT_EQ(model.num_features, 1u);
        EXPECT_EQ(model.canaries, 0u);
        ASSERT_EQ(model.bin_boundaries.size(), 1u);
        // Only a numeric column has bin boundaries; a boolean one keeps its slot in the list but
        // leaves it empty, so the list can still be indexed by column.
        EXPECT_EQ(model.bin_boundaries[0].has_value(), !binary);
    }
}

TEST(RegressionTree, MedianSplitOfTwoGroupsByHand) {
    const FakeTable table = two_groups();
    const auto model = train(table, RegressionTreeKind::Cart, Criterion::Median);
    const auto& tree = node_tree(model);
    ASSERT_EQ(tree.nodes.size(), 3u);
    // Even-sized nodes: the mean of the two middle targets; variance still from sums.
    EXPECT_EQ(std::get<RegressorLeaf>(tree.nodes[0]), (RegressorLeaf{1.0, 2.0, 2}));
    // In a node of two rows the median equals the mean, so the leaves are those of the mean tree.
    // The criteria part only at the root, in impurity and gain.
    EXPECT_EQ(std::get<RegressorLeaf>(tree.nodes[1]), (RegressorLeaf{4.0, 12.0, 2}));
    // Root median 6.5: |deviations| 5.5 + 3.5 + 3.5 + 7.5 = 20; children 2 + 4.
    EXPECT_EQ(std::get<RegressorBinary>(tree.nodes[2]), (RegressorBinary{27.5, 0, 0, 1, 4, 20.0, 14.0, 0}));
    EXPECT_EQ(model.criterion, Criterion::Median);
}

TEST(RegressionTree, LeafValuesOfBothCriteria) {
    struct Case {
        std::vector<double> y;
        double mean;
        double median;
    };
    const Case cases[] = {
        {{5, 1, 3}, 3.0, 3.0},
        {{1, 2, 4, 100}, 26.75, 3.0},  // even count: (2 + 4) / 2
        {{7}, 7.0, 7.0},
        {{-1, -3}, -2.0, -2.0},
    };
    for (const Case& c : cases) {
        std::vector<std::uint16_t> bins(c.y.size());
        // Each row gets a bin of its own, so where there are two or more rows the column would
        // allow a split and only the setting below prevents it.
        for (std::size_t i = 0; i < bins.size(); ++i) bins[i] = static_cast<std::uint16_t>(i);
        const FakeTable table({numeric(bins)}, c.y);
        // min_samples_split above the row count: the root is a leaf.
        const TreeSettings options = settings(8, 100, 1);
        for (auto [criterion, expected] : {std::pair{Criterion::Mean, c.mean}, {Criterion::Median, c.median}}) {
            const auto model = train(table, RegressionTreeKind::Cart, criterion, options);
            const auto& tree = node_tree(model);
            ASSERT_EQ(tree.nodes.size(), 1u);
            EXPECT_EQ(tree.root, 0u);
            const auto& leaf = std::get<RegressorLeaf>(tree.nodes[0]);
            EXPECT_EQ(leaf.value, expected);
            EXPECT_EQ(leaf.sample_count, c.y.size());
        }
        // Calls the median helper directly as well, so a wrong leaf can be told apart from a wrong
        // median.
        EXPECT_EQ(median_of_rows(all_rows(c.y.size()), c.y), c.median);
    }
    // No rows give 0.0 rather than a NaN or a read past the end.
    EXPECT_EQ(median_of_rows({}, std::vector<double>{1.0}), 0.0);
}

TEST(RegressionTree, SignedZeroTargets) {
    struct Case {
        std::vector<double> y;
        double mean;
        double median;
    };
    const Case cases[] = {
        {{-0.0, -0.0}, -0.0, -0.0},       // sums start at -0.0, so all -0.0 stays -0.0
        {{-0.0, 0.0}, 0.0, 0.0},          // -0.0 == 0.0: constant node, one leaf
        {{0.0, -0.0, -0.0}, 0.0, -0.0},   // median sorts -0.0 before 0.0
        {{0.0, 0.0, -0.0}, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        // Every row shares bin 0, so no split is possible and the root leaf carries the value
        // under test in both tree kinds.
        const FakeTable table({numeric(std::vector<std::uint16_t>(c.y.size(), 0))}, c.y);
        for (auto [criterion, expected] : {std::pair{Criterion::Mean, c.mean}, {Criterion::Median, c.median}}) {
            for (auto kind : {RegressionTreeKind::Cart, RegressionTreeKind::Oblivious}) {
                const auto model = train(table, kind, criterion);
                const double value = kind == RegressionTreeKind::Cart
                                         ? std::get<RegressorLeaf>(node_tree(model).nodes[0]).value
                                         : oblivious_tree(model).leaf_values[0];
                // EXPECT_EQ would pass for either zero. Had the sums started at 0.0, the mean of
                // {-0.0, -0.0} would come out as 0.0, and only the sign bit shows it.
                EXPECT_TRUE(same_bits(value, expected))
                    << "criterion " << static_cast<int>(criterion) << " got " << value;
            }
        }
    }
}

TEST(RegressionTree, ThresholdTiesGoOppositeWaysPerCriterion) {
    // Thresholds 0 and 1 both have gain 37.5 (mean) and 5 (median).
    const FakeTable table({numeric({0, 1, 2})}, {0, 5, 10});
    const auto rows = all_rows(3);
    const auto mean = context_for(table, Criterion::Mean);
    const auto histogram = column_regression_histogram(mean, 0, rows);
    // The squared error is 50 and either cut leaves 12.5. The histogram search keeps the lower
    // threshold on a tie, while the row search for the median below takes the higher one. Changing
    // either rule would change trained trees.
    EXPECT_EQ(regression_feature_split(mean, histogram, 0, rows), (SplitCandidate{0, 37.5, 0}));
    const auto median = context_for(table, Criterion::Median);
    // Deviations from the median 5 add up to 10, and {0} | {5, 10} and {0, 5} | {10} each leave 5.
    EXPECT_EQ(regression_feature_split_from_rows(median, 0, rows), (SplitCandidate{0, 5.0, 1}));
    // A non-mean context forwards the histogram search to the row search.
    EXPECT_EQ(regression_feature_split(median, histogram, 0, rows), (SplitCandidate{0, 5.0, 1}));
}

TEST(RegressionTree, EqualColumnsLaterCandidateWins) {
    for (auto criterion : {Criterion::Mean, Criterion::Median}) {
        // The third column mixes the groups, {3, 14} | {1, 10}, and gains far less. It stands
        // after the tied pair so that the winner, column 1, is shown to win as the later of two
        // equals and not as the last column.
        const FakeTable table({numeric({0, 0, 1, 1}), numeric({0, 0, 1, 1}), numeric({1, 0, 1, 0})},
                              {1, 3, 10, 14});
        const auto model = train(table, RegressionTreeKind::Cart, criterion);
        const auto& tree = node_tree(model);
        EXPECT_EQ(std::get<RegressorBinary>(tree.nodes[tree.root]).feature, 1u);
    }
}

TEST(RegressionTree, BooleanHistogramGainFormula) {
    const FakeTable table = two_groups(true);
    const auto context = context_for(table, Criterion::Mean);
    const auto rows = all_rows(4);
    const auto histogram = column_regression_histogram(context, 0, rows);
    // Count, sum and sum of squares, first for the false side {1, 3}, then for the true side {10,
    // 14}.
    EXPECT_EQ(std::get<BooleanRegressionHistogram>(histogram),
              (BooleanRegressionHistogram{2, 4.0, 10.0, 2, 24.0, 296.0}));
    // The parent comes from adding both sides: 306 - 28^2 / 4 = 110. The sides leave 10 - 4^2 / 2
    // = 2 and 296 - 24^2 / 2 = 8, so the gain is 100.
    EXPECT_EQ(regression_feature_split(context, histogram, 0, rows), (SplitCandidate{0, 100.0, 0}));
    // All rows on one side: no split.
    const std::vector<std::size_t> left_only{0, 1};
    EXPECT_EQ(regression_feature_split(context, column_regression_histogram(context, 0, left_only), 0,
                                       left_only),
              std::nullopt);
}

TEST(RegressionTree, ImpurityOfBothCriteria) {
    const std::vector<double> y{1, 3, 10, 14};
    const auto rows = all_rows(4);
    // Mean 7 gives 36 + 16 + 9 + 49 = 110. The next line takes plain distances from the median 6.5
    // instead of squares, which is why gains of the two criteria are not comparable.
    EXPECT_EQ(regression_impurity(rows, y, Criterion::Mean), 110.0);
    EXPECT_EQ(regression_impurity(rows, y, Criterion::Median), 20.0);
    // An empty row list has impurity 0, so no division by the count reaches the result.
    EXPECT_EQ(regression_impurity({}, y, Criterion::Mean), 0.0);
    EXPECT_EQ(regression_impurity({}, y, Criterion::Median), 0.0);
    try {
        // The classification criteria share the enum with the regression ones. Passing one is a
        // programming error and panics with a fixed message instead of returning a number.
        regression_impurity(rows, y, Criterion::Gini);
        FAIL() << "expected a panic";
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(),
                     "internal error: entered unreachable code: regression criterion only supports mean or median");
    }
}

TEST(RegressionTree, HistogramSubtractionMatchesFreshHistogram) {
    const FakeTable table({numeric({0, 3, 3, 5, 0, 7}), boolean({0, 1, 1, 0, 1, 0})}, {1, 2, 4, 8, 16, 32});
    const auto context = context_for(table, Criterion::Mean);
    const auto rows = all_rows(6);
    const std::vector<std::size_t> part{1, 4, 5};
    const std::vector<std::size_t> rest{0, 2, 3};
    // Parent minus one child must equal the other child built from its rows. Bin 3 holds targets 2
    // and 4 in the parent; taking away row 1 with its 2 leaves one row with sum 4.
    const auto difference = subtract_histograms(build_regression_histograms(context, rows),
                                                build_regression_histograms(context, part));
    // Integer targets: the sums subtract exactly.
    EXPECT_EQ(difference, build_regression_histograms(context, rest));
    // Bin 7 held only row 5, which is in the part taken away. Its count falls to 0 and it must
    // leave present_bins too, or it would remain listed as a bin that has rows.
    EXPECT_EQ(std::get<NumericRegressionHistogram>(difference[0]).present_bins,
              (std::vector<std::uint16_t>{0, 3, 5}));

    // Histograms subtract column by column, so both lists must have the same column types in the
    // same order; numeric minus boolean panics.
    RegressionHistogramList numeric_only{difference[0]};
    RegressionHistogramList boolean_only{difference[1]};
    EXPECT_THROW(subtract_histograms(numeric_only, boolean_only), Panic);
}

TEST(RegressionTree, ColumnsWithoutAValidSplit) {
    // One shared bin, one boolean side, or min_samples_leaf above half the rows.
    const FakeTable table({numeric({2, 2, 2, 2}), boolean({1, 1, 1, 1}), numeric({0, 1, 2, 3})}, {1, 2, 3, 4});
    const auto rows = all_rows(4);
    for (auto criterion : {Criterion::Mean, Criterion::Median}) {
        for (bool randomized : {false, true}) {
            // The randomized variant must also return nothing: in columns 0 and 1 the only bin it
            // could draw puts all rows on one side.
            const auto context = context_for(table, criterion, settings(), randomized);
            for (std::size_t column : {0u, 1u}) {
                EXPECT_EQ(regression_feature_split(context, column_regression_histogram(context, column, rows),
                                                   column, rows),
                          std::nullopt);
            }
            // Column 2 has four distinct bins, so here it is min_samples_leaf 3 alone that rules
            // out the cuts: the best balance of four rows is two and two.
            const auto strict = context_for(table, criterion, settings(8, 2, 3), randomized);
            EXPECT_EQ(regression_feature_split(strict, column_regression_histogram(strict, 2, rows), 2, rows),
                      std::nullopt);
        }
    }
}

TEST(RegressionTree, StopRules) {
    const FakeTable table({numeric({0, 1, 2, 3, 4, 5, 6, 7})}, {1, 2, 4, 8, 16, 32, 64, 128});
    struct Case {
        TreeSettings options;
        std::size_t nodes;
    };
    const Case cases[] = {
        {settings(1), 3},         // the root splits, its children are leaves
        {settings(8, 9), 1},      // min_samples_split above the row count
        {settings(8, 2, 5), 1},   // min_samples_leaf above half the rows
        {settings(8, 2, 1), 15},  // a full tree down to single rows
    };
    for (const Case& c : cases) {
        for (auto criterion : {Criterion::Mean, Criterion::Median}) {
            const auto model = train(table, RegressionTreeKind::Cart, criterion, c.options);
            const auto& tree = node_tree(model);
            // A binary tree with one row per leaf has 8 leaves and 7 inner nodes, 15 in all. Even
            // a chain that peels off one row at a time is only 7 deep, so max_depth 8 does not cut
            // the full tree short.
            EXPECT_EQ(tree.nodes.size(), c.nodes);
            EXPECT_EQ(tree.root, tree.nodes.size() - 1);
            // Post-order: every child stored before its parent.
            for (std::size_t i = 0; i < tree.nodes.size(); ++i) {
                if (const auto* b = std::get_if<RegressorBinary>(&tree.nodes[i])) {
                    // The left subtree is stored whole before the right one, so children have
                    // lower indices than their parent and one forward pass meets them first. The
                    // root is last for the same reason.
                    EXPECT_LT(b->left, b->right);
                    EXPECT_LT(b->right, i);
                }
            }
        }
    }
    // Equal targets: one leaf holding every row.
    const FakeTable flat({numeric({0, 1, 2, 3})}, {2.5, 2.5, 2.5, 2.5});
    const auto model = train(flat, RegressionTreeKind::Cart, Criterion::Mean);
    EXPECT_EQ(node_tree(model).nodes, (std::vector<RegressorNode>{RegressorLeaf{0.0, 2.5, 4}}));
}

TEST(RegressionTree, CanaryOrZeroGainMakesALeaf) {
    // The canary column separates the targets perfectly; the real column only a little.
    const std::vector<double> y{1, 1, 10, 10};
    for (auto kind : {RegressionTreeKind::Cart, RegressionTreeKind::Oblivious}) {
        for (auto criterion : {Criterion::Mean, Criterion::Median}) {
            // The canary cuts {1, 1} | {10, 10} and removes all of the error, 81 by squares or 18
            // by distances. The real column has {1, 10} on both sides and gains 0. Once a canary
            // wins, the node is not split at all.
            const FakeTable with_canary({numeric({0, 1, 0, 1}), canary({0, 0, 1, 1})}, y);
            const auto model = train(with_canary, kind, criterion);
            if (kind == RegressionTreeKind::Cart) {
                EXPECT_EQ(node_tree(model).nodes.size(), 1u);
            } else {
                EXPECT_TRUE(oblivious_tree(model).levels.empty());
                // With no level left the single leaf covers all rows: mean and median of {1, 1,
                // 10, 10} are both 5.5.
                EXPECT_EQ(oblivious_tree(model).leaf_values, (std::vector<double>{5.5}));
            }
            // The same column as a real one is split on.
            const FakeTable real({numeric({0, 1, 0, 1}), numeric({0, 0, 1, 1})}, y);
            const auto split = train(real, kind, criterion);
            if (kind == RegressionTreeKind::Cart) {
                // One split is enough here, since both children have constant targets and become
                // leaves.
                EXPECT_EQ(node_tree(split).nodes.size(), 3u);
            } else {
                EXPECT_EQ(oblivious_tree(split).levels.size(), 1u);
            }
        }
    }
    // A best gain of exactly 0: column 0 cannot reduce the error of y = 0, 1, 0, 1.
    const FakeTable zero({numeric({0, 0, 1, 1})}, {0, 1, 0, 1});
    EXPECT_EQ(node_tree(train(zero, RegressionTreeKind::Cart, Criterion::Mean)).nodes.size(), 1u);
}

TEST(RegressionTree, TargetErrors) {
    // Bad target data comes back as an error value, while a wrong criterion, at the end of this
    // test, panics.
    const FakeTable empty({}, {});
    auto result = train_regression_tree(empty, RegressionTreeKind::Cart, Criterion::Mean, LearnerContext{}, settings());
    ASSERT_FALSE(result);
    EXPECT_TRUE(std::holds_alternative<TargetError::EmptyTarget>(result.error().value));

    // Rows 1 and 3 are both non-finite; the error must name the first of them with its value.
    const FakeTable bad({numeric({0, 1, 2, 3})}, {1.0, NAN, 2.0, INFINITY});
    result = train_regression_tree(bad, RegressionTreeKind::Oblivious, Criterion::Median, LearnerContext{}, settings());
    ASSERT_FALSE(result);
    const auto* non_finite = std::get_if<TargetError::NonFiniteTarget>(&result.error().value);
    ASSERT_NE(non_finite, nullptr);
    EXPECT_EQ(non_finite->row, 1u);
    // NaN is not equal to itself, so the value cannot be checked with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(non_finite->value));

    const FakeTable fine({numeric({0, 1})}, {1.0, 2.0});
    EXPECT_THROW(train_regression_tree(fine, RegressionTreeKind::Cart, Criterion::Gini, LearnerContext{}, settings()), Panic);
}

TEST(RegressionTree, RandomCandidateBin) {
    const std::vector<std::uint16_t> bins{1, 2, 3, 5, 8, 13, 21, 34};
    EXPECT_EQ(random_candidate_bin({}, 0, all_rows(4)), std::nullopt);
    // With one bin to choose from, the column and the rows have no influence on the answer.
    EXPECT_EQ(random_candidate_bin(std::vector<std::uint16_t>{9}, 3, all_rows(4)), 9);
    // Deterministic, and dependent on the order of the rows.
    std::vector<std::size_t> rows = all_rows(6);
    std::set<std::uint16_t> seen;
    // next_permutation visits all 720 orders only because rows starts out ascending.
    do {
        const auto a = random_candidate_bin(bins, 2, rows);
        ASSERT_TRUE(a.has_value());
        EXPECT_EQ(a, random_candidate_bin(bins, 2, rows));
        EXPECT_NE(std::find(bins.begin(), bins.end(), *a), bins.end());
        seen.insert(*a);
    } while (std::next_permutation(rows.begin(), rows.end()));
    // The draw has to spread over the bins: at least five of the eight must turn up, so a choice
    // that ignored the row order would fail.
    EXPECT_GT(seen.size(), 4u);
}

TEST(RegressionTree, RandomizedTreesSplitOnADrawnPresentBin) {
    const FakeTable table({numeric({0, 1, 2, 3, 4, 5, 6, 7})}, {1, 2, 4, 8, 16, 32, 64, 128});
    for (auto criterion : {Criterion::Mean, Criterion::Median}) {
        const auto model = train(table, RegressionTreeKind::Randomized, criterion, settings(1));
        const auto& tree = node_tree(model);
        // Repeats the draw the learner makes at the root. It matches only with the same present
        // bins, column and row order, so the rows are the ascending list the root starts with.
        const auto drawn = random_candidate_bin(std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}, 0, all_rows(8));
        ASSERT_TRUE(drawn.has_value());
        if (*drawn == 7) {  // everything left: no split
            EXPECT_EQ(tree.nodes.size(), 1u);
            continue;
        }
        ASSERT_EQ(tree.nodes.size(), 3u);
        const auto& root = std::get<RegressorBinary>(tree.nodes[2]);
        EXPECT_EQ(root.threshold_bin, drawn);
        EXPECT_EQ(model.tree_type, RegressionTreeKind::Randomized);
        // Bins equal row numbers here, and bins up to and including the threshold go left: a drawn
        // bin of 3 puts rows 0 to 3, four of them, in the left leaf.
        EXPECT_EQ(std::get<RegressorLeaf>(tree.nodes[0]).sample_count, *drawn + 1u);
    }
}

TEST(RegressionTree, SampledCandidatesAreEvaluatedInShuffledOrder) {
    // Three equal columns: the last candidate in sampled order wins the tie; a max_features
    // of at least the column count keeps every column in ascending order.
    const FakeTable table({numeric({0, 0, 1, 1}), numeric({0, 0, 1, 1}), numeric({0, 0, 1, 1})}, {1, 3, 10, 14});
    for (std::uint64_t k : {2u, 3u, 9u}) {
        TreeSettings options = settings();
        options.max_features = k;
        options.seed = 77;
        const auto model = train(table, RegressionTreeKind::Cart, Criterion::Mean, options);
        const auto& tree = node_tree(model);
        // Rebuilds the learner's own sample from the same seed, 77, and the root's rows. If the
        // seed derivation changes in the learner, this call has to change with it.
        const auto candidates = sample_features(3, k, regression_node_seed(77, 0, all_rows(4)));
        // The columns tie exactly, so the chosen feature reveals which candidate was evaluated
        // last. For k of 3 or 9 that is column 2.
        EXPECT_EQ(std::get<RegressorBinary>(tree.nodes[tree.root]).feature, candidates.back());
        if (k >= 3) {
            EXPECT_EQ(candidates, (std::vector<std::size_t>{0, 1, 2}));
        }
    }
}

}  // namespace
}  // namespace wendlemoor

namespace wendlemoor {
namespace {

using namespace testing_regression;

// The median scan answers exactly what scoring every threshold by partitioning the rows and
// sorting each side answers, on data with repeated targets, signed zeros and many bins.
TEST(RegressionTree, MedianScanMatchesThresholdByThreshold) {
    std::uint64_t s = 12345;
    auto next = [&] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // Drops the low bits, which in a generator modulo 2^64 repeat after short periods and
        // would spoil the % draws.
        return s >> 33;
    };
    // Two rows with min_leaf 3 can never be split, so the sizes also cover the case where both
    // searches must find nothing.
    for (std::size_t n : {2u, 7u, 40u, 300u}) {
        std::vector<std::uint16_t> bins(n);
        std::vector<double> y(n);
        for (std::size_t i = 0; i < n; ++i) {
            bins[i] = static_cast<std::uint16_t>(next() % 12);
            const auto k = next() % 9;
            // Sevenths are mostly inexact in binary, so the order of additions can show in the
            // last bit of a score.
            y[i] = k == 0 ? -0.0 : k == 1 ? 0.0 : static_cast<double>(next() % 50) / 7.0 - 3.0;
        }
        const FakeTable table({numeric(bins)}, y, 16);
        for (std::uint64_t min_leaf : {1u, 3u}) {
            const auto context = context_for(table, Criterion::Median, settings(8, 2, min_leaf));
            // A shuffled row order: the sums follow it.
            std::vector<std::size_t> rows = all_rows(n);
            for (std::size_t i = n; i > 1; --i) std::swap(rows[i - 1], rows[next() % i]);
            // Computed over the shuffled list, not the ascending one, so that the parent's sum
            // rounds as it does for a search over the same rows.
            const double parent = regression_impurity(rows, y, Criterion::Median);
            std::optional<SplitCandidate> expected;
            for (std::uint16_t t = 0; t < 16; ++t) {
                // Absent bins are skipped because they repeat the cut of the present bin below.
                // With bins 0 and 3, threshold 2 separates the same rows as 0 and, coming later,
                // would win the tie and leave a threshold that the scan does not report.
                if (std::find(bins.begin(), bins.end(), t) == bins.end()) continue;
                auto c = evaluate_regression_split(rows, 0, t, parent, context);
                // An equal score replaces the best so far, so ties go to the higher threshold, the
                // rule the median search follows.
                if (c && (!expected || !total_less(c->score, expected->score))) expected = c;
            }
            const auto found = regression_feature_split_from_rows(context, 0, rows);
            ASSERT_EQ(found.has_value(), expected.has_value()) << n;
            if (found) {
                EXPECT_EQ(found->threshold_bin, expected->threshold_bin);
                // The scan must reach the same rounding as the slow way, not just a close value: a
                // last-bit difference could turn a tie between thresholds or columns and change
                // the tree.
                EXPECT_EQ(std::bit_cast<std::uint64_t>(found->score), std::bit_cast<std::uint64_t>(expected->score));
            }
        }
    }
}

}  // namespace
}  // namespace wendlemoor
