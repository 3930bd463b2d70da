#include "data/sort_keys.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <type_traits>
#include <utility>

#include "data/stop_stretches.hpp"
#include "support/total_order.hpp"

namespace wendlemoor {

namespace {

// Below this, a comparison sort beats the radix passes' fixed cost.
constexpr std::size_t RADIX_MIN = 2048;

[[maybe_unused]] inline std::uint64_t key_of(const KeyedRow& item) { return item.key; }
[[maybe_unused]] inline std::uint64_t key_of(std::uint64_t key) { return key; }

// LSD radix sort on the 64-bit keys; passes whose digit is the same for every key are skipped
// (typical for the high digits of values of one magnitude).
// The digit counts of every pass over items [begin, end).
template <int DIGIT_BITS, class Item, class Counts>
void count_digits(const Item* items, std::size_t begin, std::size_t end, Counts* counts) {
    constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
    constexpr int PASSES = (64 + DIGIT_BITS - 1) / DIGIT_BITS;
    for (std::size_t i = begin; i < end; ++i) {
        const Item& item = items[i];
        for (int pass = 0; pass < PASSES; ++pass) {
            ++counts[pass][(key_of(item) >> (pass * DIGIT_BITS)) & (BUCKETS - 1)];
        }
    }
}

// One pass's scatter of items [begin, end) to their buckets' next places.
template <int DIGIT_BITS, class Item>
void scatter_digit(const Item* from, Item* to, std::size_t begin, std::size_t end, int shift,
                   std::size_t* next) {
    constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
    for (std::size_t i = begin; i < end; ++i) {
        const Item& item = from[i];
        to[next[(key_of(item) >> shift) & (BUCKETS - 1)]++] = item;
    }
}

template <int DIGIT_BITS, class Item>
void radix_sort_digits(std::vector<Item>& items, std::vector<Item>& scratch, const StopSignal* stop) {
    constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
    constexpr int PASSES = (64 + DIGIT_BITS - 1) / DIGIT_BITS;
    const std::size_t n = items.size();
    std::vector<std::array<std::size_t, BUCKETS>> counts(PASSES);
    for (auto& c : counts) c.fill(0);
    if (!for_stretches(stop, n, [&](std::size_t begin, std::size_t end) {
            count_digits<DIGIT_BITS>(items.data(), begin, end, counts.data());
        }))
        return;
    scratch.resize(n);
    std::vector<Item>* from = &items;
    std::vector<Item>* to = &scratch;
    for (int pass = 0; pass < PASSES; ++pass) {
        auto& count = counts[pass];
        std::size_t digit0 = (key_of(items[0]) >> (pass * DIGIT_BITS)) & (BUCKETS - 1);
        if (count[digit0] == n) continue;
        std::size_t offset = 0;
        for (std::size_t b = 0; b < BUCKETS; ++b) {
            std::size_t c = count[b];
            count[b] = offset;
            offset += c;
        }
        const Item* source = from->data();
        Item* target = to->data();
        if (!for_stretches(stop, n, [&](std::size_t begin, std::size_t end) {
                scatter_digit<DIGIT_BITS>(source, target, begin, end, pass * DIGIT_BITS, count.data());
            }))
            return;
        std::swap(from, to);
    }
    if (from != &items) items.swap(*from);
}

// Byte digits on large inputs: more passes, but each pass scatters into only 256 streams,
// which measured faster than 11- or 16-bit digits from about 10^5 keys on.
template <class Item>
void radix_sort(std::vector<Item>& items, std::vector<Item>& scratch, const StopSignal* stop) {
    if (items.size() >= (std::size_t{1} << 17)) {
        radix_sort_digits<8>(items, scratch, stop);
    } else {
        radix_sort_digits<11>(items, scratch, stop);
    }
}

}  // namespace

std::span<const KeyedRow> sorted_keyed_rows(std::span<const double> values, KeyedRowBuffers& buffers,
                                            const StopSignal* stop) {
    std::vector<KeyedRow>& items = buffers.items;
    // Every place is written below before it is read, so the resize (a no-op for a column as
    // long as the last) needs no fill.
    items.resize(values.size());
    if (!for_stretches(stop, values.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) items[i] = {total_order_key(values[i]), i};
        }))
        return items;
    if (items.size() < RADIX_MIN) {
        std::sort(items.begin(), items.end(),
                  [](const KeyedRow& a, const KeyedRow& b) { return a.key < b.key; });
    } else {
        radix_sort(items, buffers.scratch, stop);
    }
    return items;
}

void sort_row_indices(std::vector<std::size_t>& rows, const StopSignal* stop) {
    static_assert(std::is_same_v<std::size_t, std::uint64_t>, "row indices are the radix sort's keys");
    if (rows.size() < RADIX_MIN) {
        std::sort(rows.begin(), rows.end());
        return;
    }
    // Radix passes over stretches: a comparison sort of 20,000,000 rows took a CPU 1.5 s with
    // no place to ask the stop; these passes take a fraction of that.
    std::vector<std::size_t> scratch;
    radix_sort(rows, scratch, stop);
}

std::vector<KeyedRow> sorted_keyed_rows(std::span<const double> values, const StopSignal* stop) {
    KeyedRowBuffers buffers;
    sorted_keyed_rows(values, buffers, stop);
    return std::move(buffers.items);
}

namespace {

// LSD radix over the bits below `top_bit` of keys in [begin, end), ping-ponging between `a`
// (where the keys are) and `b` (scratch of the same positions); digits equal for every key
// are skipped. The sorted keys end up in `a`.
void lsd_sort_range(std::uint64_t* a, std::uint64_t* b, std::size_t n, int top_bit) {
    if (n < 2 || top_bit <= 0) return;
    if (n <= 32) {
        for (std::size_t i = 1; i < n; ++i) {
            const std::uint64_t key = a[i];
            std::size_t j = i;
            for (; j > 0 && a[j - 1] > key; --j) a[j] = a[j - 1];
            a[j] = key;
        }
        return;
    }
    const int passes = (top_bit + 7) / 8;
    std::array<std::array<std::size_t, 256>, 8> counts{};
    for (std::size_t i = 0; i < n; ++i) {
        for (int pass = 0; pass < passes; ++pass) ++counts[pass][(a[i] >> (pass * 8)) & 0xFF];
    }
    std::uint64_t* from = a;
    std::uint64_t* to = b;
    for (int pass = 0; pass < passes; ++pass) {
        auto& count = counts[pass];
        const int shift = pass * 8;
        if (count[(from[0] >> shift) & 0xFF] == n) continue;
        std::size_t offset = 0;
        for (std::size_t& c : count) {
            const std::size_t here = c;
            c = offset;
            offset += here;
        }
        for (std::size_t i = 0; i < n; ++i) to[count[(from[i] >> shift) & 0xFF]++] = from[i];
        std::swap(from, to);
    }
    if (from != a) std::copy(from, from + n, a);
}

}  // namespace

std::vector<std::uint64_t> sorted_keys(std::span<const double> values) {
    const std::size_t n = values.size();
    std::vector<std::uint64_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(values[i]);
    if (n < RADIX_MIN) {
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    // One most-significant pass on the 11 highest bits that differ between keys spreads the
    // keys over up to 2048 buckets; each bucket (usually small enough for the cache) is then
    // sorted on its remaining low bits.
    std::uint64_t differ = 0;
    for (std::uint64_t key : keys) differ |= key ^ keys[0];
    if (differ == 0) return keys;
    const int high = 63 - std::countl_zero(differ);
    constexpr int MSD_BITS = 11;
    const int shift = high + 1 > MSD_BITS ? high + 1 - MSD_BITS : 0;
    constexpr std::size_t BUCKETS = std::size_t{1} << MSD_BITS;
    std::vector<std::size_t> starts(BUCKETS + 1, 0);
    for (std::uint64_t key : keys) ++starts[((key >> shift) & (BUCKETS - 1)) + 1];
    for (std::size_t b = 1; b <= BUCKETS; ++b) starts[b] += starts[b - 1];
    std::vector<std::uint64_t> scratch(n);
    {
        std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
        for (std::uint64_t key : keys) scratch[next[(key >> shift) & (BUCKETS - 1)]++] = key;
    }
    for (std::size_t b = 0; b < BUCKETS; ++b) {
        const std::size_t begin = starts[b];
        lsd_sort_range(scratch.data() + begin, keys.data() + begin, starts[b + 1] - begin, shift);
    }
    return scratch;
}

void sort_keys_with_rows(std::span<std::uint64_t> keys, std::span<std::uint32_t> rows,
                         KeyRowScratch& scratch) {
    const std::size_t n = keys.size();
    if (n < 2) return;
    if (n <= 32) {
        for (std::size_t i = 1; i < n; ++i) {
            const std::uint64_t key = keys[i];
            const std::uint32_t row = rows[i];
            std::size_t j = i;
            for (; j > 0 && keys[j - 1] > key; --j) {
                keys[j] = keys[j - 1];
                rows[j] = rows[j - 1];
            }
            keys[j] = key;
            rows[j] = row;
        }
        return;
    }
    // LSD radix on byte digits, keys and rows as separate streams; digits equal for every
    // key are skipped.
    constexpr int PASSES = 8;
    std::array<std::array<std::size_t, 256>, PASSES> counts{};
    for (std::uint64_t key : keys) {
        for (int pass = 0; pass < PASSES; ++pass) ++counts[pass][(key >> (pass * 8)) & 0xFF];
    }
    if (scratch.keys.size() < n) scratch.keys.resize(n);
    if (scratch.rows.size() < n) scratch.rows.resize(n);
    std::uint64_t* from_keys = keys.data();
    std::uint32_t* from_rows = rows.data();
    std::uint64_t* to_keys = scratch.keys.data();
    std::uint32_t* to_rows = scratch.rows.data();
    for (int pass = 0; pass < PASSES; ++pass) {
        auto& count = counts[pass];
        const int shift = pass * 8;
        if (count[(from_keys[0] >> shift) & 0xFF] == n) continue;
        std::size_t offset = 0;
        for (std::size_t& c : count) {
            const std::size_t here = c;
            c = offset;
            offset += here;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = count[(from_keys[i] >> shift) & 0xFF]++;
            to_keys[at] = from_keys[i];
            to_rows[at] = from_rows[i];
        }
        std::swap(from_keys, to_keys);
        std::swap(from_rows, to_rows);
    }
    if (from_keys != keys.data()) {
        std::copy(from_keys, from_keys + n, keys.data());
        std::copy(from_rows, from_rows + n, rows.data());
    }
}

}  // namespace wendlemoor
