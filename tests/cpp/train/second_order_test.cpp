/*
 * Checks the learner that grows one tree from a gradient and a hessian per row, using tables small
 * enough to work out by hand. Rows with gradient sum G and hessian sum H score 0.5 * G * G / (H +
 * lambda), a split gains the scores of its sides minus that of the parent, and a leaf holds -G /
 * (H + lambda); the expected numbers follow from these. The tests go from input checks through
 * whole trees to the histogram and split search helpers beneath them. Many results are compared
 * with exact equality, so the order of the arithmetic matters as well as its value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "second_order_fixture.hpp"
#include "support/panic.hpp"
#include "support/thread_pool.hpp"
#include "train/tree/second_order.hpp"

namespace wendlemoor {
namespace {

using namespace ensemble_testing;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The sample limits are as loose as they can usefully be (2 rows to split, 1 per leaf), so on
// tables of three to eight rows it is the hessian, gain and depth limits, or the gradients
// themselves, that decide whether a node splits.
SecondOrderOptions options_with(double l2 = 1.0, double min_hessian = 0.001, double min_gain = 0.0,
                                std::uint64_t max_depth = 8) {
    SecondOrderOptions o;
    o.max_depth = max_depth;
    o.min_samples_split = 2;
    o.min_samples_leaf = 1;
    o.l2_regularization = l2;
    o.min_sum_hessian_in_leaf = min_hessian;
    o.min_gain_to_split = min_gain;
    return o;
}

// Folds success and failure into one string, so a table of cases can expect "ok" beside error
// messages and a wrong outcome prints the actual message.
std::string error_text(const std::expected<SecondOrderTreeFit, SecondOrderTreeError>& fit) {
    return fit ? std::string("ok") : fit.error().message();
}

// The reference points into the fit, which must outlive it. std::get throws if the fit holds an
// oblivious tree, so call this only for Cart and Randomized fits.
const RegressorNodeTree& nodes_of(const SecondOrderTreeFit& fit) {
    return std::get<RegressorNodeTree>(fit.tree.tree);
}

// The order of the checks is part of the contract: empty table, gradient length, hessian length,
// l2, minimum hessian, minimum gain, gradient values, hessian values. Several cases break more
// than one rule at once, and the message shows which check came first.
TEST(SecondOrderTree, InputChecksInOrder) {
    HandTable four({numeric({0, 0, 1, 1})}, {0, 0, 0, 0});
    HandTable empty({numeric({})}, {});
    const std::vector<double> ones(4, 1.0);
    struct Case {
        const char* name;
        const TableAccess* table;
        std::vector<double> g, h;
        SecondOrderOptions options;
        std::string text;
    };
    // In the first case the table has 0 rows, the gradients have 1 value, the hessian is NaN and
    // so is l2, yet only the empty table is reported. Among hessians the row decides and not the
    // kind of fault: in {1, -1, NaN, 1} the -1 at row 1 wins over the NaN at row 2. Negative zero
    // passes for l2 and for hessians because -0.0 < 0 is false.
    const std::vector<Case> cases{
        {"empty table before everything", &empty, {1.0}, {kNaN}, options_with(kNaN),
         "Cannot train on an empty table."},
        {"gradient length before options", &four, {1, 1, 1}, {1}, options_with(kNaN),
         "Gradient length mismatch: expected 4 values, found 3."},
        {"hessian length before options", &four, ones, {1, 1, 1, 1, 1}, options_with(kNaN),
         "Hessian length mismatch: expected 4 values, found 5."},
        {"l2 NaN before the other options", &four, ones, ones, options_with(kNaN, kNaN, kNaN),
         "l2_regularization must be finite and non-negative. Found NaN."},
        {"l2 infinite", &four, ones, ones, options_with(kInf),
         "l2_regularization must be finite and non-negative. Found inf."},
        {"l2 negative", &four, ones, ones, options_with(-1.0),
         "l2_regularization must be finite and non-negative. Found -1."},
        {"min hessian after l2 (-0.0 l2 passes)", &four, ones, ones, options_with(-0.0, -kInf),
         "min_sum_hessian_in_leaf must be finite and non-negative. Found -inf."},
        {"min gain last", &four, ones, ones, options_with(1.0, 0.0, -0.5),
         "min_gain_to_split must be finite and non-negative. Found -0.5."},
        {"options before gradients", &four, {1, kNaN, 1, 1}, ones, options_with(1.0, 0.0, kNaN),
         "min_gain_to_split must be finite and non-negative. Found NaN."},
        {"gradients before hessians", &four, {1, 1, kNaN, 1}, {-1, 1, 1, 1}, options_with(),
         "Gradients must be finite values. Found NaN at row 2."},
        {"negative hessian first by row", &four, ones, {1, -1, kNaN, 1}, options_with(),
         "Hessians must be non-negative. Found -1 at row 1."},
        {"non-finite hessian first by row", &four, ones, {1, kInf, -1, 1}, options_with(),
         "Hessians must be finite values. Found inf at row 1."},
        {"-0.0 hessian passes", &four, ones, {1, -0.0, 1, 1}, options_with(), "ok"},
    };
    for (const Case& c : cases) {
        auto fit = train_second_order_tree(*c.table, c.g, c.h, RegressionTreeKind::Cart, LearnerContext{}, c.options);
        EXPECT_EQ(error_text(fit), c.text) << c.name;
    }
}

// On a pool the checks run over stretches of rows; the first bad row still decides.
TEST(SecondOrderTree, InputChecksOnAPoolReportTheFirstBadRow) {
    constexpr std::size_t n = 200000;
    std::vector<std::uint8_t> bins(n);
    for (std::size_t r = 0; r < n; ++r) bins[r] = static_cast<std::uint8_t>(r % 4);
    HandTable table({numeric(bins)}, std::vector<double>(n, 0.0));
    auto pool = ThreadPool::create(4).value();
    struct Case {
        // Pairs of row and value that overwrite the default 1.0; rows not listed stay valid.
        std::vector<std::pair<std::size_t, double>> gradients, hessians;
        std::string text;
    };
    // The first case lists row 150000 before row 70001, and the lower row must still be reported.
    // Its bad hessian at row 3 loses although it comes earlier in the table, since gradients are
    // checked as a whole before hessians. The other two swap which kind of hessian fault comes
    // first, so neither kind can take precedence over the row.
    const std::vector<Case> cases{
        {{{150000, kNaN}, {70001, kInf}}, {{3, -1.0}},
         "Gradients must be finite values. Found inf at row 70001."},
        {{}, {{199999, kNaN}, {131072, -2.0}},
         "Hessians must be non-negative. Found -2 at row 131072."},
        {{}, {{65536, kInf}, {131072, -2.0}},
         "Hessians must be finite values. Found inf at row 65536."},
    };
    for (const Case& c : cases) {
        // Built afresh for each case, so that bad values from one do not carry over into the next.
        std::vector<double> g(n, 1.0), h(n, 1.0);
        for (auto [r, v] : c.gradients) g[r] = v;
        for (auto [r, v] : c.hessians) h[r] = v;
        std::string text;
        // The closure writes text by reference and the check below reads it at once, which relies
        // on run returning only after the closure has finished.
        pool->run([&] {
            text = error_text(train_second_order_tree(table, g, h, RegressionTreeKind::Cart,
                                                      LearnerContext{pool.get()}, options_with()));
        });
        EXPECT_EQ(text, c.text);
    }
}

// Rows split cleanly on bins [0,0,1,1] by gradients [-1,-1,1,1] (lambda 1, hessians 1):
// each side scores 0.5 * 4 / 3, the parent 0.
double clean_split_score() {
    // Each side has G = -2 or 2 and H = 2, so it scores 0.5 * 4 / (2 + 1) = 2/3 and the split
    // gains 4/3. Tests compare this value bit for bit and step to its neighbouring double, so a
    // rearranged formula that rounds differently would break them.
    const double side = 0.5 * (2.0 * 2.0) / 3.0;
    return side + side - 0.0;
}

TEST(SecondOrderTree, CleanSplitOnBothReadPaths) {
    // The expectations are the same for both values of the flag: how the bins are read must not
    // change the tree.
    for (bool raw : {true, false}) {
        HandTable table({numeric({0, 0, 1, 1})}, {0, 0, 0, 0}, 8, raw);
        auto fit = train_second_order_tree(table, std::vector<double>{-1, -1, 1, 1},
                                           std::vector<double>(4, 1.0), RegressionTreeKind::Cart, LearnerContext{},
                                           options_with());
        ASSERT_TRUE(fit);
        const RegressorNodeTree& t = nodes_of(*fit);
        ASSERT_EQ(t.nodes.size(), 3u);
        // Children are stored before their parent, left before right, so the root of a single
        // split is the last of three nodes.
        EXPECT_EQ(t.root, 2u);
        const auto& root = std::get<RegressorBinary>(t.nodes[2]);
        EXPECT_EQ(root.feature, 0u);
        EXPECT_EQ(root.threshold_bin, 0);
        EXPECT_EQ(root.gain, clean_split_score());
        EXPECT_EQ(root.impurity, 0.0);
        EXPECT_EQ(root.sample_count, 4u);
        EXPECT_FALSE(root.variance.has_value());
        // Node 0 is the left leaf, holding the rows with bins up to the threshold: G = -2 and H =
        // 2 give 2 / 3. The sign is opposite to that of the gradients.
        EXPECT_EQ(std::get<RegressorLeaf>(t.nodes[0]).value, 2.0 / 3.0);
        EXPECT_EQ(std::get<RegressorLeaf>(t.nodes[1]).value, -2.0 / 3.0);
        EXPECT_EQ(fit->tree.criterion, Criterion::Mean);
        EXPECT_EQ(fit->tree.tree_type, RegressionTreeKind::Cart);
        EXPECT_FALSE(fit->canary_at_root);
    }
}

TEST(SecondOrderTree, MinGainToSplitIsExclusiveForNodesAndLevels) {
    HandTable table({numeric({0, 0, 1, 1})}, {0, 0, 0, 0});
    const std::vector<double> g{-1, -1, 1, 1}, h(4, 1.0);
    const double score = clean_split_score();
    for (RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Oblivious}) {
        // A gain equal to the minimum is refused. The second fit lowers the minimum by one
        // representable step, the smallest change that lets the same split through, so the pair
        // pins the comparison as strictly greater.
        auto at_score = train_second_order_tree(table, g, h, kind, LearnerContext{}, options_with(1.0, 0.001, score));
        auto below = train_second_order_tree(table, g, h, kind, LearnerContext{},
                                             options_with(1.0, 0.001, std::nextafter(score, 0.0)));
        ASSERT_TRUE(at_score && below);
        if (kind == RegressionTreeKind::Cart) {
            EXPECT_EQ(nodes_of(*at_score).nodes.size(), 1u);
            EXPECT_EQ(nodes_of(*below).nodes.size(), 3u);
        } else {
            const auto& none = std::get<RegressorObliviousTree>(at_score->tree.tree);
            const auto& one = std::get<RegressorObliviousTree>(below->tree.tree);
            EXPECT_TRUE(none.levels.empty());
            ASSERT_EQ(one.levels.size(), 1u);
            EXPECT_EQ(one.levels[0].gain, score);
        }
    }
}

TEST(SecondOrderTree, MinSumHessianInLeafBoundsBothSides) {
    HandTable table({numeric({0, 0, 1, 1})}, {0, 0, 0, 0});
    const std::vector<double> g{-1, -1, 1, 1};
    // Left side hessian sum 0.0009: below 0.001, so no split although both sides have rows.
    auto short_of = train_second_order_tree(table, g, std::vector<double>{0.0005, 0.0004, 1, 1},
                                            RegressionTreeKind::Cart, LearnerContext{}, options_with());
    // Exactly 0.001 passes.
    auto exactly = train_second_order_tree(table, g, std::vector<double>{0.0005, 0.0005, 1, 1},
                                           RegressionTreeKind::Cart, LearnerContext{}, options_with());
    // Doubling is exact in binary floating point, so 0.0005 + 0.0005 is the same double as 0.001
    // and the second fit sits right on the bound. An uneven pair such as 0.0007 and 0.0003 might
    // round to a neighbour and test something else.
    ASSERT_TRUE(short_of && exactly);
    EXPECT_EQ(nodes_of(*short_of).nodes.size(), 1u);
    EXPECT_EQ(nodes_of(*exactly).nodes.size(), 3u);
}

TEST(SecondOrderTree, LeafEdgeValues) {
    HandTable table({numeric({0, 0, 1, 1})}, {0, 0, 0, 0});
    // All gradients 0: every score is 0, not above min_gain 0, so one leaf of -0.0.
    auto zero = train_second_order_tree(table, std::vector<double>(4, 0.0), std::vector<double>(4, 1.0),
                                        RegressionTreeKind::Cart, LearnerContext{}, options_with());
    ASSERT_TRUE(zero);
    ASSERT_EQ(nodes_of(*zero).nodes.size(), 1u);
    const auto& leaf = std::get<RegressorLeaf>(nodes_of(*zero).nodes[0]);
    EXPECT_EQ(leaf.value, 0.0);
    // -0.0 == 0.0 holds, so the equality above cannot tell the two apart; only the sign bit shows
    // that the value is the negated sum, -(0) / (4 + 1).
    EXPECT_TRUE(std::signbit(leaf.value));
    EXPECT_EQ(leaf.sample_count, 4u);

    // A node whose hessian sum is 0 is always a leaf.
    auto flat = train_second_order_tree(table, std::vector<double>{1, 1, 1, 1}, std::vector<double>(4, 0.0),
                                        RegressionTreeKind::Cart, LearnerContext{}, options_with(1.0, 0.0));
    ASSERT_TRUE(flat);
    ASSERT_EQ(nodes_of(*flat).nodes.size(), 1u);
    // G = 4 and H = 0, so lambda alone is the divisor: -4 / (0 + 1) = -4.
    EXPECT_EQ(std::get<RegressorLeaf>(nodes_of(*flat).nodes[0]).value, -4.0);

    // lambda 0 and a side with hessian sum 0: its objective term and its leaf are 0, not NaN.
    auto bare = train_second_order_tree(table, std::vector<double>{1, 1, -1, -1},
                                        std::vector<double>{0, 0, 1, 1}, RegressionTreeKind::Cart, LearnerContext{},
                                        options_with(0.0, 0.0));
    ASSERT_TRUE(bare);
    const RegressorNodeTree& t = nodes_of(*bare);
    ASSERT_EQ(t.nodes.size(), 3u);
    // The left side has G = 2 and H = 0 and counts as 0; the right has G = -2 and H = 2 and scores
    // 0.5 * 4 / 2 = 1. The parent's gradients sum to 0, so the gain is 1. The right leaf is 2 / 2
    // = 1.
    EXPECT_EQ(std::get<RegressorBinary>(t.nodes[2]).gain, 1.0);
    EXPECT_EQ(std::get<RegressorLeaf>(t.nodes[0]).value, 0.0);
    EXPECT_EQ(std::get<RegressorLeaf>(t.nodes[1]).value, 1.0);
}

TEST(SecondOrderSplitSearch, EqualScoresNodeTakesLowerBinLevelTakesHigher) {
    HandTable table({numeric({0, 1, 2})}, {0, 0, 0});
    // Cutting after bin 0 leaves (G, H) of (-1, 1) and (1, 2); cutting after bin 1 leaves (-1, 2)
    // and (1, 1). The sides are mirrored, so both cuts score the same whatever lambda is, and only
    // the tie rule picks the bin.
    const std::vector<double> g{-1, 0, 1}, h(3, 1.0);
    const std::vector<std::size_t> rows = iota_rows(3);
    SecondOrderSearch search;
    const GradientHistogram hist = column_gradient_histogram(table, 0, g, h, rows);
    auto node = best_second_order_split(search, hist, 0, rows);
    ASSERT_TRUE(node);
    EXPECT_EQ(node->threshold_bin, 0);

    // One partition spanning the three rows, with its gradient sum -1 + 0 + 1 = 0 and hessian sum
    // 3 supplied by hand. The level search thus faces the same choice as the node search, and the
    // scores can be compared directly.
    const std::vector<GradientPartition> partitions{{0, 3, 0.0, 3.0}};
    auto level = second_order_level_split_search(table, rows, g, h, 0, partitions, search);
    ASSERT_TRUE(level);
    EXPECT_EQ(level->threshold_bin, 1);
    EXPECT_EQ(level->score, node->score);

    // A column whose rows share one bin yields nothing.
    HandTable single({numeric({3, 3, 3})}, {0, 0, 0});
    const GradientHistogram one_bin = column_gradient_histogram(single, 0, g, h, rows);
    EXPECT_FALSE(best_second_order_split(search, one_bin, 0, rows));
    EXPECT_FALSE(second_order_level_split_search(single, rows, g, h, 0, partitions, search));
}

TEST(SecondOrderSplitSearch, SubtractedHistogramsMatchFreshOnes) {
    HandTable table({numeric({0, 1, 2, 1, 0, 2}), boolean({0, 1, 1, 0, 1, 0})}, std::vector<double>(6, 0.0));
    const std::vector<double> g{1, 2, 3, 4, 5, 6}, h{1, 1, 2, 2, 1, 1};
    const std::vector<std::size_t> all = iota_rows(6);
    const std::vector<std::size_t> part{1, 4};
    std::vector<GradientHistogram> parent = column_gradient_histograms(table, g, h, all);
    const std::vector<GradientHistogram> sibling = column_gradient_histograms(table, g, h, part);
    // Works in place: parent becomes the histograms of the rows outside part. For column 0 the
    // gradient sums per bin go from 6, 6, 9 to 1, 4, 9 once row 4 (bin 0, gradient 5) and row 1
    // (bin 1, gradient 2) are taken out. Small whole numbers keep the subtraction exact; with
    // fractions it could differ from a fresh sum in the last bits.
    subtract_histograms(parent, sibling);
    const std::vector<GradientHistogram> rest =
        column_gradient_histograms(table, g, h, std::vector<std::size_t>{0, 2, 3, 5});
    EXPECT_EQ(parent[0].counts, rest[0].counts);
    EXPECT_EQ(parent[0].gradient_sums, rest[0].gradient_sums);
    EXPECT_EQ(parent[0].present_bins, rest[0].present_bins);
    // Rows 1, 2 and 4 are true and part removes 1 and 4, leaving a count of 1. No false row is
    // removed, so the false hessian sum stays 1 + 2 + 1 = 4.
    EXPECT_EQ(parent[1].true_count, rest[1].true_count);
    EXPECT_EQ(parent[1].false_hessian_sum, rest[1].false_hessian_sum);

    std::vector<GradientHistogram> mismatched{parent[1]};
    // A numeric histogram cannot be taken from a boolean one; pairing different kinds of column
    // panics instead of yielding wrong sums.
    EXPECT_THROW(subtract_histograms(mismatched, std::vector<GradientHistogram>{sibling[0]}), Panic);
}

TEST(SecondOrderTree, CanaryAtRootStopsTheTreeAndIsReported) {
    // The canary separates the gradients perfectly, the real column not at all.
    HandTable table({numeric({0, 1, 0, 1}), canary({0, 0, 1, 1})}, {0, 0, 0, 0});
    // The real column puts -1 and 1 on each side, so it scores 0, while the canary gains 4/3 and
    // wins. Training still succeeds, with a tree that has no split and the flag set.
    const std::vector<double> g{-1, -1, 1, 1}, h(4, 1.0);
    for (RegressionTreeKind kind : {RegressionTreeKind::Cart, RegressionTreeKind::Oblivious}) {
        auto fit = train_second_order_tree(table, g, h, kind, LearnerContext{}, options_with());
        ASSERT_TRUE(fit);
        EXPECT_TRUE(fit->canary_at_root);
        if (kind == RegressionTreeKind::Cart) {
            EXPECT_EQ(nodes_of(*fit).nodes.size(), 1u);
        } else {
            EXPECT_TRUE(std::get<RegressorObliviousTree>(fit->tree.tree).levels.empty());
        }
    }
}

TEST(SecondOrderTree, CanaryBelowTheRootOnlyStopsThatNode) {
    // At the root, column a gains 40 - 200/9, about 17.8, and column c only about 1.6, so a wins.
    // In its left child only c can separate the rows, with a gain of 4/3: as a canary it turns
    // that child into a leaf (3 nodes), as a real column it splits it (5 nodes). The right child
    // has a single bin in both columns and stays a leaf either way.
    const std::vector<double> g{-1, -1, 1, 1, 5, 5, 5, 5}, h(8, 1.0);
    const std::vector<std::uint8_t> a{0, 0, 0, 0, 1, 1, 1, 1}, c{0, 0, 1, 1, 0, 0, 0, 0};
    HandTable with_canary({numeric(a), canary(c)}, std::vector<double>(8, 0.0));
    HandTable all_real({numeric(a), numeric(c)}, std::vector<double>(8, 0.0));
    auto stopped = train_second_order_tree(with_canary, g, h, RegressionTreeKind::Cart, LearnerContext{}, options_with());
    auto grown = train_second_order_tree(all_real, g, h, RegressionTreeKind::Cart, LearnerContext{}, options_with());
    ASSERT_TRUE(stopped && grown);
    EXPECT_FALSE(stopped->canary_at_root);
    EXPECT_EQ(nodes_of(*stopped).nodes.size(), 3u);
    EXPECT_EQ(std::get<RegressorBinary>(nodes_of(*stopped).nodes.back()).feature, 0u);
    EXPECT_EQ(nodes_of(*grown).nodes.size(), 5u);
}

TEST(SecondOrderTree, ObliviousLevelsAndLeaves) {
    HandTable table({numeric({0, 0, 1, 1}), numeric({0, 1, 0, 1})}, {0, 0, 0, 0});
    const std::vector<double> g{-3, -1, 1, 3}, h(4, 1.0);
    auto fit = train_second_order_tree(table, g, h, RegressionTreeKind::Oblivious, LearnerContext{}, options_with(0.0));
    ASSERT_TRUE(fit);
    const auto& t = std::get<RegressorObliviousTree>(fit->tree.tree);
    ASSERT_EQ(t.levels.size(), 2u);
    // Column 0 gives sides of G = -4 and 4 with H = 2, scoring 4 + 4 = 8 over a parent of 0.
    // Column 1 would score only 2, so it comes second.
    EXPECT_EQ(t.levels[0], (TreeLevel{0, 4, 8.0, 8.0, 0}));
    // Splitting both partitions on column 1 leaves one row per cell: 4.5 + 0.5 + 0.5 + 4.5 = 10.
    // The level records this total and its gain over the previous level, 10 - 8 = 2.
    EXPECT_EQ(t.levels[1], (TreeLevel{1, 4, 10.0, 2.0, 0}));
    // The first level is the high bit of the leaf index and the second the low bit, so leaf 1 is
    // bin 0 of column 0 with bin 1 of column 1: row 1, gradient -1, value 1.
    EXPECT_EQ(t.leaf_values, (std::vector<double>{3, 1, -1, -3}));
    EXPECT_EQ(t.leaf_sample_counts, (std::vector<std::uint64_t>{1, 1, 1, 1}));
    EXPECT_EQ(t.leaf_variances.size(), 4u);
    EXPECT_FALSE(t.leaf_variances[0].has_value());

    auto shallow = train_second_order_tree(table, g, h, RegressionTreeKind::Oblivious, LearnerContext{},
                                           options_with(0.0, 0.001, 0.0, 1));
    ASSERT_TRUE(shallow);
    EXPECT_EQ(std::get<RegressorObliviousTree>(shallow->tree.tree).leaf_values.size(), 2u);
}

TEST(SecondOrderTree, RandomizedTreeIsReproducible) {
    HandTable table({numeric({0, 1, 2, 3, 4, 5, 6, 7}), numeric({7, 6, 5, 4, 3, 2, 1, 0})},
                    std::vector<double>(8, 0.0));
    const std::vector<double> g{-4, -3, -2, -1, 1, 2, 3, 4}, h(8, 1.0);
    auto first = train_second_order_tree(table, g, h, RegressionTreeKind::Randomized, LearnerContext{}, options_with());
    auto second = train_second_order_tree(table, g, h, RegressionTreeKind::Randomized, LearnerContext{}, options_with());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->tree, second->tree);
    // Guards against two bare leaves comparing equal. The gradients sum to 0 and rise with the
    // row, so a cut with rows on both sides has nonzero sums there and a positive gain.
    EXPECT_GE(nodes_of(*first).nodes.size(), 3u);
    EXPECT_EQ(first->tree.tree_type, RegressionTreeKind::Randomized);
}

}  // namespace
}  // namespace wendlemoor
