/*
 * Checks the binning code that selects ranks and counts distinct values against plain references
 * that sort the whole column. Stress columns are generated from a fixed seed, turned into unsigned
 * integer keys and sorted; expected distinct keys, order statistics, bins and bin boundaries are
 * then derived from the sorted keys and must match exactly. Ordering works on keys rather than
 * doubles so that NaN and the two signed zeros have a definite place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/order_statistics.hpp"
#include "data/table.hpp"
#include "support/rng.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {
namespace {

const double INF = std::numeric_limits<double>::infinity();
const double NAN_POS = std::numeric_limits<double>::quiet_NaN();

// Columns that stress the selection: sizes on both sides of its small-input cut-over, heavy
// ties, a dominant value, signed zeros and NaNs, sorted and reversed input, few distinct values
// just below and above the distinct-count cap.
struct Column {
    std::string name;
    std::vector<double> values;
};

std::vector<Column> stress_columns() {
    std::vector<Column> out;
    SeededStream stream = seeded_stream(7);
    auto uniform = [&] { return static_cast<double>(draw_index(stream, 1u << 30)) / (1u << 30); };
    for (std::size_t n : {1u, 2u, 3u, 255u, 256u, 257u, 5000u, 32767u, 32768u, 100003u, 300000u}) {
        const std::string at = " n=" + std::to_string(n);
        std::vector<double> v(n);
        for (auto& x : v) x = uniform() - 0.5;
        out.push_back({"uniform" + at, v});
        std::sort(v.begin(), v.end());
        out.push_back({"sorted" + at, v});
        std::reverse(v.begin(), v.end());
        out.push_back({"reversed" + at, v});
        for (auto& x : v) x = std::round(uniform() * 300.0) / 4.0 - 20.0;  // ~300 values, ties
        out.push_back({"ties" + at, v});
        for (auto& x : v) {
            const std::uint64_t pick = draw_index(stream, 100);
            // Out of 100 picks, 90 give 3.0, one each gives -0.0, 0.0, NaN and -INF, and the
            // remaining six a fresh uniform value.
            x = pick < 90 ? 3.0 : pick == 90 ? -0.0 : pick == 91 ? 0.0 : pick == 92 ? NAN_POS
                : pick == 93 ? -INF : uniform();
        }
        out.push_back({"dominant" + at, v});
        for (std::size_t distinct : {127u, 128u, 129u}) {
            for (std::size_t i = 0; i < n; ++i) {
                v[i] = static_cast<double>(draw_index(stream, distinct)) * 0.5;
            }
            out.push_back({"distinct " + std::to_string(distinct) + at, v});
        }
        std::fill(v.begin(), v.end(), 1.25);
        out.push_back({"constant" + at, v});
    }
    return out;
}

std::vector<std::uint64_t> sorted_keys_of(const std::vector<double>& values) {
    std::vector<std::uint64_t> keys;
    for (double v : values) keys.push_back(total_order_key(v));
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(DistinctKeys, CountsUpToTheCap) {
    for (const auto& c : stress_columns()) {
        const std::vector<std::uint64_t> sorted = sorted_keys_of(c.values);
        std::vector<std::uint64_t> keys, counts;
        for (std::size_t i = 0; i < sorted.size(); ++i) {
            if (i == 0 || sorted[i] != sorted[i - 1]) {
                keys.push_back(sorted[i]);
                counts.push_back(0);
            }
            ++counts.back();
        }
        const DistinctKeys found = distinct_keys_up_to(c.values, 127);
        ASSERT_EQ(found.complete, keys.size() <= 127) << c.name;
        if (found.complete) {
            EXPECT_EQ(found.keys, keys) << c.name;
            EXPECT_EQ(found.counts, counts) << c.name;
        }
    }
}

TEST(KeysAtPositions, EqualSortingEverything) {
    for (const auto& c : stress_columns()) {
        const std::vector<std::uint64_t> sorted = sorted_keys_of(c.values);
        const std::size_t n = sorted.size();
        // The positions auto binning asks for, plus the ends and a run of neighbours.
        std::vector<std::uint64_t> positions;
        // The one-based rank ceil(j * n / 128), less one for a zero-based position. With n = 5000
        // and j = 1 that is 5127 / 128 = 40, so position 39. As n is at least 1 the rank is too,
        // and the subtraction cannot wrap.
        for (std::uint64_t j = 1; j < 128; ++j) positions.push_back((j * n + 127) / 128 - 1);
        positions.push_back(0);
        positions.push_back(n - 1);
        for (std::uint64_t p = n / 3; p < std::min<std::uint64_t>(n, n / 3 + 20); ++p) positions.push_back(p);
        std::sort(positions.begin(), positions.end());
        std::vector<std::uint64_t> expected;
        for (std::uint64_t p : positions) expected.push_back(sorted[p]);
        EXPECT_EQ(keys_at_positions(c.values, positions), expected) << c.name;
    }
}

// Auto binning as it was computed by sorting every key: the reference for the selection.
struct SortedAutoThresholds {
    std::uint64_t b = 1;
    std::vector<std::uint64_t> thresholds;

    explicit SortedAutoThresholds(const std::vector<double>& values) {
        std::vector<std::uint64_t> sorted = sorted_keys_of(values);
        const std::uint64_t n = sorted.size();
        std::uint64_t k = n == 0 ? 0 : 1;
        for (std::size_t i = 1; i < sorted.size() && k < MAX_BINS; ++i) k += sorted[i] != sorted[i - 1];
        // Allows at most one bin for every two rows, but at least one: three distinct values in
        // three rows give d = 1 and a single bin.
        std::uint64_t d = std::min<std::uint64_t>({k, std::max<std::uint64_t>(n / 2, 1), MAX_BINS});
        // bin() halves its step down to 1, which covers the thresholds exactly when b is a power
        // of two.
        b = d < 2 ? 1 : std::bit_floor(d);
        thresholds.assign(b, ~std::uint64_t{0});
        for (std::uint64_t j = 1; j < b; ++j) {
            // Threshold j is the key at one-based rank ceil(j * n / b); for n = 10, b = 4, j = 1
            // it is 13 / 4 = 3, hence sorted[2]. The 128-bit product cannot overflow.
            auto t = static_cast<std::uint64_t>((static_cast<unsigned __int128>(j) * n + b - 1) / b);
            thresholds[j - 1] = sorted[t - 1];
        }
    }
    std::uint16_t bin(std::uint64_t key) const {
        std::uint64_t index = 0;
        // Binary search for the number of thresholds below the key. The strict comparison puts a
        // key equal to a threshold in the lower bin: with thresholds 10, 20, 30 and key 20, step 2
        // tests 20 and stays at 0, then step 1 tests 10 and moves to 1. The last of the b
        // thresholds is never read.
        for (std::uint64_t step = b / 2; step >= 1; step /= 2) {
            index += (thresholds[index + step - 1] < key) ? step : 0;
        }
        return static_cast<std::uint16_t>(index);
    }
};

TEST(AutoBins, SelectionEqualsFullSort) {
    for (const auto& c : stress_columns()) {
        const SortedAutoThresholds reference(c.values);
        std::vector<std::uint16_t> expected;
        std::vector<NumericBinBoundary> boundaries;
        for (double v : c.values) expected.push_back(reference.bin(total_order_key(v)));
        // Boundaries: the largest value of each occupied bin.
        std::vector<std::uint64_t> sorted = sorted_keys_of(c.values);
        for (std::uint64_t key : sorted) {
            const std::uint16_t bin = reference.bin(key);
            // Turns a key back into its double: a set top bit means the sign bit was clear, so it
            // is removed; otherwise all bits are inverted. So -0.0 has the key just below that of
            // 0.0.
            const double value = std::bit_cast<double>(
                (key & 0x8000000000000000ULL) ? (key & 0x7FFFFFFFFFFFFFFFULL) : ~key);
            // Keys arrive in ascending order, so the keys of one bin are adjacent and the last one
            // leaves the largest value in upper_bound. Bins left empty by equal thresholds get no
            // entry.
            if (!boundaries.empty() && boundaries.back().bin == bin) {
                boundaries.back().upper_bound = value;
            } else {
                boundaries.push_back({bin, value});
            }
        }
        EXPECT_EQ(rank_bins(c.values, BinsSetting::automatic()), expected) << c.name;
        EXPECT_EQ(rank_bin_boundaries(c.values, BinsSetting::automatic()), boundaries) << c.name;
    }
}

TEST(FixedBins, EqualTheDirectRuleOnStressColumns) {
    for (const auto& c : stress_columns()) {
        if (c.values.size() > 40000) continue;  // keeps the binary-search reference quick
        std::vector<std::uint64_t> sorted = sorted_keys_of(c.values);
        std::vector<std::uint64_t> distinct = sorted;
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        const std::uint64_t k = distinct.size();
        for (std::size_t m : {1u, 5u, 128u, 300u}) {
            const std::uint64_t b = std::max<std::uint64_t>(std::min<std::uint64_t>(k, m), 1);
            std::vector<std::uint16_t> expected;
            for (double v : c.values) {
                const std::uint64_t g =
                    std::lower_bound(distinct.begin(), distinct.end(), total_order_key(v)) - distinct.begin();
                // Spreads distinct ranks evenly, smallest to bin 0 and largest to b - 1. With k =
                // 9 and b = 5, rank 3 gives 12 / 8 = 1 and rank 4 gives 16 / 8 = 2. A single
                // distinct value is split off because k - 1 would be a zero divisor.
                expected.push_back(k == 1 ? 0 : static_cast<std::uint16_t>(g * (b - 1) / (k - 1)));
            }
            EXPECT_EQ(rank_bins(c.values, BinsSetting::fixed(m)), expected) << c.name << " m=" << m;
        }
    }
}

}  // namespace
}  // namespace wendlemoor
