/*
 * Builds the inputs that the regression tests pass to the learner and opens the trees it returns.
 * settings and context_for turn a table into a RegressionContext with a default LearnerContext,
 * and all_rows gives the matching row list, 0 to n - 1. After training, node_tree and
 * oblivious_tree pick the expected tree kind out of the model.
 */
#pragma once
// Regression learner test helpers over the hand-made FakeTable.
#include <cstdint>
#include <numeric>
#include <vector>

#include "fake_table.hpp"
#include "support/panic.hpp"
#include "train/tree/regressor.hpp"

namespace wendlemoor::testing_regression {

using wendlemoor::testing::FakeColumn;
using wendlemoor::testing::FakeTable;
using wendlemoor::testing::boolean;
using wendlemoor::testing::canary;
using wendlemoor::testing::numeric;

inline TreeSettings settings(std::uint64_t max_depth = 8, std::uint64_t min_split = 2,
                             std::uint64_t min_leaf = 1) {
    TreeSettings s;
    s.max_depth = max_depth;
    s.min_samples_split = min_split;
    s.min_samples_leaf = min_leaf;
    return s;
}

inline RegressionContext context_for(const TableAccess& table, Criterion criterion,
                                     const TreeSettings& options = settings(),
                                     bool randomized = false) {
    std::vector<double> targets(table.n_rows());
    for (std::size_t r = 0; r < targets.size(); ++r) targets[r] = table.target_value(r);
    return make_regression_context(table, std::move(targets), options, LearnerContext{}, randomized, criterion);
}

inline std::vector<std::size_t> all_rows(std::size_t n) {
    std::vector<std::size_t> rows(n);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    return rows;
}

// std::get throws std::bad_variant_access when the model holds the other tree kind, so asking for
// the wrong kind ends the test there.
inline const RegressorNodeTree& node_tree(const DecisionTreeRegressor& model) {
    return std::get<RegressorNodeTree>(model.tree);
}
inline const RegressorObliviousTree& oblivious_tree(const DecisionTreeRegressor& model) {
    return std::get<RegressorObliviousTree>(model.tree);
}

}  // namespace wendlemoor::testing_regression
