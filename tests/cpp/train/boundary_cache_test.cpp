// Member bin boundaries through the presorted cache against sorting each member's rows, and
// views whose bins are copied into their own row order against row-mapped ones.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "data/table.hpp"
#include "forest_tables.hpp"
#include "support/panic.hpp"
#include "train/boundary_cache.hpp"
#include "train/bootstrap.hpp"
#include "train/tree/utils.hpp"
#include "train/views.hpp"

namespace wendlemoor {
namespace {

using ensemble_testing::Lcg;

// Columns: continuous, few values, signed zeros with NaN, binary (0/1), constant.
Table mixed_table(std::size_t n_rows, BinsSetting bins, std::size_t canaries) {
    // The generator starts from the same seed on each call, so two calls with equal arguments fill
    // identical rows and targets. Changing the order of the draws below changes the data of the
    // tests built on it.
    Lcg lcg(11);
    std::vector<std::vector<double>> rows(n_rows, std::vector<double>(5));
    std::vector<double> y(n_rows);
    const double specials[] = {-0.0, 0.0, std::numeric_limits<double>::quiet_NaN(), -1.5};
    for (std::size_t r = 0; r < n_rows; ++r) {
        rows[r][0] = lcg.next() * 100.0 - 50.0;
        rows[r][1] = std::floor(lcg.next() * 6.0);
        // The product is cut down to an index, so next() has to stay below 1 for it to remain
        // within 0..3. The values are chosen to be awkward to order: -0.0 and 0.0 compare equal
        // but differ in bits, and NaN compares unequal to itself.
        rows[r][2] = specials[static_cast<std::size_t>(lcg.next() * 4.0)];
        rows[r][3] = lcg.next() < 0.4 ? 1.0 : 0.0;
        rows[r][4] = 2.5;
        y[r] = static_cast<double>(r % 3);
    }
    auto table = build_table(std::move(rows), std::move(y), canaries, bins);
    EXPECT_TRUE(table.has_value());
    return *table;
}

// Row lists that differ in length, order and repetition: empty, a single row, two bootstrap draws,
// a descending list and one dominated by a single row. Needs n_rows of at least 1, because row 0
// and row n_rows / 2 are used unconditionally.
std::vector<std::vector<std::size_t>> samples(std::size_t n_rows) {
    std::vector<std::vector<std::size_t>> out;
    out.push_back({});
    out.push_back({0});
    out.push_back(bootstrap_sample(n_rows, 1).in_bag);
    out.push_back(bootstrap_sample(n_rows, 2).in_bag);
    std::vector<std::size_t> every_other;
    // The test runs before the decrement, so r goes from n_rows - 1 down to 0 without the unsigned
    // value wrapping inside the body. With 7 rows the list is 6, 4, 2, 0, which checks that
    // boundaries do not depend on ascending rows.
    for (std::size_t r = n_rows; r-- > 0;) {
        if (r % 2 == 0) every_other.push_back(r);
    }
    out.push_back(every_other);
    // One row 300 times: byte counts overflow and the walk switches to wide counts.
    std::vector<std::size_t> repeated(300, n_rows / 2);
    // Makes 301 entries over two distinct rows; for a one-row table n_rows / 2 is also 0, so all
    // of them are the same row.
    repeated.push_back(0);
    out.push_back(repeated);
    return out;
}

TEST(BoundaryCache, MemberBoundariesEqualSortingTheView) {
    // The sizes run from a table with fewer rows than bins up to thousands of rows, and the bin
    // settings from 3 to 1000, so both sparse and crowded bins occur.
    for (std::size_t n_rows : {1, 7, 600, 5000}) {
        for (BinsSetting bins : {BinsSetting::automatic(), BinsSetting::fixed(16),
                                 BinsSetting::fixed(3), BinsSetting::fixed(1000)}) {
            for (std::size_t canaries : {0, 2}) {
                const Table table = mixed_table(n_rows, bins, canaries);
                const NoCanaryView visible(table);
                // The casts give both pointers one common type, which the braced list needs. The
                // same table is read directly and through the view that hides its canaries.
                for (const TableAccess* inner : {static_cast<const TableAccess*>(&table),
                                                 static_cast<const TableAccess*>(&visible)}) {
                    const BoundaryCache cache(*inner);
                    ASSERT_TRUE(cache.enabled());
                    EXPECT_EQ(cache.full_boundaries(), numeric_bin_boundaries(*inner));
                    for (const auto& rows : samples(n_rows)) {
                        const RowSubsetView plain(rows, *inner);
                        const RowSubsetView cached(rows, *inner, &cache);
                        // Without this check a view that dropped the cache would still pass the
                        // next comparison, since it would reach the same boundaries by sorting.
                        EXPECT_EQ(cached.boundary_cache(), &cache);
                        const BinBoundaries expected = numeric_bin_boundaries(plain);
                        EXPECT_EQ(numeric_bin_boundaries(cached), expected)
                            << "rows=" << n_rows << " bins=" << bins.k << " sample=" << rows.size();
                        // Asks the cache directly as well, so an error in the cache can be told
                        // apart from one in how the view hands over to it.
                        EXPECT_EQ(cache.member_boundaries(rows), expected);
                    }
                }
            }
        }
    }
}

TEST(BoundaryCache, AppliesOnlyToItsOwnTableAndRowsInside) {
    const Table table = mixed_table(50, BinsSetting::automatic(), 0);
    // Same contents as the first table but a different object: the cache is matched by identity,
    // so equal data is not enough.
    const Table other = mixed_table(50, BinsSetting::automatic(), 0);
    const BoundaryCache cache(table);
    EXPECT_EQ(RowSubsetView({1, 2, 3}, other, &cache).boundary_cache(), nullptr);
    // Row 50 is one past the last row, 49. The view then does without the cache, while the direct
    // call below panics on the same row.
    EXPECT_EQ(RowSubsetView({1, 2, 50}, table, &cache).boundary_cache(), nullptr);
    EXPECT_EQ(RowSubsetView({1, 2, 49}, table, &cache).boundary_cache(), &cache);
    EXPECT_THROW(cache.member_boundaries(std::vector<std::size_t>{0, 50}), Panic);
}

// A table whose bin columns are those of the next feature: bins that do not rise with the
// values, so the cache cannot bucket by them and must sort the whole column.
class ForeignBins final : public TableAccess {
public:
    // Keeps only a reference, so the wrapped table must outlive this object.
    explicit ForeignBins(const Table& inner) : inner_(inner) {}
    std::size_t n_rows() const override { return inner_.n_rows(); }
    std::size_t n_features() const override { return inner_.n_features(); }
    std::size_t canaries() const override { return 0; }
    std::size_t max_bins() const override { return inner_.max_bins(); }
    std::size_t n_columns() const override { return inner_.n_features(); }
    double feature_value(std::size_t f, std::size_t r) const override {
        return inner_.feature_value(f, r);
    }
    bool is_binary_feature(std::size_t f) const override { return inner_.is_binary_feature(f); }
    std::uint16_t binned_value(std::size_t c, std::size_t r) const override {
        return inner_.binned_value(c, r);
    }
    std::optional<bool> binary_value(std::size_t c, std::size_t r) const override {
        return inner_.binary_value(c, r);
    }
    FeatureSource column_source(std::size_t c) const override { return inner_.column_source(c); }
    bool is_binary_column(std::size_t c) const override { return inner_.is_binary_column(c); }
    double target_value(std::size_t r) const override { return inner_.target_value(r); }
    bool is_canary(std::size_t) const override { return false; }
    BinsSetting bins_setting() const override { return inner_.bins_setting(); }
    // The one place that departs from the wrapped table: of five features, column 0 shows the bins
    // of column 1 and column 4 wraps round to those of column 0. binned_value still answers for
    // its own column.
    BinnedColumnView binned_column_view(std::size_t c) const override {
        return inner_.binned_column_view((c + 1) % inner_.n_features());
    }
    void read_feature_column(std::size_t f, double* out) const override {
        inner_.read_feature_column(f, out);
    }

private:
    const Table& inner_;
};

TEST(BoundaryCache, SortsWholeColumnsWhenBinsDoNotRiseWithValues) {
    // Built without canaries because the wrapper reports none and counts only the features as
    // columns.
    const Table table = mixed_table(3000, BinsSetting::automatic(), 0);
    const ForeignBins foreign(table);
    const BoundaryCache cache(foreign);
    // The expected boundaries come from the unwrapped table, whose feature values the wrapper
    // passes through unchanged.
    EXPECT_EQ(cache.full_boundaries(), numeric_bin_boundaries(table));
    const std::vector<std::size_t> rows = bootstrap_sample(3000, 4).in_bag;
    EXPECT_EQ(cache.member_boundaries(rows), numeric_bin_boundaries(RowSubsetView(rows, table)));
}

TEST(RowSubsetView, CopiedBinsReadLikeMappedBins) {
    const Table table = mixed_table(300, BinsSetting::fixed(1000), 1);  // 16-bit bins
    const Table narrow = mixed_table(300, BinsSetting::automatic(), 1);
    for (const Table* t : {&table, &narrow}) {
        const NoCanaryView visible(*t);
        const std::vector<std::size_t> rows = bootstrap_sample(300, 5).in_bag;
        for (const TableAccess* inner : {static_cast<const TableAccess*>(t),
                                         static_cast<const TableAccess*>(&visible)}) {
            const RowSubsetView mapped(rows, *inner);
            // Declared ahead of the views that borrow from it, so it is destroyed after them.
            BufferPool buffers;
            // A block left in the pool by an earlier view is reused.
            { const RowSubsetView earlier(rows, *inner, nullptr, true, &buffers); }
            const RowSubsetView copied(rows, *inner, nullptr, true, &buffers);
            // A view of a view, copying through the composed row map.
            const RowSubsetView nested(std::vector<std::size_t>{5, 5, 0, 299}, copied, nullptr, true);
            // Positions out of order, with a repeat and the last one, as a node's row list may
            // hold them.
            const std::vector<std::size_t> probe = {0, 299, 17, 17, 3};
            for (std::size_t c = 0; c < inner->n_columns(); ++c) {
                const BinnedColumnView m = mapped.binned_column_view(c);
                const BinnedColumnView v = copied.binned_column_view(c);
                ASSERT_TRUE(v.available());
                // A null row map means position r is read straight from the copied bins, without a
                // lookup.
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
                    // Two steps back to the table: nested row 3 is position 299 of the copied
                    // view, which stands for table row rows[299].
                    EXPECT_EQ(nested.binned_column_view(c).at(r),
                              inner->binned_value(c, rows[nested.rows()[r]]));
                }
            }
            // The mapped view has no targets laid out in its own order to point at; the copied one
            // does.
            EXPECT_EQ(mapped.target_data(), nullptr);
            ASSERT_NE(copied.target_data(), nullptr);
            for (std::size_t r = 0; r < rows.size(); ++r) {
                ASSERT_EQ(copied.target_data()[r], inner->target_value(rows[r]));
            }
            std::vector<std::uint16_t> out(1);
            // Positions run from 0 to rows.size() - 1, so this one is the first outside.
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
            // Compared as bits because column 2 holds NaN, which is unequal to itself, and both
            // zeros, which == cannot tell apart.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(values[r]),
                      std::bit_cast<std::uint64_t>(table.feature_value(f, r)));
            EXPECT_EQ(bins[r], table.binned_value(f, r));
        }
    }
}

TEST(BufferPool, ReusesTheSmallestFreeBlockThatFits) {
    BufferPool pool;
    std::uint64_t* small = nullptr;
    std::uint64_t* large = nullptr;
    {
        // Both blocks go back to the pool at the closing brace. The raw pointers kept outside
        // serve only to compare addresses afterwards.
        auto a = pool.acquire(10);
        auto b = pool.acquire(100);
        small = a.get();
        large = b.get();
        a[9] = 1;
        b[99] = 2;
    }
    // The returned handle is a temporary that ends with the statement, so the block is free again
    // for the next line. Five words fit both blocks, and the smaller is taken.
    EXPECT_EQ(pool.acquire(5).get(), small);
    EXPECT_EQ(pool.acquire(50).get(), large);
    auto held = pool.acquire(10);
    auto other = pool.acquire(10);  // the small block is taken: the large one fits
    EXPECT_EQ(held.get(), small);
    EXPECT_EQ(other.get(), large);
    // Both blocks are held at this point, and neither could hold 1000 words, so a new one has to
    // be made.
    EXPECT_NE(pool.acquire(1000).get(), nullptr);
}

}  // namespace
}  // namespace wendlemoor
