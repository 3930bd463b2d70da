// Boundaries sorted on a pool against the calling thread, and views whose bins are copied
// into their own row order against row-mapped ones.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "data/table.hpp"
#include "forest_tables.hpp"
#include "support/panic.hpp"
#include "support/thread_pool.hpp"
#include "train/bootstrap.hpp"
#include "train/tree/utils.hpp"
#include "train/views.hpp"

namespace wendlemoor {
namespace {

using ensemble_testing::Lcg;

// Columns: continuous, few values, signed zeros with NaN, binary (0/1), constant.
Table mixed_table(std::size_t n_rows, BinsSetting bins, std::size_t canaries) {
    // The generator starts from the same constant at each call and draws row by row, so two tables
    // of equal n_rows hold the same values and differ only in bins and canaries.
    Lcg lcg(11);
    std::vector<std::vector<double>> rows(n_rows, std::vector<double>(5));
    std::vector<double> y(n_rows);
    const double specials[] = {-0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), -1.5};
    for (std::size_t r = 0; r < n_rows; ++r) {
        rows[r][0] = lcg.next() * 100.0 - 50.0;
        rows[r][1] = std::floor(lcg.next() * 6.0);
        // The draw is scaled by 4 and truncated to an index from 0 to 3, which needs next() to
        // stay below 1. A draw of 0.6 gives 2.4, so index 2, the NaN.
        rows[r][2] = specials[static_cast<std::size_t>(lcg.next() * 4.0)];
        rows[r][3] = lcg.next() < 0.4 ? 1.0 : 0.0;
        rows[r][4] = 2.5;
        y[r] = static_cast<double>(r % 3);
    }
    auto table = build_table(std::move(rows), std::move(y), canaries, bins);
    EXPECT_TRUE(table.has_value());
    return *table;
}

// The result computed without a pool is the reference. The same call made from inside a
// four-thread pool must give exactly equal boundaries, first for a whole table and then for a
// bootstrap view of it.
TEST(NumericBinBoundaries, SameOnAPoolAsOnTheCallingThread) {
    auto pool = ThreadPool::create(4);
    ASSERT_TRUE(pool.has_value());
    for (BinsSetting bins : {BinsSetting::automatic(), BinsSetting::fixed(1000)}) {
        const Table table = mixed_table(3000, bins, 1);
        const BinBoundaries one = numeric_bin_boundaries(table);
        // There is one entry per feature, so an index is a feature number. A feature without
        // numeric boundaries keeps its place as an empty optional.
        ASSERT_EQ(one.size(), table.n_features());
        EXPECT_FALSE(one[3].has_value());  // the binary column
        BinBoundaries pooled;
        (*pool)->run([&] { pooled = numeric_bin_boundaries(table, pool->get()); });
        EXPECT_EQ(pooled, one);
        // The in-bag list is drawn with replacement, so this view repeats some rows and lacks
        // others.
        const RowSubsetView view(bootstrap_sample(3000, 4).in_bag, table);
        BinBoundaries pooled_view;
        (*pool)->run([&] { pooled_view = numeric_bin_boundaries(view, pool->get()); });
        EXPECT_EQ(pooled_view, numeric_bin_boundaries(view));
    }
}

// A mapped view is the reference for a copied one over the same drawn rows. Both bin widths are
// covered, each through the full table and through its canary-free view.
TEST(RowSubsetView, CopiedBinsReadLikeMappedBins) {
    const Table table = mixed_table(300, BinsSetting::fixed(1000), 1);  // 16-bit bins
    const Table narrow = mixed_table(300, BinsSetting::automatic(), 1);
    for (const Table* t : {&table, &narrow}) {
        const NoCanaryView visible(*t);
        const std::vector<std::size_t> rows = bootstrap_sample(300, 5).in_bag;
        for (const TableAccess* inner : {static_cast<const TableAccess*>(t),
                                         static_cast<const TableAccess*>(&visible)}) {
            const RowSubsetView mapped(rows, *inner);
            // Declared before the views that borrow from it, so it is destroyed after them and
            // their blocks still have a pool to go back to.
            BufferPool buffers;
            // A block left in the pool by an earlier view is reused.
            { const RowSubsetView earlier(rows, *inner, true, &buffers); }
            const RowSubsetView copied(rows, *inner, true, &buffers);
            // A view of a view, copying through the composed row map.
            const RowSubsetView nested(std::vector<std::size_t>{5, 5, 0, 299}, copied, true);
            // Positions within the view, not table rows: first, last, a repeat and a step
            // backwards, so a gather that assumes ascending or distinct positions would show.
            const std::vector<std::size_t> probe = {0, 299, 17, 17, 3};
            for (std::size_t c = 0; c < inner->n_columns(); ++c) {
                const BinnedColumnView m = mapped.binned_column_view(c);
                const BinnedColumnView v = copied.binned_column_view(c);
                ASSERT_TRUE(v.available());
                // The copied bins already lie in view order, so position r is read directly and no
                // map is needed. Everything else about the column must match the mapped view.
                EXPECT_EQ(v.row_map, nullptr);
                EXPECT_EQ(v.storage, m.storage);
                EXPECT_EQ(v.binary, m.binary);
                EXPECT_EQ(v.n_rows, rows.size());
                for (std::size_t r = 0; r < rows.size(); ++r) {
                    ASSERT_EQ(v.at(r), m.at(r)) << "column " << c << " row " << r;
                }
                std::vector<std::uint16_t> a(probe.size()), b(probe.size());
                mapped.gather_binned(c, probe, a.data());
                copied.gather_binned(c, probe, b.data());
                EXPECT_EQ(a, b);
                for (std::size_t r = 0; r < nested.n_rows(); ++r) {
                    // Nested rows are positions in the copied view, which in turn stand for inner
                    // rows. Nested row 2 is position 0, so it must read inner row rows[0].
                    EXPECT_EQ(nested.binned_column_view(c).at(r),
                              inner->binned_value(c, rows[nested.rows()[r]]));
                }
            }
            // Only the copying view has its targets laid out contiguously in view order. The
            // mapped one reports null, so callers must be ready for that.
            EXPECT_EQ(mapped.target_data(), nullptr);
            ASSERT_NE(copied.target_data(), nullptr);
            for (std::size_t r = 0; r < rows.size(); ++r) {
                ASSERT_EQ(copied.target_data()[r], inner->target_value(rows[r]));
            }
            // Valid positions end at rows.size() - 1, so this is the first one out of range and
            // the gather must panic instead of reading past the copied bins.
            std::vector<std::uint16_t> out(1);
            EXPECT_THROW(copied.gather_binned(0, std::vector<std::size_t>{rows.size()}, out.data()),
                         Panic);
        }
    }
}

TEST(NoCanaryView, ReadsWholeColumnsOfTheInnerTable) {
    const Table table = mixed_table(40, BinsSetting::fixed(1000), 2);
    const NoCanaryView visible(table);
    for (std::size_t f = 0; f < visible.n_features(); ++f) {
        std::vector<double> values(40);
        std::vector<std::uint16_t> bins(40);
        visible.read_feature_column(f, values.data());
        visible.read_binned_column(f, bins.data());
        for (std::size_t r = 0; r < 40; ++r) {
            // Comparing bits lets NaN match itself and tells -0.0 from 0.0. Plain equality would
            // get both wrong for column 2.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(values[r]),
                      std::bit_cast<std::uint64_t>(table.feature_value(f, r)));
            EXPECT_EQ(bins[r], table.binned_value(f, r));
        }
    }
}

// Blocks return to the pool when their handles are destroyed, so the scopes and temporaries below
// decide what is free at each request. Addresses identify the blocks.
TEST(BufferPool, ReusesTheSmallestFreeBlockThatFits) {
    BufferPool pool;
    std::uint64_t* small = nullptr;
    std::uint64_t* large = nullptr;
    {
        // Both handles are alive together, which forces two distinct blocks. The raw pointers
        // outlive them only to be compared, never dereferenced.
        auto a = pool.acquire(10);
        auto b = pool.acquire(100);
        small = a.get();
        large = b.get();
        a[9] = 1;
        b[99] = 2;
    }
    // Five words fit in both free blocks and the smaller must win. The temporary handle dies at
    // the end of the statement, so the block is free again for the requests below.
    EXPECT_EQ(pool.acquire(5).get(), small);
    EXPECT_EQ(pool.acquire(50).get(), large);
    auto held = pool.acquire(10);
    auto other = pool.acquire(10);  // the small block is taken: the large one fits
    EXPECT_EQ(held.get(), small);
    EXPECT_EQ(other.get(), large);
    // Neither block can hold 1000 words, so the pool has to supply a new one.
    EXPECT_NE(pool.acquire(1000).get(), nullptr);
}

}  // namespace
}  // namespace wendlemoor
