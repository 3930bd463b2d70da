#include "data/sort_keys.hpp"

#include <algorithm>
#include <array>

#include "support/total_order.hpp"

namespace wendlemoor {

namespace {

// Below this, a comparison sort beats the radix passes' fixed cost.
constexpr std::size_t RADIX_MIN = 2048;

inline std::uint64_t key_of(const KeyedRow& item) { return item.key; }
inline std::uint64_t key_of(std::uint64_t key) { return key; }

// LSD radix sort on the 64-bit keys; passes whose digit is the same for every key are skipped
// (typical for the high digits of values of one magnitude).
template <int DIGIT_BITS, class Item>
void radix_sort_digits(std::vector<Item>& items) {
    constexpr std::size_t BUCKETS = std::size_t{1} << DIGIT_BITS;
    constexpr int PASSES = (64 + DIGIT_BITS - 1) / DIGIT_BITS;
    const std::size_t n = items.size();
    std::vector<std::array<std::size_t, BUCKETS>> counts(PASSES);
    for (auto& c : counts) c.fill(0);
    for (const Item& item : items) {
        for (int pass = 0; pass < PASSES; ++pass) {
            ++counts[pass][(key_of(item) >> (pass * DIGIT_BITS)) & (BUCKETS - 1)];
        }
    }
    std::vector<Item> scratch(n);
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
        for (const Item& item : *from) {
            (*to)[count[(key_of(item) >> (pass * DIGIT_BITS)) & (BUCKETS - 1)]++] = item;
        }
        std::swap(from, to);
    }
    if (from != &items) items.swap(*from);
}

// Byte digits on large inputs: more passes, but each pass scatters into only 256 streams,
// which measured faster than 11- or 16-bit digits from about 10^5 keys on.
template <class Item>
void radix_sort(std::vector<Item>& items) {
    if (items.size() >= (std::size_t{1} << 17)) {
        radix_sort_digits<8>(items);
    } else {
        radix_sort_digits<11>(items);
    }
}

}  // namespace

std::vector<KeyedRow> sorted_keyed_rows(std::span<const double> values) {
    std::vector<KeyedRow> items(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) items[i] = {total_order_key(values[i]), i};
    if (items.size() < RADIX_MIN) {
        std::sort(items.begin(), items.end(),
                  [](const KeyedRow& a, const KeyedRow& b) { return a.key < b.key; });
    } else {
        radix_sort(items);
    }
    return items;
}

std::vector<std::uint64_t> sorted_keys(std::span<const double> values) {
    std::vector<std::uint64_t> keys(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) keys[i] = total_order_key(values[i]);
    if (keys.size() < RADIX_MIN) {
        std::sort(keys.begin(), keys.end());
    } else {
        radix_sort(keys);
    }
    return keys;
}

}  // namespace wendlemoor
