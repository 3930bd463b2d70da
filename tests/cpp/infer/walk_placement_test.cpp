// Where the tree walk's buffers lie within a page is chosen, not left to the allocator: the bin
// columns of a prepared input start 64 to 1,024 bytes into a page, columns allocated in turn at
// different places, and the walk's row lists half a page in, for any input size and whether a
// column is new or a kept spare (support/page_aligned.hpp says why).
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "infer/inputs.hpp"
#include "model/row_partition.hpp"
#include "support/page_aligned.hpp"
#include "support/spare_buffers.hpp"

namespace wendlemoor {
namespace {

std::uintptr_t in_page(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % PAGE_BYTES; }

// Where a bin column starts: a whole number of cache lines, a quarter page at most, past a page.
void expect_column_lead(const void* p) {
    const std::uintptr_t lead = in_page(p);
    EXPECT_EQ(lead % LEAD_STEP_BYTES, 0u) << lead;
    EXPECT_GE(lead, LEAD_STEP_BYTES);
    EXPECT_LE(lead, PAGE_BYTES / 4);
}

TEST(WalkPlacement, BinColumnsStartAtStaggeredLeadsIntoAPage) {
    // Three bounds (one-byte bins), 300 bounds (two-byte bins), and a binary feature.
    std::vector<NumericBinBoundary> narrow{{0, -1.0}, {1, 0.0}, {2, 1.0}};
    std::vector<NumericBinBoundary> wide;
    for (int i = 0; i < 300; ++i) wide.push_back({static_cast<std::uint16_t>(i), -3.0 + 0.02 * i});
    const BinBoundaries boundaries{narrow, wide, std::nullopt};
    // 256 rows: the smallest chunked walk; 5,000: several chunks; 300,000: large enough for the
    // spare buffers, asked twice so that the second input is binned into kept buffers.
    for (const std::size_t n : {std::size_t{256}, std::size_t{5000}, std::size_t{300000}, std::size_t{300000}}) {
        SCOPED_TRACE(n);
        std::vector<std::vector<double>> columns(3, std::vector<double>(n));
        for (std::size_t r = 0; r < n; ++r) {
            columns[0][r] = static_cast<double>(r % 5) - 2.0;
            columns[1][r] = static_cast<double>(r % 7) - 3.0;
            columns[2][r] = static_cast<double>(r % 2);
        }
        auto table = prepare_source_input(ColumnSources::of(columns, n), boundaries, PreparePlan{});
        ASSERT_TRUE(table.has_value());
        const auto& c = table->columns();
        ASSERT_TRUE(c[0].narrow && !c[1].narrow && c[2].binary);
        expect_column_lead(c[0].bytes.data());
        expect_column_lead(c[1].bins.data());
        expect_column_lead(c[2].bytes.data());
        // Columns binned block by block side by side must not all start at one place.
        EXPECT_FALSE(in_page(c[0].bytes.data()) == in_page(c[1].bins.data()) &&
                     in_page(c[1].bins.data()) == in_page(c[2].bytes.data()));
    }
    // New spare buffers as well (element types of their own: no other test's buffers), each
    // allocated right after the other.
    const auto first = SpareBuffers<std::uint32_t>::take(SPARE_BUFFER_MIN_BYTES);
    const auto second = SpareBuffers<std::uint32_t>::take(SPARE_BUFFER_MIN_BYTES);
    expect_column_lead(first.data());
    expect_column_lead(second.data());
    EXPECT_NE(in_page(first.data()), in_page(second.data()));
}

TEST(WalkPlacement, RowListsStartHalfAPageIn) {
    RowPartitionScratch scratch;
    // Growing, then smaller again (the block is kept): perm holds 0 .. len - 1, and neither list
    // reaches into the other.
    for (const std::size_t len : {std::size_t{1}, std::size_t{2048}, std::size_t{4096}, std::size_t{300}}) {
        SCOPED_TRACE(len);
        scratch.reset(len);
        std::vector<std::uint32_t> expected(len);
        std::iota(expected.begin(), expected.end(), 0u);
        EXPECT_EQ(std::vector<std::uint32_t>(scratch.perm(), scratch.perm() + len), expected);
        EXPECT_EQ(in_page(scratch.perm()), PAGE_BYTES / 2);
        EXPECT_EQ(in_page(scratch.spill()), PAGE_BYTES / 2);
        EXPECT_GE(scratch.spill(), scratch.perm() + len);
        // The spill list has room for len rows.
        for (std::size_t k = 0; k < len; ++k) scratch.spill()[k] = 7;
        EXPECT_EQ(std::vector<std::uint32_t>(scratch.perm(), scratch.perm() + len), expected);
    }
}

}  // namespace
}  // namespace wendlemoor
