// Split search of regression node trees: histograms for the mean criterion, the row-based
// search for the median criterion, and the impurity and median helpers both tree shapes use.
#include <algorithm>
#include <cmath>
#include <limits>

#include "support/panic.hpp"
#include "support/rng.hpp"
#include "support/total_order.hpp"
#include "train/stop_passes.hpp"
#include "train/tree/regressor.hpp"
#include "train/tree/regressor_internal.hpp"
#include "train/tree/split_search.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor {

namespace regression_detail {

// Called before a criterion is used to choose a formula, so that the plain else branches further
// on can take anything that is not Mean to be Median.
void check_criterion(Criterion criterion) {
    if (criterion != Criterion::Mean && criterion != Criterion::Median) {
        unreachable("regression criterion only supports mean or median");
    }
}

// Copies the values into scratch and sorts the copy, so the caller's order survives and one buffer
// can serve many calls; whatever scratch held before is lost. An even count averages the two
// middle values: 10, 1, 4, 2 sorts to 1, 2, 4, 10 and gives (2 + 4) * 0.5 = 3. No values give 0.0.
// A raised stop also gives 0.0, which then is not a median and must not be used.
double median_of_values(std::span<const double> values, std::vector<double>& scratch,
                        const StopSignal* stop) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0;
    scratch.assign(values.begin(), values.end());
    // Total order, so that -0.0 sorts before +0.0 and the result never depends on the sort.
    if (!sort_asking_stop(scratch, [](double a, double b) { return total_order_key(a) < total_order_key(b); },
                          stop)) {
        return 0.0;
    }
    if (n % 2 == 1) return scratch[n / 2];
    return (scratch[n / 2 - 1] + scratch[n / 2]) * 0.5;
}

// The result is a sum over the values, not an average, so the impurities of two children can be
// added and compared with their parent's without weights. For 1, 2, 6 the mean is 3 and the result
// 4 + 1 + 9 = 14; the median is 2 and the result 1 + 0 + 4 = 5. Only the median branch touches
// scratch.
double impurity_of_values(std::span<const double> values, Criterion criterion,
                          std::vector<double>& scratch, const StopSignal* stop) {
    check_criterion(criterion);
    const std::size_t n = values.size();
    if (n == 0) return 0.0;
    double total = -0.0;
    if (criterion == Criterion::Mean) {
        // Negative zero is the neutral start of a floating-point sum: -0.0 + x is x even when x is
        // -0.0, while starting at +0.0 would lose that sign.
        double sum = -0.0;
        for (double y : values) sum += y;
        const double mean = sum / static_cast<double>(n);
        for (double y : values) {
            const double d = y - mean;
            total += d * d;
        }
    } else {
        const double m = median_of_values(values, scratch, stop);
        for (double y : values) total += std::fabs(y - m);
    }
    return total;
}

// After the call out[i] belongs to rows[i], so values can be paired by position with bins read for
// the same rows. A row listed twice contributes twice.
void gather_row_targets(std::span<const std::size_t> rows, std::span<const double> targets,
                        std::vector<double>& out) {
    out.resize(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i] >= targets.size()) panic_beyond({"row", "targets"}, rows[i], targets.size());
        out[i] = targets[rows[i]];
    }
}

// Short inputs are sorted and deduplicated; longer ones mark a table with one flag per possible
// 16-bit bin and read it back in order, which costs one pass plus a bounded scan. Both ways give
// the same list: 5, 2, 5 becomes 2, 5. Callers rely on the ascending order to sweep thresholds.
std::vector<std::uint16_t> distinct_ascending(std::span<const std::uint16_t> bins) {
    if (bins.size() < 4096) {
        std::vector<std::uint16_t> out(bins.begin(), bins.end());
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }
    std::vector<std::uint8_t> seen(std::size_t{1} << 16, 0);
    std::size_t highest = 0;
    for (std::uint16_t b : bins) {
        seen[b] = 1;
        highest = std::max<std::size_t>(highest, b);
    }
    std::vector<std::uint16_t> out;
    if (bins.empty()) return out;
    // The counter is wider than a bin on purpose: a 16-bit counter would wrap from 65535 to 0 and
    // never end the loop when the highest bin is 65535.
    for (std::size_t b = 0; b <= highest; ++b) {
        if (seen[b]) out.push_back(static_cast<std::uint16_t>(b));
    }
    return out;
}

// A value goes left when its bin is at most the threshold, and both sides keep the input order.
// With bins 3, 0, 2 and threshold 2, the second and third values go left and the first goes right.
// The output vectors are cleared but keep their memory, which matters when this runs once per
// threshold.
void split_values(std::span<const double> values, std::span<const std::uint16_t> bins,
                  std::uint16_t threshold, std::vector<double>& left, std::vector<double>& right) {
    left.clear();
    right.clear();
    for (std::size_t i = 0; i < values.size(); ++i) {
        (bins[i] <= threshold ? left : right).push_back(values[i]);
    }
}

// Does the sorting once for all thresholds. Each value gets a rank in sorted order, and two
// Fenwick trees over the ranks count which ones are currently left and right. For values 5, 1, 3
// the order is 1, 2, 0, sorted_ is 1, 3, 5 and rank_ is 2, 0, 1.
MedianSweep::MedianSweep(std::span<const double> values, std::span<const std::uint16_t> bins,
                         const StopSignal* stop)
    : values_(values), bins_(bins) {
    const std::size_t n = values.size();
    std::vector<std::uint32_t> order(n);
    // Indices and ranks are held in 32 bits, so the number of values must fit in that range.
    for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
    // Equal values may come in any order: ranks of equal values are interchangeable, the
    // medians read only values. A stopped sort still leaves a permutation (every rank once),
    // so the sweep stays consistent; its caller then ends without reading it.
    sort_asking_stop(order, [&](std::uint32_t a, std::uint32_t b) {
        return total_order_key(values[a]) < total_order_key(values[b]);
    }, stop);
    sorted_.resize(n);
    rank_.resize(n);
    for (std::size_t k = 0; k < n; ++k) {
        sorted_[k] = values[order[k]];
        rank_[order[k]] = static_cast<std::uint32_t>(k);
    }
    // Value indices grouped by bin, ascending (a counting sort; the order within a bin does
    // not matter).
    std::uint16_t highest = 0;
    for (std::uint16_t b : bins) highest = std::max(highest, b);
    // Counts are stored one slot late so that the running sum turns starts[b] into the first
    // position of bin b. Bins 2, 0, 2 give 0, 1, 0, 2 and then 0, 1, 1, 3: bin 0 begins at
    // position 0 and bin 2 at position 1.
    std::vector<std::uint32_t> starts(static_cast<std::size_t>(highest) + 2, 0);
    for (std::uint16_t b : bins) ++starts[static_cast<std::size_t>(b) + 1];
    for (std::size_t b = 1; b < starts.size(); ++b) starts[b] += starts[b - 1];
    // The sort order has been turned into ranks and is no longer needed, so its memory is reused;
    // the next loop overwrites every slot.
    by_bin_ = std::move(order);
    for (std::size_t i = 0; i < n; ++i) by_bin_[starts[bins[i]]++] = static_cast<std::uint32_t>(i);
    // Every value starts on the right: a full Fenwick tree (node i covers i - lowbit(i) + 1..i).
    left_tree_.assign(n + 1, 0);
    right_tree_.assign(n + 1, 0);
    // The expression isolates the lowest set bit of i. With one value at every rank, a node's
    // count equals the number of ranks it covers: node 6 holds 2 and node 8 holds 8.
    for (std::size_t i = 1; i <= n; ++i) right_tree_[i] = static_cast<std::int32_t>(i & (~i + 1));
}

// Moves each value whose bin is at most the threshold from the right tree to the left one. Values
// never move back, hence the ascending thresholds; repeating a threshold is allowed and changes
// nothing. Over a whole sweep each value moves at most once, at logarithmic cost.
void MedianSweep::advance_to(std::uint16_t threshold) {
    expect(!started_ || threshold >= threshold_, "median sweep thresholds must ascend");
    started_ = true;
    threshold_ = threshold;
    const std::size_t n = values_.size();
    // by_bin_ is grouped by ascending bin, so the first value beyond the threshold ends the loop
    // and next_ marks where the following call resumes.
    while (next_ < n && bins_[by_bin_[next_]] <= threshold) {
        const std::size_t rank = rank_[by_bin_[next_]];
        // Fenwick positions start at 1, hence rank + 1. Adding the lowest set bit visits every
        // node that covers the position: with 8 values, rank 2 updates nodes 3, 4 and 8. Both
        // trees change together, so each rank stays counted on exactly one side.
        for (std::size_t i = rank + 1; i <= n; i += i & (~i + 1)) {
            left_tree_[i] += 1;
            right_tree_[i] -= 1;
        }
        ++left_count_;
        ++next_;
    }
}

// Finds the rank of the k-th smallest value of one side, counting k from 0; k must be below that
// side's count. It descends the tree by halving steps instead of scanning. If left holds ranks 1
// and 3 of four, k = 1 looks for the second: node 4 holds 2 and is not skipped, node 2 holds 1 and
// is, node 3 holds 0 and is, so the answer is rank 3.
std::size_t MedianSweep::kth(bool left, std::size_t k) const {
    const std::vector<std::int32_t>& tree = left ? left_tree_ : right_tree_;
    const std::size_t n = values_.size();
    std::size_t step = 1;
    while (step * 2 <= n) step *= 2;
    std::size_t pos = 0;
    std::int64_t remaining = static_cast<std::int64_t>(k) + 1;
    for (; step != 0; step >>= 1) {
        // The strict comparison skips a block only while it holds fewer values than are still
        // needed, so pos stops just before the position where the wanted value sits.
        if (pos + step <= n && tree[pos + step] < remaining) {
            pos += step;
            remaining -= tree[pos];
        }
    }
    return pos;  // 1-based position pos + 1, i.e. rank pos
}

// Uses the same rule for odd and even counts as median_of_values, and sorted_ follows the same
// total order, so after a completed sort both give the same median for the same side.
double MedianSweep::median(bool left) const {
    const std::size_t count = left ? left_count() : right_count();
    if (count == 0) return 0.0;
    if (count % 2 == 1) return sorted_[kth(left, count / 2)];
    return (sorted_[kth(left, count / 2 - 1)] + sorted_[kth(left, count / 2)]) * 0.5;
}

// Only the medians come from the trees; the absolute deviations are summed in one pass over all
// values in their original order, the order split_values keeps. For values 1, 5, 9 with bins 0, 1,
// 1 and threshold 0, the medians are 1 and 7 and the result is 0 and 2 + 2 = 4.
std::pair<double, double> MedianSweep::impurities() const {
    const double left_median = median(true);
    const double right_median = median(false);
    double left = -0.0;
    double right = -0.0;
    const std::size_t n = values_.size();
    // Branch-free: the other side receives +0.0, which leaves a sum of non-negative terms
    // unchanged once it holds one term; a side without terms is answered with 0 below.
    const std::uint32_t cut = started_ ? static_cast<std::uint32_t>(threshold_) + 1 : 0;
    // The cut is one past the threshold and held in 32 bits, so threshold 65535 becomes 65536
    // rather than wrapping to 0. Before the first advance it is 0, which puts every value on the
    // right, as the trees do.
    for (std::size_t i = 0; i < n; ++i) {
        const bool is_left = bins_[i] < cut;
        const double v = values_[i];
        left += is_left ? std::fabs(v - left_median) : 0.0;
        right += is_left ? 0.0 : std::fabs(v - right_median);
    }
    return {left_count() == 0 ? 0.0 : left, right_count() == 0 ? 0.0 : right};
}

}  // namespace regression_detail

using namespace regression_detail;

double median_of_rows(std::span<const std::size_t> rows, std::span<const double> targets,
                      const StopSignal* stop) {
    std::vector<double> values;
    std::vector<double> scratch;
    gather_row_targets(rows, targets, values);
    return median_of_values(values, scratch, stop);
}

// Gathers the targets into fresh buffers on each call; searches that score many thresholds call
// impurity_of_values directly with buffers they reuse.
double regression_impurity(std::span<const std::size_t> rows, std::span<const double> targets,
                           Criterion criterion, const StopSignal* stop) {
    check_criterion(criterion);
    std::vector<double> values;
    std::vector<double> scratch;
    gather_row_targets(rows, targets, values);
    return impurity_of_values(values, criterion, scratch, stop);
}

// The draw is seeded from the column, the number of rows and the row indices in order, not from a
// shared generator. The choice therefore does not depend on which thread or in which sequence
// columns are searched, but listing the same rows in another order may change it. Without bins
// there is no candidate.
std::optional<std::uint16_t> random_candidate_bin(std::span<const std::uint16_t> bins,
                                                  std::size_t column,
                                                  std::span<const std::size_t> rows) {
    if (bins.empty()) return std::nullopt;
    std::uint64_t s = ((static_cast<std::uint64_t>(column) << 32) | 0xA11CE551ULL) ^
                      static_cast<std::uint64_t>(rows.size());
    // Unsigned arithmetic wraps by definition, which this mixing relies on. The added 1 lets row 0
    // contribute too.
    for (std::size_t r : rows) s = s * 0x5851F42D4C957F2DULL + static_cast<std::uint64_t>(r) + 1;
    SeededStream stream = seeded_stream(s);
    return bins[draw_index_wide(stream, bins.size())];
}

// ---------------------------------------------------------------------------------------
// Histograms

RegressionHistogram column_regression_histogram(const RegressionContext& context,
                                                std::size_t column,
                                                std::span<const std::size_t> rows) {
    const double* y = context.targets.data();
    // A boolean column needs only two groups, so it keeps fixed fields instead of per-bin arrays.
    // False plays the part of the left side later on.
    if (context.binary_column[column]) {
        BooleanRegressionHistogram h;
        for_each_boolean_asking(context.table, column, rows, context.learner.stop, [&](std::size_t i, bool value) {
            const double t = y[rows[i]];
            if (value) {
                h.true_count += 1;
                h.true_sum += t;
                h.true_sum_of_squares += t * t;
            } else {
                h.false_count += 1;
                h.false_sum += t;
                h.false_sum_of_squares += t * t;
            }
        });
        return h;
    }
    // Every numeric histogram gets the full bin count, whatever bins the node contains. Bins can
    // then index the arrays directly, and the histograms of a parent and its child line up for
    // subtraction.
    const std::size_t m = context.max_bins;
    NumericRegressionHistogram h;
    h.counts.assign(m, 0);
    h.sums.assign(m, 0.0);
    h.sums_of_squares.assign(m, 0.0);
    std::uint64_t* counts = h.counts.data();
    double* sums = h.sums.data();
    double* squares = h.sums_of_squares.data();
    // The callback's i is a position within rows, not a row number, so the target is reached
    // through rows[i].
    for_each_bin_asking(context.table, column, rows, context.learner.stop, [&](std::size_t i, std::uint16_t bin) {
        if (bin >= m) panic_beyond({"bin", "bins of the histogram"}, bin, m);
        const double t = y[rows[i]];
        counts[bin] += 1;
        sums[bin] += t;
        squares[bin] += t * t;
    });
    // Scanning by bin number makes present_bins ascending. The split search accumulates left sums
    // in that order and would give wrong sides if it were not sorted.
    for (std::size_t b = 0; b < m; ++b) {
        if (counts[b] != 0) h.present_bins.push_back(static_cast<std::uint16_t>(b));
    }
    return h;
}

RegressionHistogramList build_regression_histograms(const RegressionContext& context,
                                                    std::span<const std::size_t> rows) {
    const std::size_t n_columns = context.binary_column.size();
    // Columns are aggregated independently, each in row order, so building them on the
    // training pool gives the same lists; small nodes are not worth the hand-off.
    const ThreadPool* pool = context.learner.pool_for(rows.size() * n_columns);
    if (pool != nullptr && n_columns >= 2) {
        RegressionHistogramList list(n_columns);
        // The list already has its full size and each task writes only its own slot, so the tasks
        // need no lock and the result stays in column order.
        pool->parallel_for(n_columns, [&](std::size_t c) {
            list[c] = column_regression_histogram(context, c, rows);
        });
        return list;
    }
    RegressionHistogramList list;
    list.reserve(n_columns);
    for (std::size_t c = 0; c < n_columns; ++c) {
        list.push_back(column_regression_histogram(context, c, rows));
    }
    return list;
}

// Derives one child's histograms from its parent and the other child without reading rows again.
// The sibling's rows must be part of the parent's, since the unsigned counts would otherwise wrap.
// Counts are exact, while the floating-point sums may differ in the last digits from ones built
// directly.
RegressionHistogramList subtract_histograms(const RegressionHistogramList& parent,
                                            const RegressionHistogramList& sibling) {
    expect(parent.size() == sibling.size(),
           "internal error: entered unreachable code: histogram shapes must match");
    RegressionHistogramList out;
    out.reserve(parent.size());
    for (std::size_t c = 0; c < parent.size(); ++c) {
        const auto* pn = std::get_if<NumericRegressionHistogram>(&parent[c]);
        const auto* sn = std::get_if<NumericRegressionHistogram>(&sibling[c]);
        if (pn && sn) {
            NumericRegressionHistogram h;
            const std::size_t m = std::min(pn->counts.size(), sn->counts.size());
            h.counts.resize(m);
            h.sums.resize(m);
            h.sums_of_squares.resize(m);
            for (std::size_t b = 0; b < m; ++b) {
                h.counts[b] = pn->counts[b] - sn->counts[b];
                h.sums[b] = pn->sums[b] - sn->sums[b];
                h.sums_of_squares[b] = pn->sums_of_squares[b] - sn->sums_of_squares[b];
                // Presence is decided by the count, because a sum can be zero for a bin that has
                // rows. Parent counts 3, 2 minus sibling counts 3, 1 leave 0, 1, so only bin 1 is
                // present.
                if (h.counts[b] != 0) h.present_bins.push_back(static_cast<std::uint16_t>(b));
            }
            out.emplace_back(std::move(h));
            continue;
        }
        const auto* pb = std::get_if<BooleanRegressionHistogram>(&parent[c]);
        const auto* sb = std::get_if<BooleanRegressionHistogram>(&sibling[c]);
        if (!pb || !sb) unreachable("histogram shapes must match");
        BooleanRegressionHistogram h;
        h.false_count = pb->false_count - sb->false_count;
        h.false_sum = pb->false_sum - sb->false_sum;
        h.false_sum_of_squares = pb->false_sum_of_squares - sb->false_sum_of_squares;
        h.true_count = pb->true_count - sb->true_count;
        h.true_sum = pb->true_sum - sb->true_sum;
        h.true_sum_of_squares = pb->true_sum_of_squares - sb->true_sum_of_squares;
        out.emplace_back(h);
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Mean criterion

std::optional<SplitCandidate> regression_feature_split(const RegressionContext& context,
                                                       const RegressionHistogram& histogram,
                                                       std::size_t column,
                                                       std::span<const std::size_t> rows) {
    // Counts, sums and squares are enough for squared error but do not determine a median, so any
    // other criterion goes back to the rows and the histogram is ignored.
    if (context.criterion != Criterion::Mean) {
        return regression_feature_split_from_rows(context, column, rows);
    }
    const std::uint64_t min_leaf = context.options.min_samples_leaf;
    if (const auto* h = std::get_if<BooleanRegressionHistogram>(&histogram)) {
        const std::uint64_t n_left = h->false_count;
        const std::uint64_t n_right = h->true_count;
        if (n_left < min_leaf || n_right < min_leaf) return std::nullopt;
        const double sl = h->false_sum, ql = h->false_sum_of_squares;
        const double sr = h->true_sum, qr = h->true_sum_of_squares;
        const double s = sr + sl;
        // The squared error around the mean is the sum of squares minus the squared sum over the
        // count. With false targets 1, 1 and true targets 3, 3 the parent is 20 - 64 / 4 = 4; both
        // sides are constant, so the gain is the full 4.
        const double parent = (qr + ql) - s * s / static_cast<double>(n_left + n_right);
        const double gain = parent - (sse(n_right, sr, qr) + sse(n_left, sl, ql));
        return SplitCandidate{column, gain, 0};
    }
    const auto& h = std::get<NumericRegressionHistogram>(histogram);
    const std::size_t m = h.counts.size();
    double s = -0.0;
    double q = -0.0;
    std::uint64_t n = 0;
    for (std::size_t b = 0; b < m; ++b) {
        s += h.sums[b];
        q += h.sums_of_squares[b];
        n += h.counts[b];
    }
    const double parent = sse(n, s, q);
    // Needs only the left side's running totals; the right side is the node's total minus them.
    // There is no gain when either side has fewer than min_leaf rows.
    auto gain_at = [&](std::uint64_t n_left, double sl, double ql) -> std::optional<double> {
        const std::uint64_t n_right = n - n_left;
        if (n_left < min_leaf || n_right < min_leaf) return std::nullopt;
        return parent - (sse(n_right, s - sl, q - ql) + sse(n_left, sl, ql));
    };

    // The randomized search tries a single threshold taken from the bins that occur. If that one
    // leaves a side too small, the column gives no candidate; there is no second draw.
    if (context.randomized) {
        const auto b = random_candidate_bin(h.present_bins, column, rows);
        if (!b) return std::nullopt;
        std::uint64_t n_left = 0;
        double sl = -0.0, ql = -0.0;
        for (std::size_t i = 0; i <= *b && i < m; ++i) {
            n_left += h.counts[i];
            sl += h.sums[i];
            ql += h.sums_of_squares[i];
        }
        const auto gain = gain_at(n_left, sl, ql);
        if (!gain) return std::nullopt;
        return SplitCandidate{column, *gain, *b};
    }

    // With a single distinct bin every row would go left, so there is nothing to separate.
    if (h.present_bins.size() < 2) return std::nullopt;
    double best = -std::numeric_limits<double>::infinity();
    std::optional<std::uint16_t> best_bin;
    std::uint64_t n_left = 0;
    double sl = -0.0, ql = -0.0;
    // Skipping empty bins loses nothing, since a threshold there splits the rows just as the
    // nearest lower present bin does, or leaves the left side empty.
    for (std::uint16_t b : h.present_bins) {
        n_left += h.counts[b];
        sl += h.sums[b];
        ql += h.sums_of_squares[b];
        const auto gain = gain_at(n_left, sl, ql);
        // The strict comparison keeps the lowest bin among equal gains, unlike the row-based
        // search, where the highest wins. A NaN gain compares false and is never taken.
        if (gain && *gain > best) {
            best = *gain;
            best_bin = b;
        }
    }
    if (!best_bin) return std::nullopt;
    return SplitCandidate{column, best, *best_bin};
}

// ---------------------------------------------------------------------------------------
// Median criterion (and any search that partitions rows per threshold)

std::optional<SplitCandidate> evaluate_regression_split(std::span<const std::size_t> rows,
                                                        std::size_t column,
                                                        std::uint16_t threshold,
                                                        double parent_impurity,
                                                        const RegressionContext& context) {
    // Partitions the row indices themselves for one threshold and checks the leaf sizes before
    // paying for the impurities.
    auto [left, right] = partition_by_threshold(context.table, column, rows, threshold);
    const std::uint64_t min_leaf = context.options.min_samples_leaf;
    if (left.size() < min_leaf || right.size() < min_leaf) return std::nullopt;
    // The caller's parent_impurity must be the undivided sum for the same rows and criterion, as
    // regression_impurity returns it, or the difference is not a gain.
    const double gain =
        parent_impurity - (regression_impurity(left, context.targets, context.criterion) +
                           regression_impurity(right, context.targets, context.criterion));
    return SplitCandidate{column, gain, threshold};
}

// Scores thresholds from the targets themselves rather than from histograms. A caller that already
// knows the node's impurity can pass it to save a pass, or a sort for the median; it must belong
// to these rows and this criterion. Otherwise it is computed here, once.
std::optional<SplitCandidate> regression_feature_split_from_rows(
    const RegressionContext& context, std::size_t column, std::span<const std::size_t> rows,
    std::optional<double> parent_impurity) {
    check_criterion(context.criterion);
    const std::uint64_t min_leaf = context.options.min_samples_leaf;
    const Criterion criterion = context.criterion;
    // Every step below may pass over all of a root's rows, and the threshold scans pass over
    // them once per threshold: they ask the learner's stop, and once it is raised the answer
    // means nothing (the learner ends without reading it).
    const StopSignal* stop = context.learner.stop;
    std::vector<double> values, scratch, left, right;
    gather_row_targets(rows, context.targets, values);

    if (context.binary_column[column]) {
        left.clear();
        right.clear();
        for_each_boolean_asking(context.table, column, rows, stop,
                                [&](std::size_t i, bool value) { (value ? right : left).push_back(values[i]); });
        if (left.size() < min_leaf || right.size() < min_leaf) return std::nullopt;
        const double parent =
            parent_impurity ? *parent_impurity : impurity_of_values(values, criterion, scratch, stop);
        const double gain = parent - (impurity_of_values(left, criterion, scratch, stop) +
                                      impurity_of_values(right, criterion, scratch, stop));
        // Threshold 0 stands for the boolean split, with false on the left and true on the right,
        // as in the histogram search.
        return SplitCandidate{column, gain, 0};
    }

    // The bins of the node's rows, read once; every threshold then splits the targets in
    // row order exactly as partitioning the rows would.
    std::vector<std::uint16_t> bins(rows.size());
    // A stopped scan leaves part of bins at its initial 0, which would look like real bins, so the
    // search ends here.
    if (!for_each_bin_asking(context.table, column, rows, stop,
                             [&](std::size_t i, std::uint16_t bin) { bins[i] = bin; })) {
        return std::nullopt;
    }
    // Only bins that occur are tried, because any threshold between two of them repeats the
    // partition of the lower one.
    const std::vector<std::uint16_t> thresholds = distinct_ascending(bins);
    // left, right and scratch are shared by all calls of this lambda, so calls must not overlap.
    auto score = [&](std::uint16_t t, double parent) -> std::optional<SplitCandidate> {
        split_values(values, bins, t, left, right);
        if (left.size() < min_leaf || right.size() < min_leaf) return std::nullopt;
        const double gain = parent - (impurity_of_values(left, criterion, scratch, stop) +
                                      impurity_of_values(right, criterion, scratch, stop));
        return SplitCandidate{column, gain, t};
    };

    if (context.randomized) {
        const auto t = random_candidate_bin(thresholds, column, rows);
        if (!t) return std::nullopt;
        return score(*t, parent_impurity ? *parent_impurity : impurity_of_values(values, criterion, scratch, stop));
    }

    const double parent =
        parent_impurity ? *parent_impurity : impurity_of_values(values, criterion, scratch, stop);
    // A threshold's scan passes over every row of the node: the pacer asks once such scans
    // add up to a stretch, so a small node's many thresholds do not each ask.
    StopPacer pacer(stop);
    std::optional<SplitCandidate> best;
    // For the median, scoring each threshold separately would sort both sides again every time.
    // The sweep sorts once and updates its trees, but is used only up to the size limit; larger
    // nodes and the mean criterion take the loop below.
    if (criterion == Criterion::Median && rows.size() <= median_sweep_limit) {
        MedianSweep sweep(values, bins, stop);
        for (std::uint16_t t : thresholds) {
            if (pacer.stop_after(rows.size())) return std::nullopt;
            sweep.advance_to(t);
            // The sweep must advance before this test, as the counts describe the current
            // threshold. It skips rather than ends the loop, because early thresholds can fail on
            // a small left side and later ones still pass.
            if (sweep.left_count() < min_leaf || sweep.right_count() < min_leaf) continue;
            const auto [left_impurity, right_impurity] = sweep.impurities();
            const SplitCandidate candidate{column, parent - (left_impurity + right_impurity), t};
            // Replaces the best unless the new score is lower, so ties go to the later threshold,
            // as in the loop below. Gains 3, 5, 5 at bins 1, 4, 7 select bin 7.
            if (!best || !total_less(candidate.score, best->score)) best = candidate;
        }
        return best;
    }
    for (std::uint16_t t : thresholds) {
        if (pacer.stop_after(rows.size())) return std::nullopt;
        auto candidate = score(t, parent);
        if (!candidate) continue;
        // Later thresholds win ties: the highest bin among equal gains.
        if (!best || !total_less(candidate->score, best->score)) best = candidate;
    }
    return best;
}

}  // namespace wendlemoor
