/*
 * Checks that a table comes out identical, stored array by stored array, whichever input form and
 * thread count built it. Matrices generated from fixed seeds are laid out as rows, columns, two
 * matrix orders or lists of ones, then built without a pool and with one; the build without a pool
 * is the reference that expect_identical compares the others with. Further tests fix which error
 * bad input reports and what a table without rows looks like. A pool must outlive the builds that
 * borrow its raw pointer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "data/table.hpp"
#include "support/rng.hpp"
#include "support/thread_pool.hpp"
#include "table_checks.hpp"

namespace wendlemoor {
namespace {

using testing::bits;

// Every stored array of two tables, compared as stored (column kinds included).
void expect_identical(const Table& a, const Table& b, const std::string& what) {
    SCOPED_TRACE(what);
    // The kind is settled first because the branch below looks at a alone and then dereferences
    // the same accessor of b. A failed ASSERT returns from this function only, so the calling test
    // carries on.
    ASSERT_EQ(a.kind(), b.kind());
    ASSERT_EQ(a.n_rows(), b.n_rows());
    ASSERT_EQ(a.n_features(), b.n_features());
    ASSERT_EQ(a.canaries(), b.canaries());
    ASSERT_EQ(a.bins(), b.bins());
    ASSERT_EQ(a.column_sources(), b.column_sources());
    ASSERT_EQ(a.y().size(), b.y().size());
    for (std::size_t r = 0; r < a.y().size(); ++r) ASSERT_EQ(bits(a.y()[r]), bits(b.y()[r]));
    if (a.is_dense()) {
        const DenseColumns& da = *a.dense();
        const DenseColumns& db = *b.dense();
        ASSERT_EQ(da.binned_columns.size(), db.binned_columns.size());
        for (std::size_t c = 0; c < da.binned_columns.size(); ++c) {
            ASSERT_TRUE(da.binned_columns[c] == db.binned_columns[c]) << "binned column " << c;
        }
        ASSERT_EQ(da.feature_values.size(), db.feature_values.size());
        for (std::size_t f = 0; f < da.feature_values.size(); ++f) {
            const FeatureValues& fa = da.feature_values[f];
            const FeatureValues& fb = db.feature_values[f];
            ASSERT_EQ(fa.kind(), fb.kind()) << "feature " << f;
            ASSERT_TRUE(std::ranges::equal(fa.boolean_bytes(), fb.boolean_bytes())) << "feature " << f;
            auto va = fa.float64_values(), vb = fb.float64_values();
            ASSERT_EQ(va.size(), vb.size());
            // Compared as bits because under == a NaN is unequal to itself and -0.0 equals 0.0,
            // and mixed_columns contains both cases.
            for (std::size_t r = 0; r < va.size(); ++r) ASSERT_EQ(bits(va[r]), bits(vb[r])) << "feature " << f;
        }
    } else {
        const SparseColumns& sa = *a.sparse();
        const SparseColumns& sb = *b.sparse();
        ASSERT_EQ(sa.binned_columns.size(), sb.binned_columns.size());
        for (std::size_t c = 0; c < sa.binned_columns.size(); ++c) {
            ASSERT_EQ(*sa.binned_columns[c], *sb.binned_columns[c]) << "sparse column " << c;
        }
        for (std::size_t f = 0; f < sa.feature_values.size(); ++f) {
            ASSERT_EQ(*sa.feature_values[f], *sb.feature_values[f]) << "sparse feature " << f;
        }
    }
}

// Columns of every kind a table distinguishes: continuous, ties, signed zeros, NaN and
// infinities, constant, binary (a Boolean column), 0/1 with a -0.0 (numeric), few values.
std::vector<std::vector<double>> mixed_columns(std::size_t n) {
    SeededStream stream = seeded_stream(2024);
    auto u = [&] { return static_cast<double>(draw_index(stream, 1u << 30)) / (1u << 30); };
    std::vector<std::vector<double>> cols(10, std::vector<double>(n));
    for (std::size_t r = 0; r < n; ++r) {
        const double a = u();
        // The draw can be 0, and the 1e-9 keeps the logarithm finite: about -20.7 at the lowest.
        // About half the values then change sign.
        cols[0][r] = std::log(a + 1e-9) * (u() < 0.5 ? -1.0 : 1.0);
        cols[1][r] = std::round(a * 40.0) / 8.0;                   // ties
        cols[2][r] = u() < 0.3 ? -0.0 : (u() < 0.5 ? 0.0 : a);      // signed zeros
        cols[3][r] = u() < 0.01 ? std::numeric_limits<double>::quiet_NaN()
                   : u() < 0.01 ? -std::numeric_limits<double>::infinity() : a;
        cols[4][r] = 2.5;                                         // constant
        cols[5][r] = u() < 0.4 ? 1.0 : 0.0;                       // binary
        // A single -0.0 in the middle row is enough to make this column numeric; column 5, which
        // lacks it, stays binary.
        cols[6][r] = r == n / 2 ? -0.0 : (u() < 0.5 ? 1.0 : 0.0); // numeric 0/1/-0.0
        cols[7][r] = static_cast<double>(draw_index(stream, 5));  // few values
        cols[8][r] = static_cast<double>(draw_index(stream, 1000)) - 500.0;
        cols[9][r] = a * 1e300;
    }
    return cols;
}

std::vector<double> targets(std::size_t n) {
    std::vector<double> y(n);
    for (std::size_t r = 0; r < n; ++r) y[r] = static_cast<double>(r % 3);
    return y;
}

TEST(ParallelBuild, SameTableForEveryThreadCount) {
    auto pool2 = ThreadPool::create(2);
    auto pool8 = ThreadPool::create(8);
    ASSERT_TRUE(pool2 && pool8);
    const std::vector<const ThreadPool*> pools = {pool2->get(), pool8->get()};

    for (std::size_t n : {0u, 1u, 5u, 3000u, 70001u}) {
        const auto cols = mixed_columns(n);
        const std::size_t nf = cols.size();
        const auto y = targets(n);
        // Row-major and column-major copies of the same matrix.
        std::vector<double> c_order(n * nf), f_order(n * nf);
        std::vector<std::vector<double>> rows(n, std::vector<double>(nf));
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t f = 0; f < nf; ++f) {
                // Cell (r, f) lies at r * nf + f in row-major order and at f * n + r in
                // column-major order. For n = 5 and nf = 10, row 2 of feature 3 is c_order[23] and
                // f_order[17].
                c_order[r * nf + f] = f_order[f * n + r] = rows[r][f] = cols[f][r];
            }
        }
        for (BinsSetting bins : {BinsSetting::automatic(), BinsSetting::fixed(7), BinsSetting::fixed(300)}) {
            for (std::size_t canaries : {0u, 2u}) {
                const std::string what = "n=" + std::to_string(n) + " k=" + std::to_string(bins.k) +
                                         " canaries=" + std::to_string(canaries);
                // The four forms are pushed in a fixed order, rows, columns, row-major,
                // column-major, so index i means the same form in the serial and parallel results.
                auto build_all = [&](const ThreadPool* pool) {
                    std::vector<Table> out;
                    out.push_back(*build_table(rows, y, canaries, bins, pool));
                    out.push_back(*build_table_from_columns(cols, y, n, canaries, bins, pool));
                    // The last two numbers are the distances, in elements, between neighbouring
                    // rows and neighbouring columns: nf and 1 here, 1 and n for the column-major
                    // copy.
                    out.push_back(*build_table_from_matrix(MatrixRef{c_order.data(), n, nf, std::ptrdiff_t(nf), 1},
                                                           y, canaries, bins, pool));
                    out.push_back(*build_table_from_matrix(MatrixRef{f_order.data(), n, nf, 1, std::ptrdiff_t(n)},
                                                           y, canaries, bins, pool));
                    return out;
                };
                const std::vector<Table> serial = build_all(nullptr);
                // Every input form gives one table.
                for (std::size_t i = 1; i < serial.size(); ++i) expect_identical(serial[0], serial[i], what + " form " + std::to_string(i));
                EXPECT_EQ(serial[0].n_features(), n == 0 ? 0u : nf) << what;
                for (const ThreadPool* pool : pools) {
                    const std::vector<Table> parallel = build_all(pool);
                    for (std::size_t i = 0; i < serial.size(); ++i) {
                        expect_identical(serial[i], parallel[i],
                                         what + " threads=" + std::to_string(pool->threads()) + " form " + std::to_string(i));
                    }
                }
            }
        }
    }
}

TEST(ParallelBuild, SparseTablesForEveryThreadCount) {
    auto pool8 = ThreadPool::create(8);
    ASSERT_TRUE(pool8);
    const std::size_t n = 50000, nf = 6;
    SeededStream stream = seeded_stream(5);
    std::vector<double> c_order(n * nf);
    std::vector<std::vector<std::size_t>> lists(nf);
    for (std::size_t r = 0; r < n; ++r) {
        // Features 2 to 5 hold a one with chance 1 in 10 * f, so 1 in 20 for feature 2 and 1 in 50
        // for feature 5. Features 0 and 1 consume no draws.
        for (std::size_t f = 0; f < nf; ++f) {
            // Feature 0 all zero, feature 1 all one, the others at several densities.
            const bool one = f == 1 || (f > 1 && draw_index(stream, 10 * f) == 0);
            c_order[r * nf + f] = one ? 1.0 : 0.0;
            if (one) lists[f].push_back(r);
        }
    }
    // Unsorted and with a repeat: the builder sorts and deduplicates.
    for (auto& l : lists) std::reverse(l.begin(), l.end());
    // After the reversal front() is the highest row, so its copy at the end is not next to the
    // original, and dropping equal neighbours would miss it unless the list is sorted first.
    lists[3].push_back(lists[3].front());
    const auto y = targets(n);
    for (std::size_t canaries : {0u, 3u}) {
        const MatrixRef ref{c_order.data(), n, nf, std::ptrdiff_t(nf), 1};
        auto serial = build_table_from_matrix(ref, y, canaries, BinsSetting::automatic());
        auto parallel = build_table_from_matrix(ref, y, canaries, BinsSetting::automatic(), pool8->get());
        ASSERT_TRUE(serial && parallel);
        // Cells of only 0.0 and 1.0 must select sparse storage; otherwise expect_identical would
        // compare the dense arrays and leave the sparse ones untested.
        ASSERT_FALSE(serial->is_dense());
        expect_identical(*serial, *parallel, "matrix canaries=" + std::to_string(canaries));
        auto from_lists = build_sparse_table(n, nf, lists, y, canaries, BinsSetting::automatic());
        auto from_lists_parallel = build_sparse_table(n, nf, lists, y, canaries, BinsSetting::automatic(), pool8->get());
        ASSERT_TRUE(from_lists && from_lists_parallel);
        expect_identical(*from_lists, *from_lists_parallel, "lists canaries=" + std::to_string(canaries));
        expect_identical(*serial, *from_lists, "lists against matrix");
    }
}

TEST(ParallelBuild, ErrorsDoNotDependOnThreads) {
    auto pool = ThreadPool::create(4);
    ASSERT_TRUE(pool);
    std::vector<std::vector<double>> rows = {{1, 2, 3}, {4, 5, 6}, {7, 8}};
    // The arguments are the row index, the expected width and the width found: row 2 has 2 values
    // where the first row has 3.
    EXPECT_EQ(build_table(rows, {0, 0, 0}, 0, BinsSetting::automatic(), pool->get()).error(),
              DataError::ragged_row(2, 3, 2));
    // The rows are still ragged here, but two targets for three rows is what gets reported: the
    // length mismatch wins over the ragged row.
    EXPECT_EQ(build_table(rows, {0, 0}, 0, BinsSetting::automatic(), pool->get()).error(),
              DataError::length_mismatch(3, 2));
    // Row 9 does not exist in a table of 4 rows; the error carries the feature index, 1, and not
    // the row.
    EXPECT_EQ(build_sparse_table(4, 2, {{1}, {9}}, {0, 0, 0, 0}, 1, BinsSetting::automatic(), pool->get()).error(),
              DataError::non_binary_sparse_column(1));
}

// No rows means no features, from every dense entry point, as for an empty list of rows.
TEST(ZeroRows, NoFeaturesOnEveryRoute) {
    const std::vector<double> none;
    const double cell = 0.0;
    for (std::size_t width : {0u, 3u}) {
        auto from_columns = build_table_from_columns(std::vector<std::vector<double>>(width), {}, 0, 2,
                                                     BinsSetting::automatic());
        auto from_c = build_table_from_matrix(MatrixRef{&cell, 0, width, std::ptrdiff_t(width), 1}, none, 2,
                                              BinsSetting::automatic());
        auto from_f = build_table_from_matrix(MatrixRef{&cell, 0, width, 1, 0}, none, 2, BinsSetting::fixed(4));
        for (const auto* t : {&from_columns, &from_c, &from_f}) {
            ASSERT_TRUE(t->has_value());
            EXPECT_EQ((*t)->n_features(), 0u);
            // Canaries are copies of features, so the two rounds asked for add no columns here.
            EXPECT_EQ((*t)->n_columns(), 0u);
            EXPECT_EQ((*t)->n_rows(), 0u);
            // A table without rows is not stored as dense, so the n = 0 case above goes through
            // the sparse branch of expect_identical.
            EXPECT_FALSE((*t)->is_dense());
        }
    }
}

}  // namespace
}  // namespace wendlemoor
