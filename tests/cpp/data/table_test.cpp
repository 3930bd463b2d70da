/*
 * Exercises the table builders and the read interface on small hand-made inputs: dense and sparse
 * storage, index checks, bulk reads against cell reads, copies, error texts, and the order in
 * which bad input is refused. Tests build a table, then read cells back or compare whole tables
 * with expect_same_table. Columns run through the real features first and then one block of canary
 * columns per round, so column c belongs to feature c % n_features. The last part wraps a table in
 * a view with reversed rows to reach the default bulk reads of TableAccess.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "data/table.hpp"
#include "support/panic.hpp"
#include "table_checks.hpp"

namespace wendlemoor {
namespace {

using testing::bits;
using testing::expect_same_table;
using Rows = std::vector<std::vector<double>>;
using Lists = std::vector<std::vector<std::size_t>>;

// Feature 0 numeric, feature 1 binary, feature 2 numeric with a -0.0.
Rows mixed_rows() {
    return {{1.5, 0.0, -0.0}, {2.5, 1.0, 3.0}, {0.5, 1.0, 0.0}, {2.5, 0.0, 3.0}};
}
std::vector<double> mixed_targets() { return {10, 20, 30, 40}; }

Table build_ok(Rows rows, std::vector<double> y, std::size_t canaries, BinsSetting bins) {
    auto t = build_table(std::move(rows), std::move(y), canaries, bins);
    if (!t) ADD_FAILURE() << t.error().message();
    return std::move(*t);
}

TEST(Table, DenseAccessors) {
    Table t = build_ok(mixed_rows(), mixed_targets(), 2, BinsSetting::fixed(5));
    EXPECT_STREQ(t.kind_name(), "dense");
    EXPECT_EQ(t.n_rows(), 4u);
    EXPECT_EQ(t.n_features(), 3u);
    EXPECT_EQ(t.canaries(), 2u);
    EXPECT_EQ(t.max_bins(), 5u);
    // Three real columns and two canary rounds of three: 3 * (1 + 2) = 9. Column 7 is therefore 3
    // + 1 * 3 + 1, round 1 of feature 1, both counted from 0.
    EXPECT_EQ(t.n_columns(), 9u);
    EXPECT_EQ(t.column_source(7), FeatureSource::canary(1, 1));
    EXPECT_EQ(t.column_source(2), FeatureSource::real(2));
    EXPECT_FALSE(t.is_canary(2));
    EXPECT_TRUE(t.is_canary(3));

    EXPECT_FALSE(t.is_binary_feature(0));
    EXPECT_TRUE(t.is_binary_feature(1));
    EXPECT_FALSE(t.is_binary_feature(2));  // -0.0 is not a binary value
    EXPECT_EQ(bits(t.feature_value(1, 1)), bits(1.0));
    EXPECT_EQ(bits(t.feature_value(1, 0)), bits(0.0));
    EXPECT_EQ(bits(t.feature_value(2, 0)), bits(-0.0));
    EXPECT_EQ(t.feature_value(0, 3), 2.5);

    // Fixed(5), feature 0: distinct 0.5 < 1.5 < 2.5 -> bins 0, 1, 2.
    EXPECT_EQ(t.binned_value(0, 0), 1);
    EXPECT_EQ(t.binned_value(0, 2), 0);
    EXPECT_EQ(t.binned_value(0, 3), 2);
    // An empty optional means the column is numeric, which is a different answer from false.
    EXPECT_EQ(t.binary_value(0, 0), std::nullopt);
    EXPECT_EQ(t.binary_value(1, 1), std::optional<bool>(true));
    EXPECT_EQ(t.binary_value(1, 0), std::optional<bool>(false));
    EXPECT_TRUE(t.is_binary_column(1));
    EXPECT_TRUE(t.is_binary_column(4));  // canary of a binary feature
    EXPECT_FALSE(t.is_binary_column(5));
    EXPECT_EQ(t.target_value(2), 30.0);
    EXPECT_EQ(t.bins_setting(), BinsSetting::fixed(5));

    Table automatic = build_ok(mixed_rows(), mixed_targets(), 0, BinsSetting::automatic());
    // max_bins() reports the limit of the setting, not the bins in use: four rows can fill at most
    // four, yet the limit is 128.
    EXPECT_EQ(automatic.max_bins(), 128u);
    EXPECT_EQ(automatic.n_columns(), 3u);
}

TEST(Table, BinaryInputsBecomeSparse) {
    struct Case {
        const char* name;
        Rows rows;
        std::size_t n_features;
    };
    // An input without rows has no width to read, so it counts as zero features; with nothing
    // non-binary in them, the empty inputs also become sparse.
    const std::vector<Case> cases = {
        {"zeros and ones", {{0.0, 1.0}, {1.0, 1.0}, {0.0, 0.0}}, 2},
        {"no rows", {}, 0},
        {"no features", {{}, {}}, 0},
    };
    for (const auto& c : cases) {
        std::vector<double> y(c.rows.size(), 0.0);
        Table t = build_ok(c.rows, y, 2, BinsSetting::automatic());
        EXPECT_STREQ(t.kind_name(), "sparse") << c.name;
        EXPECT_EQ(t.n_features(), c.n_features) << c.name;
        EXPECT_EQ(t.n_columns(), c.n_features * 3) << c.name;
    }
    // One -0.0 keeps the table dense.
    Table dense = build_ok({{0.0, 1.0}, {-0.0, 1.0}}, {0, 0}, 0, BinsSetting::automatic());
    EXPECT_STREQ(dense.kind_name(), "dense");
    // Storage is chosen for the whole table, binary or not for each feature: feature 1 is all 1.0
    // and stays binary inside a dense table.
    EXPECT_TRUE(dense.is_binary_feature(1));
    EXPECT_FALSE(dense.is_binary_feature(0));
}

TEST(Table, SparseAccessors) {
    // Feature 0 lists its rows out of order and row 3 twice, feature 1 is 0 everywhere, feature 2
    // is 1 everywhere.
    auto t = build_sparse_table(4, 3, Lists{{3, 1, 3}, {}, {0, 1, 2, 3}}, {1, 2, 3, 4}, 1,
                                BinsSetting::fixed(7));
    ASSERT_TRUE(t);
    EXPECT_STREQ(t->kind_name(), "sparse");
    EXPECT_EQ(t->max_bins(), 7u);
    // The stored list is sorted and free of repeats: {3, 1, 3} becomes {1, 3}.
    EXPECT_EQ(*t->sparse()->feature_values[0], (std::vector<std::size_t>{1, 3}));
    EXPECT_TRUE(t->sparse()->binned_columns[4]->empty());  // canary of an all-zero feature
    // Columns 3 to 5 are the canaries of features 0 to 2. Shuffling moves the ones to other rows
    // but keeps their number, so column 5 still has four.
    EXPECT_EQ(t->sparse()->binned_columns[5]->size(), 4u);
    for (std::size_t r = 0; r < 4; ++r) {
        double expected = (r == 1 || r == 3) ? 1.0 : 0.0;
        EXPECT_EQ(bits(t->feature_value(0, r)), bits(expected));
        EXPECT_EQ(t->binned_value(0, r), expected == 1.0 ? 1 : 0);
        EXPECT_EQ(t->binary_value(0, r), std::optional<bool>(expected == 1.0));
        EXPECT_EQ(t->binary_value(1, r), std::optional<bool>(false));
    }
    EXPECT_TRUE(t->is_binary_feature(2));
    EXPECT_TRUE(t->is_binary_column(0));
    // Rows beyond the table find nothing rather than stopping.
    EXPECT_EQ(t->feature_value(2, 99), 0.0);
    EXPECT_EQ(t->binned_value(2, 99), 0);
    EXPECT_EQ(t->binary_value(2, 99), std::optional<bool>(false));
    // A sparse column keeps a list of rows and no array of bins, so there is nothing for a view to
    // point at; callers have to use the other reads.
    EXPECT_EQ(t->binned_column_view(0).storage, BinStorage::None);
}

TEST(Table, OutOfRangeIndicesPanic) {
    Table dense = build_ok(mixed_rows(), mixed_targets(), 1, BinsSetting::automatic());
    auto sparse = build_sparse_table(2, 1, Lists{{1}}, {0, 0}, 1, BinsSetting::automatic());
    ASSERT_TRUE(sparse);
    // Each index is the count itself, the first one out of range. Cell reads with a bad row are
    // tried on the dense table alone, further down, because a sparse table answers them with zero;
    // target rows are checked in both.
    for (const Table* t : {&dense, &*sparse}) {
        std::size_t cols = t->n_columns();
        EXPECT_THROW(t->feature_value(t->n_features(), 0), Panic);
        EXPECT_THROW(t->is_binary_feature(t->n_features()), Panic);
        EXPECT_THROW(t->binned_value(cols, 0), Panic);
        EXPECT_THROW(t->binary_value(cols, 0), Panic);
        EXPECT_THROW(t->column_source(cols), Panic);
        EXPECT_THROW(t->is_binary_column(cols), Panic);
        EXPECT_THROW(t->is_canary(cols), Panic);
        EXPECT_THROW(t->target_value(t->n_rows()), Panic);
    }
    EXPECT_THROW(dense.feature_value(0, 4), Panic);
    EXPECT_THROW(dense.binned_value(0, 4), Panic);
    EXPECT_THROW(dense.binary_value(0, 4), Panic);  // numeric column: still a checked row
    EXPECT_THROW(dense.binary_value(1, 4), Panic);
    const std::size_t rows[] = {0, 4};
    std::uint16_t out[2];
    EXPECT_THROW(dense.gather_binned(0, rows, out), Panic);

    // Each text says which position lay beyond which list (3 features, 6 columns, 4 rows).
    const auto text = [](auto&& call) -> std::string {
        // Gives back the message, or a text that matches none of the expected ones when nothing
        // was thrown, so a missing panic fails the comparison.
        try {
            call();
        } catch (const Panic& p) {
            return p.what();
        }
        return "no panic";
    };
    EXPECT_EQ(text([&] { static_cast<void>(dense.is_binary_feature(3)); }),
              "feature 3 lies beyond the 3 features of the table");
    EXPECT_EQ(text([&] { static_cast<void>(dense.is_canary(6)); }), "column 6 lies beyond the 6 columns of the table");
    EXPECT_EQ(text([&] { static_cast<void>(dense.target_value(4)); }), "row 4 lies beyond the 4 targets of the table");
    // The message names the offending row, 4, and not its position 1 in the request.
    EXPECT_EQ(text([&] { dense.gather_binned(0, rows, out); }), "row 4 lies beyond the 4 bins of the column");
    EXPECT_EQ(text([&] { static_cast<void>(dense.feature_value(0, 4)); }),
              "row 4 lies beyond the 4 values of the feature");
}

TEST(DataError, Texts) {
    struct Case {
        DataError error;
        const char* text;
        bool memory;
    };
    const std::vector<Case> cases = {
        {DataError::length_mismatch(3, 4), "Mismatched lengths: X has 3 rows while y has 4 values.",
         false},
        {DataError::ragged_row(2, 3, 2), "Ragged row at index 2: expected 3 columns, found 2.", false},
        {DataError::non_binary_sparse_column(5),
         "SparseTable requires binary features, but column 5 contains non-binary values.", false},
        {DataError::invalid_bins(0),
         "Invalid bins value 0. Expected 'auto' or an integer between 1 and 128.", false},
        {DataError::invalid_bins(129),
         "Invalid bins value 129. Expected 'auto' or an integer between 1 and 128.", false},
        {DataError::too_large(1, 2, 3),
         "Table too large: 2 features with 3 canary rounds over 1 rows cannot be stored.", true},
        {DataError::out_of_memory(10, 20),
         "Not enough memory for a table of 10 rows and 20 binned columns.", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.message(), c.text);
        EXPECT_EQ(c.error.is_memory_error(), c.memory) << c.text;
    }
}

TEST(DataError, DenseBuilderChecksInOrder) {
    struct Case {
        const char* name;
        Rows rows;
        std::size_t targets;
        DataError expected;
    };
    // Some cases carry two faults at once to fix which is reported: the first has 3 rows for 4
    // targets and also a ragged row 1, and the length wins. The width of row 0 is the expected
    // one, so {1, 2}, {1, 2, 3}, {1} reports row 1 with 2 expected and 3 found.
    const std::vector<Case> cases = {
        {"length before ragged", {{1, 2, 3}, {1, 2}, {1, 2, 3}}, 4, DataError::length_mismatch(3, 4)},
        {"short last row", {{1, 2, 3}, {1, 2, 3}, {1, 2}}, 3, DataError::ragged_row(2, 3, 2)},
        {"first ragged row wins", {{1, 2}, {1, 2, 3}, {1}}, 3, DataError::ragged_row(1, 2, 3)},
        {"rows without targets", {{1}}, 0, DataError::length_mismatch(1, 0)},
    };
    for (const auto& c : cases) {
        auto t = build_table(c.rows, std::vector<double>(c.targets, 0.0), 2, BinsSetting::automatic());
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(t.error(), c.expected) << c.name << ": " << t.error().message();
    }
}

TEST(DataError, SparseBuilderChecksInOrder) {
    struct Case {
        const char* name;
        std::size_t n_rows, n_features;
        Lists lists;
        std::size_t targets;
        DataError expected;
    };
    // The first case breaks all three rules, and the target count is reported. With that put
    // right, the number of lists comes next, expressed as a ragged row with 3 expected and 2
    // found. Row numbers come last: valid ones are 0 to n_rows - 1, so 4 is refused in a table of
    // 4 rows, and the error names the feature, not the row.
    const std::vector<Case> cases = {
        {"targets first", 4, 3, {{9}, {}}, 3, DataError::length_mismatch(4, 3)},
        {"list count", 4, 3, {{9}, {}}, 4, DataError::ragged_row(2, 3, 2)},
        {"row at n_rows", 4, 2, {{0}, {4}}, 4, DataError::non_binary_sparse_column(1)},
        {"first bad feature wins", 4, 3, {{1}, {7, 1}, {5}}, 4, DataError::non_binary_sparse_column(1)},
    };
    for (const auto& c : cases) {
        auto t = build_sparse_table(c.n_rows, c.n_features, c.lists,
                                    std::vector<double>(c.targets, 0.0), 1, BinsSetting::automatic());
        ASSERT_FALSE(t) << c.name;
        EXPECT_EQ(t.error(), c.expected) << c.name << ": " << t.error().message();
    }
}

// Column-major and strided entries give the same table as the row-major one.
TEST(Table, AllEntriesAgree) {
    const std::vector<Rows> inputs = {
        mixed_rows(),
        {{0.0, 1.0, 1.0}, {1.0, 0.0, 1.0}, {1.0, 1.0, 0.0}, {0.0, 0.0, 0.0}},  // sparse road
    };
    for (const Rows& rows : inputs) {
        const std::size_t n = rows.size(), f = rows[0].size();
        std::vector<double> y = mixed_targets();
        Table reference = build_ok(rows, y, 2, BinsSetting::automatic());

        std::vector<std::vector<double>> columns(f, std::vector<double>(n));
        std::vector<double> c_order, f_order;
        // The comma runs both steps for each cell: the cell goes into its column, and c_order
        // grows row by row.
        for (std::size_t r = 0; r < n; ++r)
            for (std::size_t j = 0; j < f; ++j) columns[j][r] = rows[r][j], c_order.push_back(rows[r][j]);
        for (std::size_t j = 0; j < f; ++j)
            for (std::size_t r = 0; r < n; ++r) f_order.push_back(rows[r][j]);

        auto from_columns = build_table_from_columns(columns, y, n, 2, BinsSetting::automatic());
        ASSERT_TRUE(from_columns);
        expect_same_table(reference, *from_columns);
        // Strides count elements, the row stride first: cell (r, j) is data[r * f + j]. For 4 rows
        // by 3 columns, cell (2, 1) is entry 7 here.
        auto from_c = build_table_from_matrix(
            MatrixRef{c_order.data(), n, f, static_cast<std::ptrdiff_t>(f), 1}, y, 2,
            BinsSetting::automatic());
        ASSERT_TRUE(from_c);
        expect_same_table(reference, *from_c);
        // In the column-major buffer the next row is 1 away and the next column n away, so cell
        // (2, 1) is entry 2 + 1 * 4 = 6.
        auto from_f = build_table_from_matrix(
            MatrixRef{f_order.data(), n, f, 1, static_cast<std::ptrdiff_t>(n)}, y, 2,
            BinsSetting::automatic());
        ASSERT_TRUE(from_f);
        expect_same_table(reference, *from_f);
    }
    std::vector<double> values{1, 2};
    auto mismatch = build_table_from_matrix(MatrixRef{values.data(), 2, 1, 1, 1},
                                            std::vector<double>{0}, 0, BinsSetting::automatic());
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), DataError::length_mismatch(2, 1));
}

TEST(Table, FastAccessMatchesCells) {
    std::vector<std::vector<double>> rows;
    // Feature 0 has 300 distinct values, feature 1 is binary and feature 2 has seven distinct
    // values, so wide, binary and narrow columns all occur.
    for (int r = 0; r < 300; ++r) rows.push_back({r * 1.0, (r % 3) == 0 ? 1.0 : 0.0, (r % 7) * 0.5});
    std::vector<double> y(300);
    for (int r = 0; r < 300; ++r) y[r] = r * 0.25;
    Table t = build_ok(rows, y, 1, BinsSetting::fixed(300));
    ASSERT_STREQ(t.kind_name(), "dense");
    // Bins 0 to 299 do not fit in 8 bits, so this column is stored in 16; the seven bins of
    // feature 2 fit in 8.
    EXPECT_EQ(t.binned_column_view(0).storage, BinStorage::U16);
    EXPECT_EQ(t.binned_column_view(1).storage, BinStorage::U8);
    EXPECT_TRUE(t.binned_column_view(1).binary);
    EXPECT_EQ(t.binned_column_view(2).storage, BinStorage::U8);
    EXPECT_FALSE(t.binned_column_view(2).binary);
    EXPECT_EQ(t.binned_column_view(3).storage, BinStorage::U16);  // canary keeps the kind

    auto sparse = build_sparse_table(300, 1, Lists{{5, 17, 299}}, y, 1, BinsSetting::automatic());
    ASSERT_TRUE(sparse);
    // Out of order, with a repeat and the last row, since a gather must follow the request as it
    // stands.
    const std::vector<std::size_t> pick = {299, 0, 5, 5, 17, 128};
    for (const Table* table : {&t, &*sparse}) {
        for (std::size_t c = 0; c < table->n_columns(); ++c) {
            std::vector<std::uint16_t> out(pick.size());
            table->gather_binned(c, pick, out.data());
            for (std::size_t i = 0; i < pick.size(); ++i) {
                EXPECT_EQ(out[i], table->binned_value(c, pick[i]));
                BinnedColumnView v = table->binned_column_view(c);
                if (v.available()) {
                    EXPECT_EQ(v.at(pick[i]), out[i]);
                }
            }
            std::vector<std::uint16_t> all(table->n_rows());
            table->read_binned_column(c, all.data());
            for (std::size_t r = 0; r < all.size(); ++r) ASSERT_EQ(all[r], table->binned_value(c, r));
        }
        for (std::size_t f = 0; f < table->n_features(); ++f) {
            std::vector<double> values(pick.size()), all(table->n_rows());
            table->gather_feature_values(f, pick, values.data());
            table->read_feature_column(f, all.data());
            for (std::size_t i = 0; i < pick.size(); ++i)
                EXPECT_EQ(bits(values[i]), bits(table->feature_value(f, pick[i])));
            for (std::size_t r = 0; r < all.size(); ++r)
                ASSERT_EQ(bits(all[r]), bits(table->feature_value(f, r)));
        }
        std::vector<double> targets(pick.size());
        table->gather_targets(pick, targets.data());
        for (std::size_t i = 0; i < pick.size(); ++i) EXPECT_EQ(targets[i], y[pick[i]]);
        ASSERT_NE(table->target_data(), nullptr);
        EXPECT_EQ(table->target_data()[17], y[17]);
    }
}

TEST(Table, CopiesAreIndependentAndEqual) {
    Table dense = build_ok(mixed_rows(), mixed_targets(), 2, BinsSetting::fixed(3));
    auto sparse = build_sparse_table(3, 2, Lists{{0, 2}, {1}}, {1, 2, 3}, 1, BinsSetting::automatic());
    ASSERT_TRUE(sparse);
    for (const Table* t : {&dense, &*sparse}) {
        auto copy = t->deep_copy();
        ASSERT_TRUE(copy);
        expect_same_table(*t, *copy);
        // A deep copy has its own target array, so the pointers differ. For the plain copy below
        // just equal contents are required.
        EXPECT_NE(copy->target_data(), t->target_data());
        Table shallow = *t;
        expect_same_table(*t, shallow);
    }
}

TEST(Table, ImpossibleSizesAreErrorsNotCrashes) {
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    // n_features * (1 + canaries) overflows.
    auto overflow = build_table({{1.5, 2.5}, {0.5, 3.5}}, {0, 0}, max / 2, BinsSetting::automatic());
    // With a 64-bit size_t, 1 + max / 2 is 2^63, and times 2 features it wraps to 0: an unchecked
    // product would ask for no columns at all.
    ASSERT_FALSE(overflow);
    EXPECT_EQ(overflow.error(), DataError::too_large(2, 2, max / 2));
    // Here 1 + canaries already wraps to 0, before any multiplication.
    auto overflow_rounds = build_table({{1.5}}, {0}, max, BinsSetting::automatic());
    ASSERT_FALSE(overflow_rounds);
    EXPECT_TRUE(overflow_rounds.error().is_memory_error());
    // Representable but far beyond any memory.
    auto too_many = build_table({{1.5}, {2.5}}, {0, 0}, std::size_t{1} << 50, BinsSetting::automatic());
    // 2^50 + 1 columns can be counted but not stored, so the error is OutOfMemory and not the
    // overflow one.
    ASSERT_FALSE(too_many);
    EXPECT_TRUE(std::holds_alternative<DataError::OutOfMemory>(too_many.error().value));
    auto sparse = build_sparse_table(2, 1, Lists{{1}}, {0, 0}, std::size_t{1} << 50,
                                     BinsSetting::automatic());
    ASSERT_FALSE(sparse);
    EXPECT_TRUE(std::holds_alternative<DataError::OutOfMemory>(sparse.error().value));
    // A table without features has no columns, whatever the rounds: no work, no error.
    auto no_features = build_table({{}, {}}, {0, 0}, max, BinsSetting::automatic());
    ASSERT_TRUE(no_features);
    EXPECT_EQ(no_features->n_columns(), 0u);
}

}  // namespace
}  // namespace wendlemoor

namespace wendlemoor {
namespace {

// A minimal view that hands out the inner column through a row map and relies on the default
// fast paths of TableAccess for everything else.
class ReversedRows final : public TableAccess {
public:
    explicit ReversedRows(const Table& inner) : inner_(inner) {
        // Comparing before the decrement lets the unsigned counter reach 0 and stop there; for
        // four rows the map becomes 3, 2, 1, 0.
        for (std::size_t r = inner.n_rows(); r-- > 0;) map_.push_back(r);
    }
    std::size_t n_rows() const override { return map_.size(); }
    std::size_t n_features() const override { return inner_.n_features(); }
    std::size_t canaries() const override { return inner_.canaries(); }
    std::size_t max_bins() const override { return inner_.max_bins(); }
    std::size_t n_columns() const override { return inner_.n_columns(); }
    double feature_value(std::size_t f, std::size_t r) const override {
        return inner_.feature_value(f, map_.at(r));
    }
    bool is_binary_feature(std::size_t f) const override { return inner_.is_binary_feature(f); }
    std::uint16_t binned_value(std::size_t c, std::size_t r) const override {
        return inner_.binned_value(c, map_.at(r));
    }
    std::optional<bool> binary_value(std::size_t c, std::size_t r) const override {
        return inner_.binary_value(c, map_.at(r));
    }
    // Reordering rows leaves facts about whole columns alone, so these calls pass straight
    // through.
    FeatureSource column_source(std::size_t c) const override { return inner_.column_source(c); }
    bool is_binary_column(std::size_t c) const override { return inner_.is_binary_column(c); }
    double target_value(std::size_t r) const override { return inner_.target_value(map_.at(r)); }
    bool is_canary(std::size_t c) const override { return inner_.is_canary(c); }
    BinnedColumnView binned_column_view(std::size_t c) const override {
        BinnedColumnView v = inner_.binned_column_view(c);
        // Without an inner view there is no array to map, so the caller gets an empty view and
        // must read some other way.
        if (!v.available()) return {};
        // The view borrows the storage of map_, so it must not outlive this object. The map is
        // filled in the constructor and not changed after that, which keeps the pointer valid.
        v.row_map = map_.data();
        v.n_rows = map_.size();
        return v;
    }

private:
    // Held by reference: the wrapped table has to outlive this object.
    const Table& inner_;
    // Entry r is the row of the inner table that appears here as row r.
    std::vector<std::size_t> map_;
};

TEST(TableAccess, DefaultFastPathsHonourRowMaps) {
    Table t = build_ok(mixed_rows(), mixed_targets(), 1, BinsSetting::automatic());
    ReversedRows view(t);
    const std::vector<std::size_t> pick = {0, 3, 3, 1};
    for (std::size_t c = 0; c < view.n_columns(); ++c) {
        std::vector<std::uint16_t> out(pick.size()), all(view.n_rows());
        view.gather_binned(c, pick, out.data());
        view.read_binned_column(c, all.data());
        for (std::size_t i = 0; i < pick.size(); ++i) EXPECT_EQ(out[i], view.binned_value(c, pick[i]));
        for (std::size_t r = 0; r < all.size(); ++r) EXPECT_EQ(all[r], view.binned_value(c, r));
    }
    std::vector<double> targets(pick.size()), values(view.n_rows());
    view.gather_targets(pick, targets.data());
    // Rows 0, 3, 3, 1 of the view are rows 3, 0, 0, 2 of the table, whose targets are 40, 10, 10,
    // 30.
    EXPECT_EQ(targets, (std::vector<double>{40, 10, 10, 30}));
    view.read_feature_column(0, values.data());
    EXPECT_EQ(values, (std::vector<double>{2.5, 0.5, 2.5, 1.5}));
    // The default hands out no array: the table's own targets lie in another order than the rows
    // of this view.
    EXPECT_EQ(view.target_data(), nullptr);
    const std::size_t beyond[] = {4};
    std::uint16_t out[1];
    // The Panic has to come from the default path's own row check, since map_.at would throw
    // std::out_of_range.
    EXPECT_THROW(view.gather_binned(0, beyond, out), Panic);
    // A view that does not forward its bins setting is caught at once.
    EXPECT_THROW(view.bins_setting(), Panic);
}

}  // namespace
}  // namespace wendlemoor
