// The regression tree driver and the node builder of cart and randomized trees.
#include "support/errors.hpp"
#include "train/tree/regressor.hpp"

#include <numeric>
#include <utility>

#include "support/panic.hpp"
#include "train/stop_passes.hpp"
#include "train/tree/regressor_internal.hpp"
#include "train/tree/split_search.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {

using namespace regression_detail;

RegressionContext make_regression_context(const TableAccess& table, std::vector<double> targets,
                                          const TreeSettings& options, const LearnerContext& learner,
                                          bool randomized, Criterion criterion) {
    RegressionContext context{table, options, std::move(targets), learner, randomized, criterion,
                              {}, {}, table.max_bins()};
    const std::size_t n_columns = table.n_columns();
    context.binary_column.resize(n_columns);
    context.canary_column.resize(n_columns);
    for (std::size_t c = 0; c < n_columns; ++c) {
        context.binary_column[c] = table.is_binary_column(c) ? 1 : 0;
        context.canary_column[c] = table.is_canary(c) ? 1 : 0;
    }
    return context;
}

std::uint64_t regression_node_seed(std::uint64_t seed, std::size_t depth,
                                   std::span<const std::size_t> rows) {
    return node_seed_of_rows(seed, depth, rows, 0xA11CE5E1ULL);
}

namespace {

// A node waiting for its children: its left child is being built (or done), the right
// child's rows and histograms are kept here until then.
struct PendingNode {
    RegressorBinary node;
    std::size_t right_start = 0;
    std::size_t right_end = 0;
    std::size_t child_depth = 0;
    std::optional<RegressionHistogramList> right_histograms;
    bool left_done = false;
};

struct NodeTask {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t depth = 0;
    std::optional<RegressionHistogramList> histograms;
};

// Decides one node: appends a leaf and returns its index, or splits its rows in place,
// fills `pending` and the left child's task and returns none.
std::optional<std::size_t> visit_node(const RegressionContext& context,
                                      std::vector<RegressorNode>& nodes,
                                      std::span<std::size_t> all_rows, NodeTask& task,
                                      PendingNode& pending, NodeTask& left_task) {
    const std::span<std::size_t> rows = all_rows.subspan(task.start, task.end - task.start);
    const std::size_t n = rows.size();
    const double* y = context.targets.data();

    if (n == 0) {
        nodes.emplace_back(RegressorLeaf{std::nullopt, 0.0, 0});
        return nodes.size() - 1;
    }
    double sum = -0.0;
    double squares = -0.0;
    bool constant = true;
    const double first = y[rows[0]];
    for (std::size_t r : rows) {
        const double t = y[r];
        sum += t;
        squares += t * t;
        constant = constant && t == first;
    }
    const double count = static_cast<double>(n);
    const double mean = sum / count;
    const double variance = squares / count - mean * mean;
    const StopSignal* stop = context.learner.stop;
    const double value = context.criterion == Criterion::Mean ? mean
                                                              : median_of_rows(rows, context.targets, stop);
    auto leaf = [&]() -> std::size_t {
        nodes.emplace_back(RegressorLeaf{variance, value, n});
        return nodes.size() - 1;
    };
    const TreeSettings& options = context.options;
    // A stop request makes every remaining node a leaf.
    if (task.depth >= options.max_depth || n < options.min_samples_split || constant ||
        context.learner.stopped()) {
        return leaf();
    }

    const bool use_histograms = context.criterion == Criterion::Mean;
    if (use_histograms && !task.histograms) task.histograms = build_regression_histograms(context, rows);
    // The steps above and the search below pass over all the node's rows, asking the stop:
    // once it is raised what they answered means nothing, and the node ends as a leaf.
    if (stop_raised(stop)) return leaf();

    const std::size_t n_columns = context.binary_column.size();
    std::vector<std::size_t> candidates;
    if (options.max_features) {
        candidates = sample_features(n_columns, static_cast<std::size_t>(*options.max_features),
                                     regression_node_seed(options.seed, task.depth, rows));
    } else {
        candidates.resize(n_columns);
        std::iota(candidates.begin(), candidates.end(), std::size_t{0});
    }
    const std::span<const std::size_t> node_rows(rows.data(), rows.size());
    // The node's impurity (stored when it splits) is also the parent term of every column's
    // row-based search, so it is computed once here.
    const double impurity = regression_impurity(rows, context.targets, context.criterion, stop);
    const auto best = best_split_over<SplitCandidate>(
        candidates, context.learner.pool, [&](std::size_t column) -> std::optional<SplitCandidate> {
            if (use_histograms) {
                return regression_feature_split(context, (*task.histograms)[column], column, node_rows);
            }
            return regression_feature_split_from_rows(context, column, node_rows, impurity);
        });
    if (!best || context.canary_column[best->feature] || best->score <= 0.0 || stop_raised(stop)) return leaf();

    const std::size_t feature = static_cast<std::size_t>(best->feature);
    const std::size_t left_count = partition_rows_in_place(context.table, feature, best->threshold_bin, rows);

    std::optional<RegressionHistogramList> left_histograms;
    std::optional<RegressionHistogramList> right_histograms;
    if (use_histograms) {
        // Aggregate only the smaller child; the larger one is the parent minus it.
        const std::span<const std::size_t> left_rows(rows.data(), left_count);
        const std::span<const std::size_t> right_rows(rows.data() + left_count, n - left_count);
        if (right_rows.size() < left_rows.size()) {
            right_histograms = build_regression_histograms(context, right_rows);
            left_histograms = subtract_histograms(*task.histograms, *right_histograms);
        } else {
            left_histograms = build_regression_histograms(context, left_rows);
            right_histograms = subtract_histograms(*task.histograms, *left_histograms);
        }
        task.histograms.reset();
    }

    pending.node = RegressorBinary{variance, best->feature, 0, 0, n, impurity, best->score,
                                   best->threshold_bin};
    pending.right_start = task.start + left_count;
    pending.right_end = task.end;
    pending.child_depth = task.depth + 1;
    pending.right_histograms = std::move(right_histograms);
    pending.left_done = false;
    left_task = NodeTask{task.start, task.start + left_count, task.depth + 1, std::move(left_histograms)};
    return std::nullopt;
}

}  // namespace

std::size_t build_regression_node(const RegressionContext& context,
                                  std::vector<RegressorNode>& nodes, std::span<std::size_t> rows,
                                  std::size_t depth,
                                  std::optional<RegressionHistogramList> inherited) {
    // Post-order with an explicit stack: the left subtree, then the right subtree, then the
    // node itself. A chain of splits as deep as the data allows never touches the C++ stack.
    std::vector<PendingNode> stack;
    NodeTask task{0, rows.size(), depth, std::move(inherited)};
    for (;;) {
        PendingNode pending;
        NodeTask left_task;
        std::optional<std::size_t> done = visit_node(context, nodes, rows, task, pending, left_task);
        if (!done) {
            stack.push_back(std::move(pending));
            task = std::move(left_task);
            continue;
        }
        std::size_t index = *done;
        for (;;) {
            if (stack.empty()) return index;
            PendingNode& top = stack.back();
            if (!top.left_done) {
                top.left_done = true;
                top.node.left = index;
                task = NodeTask{top.right_start, top.right_end, top.child_depth,
                                std::move(top.right_histograms)};
                top.right_histograms.reset();
                break;
            }
            top.node.right = index;
            nodes.emplace_back(std::move(top.node));
            index = nodes.size() - 1;
            stack.pop_back();
        }
    }
}

std::expected<DecisionTreeRegressor, TargetError> train_regression_tree(
    const TableAccess& table, RegressionTreeKind kind, Criterion criterion, const LearnerContext& learner,
    const TreeSettings& options) {
    const std::size_t n_rows = table.n_rows();
    if (n_rows == 0) return std::unexpected(TargetError{TargetError::EmptyTarget{}});
    WENDLEMOOR_TRY(targets, collect_finite_targets(table, 0, n_rows, learner.stop));
    check_criterion(criterion);
    // Stopped while the targets were read: they are short, and nothing is grown from them (the
    // training entry throws this empty model away).
    if (stop_raised(learner.stop)) return DecisionTreeRegressor{};

    const RegressionContext context =
        make_regression_context(table, std::move(*targets), options, learner,
                                kind == RegressionTreeKind::Randomized, criterion);
    DecisionTreeRegressor model;
    if (kind == RegressionTreeKind::Oblivious) {
        model.tree = build_oblivious_regressor(context);
    } else {
        std::vector<std::size_t> rows;
        if (!all_rows_asking_stop(rows, n_rows, learner.stop)) return DecisionTreeRegressor{};
        RegressorNodeTree tree;
        tree.root = build_regression_node(context, tree.nodes, rows, 0, std::nullopt);
        model.tree = std::move(tree);
    }
    model.options = options;
    model.bin_boundaries = tree_bin_boundaries(table, learner);
    model.num_features = table.n_features();
    model.canaries = table.canaries();
    model.tree_type = kind;
    model.criterion = criterion;
    return model;
}

}  // namespace wendlemoor
