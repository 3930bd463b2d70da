// The sorted-input boundary builder against rank_bin_boundaries, which sorts for itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "data/sort_keys.hpp"
#include "data/table.hpp"
#include "support/panic.hpp"
#include "support/rng.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {
namespace {

const double NAN_POS = std::numeric_limits<double>::quiet_NaN();
// Negating a NaN flips its sign bit, so the two NaNs sort at opposite ends: NAN_NEG before -INF,
// NAN_POS after INF.
const double NAN_NEG = -std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

// Values drawn from a pool of `distinct` candidates (signed zeros, NaNs and infinities
// among them), so that small pools give many repeats.
std::vector<double> random_values(std::size_t n, std::size_t distinct, std::uint64_t seed) {
    SeededStream stream = seeded_stream(seed);
    // The specials stand first so that the smallest pools consist of them: distinct = 2 leaves
    // just the two zeros, distinct = 3 adds a NaN.
    std::vector<double> pool = {-0.0, 0.0, NAN_POS, NAN_NEG, INF, -INF, 1.0};
    while (pool.size() < distinct) {
        // Thousandths from -1000 up to just below 1000. Draws may repeat, so `distinct` is an
        // upper limit on the different values, not an exact count.
        pool.push_back(static_cast<double>(draw_index_wide(stream, 2000000)) / 1000.0 - 1000.0);
    }
    // Cuts the pool when fewer than seven candidates are asked for. The floor of 1 keeps it
    // non-empty, as the draw below needs something to pick from.
    pool.resize(std::max<std::size_t>(distinct, 1));
    std::vector<double> values(n);
    for (double& v : values) v = pool[draw_index_wide(stream, pool.size())];
    return values;
}

std::vector<BinsSetting> settings() {
    // From a single bin up to 70000, which is more bins than any sample binned here has values
    // (the largest has 3 * 4000 draws).
    return {BinsSetting::automatic(), BinsSetting::fixed(1),   BinsSetting::fixed(2),
            BinsSetting::fixed(3),    BinsSetting::fixed(16),  BinsSetting::fixed(128),
            BinsSetting::fixed(300),  BinsSetting::fixed(70000)};
}

// Integer keys whose plain ascending order is the total order of the doubles; the sorted builder
// expects its input already in that order.
std::vector<std::uint64_t> keys_of(const std::vector<double>& values) {
    std::vector<std::uint64_t> keys;
    for (double v : values) keys.push_back(total_order_key(v));
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(SortedBoundaries, EqualToSortingForRandomMultisets) {
    const std::size_t sizes[] = {0, 1, 2, 3, 5, 10, 100, 255, 256, 257, 1000, 5000};
    const std::size_t pools[] = {1, 2, 3, 7, 50, 127, 128, 129, 100000};
    std::uint64_t seed = 1;
    for (std::size_t n : sizes) {
        for (std::size_t distinct : pools) {
            const std::vector<double> values = random_values(n, distinct, seed++);
            const std::vector<std::uint64_t> keys = keys_of(values);
            for (BinsSetting bins : settings()) {
                const std::string name = "n=" + std::to_string(n) + " pool=" +
                                         std::to_string(distinct) + " bins=" +
                                         std::to_string(bins.k);
                const auto expected = rank_bin_boundaries(values, bins);
                EXPECT_EQ(rank_bin_boundaries_sorted(keys, bins), expected) << name;
            }
        }
    }
}

// A member's walk: every value of a presorted table column with its row's multiplicity
// (zero for rows the sample missed, several for repeats).
TEST(SortedBoundaries, CountedWalkEqualsSortingTheSample) {
    std::uint64_t seed = 100;
    for (std::size_t n : {1, 2, 9, 300, 4000}) {
        for (std::size_t distinct : {1, 4, 128, 1000000}) {
            const std::vector<double> column = random_values(n, distinct, seed++);
            std::vector<std::uint32_t> order(n);
            for (std::uint32_t i = 0; i < n; ++i) order[i] = i;
            // order[i] becomes the row at sorted position i; rows with equal values keep ascending
            // row numbers. Plain < would not do: NaNs break the strict weak ordering the sort
            // relies on, and -0.0 would tie with 0.0.
            std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
                return total_less(column[a], column[b]);
            });
            std::vector<std::uint64_t> keys;
            // keys and order run in parallel: keys[i] belongs to row order[i].
            for (std::uint32_t r : order) keys.push_back(total_order_key(column[r]));
            SeededStream stream = seeded_stream(seed++);
            for (std::size_t draws : {std::size_t{0}, std::size_t{1}, n, 3 * n}) {
                std::vector<std::uint16_t> counts(n, 0);
                std::vector<double> sample;
                for (std::size_t d = 0; d < draws; ++d) {
                    const std::size_t r = draw_index_wide(stream, n);
                    // counts goes by row number, not by sorted position, which is why the walk is
                    // given order as well. With 12000 draws at most, no count can overflow 16
                    // bits.
                    ++counts[r];
                    sample.push_back(column[r]);
                }
                // Where each run of equal keys starts: the walk may count values run by run.
                std::vector<std::uint32_t> runs;
                for (std::uint32_t i = 0; i < n; ++i) {
                    // Sorted keys 4, 4, 7 give run starts 0 and 2; the last run ends at n, which
                    // is not listed.
                    if (i == 0 || keys[i] != keys[i - 1]) runs.push_back(i);
                }
                for (BinsSetting bins : settings()) {
                    const auto expected = rank_bin_boundaries(sample, bins);
                    SortedBoundaryBuilder by_rows(draws, bins);
                    by_rows.add_counted(keys.data(), order.data(), n, counts.data());
                    EXPECT_EQ(by_rows.finish(), expected)
                        << "n=" << n << " pool=" << distinct << " draws=" << draws
                        << " bins=" << bins.k;
                    // Handing over the run starts must not alter the result, even for runs in
                    // which no row was drawn.
                    SortedBoundaryBuilder by_runs(draws, bins);
                    by_runs.add_counted(keys.data(), order.data(), n, counts.data(),
                                        std::span<const std::uint32_t>(runs));
                    EXPECT_EQ(by_runs.finish(), expected)
                        << "runs: n=" << n << " pool=" << distinct << " draws=" << draws
                        << " bins=" << bins.k;
                }
            }
        }
    }
}

TEST(SortedBoundaries, HandsOverEdgeCases) {
    // Signed zeros are two values, NaNs sort at the ends.
    const std::vector<double> values = {0.0, -0.0, NAN_NEG, NAN_POS, -INF, 0.0, 5.0};
    for (BinsSetting bins : settings()) {
        EXPECT_EQ(rank_bin_boundaries_sorted(keys_of(values), bins),
                  rank_bin_boundaries(values, bins));
    }
    // Fewer values than promised is a broken invariant.
    SortedBoundaryBuilder short_builder(3, BinsSetting::automatic());
    // One key added twice makes two of the three promised values, so finish() has one missing.
    short_builder.add(total_order_key(1.0), 2);
    EXPECT_THROW(short_builder.finish(), Panic);
}

TEST(SortedKeys, EqualToComparisonSort) {
    SeededStream stream = seeded_stream(21);
    for (std::size_t n : {100, 2047, 2048, 5000, 200000}) {
        for (int shape = 0; shape < 5; ++shape) {
            std::vector<double> values(n);
            for (double& v : values) {
                // The top 53 bits divided by 2^53: u lies in [0, 1) and is exact in a double.
                const double u = static_cast<double>(stream.next_u64() >> 11) / 9007199254740992.0;
                switch (shape) {
                    case 0: v = u * 4.0 - 2.0; break;                        // one sign flip
                    // u also picks the exponent, from -1000 to 999: u = 0.5 gives 0.5 * 2^0, u =
                    // 0.75 gives 0.75 * 2^500.
                    case 1: v = std::ldexp(u, static_cast<int>(u * 2000) - 1000); break;
                    case 2: v = std::floor(u * 6.0); break;                  // few values
                    case 3: v = 7.25; break;                                 // constant
                    // A new seed for each value: seven of the nine pool entries are the fixed
                    // ones, the other two change with the seed.
                    default: v = random_values(1, 9, stream.next_u64())[0];  // specials
                }
            }
            std::vector<std::uint64_t> expected;
            for (double v : values) expected.push_back(total_order_key(v));
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(sorted_keys(values), expected) << "n=" << n << " shape=" << shape;
        }
    }
}

TEST(SortKeysWithRows, SortsKeysAndCarriesRows) {
    SeededStream stream = seeded_stream(9);
    // One scratch serves every size and spread, so what an earlier sort left in it must not show
    // in a later one.
    KeyRowScratch scratch;
    for (std::size_t n : {0, 1, 2, 31, 32, 33, 500, 5000}) {
        for (std::uint64_t spread : {std::uint64_t{3}, std::uint64_t{1} << 20, ~std::uint64_t{0}}) {
            std::vector<std::uint64_t> keys(n);
            std::vector<std::uint32_t> rows(n);
            for (std::size_t i = 0; i < n; ++i) {
                // A spread of 3 gives just the keys 0, 2^40 and 2^41, hence many ties; 2^20 varies
                // bits 40 to 59; the full spread uses all 64 bits.
                keys[i] = spread == ~std::uint64_t{0} ? stream.next_u64()
                                                      : draw_index_wide(stream, spread) << 40;
                rows[i] = static_cast<std::uint32_t>(i);
            }
            const std::vector<std::uint64_t> original = keys;
            sort_keys_with_rows(keys, rows, scratch);
            EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << n;
            std::vector<std::uint32_t> seen(n, 0);
            for (std::size_t i = 0; i < n; ++i) {
                ASSERT_LT(rows[i], n);
                EXPECT_EQ(original[rows[i]], keys[i]);
                ++seen[rows[i]];
            }
            // Every row must turn up exactly once. The key check alone would miss a row carried
            // twice in place of another with an equal key.
            EXPECT_EQ(std::count(seen.begin(), seen.end(), 1u), static_cast<std::ptrdiff_t>(n));
        }
    }
}

}  // namespace
}  // namespace wendlemoor
