#pragma once
// Small hand-made models whose documents hold every kind of IR record: numeric and boolean
// binary splits, regression and class-index leaves, a multiway branch, oblivious levels of
// both split kinds, numeric and binary feature binnings, and both postprocessing steps.
#include <optional>
#include <vector>

#include "model/model.hpp"

namespace wendlemoor::read_fixtures {

// Feature 0 numeric (bins 0..2 with bounds 1.5, 2.5, 4.0), feature 1 binary.
inline BinBoundaries two_features() {
    return {std::vector<NumericBinBoundary>{{0, 1.5}, {1, 2.5}, {2, 4.0}}, std::nullopt};
}

// Root 4 splits feature 0 at bin 1; its left child 2 tests the binary feature 1.
inline DecisionTreeRegressor regressor() {
    DecisionTreeRegressor tree;
    tree.bin_boundaries = two_features();
    tree.num_features = 2;
    tree.canaries = 2;
    tree.tree_type = RegressionTreeKind::Cart;
    tree.criterion = Criterion::Mean;
    tree.tree = RegressorNodeTree{{RegressorLeaf{0.25, -1.5, 3}, RegressorLeaf{std::nullopt, 2.0, 4},
                                   RegressorBinary{1.0, 1, 0, 1, 7, 0.9, 0.3, 0},
                                   RegressorLeaf{0.5, 0.1, 5},
                                   RegressorBinary{2.0, 0, 2, 3, 12, 1.25, 0.75, 1}},
                                  4};
    return tree;
}

// An id3 tree: a multiway root over feature 0 with two leaves.
inline DecisionTreeClassifier multiway_classifier() {
    DecisionTreeClassifier tree;
    tree.class_labels = {3.0, 7.0};
    tree.bin_boundaries = two_features();
    tree.num_features = 2;
    tree.canaries = 1;
    tree.tree_type = TreeType::Id3;
    tree.criterion = Criterion::Entropy;
    tree.tree = ClassifierNodeTree{{ClassifierLeaf{{4, 0}, 0, 4}, ClassifierLeaf{{1, 5}, 1, 6},
                                    ClassifierMultiway{{{0, 0}, {2, 1}}, {5, 5}, 0, 1, 10, 0.69, 0.3}},
                                   2};
    return tree;
}

// Two levels: feature 0 at bin 1, then the binary feature 1.
inline DecisionTreeClassifier oblivious_classifier() {
    DecisionTreeClassifier tree;
    tree.class_labels = {0.0, 1.0};
    tree.bin_boundaries = two_features();
    tree.num_features = 2;
    tree.tree_type = TreeType::Oblivious;
    tree.criterion = Criterion::Gini;
    tree.tree = ClassifierObliviousTree{{TreeLevel{0, 10, 0.5, 0.125, 1}, TreeLevel{1, 10, 0.375, 0.25, 0}},
                                        {0, 1, 1, 0},
                                        {2, 3, 4, 1},
                                        {{2, 0}, {1, 2}, {0, 4}, {1, 0}}};
    return tree;
}

}  // namespace wendlemoor::read_fixtures
