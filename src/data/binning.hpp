#pragma once
// Rank binning of numeric features. Values are equal when their bits are equal and ordered by
// the IEEE total order (src/support/total_order.hpp): -0.0 and +0.0 are distinct values, NaNs
// sort at the ends. Bins never decrease as values increase, so "bin <= t" selects a prefix of
// the sorted values.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/stop.hpp"

namespace wendlemoor {

// Cap of automatic binning, `max_bins` of an automatically binned table, and the upper limit
// quoted by DataError::InvalidBins.
inline constexpr std::size_t MAX_BINS = 128;

// Bins are 16-bit: a Fixed(k) setting above this is treated as this many bins.
inline constexpr std::size_t MAX_FIXED_BINS = 65536;

struct BinsSetting {
    enum class Kind : std::uint8_t { Auto, Fixed };
    Kind kind = Kind::Auto;
    std::size_t k = 0;  // the bin count of Fixed(k); 0 for Auto

    static BinsSetting automatic() { return {Kind::Auto, 0}; }
    static BinsSetting fixed(std::size_t k) { return {Kind::Fixed, k}; }
    bool is_auto() const { return kind == Kind::Auto; }
    // k for Fixed(k), MAX_BINS for Auto.
    std::size_t max_bins() const { return kind == Kind::Auto ? MAX_BINS : k; }
    friend bool operator==(const BinsSetting&, const BinsSetting&) = default;
};

// One occupied bin of a numeric feature and the largest training value in it.
struct NumericBinBoundary {
    std::uint16_t bin = 0;
    double upper_bound = 0.0;
    // Bitwise equality of upper_bound (so NaN bounds compare equal to themselves).
    friend bool operator==(const NumericBinBoundary& a, const NumericBinBoundary& b);
};

// The rank bin of every value (row order), without the binary-feature test. An empty input
// gives an empty result. Both ask `stop` (optional) between stretches of values and return
// at once once it is raised, their bins then meaning nothing (the caller discards them).
std::vector<std::uint16_t> rank_bins(std::span<const double> values, BinsSetting bins,
                                     const StopSignal* stop = nullptr);

// rank_bins sorting (for a fixed setting) in the caller's buffers, kept from one column to the
// next (data/sort_keys.hpp); the same bins.
struct KeyedRowBuffers;
std::vector<std::uint16_t> rank_bins(std::span<const double> values, BinsSetting bins,
                                     const StopSignal* stop, KeyedRowBuffers& buffers);

// rank_bins written as bytes when the setting keeps every bin below 256 (Auto); false, with
// nothing written, when it may not.
bool rank_bins_u8(std::span<const double> values, BinsSetting bins, std::uint8_t* out,
                  const StopSignal* stop = nullptr);

// Each occupied bin once, ascending, with the largest value that falls into it. Both ask
// `stop` (optional) between stretches of values, as rank_bins does; a stopped result means
// nothing.
std::vector<NumericBinBoundary> rank_bin_boundaries(std::span<const double> values,
                                                    BinsSetting bins,
                                                    const StopSignal* stop = nullptr);

// rank_bin_boundaries of `values` under the Auto setting when their bins are at hand
// (bins[r] the bin rank_bins_u8 gives values[r], as a table built from them holds it): one
// pass, without the order statistics.
std::vector<NumericBinBoundary> auto_bin_boundaries(std::span<const double> values,
                                                    const std::uint8_t* bins,
                                                    const StopSignal* stop = nullptr);

// rank_bin_boundaries of a multiset handed over already sorted, as total-order keys
// (support/total_order.hpp) in ascending order with their multiplicities, so that callers
// holding a sorted order (ensembles deriving each member's sample from one sort of the
// table) need not sort again. The result equals rank_bin_boundaries of the same values in
// any order:
//   Auto: a value's bin counts the thresholds (the sorted values at positions
//     ceil(j * n / B) - 1, j = 1 .. B-1) below it. Every threshold is itself a value, so the
//     largest value of an occupied bin is a threshold, or the overall largest for the last
//     bin; the builder only notes the values at the 127 positions that any B <= MAX_BINS
//     can ask for (B divides MAX_BINS), the distinct count and the largest value.
//   Fixed: the distinct values are kept; their count decides the bins at finish().
// Usage: SortedBoundaryBuilder b(n, bins); b.add(key, count) ... ; b.finish().
class SortedBoundaryBuilder {
public:
    // n: the total multiplicity that the add() calls will hand over.
    SortedBoundaryBuilder(std::uint64_t n, BinsSetting bins);

    // Keys must not decrease from call to call; count 0 is ignored.
    void add(std::uint64_t key, std::uint64_t count) {
        if (count == 0) return;
        if (key != last_ || distinct_ == 0) new_key(key);
        seen_ += count;
        if (seen_ > next_position_) note_positions(key);
    }

    // add(keys[i], counts[rows[i]]) for i = 0 .. len-1: the walk of an ensemble member over
    // a presorted order, with the multiplicity of each row in the member's sample. Under Auto
    // on a fresh builder the walk only sums the counts (no branch on them: a third of a
    // bootstrap sample's rows are missing, at random) and reads a key where a noted position
    // falls; the distinct count, which only matters up to MAX_BINS, and the largest key come
    // from short scans from either end.
    // `runs` (optional): the positions where each run of equal keys starts (ascending, the
    // first 0), so that the distinct count looks at runs instead of rows: for a feature of
    // few values, one present row per run instead of a scan of every row.
    template <class Count, class Row>
    void add_counted(const std::uint64_t* keys, const Row* rows, std::size_t len,
                     const Count* counts, std::span<const std::uint32_t> runs = {}) {
        if (seen_ != 0 || distinct_ != 0) {
            for (std::size_t i = 0; i < len; ++i) add(keys[i], counts[rows[i]]);
            return;
        }
        if (!auto_) {
            add_counted_fixed(keys, rows, len, counts);
            return;
        }
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < len; ++i) {
            seen += counts[rows[i]];
            if (seen > next_position_) [[unlikely]] {
                seen_ = seen;
                note_positions(keys[i]);
            }
        }
        seen_ = seen;
        if (!runs.empty()) {
            for (std::size_t g = 0; g < runs.size() && distinct_ < MAX_BINS; ++g) {
                const std::size_t end = g + 1 < runs.size() ? runs[g + 1] : len;
                for (std::size_t i = runs[g]; i < end; ++i) {
                    if (counts[rows[i]] != 0) {
                        ++distinct_;
                        break;
                    }
                }
            }
        } else {
            for (std::size_t i = 0; i < len && distinct_ < MAX_BINS; ++i) {
                if (counts[rows[i]] != 0 && (distinct_ == 0 || keys[i] != last_)) {
                    ++distinct_;
                    last_ = keys[i];
                }
            }
        }
        for (std::size_t i = len; i-- > 0;) {
            if (counts[rows[i]] != 0) {
                last_ = keys[i];
                break;
            }
        }
    }

    // The boundaries; only once, after every add(). Panics when the counts handed over do
    // not add up to n.
    std::vector<NumericBinBoundary> finish();

private:
    // Fixed(m) on a fresh builder: one pass counts the distinct values (k), which decides the
    // bins; a second notes only the last value of each bin, i.e. the values whose ordinal
    // among the distinct values ends a bin. Both passes are free of branches on the counts.
    template <class Count, class Row>
    void add_counted_fixed(const std::uint64_t* keys, const Row* rows, std::size_t len,
                           const Count* counts) {
        // Every CHECKPOINT-th distinct value notes its position, so that the second pass only
        // walks from the checkpoint before each bin's last value.
        constexpr std::uint64_t CHECKPOINT = 256;
        std::vector<std::size_t> checkpoints;
        std::uint64_t next_checkpoint = 0;
        std::uint64_t seen = 0;
        std::uint64_t distinct = 0;
        std::uint64_t last = 0;
        for (std::size_t i = 0; i < len; ++i) {
            const std::uint64_t key = keys[i];
            const std::uint64_t count = counts[rows[i]];
            const std::uint64_t present = count != 0;
            distinct += present & static_cast<std::uint64_t>((key != last) | (distinct == 0));
            last = present ? key : last;
            seen += count;
            if (distinct > next_checkpoint) [[unlikely]] {
                checkpoints.push_back(i);  // distinct value number next_checkpoint starts here
                next_checkpoint += CHECKPOINT;
            }
        }
        seen_ = seen;
        distinct_ = distinct;
        last_ = last;
        fixed_walked_ = true;
        if (distinct == 0) return;
        const std::vector<std::uint64_t> ends = fixed_bin_ends();
        fixed_last_keys_.assign(ends.size(), 0);
        if (ends.size() * CHECKPOINT >= len) {
            // Many bins: one walk over everything is shorter than a walk per bin.
            std::size_t next = 0;
            std::uint64_t ordinal_end = 0;  // distinct values met so far
            last = 0;
            for (std::size_t i = 0; i < len && next < ends.size(); ++i) {
                const std::uint64_t key = keys[i];
                const std::uint64_t present = counts[rows[i]] != 0;
                ordinal_end +=
                    present & static_cast<std::uint64_t>((key != last) | (ordinal_end == 0));
                last = present ? key : last;
                if (ordinal_end > ends[next]) [[unlikely]] fixed_last_keys_[next++] = key;
            }
            return;
        }
        for (std::size_t j = 0; j < ends.size(); ++j) {
            const std::uint64_t target = ends[j];
            const std::uint64_t c = target / CHECKPOINT;
            // Position checkpoints[c] holds distinct value number c * CHECKPOINT.
            std::uint64_t ordinal = c * CHECKPOINT;
            std::size_t i = checkpoints[c];
            std::uint64_t key = keys[i];
            while (ordinal < target) {
                ++i;
                if (counts[rows[i]] != 0 && keys[i] != key) {
                    key = keys[i];
                    ++ordinal;
                }
            }
            fixed_last_keys_[j] = key;
        }
    }
    // For Fixed after a counted walk: per bin, the ordinal of its last distinct value.
    std::vector<std::uint64_t> fixed_bin_ends() const;

    void new_key(std::uint64_t key);
    void note_positions(std::uint64_t key);

    bool auto_ = true;
    std::uint64_t fixed_bins_ = 0;
    std::uint64_t n_ = 0;
    std::uint64_t seen_ = 0;
    std::uint64_t distinct_ = 0;
    std::uint64_t last_ = 0;
    std::size_t next_ = 0;
    // positions_[next_], or the largest value once every position is noted.
    std::uint64_t next_position_ = ~std::uint64_t{0};
    // Auto: positions ceil(j * n / MAX_BINS) - 1 for j = 1 .. MAX_BINS-1, and their keys.
    std::vector<std::uint64_t> positions_;
    std::vector<std::uint64_t> at_position_;
    std::vector<std::uint64_t> distinct_keys_;  // Fixed only
    bool fixed_walked_ = false;                 // Fixed through add_counted
    std::vector<std::uint64_t> fixed_last_keys_;  // ... the last key of each bin
};

// rank_bin_boundaries of the values whose total-order keys are `sorted_keys` (ascending,
// repeats allowed).
std::vector<NumericBinBoundary> rank_bin_boundaries_sorted(std::span<const std::uint64_t> sorted_keys,
                                                           BinsSetting bins);

}  // namespace wendlemoor
