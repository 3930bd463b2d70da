// A StopSignal handed to the table builders: a raised one ends every builder with Interrupted,
// one raised in the middle of a large build ends it well before the build would have, and one
// that never fires changes nothing in the table.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "data/canary.hpp"
#include "data/table.hpp"
#include "support/rng.hpp"
#include "support/thread_pool.hpp"
#include "table_checks.hpp"

namespace wendlemoor {
namespace {

using testing::expect_same_table;
using Clock = std::chrono::steady_clock;

// Values with many distinct ones, a few repeats and both zeros: every binning path is taken.
std::vector<std::vector<double>> numeric_columns(std::size_t n_rows, std::size_t n_features) {
    std::vector<std::vector<double>> columns(n_features, std::vector<double>(n_rows));
    SeededStream stream = seeded_stream(7);
    for (auto& column : columns)
        for (std::size_t r = 0; r < n_rows; ++r)
            column[r] = static_cast<double>(stream.next_u32() % 100000) / 7.0 - (r % 3 == 0 ? 0.0 : 5.0);
    return columns;
}

std::vector<std::vector<double>> binary_columns(std::size_t n_rows, std::size_t n_features) {
    std::vector<std::vector<double>> columns(n_features, std::vector<double>(n_rows));
    for (std::size_t f = 0; f < n_features; ++f)
        for (std::size_t r = 0; r < n_rows; ++r) columns[f][r] = (r * (f + 3)) % 5 == 0 ? 1.0 : 0.0;
    return columns;
}

std::vector<double> row_major(const std::vector<std::vector<double>>& columns) {
    std::vector<double> out;
    for (std::size_t r = 0; r < columns.front().size(); ++r)
        for (const auto& c : columns) out.push_back(c[r]);
    return out;
}

std::vector<std::vector<double>> rows_of(const std::vector<std::vector<double>>& columns) {
    std::vector<std::vector<double>> rows(columns.front().size());
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (const auto& c : columns) rows[r].push_back(c[r]);
    return rows;
}

std::vector<std::vector<std::size_t>> ones_of(const std::vector<std::vector<double>>& columns) {
    std::vector<std::vector<std::size_t>> lists(columns.size());
    for (std::size_t f = 0; f < columns.size(); ++f)
        for (std::size_t r = 0; r < columns[f].size(); ++r)
            if (columns[f][r] == 1.0) lists[f].push_back(r);
    return lists;
}

// Every builder on the same values, with `stop` (or none).
struct Builds {
    std::vector<std::vector<double>> columns;
    std::size_t canaries = 2;
    BinsSetting bins = BinsSetting::automatic();

    std::size_t n_rows() const { return columns.front().size(); }
    std::vector<double> y() const { return std::vector<double>(n_rows(), 1.0); }

    std::vector<std::expected<Table, DataError>> all(const StopSignal* stop, const ThreadPool* pool) const {
        std::vector<std::expected<Table, DataError>> out;
        const std::vector<double> flat = row_major(columns);
        MatrixRef x{flat.data(), n_rows(), columns.size(), static_cast<std::ptrdiff_t>(columns.size()), 1};
        const std::vector<double> targets = y();
        out.push_back(build_table_from_matrix(x, targets, canaries, bins, pool, stop));
        out.push_back(build_table_from_columns(columns, y(), n_rows(), canaries, bins, pool, stop));
        out.push_back(build_table(rows_of(columns), y(), canaries, bins, pool, stop));
        out.push_back(build_dense_table(columns, y(), n_rows(), columns.size(), canaries, bins, pool, stop));
        return out;
    }
};

std::vector<Builds> cases(std::size_t n_rows) {
    return {
        {numeric_columns(n_rows, 3), 2, BinsSetting::automatic()},
        {numeric_columns(n_rows, 3), 1, BinsSetting::fixed(100)},  // sorts instead of ranking
        {binary_columns(n_rows, 3), 2, BinsSetting::automatic()},  // sparse, sparse canaries
    };
}

TEST(DataStop, RaisedSignalEndsEveryBuilderWithInterrupted) {
    StopSignal stop;
    stop.raise();
    auto pool = ThreadPool::create(3);
    ASSERT_TRUE(pool);
    for (const Builds& b : cases(200000)) {
        for (const ThreadPool* p : std::vector<const ThreadPool*>{nullptr, pool->get()}) {
            for (const auto& built : b.all(&stop, p)) {
                ASSERT_FALSE(built);
                EXPECT_TRUE(built.error().is_interrupted());
                EXPECT_FALSE(built.error().is_memory_error());
            }
        }
    }
    const auto lists = ones_of(binary_columns(1000, 4));
    auto sparse = build_sparse_table(1000, 4, lists, std::vector<double>(1000, 0.0), 2,
                                     BinsSetting::automatic(), nullptr, &stop);
    ASSERT_FALSE(sparse);
    EXPECT_TRUE(sparse.error().is_interrupted());
    // Refusals of the input itself come first: they need no pass over the values.
    auto mismatch = build_table_from_columns(numeric_columns(10, 2), std::vector<double>(9, 0.0), 10,
                                             0, BinsSetting::automatic(), nullptr, &stop);
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), DataError::length_mismatch(10, 9));
}

// A check that asks and never says stop: the same tables, bit for bit, as without a signal, on
// one thread and on a pool. 140,000 rows span three stretches of every pass.
TEST(DataStop, SignalThatNeverFiresChangesNothing) {
    int asked = 0;
    const StopSignal stop(StopCheck{[](void* count) {
                                        ++*static_cast<int*>(count);
                                        return false;
                                    },
                                    &asked});
    auto pool = ThreadPool::create(3);
    ASSERT_TRUE(pool);
    for (const Builds& b : cases(140000)) {
        const auto expected = b.all(nullptr, nullptr);
        for (const ThreadPool* p : std::vector<const ThreadPool*>{nullptr, pool->get()}) {
            const auto built = b.all(&stop, p);
            ASSERT_EQ(built.size(), expected.size());
            for (std::size_t i = 0; i < built.size(); ++i) {
                ASSERT_TRUE(built[i] && expected[i]);
                expect_same_table(*built[i], *expected[i]);
            }
        }
    }
    EXPECT_FALSE(stop.raised());
    EXPECT_GT(asked, 0);  // the builds outlast a check interval: the check ran, and said no
}

// A sparse column's rows in no order (a COO matrix's), with repeats: sorted between asks of the
// signal, they give the table of the same rows in order, for columns of ten, a thousand, a few
// thousand and three stretches of rows (each sort its own way); a raised signal ends the build
// with Interrupted.
TEST(DataStop, RowsOfASparseColumnInNoOrderGiveTheTableOfTheRowsInOrder) {
    const std::size_t n_rows = 200000;
    const std::size_t steps[] = {20000, 150, 40, 1};
    std::vector<std::vector<std::size_t>> in_order(4), shuffled(4);
    SeededStream stream = seeded_stream(11);
    for (std::size_t f = 0; f < 4; ++f) {
        const std::size_t step = steps[f];
        for (std::size_t r = f; r < n_rows; r += step) {
            if (stream.next_u32() % 4 == 0) continue;
            in_order[f].push_back(r);
            shuffled[f].push_back(r);
            if (r % 7 == 0) shuffled[f].push_back(r);
        }
        shuffle(stream, std::span<std::size_t>(shuffled[f]));
    }
    ASSERT_GT(shuffled[3].size(), 2 * std::size_t{65536});
    const std::vector<double> y(n_rows, 1.0);
    const auto expected = build_sparse_table(n_rows, 4, in_order, y, 2, BinsSetting::automatic());
    ASSERT_TRUE(expected);
    const StopSignal never(StopCheck{[](void*) { return false; }, nullptr});
    for (const StopSignal* stop : {static_cast<const StopSignal*>(nullptr), &never}) {
        const auto built = build_sparse_table(n_rows, 4, shuffled, y, 2, BinsSetting::automatic(), nullptr, stop);
        ASSERT_TRUE(built);
        expect_same_table(*built, *expected);
    }
    StopSignal raised;
    raised.raise();
    const auto stopped = build_sparse_table(n_rows, 4, shuffled, y, 2, BinsSetting::automatic(), nullptr, &raised);
    ASSERT_FALSE(stopped);
    EXPECT_TRUE(stopped.error().is_interrupted());
}

// The canaries' shuffle in stretches draws and swaps as the plain shuffle does, across stretch
// boundaries and for the short lists the plain one handles alone.
TEST(DataStop, StretchedShuffleIsTheShuffle) {
    const StopSignal never(StopCheck{[](void*) { return false; }, nullptr});
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{65537},
                          std::size_t{65538}, std::size_t{200003}}) {
        std::vector<std::uint16_t> a(n), b(n);
        for (std::size_t i = 0; i < n; ++i) a[i] = b[i] = static_cast<std::uint16_t>(i * 7919);
        SeededStream plain = seeded_stream(canary_seed(3, 1, n));
        SeededStream stretched = seeded_stream(canary_seed(3, 1, n));
        shuffle(plain, std::span<std::uint16_t>(a));
        shuffle_in_stretches(stretched, std::span<std::uint16_t>(b), &never);
        EXPECT_EQ(a, b) << n;
        EXPECT_EQ(plain.next_u32(), stretched.next_u32()) << n;  // as many draws
    }
}

// A signal whose check fires (once it is first due, 50 ms in) ends a build that takes several
// times that: Interrupted, and the build returns within a small part of its unstopped time.
TEST(DataStop, SignalRaisedMidwayEndsTheBuildSoon) {
    struct Fired {
        Clock::time_point at{};
    } fired;
    const Builds b{numeric_columns(2000000, 4), 2, BinsSetting::fixed(128)};
    const std::vector<double> flat = row_major(b.columns);
    const MatrixRef x{flat.data(), b.n_rows(), 4, 4, 1};
    const std::vector<double> y = b.y();

    const Clock::time_point start = Clock::now();
    ASSERT_TRUE(build_table_from_matrix(x, y, b.canaries, b.bins));
    const auto unstopped = Clock::now() - start;
    if (unstopped < 4 * StopSignal::CHECK_INTERVAL) GTEST_SKIP() << "the build is too quick to be stopped midway";

    const StopSignal stop(StopCheck{[](void* state) {
                                        static_cast<Fired*>(state)->at = Clock::now();
                                        return true;
                                    },
                                    &fired});
    const auto built = build_table_from_matrix(x, y, b.canaries, b.bins, nullptr, &stop);
    const Clock::time_point end = Clock::now();
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().is_interrupted());
    EXPECT_LT(end - fired.at, unstopped / 4);
}

}  // namespace
}  // namespace wendlemoor
