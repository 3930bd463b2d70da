/*
 * Asserts that two tables hold the same contents: first their kind, sizes and settings, then each
 * feature value, binned column cell and target. Sizes come first and are fatal on a mismatch,
 * since the loops take their limits from the first table and index both. Doubles are compared by
 * bit pattern.
 */
#pragma once
// Cell-by-cell comparison of two tables through the read interface.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "data/table.hpp"

namespace wendlemoor::testing {

// Unlike ==, this tells -0.0 from 0.0 and lets a NaN match itself.
inline std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

inline void expect_same_table(const Table& a, const Table& b) {
    // A failed ASSERT_ returns from this function only; the calling test goes on.
    ASSERT_EQ(a.kind(), b.kind());
    ASSERT_EQ(a.n_rows(), b.n_rows());
    ASSERT_EQ(a.n_features(), b.n_features());
    ASSERT_EQ(a.n_columns(), b.n_columns());
    EXPECT_EQ(a.canaries(), b.canaries());
    EXPECT_EQ(a.bins(), b.bins());
    for (std::size_t f = 0; f < a.n_features(); ++f) {
        ASSERT_EQ(a.is_binary_feature(f), b.is_binary_feature(f)) << "feature " << f;
        for (std::size_t r = 0; r < a.n_rows(); ++r) {
            ASSERT_EQ(bits(a.feature_value(f, r)), bits(b.feature_value(f, r)))
                << "feature " << f << " row " << r;
        }
    }
    for (std::size_t c = 0; c < a.n_columns(); ++c) {
        ASSERT_EQ(a.column_source(c), b.column_source(c)) << "column " << c;
        ASSERT_EQ(a.is_binary_column(c), b.is_binary_column(c)) << "column " << c;
        for (std::size_t r = 0; r < a.n_rows(); ++r) {
            ASSERT_EQ(a.binned_value(c, r), b.binned_value(c, r)) << "column " << c << " row " << r;
            ASSERT_EQ(a.binary_value(c, r), b.binary_value(c, r)) << "column " << c << " row " << r;
        }
    }
    for (std::size_t r = 0; r < a.n_rows(); ++r) {
        ASSERT_EQ(bits(a.target_value(r)), bits(b.target_value(r))) << "row " << r;
    }
}

}  // namespace wendlemoor::testing
