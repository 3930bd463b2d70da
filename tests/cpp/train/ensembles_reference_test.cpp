// Ensemble shortcuts checked against the plain definitions they stand in for: the forest's
// and its members' bin boundaries against numeric_bin_boundaries of the plain views, the
// out-of-bag score against a member-by-member recomputation, boosting against a
// round-by-round replay, and the gradient magnitude order of boosting against a comparison
// sort of the (row, |g|) pairs. Awkward values (ties, signed zeros, NaN, infinities,
// repeated rows) on purpose; every thread count must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <bit>
#include <limits>
#include <optional>
#include <vector>

#include "forest_tables.hpp"
#include "model/predict.hpp"
#include "support/total_order.hpp"
#include "train/bootstrap.hpp"
#include "train/boosting.hpp"
#include "train/entry.hpp"
#include "train/forest.hpp"
#include "support/rng.hpp"
#include "train/tree/second_order.hpp"
#include "train/tree/utils.hpp"
#include "train/views.hpp"

namespace wendlemoor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Feature 0 few distinct values (many ties), 1 signed zeros, NaNs and infinities among
// others, 2 binary, 3 many distinct values; the class follows feature 3.
Table awkward_table(std::size_t n_rows, BinsSetting bins, std::size_t canaries) {
    ensemble_testing::Lcg lcg(11);
    // Negating a NaN flips its sign bit, so both signs of NaN are present as well as both signs of
    // zero and infinity. Ordinary < cannot order these, which is where a total order matters.
    const double specials[] = {-0.0, 0.0, kNaN, -kNaN, kInf, -kInf, 1.0, -1.0};
    std::vector<std::vector<double>> rows(n_rows);
    std::vector<double> y(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) {
        // One draw feeds features 0 and 1, so they are related. With u = 0.6 feature 0 is 2, and
        // feature 1 is 0.3 unless the special value is chosen.
        const double u = lcg.next();
        // Drawn for every row even when it is not used, so each row consumes five draws. The
        // braced list below evaluates left to right, which keeps the order of draws fixed.
        const double special = specials[static_cast<std::size_t>(lcg.next() * 8.0)];
        // The numerator is a whole number below 100000, so the values run from 0 to about 14285.6.
        // The class threshold of 7000 corresponds to a numerator of 49000, which splits the rows
        // nearly in half.
        const double x3 = std::floor(lcg.next() * 100000.0) / 7.0;
        rows[r] = {std::floor(u * 4.0), lcg.next() < 0.5 ? special : u * 3.0 - 1.5,
                   lcg.next() < 0.5 ? 0.0 : 1.0, x3};
        y[r] = x3 > 7000.0 ? 1.0 : 0.0;
    }
    auto table = build_table(std::move(rows), std::move(y), canaries, bins);
    EXPECT_TRUE(table.has_value());
    return std::move(*table);
}

// Members keep the forest's boundaries, the whole table's: their tests are bins of the whole
// table, so boundaries binned over a member's own sample would state wrong bounds.
TEST(EnsembleReference, ForestAndMemberBoundariesAreThoseOfTheWholeTable) {
    for (const BinsSetting bins : {BinsSetting::automatic(), BinsSetting::fixed(3), BinsSetting::fixed(128)}) {
        const Table table = awkward_table(300, bins, 1);
        const NoCanaryView visible(table);
        // Computed on the view without canaries, so the expected list has entries for the real
        // features only. Boundaries that included the canary column would not compare equal.
        const BinBoundaries expected_forest = numeric_bin_boundaries(visible);
        for (std::size_t cores : {1u, 4u}) {
            TrainingOptions o;
            o.algorithm = Algorithm::RandomForest;
            o.task = Task::Classification;
            o.physical_cores = cores;
            o.n_trees = 6;
            o.seed = 5;
            o.max_depth = 3;
            auto model = train_model(table, o);
            ASSERT_TRUE(model.has_value()) << model.error().message();
            const auto& forest = std::get<RandomForest>(*model);
            EXPECT_EQ(forest.bin_boundaries, expected_forest) << cores << " cores";
            for (std::size_t i = 0; i < forest.members.size(); ++i) {
                // std::get throws if a member is of another type, so this also checks that a
                // classification forest holds classifier trees.
                const auto& member = std::get<DecisionTreeClassifier>(forest.members[i]);
                EXPECT_EQ(member.bin_boundaries, expected_forest) << "member " << i << ", " << cores << " cores";
            }
        }
    }
}

// The out-of-bag score recomputed from the members, member by member and row by row.
std::optional<double> reference_out_of_bag(const RandomForest& forest, const TableAccess& table,
                                           std::uint64_t seed) {
    const NoCanaryView visible(table);
    const std::size_t n = table.n_rows();
    std::vector<std::size_t> votes(n, 0);
    // Null for a regression forest, where k is 1 and the pointer is never dereferenced. The first
    // member's label order is used for the probability columns of all members. The forest must
    // have at least one member.
    const auto* first = std::get_if<DecisionTreeClassifier>(&forest.members[0]);
    const std::size_t k = forest.classification ? first->class_labels.size() : 1;
    std::vector<std::vector<double>> sums(n, std::vector<double>(k, 0.0));
    for (std::size_t i = 0; i < forest.members.size(); ++i) {
        // The bag is not read from the forest but drawn again from the member's index and the
        // forest's seed. A seed other than the training one would score members on rows they were
        // trained on.
        const auto out = bootstrap_sample(n, ensemble_member_seed(i, seed)).out_of_bag;
        // A member whose sample covered every row has nothing to vote on.
        if (out.empty()) continue;
        // Row j of this view is table row out[j], which is why the sums and votes below are
        // indexed through out.
        const RowSubsetView view(out, visible);
        if (forest.classification) {
            const auto proba = model_class_probabilities(forest.members[i], view);
            EXPECT_TRUE(proba.has_value());
            for (std::size_t j = 0; j < out.size(); ++j) {
                const auto row = proba->row(j);
                // Probabilities are summed and never divided by the vote count, since dividing a
                // row's sums by one positive number leaves the largest class in place. The bound
                // keeps a row of another length than k inside both arrays.
                for (std::size_t c = 0; c < std::min(k, row.size()); ++c) sums[out[j]][c] += row[c];
                ++votes[out[j]];
            }
        } else {
            const auto p = model_predict(forest.members[i], view);
            for (std::size_t j = 0; j < out.size(); ++j) {
                sums[out[j]][0] += p[j];
                ++votes[out[j]];
            }
        }
    }
    std::size_t voted = 0;
    if (forest.classification) {
        std::size_t correct = 0;
        for (std::size_t r = 0; r < n; ++r) {
            // A row that was in every member's bag has no out-of-bag prediction, so it counts
            // neither as correct nor in the denominator.
            if (votes[r] == 0) continue;
            ++voted;
            const double label = first->class_labels[argmax_total_order(sums[r])];
            // Labels are compared by bits, so a NaN label can match itself and the two zeros stay
            // different classes.
            if (std::bit_cast<std::uint64_t>(label) == std::bit_cast<std::uint64_t>(table.target_value(r))) ++correct;
        }
        if (voted == 0) return std::nullopt;
        return static_cast<double>(correct) / static_cast<double>(voted);
    }
    // The mean covers only the rows that received a vote, the same rows that enter both sums of
    // squares below.
    double target_sum = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
        if (votes[r] == 0) continue;
        ++voted;
        target_sum += table.target_value(r);
    }
    if (voted == 0) return std::nullopt;
    const double mean = target_sum / static_cast<double>(voted);
    double residual = 0.0, total = 0.0;
    for (std::size_t r = 0; r < n; ++r) {
        if (votes[r] == 0) continue;
        const double y = table.target_value(r);
        // The prediction is the average over the members that voted on this row. For targets 1 and
        // 3 predicted as 1 and 2, the mean is 2, the residual sum 1 and the total 2, so the score
        // is 0.5.
        residual += (y - sums[r][0] / static_cast<double>(votes[r])) * (y - sums[r][0] / static_cast<double>(votes[r]));
        total += (y - mean) * (y - mean);
    }
    // Equal targets leave no variance to explain and would divide by zero, so there is no score.
    if (total == 0.0) return std::nullopt;
    return 1.0 - residual / total;
}

// The forest's score must equal the recomputed one exactly, with no tolerance. Floating-point sums
// depend on order, so the reference adds in member order and the four-core run must come out the
// same as the single-core one.
TEST(EnsembleReference, OutOfBagScoreIsTheMemberByMemberSum) {
    for (const Task task : {Task::Classification, Task::Regression}) {
        const Table table = task == Task::Classification
                                ? ensemble_testing::synthetic_table(150, 4, ensemble_testing::Target::ThreeClasses, 1)
                                : ensemble_testing::synthetic_table(150, 4, ensemble_testing::Target::Linear, 1);
        for (std::size_t cores : {1u, 4u}) {
            TrainingOptions o;
            o.algorithm = Algorithm::RandomForest;
            o.task = task;
            o.physical_cores = cores;
            o.n_trees = 23;
            // The same number is passed to reference_out_of_bag below; the two must change
            // together or the redrawn bags will not be the members' own.
            o.seed = 41;
            o.max_depth = 4;
            o.compute_oob = true;
            auto model = train_model(table, o);
            ASSERT_TRUE(model.has_value()) << model.error().message();
            const auto& forest = std::get<RandomForest>(*model);
            ASSERT_TRUE(forest.oob_score.has_value());
            EXPECT_EQ(forest.oob_score, reference_out_of_bag(forest, table, 41)) << cores << " cores";
        }
    }
}

// Boosting replayed round by round from its definition: derivatives from the scores, the
// round's rows, the one-side sample (sorted pairs, top rows, shuffled and scaled others),
// one second-order tree on the sample view, the canary stop and the score update; with and
// without a training pool.
TEST(EnsembleReference, BoostingReplaysRoundByRound) {
    // Counts trees over all 16 settings, at most 12 each and so 192 in total. The check at the end
    // stops the test from passing on empty ensembles, where trained and replayed members would
    // agree trivially.
    std::size_t grown = 0;
    struct Case {
        std::size_t canaries;
        Task task;
    };
    for (const Case c : {Case{0, Task::Classification}, Case{0, Task::Regression}, Case{1, Task::Classification},
                         Case{1, Task::Regression}}) {
        const Task task = c.task;
        // The two-class target serves both tasks: as labels for classification and as plain
        // numbers for regression.
        const Table table = ensemble_testing::synthetic_table(260, 4, ensemble_testing::Target::Binary, c.canaries);
        for (const TreeType tree_type : {TreeType::Cart, TreeType::Oblivious}) {
            for (const bool bootstrap : {false, true}) {
                TrainingOptions o;
                o.algorithm = Algorithm::GradientBoosting;
                o.task = task;
                o.tree_type = tree_type;
                o.n_trees = 12;
                o.seed = 3;
                o.max_depth = 3;
                o.bootstrap = bootstrap;
                o.learning_rate = 0.3;
                o.top_gradient_fraction = 0.3;
                o.other_gradient_fraction = 0.2;
                const bool classification = task == Task::Classification;
                o.physical_cores = bootstrap ? 4 : 1;  // the pool must not change the model
                auto model = train_model(table, o);
                ASSERT_TRUE(model.has_value()) << model.error().message();
                const auto* trained = &std::get<GradientBoostedTrees>(*model);

                const std::size_t n = table.n_rows();
                // For classification this holds 0 for the first stored label and 1 for the other,
                // not the label values themselves, because the derivatives are taken against a
                // probability.
                std::vector<double> y(n);
                double base = 0.0;
                if (classification) {
                    const std::vector<double>& labels = *trained->class_labels;
                    double positives = 0.0;
                    for (std::size_t r = 0; r < n; ++r) {
                        y[r] = std::bit_cast<std::uint64_t>(table.target_value(r)) ==
                                       std::bit_cast<std::uint64_t>(labels[0]) ? 0.0 : 1.0;
                        positives += y[r];
                    }
                    // Clamping keeps the log-odds finite when one class is absent, where p would
                    // be 0 or 1. A share of 0.5 gives a base of 0, and 0.75 gives log 3, about
                    // 1.0986.
                    const double p = std::clamp(positives / static_cast<double>(n), 1e-6, 0.999999);
                    base = std::log(p / (1.0 - p));
                } else {
                    // Negative zero is the true neutral start for a sum: adding -0.0 to it keeps
                    // the sign, while a start of 0.0 would lose it.
                    double sum = -0.0;
                    for (std::size_t r = 0; r < n; ++r) sum += (y[r] = table.target_value(r));
                    base = sum / static_cast<double>(n);
                }
                EXPECT_EQ(trained->base_score, base);
                std::vector<double> scores(n, base);
                std::vector<TrainedModel> members;
                // Computed once on the full table and handed to every round's tree, so a tree
                // grown on a sample still states its tests in whole-table bounds.
                const BinBoundaries whole_table = numeric_bin_boundaries(table);
                SecondOrderOptions so;
                // Taken from the trained model because the options above leave it unset; the
                // replay must use the value that training settled on.
                so.max_features = trained->max_features;
                so.max_depth = 3;
                // The round count, seed, depth, learning rate and sampling fractions are repeated
                // as literals in this loop. They must stay equal to the options set above.
                for (std::size_t round = 0; round < 12; ++round) {
                    // One seed per round drives the bootstrap, the shuffle of the small gradients
                    // and the tree, so each round can be replayed independently of the random
                    // state of earlier ones.
                    const std::uint64_t s = ensemble_member_seed(round, 3);
                    std::vector<double> g(n), h(n);
                    for (std::size_t r = 0; r < n; ++r) {
                        if (classification) {
                            const double f = scores[r];
                            // Both branches are the logistic function. Choosing by sign keeps the
                            // argument of exp at or below zero, so it cannot overflow; the second
                            // form at f = 1000 would be infinity over infinity, a NaN.
                            const double p = f >= 0 ? 1.0 / (1.0 + std::exp(-f)) : std::exp(f) / (1.0 + std::exp(f));
                            g[r] = p - y[r];
                            // The second derivative falls to 0 when p rounds to 0 or 1, so it is
                            // floored to stay positive. At p = 0.5 it is 0.25.
                            h[r] = p * (1.0 - p) > 1e-12 ? p * (1.0 - p) : 1e-12;
                        } else {
                            // Squared error: the gradient is the signed residual and the curvature
                            // is constant.
                            g[r] = scores[r] - y[r];
                            h[r] = 1.0;
                        }
                    }
                    std::vector<std::size_t> rows(n);
                    for (std::size_t r = 0; r < n; ++r) rows[r] = r;
                    if (bootstrap) rows = bootstrap_sample(n, s).in_bag;
                    std::vector<std::pair<std::size_t, double>> pairs;
                    // The gradient is looked up by table row, so a row drawn twice by the
                    // bootstrap gives two equal pairs and may be picked twice.
                    for (std::size_t r : rows) pairs.emplace_back(r, std::fabs(g[r]));
                    // Largest magnitude first, with equal magnitudes by ascending row. Pairs that
                    // still tie are copies of the same row, so the order is fully determined.
                    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
                        if (total_less(b.second, a.second)) return true;
                        if (total_less(a.second, b.second)) return false;
                        return a.first < b.first;
                    });
                    const std::size_t m = pairs.size();
                    // At least one row is kept and never more than there are. Without a bootstrap
                    // the 260 rows give 78 top rows, leaving 182.
                    const std::size_t top = std::clamp<std::size_t>(static_cast<std::size_t>(std::ceil(0.3 * m)), 1, m);
                    std::vector<std::size_t> picked;
                    std::vector<double> pg, ph;
                    for (std::size_t i = 0; i < top; ++i) {
                        picked.push_back(pairs[i].first);
                        pg.push_back(g[pairs[i].first]);
                        ph.push_back(h[pairs[i].first]);
                    }
                    // Kept in magnitude order before shuffling. The shuffle permutes positions, so
                    // another starting order would pick other rows from the same stream.
                    std::vector<std::size_t> rest;
                    for (std::size_t i = top; i < m; ++i) rest.push_back(pairs[i].first);
                    // The round seed is altered first, so the shuffle does not start from the same
                    // seed as the bootstrap and the tree.
                    SeededStream stream = seeded_stream(s ^ 0x5D1781ED3ECB4F0FULL);
                    shuffle(stream, std::span<std::size_t>(rest));
                    // Rounded up as for the top rows: of 182 remaining rows, 0.2 gives 36.4 and so
                    // 37. An empty rest gives 0.
                    const std::size_t other = std::min(static_cast<std::size_t>(std::ceil(0.2 * rest.size())), rest.size());
                    for (std::size_t i = 0; i < other; ++i) {
                        picked.push_back(rest[i]);
                        // The sampled 20 percent stand in for the 70 percent that were not top
                        // rows, so both derivatives are scaled by about 3.5. The factor is formed
                        // first and then multiplied; regrouping could change the last bit and with
                        // it the exact comparison.
                        pg.push_back(g[rest[i]] * ((1.0 - 0.3) / 0.2));
                        ph.push_back(h[rest[i]] * ((1.0 - 0.3) / 0.2));
                    }
                    so.seed = s;
                    // View row i is picked[i], and pg[i] and ph[i] belong to it. The three lists
                    // must be filled in step.
                    const RowSubsetView view(picked, table);
                    auto fit = train_second_order_tree(view, pg, ph, *regression_kind_of(tree_type),
                                                       LearnerContext{}.with_boundaries(whole_table), so);
                    ASSERT_TRUE(fit.has_value());
                    // The round's tree is dropped and boosting ends, before the member list or the
                    // scores change. The trained model must therefore hold just the trees of the
                    // earlier rounds.
                    if (fit->canary_at_root) break;
                    members.emplace_back(std::move(fit->tree));
                    // Prediction runs over the full table and not the sample, because the next
                    // round needs current scores for rows that this round left out.
                    const std::vector<double> p = model_predict(members.back(), table);
                    for (std::size_t r = 0; r < n; ++r) scores[r] = p[r] * 0.3 + scores[r];
                }
                // Members are compared whole and exactly, so a single different split or leaf
                // value in any round fails here. Later rounds build on earlier scores, so an early
                // difference spreads.
                EXPECT_EQ(trained->members, members)
                    << "canaries " << c.canaries << ", classification " << classification << ", oblivious " << (tree_type == TreeType::Oblivious)
                    << ", bootstrap " << bootstrap;
                // Every kept tree carries the learning rate as its weight, and the list is exactly
                // as long as the member list.
                EXPECT_EQ(trained->tree_weights, std::vector<double>(members.size(), 0.3));
                grown += members.size();
            }
        }
    }
    EXPECT_GT(grown, 8u * 8u);  // the replay covers many rounds, not just the canary stop
}

// A stable comparison sort of the (row, magnitude) pairs defines the expected order.
// gradient_magnitude_order must return the same rows, repeats included, for ascending and for
// drawn row lists.
TEST(EnsembleReference, GradientMagnitudeOrderIsTheSortedPairs) {
    ensemble_testing::Lcg lcg(3);
    const double specials[] = {-0.0, 0.0, kNaN, -kNaN, kInf, -kInf, 0.25, -0.25};
    // The sizes run from a single row up to 70000, where row numbers pass 65535.
    for (std::size_t n : {1u, 7u, 300u, 70000u}) {
        std::vector<double> g(n);
        for (double& v : g) {
            const double u = lcg.next();
            // About a fifth are special values. The others are eighths from -2.5 to 2.375: u =
            // 0.75 gives floor(7.5) / 8 = 0.875. That leaves only 21 finite magnitudes in this
            // branch, so large inputs consist mostly of ties and the row number decides.
            v = u < 0.2 ? specials[static_cast<std::size_t>(lcg.next() * 8.0)]
                        : std::floor((u - 0.6) * 50.0) / 8.0;  // many equal magnitudes
        }
        std::vector<std::size_t> ascending(n);
        for (std::size_t r = 0; r < n; ++r) ascending[r] = r;
        std::vector<std::size_t> drawn = bootstrap_sample(n, 99).in_bag;  // repeats, any order
        for (const std::vector<std::size_t>* rows : {&ascending, &drawn}) {
            auto pairs = gradient_magnitudes(*rows, g);
            // The same ordering as in the boosting replay. The total order gives NaN magnitudes a
            // definite place; with plain < they would break the strict weak ordering that the sort
            // requires.
            std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
                if (total_less(b.second, a.second)) return true;
                if (total_less(a.second, b.second)) return false;
                return a.first < b.first;
            });
            std::vector<std::size_t> expected;
            for (const auto& p : pairs) expected.push_back(p.first);
            EXPECT_EQ(gradient_magnitude_order(*rows, g), expected) << n << " rows";
        }
    }
}

}  // namespace
}  // namespace wendlemoor
