#include "data/binning.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "data/order_statistics.hpp"
#include "data/sort_keys.hpp"
#include "data/stop_stretches.hpp"
#include "support/panic.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {

bool operator==(const NumericBinBoundary& a, const NumericBinBoundary& b) {
    return a.bin == b.bin &&
           std::bit_cast<std::uint64_t>(a.upper_bound) == std::bit_cast<std::uint64_t>(b.upper_bound);
}

namespace {

// The bin of every group of equal values, given the sorted keys. Calls
// emit(first_position, end_position, bin) once per group in ascending order.
// A raised `stop` (optional, asked about every STOP_STRETCH positions) ends the walk early.
template <class Emit>
void assign_group_bins(std::span<const KeyedRow> sorted, BinsSetting bins, const StopSignal* stop,
                       Emit&& emit) {
    const std::size_t n = sorted.size();
    if (n == 0) return;
    std::size_t k = 1;
    if (!for_stretches(stop, n, [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = std::max<std::size_t>(begin, 1); i < end; ++i)
                k += sorted[i].key != sorted[i - 1].key;
        }))
        return;
    // The next position at which the walks below ask `stop`.
    std::size_t next_ask = stop == nullptr ? n : STOP_STRETCH;

    if (bins.kind == BinsSetting::Kind::Auto) {
        std::size_t d = std::min({k, std::max<std::size_t>(n / 2, 1), MAX_BINS});
        std::uint64_t b = d < 2 ? 1 : std::bit_floor(static_cast<std::uint64_t>(d));
        std::size_t p = 0;
        while (p < n) {
            if (p >= next_ask) {
                if (stop_requested(stop)) return;
                next_ask = p + STOP_STRETCH;
            }
            std::size_t e = p + 1;
            while (e < n && sorted[e].key == sorted[p].key) ++e;
            auto bin = static_cast<std::uint16_t>(
                static_cast<unsigned __int128>(p) * b / static_cast<unsigned __int128>(n));
            emit(p, e, bin);
            p = e;
        }
        return;
    }
    // Fixed(m): bins spread evenly over the distinct values, ignoring their frequencies.
    std::uint64_t m = std::min<std::uint64_t>(bins.k, MAX_FIXED_BINS);
    std::uint64_t b = std::max<std::uint64_t>(std::min<std::uint64_t>(k, m), 1);
    std::size_t p = 0;
    std::uint64_t g = 0;
    while (p < n) {
        if (p >= next_ask) {
            if (stop_requested(stop)) return;
            next_ask = p + STOP_STRETCH;
        }
        std::size_t e = p + 1;
        while (e < n && sorted[e].key == sorted[p].key) ++e;
        std::uint16_t bin = 0;
        if (k > 1) {
            bin = static_cast<std::uint16_t>(static_cast<unsigned __int128>(g) * (b - 1) /
                                             static_cast<unsigned __int128>(k - 1));
        }
        emit(p, e, bin);
        p = e;
        ++g;
    }
}

// Auto binning without sorting rows: a value's bin is floor(p * B / n) with p the number of
// smaller values, so bin >= j exactly when the value exceeds the sorted value at position
// ceil(j * n / B) - 1. The B - 1 such thresholds (B <= MAX_BINS) decide every bin; the
// threshold list is padded to B entries with the largest key, which no key exceeds.
// B needs the distinct count only up to MAX_BINS; with fewer distinct values their counts
// give the thresholds, otherwise a selection finds the B - 1 order statistics.
class AutoThresholds {
public:
    explicit AutoThresholds(std::span<const double> values, const StopSignal* stop = nullptr) {
        const std::uint64_t n = values.size();
        const DistinctKeys distinct = distinct_keys_up_to(values, MAX_BINS - 1, stop);
        if (stop_raised(stop)) return;  // b_ stays 1: no threshold is read
        const std::uint64_t k = distinct.complete ? distinct.keys.size() : MAX_BINS;
        std::uint64_t d = std::min<std::uint64_t>({k, std::max<std::uint64_t>(n / 2, 1), MAX_BINS});
        b_ = d < 2 ? 1 : std::bit_floor(d);
        thresholds_.assign(b_, ~std::uint64_t{0});
        if (b_ == 1) return;
        std::vector<std::uint64_t> positions(b_ - 1);
        for (std::uint64_t j = 1; j < b_; ++j) {
            positions[j - 1] = static_cast<std::uint64_t>(
                (static_cast<unsigned __int128>(j) * n + b_ - 1) / b_ - 1);
        }
        if (distinct.complete) {
            std::size_t g = 0;
            std::uint64_t below = 0;  // values in the groups before g
            for (std::size_t j = 0; j < positions.size(); ++j) {
                while (below + distinct.counts[g] <= positions[j]) below += distinct.counts[g++];
                thresholds_[j] = distinct.keys[g];
            }
            return;
        }
        const std::vector<std::uint64_t> at = keys_at_positions(values, positions, stop);
        std::copy(at.begin(), at.end(), thresholds_.begin());
    }
    std::uint64_t bin_count() const { return b_; }
    // The bin of every value, into out[0 .. values.size()).
    template <class Out>
    void bins_of(std::span<const double> values, Out* out, const StopSignal* stop = nullptr) const {
        if (stop_raised(stop)) return;
        for_stretches(stop, values.size(), [&](std::size_t begin, std::size_t end) {
            count_below(thresholds_.data(), b_, end - begin,
                        [&](std::size_t i) { return total_order_key(values[begin + i]); }, out + begin);
        });
    }
    // The number of thresholds below the key.
    std::uint16_t bin(std::uint64_t key) const {
        std::uint64_t index = 0;
        for (std::uint64_t step = b_ / 2; step >= 1; step /= 2) {
            index += (thresholds_[index + step - 1] < key) ? step : 0;
        }
        return static_cast<std::uint16_t>(index);
    }

private:
    std::uint64_t b_ = 1;
    std::vector<std::uint64_t> thresholds_;
};

double value_of_key(std::uint64_t key) {
    std::uint64_t bits = (key & 0x8000000000000000ULL) ? (key & 0x7FFFFFFFFFFFFFFFULL) : ~key;
    return std::bit_cast<double>(bits);
}

}  // namespace

std::vector<std::uint16_t> rank_bins(std::span<const double> values, BinsSetting bins,
                                     const StopSignal* stop) {
    KeyedRowBuffers buffers;
    return rank_bins(values, bins, stop, buffers);
}

std::vector<std::uint16_t> rank_bins(std::span<const double> values, BinsSetting bins,
                                     const StopSignal* stop, KeyedRowBuffers& buffers) {
    std::vector<std::uint16_t> out(values.size());
    if (bins.is_auto()) {
        AutoThresholds(values, stop).bins_of(values, out.data(), stop);
        return out;
    }
    const std::span<const KeyedRow> sorted = sorted_keyed_rows(values, buffers, stop);
    if (stop_raised(stop)) return out;
    assign_group_bins(sorted, bins, stop, [&](std::size_t p, std::size_t e, std::uint16_t bin) {
        for (std::size_t i = p; i < e; ++i) out[sorted[i].row] = bin;
    });
    return out;
}

bool rank_bins_u8(std::span<const double> values, BinsSetting bins, std::uint8_t* out,
                  const StopSignal* stop) {
    if (!bins.is_auto()) return false;
    AutoThresholds(values, stop).bins_of(values, out, stop);
    return true;
}

namespace {

// Each occupied bin of `bin_count` with the largest of its values, bin_of(r, key) giving the
// bin of values[r] (whose total-order key is `key`).
template <class BinOf>
std::vector<NumericBinBoundary> largest_per_bin(std::span<const double> values,
                                                std::size_t bin_count, BinOf bin_of,
                                                const StopSignal* stop) {
    // Every key is at least 0, so the running maximum needs no first-value case.
    std::vector<std::uint64_t> largest(bin_count, 0);
    std::vector<std::uint8_t> occupied(bin_count, 0);
    std::vector<NumericBinBoundary> out;
    if (!for_stretches(stop, values.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t r = begin; r < end; ++r) {
                const std::uint64_t key = total_order_key(values[r]);
                const std::size_t bin = bin_of(r, key);
                largest[bin] = std::max(largest[bin], key);
                occupied[bin] = 1;
            }
        }))
        return out;
    for (std::size_t bin = 0; bin < bin_count; ++bin) {
        if (occupied[bin]) {
            out.push_back({static_cast<std::uint16_t>(bin), value_of_key(largest[bin])});
        }
    }
    return out;
}

}  // namespace

std::vector<NumericBinBoundary> rank_bin_boundaries(std::span<const double> values,
                                                    BinsSetting bins, const StopSignal* stop) {
    std::vector<NumericBinBoundary> out;
    if (bins.is_auto()) {
        if (values.empty()) return out;
        const AutoThresholds thresholds(values, stop);
        if (stop_raised(stop)) return out;
        return largest_per_bin(
            values, thresholds.bin_count(), [&](std::size_t, std::uint64_t key) { return thresholds.bin(key); },
            stop);
    }
    std::vector<KeyedRow> sorted = sorted_keyed_rows(values, stop);
    if (stop_raised(stop)) return out;
    assign_group_bins(sorted, bins, stop, [&](std::size_t p, std::size_t, std::uint16_t bin) {
        double value = values[sorted[p].row];
        if (!out.empty() && out.back().bin == bin) {
            out.back().upper_bound = value;
        } else {
            out.push_back({bin, value});
        }
    });
    return out;
}

std::vector<NumericBinBoundary> auto_bin_boundaries(std::span<const double> values,
                                                    const std::uint8_t* bins, const StopSignal* stop) {
    return largest_per_bin(values, 256, [bins](std::size_t r, std::uint64_t) { return bins[r]; }, stop);
}

SortedBoundaryBuilder::SortedBoundaryBuilder(std::uint64_t n, BinsSetting bins)
    : auto_(bins.is_auto()), n_(n) {
    if (!auto_) {
        fixed_bins_ = std::min<std::uint64_t>(bins.k, MAX_FIXED_BINS);
        return;
    }
    if (n == 0) return;
    positions_.resize(MAX_BINS - 1);
    at_position_.assign(MAX_BINS - 1, 0);
    for (std::uint64_t j = 1; j < MAX_BINS; ++j) {
        positions_[j - 1] = static_cast<std::uint64_t>(
            (static_cast<unsigned __int128>(j) * n + MAX_BINS - 1) / MAX_BINS - 1);
    }
    next_position_ = positions_[0];
}

void SortedBoundaryBuilder::new_key(std::uint64_t key) {
    ++distinct_;
    last_ = key;
    if (!auto_) distinct_keys_.push_back(key);
}

void SortedBoundaryBuilder::note_positions(std::uint64_t key) {
    while (next_ < positions_.size() && positions_[next_] < seen_) at_position_[next_++] = key;
    next_position_ = next_ < positions_.size() ? positions_[next_] : ~std::uint64_t{0};
}

std::vector<NumericBinBoundary> SortedBoundaryBuilder::finish() {
    expect(seen_ == n_, "sorted boundary input must hand over exactly n values");
    std::vector<NumericBinBoundary> out;
    if (n_ == 0) return out;
    if (auto_) {
        const std::uint64_t d =
            std::min<std::uint64_t>({distinct_, std::max<std::uint64_t>(n_ / 2, 1), MAX_BINS});
        const std::uint64_t b = d < 2 ? 1 : std::bit_floor(d);
        // Threshold j of B bins sits at position ceil(j * n / B) - 1, which is the position
        // noted for j * (MAX_BINS / B) out of MAX_BINS.
        const std::uint64_t stride = MAX_BINS / b;
        std::uint64_t below = 0;  // thresholds strictly below the current distinct threshold
        for (std::uint64_t j = 1; j < b;) {
            const std::uint64_t key = at_position_[j * stride - 1];
            std::uint64_t equal = 0;
            while (j < b && at_position_[j * stride - 1] == key) {
                ++equal;
                ++j;
            }
            // The values up to this threshold (and above the previous one) have `below`
            // thresholds under them; this threshold is the largest of them.
            out.push_back({static_cast<std::uint16_t>(below), value_of_key(key)});
            below += equal;
        }
        // Values above every threshold fill the last bin.
        if (b == 1 || at_position_[(b - 1) * stride - 1] < last_) {
            out.push_back({static_cast<std::uint16_t>(b - 1), value_of_key(last_)});
        }
        return out;
    }
    const std::uint64_t k = distinct_;
    const std::uint64_t b = std::max<std::uint64_t>(std::min<std::uint64_t>(k, fixed_bins_), 1);
    if (fixed_walked_) {
        // b <= k, so bins step by at most one from value to value: every bin is occupied.
        for (std::size_t j = 0; j < fixed_last_keys_.size(); ++j) {
            out.push_back({static_cast<std::uint16_t>(j), value_of_key(fixed_last_keys_[j])});
        }
        return out;
    }
    for (std::uint64_t g = 0; g < k; ++g) {
        std::uint16_t bin = 0;
        if (k > 1) {
            bin = static_cast<std::uint16_t>(static_cast<unsigned __int128>(g) * (b - 1) /
                                             static_cast<unsigned __int128>(k - 1));
        }
        const double value = value_of_key(distinct_keys_[g]);
        if (!out.empty() && out.back().bin == bin) {
            out.back().upper_bound = value;
        } else {
            out.push_back({bin, value});
        }
    }
    return out;
}

std::vector<std::uint64_t> SortedBoundaryBuilder::fixed_bin_ends() const {
    // Value g (0-based among k) falls into bin floor(g * (b - 1) / (k - 1)); the last value of
    // bin j < b - 1 is the largest g with g * (b - 1) < (j + 1) * (k - 1).
    const std::uint64_t k = distinct_;
    const std::uint64_t b = std::max<std::uint64_t>(std::min<std::uint64_t>(k, fixed_bins_), 1);
    std::vector<std::uint64_t> ends(b);
    for (std::uint64_t j = 0; j + 1 < b; ++j) {
        const unsigned __int128 bound = static_cast<unsigned __int128>(j + 1) * (k - 1);
        ends[j] = static_cast<std::uint64_t>((bound + (b - 1) - 1) / (b - 1)) - 1;
    }
    ends[b - 1] = k - 1;
    return ends;
}

std::vector<NumericBinBoundary> rank_bin_boundaries_sorted(std::span<const std::uint64_t> sorted_keys,
                                                           BinsSetting bins) {
    SortedBoundaryBuilder builder(sorted_keys.size(), bins);
    std::size_t p = 0;
    while (p < sorted_keys.size()) {
        std::size_t e = p + 1;
        while (e < sorted_keys.size() && sorted_keys[e] == sorted_keys[p]) ++e;
        builder.add(sorted_keys[p], e - p);
        p = e;
    }
    return builder.finish();
}

}  // namespace wendlemoor
