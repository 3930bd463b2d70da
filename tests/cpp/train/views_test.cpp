/*
 * Checks that table views answer reads as the table beneath them would, once columns are hidden or
 * rows remapped. A row read through a view is first looked up in the view's row list, and stacked
 * views apply their lists one after the other. The same bins are read by single access, by raw
 * column view and by bulk gather, and the paths must agree. Where no raw column view can be
 * offered, the accessors still have to work, and an invalid row has to panic.
 */
#include <gtest/gtest.h>

#include <vector>

#include "data/table.hpp"
#include "second_order_fixture.hpp"
#include "support/panic.hpp"
#include "train/views.hpp"

namespace wendlemoor {
namespace {

// 6 rows, 3 numeric features, 2 canary rounds.
Table small_table() {
    std::vector<std::vector<double>> rows{{0.5, 10, -1}, {1.5, 20, -2}, {2.5, 30, -3},
                                          {3.5, 40, -4}, {4.5, 50, -5}, {5.5, 60, -6}};
    // Two canary rounds over three features give 3 + 2 * 3 = 9 columns: 0 to 2 are the features
    // and 3 to 8 the canaries.
    auto table = build_table(rows, {1, 2, 3, 4, 5, 6}, 2, BinsSetting::automatic());
    EXPECT_TRUE(table.has_value());
    return *table;
}

// Reads one bin per call, the reference that the raw view is compared with.
std::vector<std::uint16_t> column_through_accessor(const TableAccess& t, std::size_t c) {
    std::vector<std::uint16_t> out;
    for (std::size_t r = 0; r < t.n_rows(); ++r) out.push_back(t.binned_value(c, r));
    return out;
}

// Reads through the raw column view, which must be available. Its at() takes a row of the table
// passed in, so any row remapping has to happen inside the view.
std::vector<std::uint16_t> column_through_view(const TableAccess& t, std::size_t c) {
    const BinnedColumnView v = t.binned_column_view(c);
    EXPECT_TRUE(v.available());
    std::vector<std::uint16_t> out;
    for (std::size_t r = 0; r < t.n_rows(); ++r) out.push_back(v.at(r));
    return out;
}

TEST(NoCanaryView, HidesCanaryColumnsAndForwardsTheRest) {
    const Table table = small_table();
    ASSERT_EQ(table.n_columns(), 9u);
    const NoCanaryView view(table);
    EXPECT_EQ(view.n_columns(), 3u);
    EXPECT_EQ(view.canaries(), 0u);
    EXPECT_EQ(view.n_features(), 3u);
    EXPECT_EQ(view.n_rows(), 6u);
    EXPECT_EQ(view.max_bins(), table.max_bins());
    EXPECT_EQ(view.bins_setting(), table.bins_setting());
    EXPECT_FALSE(view.is_canary(2));
    EXPECT_TRUE(view.is_canary(4));  // still answered from the inner source
    EXPECT_EQ(view.target_value(3), 4.0);
    EXPECT_EQ(view.feature_value(1, 2), 30.0);
    for (std::size_t c = 0; c < 3; ++c) {
        // Equal pointers show that the view hands out the table's own storage and not a copy.
        EXPECT_EQ(view.binned_column_view(c).data, table.binned_column_view(c).data);
        EXPECT_EQ(column_through_view(view, c), column_through_accessor(table, c));
    }
}

TEST(RowSubsetView, MapsRowsWithRepeatsOnEveryReadPath) {
    const Table table = small_table();
    // View rows 0 to 3 stand for table rows 3, 1, 3 and 5. Row 3 appears twice, as in a draw with
    // replacement.
    const RowSubsetView view({3, 1, 3, 5}, table);
    EXPECT_EQ(view.n_rows(), 4u);
    EXPECT_EQ(view.n_columns(), 9u);
    EXPECT_EQ(view.canaries(), 2u);
    EXPECT_TRUE(view.is_canary(8));
    EXPECT_EQ(view.target_value(0), 4.0);
    EXPECT_EQ(view.target_value(1), 2.0);
    EXPECT_EQ(view.feature_value(0, 3), 5.5);
    // These are positions in the view, not table rows: 3, 0, 2, 2 lead to table rows 5, 3, 3, 3,
    // hence targets 6, 4, 4, 4.
    const std::vector<std::size_t> rows{3, 0, 2, 2};
    std::vector<double> targets(4);
    view.gather_targets(rows, targets.data());
    EXPECT_EQ(targets, (std::vector<double>{6, 4, 4, 4}));
    std::vector<double> values(4);
    view.gather_feature_values(1, rows, values.data());
    EXPECT_EQ(values, (std::vector<double>{60, 40, 40, 40}));
    // The loop covers the canary columns too, since a row subset remaps them like the features.
    for (std::size_t c = 0; c < view.n_columns(); ++c) {
        const std::vector<std::uint16_t> expected{table.binned_value(c, 3), table.binned_value(c, 1),
                                                  table.binned_value(c, 3), table.binned_value(c, 5)};
        EXPECT_EQ(column_through_accessor(view, c), expected);
        EXPECT_EQ(column_through_view(view, c), expected);
        std::vector<std::uint16_t> gathered(4);
        view.gather_binned(c, rows, gathered.data());
        EXPECT_EQ(gathered, (std::vector<std::uint16_t>{expected[3], expected[0], expected[2], expected[2]}));
    }
    // A row beyond the list is a broken invariant on every path.
    EXPECT_THROW(view.binned_value(0, 4), Panic);
    EXPECT_THROW(view.target_value(4), Panic);
    EXPECT_THROW(view.binary_value(0, 7), Panic);
    std::uint16_t bin = 0;
    // The view has four rows, so 4 is the first invalid position, although the table itself does
    // have a row 4.
    const std::vector<std::size_t> beyond{4};
    EXPECT_THROW(view.gather_binned(0, beyond, &bin), Panic);
}

TEST(RowSubsetView, ComposesTheRowMapOfAnInnerView) {
    const Table table = small_table();
    const RowSubsetView outer({3, 1, 3, 5}, table);
    // Each index goes through both lists: 3, 0, 1 select outer entries 5, 3, 1. Applying the lists
    // in the wrong order would pick other rows.
    const RowSubsetView inner({3, 0, 1}, outer);  // table rows 5, 3, 1
    const NoCanaryView visible(outer);
    // The column filter in between must pass on the row map of the view below it: index 2 is outer
    // entry 2, which is table row 3.
    const RowSubsetView through_no_canary({2}, visible);  // table row 3
    for (std::size_t c = 0; c < 3; ++c) {
        const std::vector<std::uint16_t> expected{table.binned_value(c, 5), table.binned_value(c, 3),
                                                  table.binned_value(c, 1)};
        EXPECT_EQ(column_through_view(inner, c), expected);
        EXPECT_EQ(column_through_view(through_no_canary, c),
                  std::vector<std::uint16_t>{table.binned_value(c, 3)});
    }
    EXPECT_EQ(inner.target_value(0), 6.0);
}

TEST(RowSubsetView, RowsOutsideTheInnerTableNeverGetARawView) {
    const Table table = small_table();
    // Building a view with a row the table lacks does not throw; the bad entry only matters when
    // it is read.
    const RowSubsetView view({0, 99}, table);
    // One bad entry rules out the raw view for the column, so callers are left with the accessors,
    // which still serve row 0 and panic on row 1.
    EXPECT_FALSE(view.binned_column_view(0).available());
    EXPECT_EQ(view.binned_value(0, 0), table.binned_value(0, 0));
    EXPECT_THROW(view.binned_value(0, 1), Panic);
    double target = 0.0;
    const std::vector<std::size_t> second{1};
    EXPECT_THROW(view.gather_targets(second, &target), Panic);
}

TEST(RowSubsetView, TablesWithoutStorageUseTheAccessors) {
    using namespace ensemble_testing;
    // This table offers no raw column view, so the subset cannot offer one either and every read
    // has to go through the accessors.
    const HandTable hand({numeric({1, 2, 3}), boolean({0, 1, 1})}, {7, 8, 9}, 8, false);
    const RowSubsetView view({2, 0}, hand);
    EXPECT_FALSE(view.binned_column_view(0).available());
    std::vector<std::uint16_t> bins(2);
    // View rows 0 and 1 are table rows 2 and 0, which hold bins 3 and 1.
    view.gather_binned(0, std::vector<std::size_t>{0, 1}, bins.data());
    EXPECT_EQ(bins, (std::vector<std::uint16_t>{3, 1}));
    EXPECT_EQ(view.binary_value(1, 1), std::optional<bool>(false));
    std::vector<double> targets(2);
    // The reversed list reads view row 1 first, so table row 0 gives 7 and then table row 2 gives
    // 9.
    view.gather_targets(std::vector<std::size_t>{1, 0}, targets.data());
    EXPECT_EQ(targets, (std::vector<double>{7, 9}));
}

}  // namespace
}  // namespace wendlemoor
