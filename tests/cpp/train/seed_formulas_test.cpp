// The seed formulas of the single-tree learners, written out here with their mixing constants
// so that a changed constant or index shows up as a different tree: candidate sampling of
// nodes and levels, and the randomized threshold of regression trees.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "classifier_fake_table.hpp"
#include "support/rng.hpp"
#include "train/tree/classifier.hpp"
#include "train/tree/regressor.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {
namespace {

using testing::FakeTable;
using testing::numeric;

constexpr std::uint64_t GOLDEN = 0x9E3779B97F4A7C15ULL;

std::uint64_t rotate_11(std::uint64_t x) { return (x << 11) | (x >> 53); }

// rotl64(depth * golden, 11) ^ seed ^ salt, then every row r in order.
std::uint64_t expected_node_seed(std::uint64_t depth, std::uint64_t seed, std::uint64_t salt,
                                 const std::vector<std::size_t>& rows) {
    std::uint64_t h = rotate_11(depth * GOLDEN) ^ seed ^ salt;
    for (std::size_t r : rows) h = (h * 0xA0761D6478BD642FULL) ^ (r + 0xE7037ED1A0B428DBULL);
    return h;
}

std::uint64_t expected_level_seed(std::uint64_t level, std::uint64_t seed) {
    return rotate_11(level * GOLDEN) ^ (seed ^ 0x0B11A10CULL);
}

TreeSettings sampled(std::uint64_t max_features, std::uint64_t seed, std::uint64_t max_depth = 8) {
    TreeSettings s;
    s.max_depth = max_depth;
    s.min_samples_split = 2;
    s.min_samples_leaf = 1;
    s.max_features = max_features;
    s.seed = seed;
    return s;
}

TEST(SeedFormulas, NodeSeedsMixDepthSeedSaltAndRowsInOrder) {
    const std::vector<std::size_t> rows{5, 2, 9};
    for (std::uint64_t depth : {0u, 1u, 3u, 40u}) {
        EXPECT_EQ(classifier_node_seed(77, depth, rows), expected_node_seed(depth, 77, 0xC1A55EEDULL, rows));
        EXPECT_EQ(regression_node_seed(77, depth, rows), expected_node_seed(depth, 77, 0xA11CE5E1ULL, rows));
        EXPECT_EQ(classifier_level_seed(77, depth), expected_level_seed(depth, 77));
    }
}

TEST(SeedFormulas, RootCandidateOfBothNodeLearnersComesFromTheNodeSeed) {
    // Three identical perfect columns: with one candidate per node the root splits on the
    // sampled one, whatever the learner.
    const std::vector<std::uint16_t> bins{0, 0, 1, 1};
    const FakeTable classes({numeric(bins), numeric(bins), numeric(bins)}, {0, 0, 1, 1});
    const FakeTable values({numeric(bins), numeric(bins), numeric(bins)}, {1, 1, 5, 5});
    const std::vector<std::size_t> rows{0, 1, 2, 3};
    std::set<std::size_t> seen;
    for (std::uint64_t seed = 0; seed < 16; ++seed) {
        const std::size_t want_c = sample_features(3, 1, expected_node_seed(0, seed, 0xC1A55EEDULL, rows)).at(0);
        const std::size_t want_r = sample_features(3, 1, expected_node_seed(0, seed, 0xA11CE5E1ULL, rows)).at(0);
        auto c = train_classifier_tree(classes, TreeType::Cart, Criterion::Gini, LearnerContext{}, sampled(1, seed));
        ASSERT_TRUE(c.has_value());
        const auto& ct = std::get<ClassifierNodeTree>(c->tree);
        EXPECT_EQ(std::get<ClassifierBinary>(ct.nodes.at(ct.root)).feature, want_c) << "seed " << seed;
        for (Criterion criterion : {Criterion::Mean, Criterion::Median}) {
            auto r = train_regression_tree(values, RegressionTreeKind::Cart, criterion, LearnerContext{}, sampled(1, seed));
            ASSERT_TRUE(r.has_value());
            const auto& rt = std::get<RegressorNodeTree>(r->tree);
            EXPECT_EQ(std::get<RegressorBinary>(rt.nodes.at(rt.root)).feature, want_r) << "seed " << seed;
        }
        seen.insert(want_r);
    }
    EXPECT_GT(seen.size(), 1u);
}

// Two factors, each copied into two columns; the target depends on both. With one candidate
// per level, level 0 splits on the column its seed samples, and level 1 grows only when its
// own sample falls on the other factor (a column of the same factor no longer separates any
// partition).
TEST(SeedFormulas, ObliviousLevelsSampleFromTheLevelSeed) {
    // Unequal cell sizes, so that each factor also lowers the median criterion's impurity.
    const std::vector<std::uint16_t> x{0, 0, 0, 1, 1, 1, 1, 1};
    const std::vector<std::uint16_t> z{0, 1, 1, 0, 0, 1, 1, 1};
    const std::vector<double> classes{0, 1, 1, 2, 2, 3, 3, 3};
    const std::vector<double> values{0, 1, 1, 10, 10, 11, 11, 11};
    auto factor = [](std::size_t column) { return column / 2; };
    std::set<std::size_t> level_counts;
    for (std::uint64_t seed = 0; seed < 24; ++seed) {
        const std::size_t first = sample_features(4, 1, expected_level_seed(0, seed)).at(0);
        const std::size_t second = sample_features(4, 1, expected_level_seed(1, seed)).at(0);
        const bool grows = factor(second) != factor(first);
        level_counts.insert(grows ? 2 : 1);
        auto check = [&](const std::vector<TreeLevel>& levels, const char* what) {
            ASSERT_EQ(levels.size(), grows ? 2u : 1u) << what << " seed " << seed;
            EXPECT_EQ(levels[0].feature, first) << what << " seed " << seed;
            if (grows) {
                EXPECT_EQ(levels[1].feature, second) << what << " seed " << seed;
            }
        };
        const FakeTable ct({numeric(x), numeric(x), numeric(z), numeric(z)}, classes);
        auto c = train_classifier_tree(ct, TreeType::Oblivious, Criterion::Gini, LearnerContext{}, sampled(1, seed, 3));
        ASSERT_TRUE(c.has_value());
        check(std::get<ClassifierObliviousTree>(c->tree).levels, "classifier");
        const FakeTable rt({numeric(x), numeric(x), numeric(z), numeric(z)}, values);
        for (Criterion criterion : {Criterion::Mean, Criterion::Median}) {
            auto r = train_regression_tree(rt, RegressionTreeKind::Oblivious, criterion, LearnerContext{}, sampled(1, seed, 3));
            ASSERT_TRUE(r.has_value());
            check(std::get<RegressorObliviousTree>(r->tree).levels, "regressor");
        }
    }
    EXPECT_EQ(level_counts.size(), 2u);
}

TEST(SeedFormulas, RegressionRandomThresholdSeedMixesColumnRowCountAndRows) {
    // Column 0 holds one bin (its draw always leaves the right side empty); column 1 one
    // row per bin, so the split lands exactly on the drawn bin of column 1.
    const FakeTable table({numeric({3, 3, 3, 3, 3, 3, 3, 3}), numeric({0, 1, 2, 3, 4, 5, 6, 7})},
                          {1, 2, 4, 8, 16, 32, 64, 128});
    std::uint64_t s = ((std::uint64_t{1} << 32) | 0xA11CE551ULL) ^ 8;
    for (std::uint64_t r = 0; r < 8; ++r) s = s * 0x5851F42D4C957F2DULL + r + 1;
    SeededStream stream = seeded_stream(s);
    const std::uint64_t drawn = draw_index_wide(stream, 8);
    EXPECT_EQ(random_candidate_bin(std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}, 1,
                                   std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6, 7}),
              static_cast<std::uint16_t>(drawn));
    for (Criterion criterion : {Criterion::Mean, Criterion::Median}) {
        TreeSettings one_split;
        one_split.max_depth = 1;
        auto m = train_regression_tree(table, RegressionTreeKind::Randomized, criterion, LearnerContext{}, one_split);
        ASSERT_TRUE(m.has_value());
        const auto& tree = std::get<RegressorNodeTree>(m->tree);
        if (drawn == 7) {
            EXPECT_EQ(tree.nodes.size(), 1u);
            continue;
        }
        const auto& root = std::get<RegressorBinary>(tree.nodes.at(tree.root));
        EXPECT_EQ(root.feature, 1u);
        EXPECT_EQ(root.threshold_bin, drawn);
    }
}

}  // namespace
}  // namespace wendlemoor
