#include "train/forest.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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

// Per target, the index of its label among `labels` (ascending by total order, holding
// every target).
std::vector<std::uint32_t> class_indices(const std::vector<double>& labels,
                                         std::span<const double> targets) {
    expect(labels.size() <= std::numeric_limits<std::uint32_t>::max(),
           "class count exceeds the class index range");
    std::vector<std::uint64_t> keys;
    keys.reserve(labels.size());
    for (double label : labels) keys.push_back(total_order_key(label));
    std::vector<std::uint32_t> out(targets.size());
    for (std::size_t r = 0; r < targets.size(); ++r) {
        const std::uint64_t key = total_order_key(targets[r]);
        auto it = std::lower_bound(keys.begin(), keys.end(), key);
        if (it == keys.end() || *it != key) panic("target value must exist in class label vocabulary");
        out[r] = static_cast<std::uint32_t>(it - keys.begin());
    }
    return out;
}

// One member's out-of-bag predictions: its rows and, per row, one value (regression) or a
// probability row of `width` entries (classification).
struct MemberResult {
    std::vector<std::size_t> rows;
    std::vector<double> values;
    std::size_t width = 0;
};

MemberResult member_out_of_bag(const TrainedModel& member, std::vector<std::size_t> rows,
                               const TableAccess& table, bool classification) {
    MemberResult result;
    result.rows = std::move(rows);
    if (result.rows.empty()) return result;
    RowSubsetView view(result.rows, table);
    if (classification) {
        auto proba = model_class_probabilities(member, view);
        if (!proba) panic("classification tree supports predict_proba");
        result.width = proba->n_classes;
        result.values = std::move(proba->values);
    } else {
        result.values = model_predict(member, view);
    }
    return result;
}

// Per row of the table, the sum of the member predictions it received and their count;
// classification sums k probabilities per row, one per label of the first member.
struct OutOfBagSums {
    std::vector<std::uint64_t> votes;
    std::vector<double> sums;
    std::vector<double> labels;
    std::size_t k = 0;

    OutOfBagSums(const std::vector<TrainedModel>& members, std::size_t n_rows, bool classification)
        : votes(n_rows, 0) {
        if (classification) {
            const auto* first = std::get_if<DecisionTreeClassifier>(&members.front());
            if (first == nullptr) panic("classification tree supports predict_proba");
            labels = first->class_labels;
            k = labels.size();
        }
        sums.assign(classification ? n_rows * k : n_rows, 0.0);
    }

    void add(const MemberResult& result, bool classification) {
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
};

// The share of voted rows whose largest probability sum names their target.
std::optional<double> out_of_bag_accuracy(const OutOfBagSums& oob, std::span<const double> targets) {
    std::size_t voted = 0;
    std::size_t correct = 0;
    for (std::size_t r = 0; r < targets.size(); ++r) {
        if (oob.votes[r] == 0) continue;
        ++voted;
        const std::size_t best =
            argmax_total_order(std::span<const double>(oob.sums.data() + r * oob.k, oob.k));
        if (std::bit_cast<std::uint64_t>(oob.labels.at(best)) ==
            std::bit_cast<std::uint64_t>(targets[r])) {
            ++correct;
        }
    }
    if (voted == 0) return std::nullopt;
    return static_cast<double>(correct) / static_cast<double>(voted);
}

// 1 - residual / total over the voted rows, each predicted by its mean vote.
std::optional<double> out_of_bag_r2(const OutOfBagSums& oob, std::span<const double> targets) {
    std::size_t voted = 0;
    double target_sum = 0.0;
    for (std::size_t r = 0; r < targets.size(); ++r) {
        if (oob.votes[r] == 0) continue;
        ++voted;
        target_sum += targets[r];
    }
    if (voted == 0) return std::nullopt;
    const double mean = target_sum / static_cast<double>(voted);
    double residual = 0.0;
    double total = 0.0;
    for (std::size_t r = 0; r < targets.size(); ++r) {
        if (oob.votes[r] == 0) continue;
        const double error = targets[r] - oob.sums[r] / static_cast<double>(oob.votes[r]);
        residual += error * error;
        const double spread = targets[r] - mean;
        total += spread * spread;
    }
    if (total == 0.0) return std::nullopt;
    return 1.0 - residual / total;
}

// None also when `stop` is raised before every member has voted (the caller then discards
// the forest).
std::optional<double> out_of_bag_score_with(const std::vector<TrainedModel>& members,
                                            const OutOfBagList& out_of_bag,
                                            const TableAccess& table, bool classification,
                                            const ThreadPool* pool, const StopSignal* stop) {
    const std::size_t n_rows = table.n_rows();
    if (members.empty() || n_rows == 0) return std::nullopt;
    OutOfBagSums oob(members, n_rows, classification);

    // Members are predicted in batches (in parallel when there is a pool) and their results
    // added in member order, so the sums are the same for every thread count.
    const std::size_t batch =
        pool == nullptr ? 1 : std::max<std::size_t>(1, pool->threads() * 4);
    std::vector<MemberResult> results;
    for (std::size_t begin = 0; begin < members.size(); begin += batch) {
        if (stop_requested(stop)) return std::nullopt;
        const std::size_t end = std::min(members.size(), begin + batch);
        results.assign(end - begin, MemberResult{});
        for_each_index(pool, end - begin, [&](std::size_t j) {
            results[j] = member_out_of_bag(members[begin + j], out_of_bag(begin + j), table,
                                           classification);
        });
        for (const MemberResult& result : results) oob.add(result, classification);
    }

    std::vector<double> targets(n_rows);
    for (std::size_t r = 0; r < n_rows; ++r) targets[r] = table.target_value(r);
    return classification ? out_of_bag_accuracy(oob, targets) : out_of_bag_r2(oob, targets);
}

// The forest's own fields: everything but its members and score.
// The boundaries come later (see train_random_forest).
RandomForest forest_frame(const TableAccess& table, const ForestOptions& options) {
    RandomForest forest;
    forest.max_features = resolve_candidate_count(options.max_features, table.n_features(), options.task);
    forest.n_features = table.n_features();
    forest.classification = options.task == Task::Classification;
    forest.compute_oob = options.compute_oob;
    forest.tree_type = options.tree_type;
    forest.criterion = options.criterion;
    forest.seed = options.seed;
    return forest;
}

// A member's lists, reused by the members that follow on any thread (fresh vectors of a
// million entries each would cost a page fault and a page clearing per 4 KiB).
struct MemberScratch {
    std::vector<std::size_t> in_bag;
    KnownClasses classes;
};

class ScratchPool {
public:
    std::unique_ptr<MemberScratch> acquire() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty()) return std::make_unique<MemberScratch>();
        std::unique_ptr<MemberScratch> out = std::move(free_.back());
        free_.pop_back();
        return out;
    }
    void release(std::unique_ptr<MemberScratch> scratch) {
        const std::lock_guard<std::mutex> lock(mutex_);
        free_.push_back(std::move(scratch));
    }

private:
    std::mutex mutex_;
    std::vector<std::unique_ptr<MemberScratch>> free_;
};

// Trains member i on its bootstrap sample of the table without canaries, from any thread.
class MemberTrainer {
public:
    MemberTrainer(const NoCanaryView& visible, const ForestOptions& options,
                  const RandomForest& forest, const LearnerContext& member_learner,
                  const std::vector<double>& labels, std::vector<std::uint32_t> row_classes)
        : visible_(visible),
          options_(options),
          forest_(forest),
          learner_(member_learner),
          labels_(labels),
          row_classes_(std::move(row_classes)),
          known_classes_(!row_classes_.empty() && uses_known_classes(options)),
          seed_(options.seed.value_or(DEFAULT_FOREST_SEED)),
          n_rows_(visible.n_rows()),
          seen_rows_(options.compute_oob ? options.n_trees : 0) {}

    std::expected<TrainedModel, TrainError> operator()(std::size_t i) {
        const TreeOptions tree = tree_options(i);
        std::unique_ptr<MemberScratch> scratch = scratch_.acquire();
        bootstrap_in_bag(n_rows_, tree.seed, scratch->in_bag, learner_.stop);
        // A member that takes its class indices from the forest's reads no targets: they
        // are not copied either.
        RowSubsetView in_bag(std::move(scratch->in_bag), visible_, true, &buffers_, !known_classes_, nullptr,
                             learner_.stop);
        // Stopped while the sample was drawn or copied, the view holds no bins to read: the
        // member ends unread, as the forest does.
        std::expected<TrainedModel, TrainError> member = std::unexpected(TrainError{TrainError::Interrupted{}});
        if (!stop_raised(learner_.stop)) {
            if (options_.compute_oob) remember_seen_rows(i, in_bag.rows());
            if (known_classes_) {
                member_classes(in_bag.rows(), scratch->classes);
                member = TrainedModel(train_classifier_tree(in_bag, tree.tree_type, tree.criterion,
                                                            learner_, tree.settings(), scratch->classes));
            } else {
                member = train_single_tree(in_bag, tree, learner_);
            }
        }
        scratch->in_bag = in_bag.release_rows();
        scratch_.release(std::move(scratch));
        if (member && forest_.classification) {
            auto* classifier = std::get_if<DecisionTreeClassifier>(&*member);
            expect(classifier != nullptr, "classification forest member is a classification tree");
            adopt_class_labels(*classifier, labels_);
        }
        return member;
    }

    // Ascending rows member i did not see: bootstrap_sample(...).out_of_bag.
    std::vector<std::size_t> out_of_bag_rows(std::size_t i) const {
        std::vector<std::size_t> rows;
        const std::vector<std::uint64_t>& bits = seen_rows_[i];
        for (std::size_t row = 0; row < n_rows_; ++row) {
            if (((bits[row / 64] >> (row % 64)) & 1) == 0) rows.push_back(row);
        }
        return rows;
    }

private:
    // Whether members skip deriving their classes from their targets: classification trees
    // that train_single_tree would hand to the classifier without refusing them.
    static bool uses_known_classes(const ForestOptions& options) {
        if (options.task != Task::Classification) return false;
        if (options.criterion != Criterion::Gini && options.criterion != Criterion::Entropy) {
            return false;
        }
        return options.tree_type != TreeType::Oblivious || options.max_depth <= MAX_OBLIVIOUS_LEVELS;
    }

    // The member's labels (the forest's that its sample holds, in the forest's order, which
    // is the order sorting the sample's own targets gives) and each sampled row's index
    // among them.
    void member_classes(const std::vector<std::size_t>& in_bag, KnownClasses& classes) const {
        const std::size_t k = labels_.size();
        const std::size_t n = in_bag.size();
        classes.labels.clear();
        classes.of_row.resize(n);
        std::vector<std::uint8_t> present(k, 0);
        const std::uint32_t* forest_class = row_classes_.data();
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t c = forest_class[in_bag[i]];
            classes.of_row[i] = c;
            present[c] = 1;
        }
        std::vector<std::uint32_t> local(k, 0);
        for (std::size_t c = 0; c < k; ++c) {
            if (!present[c]) continue;
            local[c] = static_cast<std::uint32_t>(classes.labels.size());
            classes.labels.push_back(labels_[c]);
        }
        if (classes.labels.size() != k) {
            for (std::uint32_t& c : classes.of_row) c = local[c];
        }
        if (classes.labels.size() <= 256) {
            classes.byte_of_row.resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                classes.byte_of_row[i] = static_cast<std::uint8_t>(classes.of_row[i]);
            }
        } else {
            classes.byte_of_row.clear();
        }
    }

    TreeOptions tree_options(std::size_t i) const {
        TreeOptions tree;
        tree.max_features = forest_.max_features;
        tree.max_depth = options_.max_depth;
        tree.min_samples_split = options_.min_samples_split;
        tree.min_samples_leaf = options_.min_samples_leaf;
        tree.criterion = options_.criterion;
        tree.tree_type = options_.tree_type;
        tree.task = options_.task;
        tree.seed = ensemble_member_seed(i, seed_);
        return tree;
    }

    // The rows member i saw, kept as bits for the out-of-bag score (a fraction of the cost of
    // drawing the sample again or of keeping row lists).
    void remember_seen_rows(std::size_t i, const std::vector<std::size_t>& in_bag) {
        std::vector<std::uint64_t>& bits = seen_rows_[i];
        bits.assign((n_rows_ + 63) / 64, 0);
        for (std::size_t row : in_bag) bits[row / 64] |= std::uint64_t{1} << (row % 64);
    }

    const NoCanaryView& visible_;
    const ForestOptions& options_;
    const RandomForest& forest_;
    const LearnerContext& learner_;
    const std::vector<double>& labels_;
    // Per table row, the index of its target among labels_ (empty for regression).
    const std::vector<std::uint32_t> row_classes_;
    const bool known_classes_;
    const std::uint64_t seed_;
    const std::size_t n_rows_;
    // Members copy their sample's bins and targets into blocks reused from member to member,
    // and keep their row and class lists in scratch reused likewise.
    BufferPool buffers_;
    ScratchPool scratch_;
    std::vector<std::vector<std::uint64_t>> seen_rows_;
};

// Members one after another on the calling thread, asking `learner`'s stop signal between
// them; the first failure ends the training.
std::expected<std::vector<TrainedModel>, TrainError> train_members_in_order(
    std::size_t n_trees, MemberTrainer& train_member, const LearnerContext& learner) {
    std::vector<TrainedModel> members;
    for (std::size_t i = 0; i < n_trees && !learner.stopped(); ++i) {
        WENDLEMOOR_TRY(member, train_member(i));
        members.push_back(std::move(*member));
    }
    return members;
}

// Members as the pool's jobs, gathered in member order. After a failure or a stop no new
// member starts; the first failure in member order is reported.
// `side_jobs` more jobs, `side(j)` for j < side_jobs, share the pool with the members.
std::expected<std::vector<TrainedModel>, TrainError> train_members_on_pool(
    std::size_t n_trees, MemberTrainer& train_member, const LearnerContext& learner,
    std::size_t side_jobs, const std::function<void(std::size_t)>& side) {
    std::vector<std::optional<std::expected<TrainedModel, TrainError>>> results(n_trees);
    std::atomic<bool> failed{false};
    learner.pool->parallel_for(side_jobs + n_trees, [&](std::size_t job) {
        if (job < side_jobs) {
            side(job);
            return;
        }
        const std::size_t i = job - side_jobs;
        // The calling thread, when it finishes a member here, also runs the stop check.
        if (failed.load(std::memory_order_relaxed) || learner.stopped()) return;
        results[i] = train_member(i);
        if (!*results[i]) failed.store(true, std::memory_order_relaxed);
    });
    for (auto& result : results) {
        if (result && !*result) return std::unexpected(std::move(result->error()));
    }
    std::vector<TrainedModel> members;
    if (learner.stopped()) return members;
    members.reserve(n_trees);
    for (auto& result : results) {
        expect(result.has_value(), "every forest job ran");
        members.push_back(std::move(**result));
    }
    return members;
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
            panic_beyond({"class", "class labels of the member"}, index, index_map.size());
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
        table, classification, nullptr, nullptr);
}

std::expected<RandomForest, TrainError> train_random_forest(const TableAccess& table,
                                                            const ForestOptions& options,
                                                            const LearnerContext& learner) {
    if (options.n_trees == 0) return std::unexpected(TrainError{TrainError::InvalidTreeCount{0}});
    if (options.max_features.kind == MaxFeatures::Kind::Count && options.max_features.count == 0) {
        return std::unexpected(TrainError{TrainError::InvalidMaxFeatures{0}});
    }
    const bool classification = options.task == Task::Classification;
    std::vector<double> labels;
    std::vector<std::uint32_t> row_classes;
    {
        WENDLEMOOR_TRY(targets, checked_targets(table, options.task));
        if (classification) {
            labels = sorted_class_labels(*targets);
            row_classes = class_indices(labels, *targets);
        }
    }

    const NoCanaryView visible(table);
    RandomForest forest = forest_frame(table, options);
    // The whole table's boundaries, which every member keeps too: a member's tests are bins
    // of the whole table, read through a row-subset view. Members need them only as the
    // list they keep, so they train with an empty list, the features' boundaries are
    // worked out as more jobs beside them, and the members get the forest's list at the
    // end (one shared list, as they would have copied it).
    BinBoundaries::List boundaries(visible.n_features());
    auto feature_boundaries = [&](std::size_t f) {
        if (learner.stopped()) return;
        boundaries[f] = feature_bin_boundaries(visible, f, learner.stop);
    };
    const BinBoundaries no_boundaries;
    // Members are the forest's parallel jobs, each single-threaded.
    const LearnerContext member_learner = learner.single_threaded().with_boundaries(no_boundaries);
    MemberTrainer train_member(visible, options, forest, member_learner, labels,
                               std::move(row_classes));
    std::expected<std::vector<TrainedModel>, TrainError> members;
    if (learner.pool == nullptr) {
        for (std::size_t f = 0; f < boundaries.size(); ++f) feature_boundaries(f);
        members = train_members_in_order(options.n_trees, train_member, learner);
    } else {
        members = train_members_on_pool(options.n_trees, train_member, learner, boundaries.size(),
                                        feature_boundaries);
    }
    if (!members) return std::unexpected(std::move(members.error()));
    forest.bin_boundaries = BinBoundaries(std::move(boundaries));
    forest.members = std::move(*members);
    for (TrainedModel& member : forest.members) {
        std::visit(
            [&](auto& tree) {
                using T = std::decay_t<decltype(tree)>;
                if constexpr (std::is_same_v<T, DecisionTreeClassifier> ||
                              std::is_same_v<T, DecisionTreeRegressor>) {
                    tree.bin_boundaries = forest.bin_boundaries;
                } else {
                    panic("a forest member is a single tree");
                }
            },
            member);
    }
    if (learner.stopped()) return std::unexpected(TrainError{TrainError::Interrupted{}});

    if (options.compute_oob) {
        // The out-of-bag lists come back from the members' bit sets (one bit per row and
        // member) instead of being kept as row lists during training.
        forest.oob_score = out_of_bag_score_with(
            forest.members, [&](std::size_t i) { return train_member.out_of_bag_rows(i); },
            visible, classification, learner.pool, learner.stop);
        if (learner.stopped()) return std::unexpected(TrainError{TrainError::Interrupted{}});
    }
    return forest;
}

}  // namespace wendlemoor
