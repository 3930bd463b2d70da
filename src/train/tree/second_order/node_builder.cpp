#include "train/tree/second_order/node_builder.hpp"

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "support/panic.hpp"
#include "train/tree/second_order/bin_sums.hpp"
#include "train/tree/second_order/partition.hpp"
#include "train/tree/split_search.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor::second_order_detail {

namespace {

// A node's gradient and hessian sums (each over its rows in order) and its seed.
struct NodeSums {
    double g = 0.0;
    double h = 0.0;
    std::uint64_t seed = 0;
};

class NodeBuilder {
public:
    NodeBuilder(TreeColumns& columns, std::span<const double> gradients,
                std::span<const double> hessians, RegressionTreeKind kind, const ThreadPool* pool,
                const SecondOrderOptions& options, TreeScratch& scratch,
                const StopSignal* stop = nullptr)
        : stop_(stop),
          scratch_(scratch),
          table_(columns.table()),
          columns_(columns),
          gradients_(gradients),
          hessians_(hessians),
          pool_(pool),
          options_(options),
          search_(search_of(options, kind)),
          canary_columns_(table_.n_columns()) {
        for (std::size_t c = 0; c < canary_columns_.size(); ++c) {
            canary_columns_[c] = table_.is_canary(c) ? 1 : 0;
        }
    }

    // Grows the tree over `rows`. Nodes are appended in post-order: a node after its left
    // subtree, then its right subtree.
    // pairs[i] holds the derivatives of rows[i] (rows being 0..n-1 here), in memory the
    // builder may reorder.
    std::size_t build(std::vector<RegressorNode>& nodes, std::span<std::size_t> rows,
                      Derivative* pairs) {
        const std::size_t n = rows.size();
        n_rows_ = n;
        rows_base_[0] = rows.data();
        derivatives_[0] = pairs;
        if (pool_ != nullptr && n >= PARALLEL_PARTITION_ROWS) {
            sides_ = scratch_.take<std::uint8_t>(TreeScratch::Sides, n);
            sources_ = scratch_.take<std::uint32_t>(TreeScratch::MoveSources, n);
            rows_base_[1] = scratch_.take<std::size_t>(TreeScratch::MovedRows, n);
            derivatives_[1] = scratch_.take<Derivative>(TreeScratch::MovedDerivatives, n);
        }
        return grow(nodes, rows, 0, std::nullopt, std::nullopt);
    }

    bool canary_at_root() const { return canary_at_root_; }

private:
    // Subtrees of nodes with at least this many rows grow side by side on the pool (each
    // node's own pass over its rows is serial work), down to this depth; below, or without
    // a pool, a subtree grows on the calling thread.
    static constexpr std::size_t SIDE_BY_SIDE_ROWS = PARALLEL_WORK;
    static constexpr std::size_t SIDE_BY_SIDE_DEPTH = 24;

    // The subtree over `rows` (at `depth`, with its histograms when the parent passed them
    // down) appended to `nodes`; returns the index of its root. The two children of a split
    // node grow into lists of their own, spliced back as the serial walk would have appended
    // them (left subtree, right subtree, node), so the tree is the same.
    std::size_t grow(std::vector<RegressorNode>& nodes, std::span<std::size_t> rows,
                     std::size_t depth, std::optional<std::vector<GradientHistogram>> histograms,
                     std::optional<NodeSums> sums) {
        if (pool_ == nullptr || rows.size() < SIDE_BY_SIDE_ROWS || depth >= SIDE_BY_SIDE_DEPTH) {
            return grow_here(nodes, rows, depth, std::move(histograms), sums);
        }
        SplitCandidate best;
        double impurity = 0.0;
        std::size_t left_rows = 0;
        std::optional<std::vector<GradientHistogram>> right_histograms;
        std::optional<NodeSums> right_sums;
        std::size_t returned = 0;
        if (!examine(nodes, rows, depth, histograms, sums, best, impurity, left_rows,
                     right_histograms, right_sums, returned)) {
            return returned;
        }
        std::vector<RegressorNode> side[2];
        std::size_t root[2] = {0, 0};
        pool_->parallel_for(2, [&](std::size_t s) {
            if (s == 0) {
                root[0] = grow(side[0], rows.first(left_rows), depth + 1, std::move(histograms),
                               sums);
            } else {
                root[1] = grow(side[1], rows.subspan(left_rows), depth + 1,
                               std::move(right_histograms), right_sums);
            }
        });
        std::size_t at[2] = {0, 0};
        for (std::size_t s = 0; s < 2; ++s) {
            const std::size_t offset = nodes.size();
            for (RegressorNode& node : side[s]) {
                if (auto* b = std::get_if<RegressorBinary>(&node)) {
                    b->left += offset;
                    b->right += offset;
                }
                nodes.push_back(std::move(node));
            }
            at[s] = root[s] + offset;
        }
        nodes.push_back(RegressorBinary{std::nullopt, best.feature, at[0], at[1], rows.size(),
                                        impurity, best.score, best.threshold_bin});
        return nodes.size() - 1;
    }

    // grow on the calling thread, with an explicit stack of pending nodes, so that a deep
    // tree cannot exhaust the thread's stack.
    std::size_t grow_here(std::vector<RegressorNode>& nodes, std::span<std::size_t> rows,
                          std::size_t start_depth,
                          std::optional<std::vector<GradientHistogram>> start_histograms,
                          std::optional<NodeSums> start_sums) {
        struct Frame {
            std::span<std::size_t> rows;
            std::size_t depth = 0;
            std::optional<std::vector<GradientHistogram>> histograms;
            std::optional<NodeSums> sums;
            // Filled once the node has decided to split.
            int stage = 0;  // 0: not yet examined, 1: left built, 2: right built
            std::size_t left_rows = 0;
            std::optional<std::vector<GradientHistogram>> right_histograms;
            std::optional<NodeSums> right_sums;
            SplitCandidate best;
            double impurity = 0.0;
            std::size_t left_index = 0;
        };
        std::vector<Frame> stack;
        // A node's frame takes over the histograms kept for it (leaving their slot empty).
        auto push = [&stack](std::span<std::size_t> rows, std::size_t depth,
                             std::optional<std::vector<GradientHistogram>>& histograms,
                             std::optional<NodeSums> sums) {
            Frame frame;
            frame.rows = rows;
            frame.depth = depth;
            frame.histograms = std::exchange(histograms, std::nullopt);
            frame.sums = sums;
            stack.push_back(std::move(frame));
        };
        push(rows, start_depth, start_histograms, start_sums);
        std::size_t returned = 0;
        while (!stack.empty()) {
            Frame& frame = stack.back();
            if (frame.stage == 0) {
                if (!examine(nodes, frame.rows, frame.depth, frame.histograms, frame.sums,
                             frame.best, frame.impurity, frame.left_rows, frame.right_histograms,
                             frame.right_sums, returned)) {
                    stack.pop_back();
                    continue;
                }
                frame.stage = 1;
                // `frame` is not used after the push, which may move the stack.
                push(frame.rows.first(frame.left_rows), frame.depth + 1, frame.histograms, frame.sums);
                continue;
            }
            if (frame.stage == 1) {
                frame.left_index = returned;
                frame.stage = 2;
                push(frame.rows.subspan(frame.left_rows), frame.depth + 1, frame.right_histograms,
                     frame.right_sums);
                continue;
            }
            nodes.push_back(RegressorBinary{std::nullopt, frame.best.feature, frame.left_index,
                                            returned, frame.rows.size(), frame.impurity,
                                            frame.best.score, frame.best.threshold_bin});
            returned = nodes.size() - 1;
            stack.pop_back();
        }
        return returned;
    }

    // Decides one node. A leaf is appended (its index left in `returned`) and false
    // returned; or the rows are partitioned, `histograms` becomes the left child's list,
    // `right_histograms` the right child's, and true is returned.
    bool examine(std::vector<RegressorNode>& nodes, std::span<std::size_t>& rows,
                 std::size_t depth, std::optional<std::vector<GradientHistogram>>& histograms,
                 std::optional<NodeSums>& sums, SplitCandidate& best_out, double& impurity,
                 std::size_t& left_rows,
                 std::optional<std::vector<GradientHistogram>>& right_histograms,
                 std::optional<NodeSums>& right_sums, std::size_t& returned) {
        const std::size_t n = rows.size();
        std::span<Derivative> ordered = derivatives_of(rows);
        // Only the root comes without its sums and histograms from a parent. A large root
        // sums its rows while its histograms are worked out, unless the columns to work out
        // depend on its seed, or it will be a leaf whatever its sums. Its sums take one
        // task beside the column groups: a pool slot the groups leave free, once the rows'
        // copy, which takes every slot, is done.
        if (!sums && !histograms && pool_ != nullptr && n >= PARALLEL_CHAIN_ROWS &&
            !seed_decides_columns(depth)) {
            const std::vector<std::size_t> wanted = wanted_columns(n, depth, 0);
            if (!wanted.empty()) {
                const std::function<void()> beside = [&] {
                    sums = sums_of(rows, ordered, depth, false);
                };
                histograms = tree_histograms(columns_, gradients_, hessians_, rows, ordered,
                                             pool_, depth == 0, wanted, &beside, stop_);
            }
        }
        if (!sums) sums = sums_of(rows, ordered, depth);
        const double g = sums->g;
        const double h = sums->h;
        const std::uint64_t seed = sums->seed;
        sums.reset();
        const double l2 = options_.l2_regularization;
        const double value = newton_step(g, h, l2);
        auto leaf = [&] {
            nodes.push_back(RegressorLeaf{std::nullopt, value, n});
            returned = nodes.size() - 1;
            return false;
        };
        // A stop request makes every remaining node a leaf.
        if (!(h > 0.0) || n == 0 || depth >= options_.max_depth || n < options_.min_samples_split ||
            stop_requested(stop_)) {
            return leaf();
        }
        if (!histograms) {
            // Only the root builds its own list without a parent: its rows are still 0..n-1.
            histograms = tree_histograms(columns_, gradients_, hessians_, rows, ordered, pool_,
                                         depth == 0, wanted_columns(n, depth, seed), nullptr, stop_);
            // Histograms cut short by a stop mean nothing: no split is sought in them.
            if (stop_raised(stop_)) return leaf();
        }
        const std::vector<GradientHistogram>& hist = *histograms;

        const std::vector<std::size_t> candidates = candidates_of(seed);
        std::span<const std::size_t> node_rows(rows.data(), rows.size());
        std::optional<SplitCandidate> best = best_split_over<SplitCandidate>(
            candidates, pool_, [&](std::size_t column) {
                return best_second_order_split(search_, hist[column], column, node_rows);
            });
        if (!best || !(best->score > options_.min_gain_to_split)) return leaf();
        if (canary_columns_[best->feature]) {
            if (depth == 0) canary_at_root_ = true;
            return leaf();
        }
        const PartitionRoom room = room_of(rows);
        bool moved = false;
        const std::size_t k =
            tree_partition(columns_, best->feature, best->threshold_bin, rows, ordered, pool_,
                           room.rows != nullptr ? &room : nullptr, &moved);
        if (moved) {
            // The rows now live in the other list, at the same place.
            rows = std::span<std::size_t>(room.rows, n);
            ordered = std::span<Derivative>(room.derivatives, n);
        }
        // A large node's partition takes a good share of a check's interval: the stop is asked
        // before the children's sums and histograms add theirs.
        if (stop_requested(stop_)) return leaf();
        // The smaller child sums its rows; the larger one is its parent minus the smaller.
        // Only the columns a child will read are worked out: none for a child that will be a
        // leaf, its candidates for one whose children will be (each column's bits are the
        // same whichever others are worked out with it).
        // The children's own sums and seeds are worked out here, beside the smaller child's
        // histograms on the pool, unless the columns to work out depend on the seeds.
        const bool right_smaller = n - k < k;
        const std::span<std::size_t> small = right_smaller ? rows.subspan(k) : rows.first(k);
        const std::span<std::size_t> large = right_smaller ? rows.first(k) : rows.subspan(k);
        const std::span<Derivative> small_ordered = right_smaller ? ordered.subspan(k) : ordered.first(k);
        const std::span<Derivative> large_ordered = right_smaller ? ordered.first(k) : ordered.subspan(k);
        NodeSums small_sums;
        NodeSums large_sums;
        auto both_sums = [&](std::size_t task) {
            if (task == 0) {
                small_sums = sums_of(small, small_ordered, depth + 1);
            } else {
                large_sums = sums_of(large, large_ordered, depth + 1);
            }
        };
        const bool side_by_side = pool_ != nullptr && n >= PARALLEL_CHAIN_ROWS;
        const bool seeds_first = seed_decides_columns(depth + 1);
        if (seeds_first) {
            if (side_by_side) {
                pool_->parallel_for(2, both_sums);
            } else {
                both_sums(0);
                both_sums(1);
            }
        }
        const std::vector<std::size_t> large_wanted =
            wanted_columns(large.size(), depth + 1, large_sums.seed);
        std::vector<std::size_t> direct = wanted_columns(small.size(), depth + 1, small_sums.seed);
        if (direct.size() < table_.n_columns()) {
            direct.insert(direct.end(), large_wanted.begin(), large_wanted.end());
            std::sort(direct.begin(), direct.end());
            direct.erase(std::unique(direct.begin(), direct.end()), direct.end());
        }
        std::vector<GradientHistogram> parent = std::move(*histograms);
        std::vector<GradientHistogram> fresh;
        auto small_histograms = [&] {
            fresh = tree_histograms(columns_, gradients_, hessians_, small, small_ordered, pool_,
                                    false, direct, nullptr, stop_);
        };
        if (seeds_first) {
            small_histograms();
        } else if (side_by_side) {
            pool_->parallel_for(3, [&](std::size_t task) {
                if (task == 2) {
                    small_histograms();
                } else {
                    both_sums(task);
                }
            });
        } else {
            both_sums(0);
            both_sums(1);
            small_histograms();
        }
        for (std::size_t c : large_wanted) subtract_one(parent[c], fresh[c]);
        if (right_smaller) {
            histograms = std::move(parent);
            right_histograms = std::move(fresh);
            sums = large_sums;
            right_sums = small_sums;
        } else {
            histograms = std::move(fresh);
            right_histograms = std::move(parent);
            sums = small_sums;
            right_sums = large_sums;
        }
        best_out = *best;
        impurity = second_order_objective(g, h, l2);
        left_rows = k;
        return true;
    }

    // The columns a node would choose among, from its seed.
    std::vector<std::size_t> candidates_of(std::uint64_t seed) const {
        if (!options_.max_features) return all_columns();
        return sample_features(table_.n_columns(),
                               static_cast<std::size_t>(*options_.max_features), seed);
    }

    // The columns whose histograms a node of n rows at `depth` will read (ascending): none
    // when it will be a leaf whatever its rows hold, only its own candidates (from its seed)
    // when its children will be, else every column (its children's are derived from its own).
    std::vector<std::size_t> wanted_columns(std::size_t n, std::size_t depth,
                                            std::uint64_t seed) const {
        if (n == 0 || depth >= options_.max_depth || n < options_.min_samples_split) return {};
        if (!seed_decides_columns(depth)) return all_columns();
        std::vector<std::size_t> wanted = candidates_of(seed);
        std::sort(wanted.begin(), wanted.end());
        wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
        return wanted;
    }
    // Whether the columns a node at `depth` works out depend on its seed.
    bool seed_decides_columns(std::size_t depth) const {
        return options_.max_features.has_value() && depth + 1 >= options_.max_depth;
    }

    // A node's sums and seed: three independent chains over its rows (the seed, which only
    // the choice of candidate columns reads, skipped on the pool when nothing reads it). A
    // large node runs them side by side on the pool unless `chains_on_pool` is false; else
    // one loop carries all three, each bound by its own latency.
    NodeSums sums_of(std::span<const std::size_t> rows, std::span<const Derivative> ordered,
                     std::size_t depth, bool chains_on_pool = true) const {
        const std::size_t n = rows.size();
        NodeSums out;
        out.seed = node_seed_start(depth);
        if (chains_on_pool && pool_ != nullptr && n >= PARALLEL_CHAIN_ROWS) {
            const bool seeded = options_.max_features.has_value();
            pool_->parallel_for(seeded ? 3 : 2, [&](std::size_t chain) {
                if (chain == 0) {
                    double sum = 0.0;
                    for (std::size_t i = 0; i < n; ++i) sum += ordered[i].g;
                    out.g = sum;
                } else if (chain == 1) {
                    double sum = 0.0;
                    for (std::size_t i = 0; i < n; ++i) sum += ordered[i].h;
                    out.h = sum;
                } else {
                    std::uint64_t walk = out.seed;
                    for (std::size_t i = 0; i < n; ++i) walk = node_seed_step(walk, rows[i]);
                    out.seed = walk;
                }
            });
            return out;
        }
        for (std::size_t i = 0; i < n; ++i) {
            out.g += ordered[i].g;
            out.h += ordered[i].h;
            out.seed = node_seed_step(out.seed, rows[i]);
        }
        return out;
    }
    std::vector<std::size_t> all_columns() const {
        std::vector<std::size_t> all(table_.n_columns());
        std::iota(all.begin(), all.end(), std::size_t{0});
        return all;
    }

    // Which of the two row lists holds `rows` (not empty), and where in it.
    std::pair<std::size_t, std::size_t> place_of(std::span<const std::size_t> rows) const {
        const std::less<const std::size_t*> before;
        for (std::size_t list = 0; list < 2; ++list) {
            const std::size_t* base = rows_base_[list];
            if (base != nullptr && !before(rows.data(), base) && before(rows.data(), base + n_rows_)) {
                return {list, static_cast<std::size_t>(rows.data() - base)};
            }
        }
        unreachable("a node's rows lie in one of the tree's row lists");
    }

    // Room to partition `rows` out of place: the other list at the same place (none when
    // the tree has one list).
    PartitionRoom room_of(std::span<std::size_t> rows) const {
        if (rows_base_[1] == nullptr || rows.empty()) return {};
        const auto [list, at] = place_of(rows);
        return PartitionRoom{sides_ + at, sources_ + at, rows_base_[1 - list] + at,
                             derivatives_[1 - list] + at};
    }

    // The derivatives that travel with `rows`, a stretch of one of the row lists.
    std::span<Derivative> derivatives_of(std::span<std::size_t> rows) const {
        if (rows.empty()) return {};
        const auto [list, at] = place_of(rows);
        return std::span<Derivative>(derivatives_[list] + at, rows.size());
    }

    // The node seed: node_seed_start(depth), then node_seed_step over the rows in order.
    std::uint64_t node_seed_start(std::size_t depth) const {
        return rotl64(static_cast<std::uint64_t>(depth) * GOLDEN, 11) ^ options_.seed ^ 0xA11CE5E1ULL;
    }
    static std::uint64_t node_seed_step(std::uint64_t s, std::size_t row) {
        return (s * 0xA0761D6478BD642FULL) ^ (static_cast<std::uint64_t>(row) + 0xE7037ED1A0B428DBULL);
    }

    const StopSignal* stop_;
    TreeScratch& scratch_;
    const TableAccess& table_;
    TreeColumns& columns_;
    std::span<const double> gradients_;
    std::span<const double> hessians_;
    const ThreadPool* pool_;
    const SecondOrderOptions& options_;
    SecondOrderSearch search_;
    std::vector<std::uint8_t> canary_columns_;
    bool canary_at_root_ = false;
    // derivatives_[l][i] belongs to rows_base_[l][i]; partitions move both together. Large
    // nodes on the pool partition from one list into the other (second list absent
    // otherwise), with sides_ and sources_ as working memory beside them.
    std::size_t n_rows_ = 0;
    std::size_t* rows_base_[2] = {nullptr, nullptr};
    Derivative* derivatives_[2] = {nullptr, nullptr};
    std::uint8_t* sides_ = nullptr;
    std::uint32_t* sources_ = nullptr;
};

}  // namespace

NodeTreeResult grow_node_tree(TreeColumns& columns, std::span<const double> gradients,
                              std::span<const double> hessians, RegressionTreeKind kind,
                              const ThreadPool* pool, const SecondOrderOptions& options,
                              TreeScratch& scratch, const StopSignal* stop,
                              std::span<std::size_t> rows, Derivative* pairs) {
    NodeBuilder builder(columns, gradients, hessians, kind, pool, options, scratch, stop);
    NodeTreeResult out;
    out.tree.root = builder.build(out.tree.nodes, rows, pairs);
    out.canary_at_root = builder.canary_at_root();
    return out;
}

}  // namespace wendlemoor::second_order_detail
