/*
 * Checks the helpers that tree building draws on: sampling columns, partitioning row lists,
 * collecting targets, gathering values by row, listing bin boundaries and picking the best score.
 * Most expectations are exact lists or indices, so the order of rows and the winner of a tie are
 * pinned along with the set of results. Fake tables state their bins directly, while tables from
 * build_table put the same helpers through real binning. Each test builds its own data, so no
 * state passes from one to the next.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "classifier_fake_table.hpp"
#include "data/table.hpp"
#include "support/rng.hpp"
#include "train/tree/split_search.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {
namespace {

using testing::FakeTable;

TEST(SampleFeatures, AllColumnsInOrderWhenKCoversThem) {
    // Asking for 5 or 9 of 5 columns gives the ascending list whatever the seed, so a full draw is
    // not shuffled and an oversized k is capped at the column count.
    const std::vector<std::size_t> all{0, 1, 2, 3, 4};
    for (std::uint64_t seed : {0ULL, 7ULL, 0xDEADBEEFULL}) {
        EXPECT_EQ(sample_features(5, 5, seed), all);
        EXPECT_EQ(sample_features(5, 9, seed), all);
    }
}

TEST(SampleFeatures, DrawsDistinctColumnsThatDependOnlyOnTheSeed) {
    const auto a = sample_features(5, 2, 42);
    ASSERT_EQ(a.size(), 2u);
    EXPECT_NE(a[0], a[1]);
    EXPECT_LT(std::max(a[0], a[1]), 5u);
    EXPECT_EQ(sample_features(5, 2, 42), a);
    // A prefix of the full shuffle, in shuffled (not sorted) order.
    SeededStream stream = seeded_stream(42);
    // Replays the draw by hand: shuffling 0 to 4 with the stream of the same seed and keeping the
    // first two must give the same columns in the same order.
    std::vector<std::size_t> all{0, 1, 2, 3, 4};
    shuffle(stream, std::span<std::size_t>(all));
    EXPECT_EQ(a, std::vector<std::size_t>(all.begin(), all.begin() + 2));
    // Twenty seeds have to produce at least two different draws, which a sampler that ignored its
    // seed would fail.
    std::set<std::vector<std::size_t>> seen;
    for (std::uint64_t s = 0; s < 20; ++s) seen.insert(sample_features(5, 2, s));
    EXPECT_GT(seen.size(), 1u);
}

TEST(Partitions, ThresholdAndBooleanKeepInputOrder) {
    FakeTable t({testing::numeric({0, 1, 2, 3, 4, 5, 3, 9}), testing::boolean({1, 0, 0, 1, 0, 1, 1, 0})},
                std::vector<double>(8, 0.0), 16);
    const std::vector<std::size_t> rows{7, 3, 4, 0, 6, 2};
    // The threshold bin itself goes left: rows 3 and 6 both hold bin 3 and land there, while row 7
    // (bin 9) and row 4 (bin 4) go right. Both halves keep the order of the input list, which is
    // deliberately unsorted.
    auto [left, right] = partition_by_threshold(t, 0, rows, 3);
    EXPECT_EQ(left, (std::vector<std::size_t>{3, 0, 6, 2}));
    EXPECT_EQ(right, (std::vector<std::size_t>{7, 4}));
    auto [f, tr] = partition_by_binary_feature(t, 1, rows);
    EXPECT_EQ(f, (std::vector<std::size_t>{7, 4, 2}));
    EXPECT_EQ(tr, (std::vector<std::size_t>{3, 0, 6}));
    // Column 0 is numeric, so splitting it as a boolean is a broken precondition and panics.
    EXPECT_THROW(partition_by_binary_feature(t, 0, rows), Panic);
}

TEST(Partitions, InPlaceSwapsLeftRowsToTheFront) {
    // Row bins: rows 1 and 9 have bin 0, row 7 bin 1, the rest bin 2.
    std::vector<std::uint16_t> bins(10, 2);
    bins[1] = 0;
    bins[9] = 0;
    bins[7] = 1;
    FakeTable t({testing::numeric(bins)}, std::vector<double>(10, 0.0));
    struct Case {
        std::uint16_t threshold;
        std::vector<std::size_t> expected;
        std::size_t left;
    };
    // Each left row swaps with the first right row before it, so left rows keep their order but
    // right rows may not. With threshold 0, row 1 swaps with 4 to give 1, 7, 4, 9, then 9 swaps
    // with 7 to give 1, 9, 4, 7. With threshold 2 every row goes left and the list stays as it
    // was.
    for (const Case& c : {Case{0, {1, 9, 4, 7}, 2}, Case{2, {4, 7, 1, 9}, 4}}) {
        std::vector<std::size_t> rows{4, 7, 1, 9};
        EXPECT_EQ(partition_rows_in_place(t, 0, c.threshold, rows), c.left);
        EXPECT_EQ(rows, c.expected);
    }
    // Only 7 goes left: [7, 4, 1, 9].
    std::vector<std::uint16_t> only7(10, 3);
    only7[7] = 0;
    FakeTable t7({testing::numeric(only7)}, std::vector<double>(10, 0.0));
    std::vector<std::size_t> rows{4, 7, 1, 9};
    EXPECT_EQ(partition_rows_in_place(t7, 0, 0, rows), 1u);
    EXPECT_EQ(rows, (std::vector<std::size_t>{7, 4, 1, 9}));
}

TEST(Partitions, InPlaceOnRealTableMatchesFakeTable) {
    // Same bins through the table's direct storage; a boolean column sends false left.
    std::vector<std::vector<double>> x;
    std::vector<double> y;
    for (int r = 0; r < 10; ++r) {
        x.push_back({static_cast<double>(r % 4), static_cast<double>(r % 3 == 0)});
        y.push_back(0.0);
    }
    auto table = build_table(x, y, 0, BinsSetting::fixed(128));
    ASSERT_TRUE(table.has_value());
    // The second partition below relies on this column of zeros and ones being stored as boolean.
    ASSERT_TRUE(table->is_binary_column(1));
    std::vector<std::size_t> rows{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    // Column 0 holds r % 4, so threshold 1 sends rows 9, 8, 5, 4, 1 and 0 left. The right side
    // ends as 3, 2, 7, 6 instead of 7, 6, 3, 2 because of the swaps, and the real table must
    // reproduce exactly that order.
    EXPECT_EQ(partition_rows_in_place(*table, 0, 1, rows), 6u);
    EXPECT_EQ(rows, (std::vector<std::size_t>{9, 8, 5, 4, 1, 0, 3, 2, 7, 6}));
    std::vector<std::size_t> rows2{0, 1, 2, 3, 4, 5};
    EXPECT_EQ(partition_rows_in_place(*table, 1, 0, rows2), 4u);  // rows 0 and 3 are true
    EXPECT_EQ(rows2, (std::vector<std::size_t>{1, 2, 4, 5, 0, 3}));
}

TEST(CollectFiniteTargets, StopsAtTheFirstNonFiniteRow) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    FakeTable t({}, {1.0, nan, inf});
    // Rows 1 and 2 are both non-finite; the error has to name row 1, the first one met.
    auto r = collect_finite_targets(t, 0, 3);
    ASSERT_FALSE(r.has_value());
    const auto& e = std::get<TargetError::NonFiniteTarget>(r.error().value);
    EXPECT_EQ(e.row, 1u);
    // NaN never equals itself, so the reported value can only be checked with isnan.
    EXPECT_TRUE(std::isnan(e.value));
    // Only the requested range is examined: row 0 alone succeeds although later rows are bad.
    auto ok = collect_finite_targets(t, 0, 1);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, std::vector<double>{1.0});
    FakeTable t2({}, {1.0, 2.0, -inf});
    EXPECT_EQ(std::get<TargetError::NonFiniteTarget>(collect_finite_targets(t2, 0, 3).error().value).row,
              2u);
}

TEST(GatherValues, InRowOrderAndPanicsBeyondTheList) {
    const std::vector<double> v{10, 11, 12};
    const std::vector<std::size_t> rows{2, 0, 2};
    EXPECT_EQ(gather_values<double>(v, rows), (std::vector<double>{12, 10, 12}));
    const std::vector<std::size_t> bad{3};
    // Index 3 is the first one past a list of three values.
    EXPECT_THROW(gather_values<double>(v, bad), Panic);
}

TEST(NumericBinBoundaries, UsesTheTablesOwnBinsSetting) {
    std::vector<std::vector<double>> x;
    std::vector<double> y;
    for (int v = 1; v <= 10; ++v) {
        x.push_back({static_cast<double>(v), v % 2 == 0 ? 1.0 : 0.0});
        y.push_back(0.0);
    }
    using B = std::vector<NumericBinBoundary>;
    auto automatic = build_table(x, y, 1, BinsSetting::automatic());
    ASSERT_TRUE(automatic.has_value());
    BinBoundaries a = numeric_bin_boundaries(*automatic);
    // One entry for each of the two features; the canary columns of this table add none.
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], (B{{0, 3.0}, {1, 5.0}, {2, 8.0}, {3, 10.0}}));
    // A boolean column has no numeric boundaries, so its entry is empty.
    EXPECT_FALSE(a[1].has_value());
    auto fixed = build_table(x, y, 0, BinsSetting::fixed(3));
    ASSERT_TRUE(fixed.has_value());
    EXPECT_EQ(numeric_bin_boundaries(*fixed)[0], (B{{0, 5.0}, {1, 9.0}, {2, 10.0}}));
}

TEST(Argmax, TieRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The two functions break ties in opposite ways: here the first of the equal maxima wins,
    // index 1, while argmax_positive_score below returns the last, index 2.
    EXPECT_EQ(argmax_total_order(std::vector<double>{0.25, 0.5, 0.5}), 1u);
    EXPECT_EQ(argmax_total_order(std::vector<double>{-0.0, 0.0}), 1u);
    EXPECT_THROW(argmax_total_order(std::vector<double>{}), Panic);
    EXPECT_EQ(argmax_positive_score({0.0, 2.0, 2.0}), (std::pair<std::size_t, double>{2, 2.0}));
    // A score must be above zero to count, so zero and negative scores alone give no answer.
    EXPECT_FALSE(argmax_positive_score({0.0, -1.0}).has_value());
    // NaN scores are passed over, wherever they stand in the list.
    EXPECT_EQ(argmax_positive_score({nan, 1.0, nan}), (std::pair<std::size_t, double>{1, 1.0}));
}

// Minimal split candidate: the id shows which of several equally scored candidates was kept.
struct Scored {
    std::size_t id;
    double score;
};

TEST(BestSplit, LaterCandidateWinsTiesSequentiallyAndInParallel) {
    // Scores by column; columns without a split answer nothing.
    std::vector<std::optional<double>> score(40);
    for (std::size_t c = 0; c < score.size(); ++c) {
        // 7 leaves remainder 1 when divided by 3, so the score equals c % 3 and many columns tie
        // at the top score of 2. Multiples of 5 stay without a split.
        if (c % 5 != 0) score[c] = static_cast<double>((c * 7) % 3);
    }
    score[39] = std::nullopt;
    std::vector<std::size_t> order(40);
    // 17 and 40 share no factor, so this visits each column once in scattered order. The last
    // entry is 39 * 17 % 40 = 23, which scores 2 and must win even though column 38 also scores 2
    // and has a higher number.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = (i * 17) % 40;
    auto eval = [&](std::size_t c) -> std::optional<Scored> {
        if (!score[c]) return std::nullopt;
        return Scored{c, *score[c]};
    };
    // Expected: the last column in list order among those with score 2.
    std::size_t expected = 0;
    for (std::size_t c : order) {
        if (score[c] && *score[c] == 2.0) expected = c;
    }
    auto seq = best_split_over<Scored>(order, nullptr, eval);
    ASSERT_TRUE(seq.has_value());
    EXPECT_EQ(seq->id, expected);
    // The thread count must not show in the result: a parallel search has to break ties by list
    // position just as the sequential one does.
    for (std::size_t threads : {2u, 3u, 8u}) {
        auto pool = ThreadPool::create(threads);
        ASSERT_TRUE(pool.has_value());
        std::optional<Scored> par;
        (*pool)->run([&] {
            par = best_split_over<Scored>(order, pool->get(), eval);
        });
        ASSERT_TRUE(par.has_value());
        EXPECT_EQ(par->id, expected) << threads;
    }
    // All three are multiples of 5 and have no split, so the whole search comes back empty.
    std::vector<std::size_t> none{0, 5, 10};
    EXPECT_FALSE(best_split_over<Scored>(none, nullptr, eval).has_value());
}

TEST(BestSplit, ReduceKeepsTheLaterStretchOnEqualScores) {
    using O = std::optional<Scored>;
    EXPECT_EQ(reduce_best_split(O{Scored{1, 1.0}}, O{Scored{2, 1.0}})->id, 2u);
    EXPECT_EQ(reduce_best_split(O{Scored{1, 2.0}}, O{Scored{2, 1.0}})->id, 1u);
    EXPECT_EQ(reduce_best_split(O{Scored{1, 1.0}}, O{})->id, 1u);
    // Any candidate beats an empty side, even one with a negative score.
    EXPECT_EQ(reduce_best_split(O{}, O{Scored{2, -1.0}})->id, 2u);
    // Total order: +0.0 beats -0.0.
    EXPECT_EQ(reduce_best_split(O{Scored{1, 0.0}}, O{Scored{2, -0.0}})->id, 1u);
}

}  // namespace
}  // namespace wendlemoor
