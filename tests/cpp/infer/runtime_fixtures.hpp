/*
 * Builds small random models and matching input tables from a seed, so the same arguments always
 * give the same tree or table. Each tree builder makes its own Rng and passes it by reference
 * through the growth helpers, so the order of draws decides the result: one added or moved draw
 * shifts those after it. Node trees come back as lists in which children precede their parent and
 * the root is last. Thresholds and input bins come from the same MAX_BIN ranges, and forest() and
 * boosted() only wrap members that are already built.
 */
#pragma once
// Hand-built trained models and binned inputs for the runtime tests: random trees of every
// kind, in the post-order node layout training produces, over a few features whose bins span
// a binary column, byte columns and one column that needs 16 bits.
#include <cstdint>
#include <optional>
#include <vector>

#include "infer/inputs.hpp"
#include "model/model.hpp"

namespace wendlemoor::runtime_fixtures {

// Feature 0 is binary; feature 3 has bins up to 300.
inline constexpr std::size_t N_FEATURES = 4;
// Highest bin of each feature, inclusive, so the features have 2, 8, 201 and 301 bins. An entry of
// 65535 would make the loop in boundaries() endless, because its uint16_t counter could never
// exceed it.
inline constexpr std::uint16_t MAX_BIN[N_FEATURES] = {1, 7, 200, 300};

// Mixes each output from a counter that advances by a fixed step. It uses unsigned arithmetic
// only, whose wrap-around is defined, so a seed gives the same sequence on every platform.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // Returns 0 to n - 1; n must not be 0. The modulo favours small results slightly, which does
    // not matter for ranges this short.
    std::uint64_t below(std::uint64_t n) { return next() % n; }
};

// Bin b gets the boundary value b, so feature 1 holds eight pairs, 0 to 7. Feature 0 keeps the
// list's default entry, since the loop starts at 1.
inline BinBoundaries boundaries() {
    BinBoundaries::List result(N_FEATURES);
    for (std::size_t f = 1; f < N_FEATURES; ++f) {
        std::vector<NumericBinBoundary> list;
        for (std::uint16_t b = 0; b <= MAX_BIN[f]; ++b) list.push_back({b, static_cast<double>(b)});
        result[f] = list;
    }
    return result;
}

// Draws column by column, not row by row, so two tables of one seed but different row counts agree
// only in the first rows of column 0. Each value equals its bin number, in step with boundaries().
inline InferenceTable random_input(std::size_t n_rows, std::uint64_t seed) {
    Rng rng{seed};
    std::vector<InferenceColumn> columns(N_FEATURES);
    columns[0].binary = true;
    for (std::size_t r = 0; r < n_rows; ++r) columns[0].bytes.push_back(static_cast<std::uint8_t>(rng.below(2)));
    for (std::size_t f = 1; f < N_FEATURES; ++f)
        for (std::size_t r = 0; r < n_rows; ++r) {
            const auto bin = static_cast<std::uint16_t>(rng.below(MAX_BIN[f] + 1u));
            columns[f].bins.push_back(bin);
            columns[f].values.push_back(bin);
        }
    return InferenceTable(std::move(columns), n_rows);
}

inline std::uint64_t random_feature(Rng& rng) { return rng.below(N_FEATURES); }
// The highest bin is a possible threshold. No bin is greater than it, so such a branch sends every
// row left.
inline std::uint16_t random_threshold(Rng& rng, std::uint64_t feature) {
    return static_cast<std::uint16_t>(rng.below(MAX_BIN[feature] + 1u));
}

inline std::vector<TreeLevel> random_levels(Rng& rng, std::size_t count) {
    std::vector<TreeLevel> levels(count);
    for (TreeLevel& level : levels) {
        level.feature = random_feature(rng);
        level.threshold_bin = random_threshold(rng, level.feature);
    }
    return levels;
}

// Appends a random subtree in post-order and returns its root index.
inline std::uint64_t grow_regressor(std::vector<RegressorNode>& nodes, Rng& rng, int depth) {
    // At depth 0 the short-circuit skips the draw; above that, one call in five ends early, which
    // makes the trees uneven.
    if (depth == 0 || rng.below(5) == 0) {
        // Values run from -100 to about 185.6 in steps of a seventh, most of which have no exact
        // double, so sums of them involve rounding.
        nodes.push_back(RegressorLeaf{std::nullopt, static_cast<double>(rng.below(2000)) / 7.0 - 100.0,
                                      1 + rng.below(40)});
        return nodes.size() - 1;
    }
    const std::uint64_t left = grow_regressor(nodes, rng, depth - 1);
    // Now and then a branch whose two children are one node.
    const std::uint64_t right = rng.below(12) == 0 ? left : grow_regressor(nodes, rng, depth - 1);
    auto count = [&](std::uint64_t i) { return std::visit([](const auto& n) { return n.sample_count; }, nodes[i]); };
    RegressorBinary branch;
    branch.feature = random_feature(rng);
    branch.threshold_bin = random_threshold(rng, branch.feature);
    branch.left = left;
    branch.right = right;
    // A shared child is counted once: children of 10 and 5 samples give 15, but one node of 10
    // used on both sides gives 10.
    branch.sample_count = count(left) + (left == right ? 0 : count(right));
    nodes.push_back(branch);
    return nodes.size() - 1;
}

inline std::vector<std::uint64_t> random_counts(Rng& rng, std::size_t classes) {
    std::vector<std::uint64_t> counts(classes);
    for (auto& c : counts) c = rng.below(6);
    return counts;
}

inline std::uint64_t sum(const std::vector<std::uint64_t>& counts) {
    std::uint64_t total = 0;
    for (auto c : counts) total += c;
    return total;
}

// force_multiway is not passed down, so it binds the root alone: that node skips the leaf draw and
// becomes multiway, while the nodes below it choose freely.
inline std::uint64_t grow_classifier(std::vector<ClassifierNode>& nodes, Rng& rng, int depth, std::size_t classes,
                                     bool multiway, bool force_multiway = false) {
    if (!force_multiway && (depth == 0 || rng.below(5) == 0)) {
        ClassifierLeaf leaf{random_counts(rng, classes), 0, 0};
        leaf.sample_count = sum(leaf.class_counts);
        nodes.push_back(leaf);
        return nodes.size() - 1;
    }
    if (multiway && (force_multiway || rng.below(2) == 0)) {
        ClassifierMultiway node;
        node.feature = 1 + rng.below(2);  // byte features, a few bins each
        node.class_counts = random_counts(rng, classes);
        // Each bin gets a child with even odds, in rising bin order, up to bin 7 for feature 1 and
        // bin 8 for feature 2. Bins left out, possibly all of them, have no branch.
        for (std::uint16_t bin = 0; bin <= MAX_BIN[node.feature] && bin < 9; ++bin)
            if (rng.below(2) == 0) node.branches.push_back({bin, grow_classifier(nodes, rng, depth - 1, classes, true)});
        node.sample_count = sum(node.class_counts);
        nodes.push_back(node);
        return nodes.size() - 1;
    }
    const std::uint64_t left = grow_classifier(nodes, rng, depth - 1, classes, multiway);
    const std::uint64_t right = grow_classifier(nodes, rng, depth - 1, classes, multiway);
    ClassifierBinary branch;
    branch.feature = random_feature(rng);
    branch.threshold_bin = random_threshold(rng, branch.feature);
    branch.left = left;
    branch.right = right;
    // These counts are drawn afresh, while sample_count adds up the children, so the two need not
    // agree on a binary node.
    branch.class_counts = random_counts(rng, classes);
    branch.sample_count = std::visit([](const auto& n) { return n.sample_count; }, nodes[left]) +
                          std::visit([](const auto& n) { return n.sample_count; }, nodes[right]);
    nodes.push_back(branch);
    return nodes.size() - 1;
}

// Gives 3, 5, 7 and so on. No label equals its class index, so a result that holds an index in
// place of a label shows up.
inline std::vector<double> labels(std::size_t classes) {
    std::vector<double> result;
    for (std::size_t i = 0; i < classes; ++i) result.push_back(3.0 + 2.0 * static_cast<double>(i));
    return result;
}

inline TrainedModel regressor_tree(std::uint64_t seed, int depth = 9) {
    Rng rng{seed};
    DecisionTreeRegressor model;
    model.bin_boundaries = boundaries();
    model.num_features = N_FEATURES;
    RegressorNodeTree tree;
    tree.root = grow_regressor(tree.nodes, rng, depth);
    model.tree = tree;
    return model;
}

inline TrainedModel oblivious_regressor(std::uint64_t seed, std::size_t levels = 5) {
    Rng rng{seed};
    DecisionTreeRegressor model;
    model.bin_boundaries = boundaries();
    model.num_features = N_FEATURES;
    model.tree_type = RegressionTreeKind::Oblivious;
    RegressorObliviousTree tree;
    tree.levels = random_levels(rng, levels);
    // An oblivious tree needs one leaf for each combination of level outcomes: 5 levels give 32
    // leaves, 0 levels give one.
    for (std::size_t i = 0; i < (std::size_t{1} << levels); ++i)
        tree.leaf_values.push_back(static_cast<double>(rng.below(1000)) / 3.0);
    tree.leaf_sample_counts.assign(tree.leaf_values.size(), 1);
    tree.leaf_variances.assign(tree.leaf_values.size(), std::nullopt);
    model.tree = tree;
    return model;
}

inline TrainedModel classifier_tree(std::uint64_t seed, std::size_t classes, bool multiway, int depth = 7) {
    Rng rng{seed};
    DecisionTreeClassifier model;
    model.class_labels = labels(classes);
    model.bin_boundaries = boundaries();
    model.num_features = N_FEATURES;
    model.tree_type = multiway ? TreeType::Id3 : TreeType::Cart;
    ClassifierNodeTree tree;
    // The flag is passed twice, to allow multiway nodes and to force one at the root, so a
    // multiway tree is sure to contain at least one.
    tree.root = grow_classifier(tree.nodes, rng, depth, classes, multiway, multiway);
    model.tree = tree;
    return model;
}

inline TrainedModel oblivious_classifier(std::uint64_t seed, std::size_t classes, std::size_t levels = 4) {
    Rng rng{seed};
    DecisionTreeClassifier model;
    model.class_labels = labels(classes);
    model.bin_boundaries = boundaries();
    model.num_features = N_FEATURES;
    model.tree_type = TreeType::Oblivious;
    ClassifierObliviousTree tree;
    tree.levels = random_levels(rng, levels);
    for (std::size_t i = 0; i < (std::size_t{1} << levels); ++i) {
        tree.leaf_class_counts.push_back(random_counts(rng, classes));
        tree.leaf_class_indices.push_back(0);
        tree.leaf_sample_counts.push_back(sum(tree.leaf_class_counts.back()));
    }
    model.tree = tree;
    return model;
}

inline TrainedModel forest(std::vector<TrainedModel> members, bool classification) {
    RandomForest model;
    model.members = std::move(members);
    model.bin_boundaries = boundaries();
    model.n_features = N_FEATURES;
    model.classification = classification;
    return model;
}

inline TrainedModel boosted(std::vector<TrainedModel> members, double base_score, bool classification) {
    GradientBoostedTrees model;
    // Must come before the move below, which takes the contents of members and with them the size
    // needed here.
    model.tree_weights.assign(members.size(), 0.1);
    model.members = std::move(members);
    model.bin_boundaries = boundaries();
    model.n_features = N_FEATURES;
    model.base_score = base_score;
    model.classification = classification;
    if (classification) model.class_labels = std::vector<double>{0.0, 1.0};
    return model;
}

}  // namespace wendlemoor::runtime_fixtures
