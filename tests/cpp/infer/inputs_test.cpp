/*
 * Checks how prediction inputs become a binned table and which error a bad input gets. Rows,
 * columns, named columns, sparse row lists and training tables each go through their own prepare
 * function together with the model's bin boundaries, and the tests read the result back through
 * its accessors. Many inputs hold two faults at once, so the expected error also fixes the order
 * of the checks. Errors are compared as whole values, with their feature, row and count fields,
 * and their message text is tested separately.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "support/panic.hpp"
#include "data/table.hpp"
#include "infer/errors.hpp"
#include "infer/inputs.hpp"

namespace wendlemoor {
namespace {

// Its negation, -kNaN, is used as a separate input: the sign puts it below -inf in the order used
// for binning, while kNaN comes above +inf.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::vector<NumericBinBoundary> bounds(std::initializer_list<std::pair<int, double>> list) {
    std::vector<NumericBinBoundary> out;
    for (auto [bin, upper] : list) out.push_back({static_cast<std::uint16_t>(bin), upper});
    return out;
}

// Feature 0 numeric with four bins, feature 1 binary.
BinBoundaries two_features() {
    // A list of bounds makes a feature numeric and std::nullopt makes it binary. Upper bounds are
    // inclusive, so bin 1 takes values above 3.0 up to and including 5.0.
    return {bounds({{0, 3.0}, {1, 5.0}, {2, 8.0}, {3, 10.0}}), std::nullopt};
}

// Returns the error by value, so it stays usable after the temporary result of a prepare call is
// gone.
InferenceError error_of(const std::expected<InferenceTable, InferenceError>& result) {
    EXPECT_FALSE(result.has_value());
    return result.error();
}

// The fields stand in the order expected, then found, while some texts name the found count first:
// {5, 3} reads as 3 features given and 5 expected. Swapping two fields of the same type would
// still compile, and only the text would show it.
TEST(InferenceErrorText, PlaceholdersInDocumentedOrder) {
    EXPECT_EQ(InferenceError(InferenceError::FeatureCountMismatch{5, 3}).message(),
              "Inference input has 3 features, but the model expects 5.");
    EXPECT_EQ(InferenceError(InferenceError::ColumnLengthMismatch{"f2", 6, 4}).message(),
              "Feature 'f2' has 4 values, expected 6.");
    EXPECT_EQ(InferenceError(InferenceError::RaggedRows{1, 2, 1}).message(),
              "Ragged inference row at index 1: expected 2 columns, found 1.");
    // The sign of zero must survive formatting, since -0.0 is refused where 0.0 is accepted and a
    // plain "0" would make the message puzzling.
    EXPECT_EQ(InferenceError(InferenceError::InvalidBinaryValue{0, 3, -0.0}).message(),
              "Feature 0 at row 3 must be binary for inference, found -0.");
    EXPECT_EQ(InferenceError(InferenceError::InvalidBinaryValue{2, 0, kNaN}).message(),
              "Feature 2 at row 0 must be binary for inference, found NaN.");
    EXPECT_EQ(InferenceError(InferenceError::MissingFeature{"f1"}).message(),
              "Missing required feature 'f1'.");
    EXPECT_EQ(InferenceError(InferenceError::UnexpectedFeature{"x"}).message(),
              "Unexpected feature 'x'.");
    EXPECT_EQ(InferenceError(InferenceError::ProbabilityPredictionRequiresClassification{}).message(),
              "predict_proba is only available for classification models.");
    EXPECT_EQ(OptimizeError(OptimizeError::InvalidPhysicalCoreCount{0, 8}).message(),
              "Requested 0 physical cores, but the available physical core count is 8.");
    EXPECT_EQ(IntrospectionError(IntrospectionError::LeafIndexOutOfBounds{9, 4}).message(),
              "Leaf index 9 is out of bounds for tree with 4 leaves.");
}

// A value goes to the first bin whose upper bound is not below it: 3.5 is past 3.0 but within 5.0,
// so it gets bin 1. Values past the last bound, such as 11.0, stay in the last bin.
TEST(NumericBinning, StoredBoundariesAloneDecide) {
    const auto b = bounds({{0, 3.0}, {1, 5.0}, {2, 8.0}, {3, 10.0}});
    struct Case { double value; int bin; };
    const Case cases[] = {
        {3.0, 0}, {-100.0, 0}, {3.5, 1}, {5.0, 1}, {8.0, 2}, {9.0, 3}, {10.0, 3},
        {11.0, 3}, {kInf, 3}, {kNaN, 3}, {-kInf, 0}, {-kNaN, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(bin_numeric_value(c.value, b), c.bin) << c.value;
    // Without any bounds the answer is bin 0.
    EXPECT_EQ(bin_numeric_value(7.0, {}), 0);
}

// Ordinary comparison treats -0.0 and 0.0 as equal and cannot order NaN, so it could not tell
// these bins apart; the total order runs -0.0, 0.0, 4.0, +inf, +NaN.
TEST(NumericBinning, TotalOrderKeepsTrainingBinsOfSignedZerosAndNaN) {
    // Training values -0.0, +0.0 and NaN each in a bin of their own.
    const auto b = bounds({{0, -0.0}, {1, 0.0}, {2, 4.0}, {3, kNaN}});
    EXPECT_EQ(bin_numeric_value(-0.0, b), 0);
    EXPECT_EQ(bin_numeric_value(0.0, b), 1);
    EXPECT_EQ(bin_numeric_value(4.0, b), 2);
    EXPECT_EQ(bin_numeric_value(kNaN, b), 3);
    // No bound equals +inf, so it falls to the next one above 4.0, which is the NaN bound of bin
    // 3.
    EXPECT_EQ(bin_numeric_value(kInf, b), 3);
}

TEST(BinaryInputValue, OnlyExactZeroAndOne) {
    EXPECT_EQ(binary_input_value(0.0, 0, 0), false);
    EXPECT_EQ(binary_input_value(1.0, 0, 0), true);
    for (double bad : {-0.0, kNaN, 0.5, 2.0, -1.0}) {
        auto r = binary_input_value(bad, 4, 7);
        ASSERT_FALSE(r.has_value());
        // The round with kNaN needs an equality of errors that holds for NaN, which plain == on
        // doubles does not.
        EXPECT_EQ(r.error(), InferenceError(InferenceError::InvalidBinaryValue{4, 7, bad}));
    }
}

// Accessors take the feature first and the row second. The rows given here are therefore read back
// transposed: feature 0 holds 3.0, 9.0 and NaN, which fall into bins 0, 3 and 3.
TEST(PrepareRows, BuildsBinnedTableReadThroughTableAccess) {
    auto table = prepare_row_input({{3.0, 1.0}, {9.0, 0.0}, {kNaN, 1.0}}, two_features());
    ASSERT_TRUE(table.has_value());
    const TableAccess& t = *table;
    EXPECT_EQ(t.n_rows(), 3u);
    EXPECT_EQ(t.n_features(), 2u);
    EXPECT_EQ(t.n_columns(), 2u);
    EXPECT_EQ(t.canaries(), 0u);
    EXPECT_EQ(t.max_bins(), 128u);
    EXPECT_FALSE(t.is_binary_feature(0));
    EXPECT_TRUE(t.is_binary_column(1));
    EXPECT_EQ(t.binned_value(0, 0), 0);
    EXPECT_EQ(t.binned_value(0, 1), 3);
    EXPECT_EQ(t.binned_value(0, 2), 3);
    EXPECT_EQ(t.binned_value(1, 1), 0);
    // A numeric feature has no binary value, so the accessor answers nullopt instead of converting
    // the bin.
    EXPECT_EQ(t.binary_value(0, 0), std::nullopt);
    EXPECT_EQ(t.binary_value(1, 0), std::optional<bool>(true));
    // The raw value stays readable beside its bin: 9.0 here, bin 3 above.
    EXPECT_EQ(t.feature_value(0, 1), 9.0);
    EXPECT_EQ(t.feature_value(1, 2), 1.0);
    // Inference inputs carry no targets, and the accessor answers 0.0 for them.
    EXPECT_EQ(t.target_value(2), 0.0);
    EXPECT_EQ(t.column_source(1), FeatureSource::real(1));
    EXPECT_FALSE(t.is_canary(0));
    // The fast view answers like the accessor.
    BinnedColumnView v = t.binned_column_view(0);
    ASSERT_TRUE(v.available());
    EXPECT_EQ(v.at(1), 3);
    // Both calls go one past the end, feature 2 of 2 and row 3 of 3, and must panic.
    EXPECT_THROW(t.binned_value(2, 0), Panic);
    EXPECT_THROW(t.binned_value(0, 3), Panic);
}

// Row shapes are checked over the whole input before any value is, so a later short row wins over
// an earlier bad value.
TEST(PrepareRows, ChecksInOrder) {
    EXPECT_EQ(error_of(prepare_row_input({{1, 2}, {3}}, two_features())),
              InferenceError(InferenceError::RaggedRows{1, 2, 1}));
    // The ragged row is found before the non-binary value of row 0.
    EXPECT_EQ(error_of(prepare_row_input({{1, 0.5}, {3}}, two_features())),
              InferenceError(InferenceError::RaggedRows{1, 2, 1}));
    EXPECT_EQ(error_of(prepare_row_input({{1, 1.0}, {2, -0.0}}, two_features())),
              InferenceError(InferenceError::InvalidBinaryValue{1, 1, -0.0}));
    // With no rows there is no width to measure, so the feature count comes from the model's
    // boundaries.
    auto empty = prepare_row_input({}, two_features());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->n_rows(), 0u);
    EXPECT_EQ(empty->n_features(), 2u);
}

TEST(PrepareColumns, SameAnswersAsRows) {
    // A missing column is reported as a ragged row 0 with one value of two, the error the same
    // data would give as rows, and not as a feature count mismatch.
    EXPECT_EQ(error_of(prepare_column_input({{1.0, 2.0}}, 2, two_features())),
              InferenceError(InferenceError::RaggedRows{0, 2, 1}));
    // With zero rows no row can be too short, so this passes and still has the model's two
    // features.
    auto empty = prepare_column_input({{}}, 0, two_features());
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->n_features(), 2u);
    auto ok = prepare_column_input({{4.0, 8.0}, {1.0, 0.0}}, 2, two_features());
    ASSERT_TRUE(ok.has_value());
    // 4.0 lies between the bounds 3.0 and 5.0 and gets bin 1; 8.0 equals the bound of bin 2 and
    // stays in it.
    EXPECT_EQ(ok->binned_value(0, 0), 1);
    EXPECT_EQ(ok->binned_value(0, 1), 2);
}

TEST(PrepareNamed, NameChecksAndLengths) {
    const BinBoundaries b = two_features();
    struct Case {
        const char* what;
        NamedColumns input;
        InferenceError expected;
    };
    // A missing name is reported before an unexpected one, which shows when the input has as many
    // keys as the model has features: f0 with f2 complains about f1, not f2. Lengths are measured
    // against the first key, so f1 with 4 values fails against the 3 of f0.
    const std::vector<Case> cases = {
        {"unexpected key beside all names", {{"f0", {1}}, {"f1", {1}}, {"x", {1}}},
         InferenceError::UnexpectedFeature{"x"}},
        {"wrong key with K == F", {{"f0", {1}}, {"f2", {1}}}, InferenceError::MissingFeature{"f1"}},
        {"missing before unexpected", {{"f1", {1}}, {"x", {1}}, {"y", {1}}},
         InferenceError::MissingFeature{"f0"}},
        {"length against first key", {{"f0", {1, 2, 3}}, {"f1", {1, 0, 1, 0}}},
         InferenceError::ColumnLengthMismatch{"f1", 3, 4}},
        {"bare f is not a name", {{"f", {1}}, {"f0", {1}}, {"f1", {1}}},
         InferenceError::UnexpectedFeature{"f"}},
        {"index beyond F", {{"f0", {1}}, {"f1", {1}}, {"f2", {1}}},
         InferenceError::UnexpectedFeature{"f2"}},
        {"binary check after names", {{"f0", {1}}, {"f1", {0.5}}},
         InferenceError::InvalidBinaryValue{1, 0, 0.5}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(prepare_named_input(c.input, b)), c.expected) << c.what;
    }
    // Keys such as f01 and f+1 name real features, so the extra keys are accepted and ignored.
    auto ok = prepare_named_input({{"f0", {4.0}}, {"f01", {9}}, {"f+1", {9}}, {"f1", {1.0}}}, b);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->binned_value(0, 0), 1);
    // The value comes from f1 itself: the 9 under f01 or f+1 would have failed the binary check of
    // feature 1.
    EXPECT_EQ(ok->binned_value(1, 0), 1);
}

// The arguments are the row count, the feature count and, for each feature, the rows where it is
// 1.
TEST(PrepareSparse, ChecksInOrder) {
    const BinBoundaries binary = {std::nullopt, std::nullopt};
    EXPECT_EQ(error_of(prepare_sparse_input(3, 3, {{}, {}, {}}, binary)),
              InferenceError(InferenceError::FeatureCountMismatch{2, 3}));
    // A numeric model feature refuses sparse input even with an empty row list.
    EXPECT_EQ(error_of(prepare_sparse_input(3, 2, {{}, {}}, two_features())),
              InferenceError(InferenceError::InvalidBinaryValue{0, 0, 1.0}));
    // Row 3 does not exist among three rows. The error gives the length that index would need, 3 +
    // 1 = 4, against the expected 3.
    EXPECT_EQ(error_of(prepare_sparse_input(3, 2, {{0}, {1, 3}}, binary)),
              InferenceError(InferenceError::ColumnLengthMismatch{"f1", 3, 4}));
    // Row lists may be unsorted and hold duplicates: {2, 0, 2} sets rows 0 and 2 once and leaves
    // row 1 at 0.
    auto ok = prepare_sparse_input(3, 2, {{2, 0, 2}, {}}, binary);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->binned_value(0, 0), 1);
    EXPECT_EQ(ok->binned_value(0, 1), 0);
    EXPECT_EQ(ok->binned_value(0, 2), 1);
    EXPECT_EQ(ok->binned_value(1, 2), 0);
}

// After the count of columns, each column is checked in full, length and then values, before the
// next one.
TEST(BuildInferenceTable, FirstFailingColumnDecides) {
    EXPECT_EQ(error_of(build_inference_table({{1.0}}, two_features())),
              InferenceError(InferenceError::FeatureCountMismatch{2, 1}));
    // Column 0 is numeric (no value check); column 1's length is checked before its values.
    EXPECT_EQ(error_of(build_inference_table({{1.0, 2.0}, {0.5}}, two_features())),
              InferenceError(InferenceError::ColumnLengthMismatch{"f1", 2, 1}));
    const BinBoundaries binary = {std::nullopt, std::nullopt};
    // Column 1 is too short as well, but the 2.0 in column 0 is met first.
    EXPECT_EQ(error_of(build_inference_table({{2.0, 1.0}, {0.0}}, binary)),
              InferenceError(InferenceError::InvalidBinaryValue{0, 0, 2.0}));
}

TEST(PrepareTable, RawValuesBinnedWithModelBoundaries) {
    // The table's own bins (one bin per value here) are not what prediction reads.
    auto table = build_table({{3.5, 1.0}, {9.0, 0.0}, {1.0, 1.0}}, {0, 0, 0}, 0,
                             BinsSetting::automatic());
    ASSERT_TRUE(table.has_value());
    auto prepared = prepare_table_input(*table, two_features());
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(prepared->binned_value(0, 0), 1);
    // This value tells the two sets of bins apart: 9.0 is the third distinct value, so bin 2 in
    // the table's own bins, but bin 3 under the model's bounds.
    EXPECT_EQ(prepared->binned_value(0, 1), 3);
    EXPECT_EQ(prepared->binned_value(0, 2), 0);
    EXPECT_EQ(prepared->binary_value(1, 1), std::optional<bool>(false));

    // Fewer features than the model: refused, never read out of bounds.
    auto narrow = build_table({{3.5}, {9.0}}, {0, 0}, 0, BinsSetting::automatic());
    ASSERT_TRUE(narrow.has_value());
    EXPECT_EQ(error_of(prepare_table_input(*narrow, two_features())),
              InferenceError(InferenceError::FeatureCountMismatch{2, 1}));

    // A numeric column where the model has a binary feature is checked value by value.
    auto numeric = build_table({{3.5, 0.0}, {9.0, 0.25}}, {0, 0}, 0, BinsSetting::automatic());
    ASSERT_TRUE(numeric.has_value());
    // The 0.0 in row 0 passes, so the error names row 1, the first value that is neither 0 nor 1.
    EXPECT_EQ(error_of(prepare_table_input(*numeric, two_features())),
              InferenceError(InferenceError::InvalidBinaryValue{1, 1, 0.25}));
}

TEST(PrepareTable, FeaturesPastTheModelsAreNeverRead) {
    // The third column would fail a binary check (0.25, NaN, -0.0): a table wider than the
    // model is read on its first F features only.
    auto wide = build_table({{3.5, 1.0, 0.25}, {9.0, 0.0, kNaN}, {1.0, 1.0, -0.0}}, {0, 0, 0}, 0,
                            BinsSetting::automatic());
    auto exact = build_table({{3.5, 1.0}, {9.0, 0.0}, {1.0, 1.0}}, {0, 0, 0}, 0,
                             BinsSetting::automatic());
    ASSERT_TRUE(wide.has_value());
    ASSERT_TRUE(exact.has_value());
    const PreparePlan all;                                // every feature kept
    const PreparePlan only_binary{{false, true}, {}, nullptr};  // feature 0 skipped
    // The null pointer stands for the overload without a plan, so the loop covers both overloads
    // with the same expectations.
    for (const PreparePlan* plan : {static_cast<const PreparePlan*>(nullptr), &all, &only_binary}) {
        auto from_wide = plan ? prepare_table_input(*wide, two_features(), *plan)
                              : prepare_table_input(*wide, two_features());
        auto from_exact = plan ? prepare_table_input(*exact, two_features(), *plan)
                               : prepare_table_input(*exact, two_features());
        ASSERT_TRUE(from_wide.has_value()) << from_wide.error().message();
        ASSERT_TRUE(from_exact.has_value());
        ASSERT_EQ(from_wide->n_features(), 2u);
        ASSERT_EQ(from_wide->n_rows(), 3u);
        for (std::size_t f = 0; f < 2; ++f) {
            // Under only_binary feature 0 is marked as skipped and has no bins to compare, which
            // leaves feature 1 as the one checked.
            if (from_exact->columns()[f].skipped) continue;
            for (std::size_t r = 0; r < 3; ++r)
                EXPECT_EQ(from_wide->binned_value(f, r), from_exact->binned_value(f, r)) << f << r;
        }
    }

    // The used columns keep their binary check.
    auto bad = build_table({{3.5, 0.5, 1.0}, {9.0, 0.0, 1.0}}, {0, 0}, 0, BinsSetting::automatic());
    ASSERT_TRUE(bad.has_value());
    EXPECT_EQ(error_of(prepare_table_input(*bad, two_features())),
              InferenceError(InferenceError::InvalidBinaryValue{1, 0, 0.5}));
    // A plan that keeps every feature must give the same error as the call without a plan.
    EXPECT_EQ(error_of(prepare_table_input(*bad, two_features(), all)),
              InferenceError(InferenceError::InvalidBinaryValue{1, 0, 0.5}));
}

// Sparse columns store one byte per row and leave the raw values empty, so code that reads values
// directly must handle a binary column without them.
TEST(PrepareSparse, BinaryBytesWithoutValues) {
    const BinBoundaries binary = {std::nullopt, std::nullopt};
    auto table = prepare_sparse_input(4, 2, {{3, 0, 3}, {}}, binary);
    ASSERT_TRUE(table.has_value());
    ASSERT_EQ(table->n_rows(), 4u);
    for (const InferenceColumn& column : table->columns()) {
        EXPECT_TRUE(column.binary);
        EXPECT_TRUE(column.values.empty());
    }
    EXPECT_EQ(table->columns()[0].bytes, (StaggeredPageVector<std::uint8_t>{1, 0, 0, 1}));
    EXPECT_EQ(table->columns()[1].bytes, (StaggeredPageVector<std::uint8_t>{0, 0, 0, 0}));
    // With no stored values, this 1.0 has to come from the byte of row 3.
    EXPECT_EQ(table->feature_value(0, 3), 1.0);
    // No features: no rows, whatever the shape claims.
    auto empty = prepare_sparse_input(5, 0, {}, BinBoundaries{});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->n_rows(), 0u);
}

}  // namespace
}  // namespace wendlemoor
