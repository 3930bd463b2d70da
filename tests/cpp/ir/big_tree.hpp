#pragma once
// One large tree and a StopSignal whose check is due at its first ask, for the tests that a
// single tree's work asks its stop part way.
#include <chrono>
#include <thread>
#include <vector>

#include "model/model.hpp"
#include "support/stop.hpp"

namespace wendlemoor::big_tree {

// A check that counts its calls and asks to stop from call `fire_at` on (never when 0).
struct CountedCheck {
    int calls = 0;
    int fire_at = 0;
};

inline bool counted_check(void* state) {
    auto* check = static_cast<CountedCheck*>(state);
    ++check->calls;
    return check->fire_at != 0 && check->calls >= check->fire_at;
}

// A signal whose check is due at its first ask. Handed a tree (not a document), the work's
// first ask is the one after StopStride::STEPS nodes.
struct DueSignal {
    CountedCheck check;
    StopSignal stop;
    explicit DueSignal(int fire_at) : check{0, fire_at}, stop(StopCheck{counted_check, &check}) {
        std::this_thread::sleep_for(StopSignal::CHECK_INTERVAL + std::chrono::milliseconds(5));
    }
};

// A complete regression tree of depth 13 on one binary feature: 16,383 nodes in heap order
// (the children of node i are 2i + 1 and 2i + 2), each of its own values.
inline DecisionTreeRegressor big_regressor() {
    constexpr std::uint64_t internal = (std::uint64_t{1} << 13) - 1;
    std::vector<RegressorNode> nodes;
    for (std::uint64_t i = 0; i < 2 * internal + 1; ++i) {
        if (i < internal) {
            nodes.push_back(RegressorBinary{0.5 + i, 0, 2 * i + 1, 2 * i + 2, 100 + i, 0.25 * i, 0.125, 0});
        } else {
            nodes.push_back(RegressorLeaf{std::nullopt, 0.001 * i, 1 + i % 7});
        }
    }
    DecisionTreeRegressor tree;
    tree.bin_boundaries = {std::nullopt};
    tree.num_features = 1;
    tree.tree_type = RegressionTreeKind::Cart;
    tree.criterion = Criterion::Mean;
    tree.tree = RegressorNodeTree{std::move(nodes), 0};
    return tree;
}

}  // namespace wendlemoor::big_tree
