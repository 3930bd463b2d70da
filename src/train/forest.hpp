#pragma once
// Random forests: n_trees single trees, each on a bootstrap sample of the rows and with a
// random subset of candidate columns at every node, trained as parallel jobs on the training
// pool (each member single-threaded), plus the optional out-of-bag score.
//
// Members never see canary columns (the forest reads the table through NoCanaryView). Every
// member of a classification forest carries the class labels of the whole table, so class
// index i stands for the same label in every member even when a bootstrap sample misses a
// class.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "data/table.hpp"
#include "train/entry.hpp"
#include "model/model.hpp"
#include "train/learner.hpp"
#include "train/options.hpp"

namespace wendlemoor {

// Members train as the jobs of `learner`'s pool (each on one thread) and keep the forest's
// boundaries.
std::expected<RandomForest, TrainError> train_random_forest(const TableAccess& table,
                                                            const ForestOptions& options,
                                                            const LearnerContext& learner);

// Candidate columns per node out of `n` columns: All n, Third n/3, Count(k) min(n, k),
// Sqrt floor(sqrt(n)), Auto Sqrt for classification and Third for regression; at least 1.
std::size_t resolve_candidate_count(const MaxFeatures& max_features, std::size_t n,
                                    Task task);

// rotl64(index * 0x9E3779B97F4A7C15, 17) xor seed: the seed of forest member / boosting
// round `index`.
std::uint64_t ensemble_member_seed(std::size_t index, std::uint64_t seed);

// The out-of-bag score of trained members over `table` (the forest's view without canaries);
// `out_of_bag[i]` lists the rows member i did not see, ascending. None when no row got a
// vote, or (regression) when every voted target is the same.
std::optional<double> out_of_bag_score(const std::vector<TrainedModel>& members,
                                       const std::vector<std::vector<std::size_t>>& out_of_bag,
                                       const TableAccess& table, bool classification);

// Rewrites a classification member trained on a sample so that its class indices and count
// lists refer to `labels` (the whole table's labels, a superset of the member's own).
void adopt_class_labels(DecisionTreeClassifier& tree, const std::vector<double>& labels);

}  // namespace wendlemoor
