// Inputs read in place and binned only as far as the model's tests need, and the chunked
// evaluation paths: every answer must be the one the plain preparation and the row-by-row
// rules give.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "data/table.hpp"
#include "infer/errors.hpp"
#include "infer/inputs.hpp"
#include "infer/predict.hpp"
#include "infer/runtime/executor.hpp"
#include "support/panic.hpp"
#include "support/spare_buffers.hpp"
#include "support/stop.hpp"
#include "support/thread_pool.hpp"

namespace wendlemoor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Numeric values with the cases binning must get right: signed zeros, NaNs of both signs,
// infinities, exact bounds and values between them.
std::vector<double> awkward_values(std::size_t n, std::uint32_t seed) {
    // A fixed seed keeps the data the same on each run. The range reaches past the bounds of
    // rising_bounds, which lie between -5 and 5, so values below and above them occur too.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> uniform(-6.0, 6.0);
    const double special[] = {0.0, -0.0, kNaN, -kNaN, kInf, -kInf, 1.0, -2.5, 3.0, 5e-324};
    std::vector<double> out(n);
    // Every seventh slot takes the next special value: index 0 gets 0.0, 7 gets -0.0, 14 gets NaN,
    // and the cycle starts again at index 70.
    for (std::size_t i = 0; i < n; ++i) out[i] = i % 7 == 0 ? special[(i / 7) % std::size(special)] : uniform(rng);
    return out;
}

// Ascending bounds with bins 0, 1, 2, ... (signed zeros and a NaN bound included).
std::vector<NumericBinBoundary> rising_bounds(std::size_t n) {
    std::vector<NumericBinBoundary> out;
    // Bounds rise from -5 in steps of 10 / n. With n = 100 they hit -2.5, 1.0 and 3.0 exactly at
    // bins 25, 60 and 80, which are among the special values above.
    for (std::size_t i = 0; i < n; ++i) out.push_back({static_cast<std::uint16_t>(i), -5.0 + 10.0 * double(i) / double(n)});
    if (n > 4) {
        // The two middle bounds become neighbours that differ in sign alone. With n = 100, bin 49
        // moves from about -0.1 to -0.0 and bin 50 is 0.0, so the order still holds.
        out[n / 2 - 1].upper_bound = -0.0;
        out[n / 2].upper_bound = 0.0;
    }
    // A NaN bound belongs at the end, because it ranks above ordinary numbers; elsewhere it would
    // break the ascending order.
    if (n > 2) out.back().upper_bound = kNaN;
    return out;
}

// Reading through binned_value hides whether a column is stored in 8 or 16 bits, so differently
// stored tables can be compared. The feature must have been binned, as the accessor panics
// otherwise.
std::vector<std::uint16_t> bins_of(const InferenceTable& table, std::size_t feature) {
    std::vector<std::uint16_t> out(table.n_rows());
    for (std::size_t r = 0; r < out.size(); ++r) out[r] = table.binned_value(feature, r);
    return out;
}

// Plans receive the raw pointer, so the test must hold the returned owner for as long as it
// prepares inputs with it.
std::shared_ptr<ThreadPool> pool_of(std::size_t threads) {
    auto pool = ThreadPool::create(threads);
    EXPECT_TRUE(pool.has_value());
    return *pool;
}

TEST(InPlaceInputs, EveryLayoutAndElementTypeBinsLikeTheCopyingPath) {
    // Features: numeric (many bounds), binary, numeric (one bound), numeric (no bounds),
    // numeric (bins above 255, stored at 16 bits). 5000 rows span several blocks.
    const std::size_t n = 5000;
    std::vector<NumericBinBoundary> wide;
    // Bins run up to 299, which does not fit in a byte and forces the 16-bit storage checked
    // further down.
    for (int i = 0; i < 300; ++i) wide.push_back({static_cast<std::uint16_t>(i), -6.0 + 0.04 * i});
    const BinBoundaries boundaries{rising_bounds(100), std::nullopt, rising_bounds(1),
                                   std::vector<NumericBinBoundary>{}, wide};
    std::vector<std::vector<double>> columns{awkward_values(n, 1), {}, awkward_values(n, 2), awkward_values(n, 3),
                                             awkward_values(n, 4)};
    for (std::size_t r = 0; r < n; ++r) columns[1].push_back(r % 3 == 0 ? 1.0 : 0.0);
    auto expected = prepare_column_input(columns, n, boundaries);
    ASSERT_TRUE(expected.has_value());

    // Row-major and column-major copies of the same matrix.
    std::vector<double> row_major(n * 5), col_major(n * 5);
    // Row 2, column 3 lands at 2 * 5 + 3 = 13 in the row-major copy and at 3 * 5000 + 2 = 15002 in
    // the other.
    for (std::size_t r = 0; r < n; ++r)
        for (std::size_t c = 0; c < 5; ++c) row_major[r * 5 + c] = col_major[c * n + r] = columns[c][r];
    const auto* rm = reinterpret_cast<const char*>(row_major.data());
    const auto* cm = reinterpret_cast<const char*>(col_major.data());
    const auto pool = pool_of(3);
    // Each source is prepared both without a pool and with one; splitting the work must not change
    // a bin.
    for (const ThreadPool* p : {static_cast<const ThreadPool*>(nullptr), static_cast<const ThreadPool*>(pool.get())}) {
        // The strides are in bytes, first from row to row, then from column to column: 40 and 8
        // for the row-major copy, 8 and 40000 for the column-major one.
        for (const ColumnSources& sources :
             {ColumnSources::matrix(rm, n, 5, 5 * sizeof(double), sizeof(double), SourceElement::Float64),
              ColumnSources::matrix(cm, n, 5, sizeof(double), n * sizeof(double), SourceElement::Float64),
              ColumnSources::of(columns, n)}) {
            // Empty lists in the plan ask for no shortcuts, so the bins must be equal here and not
            // merely compare alike.
            auto got = prepare_source_input(sources, boundaries, PreparePlan{{}, {}, p});
            ASSERT_TRUE(got.has_value());
            for (std::size_t f = 0; f < 5; ++f) EXPECT_EQ(bins_of(*got, f), bins_of(*expected, f)) << f;
            EXPECT_TRUE(got->columns()[4].bins.size() == n && !got->columns()[4].narrow);
        }
    }

    // Integer and bool elements convert like NumPy's values do.
    const BinBoundaries small{rising_bounds(6), std::nullopt};
    // Both features sit side by side in each row, at 2 * r and 2 * r + 1.
    std::vector<std::int64_t> i64(2 * n);
    std::vector<std::int32_t> i32(2 * n);
    std::vector<std::uint8_t> flags(2 * n);
    std::vector<std::vector<double>> as_double(2, std::vector<double>(n));
    for (std::size_t r = 0; r < n; ++r) {
        // The cast comes before the subtraction so that the arithmetic is signed; the values run
        // from -6 to 6.
        i64[2 * r] = static_cast<std::int64_t>(r % 13) - 6;
        i32[2 * r] = static_cast<std::int32_t>(i64[2 * r]);
        flags[2 * r] = static_cast<std::uint8_t>(r % 2);
        // The second feature is binary and may hold just 0 or 1, in each of the three element
        // types.
        i64[2 * r + 1] = i32[2 * r + 1] = flags[2 * r + 1] = static_cast<std::uint8_t>(r % 5 == 0);
        as_double[1][r] = static_cast<double>(r % 5 == 0);
    }
    for (auto [data, size, element] : {std::tuple{reinterpret_cast<const char*>(i64.data()), sizeof(std::int64_t),
                                                  SourceElement::Int64},
                                       std::tuple{reinterpret_cast<const char*>(i32.data()), sizeof(std::int32_t),
                                                  SourceElement::Int32},
                                       std::tuple{reinterpret_cast<const char*>(flags.data()), std::size_t{1},
                                                  SourceElement::Bool}}) {
        for (std::size_t r = 0; r < n; ++r)
            as_double[0][r] = element == SourceElement::Bool ? double(flags[2 * r]) : double(i64[2 * r]);
        // The expected bins are worked out anew for each element type, since the bool matrix holds
        // 0 and 1 in its first column where the integer ones hold -6 to 6.
        auto want = prepare_column_input(as_double, n, small);
        auto got = prepare_source_input(
            ColumnSources::matrix(data, n, 2, static_cast<std::ptrdiff_t>(2 * size), static_cast<std::ptrdiff_t>(size),
                                  element),
            small, PreparePlan{});
        ASSERT_TRUE(want.has_value() && got.has_value());
        EXPECT_EQ(bins_of(*got, 0), bins_of(*want, 0));
        EXPECT_EQ(bins_of(*got, 1), bins_of(*want, 1));
    }
}

// A plan that lists thresholds may return bin numbers other than the true ones, as long as each
// test "bin <= threshold" comes out the same. With the single threshold 50, a value of true bin 10
// may come back as another bin up to 50, but not as 51.
TEST(InPlaceInputs, ThresholdBinsCompareLikeTheTrueBins) {
    const std::size_t n = 3000;
    const std::vector<double> values = awkward_values(n, 9);
    struct Case {
        const char* name;
        std::vector<NumericBinBoundary> bounds;
        std::vector<std::uint16_t> thresholds;
    };
    std::vector<NumericBinBoundary> gaps = rising_bounds(40);
    // Bins become 2, 5, 8, ... 119, so thresholds 0 and 1 lie below the first bin, 4 falls in a
    // gap, and 120 lies past the last.
    for (std::size_t i = 0; i < gaps.size(); ++i) gaps[i].bin = static_cast<std::uint16_t>(3 * i + 2);
    std::vector<NumericBinBoundary> falling = rising_bounds(10);
    // Swapping two bin numbers means a higher value no longer implies a higher bin, so a threshold
    // cannot be turned into a single cut on the values.
    std::swap(falling[3].bin, falling[4].bin);
    std::vector<NumericBinBoundary> wide = rising_bounds(300);  // kept at 16 bits
    std::vector<NumericBinBoundary> unsorted = rising_bounds(10);
    // Here the bounds themselves are out of order, and the result must still agree with the
    // copying path.
    std::swap(unsorted[2].upper_bound, unsorted[6].upper_bound);
    const Case cases[] = {
        {"few thresholds", rising_bounds(100), {3, 40, 41, 97}},
        {"one threshold", rising_bounds(100), {50}},
        {"at and past the last bin", rising_bounds(20), {19, 200, 65535}},
        {"below the first bin", gaps, {0, 1, 2, 60}},
        {"bins with gaps", gaps, {4, 5, 30, 119, 120}},
        {"bins above 255", wide, {7, 260, 290}},
        {"many thresholds", wide, {1, 5, 9, 20, 40, 70, 100, 149, 150, 151, 200, 230, 256, 257, 270, 280, 298}},
        {"bins not rising: exact bins", falling, {2, 5}},
        {"bounds not ascending: exact bins", unsorted, {1, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BinBoundaries boundaries{c.bounds};
        auto exact = prepare_column_input({values}, n, boundaries);
        // The plan marks feature 0 as used, gives its thresholds and runs without a pool.
        auto coarse = prepare_source_input(ColumnSources::of({values}, n), boundaries,
                                           PreparePlan{{true}, {c.thresholds}, nullptr});
        ASSERT_TRUE(exact.has_value() && coarse.has_value());
        const auto want = bins_of(*exact, 0);
        const auto got = bins_of(*coarse, 0);
        std::uint16_t max_bin = 0;
        // The largest bin is searched for, not read from the last entry, so the limit does not
        // rest on the order of the bounds.
        for (const auto& b : c.bounds) max_bin = std::max(max_bin, b.bin);
        for (std::size_t r = 0; r < n; ++r) {
            EXPECT_LE(got[r], max_bin);
            // The condition is checked for each row against each threshold, and the first mismatch
            // ends the test instead of printing thousands of failures.
            for (std::uint16_t t : c.thresholds) ASSERT_EQ(got[r] <= t, want[r] <= t) << r << " " << t;
        }
    }
}

TEST(InPlaceInputs, FirstBadBinaryValueInFeatureOrderWins) {
    // Features 0 and 2 binary, 1 numeric; feature 0 unused (still checked).
    const BinBoundaries boundaries{std::nullopt, rising_bounds(8), std::nullopt};
    const std::size_t n = 9000;
    struct Bad {
        std::size_t feature;
        std::size_t row;
        double value;
    };
    // The expected position is empty when the input should be accepted.
    struct Case {
        std::vector<Bad> bad;
        std::optional<std::size_t> feature, row;
    };
    // Feature order outranks row order: a bad value in feature 0 at row 7000 wins over one in
    // feature 2 at row 100. Within a feature the lowest row wins, so 4100 is reported although
    // 6000 is listed first. -0.0 is refused even though it compares equal to 0.0.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{{2, 8999, 0.5}}, 2, 8999},
        {{{2, 100, -0.0}, {0, 7000, kNaN}}, 0, 7000},
        {{{0, 6000, 2.0}, {0, 4100, -0.0}, {0, 4200, 1.5}}, 0, 4100},
        {{{2, 1, kInf}, {2, 0, -1.0}}, 2, 0},
        {{{1, 5, 0.5}}, std::nullopt, std::nullopt},  // numeric features take any value
    };
    const auto pool = pool_of(4);
    for (const Case& c : cases) {
        std::vector<std::vector<double>> columns(3, std::vector<double>(n, 0.0));
        for (std::size_t r = 0; r < n; r += 3) columns[0][r] = columns[2][r] = 1.0;
        for (const Bad& b : c.bad) columns[b.feature][b.row] = b.value;
        for (const ThreadPool* p : {static_cast<const ThreadPool*>(nullptr), static_cast<const ThreadPool*>(pool.get())}) {
            // Feature 0 is marked unused, yet its bad values must still be reported, and the same
            // one must be named with and without a pool.
            auto got = prepare_source_input(ColumnSources::of(columns, n), boundaries,
                                            PreparePlan{{false, true, true}, {}, p});
            auto want = prepare_column_input(columns, n, boundaries);
            ASSERT_EQ(got.has_value(), !c.feature.has_value());
            ASSERT_EQ(want.has_value(), !c.feature.has_value());
            if (!c.feature) continue;
            EXPECT_EQ(got.error(), want.error());
            const auto& e = std::get<InferenceError::InvalidBinaryValue>(got.error().value);
            EXPECT_EQ(e.feature_index, *c.feature);
            EXPECT_EQ(e.row_index, *c.row);
        }
    }
}

// A call stopped while its input is binned (Ctrl-C during a large prediction) ends the
// binning at once instead of reading every row first. The last row holds a value the binary
// feature refuses: binning that went on would reach it; a stopped one never does.
TEST(InPlaceInputs, AStoppedCallBinsNoFurther) {
    const BinBoundaries boundaries{rising_bounds(8), std::nullopt};
    const std::size_t n = 50000;
    std::vector<std::vector<double>> columns{awkward_values(n, 5), std::vector<double>(n, 1.0)};
    // One bad value at the very end shows how far binning went: a full pass must report it, a
    // stopped pass must not.
    columns[1].back() = 0.5;
    auto table = build_table_from_columns(columns, std::vector<double>(n, 0.0), n, 0, BinsSetting::automatic());
    ASSERT_TRUE(table.has_value());
    const auto pool = pool_of(4);
    for (const bool stopped : {false, true}) {
        // Each pass of the outer loop has its own signal, so the raised one cannot leak into the
        // running case. The plan keeps its address, so it has to outlive the calls.
        StopSignal stop;
        if (stopped) stop.raise();
        for (const ThreadPool* p : {static_cast<const ThreadPool*>(nullptr), static_cast<const ThreadPool*>(pool.get())}) {
            SCOPED_TRACE(std::string(stopped ? "stopped" : "running") + (p ? ", pool" : ""));
            const PreparePlan plan{{}, {}, p, &stop};
            auto source = prepare_source_input(ColumnSources::of(columns, n), boundaries, plan);
            auto from_table = prepare_table_input(*table, boundaries, plan);
            if (!stopped) {
                const InferenceError refused(InferenceError::InvalidBinaryValue{1, n - 1, 0.5});
                ASSERT_FALSE(source.has_value());
                EXPECT_EQ(source.error(), refused);
                ASSERT_FALSE(from_table.has_value());
                EXPECT_EQ(from_table.error(), refused);
                continue;
            }
            // A stopped preparation returns a table and no error, so has_value() alone does not
            // tell a caller that the input was binned.
            EXPECT_TRUE(source.has_value());
            ASSERT_TRUE(from_table.has_value());
            // The skipped mark on the columns is what shows that a stopped table holds no usable
            // bins.
            for (std::size_t f = 0; f < 2; ++f) EXPECT_TRUE(from_table->columns()[f].skipped) << "feature " << f;
        }
    }
}

// Large bin buffers outlive their table and serve the next input: whatever an earlier input
// left in them, the next one bins as the copying path does, larger or smaller than the first.
TEST(InPlaceInputs, BuffersLeftByAnEarlierInputBinAsNewOnes) {
    std::vector<NumericBinBoundary> wide;
    for (int i = 0; i < 300; ++i) wide.push_back({static_cast<std::uint16_t>(i), -6.0 + 0.04 * i});
    const BinBoundaries boundaries{rising_bounds(100), std::nullopt, wide};
    // Rows enough for buffers that are kept (a byte or two per row).
    const std::size_t base = SPARE_BUFFER_MIN_BYTES + 1000;
    auto columns_of = [](std::size_t n, std::uint32_t seed) {
        std::vector<std::vector<double>> columns{awkward_values(n, seed), std::vector<double>(n, 0.0),
                                                 awkward_values(n, seed + 1)};
        for (std::size_t r = 0; r < n; r += 3) columns[1][r] = 1.0;
        return columns;
    };
    const auto pool = pool_of(4);
    // A larger first input leaves old bins past the end of the second; a smaller one leaves a
    // buffer that is too short for it. Both orders must work.
    const std::pair<std::size_t, std::size_t> sizes[] = {{base + 500, base}, {base, base + 500}};
    for (const auto& [first, second] : sizes) {
        for (const ThreadPool* p : {static_cast<const ThreadPool*>(nullptr), static_cast<const ThreadPool*>(pool.get())}) {
            SCOPED_TRACE(std::to_string(first) + " rows, then " + std::to_string(second) + (p ? ", pool" : ""));
            {
                // The first table is dropped before the second is prepared, which is what frees
                // its buffers for reuse.
                const auto columns = columns_of(first, 11);
                ASSERT_TRUE(prepare_source_input(ColumnSources::of(columns, first), boundaries, PreparePlan{{}, {}, p})
                                .has_value());
            }
            // Another seed gives different values, so bins left over from the first input would
            // show up as mismatches.
            const auto columns = columns_of(second, 21);
            auto got = prepare_source_input(ColumnSources::of(columns, second), boundaries, PreparePlan{{}, {}, p});
            auto want = prepare_column_input(columns, second, boundaries);
            ASSERT_TRUE(got.has_value());
            ASSERT_TRUE(want.has_value());
            for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(bins_of(*got, f), bins_of(*want, f)) << "feature " << f;
        }
    }
}

TEST(InPlaceInputs, ShapeChecksAndUnreadFeatures) {
    const BinBoundaries boundaries{rising_bounds(4), std::nullopt, rising_bounds(4)};
    // Twelve values serve as 6 rows of 2 or 4 rows of 3, so each matrix below stays within the
    // data.
    const std::vector<double> data(12, 1.0);
    const auto* p = reinterpret_cast<const char*>(data.data());
    auto narrow = prepare_source_input(ColumnSources::matrix(p, 6, 2, 16, 8, SourceElement::Float64), boundaries, {});
    ASSERT_FALSE(narrow.has_value());
    // The error names row 0, the 3 features the model expects and the 2 the matrix has.
    EXPECT_EQ(narrow.error(), InferenceError(InferenceError::RaggedRows{0, 3, 2}));
    // No rows: any width, three empty columns.
    auto empty = prepare_source_input(ColumnSources::matrix(p, 0, 2, 16, 8, SourceElement::Float64), boundaries, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->n_rows(), 0u);
    EXPECT_EQ(empty->n_features(), 3u);

    // The plan uses feature 0 alone. Feature 1 is binary and still checked, which the ones in the
    // data pass.
    auto table = prepare_source_input(ColumnSources::matrix(p, 4, 3, 24, 8, SourceElement::Float64), boundaries,
                                      PreparePlan{{true, false, false}, {}, nullptr});
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->binned_value(0, 3), 3u);  // 1.0 is above every bound but the NaN
    EXPECT_THROW(table->binned_value(2, 0), Panic);  // never binned
    EXPECT_THROW(table->binned_value(1, 0), Panic);  // checked, not kept
    EXPECT_THROW(table->feature_value(0, 0), Panic);  // values are not kept
    // Asking a view whether it is available does not panic, unlike reading a bin, so code can test
    // for an unbinned column first.
    EXPECT_FALSE(table->binned_column_view(2).available());
}

}  // namespace
}  // namespace wendlemoor
