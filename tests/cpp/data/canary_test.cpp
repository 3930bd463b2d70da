/*
 * Checks how canary columns, the shuffled copies of a table's features, are derived and stored.
 * Small fixed inputs go through the dense and sparse builders, and the binned columns are compared
 * with a shuffle redone in the test, with another build, or with the other storage form. The
 * layout relied on is real features first, then one block of canaries per round. Since the seed is
 * made from feature, round and row count, the expected order can be recomputed for a column on its
 * own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "data/table.hpp"
#include "support/rng.hpp"
#include "table_checks.hpp"

namespace wendlemoor {
namespace {

using testing::expect_same_table;
using Lists = std::vector<std::vector<std::size_t>>;

// The seed XORs a constant with the feature index, the row count shifted left by 16 and the round
// shifted left by 32. For (7, 3, 1000) the round turns the leading hex digit A into 9, 0x3E8 turns
// 11CE into 1226, and 7 turns the last digit D into A.
TEST(Canary, Seeds) {
    EXPECT_EQ(canary_seed(0, 1, 100), (1ULL << 32) ^ (100ULL << 16) ^ 0xA11CE5EEDULL);
    EXPECT_EQ(canary_seed(0, 1, 100), 0xB11AA5EEDULL);
    EXPECT_EQ(canary_seed(7, 3, 1000), 0x912265EEAULL);
    EXPECT_EQ(canary_seed(0, 0, 0), 0xA11CE5EEDULL);
}

// A 100-row table: feature 0 numeric with many bins, feature 1 binary, feature 2 constant.
std::vector<std::vector<double>> rows_100() {
    std::vector<std::vector<double>> rows;
    for (int r = 0; r < 100; ++r) {
        // 37 shares no factor with 100, so feature 0 takes each value from 0 to 99 once, in
        // scrambled order. Feature 1 is 1.0 in 25 rows: 1, 5, 9 and so on.
        rows.push_back({static_cast<double>((r * 37) % 100), (r % 4 == 1) ? 1.0 : 0.0, 5.0});
    }
    return rows;
}

Table table_100(std::size_t canaries, BinsSetting bins = BinsSetting::automatic()) {
    auto t = build_table(rows_100(), std::vector<double>(100, 0.0), canaries, bins);
    EXPECT_TRUE(t);
    return std::move(*t);
}

std::vector<std::uint16_t> column(const Table& t, std::size_t c) {
    std::vector<std::uint16_t> out(t.n_rows());
    t.read_binned_column(c, out.data());
    return out;
}

TEST(Canary, DenseCanaryIsTheSeededShuffleOfItsFeature) {
    Table t = table_100(2);
    ASSERT_EQ(t.n_columns(), 9u);
    for (std::size_t round = 0; round < 2; ++round) {
        for (std::size_t f = 0; f < 3; ++f) {
            // With three features and two rounds the canaries fill columns 3 to 8; feature 2 in
            // round 1 is 3 + 3 + 2 = 8.
            std::size_t c = 3 + round * 3 + f;
            EXPECT_EQ(t.column_source(c), FeatureSource::canary(f, round));
            EXPECT_EQ(t.is_binary_column(c), t.is_binary_column(f));
            std::vector<std::uint16_t> expected = column(t, f);
            SeededStream stream = seeded_stream(canary_seed(f, round, 100));
            shuffle(stream, std::span<std::uint16_t>(expected));
            EXPECT_EQ(column(t, c), expected) << "feature " << f << " round " << round;
        }
    }
    // A column with one distinct bin has a canary identical to it; the others are moved.
    EXPECT_EQ(column(t, 5), column(t, 2));
    EXPECT_NE(column(t, 3), column(t, 0));
    EXPECT_NE(column(t, 6), column(t, 3));  // rounds differ
}

TEST(Canary, KeepsKindAndMultiset) {
    Table t = table_100(1, BinsSetting::fixed(300));
    // Fixed(300) over 100 distinct values still fits in 8 bits; use a wider table for UInt16.
    std::vector<std::vector<double>> rows;
    // 7 and 400 share no factor, so the 400 values are distinct and fixed(300) yields bin indices
    // up to 299, too large for 8 bits.
    for (int r = 0; r < 400; ++r) rows.push_back({static_cast<double>((r * 7) % 400)});
    auto wide = build_table(rows, std::vector<double>(400, 0.0), 1, BinsSetting::fixed(300));
    ASSERT_TRUE(wide);
    for (const Table* table : {&t, &*wide}) {
        const DenseColumns& d = *table->dense();
        for (std::size_t f = 0; f < table->n_features(); ++f) {
            const BinnedColumn& real = d.binned_columns[f];
            const BinnedColumn& canary = d.binned_columns[table->n_features() + f];
            EXPECT_EQ(real.kind(), canary.kind());
            auto a = column(*table, f), b = column(*table, table->n_features() + f);
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            EXPECT_EQ(a, b);
        }
    }
    EXPECT_EQ(wide->dense()->binned_columns[1].kind(), BinnedColumn::Kind::UInt16);
}

TEST(Canary, BuildingTwiceGivesTheSameTable) {
    expect_same_table(table_100(3), table_100(3));
    auto a = build_sparse_table(50, 2, Lists{{1, 2, 3, 40}, {7}}, std::vector<double>(50), 3,
                                BinsSetting::automatic());
    // The same rows in reverse and with 1 repeated: order and duplicates in the input must not
    // reach the stored table or its canaries.
    auto b = build_sparse_table(50, 2, Lists{{40, 3, 2, 1, 1}, {7}}, std::vector<double>(50), 3,
                                BinsSetting::automatic());
    ASSERT_TRUE(a && b);
    expect_same_table(*a, *b);
}

TEST(Canary, NoRoundsNoCanaries) {
    Table t = table_100(0);
    EXPECT_EQ(t.n_columns(), t.n_features());
    for (std::size_t c = 0; c < t.n_columns(); ++c) EXPECT_FALSE(t.is_canary(c));
}

// The canary of a binary feature holds its 1s in the same rows whether the feature is stored
// densely (as a Boolean column of a dense table) or sparsely.
TEST(Canary, DenseAndSparseCanariesAgree) {
    Table dense = table_100(2);  // feature 1 is binary: rows r % 4 == 1
    Lists lists(3);
    for (std::size_t r = 0; r < 100; ++r) {
        if (r % 4 == 1) lists[1].push_back(r);
        if (r % 3 == 0) lists[0].push_back(r);
    }
    auto sparse = build_sparse_table(100, 3, lists, std::vector<double>(100), 2,
                                     BinsSetting::automatic());
    ASSERT_TRUE(sparse);
    for (std::size_t round = 0; round < 2; ++round) {
        std::size_t c = 3 + round * 3 + 1;
        // Two empty optionals compare equal, so the column is first required to be binary;
        // otherwise the loop could pass without comparing a bit.
        ASSERT_TRUE(dense.is_binary_column(c));
        for (std::size_t r = 0; r < 100; ++r) {
            ASSERT_EQ(dense.binary_value(c, r), sparse->binary_value(c, r)) << c << " " << r;
        }
    }
    // The free functions agree too.
    BinnedColumn boolean = dense.dense()->binned_columns[1];
    BinnedColumn dense_canary = make_dense_canary(boolean, 4, 1);
    std::vector<std::size_t> sparse_canary = make_sparse_canary(lists[1], 100, 4, 1);
    std::vector<std::size_t> ones;
    for (std::size_t r = 0; r < 100; ++r) {
        // Rows are gathered in ascending order, so the equality also demands that the sparse
        // canary is sorted and free of repeats.
        if (dense_canary.bin(r)) ones.push_back(r);
    }
    EXPECT_EQ(sparse_canary, ones);
}

// An input of only 0.0 and 1.0 and the same data given sparsely make the same table.
TEST(Canary, BinaryRowsAndSparseInputMakeTheSameTable) {
    std::vector<std::vector<double>> rows;
    Lists lists(2);
    for (std::size_t r = 0; r < 30; ++r) {
        double a = (r % 5 == 0) ? 1.0 : 0.0, b = (r % 2 == 0) ? 1.0 : 0.0;
        rows.push_back({a, b});
        if (a == 1.0) lists[0].push_back(r);
        if (b == 1.0) lists[1].push_back(r);
    }
    std::vector<double> y(30, 1.5);
    auto from_rows = build_table(rows, y, 2, BinsSetting::fixed(9));
    auto from_lists = build_sparse_table(30, 2, lists, y, 2, BinsSetting::fixed(9));
    ASSERT_TRUE(from_rows && from_lists);
    expect_same_table(*from_rows, *from_lists);
    for (std::size_t c = 0; c < from_rows->n_columns(); ++c) {
        // Data of only 0.0 and 1.0 is stored sparsely even when given as rows, so sparse() can be
        // dereferenced here. The entries are dereferenced too, to compare contents rather than
        // pointers.
        EXPECT_EQ(*from_rows->sparse()->binned_columns[c], *from_lists->sparse()->binned_columns[c]);
    }
}

}  // namespace
}  // namespace wendlemoor
