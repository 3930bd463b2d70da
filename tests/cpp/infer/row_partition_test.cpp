// The walk's stable partition against std::stable_partition, for ranges at the start of the row
// lists and inside them, whose neighbours must stay as they are.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "model/row_partition.hpp"

namespace wendlemoor {
namespace {

TEST(RowPartition, MatchesAStablePartition) {
    struct Pattern {
        const char* name;
        bool (*front)(std::uint32_t row, std::mt19937& rng);
    };
    const Pattern patterns[] = {
        {"all front", [](std::uint32_t, std::mt19937&) { return true; }},
        {"none front", [](std::uint32_t, std::mt19937&) { return false; }},
        {"every other", [](std::uint32_t r, std::mt19937&) { return r % 2 == 0; }},
        {"a quarter", [](std::uint32_t r, std::mt19937&) { return r % 4 == 1; }},
        {"random", [](std::uint32_t, std::mt19937& rng) { return rng() % 2 == 0; }},
    };
    const std::size_t lens[] = {0, 1, 2, 7, 64, 65, 1000, 4096};
    for (const Pattern& pattern : patterns) {
        for (const std::size_t len : lens) {
            // A range at the start of the lists and one inside them, with rows around it that
            // must stay where they are.
            for (const std::size_t lo : {std::size_t{0}, std::size_t{37}}) {
                SCOPED_TRACE(testing::Message() << pattern.name << ", " << len << " rows from " << lo);
                const std::size_t total = lo + len + 11;
                std::mt19937 rng(static_cast<unsigned>(len * 131 + lo));
                std::vector<std::uint32_t> perm(total);
                std::iota(perm.begin(), perm.end(), 0u);
                std::shuffle(perm.begin(), perm.end(), rng);
                std::vector<char> front(total);
                for (std::size_t r = 0; r < total; ++r) front[r] = pattern.front(static_cast<std::uint32_t>(r), rng);

                std::vector<std::uint32_t> expected = perm;
                const auto middle = std::stable_partition(expected.begin() + static_cast<std::ptrdiff_t>(lo),
                                                          expected.begin() + static_cast<std::ptrdiff_t>(lo + len),
                                                          [&](std::uint32_t r) { return front[r] != 0; });
                std::vector<std::uint32_t> spill(len + 1);
                const std::size_t h = stable_partition_rows(perm.data(), spill.data(), lo, lo + len, [&](std::uint32_t r) {
                    return static_cast<std::size_t>(front[r]);
                });
                EXPECT_EQ(h, static_cast<std::size_t>(middle - expected.begin()));
                EXPECT_EQ(perm, expected);
            }
        }
    }
}

}  // namespace
}  // namespace wendlemoor
