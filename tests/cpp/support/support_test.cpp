/*
 * Holds the support helpers to fixed vectors, hand-written reference loops and faked inputs. The
 * random tests build on one another: the block function must match known vectors, the seeded
 * stream pinned words, and the batched stream both of these. Draws and shuffles are checked with
 * twin streams of one seed, where one runs the helper and the other replays its rule by hand.
 * Twins must consume the same number of words, because one extra draw on either side shifts all
 * that follows. The remaining tests cover float texts, panic messages, total ordering and the core
 * count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "support/cpu_cores.hpp"
#include "support/float_text.hpp"
#include "support/panic.hpp"
#include "support/rng.hpp"
#include "support/total_order.hpp"

using namespace wendlemoor;

// Input words are four constants, eight key words, the counter and three nonce words, each read
// little-endian: key bytes 00 01 02 03 become 0x03020100, and nonce bytes 00 00 00 09 become
// 0x09000000.
TEST(ChaCha, Rfc8439BlockVectorWithTwentyRounds) {
    // Key 00..1f, block counter 1, nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
    std::array<std::uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                                           0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                           0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                           0x00000001, 0x09000000, 0x4a000000, 0x00000000};
    std::array<std::uint32_t, 16> expected = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                              0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                              0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                              0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
    std::array<std::uint32_t, 16> output{};
    SeededStream::chacha_block(input, 20, output);
    EXPECT_EQ(output, expected);
}

TEST(ChaCha, TwelveRoundZeroKeyVector) {
    // Published ChaCha12 keystream for an all-zero key and IV: 9b f4 9a 6a 07 55 f9 53 ...
    std::array<std::uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
    std::array<std::uint32_t, 16> output{};
    SeededStream::chacha_block(input, 12, output);
    // The keystream bytes are compared as little-endian words, so 9b f4 9a 6a reads as 0x6a9af49b.
    EXPECT_EQ(output[0], 0x6a9af49bu);
    EXPECT_EQ(output[1], 0x53f95507u);
}

TEST(SeededStream, KeyFromPcg32AndPinnedTwelveRoundWords) {
    SeededStream stream(0);
    // PCG32 words from state 0: the first step gives state = increment.
    std::uint64_t state = 0xA17654E46FBE17F3ULL;
    // PCG32 computes ((state >> 18) ^ state) >> 27; the 45 is those two shifts joined, and the
    // cast keeps the low 32 bits. The rotation is the state's top five bits: 0xA1 begins with
    // 10100, so it is 20 here.
    auto xorshifted = static_cast<std::uint32_t>((state >> 45) ^ (state >> 27));
    EXPECT_EQ(stream.key()[0], std::rotr(xorshifted, static_cast<int>(state >> 59)));

    // Pinned: the first words of the ChaCha12 stream for seeds 0 and 42.
    std::vector<std::uint32_t> words0, words42;
    SeededStream s42(42);
    for (int i = 0; i < 4; ++i) {
        words0.push_back(stream.next_u32());
        words42.push_back(s42.next_u32());
    }
    EXPECT_EQ(words0, (std::vector<std::uint32_t>{3442241407u, 3140108210u, 2384947579u, 3321986196u}));
    EXPECT_EQ(words42, (std::vector<std::uint32_t>{572990626u, 2261546851u, 1068323197u, 2330987027u}));
}

TEST(SeededStream, WordsAcrossBlocksAndU64Halves) {
    SeededStream a(7), b(7);
    std::vector<std::uint32_t> words;
    for (int i = 0; i < 200; ++i) words.push_back(a.next_u32());  // crosses several refills
    for (int i = 0; i < 100; ++i) {
        std::uint64_t w = b.next_u64();
        // A 64-bit output is two consecutive words with the earlier one in the low half, so i = 3
        // pairs words 6 and 7.
        EXPECT_EQ(static_cast<std::uint32_t>(w), words[2 * i]);
        EXPECT_EQ(static_cast<std::uint32_t>(w >> 32), words[2 * i + 1]);
    }
}

TEST(SeededStream, DrawIndexRulesAndRejection) {
    // draw_index(1) is always 0 but still consumes words: one, or more when the zone
    // (2^31 - 1 for n = 1) rejects them.
    SeededStream a(3), b(3);
    EXPECT_EQ(draw_index(a, 1), 0u);
    // For n = 1 the low half of x * n is x itself, so this discards b's rejected words and the
    // first accepted one. Both streams then stand at the same word.
    while (b.next_u32() > 0x7FFFFFFFu) {}
    EXPECT_EQ(a.next_u32(), b.next_u32());

    // The 32-bit draw is the high half of x * n, accepted when the low half is within the zone.
    SeededStream c(11), d(11);
    const std::uint32_t n = 3;
    // For n = 3 there are 30 leading zeros, so the zone is (3 << 30) - 1 = 0xBFFFFFFF, which
    // leaves exactly 2^30 accepted words for each of the three results. The word 0x80000000 gives
    // m = 0x180000000: its low half 0x80000000 is accepted and the result is 1.
    const std::uint32_t zone = (n << std::countl_zero(n)) - 1;
    for (int i = 0; i < 50; ++i) {
        std::uint64_t expected;
        for (;;) {
            std::uint64_t m = static_cast<std::uint64_t>(d.next_u32()) * n;
            if (static_cast<std::uint32_t>(m) <= zone) {
                expected = m >> 32;
                break;
            }
        }
        EXPECT_EQ(draw_index(c, n), expected);
    }

    // The wide draw takes 64-bit outputs even for small n.
    SeededStream e(5), f(5);
    std::uint64_t x = f.next_u64();
    unsigned __int128 m = static_cast<unsigned __int128>(x) * 10u;
    std::uint64_t zone64 = (10ULL << std::countl_zero(10ULL)) - 1;
    // One output x predicts the draw only if it is accepted; after a rejection the draw goes on to
    // an output that x does not stand for.
    if (static_cast<std::uint64_t>(m) <= zone64) {
        EXPECT_EQ(draw_index_wide(e, 10), static_cast<std::uint64_t>(m >> 64));
    }
    // n above 2^32 - 1 switches draw_index to 64-bit outputs.
    SeededStream g(9), h(9);
    const std::uint64_t big = 1ULL << 40;
    EXPECT_EQ(draw_index(g, big), draw_index_wide(h, big));
    for (int i = 0; i < 1000; ++i) EXPECT_LT(draw_index(g, 7), 7u);
}

TEST(SeededStream, ShuffleDrawsFromTheEnd) {
    SeededStream a(1), b(1);
    std::vector<int> one = {5};
    shuffle(a, std::span<int>(one));
    EXPECT_EQ(a.next_u32(), b.next_u32());  // no output taken for one element

    SeededStream c(2), d(2);
    std::vector<int> list(10);
    std::iota(list.begin(), list.end(), 0);
    std::vector<int> manual = list;
    shuffle(c, std::span<int>(list));
    // Each step fixes the last open place, so the bounds run 10, 9, ... 2. The loop stops at 2
    // because a draw with bound 1 would still consume words, while shuffle takes none for a single
    // element.
    for (std::size_t i = manual.size(); i >= 2; --i) std::swap(manual[i - 1], manual[draw_index(d, i)]);
    EXPECT_EQ(list, manual);
    std::vector<int> sorted = list;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(SeededStream, BatchedStreamGivesTheSameWords) {
    // Blocks side by side must each equal the one-block function, including where the
    // counter's low word wraps into the high word.
    const std::array<std::uint32_t, 8> key = SeededStream(99).key();
    // Starting at 0xFFFFFFFD, b = 2 has a low word of all ones, and b = 3 must carry to low word 0
    // and high word 1.
    for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{0xFFFFFFFDull}}) {
        std::array<std::uint32_t, BatchedSeededStream::WORDS> batch{};
        BatchedSeededStream::chacha12_blocks(key, first, batch);
        for (std::size_t b = 0; b < BatchedSeededStream::BLOCKS; ++b) {
            std::array<std::uint32_t, 16> input = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
            for (int i = 0; i < 8; ++i) input[4 + i] = key[i];
            // The block counter is 64 bits wide here, split over words 12 and 13, unlike the
            // vector test above, where word 13 belongs to the nonce. Words 14 and 15 stay zero.
            input[12] = static_cast<std::uint32_t>(first + b);
            input[13] = static_cast<std::uint32_t>((first + b) >> 32);
            std::array<std::uint32_t, 16> one{};
            SeededStream::chacha_block(input, 12, one);
            // The batch holds whole blocks end to end, 16 words each: word 5 of block 2 is
            // batch[37].
            for (int w = 0; w < 16; ++w) ASSERT_EQ(batch[16 * b + w], one[w]) << first << " " << b << " " << w;
        }
    }
    // Word for word over many refills, with 64-bit outputs straddling block and batch ends.
    for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}, ~std::uint64_t{0}}) {
        SeededStream one(seed);
        BatchedSeededStream batched(seed);
        for (int i = 0; i < 5000; ++i) ASSERT_EQ(batched.next_u32(), one.next_u32()) << seed << " " << i;
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(batched.next_u64(), one.next_u64()) << seed << " " << i;
        // This single word moves both streams from position 7000 to 7001. The 64-bit outputs after
        // it start at odd positions, so some take their halves from two different blocks.
        ASSERT_EQ(batched.next_u32(), one.next_u32());
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(batched.next_u64(), one.next_u64()) << seed << " " << i;
    }
    // Long shuffles (which draw ahead) through either stream equal the plain swap loop, and
    // leave the streams at the same word; lengths around the draw-ahead window.
    for (std::size_t n : {31, 32, 33, 48, 3001}) {
        SeededStream a(17 + n), manual_stream(17 + n);
        BatchedSeededStream b(17 + n);
        std::vector<std::uint32_t> x(n), y, manual;
        std::iota(x.begin(), x.end(), 0u);
        y = manual = x;
        shuffle(a, std::span<std::uint32_t>(x));
        shuffle(b, std::span<std::uint32_t>(y));
        for (std::size_t i = n; i >= 2; --i) std::swap(manual[i - 1], manual[draw_index(manual_stream, i)]);
        EXPECT_EQ(x, manual) << n;
        EXPECT_EQ(y, manual) << n;
        // Equal lists alone would not reveal words drawn ahead and then lost; the next draw from
        // each stream does.
        const std::uint64_t next = draw_index_wide(manual_stream, 1000003);
        EXPECT_EQ(draw_index_wide(a, 1000003), next);
        EXPECT_EQ(draw_index_wide(b, 1000003), next);
    }
}

TEST(FloatText, MessageForms) {
    // A null text marks a value that the loop skips; such values are checked below by a built
    // string or by reading the text back.
    struct Case { double value; const char* text; };
    const Case cases[] = {
        {1.0, "1"}, {-0.0, "-0"}, {0.0, "0"}, {0.1, "0.1"}, {2.5, "2.5"}, {-3.25, "-3.25"},
        {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {123456.789, "123456.789"},
        {1e300, nullptr}, {1.5e-310, nullptr},
        {123.0, "123"}, {-1e23, "-100000000000000000000000"}, {5e-324, nullptr},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        if (c.text) {
            EXPECT_EQ(float_text(c.value), c.text) << c.text;
        }
    }
    // The text carries the shortest digits that identify the double, padded with zeros, not the
    // exact binary value's own digits. For 1.5e-310 that means 309 zeros after the point, then 15.
    EXPECT_EQ(float_text(1e300), "1" + std::string(300, '0'));
    EXPECT_EQ(float_text(1.5e-310), "0." + std::string(309, '0') + "15");
    // Every text reads back to the same value.
    for (double v : {1e300, 5e-324, 1.7976931348623157e308, 2.2250738585072014e-308, 0.1 + 0.2, -7e22})
        EXPECT_EQ(std::strtod(float_text(v).c_str(), nullptr), v) << v;
    EXPECT_EQ(std::stod(float_text(0.30000000000000004)), 0.30000000000000004);
}

TEST(Panic, SaysWhichPositionLayBeyondWhichList) {
    try {
        panic_beyond({"node", "nodes of the tree"}, 12, 9);
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "node 12 lies beyond the 9 nodes of the tree");
    }
    try {
        // Without names the message falls back to "position" and "a list"; the position still
        // comes first and the length second.
        panic_beyond(12, 9);
    } catch (const Panic& p) {
        EXPECT_STREQ(p.what(), "position 12 lies beyond a list of 9");
    }
}

TEST(TotalOrder, OrdersSignedZerosAndNaNs) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Plain < is false for -0.0 against 0.0 and for any pair with a NaN, so those neighbours
    // depend on the total order. It puts a NaN with the sign bit set below -inf and one without it
    // above inf.
    std::vector<double> ascending = {-nan, -inf, -1.0, -0.0, 0.0, 1e-300, 1.0, inf, nan};
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i)
        EXPECT_TRUE(total_less(ascending[i], ascending[i + 1])) << i;
    EXPECT_EQ(total_compare(0.0, 0.0), std::strong_ordering::equal);
    EXPECT_FALSE(total_less(nan, nan));
}

TEST(PhysicalCores, CountsDistinctPackageCorePairs) {
    // The readers are replaced one at a time, so each case keeps whatever the earlier ones set for
    // the others.
    CpuTopologySource source;
    source.online_cpus = [] {
        std::vector<unsigned> cpus(16);
        std::iota(cpus.begin(), cpus.end(), 0u);
        return std::optional(cpus);
    };
    // CPUs 0 and 8 both report package 0, core 0, as two threads of one core would, so 16 CPUs
    // give 8 distinct pairs.
    source.package_and_core = [](unsigned cpu) { return std::optional(std::make_pair(0L, long(cpu % 8))); };
    source.logical_count = [] { return std::size_t(16); };
    EXPECT_EQ(physical_core_count(source), 8u);

    // Two packages with the same core ids are different cores.
    source.package_and_core = [](unsigned cpu) { return std::optional(std::make_pair(long(cpu / 8), long(cpu % 4))); };
    // CPU 0 reports (0, 0) and CPU 8 reports (1, 0): two packages of four core ids make 8, where
    // counting core ids alone would give 4.
    EXPECT_EQ(physical_core_count(source), 8u);

    // Unreadable topology falls back to the logical count.
    source.package_and_core = [](unsigned) { return std::optional<std::pair<long, long>>(); };
    EXPECT_EQ(physical_core_count(source), 16u);
    source.online_cpus = [] { return std::optional<std::vector<unsigned>>(); };
    EXPECT_EQ(physical_core_count(source), 16u);

    // With no source passed in, the result depends on the machine, so only a floor of one can be
    // asserted.
    EXPECT_GE(physical_core_count(), 1u);
}
