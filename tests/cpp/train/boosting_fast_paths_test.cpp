// The fast paths of boosting (radix magnitude order, shuffles drawn as permutations ahead of
// their rounds, score updates read from bin arrays, per-tree compact columns) pinned against
// the straightforward forms they replace: comparison sort, direct shuffle, model_predict.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

#include "forest_tables.hpp"
#include "model/predict.hpp"
#include "support/rng.hpp"
#include "support/thread_pool.hpp"
#include "support/total_order.hpp"
#include "train/boosting.hpp"
#include "train/forest.hpp"
#include "train/tree/second_order.hpp"
#include "train/tree/split_search.hpp"
#include "train/views.hpp"

namespace wendlemoor {
namespace {

using namespace ensemble_testing;

// Comparing bit patterns tells -0.0 from 0.0 and lets two NaNs with the same bits count as equal;
// == on doubles does neither.
std::uint64_t bits_of(double v) { return std::bit_cast<std::uint64_t>(v); }

// The order as a comparison sort of (row, |g|) pairs gives it.
std::vector<std::size_t> reference_order(std::span<const std::size_t> rows,
                                         std::span<const double> g) {
    // Each input entry gives one pair, so a row listed twice is ordered twice and stays twice in
    // the result.
    auto pairs = gradient_magnitudes(rows, g);
    std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        // The swapped arguments put the largest magnitude first. Equality is decided on bits, so
        // NaN magnitudes with equal bits also reach the tie-break below, which puts the lower row
        // first.
        if (bits_of(a.second) != bits_of(b.second)) return total_less(b.second, a.second);
        return a.first < b.first;
    });
    std::vector<std::size_t> out;
    for (const auto& p : pairs) out.push_back(p.first);
    return out;
}

// Sampling as first written: sort, take the top, shuffle the rest as rows.
GradientSample reference_sample(std::span<const std::size_t> rows, std::span<const double> g,
                                std::span<const double> h, double top, double other,
                                std::uint64_t seed) {
    const std::vector<std::size_t> order = reference_order(rows, g);
    const std::size_t m = order.size();
    GradientSample s;
    if (m == 0) return s;
    // Rounds a share of n up to a whole count, so 0.1 of 8 rows (0.8) gives 1. The negated test
    // also sends NaN to 0, and the comparison with n comes before the cast because converting a
    // double too large for size_t is undefined.
    auto ceil_count = [](double fraction, std::size_t n) -> std::size_t {
        const double c = std::ceil(fraction * static_cast<double>(n));
        if (!(c > 0.0)) return 0;
        return c >= static_cast<double>(n) ? n : static_cast<std::size_t>(c);
    };
    // At least one top row is kept however small the fraction is. The early return for m == 0
    // matters here, since std::clamp needs its lower bound 1 to be no greater than m.
    const std::size_t top_count = std::clamp<std::size_t>(ceil_count(top, m), 1, m);
    for (std::size_t i = 0; i < top_count; ++i) {
        s.rows.push_back(order[i]);
        s.gradients.push_back(g[order[i]]);
        s.hessians.push_back(h[order[i]]);
    }
    if (other > 0.0 && top_count < m) {
        // The rest starts out in magnitude order, not row order. The shuffle permutes positions,
        // so a different starting order would pick different rows from the same seed.
        std::vector<std::size_t> rest(order.begin() + static_cast<std::ptrdiff_t>(top_count),
                                      order.end());
        // The expected rows are compared in sequence, so the stream's seed and the shuffle must
        // agree exactly with what gradient_one_side_sample draws.
        SeededStream stream = seeded_stream(seed ^ 0x5D1781ED3ECB4F0FULL);
        shuffle(stream, std::span<std::size_t>(rest));
        // The second fraction applies to the rows left over, not to all m: with m = 10, top 0.2
        // and other 0.1, two rows are taken, eight remain, and ceil(0.8) = 1 of them is sampled.
        const std::size_t other_count = std::min(ceil_count(other, rest.size()), rest.size());
        // Scales the sampled rows up to stand for the ones left out: top 0.2 and other 0.1 give
        // 0.8 / 0.1 = 8. Gradient and hessian take the same factor, while top rows keep their raw
        // values. The test for other > 0 above keeps the division defined.
        const double weight = (1.0 - top) / other;
        for (std::size_t i = 0; i < other_count; ++i) {
            s.rows.push_back(rest[i]);
            s.gradients.push_back(g[rest[i]] * weight);
            s.hessians.push_back(h[rest[i]] * weight);
        }
    }
    return s;
}

enum class Spread { Ties, Wide, Skewed };

// Gradients drawn from a small set, so that most magnitudes tie (also +-0.0, the two signs
// of one magnitude, infinities and NaNs of both signs); spread wide (few ties); or skewed:
// nine in ten close to 0.5 (one bucket of the leading digit), the rest wide.
std::vector<double> gradients_with_ties(std::size_t n, std::uint64_t seed, Spread spread) {
    static const double kSet[] = {0.0, -0.0, 0.5, -0.5, 0.25, 1e-300, -1e-300, 3.0,
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN(),
                                  std::numeric_limits<double>::denorm_min()};
    Lcg lcg(seed);
    std::vector<double> g(n);
    for (double& v : g) {
        // One draw both chooses the branch and supplies the value. Under Skewed only draws of at
        // least 0.9 reach the wide formula, so its values there are positive: 0.4 or more times a
        // power of two.
        const double u = lcg.next();
        if (spread == Spread::Skewed && u < 0.9) {
            // Adds k * 2^-40 to 0.5 for a whole k below 5000. The sum is exact and changes only
            // bits 13 to 25 of the pattern, so these values share all their high bits and must be
            // told apart by lower ones. Many draws still repeat a k, which gives ties as well.
            v = 0.5 + std::floor(lcg.next() * 5000.0) * std::exp2(-40.0);
        } else if (spread != Spread::Ties) {
            // The exponent runs from -20 to 19, so magnitudes spread over many binades; under
            // Wide, u below 0.5 gives negative values.
            v = (u - 0.5) * std::exp2(std::floor(lcg.next() * 40.0) - 20.0);
        } else {
            // The index stays inside the set only because u is below 1: with 13 entries, u = 0.999
            // gives 12, the last one.
            v = kSet[static_cast<std::size_t>(u * std::size(kSet))];
        }
    }
    return g;
}

// Draws n rows with replacement, so the list is unsorted, repeats some rows and misses others, as
// a bootstrap round's row list does.
std::vector<std::size_t> bootstrap_like(std::size_t n, std::uint64_t seed) {
    Lcg lcg(seed);
    std::vector<std::size_t> rows(n);
    for (std::size_t& r : rows) r = static_cast<std::size_t>(lcg.next() * static_cast<double>(n));
    return rows;
}

// Each case is ordered once by the reference and twice by the fast path, without and with a pool,
// so the result may depend neither on the method nor on the threads. Sizes 0 and 1 cover empty and
// single-row input.
TEST(BoostingFastPaths, MagnitudeOrderMatchesComparisonSort) {
    auto pool = ThreadPool::create(4).value();
    struct Case {
        std::size_t n;
        Spread spread;
        bool bootstrap;
    };
    // 70000 rows reach the stretched (pool) passes; the skewed 150000 a bucket that big.
    for (const Case& c : {Case{0, Spread::Ties, false}, Case{1, Spread::Ties, false},
                          Case{9, Spread::Ties, true}, Case{1000, Spread::Ties, false},
                          Case{1000, Spread::Wide, true}, Case{1000, Spread::Skewed, false},
                          Case{70000, Spread::Ties, false}, Case{70000, Spread::Wide, false},
                          Case{70000, Spread::Wide, true}, Case{150000, Spread::Skewed, false}}) {
        SCOPED_TRACE(testing::Message() << c.n << " spread " << static_cast<int>(c.spread)
                                        << " bootstrap " << c.bootstrap);
        // The seed depends on n alone, so the two Wide cases of 70000 rows share their gradients
        // and differ only in the row list.
        const std::vector<double> g = gradients_with_ties(c.n, c.n + 1, c.spread);
        std::vector<std::size_t> rows(c.n);
        std::iota(rows.begin(), rows.end(), std::size_t{0});
        if (c.bootstrap) rows = bootstrap_like(c.n, 5);
        const std::vector<std::size_t> expected = reference_order(rows, g);
        EXPECT_EQ(gradient_magnitude_order(rows, g), expected);
        EXPECT_EQ(gradient_magnitude_order(rows, g, pool.get()), expected);
    }
    // All magnitudes equal: rows ascending.
    const std::vector<double> same{-2.0, 2.0, 2.0, -2.0};
    // Row 1 is listed twice and the input is unsorted, so the result must both sort by row and
    // keep the duplicate.
    const std::vector<std::size_t> rows{3, 1, 2, 0, 1};
    EXPECT_EQ(gradient_magnitude_order(rows, same), (std::vector<std::size_t>{0, 1, 1, 2, 3}));
}

TEST(BoostingFastPaths, SampleMatchesStraightforwardSampling) {
    auto pool = ThreadPool::create(4).value();
    // The pairs cover the edges: 1.0/0.0 keeps every row, 0.3/0.0 draws no others, 0.5/0.5 gives a
    // weight of exactly 1, and 1e-9 still rounds up to one top row, since 70000 * 1e-9 is above 0.
    const std::pair<double, double> fractions[] = {{0.2, 0.1}, {1.0, 0.0}, {0.5, 0.5},
                                                   {0.3, 0.0}, {0.01, 0.99}, {1e-9, 0.5}};
    for (std::size_t n : {std::size_t{1}, std::size_t{10}, std::size_t{2000}, std::size_t{70000}}) {
        for (bool bootstrap : {false, true}) {
            const std::vector<double> g =
                gradients_with_ties(n, 3 * n + 1, bootstrap ? Spread::Skewed : Spread::Ties);
            std::vector<double> h(n);
            // Hessians cycle through 0.25 to 6.25 by row, so a value picked up from the wrong row
            // is likely to show.
            for (std::size_t i = 0; i < n; ++i) h[i] = 0.25 + static_cast<double>(i % 7);
            std::vector<std::size_t> rows(n);
            std::iota(rows.begin(), rows.end(), std::size_t{0});
            if (bootstrap) rows = bootstrap_like(n, n);
            for (const auto& [top, other] : fractions) {
                SCOPED_TRACE(testing::Message() << n << " " << bootstrap << " " << top << "/" << other);
                const GradientSample expected = reference_sample(rows, g, h, top, other, 77);
                // The casts give both list entries one type, which the braced list needs; the null
                // entry is the run without a pool.
                for (const ThreadPool* p : {static_cast<const ThreadPool*>(nullptr),
                                             static_cast<const ThreadPool*>(pool.get())}) {
                    const GradientSample got = gradient_one_side_sample(rows, g, h, top, other, 77, p);
                    EXPECT_EQ(got.rows, expected.rows);
                    // The loop below indexes both lists, so a length mismatch has to end the test
                    // here instead of just being recorded.
                    ASSERT_EQ(got.gradients.size(), expected.gradients.size());
                    for (std::size_t i = 0; i < got.gradients.size(); ++i) {
                        // The gradients include NaNs, which never equal themselves under ==, so
                        // the values are compared by their bits.
                        ASSERT_EQ(bits_of(got.gradients[i]), bits_of(expected.gradients[i]));
                        ASSERT_EQ(bits_of(got.hessians[i]), bits_of(expected.hessians[i]));
                    }
                }
            }
        }
    }
}

// Boosting as first written, from the public pieces: comparison-sorted sampling, a plain
// row view, and scores updated through model_predict.
GradientBoostedTrees reference_boosting(const Table& table, const TrainingOptions& o) {
    // Fills only the members, the base score and max_features; the test compares the first two
    // with train_boosted. Each round derives gradients from the current scores, samples rows, fits
    // one tree and adds its scaled predictions to the scores, so a difference in one round carries
    // into the later ones.
    GradientBoostedTrees model;
    // Every round's tree keeps the whole table's boundaries.
    const BinBoundaries whole_table = numeric_bin_boundaries(table);
    const std::size_t n = table.n_rows();
    const bool classification = o.task == Task::Classification;
    model.max_features = resolve_candidate_count(o.max_features, table.n_columns(), o.task);
    SecondOrderOptions t;
    t.max_features = model.max_features;
    t.max_depth = o.max_depth.value_or(DEFAULT_MAX_DEPTH);
    t.min_samples_split = o.min_samples_split.value_or(DEFAULT_MIN_SAMPLES_SPLIT);
    t.min_samples_leaf = o.min_samples_leaf.value_or(DEFAULT_MIN_SAMPLES_LEAF);
    const double lr = o.learning_rate.value_or(DEFAULT_LEARNING_RATE);
    const double top = o.top_gradient_fraction.value_or(DEFAULT_TOP_GRADIENT_FRACTION);
    const double other = o.other_gradient_fraction.value_or(DEFAULT_OTHER_GRADIENT_FRACTION);
    const std::uint64_t seed = o.seed.value_or(DEFAULT_BOOSTING_SEED);
    std::vector<double> y(n);
    for (std::size_t r = 0; r < n; ++r) y[r] = table.target_value(r);
    if (classification) {
        auto labels = binary_class_labels(table);
        y = labels->encoded;
        double positives = 0.0;
        for (double v : y) positives += v;
        // The clamp keeps the log-odds finite even if every label were the same. With 1 positive
        // in 4, p = 0.25 and the base score is log(1/3), about -1.0986.
        const double p = std::clamp(positives / static_cast<double>(n), 1e-6, 0.999999);
        model.base_score = std::log(p / (1.0 - p));
    } else {
        // Negative zero is the true identity of floating-point addition: targets that are all -0.0
        // keep their sign, where a start at 0.0 would lose it. The base score is compared bit for
        // bit, so this matters.
        double sum = -0.0;
        for (double v : y) sum += v;
        model.base_score = sum / static_cast<double>(n);
    }
    std::vector<double> scores(n, model.base_score), g(n), h(n);
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    const RegressionTreeKind kind = *regression_kind_of(o.tree_type);
    for (std::size_t round = 0; round < o.n_trees.value_or(DEFAULT_BOOSTING_TREES); ++round) {
        // The round's seed drives both the row sample and the tree, so a round can be reproduced
        // without replaying the draws of earlier ones.
        const std::uint64_t s = ensemble_member_seed(round, seed);
        for (std::size_t r = 0; r < n; ++r) {
            if (classification) {
                double p;
                // Two equal forms of the logistic function, chosen so that exp never gets a
                // positive argument and cannot overflow. For a score of -1.0986, e is about 1/3
                // and p about 0.25. The forms can round differently, so the branch taken matters
                // for exact equality.
                if (scores[r] >= 0.0) {
                    p = 1.0 / (1.0 + std::exp(-scores[r]));
                } else {
                    const double e = std::exp(scores[r]);
                    p = e / (1.0 + e);
                }
                g[r] = p - y[r];
                const double hv = p * (1.0 - p);
                // The floor keeps the hessian positive when p rounds to 0 or 1 and p * (1 - p)
                // would vanish.
                h[r] = hv > 1e-12 ? hv : 1e-12;
            } else {
                // Gradient and hessian of half the squared error; the constant hessian of 1 makes
                // each unsampled row count alike.
                g[r] = scores[r] - y[r];
                h[r] = 1.0;
            }
        }
        GradientSample sample = reference_sample(all, g, h, top, other, s);
        t.seed = s;
        // Only the row list is moved out; the gradients and hessians stay in the sample, and entry
        // i of each belongs to row i of the view, so none of the three may be reordered alone.
        const RowSubsetView view(std::move(sample.rows), table);
        auto fit = train_second_order_tree(view, sample.gradients, sample.hessians, kind,
                                           LearnerContext{}.with_boundaries(whole_table), t);
        // A canary at the root ends the whole training: this tree is not stored, the scores stay
        // as they were and no further round runs.
        if (fit->canary_at_root) break;
        TrainedModel member(std::move(fit->tree));
        const std::vector<double> p = model_predict(member, table);
        // Every row's score moves, including rows the sample left out. The learning rate is
        // applied here, so the stored tree keeps its unscaled leaf values.
        for (std::size_t r = 0; r < n; ++r) scores[r] = p[r] * lr + scores[r];
        model.members.push_back(std::move(member));
    }
    return model;
}

// Many distinct values and Fixed(1000) bins: 16-bit bin columns.
Table wide_bin_table(std::size_t n_rows) {
    Lcg lcg(21);
    std::vector<std::vector<double>> rows(n_rows, std::vector<double>(3));
    std::vector<double> y(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        for (double& v : rows[r]) v = lcg.next() * 100.0;
        rows[r][2] = std::floor(rows[r][2] / 50.0);  // a boolean column (0.0 / 1.0)
        // The noise lies between -15 and 15, so a first column above 65 always gives 1 and one
        // below 35 always gives 0; only the band between has mixed labels.
        y[r] = rows[r][0] + (lcg.next() - 0.5) * 30.0 > 50.0 ? 1.0 : 0.0;
    }
    return *build_table(std::move(rows), std::move(y), 0, BinsSetting::fixed(1000));
}

// 0/1 features only: a sparse table, whose columns have no direct bin arrays.
Table sparse_table(std::size_t n_rows) {
    Lcg lcg(33);
    // One list per feature with the rows that hold a 1. Rows are visited in ascending order, so
    // each list is sorted and free of duplicates.
    std::vector<std::vector<std::size_t>> ones(4);
    std::vector<double> y(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        bool first = false;
        for (std::size_t f = 0; f < ones.size(); ++f) {
            if (lcg.next() < 0.4) {
                ones[f].push_back(r);
                if (f == 0) first = true;
            }
        }
        // Rows with feature 0 set get targets from 1 to 2, the others from 0 to 1, so that feature
        // carries the signal and the other three are noise.
        y[r] = (first ? 1.0 : 0.0) + lcg.next();
    }
    // Read before the call because ones is moved in the same argument list, where the order of
    // evaluation is not fixed.
    const std::size_t n_features = ones.size();
    auto table = build_sparse_table(n_rows, n_features, std::move(ones), std::move(y), 1,
                                    BinsSetting::automatic());
    if (!table) ADD_FAILURE() << table.error().message();
    return std::move(*table);
}

TEST(BoostingFastPaths, TrainingMatchesStraightforwardBoosting) {
    auto pool = ThreadPool::create(4).value();
    const Table u8_binary = synthetic_table(3000, 4, Target::Binary, 1);
    const Table u8_linear = synthetic_table(3000, 3, Target::Linear, 0);
    const Table u16_binary = wide_bin_table(3000);
    // Confirms that the table really has 16-bit bins; otherwise its cases would pass while
    // covering a different storage.
    ASSERT_EQ(u16_binary.binned_column_view(0).storage, BinStorage::U16);
    const Table sparse = sparse_table(3000);
    ASSERT_FALSE(sparse.is_dense());
    struct Case {
        const Table* table;
        Task task;
        TreeType type;
        double top, other;
    };
    const Case cases[] = {
        {&u8_binary, Task::Classification, TreeType::Cart, 0.2, 0.1},
        {&u8_binary, Task::Classification, TreeType::Randomized, 0.5, 0.5},
        {&u8_binary, Task::Classification, TreeType::Oblivious, 0.3, 0.0},
        {&u8_linear, Task::Regression, TreeType::Cart, 1.0, 0.0},
        {&u8_linear, Task::Regression, TreeType::Oblivious, 0.2, 0.1},
        {&u16_binary, Task::Classification, TreeType::Cart, 0.2, 0.1},
        {&u16_binary, Task::Classification, TreeType::Oblivious, 0.4, 0.3},
        {&sparse, Task::Regression, TreeType::Cart, 0.2, 0.1},
        {&sparse, Task::Regression, TreeType::Oblivious, 0.5, 0.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.task) << " " << static_cast<int>(c.type)
                                        << " " << c.top << "/" << c.other);
        TrainingOptions o;
        o.algorithm = Algorithm::GradientBoosting;
        o.task = c.task;
        o.tree_type = c.type;
        o.n_trees = 12;
        o.max_depth = 4;
        o.learning_rate = 0.3;
        o.top_gradient_fraction = c.top;
        o.other_gradient_fraction = c.other;
        o.seed = 5;
        const GradientBoostedTrees expected = reference_boosting(*c.table, o);
        // Two empty member lists would compare equal and prove nothing, so the reference must have
        // grown at least one tree.
        ASSERT_FALSE(expected.members.empty());
        auto sequential = train_boosted(*c.table, o, Criterion::SecondOrder, LearnerContext{});
        ASSERT_TRUE(sequential);
        // Compares whole trees, so one differing split, leaf value or recorded option that takes
        // part in their equality fails the case.
        EXPECT_EQ(sequential->members, expected.members);
        EXPECT_EQ(bits_of(sequential->base_score), bits_of(expected.base_score));
        std::optional<GradientBoostedTrees> parallel;
        // Runs the training from inside the pool. The model leaves the lambda through the
        // optional, because a fatal assertion inside it would end only the lambda; a failed
        // training leaves it empty for the check after the run.
        pool->run([&] {
            auto model = train_boosted(*c.table, o, Criterion::SecondOrder, LearnerContext{pool.get()});
            if (model) parallel = std::move(*model);
        });
        ASSERT_TRUE(parallel);
        EXPECT_EQ(parallel->members, expected.members);
    }
}

}  // namespace
}  // namespace wendlemoor
