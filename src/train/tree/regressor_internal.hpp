#pragma once
// Helpers shared by the regression node builder, its split search and the oblivious builder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "support/stop.hpp"
#include "train/options.hpp"

namespace wendlemoor::regression_detail {

// Sum of squared deviations from the mean, from a count, a sum and a sum of squares.
inline double sse(std::uint64_t n, double s, double q) { return q - s * s / static_cast<double>(n); }

// Panics for a criterion other than Mean or Median.
void check_criterion(Criterion criterion);

// The impurity and median of target values given in row order; `scratch` is reused.
// Both sort the values, asking `stop` (optional) between stretches; once it is raised they
// answer a number that means nothing.
double median_of_values(std::span<const double> values, std::vector<double>& scratch,
                        const StopSignal* stop = nullptr);
double impurity_of_values(std::span<const double> values, Criterion criterion,
                          std::vector<double>& scratch, const StopSignal* stop = nullptr);

// out[i] = targets[rows[i]].
void gather_row_targets(std::span<const std::size_t> rows, std::span<const double> targets,
                        std::vector<double>& out);

std::vector<std::uint16_t> distinct_ascending(std::span<const std::uint16_t> bins);

// Values whose bin is at most `threshold` to `left`, the others to `right`, order kept.
void split_values(std::span<const double> values, std::span<const std::uint16_t> bins,
                  std::uint16_t threshold, std::vector<double>& left, std::vector<double>& right);

// The median criterion's threshold scan over one group of rows. Thresholds are visited in
// ascending order; each visit moves the rows whose bin is at most the threshold to the left
// side. The medians of both sides come from order statistics over the group's sorted values
// (the same values a sort of each side would give); the impurities are then summed over the
// rows in row order, exactly as for the two side lists on their own.
// Groups larger than this (row indices beyond 32 bits) use the plain per-threshold sort.
inline constexpr std::size_t median_sweep_limit = 0x7FFFFFFF;

class MedianSweep {
public:
    // Sorts the values, asking `stop` (optional) between stretches; a sweep made while it was
    // raised answers numbers that mean nothing.
    MedianSweep(std::span<const double> values, std::span<const std::uint16_t> bins,
                const StopSignal* stop = nullptr);
    // Thresholds must not decrease from one call to the next.
    void advance_to(std::uint16_t threshold);
    std::size_t left_count() const { return left_count_; }
    std::size_t right_count() const { return values_.size() - left_count_; }
    // Sums of |y - median| of both sides at the current threshold (0 for an empty side).
    std::pair<double, double> impurities() const;

private:
    double median(bool left) const;
    std::size_t kth(bool left, std::size_t k) const;  // rank of the k-th smallest (0-based)

    std::span<const double> values_;
    std::span<const std::uint16_t> bins_;
    std::vector<double> sorted_;             // the values ascending by total order
    std::vector<std::uint32_t> rank_;        // position of each value in sorted_
    std::vector<std::uint32_t> by_bin_;      // value indices ascending by bin
    std::vector<std::int32_t> left_tree_;    // Fenwick counts over ranks, 1-based
    std::vector<std::int32_t> right_tree_;
    std::size_t next_ = 0;                   // next entry of by_bin_ to move left
    std::size_t left_count_ = 0;
    std::uint16_t threshold_ = 0;
    bool started_ = false;
};

}  // namespace wendlemoor::regression_detail
