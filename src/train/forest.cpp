#include "train/forest.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <utility>

#include "model/predict.hpp"
#include "support/errors.hpp"
#include "support/panic.hpp"
#include "support/thread_pool.hpp"
#include "support/total_order.hpp"
#include "train/bootstrap.hpp"
#include "train/tree/classifier.hpp"
#include "train/tree/split_search.hpp"
#include "train/tree/utils.hpp"
#include "train/views.hpp"

namespace wendlemoor {

namespace {

using OutOfBagList = std::function<std::vector<std::size_t>(std::size_t member)>;

TrainError target_error(Task task, TargetError error) {
    if (task == Task::Classification) return TrainError{TrainError::ClassificationTarget{error}};
    return TrainError{TrainError::RegressionTarget{error}};
}

// Every target of the table, or the first non-finite one with its row in the caller's
// numbering. Checked before any member trains, so the report never depends on which
// bootstrap sample (or which thread) meets the bad row first.
std::expected<std::vector<double>, TrainError> checked_targets(const TableAccess& table,
                                                               Task task) {
    const std::size_t n = table.n_rows();
    if (n == 0) return std::unexpected(target_error(task, TargetError{TargetError::EmptyTarget{}}));
    auto targets = collect_finite_targets(table, 0, n);
    if (!targets) return std::unexpected(target_error(task, targets.error()));
    return std::move(*targets);
}

std::size_t label_position(const std::vector<double>& labels, double value) {
    auto it = std::lower_bound(labels.begin(), labels.end(), value,
                               [](double a, double b) { return total_less(a, b); });
    if (it == labels.end() || std::bit_cast<std::uint64_t>(*it) != std::bit_cast<std::uint64_t>(value)) {
        panic("target value must exist in class label vocabulary");
    }
    return static_cast<std::size_t>(it - labels.begin());
}

std::optional<double> out_of_bag_score_with(const std::vector<TrainedModel>& members,
                                            const OutOfBagList& out_of_bag,
                                            const TableAccess& table, bool classification,
                                            const ThreadPool* pool) {
    const std::size_t n_rows = table.n_rows();
    if (members.empty() || n_rows == 0) return std::nullopt;
    std::vector<std::uint64_t> votes(n_rows, 0);
    std::vector<double> labels;
    std::size_t k = 0;
    if (classification) {
        const auto* first = std::get_if<DecisionTreeClassifier>(&members.front());
        if (first == nullptr) panic("classification tree supports predict_proba");
        labels = first->class_labels;
        k = labels.size();
    }
    std::vector<double> sums(classification ? n_rows * k : n_rows, 0.0);

    // Members are predicted in batches (in parallel when there is a pool) and their results
    // added in member order, so the sums are the same for every thread count.
    struct MemberResult {
        std::vector<std::size_t> rows;
        std::vector<double> values;  // regression: one per row; classification: rows x width
        std::size_t width = 0;
    };
    const std::size_t batch =
        pool == nullptr ? 1 : std::max<std::size_t>(1, pool->threads() * 4);
    std::vector<MemberResult> results;
    for (std::size_t begin = 0; begin < members.size(); begin += batch) {
        const std::size_t end = std::min(members.size(), begin + batch);
        results.assign(end - begin, MemberResult{});
        for_each_index(pool, end - begin, [&](std::size_t j) {
            MemberResult& result = results[j];
            result.rows = out_of_bag(begin + j);
            if (result.rows.empty()) return;
            const TrainedModel& member = members[begin + j];
            RowSubsetView view(result.rows, table);
            if (classification) {
                auto proba = model_class_probabilities(member, view);
                if (!proba) panic("classification tree supports predict_proba");
                result.width = proba->n_classes;
                result.values = std::move(proba->values);
            } else {
                result.values = model_predict(member, view);
            }
        });
        for (MemberResult& result : results) {
            for (std::size_t i = 0; i < result.rows.size(); ++i) {
                const std::size_t row = result.rows[i];
                if (classification) {
                    const std::size_t width = std::min(k, result.width);
                    for (std::size_t c = 0; c < width; ++c) {
                        sums[row * k + c] += result.values[i * result.width + c];
                    }
                } else {
                    sums[row] += result.values[i];
                }
                votes[row] += 1;
            }
        }
    }

    std::vector<double> targets(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) targets[r] = table.target_value(r);
    std::size_t voted = 0;
    if (classification) {
        std::size_t correct = 0;
        for (std::size_t r = 0; r < n_rows; ++r) {
            if (votes[r] == 0) continue;
            ++voted;
            const std::size_t best =
                argmax_total_order(std::span<const double>(sums.data() + r * k, k));
            if (std::bit_cast<std::uint64_t>(labels.at(best)) ==
                std::bit_cast<std::uint64_t>(targets[r])) {
                ++correct;
            }
        }
        if (voted == 0) return std::nullopt;
        return static_cast<double>(correct) / static_cast<double>(voted);
    }
    double target_sum = 0.0;
    for (std::size_t r = 0; r < n_rows; ++r) {
        if (votes[r] == 0) continue;
        ++voted;
        target_sum += targets[r];
    }
    if (voted == 0) return std::nullopt;
    const double mean = target_sum / static_cast<double>(voted);
    double residual = 0.0;
    double total = 0.0;
    for (std::size_t r = 0; r < n_rows; ++r) {
        if (votes[r] == 0) continue;
        const double error = targets[r] - sums[r] / static_cast<double>(votes[r]);
        residual += error * error;
        const double spread = targets[r] - mean;
        total += spread * spread;
    }
    if (total == 0.0) return std::nullopt;
    return 1.0 - residual / total;
}

}  // namespace

std::size_t resolve_candidate_count(const MaxFeatures& max_features, std::size_t n, Task task) {
    auto sqrt_count = [n] {
        return static_cast<std::size_t>(std::floor(std::sqrt(static_cast<double>(n))));
    };
    std::size_t count = 0;
    switch (max_features.kind) {
        case MaxFeatures::Kind::All: count = n; break;
        case MaxFeatures::Kind::Third: count = n / 3; break;
        case MaxFeatures::Kind::Count: count = std::min(n, max_features.count); break;
        case MaxFeatures::Kind::Sqrt: count = sqrt_count(); break;
        case MaxFeatures::Kind::Auto:
            count = task == Task::Classification ? sqrt_count() : n / 3;
            break;
    }
    return std::max<std::size_t>(count, 1);
}

std::uint64_t ensemble_member_seed(std::size_t index, std::uint64_t seed) {
    return rotl64(static_cast<std::uint64_t>(index) * 0x9E3779B97F4A7C15ULL, 17) ^ seed;
}

void adopt_class_labels(DecisionTreeClassifier& tree, const std::vector<double>& labels) {
    const std::size_t k = labels.size();
    std::vector<std::uint64_t> index_map(tree.class_labels.size());
    for (std::size_t j = 0; j < tree.class_labels.size(); ++j) {
        index_map[j] = label_position(labels, tree.class_labels[j]);
    }
    auto map_index = [&](std::uint64_t& index) {
        if (index >= index_map.size()) {
            panic("index out of bounds: class index beyond the member's labels");
        }
        index = index_map[index];
    };
    auto map_counts = [&](std::vector<std::uint64_t>& counts) {
        std::vector<std::uint64_t> widened(k, 0);
        for (std::size_t j = 0; j < counts.size() && j < index_map.size(); ++j) {
            widened[index_map[j]] = counts[j];
        }
        counts = std::move(widened);
    };
    if (auto* node_tree = std::get_if<ClassifierNodeTree>(&tree.tree)) {
        for (ClassifierNode& node : node_tree->nodes) {
            std::visit(
                [&](auto& n) {
                    using N = std::decay_t<decltype(n)>;
                    map_counts(n.class_counts);
                    if constexpr (std::is_same_v<N, ClassifierLeaf>) map_index(n.class_index);
                    if constexpr (std::is_same_v<N, ClassifierMultiway>) {
                        map_index(n.unmatched_class_index);
                    }
                },
                node);
        }
    } else {
        auto& oblivious = std::get<ClassifierObliviousTree>(tree.tree);
        for (std::uint64_t& index : oblivious.leaf_class_indices) map_index(index);
        for (std::vector<std::uint64_t>& counts : oblivious.leaf_class_counts) map_counts(counts);
    }
    tree.class_labels = labels;
}

std::optional<double> out_of_bag_score(const std::vector<TrainedModel>& members,
                                       const std::vector<std::vector<std::size_t>>& out_of_bag,
                                       const TableAccess& table, bool classification) {
    return out_of_bag_score_with(
        members,
        [&](std::size_t i) {
            return i < out_of_bag.size() ? out_of_bag[i] : std::vector<std::size_t>{};
        },
        table, classification, nullptr);
}

std::expected<RandomForest, TrainError> train_random_forest(const TableAccess& table,
                                                            const ForestOptions& options,
                                                            const LearnerContext& learner) {
    const std::size_t n_trees = options.n_trees;
    if (n_trees == 0) return std::unexpected(TrainError{TrainError::InvalidTreeCount{0}});
    if (options.max_features.kind == MaxFeatures::Kind::Count && options.max_features.count == 0) {
        return std::unexpected(TrainError{TrainError::InvalidMaxFeatures{0}});
    }
    const bool classification = options.task == Task::Classification;
    WENDLEMOOR_TRY(targets, checked_targets(table, options.task));
    std::vector<double> labels;
    if (classification) labels = sorted_class_labels(*targets);
    targets->clear();
    targets->shrink_to_fit();

    const NoCanaryView visible(table);
    const ThreadPool* pool = learner.pool;
    RandomForest forest;
    // The whole table's boundaries, which every member keeps too: a member's tests are bins of
    // the whole table, read through a row-subset view.
    forest.bin_boundaries = numeric_bin_boundaries(visible, pool);
    // Members are the forest's parallel jobs, each single-threaded.
    const LearnerContext member_learner = learner.single_threaded().with_boundaries(forest.bin_boundaries);
    forest.max_features = resolve_candidate_count(options.max_features, table.n_features(), options.task);
    forest.n_features = table.n_features();
    forest.classification = classification;
    forest.compute_oob = options.compute_oob;
    forest.tree_type = options.tree_type;
    forest.criterion = options.criterion;
    forest.seed = options.seed;
    const std::uint64_t seed = options.seed.value_or(DEFAULT_FOREST_SEED);
    const std::size_t n_rows = table.n_rows();

    // Members copy their sample's bins and targets into blocks reused from member to member.
    BufferPool buffers;
    std::vector<std::vector<std::uint64_t>> seen_rows(options.compute_oob ? n_trees : 0);
    auto train_forest_tree = [&](std::size_t i) -> std::expected<TrainedModel, TrainError> {
        TreeOptions tree;
        tree.max_features = forest.max_features;
        tree.max_depth = options.max_depth;
        tree.min_samples_split = options.min_samples_split;
        tree.min_samples_leaf = options.min_samples_leaf;
        tree.criterion = options.criterion;
        tree.tree_type = options.tree_type;
        tree.task = options.task;
        tree.seed = ensemble_member_seed(i, seed);
        const RowSubsetView in_bag(bootstrap_in_bag(n_rows, tree.seed), visible, true, &buffers);
        if (options.compute_oob) {
            // The rows this member saw, kept as bits for the out-of-bag score (a fraction of
            // the cost of drawing the sample again).
            std::vector<std::uint64_t>& bits = seen_rows[i];
            bits.assign((n_rows + 63) / 64, 0);
            for (std::size_t row : in_bag.rows()) bits[row / 64] |= std::uint64_t{1} << (row % 64);
        }
        auto member = train_single_tree(in_bag, tree, member_learner);
        if (member && classification) {
            auto* classifier = std::get_if<DecisionTreeClassifier>(&*member);
            expect(classifier != nullptr, "classification forest member is a classification tree");
            adopt_class_labels(*classifier, labels);
        }
        return member;
    };

    std::vector<std::optional<std::expected<TrainedModel, TrainError>>> results(n_trees);
    if (pool == nullptr) {
        for (std::size_t i = 0; i < n_trees; ++i) {
            WENDLEMOOR_TRY(member, train_forest_tree(i));
            forest.members.push_back(std::move(*member));
        }
    } else {
        std::atomic<bool> failed{false};
        pool->parallel_for(n_trees, [&](std::size_t i) {
            if (failed.load(std::memory_order_relaxed)) return;
            results[i] = train_forest_tree(i);
            if (!*results[i]) failed.store(true, std::memory_order_relaxed);
        });
        for (auto& result : results) {
            if (result && !*result) return std::unexpected(std::move(result->error()));
        }
        forest.members.reserve(n_trees);
        for (auto& result : results) {
            expect(result.has_value(), "every forest job ran");
            forest.members.push_back(std::move(**result));
        }
    }
    results.clear();

    if (options.compute_oob) {
        // The out-of-bag lists come back from the members' bit sets (one bit per row and
        // member) instead of being kept as row lists during training.
        forest.oob_score = out_of_bag_score_with(
            forest.members,
            [&](std::size_t i) {
                // Ascending rows whose bit is clear: bootstrap_sample(...).out_of_bag.
                std::vector<std::size_t> rows;
                const std::vector<std::uint64_t>& bits = seen_rows[i];
                for (std::size_t row = 0; row < n_rows; ++row) {
                    if (((bits[row / 64] >> (row % 64)) & 1) == 0) rows.push_back(row);
                }
                return rows;
            },
            visible, classification, pool);
    }
    return forest;
}

}  // namespace wendlemoor
