#include "data/order_statistics.hpp"

#include <algorithm>
#include <bit>

#include "data/sort_keys.hpp"
#include "data/stop_stretches.hpp"
#include "support/panic.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {

DistinctKeys distinct_keys_up_to(std::span<const double> values, std::size_t cap,
                                 const StopSignal* stop) {
    // Open addressing at most a quarter full; a slot with count 0 is empty.
    const std::size_t size = std::bit_ceil(std::max<std::size_t>(4 * cap, 16));
    const std::size_t mask = size - 1;
    const int shift = 64 - std::countr_zero(size);
    std::vector<std::uint64_t> slot_key(size, 0);
    std::vector<std::uint64_t> slot_count(size, 0);
    std::size_t distinct = 0;
    std::uint64_t last_key = 0;
    std::size_t last_slot = size;  // none yet
    DistinctKeys out;
    bool over_cap = false;
    const bool read = for_stretches(stop, values.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint64_t key = total_order_key(values[i]);
            // Runs of one value are common (sorted or coarse data): no probe for them.
            if (key == last_key && last_slot != size) {
                ++slot_count[last_slot];
                continue;
            }
            std::size_t h = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift);
            while (slot_count[h] != 0 && slot_key[h] != key) h = (h + 1) & mask;
            if (slot_count[h] == 0) {
                if (distinct == cap) {
                    over_cap = true;
                    return false;
                }
                ++distinct;
                slot_key[h] = key;
            }
            ++slot_count[h];
            last_key = key;
            last_slot = h;
        }
        return true;
    });
    if (over_cap || !read) return out;  // incomplete, or stopped
    std::vector<std::pair<std::uint64_t, std::uint64_t>> found;
    found.reserve(distinct);
    for (std::size_t h = 0; h < size; ++h) {
        if (slot_count[h] != 0) found.emplace_back(slot_key[h], slot_count[h]);
    }
    std::sort(found.begin(), found.end());
    out.complete = true;
    out.keys.reserve(found.size());
    out.counts.reserve(found.size());
    for (const auto& [key, count] : found) {
        out.keys.push_back(key);
        out.counts.push_back(count);
    }
    return out;
}

namespace {

// Below this many values one sort of all keys costs less than the passes below.
constexpr std::size_t SELECT_MIN = std::size_t{1} << 15;
// Buckets of the splitting pass (a power of two) and sample keys per bucket.
constexpr std::size_t BUCKETS = 1024;
constexpr std::size_t OVERSAMPLE = 16;

}  // namespace

// Splits the keys into BUCKETS ranges at splitters drawn from an evenly spaced sample, counts
// each range, and then orders only the ranges that hold a wanted position. Every key of a
// range is smaller than every key of the ranges after it, so position p of the whole order is
// position p - (keys in earlier ranges) within its range, whatever the splitters were: the
// sample decides only the speed, never the answer.
std::vector<std::uint64_t> keys_at_positions(std::span<const double> values,
                                             std::span<const std::uint64_t> positions,
                                             const StopSignal* stop) {
    const std::size_t n = values.size();
    std::vector<std::uint64_t> out(positions.size());
    if (positions.empty()) return out;
    expect(std::is_sorted(positions.begin(), positions.end()) && positions.back() < n,
           "order statistic positions must ascend and lie below the value count");
    if (n < SELECT_MIN) {
        const std::vector<std::uint64_t> sorted = sorted_keys(values);
        for (std::size_t j = 0; j < positions.size(); ++j) out[j] = sorted[positions[j]];
        return out;
    }

    constexpr std::size_t SAMPLE = BUCKETS * OVERSAMPLE;
    std::vector<std::uint64_t> sample(SAMPLE);
    for (std::size_t s = 0; s < SAMPLE; ++s) {
        const auto at = static_cast<std::size_t>(static_cast<unsigned __int128>(s) * n / SAMPLE);
        sample[s] = total_order_key(values[at]);
    }
    std::sort(sample.begin(), sample.end());
    // splitters[b] for b < BUCKETS - 1 from the sample; the last entry is the largest key,
    // which no key exceeds, so the search below yields 0 .. BUCKETS - 1.
    std::vector<std::uint64_t> splitters(BUCKETS, ~std::uint64_t{0});
    for (std::size_t b = 0; b + 1 < BUCKETS; ++b) splitters[b] = sample[(b + 1) * OVERSAMPLE - 1];
    std::vector<std::uint16_t> ids(n);
    const bool bucketed = for_stretches(stop, n, [&](std::size_t begin, std::size_t end) {
        count_below(splitters.data(), BUCKETS, end - begin,
                    [&](std::size_t i) { return total_order_key(values[begin + i]); }, ids.data() + begin);
    });
    if (!bucketed) return out;
    std::vector<std::size_t> start(BUCKETS + 1, 0);
    for (std::uint16_t b : ids) ++start[b + 1];
    for (std::size_t b = 0; b < BUCKETS; ++b) start[b + 1] += start[b];

    // The bucket of each wanted position, and where each wanted bucket's keys go.
    std::vector<std::size_t> bucket_of_position(positions.size());
    std::vector<std::uint8_t> wanted(BUCKETS, 0);
    {
        std::size_t b = 0;
        for (std::size_t j = 0; j < positions.size(); ++j) {
            while (start[b + 1] <= positions[j]) ++b;
            bucket_of_position[j] = b;
            wanted[b] = 1;
        }
    }
    std::vector<std::size_t> gather_start(BUCKETS + 1, 0);
    for (std::size_t b = 0; b < BUCKETS; ++b) {
        gather_start[b + 1] = gather_start[b] + (wanted[b] ? start[b + 1] - start[b] : 0);
    }
    const std::size_t gathered = gather_start[BUCKETS];
    // One spare slot at the end takes the keys of unwanted buckets, which never advance:
    // the copy needs no branch on the bucket.
    std::vector<std::uint64_t> keys(gathered + 1);
    std::vector<std::size_t> next(BUCKETS);
    for (std::size_t b = 0; b < BUCKETS; ++b) next[b] = wanted[b] ? gather_start[b] : gathered;
    const bool gathered_all = for_stretches(stop, n, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const std::size_t b = ids[i];
            const std::size_t at = next[b];
            keys[at] = total_order_key(values[i]);
            next[b] = at + wanted[b];
        }
    });
    if (!gathered_all) return out;

    for (std::size_t j = 0; j < positions.size();) {
        const std::size_t b = bucket_of_position[j];
        std::size_t j_end = j;
        while (j_end < positions.size() && bucket_of_position[j_end] == b) ++j_end;
        std::uint64_t* first = keys.data() + gather_start[b];
        std::uint64_t* last = keys.data() + gather_start[b + 1];
        if (j_end - j > 4) {
            std::sort(first, last);
            for (std::size_t q = j; q < j_end; ++q) out[q] = first[positions[q] - start[b]];
        } else {
            // Each selection leaves the larger keys after its position: the next one only
            // looks there.
            std::uint64_t* from = first;
            for (std::size_t q = j; q < j_end; ++q) {
                std::uint64_t* nth = first + (positions[q] - start[b]);
                std::nth_element(from, nth, last);
                out[q] = *nth;
                from = nth;
            }
        }
        j = j_end;
    }
    return out;
}

}  // namespace wendlemoor
