/*
 * Checks quantile-style binning of double columns: which bin each row receives, what upper bound
 * each bin reports, and which storage kind a binned column takes. Small hand-computed tables pin
 * the rules for ties, infinities, NaN, signed zeros and empty input. Larger seeded random columns
 * are then compared with a slow, direct restatement of the rule, and boundaries rebuilt from
 * stored bins are compared with those computed from the values alone. Values are ordered by a
 * total order throughout, so NaN and -0.0 have definite ranks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "data/sort_keys.hpp"
#include "data/table.hpp"
#include "support/rng.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {
namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NAN_POS = std::numeric_limits<double>::quiet_NaN();
// Negation flips only the sign bit, and the total order looks at that bit: this NaN sorts before
// -inf, while NAN_POS sorts after +inf.
const double NAN_NEG = -std::numeric_limits<double>::quiet_NaN();

std::vector<double> one_to_ten() { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }

// Expected bins are listed in input row order, not sorted order, so {3, 1, 2} with one bin per
// distinct value gives {2, 0, 1}.
struct BinCase {
    const char* name;
    std::vector<double> values;
    BinsSetting bins;
    std::vector<std::uint16_t> expected;
};

// Automatic bins depend on how many rows are smaller. For 1..10 the bin count is 5 (half the rows)
// rounded down to a power of two, 4; the value 4 has 3 smaller rows, so its bin is 3 * 4 / 10 = 1.
// Fixed bins depend on the rank among distinct values: with 3 bins, the value 6 has rank 5 and
// gets 5 * 2 / 9 = 1.
TEST(RankBins, ValueTable) {
    const std::vector<BinCase> cases = {
        {"1..10 auto", one_to_ten(), BinsSetting::automatic(), {0, 0, 0, 1, 1, 2, 2, 2, 3, 3}},
        {"1..10 fixed 3", one_to_ten(), BinsSetting::fixed(3), {0, 0, 0, 0, 0, 1, 1, 1, 1, 2}},
        {"large group first auto", {1, 2, 2, 2}, BinsSetting::automatic(), {0, 0, 0, 0}},
        {"large group last auto", {1, 1, 1, 2}, BinsSetting::automatic(), {0, 0, 0, 1}},
        {"constant auto", {5, 5, 5, 5}, BinsSetting::automatic(), {0, 0, 0, 0}},
        {"constant fixed", {5, 5, 5, 5}, BinsSetting::fixed(4), {0, 0, 0, 0}},
        {"single row auto", {7.5}, BinsSetting::automatic(), {0}},
        {"single row fixed", {7.5}, BinsSetting::fixed(128), {0}},
        {"fixed 1", {3, 1, 2}, BinsSetting::fixed(1), {0, 0, 0}},
        {"fixed above distinct", {3, 1, 2}, BinsSetting::fixed(100), {2, 0, 1}},
        // Total order: -inf < 1 < 2 < inf < NaN; n = 5 gives B = 2.
        {"specials auto", {1, NAN_POS, INF, 2, -INF}, BinsSetting::automatic(), {0, 1, 1, 0, 0}},
        {"specials fixed", {1, NAN_POS, INF, 2, -INF}, BinsSetting::fixed(5), {1, 4, 3, 2, 0}},
        {"negative NaN first", {NAN_NEG, -INF, 0.5}, BinsSetting::fixed(3), {0, 1, 2}},
        // -0.0 is a value of its own, before +0.0.
        {"signed zeros", {0.0, -0.0, 1.0, 0.0}, BinsSetting::fixed(3), {1, 0, 2, 1}},
        {"empty", {}, BinsSetting::automatic(), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rank_bins(c.values, c.bins), c.expected) << c.name;
    }
}

// Each expected entry pairs a bin with the largest value in it under the total order. A constant
// column therefore yields one entry even when seven bins are requested.
struct BoundaryCase {
    const char* name;
    std::vector<double> values;
    BinsSetting bins;
    std::vector<NumericBinBoundary> expected;
};

TEST(RankBinBoundaries, ValueTable) {
    const std::vector<BoundaryCase> cases = {
        {"1..10 auto", one_to_ten(), BinsSetting::automatic(),
         {{0, 3.0}, {1, 5.0}, {2, 8.0}, {3, 10.0}}},
        {"1..10 fixed 3", one_to_ten(), BinsSetting::fixed(3), {{0, 5.0}, {1, 9.0}, {2, 10.0}}},
        {"constant", {5, 5, 5}, BinsSetting::fixed(7), {{0, 5.0}}},
        {"empty", {}, BinsSetting::automatic(), {}},
        {"NaN tops the last bin", {1, NAN_POS, 2, INF}, BinsSetting::automatic(),
         {{0, 2.0}, {1, NAN_POS}}},
        {"signed zeros", {0.0, -0.0, 2.0}, BinsSetting::fixed(3), {{0, -0.0}, {1, 0.0}, {2, 2.0}}},
    };
    // The NaN case can pass only because bounds compare by bits; under ordinary floating-point
    // equality a NaN bound would not equal itself.
    for (const auto& c : cases) {
        EXPECT_EQ(rank_bin_boundaries(c.values, c.bins), c.expected) << c.name;
    }
    // Boundary equality is bitwise: -0.0 and +0.0 bounds differ.
    EXPECT_FALSE((NumericBinBoundary{0, -0.0} == NumericBinBoundary{0, 0.0}));
}

// The binning rule written out directly (distinct-value ranks by binary search), checked against
// the library on inputs large enough for its radix path, with heavy ties and special values.
std::vector<std::uint16_t> reference_bins(const std::vector<double>& values, BinsSetting bins) {
    // Sorting integer keys instead of the doubles keeps the comparison valid when NaN is present
    // and keeps -0.0 and +0.0 apart.
    std::vector<std::uint64_t> keys;
    for (double v : values) keys.push_back(total_order_key(v));
    std::vector<std::uint64_t> sorted = keys;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint64_t> distinct = sorted;
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    const std::uint64_t n = values.size(), k = distinct.size();
    std::vector<std::uint16_t> out;
    for (std::uint64_t key : keys) {
        // Counts the rows with a strictly smaller key. Tied rows share this count, so a group of
        // equal values is never split between bins.
        std::uint64_t p = std::lower_bound(sorted.begin(), sorted.end(), key) - sorted.begin();
        std::uint64_t g = std::lower_bound(distinct.begin(), distinct.end(), key) - distinct.begin();
        if (bins.is_auto()) {
            // At least two rows per bin on average, no more bins than distinct values, and at most
            // 128. The inner maximum keeps a single row from giving zero bins.
            std::uint64_t d = std::min<std::uint64_t>({k, std::max<std::uint64_t>(n / 2, 1), 128});
            std::uint64_t b = d < 2 ? 1 : std::bit_floor(d);
            out.push_back(static_cast<std::uint16_t>(p * b / n));
        } else {
            std::uint64_t b = std::max<std::uint64_t>(std::min<std::uint64_t>(k, bins.k), 1);
            // The lowest distinct value maps to 0 and the highest to b - 1. A single distinct
            // value is handled separately because k - 1 would be a zero divisor.
            out.push_back(k == 1 ? 0 : static_cast<std::uint16_t>(g * (b - 1) / (k - 1)));
        }
    }
    return out;
}

TEST(RankBins, MatchesDirectRuleOnLargeInputs) {
    SeededStream stream = seeded_stream(42);
    // Sort buffers kept across the columns, as a table build keeps them, each column shorter
    // or longer than the last (and sorted by either path): what an earlier column left in them
    // never shows.
    KeyedRowBuffers kept;
    for (std::size_t n : {40000u, 2047u, 5000u, 2048u}) {
        std::vector<double> values(n);
        for (auto& v : values) {
            std::uint64_t pick = draw_index(stream, 1000);
            if (pick == 0) v = NAN_POS;
            else if (pick == 1) v = -0.0;
            else if (pick == 2) v = -INF;
            else v = (static_cast<double>(pick) - 500.0) * 0.25;  // many ties, both signs
        }
        // The 600 setting needs bin numbers beyond 8 bits, which the automatic rule cannot reach.
        for (BinsSetting bins : {BinsSetting::automatic(), BinsSetting::fixed(7),
                                 BinsSetting::fixed(128), BinsSetting::fixed(600)}) {
            EXPECT_EQ(rank_bins(values, bins), reference_bins(values, bins)) << n;
            EXPECT_EQ(rank_bins(values, bins, nullptr, kept), reference_bins(values, bins)) << n;
        }
    }
}

// From the bins a table holds, the boundaries are those the order statistics give.
TEST(RankBinBoundaries, FromHeldAutoBins) {
    SeededStream stream = seeded_stream(7);
    // Sizes around 128 straddle a change in bin count: given enough distinct values, 127 rows
    // allow 63, rounded down to 32 bins, while 128 rows allow 64.
    for (std::size_t n : {1u, 3u, 127u, 128u, 129u, 5000u, 40000u}) {
        // A small spread makes distinct values the limit on the bin count; a large one leaves few
        // ties, so the row count or the cap of 128 decides.
        for (std::uint64_t spread : {2u, 50u, 1000000u}) {
            std::vector<double> values(n);
            for (auto& v : values) {
                const std::uint64_t pick = draw_index(stream, spread + 3);
                if (pick == 0) v = NAN_POS;
                else if (pick == 1) v = -0.0;
                else if (pick == 2) v = INF;
                else v = (static_cast<double>(pick) - spread / 2.0) * 0.125;
            }
            std::vector<std::uint8_t> bins(n);
            // Automatic binning yields at most 128 bins, so 8 bits suffice. The assertion stops
            // the test before the bins are read if they could not be written.
            ASSERT_TRUE(rank_bins_u8(values, BinsSetting::automatic(), bins.data()));
            EXPECT_EQ(auto_bin_boundaries(values, bins.data()),
                      rank_bin_boundaries(values, BinsSetting::automatic()))
                << n << " " << spread;
        }
    }
}

TEST(BinFeatureColumn, ChoosesNarrowestKind) {
    EXPECT_EQ(bin_feature_column(std::vector<double>{0.0, 1.0, 1.0}, BinsSetting::automatic()).kind(),
              BinnedColumn::Kind::Boolean);
    // -0.0 makes the column numeric.
    BinnedColumn with_negative_zero =
        bin_feature_column(std::vector<double>{0.0, 1.0, -0.0}, BinsSetting::fixed(3));
    EXPECT_EQ(with_negative_zero.kind(), BinnedColumn::Kind::UInt8);
    // Three distinct values in three bins: -0.0 takes bin 0, +0.0 bin 1 and 1.0 bin 2.
    EXPECT_EQ(with_negative_zero.bin(0), 1);
    EXPECT_EQ(with_negative_zero.bin(2), 0);

    std::vector<double> many(400);
    // All 400 values are distinct, so the requested bin count, not the number of distinct values,
    // sets the width.
    for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i) + 0.5;
    EXPECT_EQ(bin_feature_column(many, BinsSetting::fixed(128)).kind(), BinnedColumn::Kind::UInt8);
    BinnedColumn wide = bin_feature_column(many, BinsSetting::fixed(300));
    ASSERT_EQ(wide.kind(), BinnedColumn::Kind::UInt16);
    EXPECT_EQ(wide.bin(399), 299);
    // A Fixed setting beyond 16-bit bins is capped, never wraps around.
    std::vector<double> huge(70000);
    for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<double>(i);
    std::vector<std::uint16_t> capped = rank_bins(huge, BinsSetting::fixed(1u << 20));
    // The input is ascending, so its bins must never decrease; a 16-bit wrap would show up as a
    // drop.
    EXPECT_TRUE(std::is_sorted(capped.begin(), capped.end()));
    EXPECT_EQ(capped.back(), 65535);
}

}  // namespace
}  // namespace wendlemoor
