/*
 * Builds shuffled copies of feature columns: the values or flags stay the same in number while
 * their rows change. Dense and sparse columns both seed a stream from feature, round and row
 * count, then run the same stretch-wise shuffle, so equal inputs repeat the same result. Columns
 * that no shuffle could change skip the stream altogether. A raised stop signal can cut the work
 * short, so callers passing one must check it before using the result.
 */
#include "data/canary.hpp"

#include <algorithm>

#include "data/stop_stretches.hpp"
#include "support/panic.hpp"
#include "support/rng.hpp"

namespace wendlemoor {

// Before the final constant is mixed in, round 2, feature 3 and 10 rows give 0x2000A0003.
std::uint64_t canary_seed(std::size_t feature, std::size_t round, std::size_t n_rows) {
    return (static_cast<std::uint64_t>(round) << 32) ^ static_cast<std::uint64_t>(feature) ^
           (static_cast<std::uint64_t>(n_rows) << 16) ^ 0xA11CE5EEDULL;
}

template <class Stream, class T>
void shuffle_in_stretches(Stream& stream, std::span<T> list, const StopSignal* stop) {
    shuffle_with(stream, list, [&](std::size_t count, auto&& run) { for_stretches(stop, count, run); });
}

// The template body lives in this source file, so other sources can link only against the element
// types instantiated here.
template void shuffle_in_stretches(SeededStream&, std::span<std::uint8_t>, const StopSignal*);
template void shuffle_in_stretches(SeededStream&, std::span<std::uint16_t>, const StopSignal*);

namespace {

template <class T>
std::shared_ptr<const std::vector<T>> shuffled_copy(std::span<const T> values, std::size_t round,
                                                    std::size_t feature, const StopSignal* stop) {
    auto copy = std::make_shared<std::vector<T>>(values.begin(), values.end());
    // Every arrangement of a constant column is the column itself.
    bool constant = std::all_of(copy->begin(), copy->end(),
                                [&](T v) { return v == copy->front(); });
    // An empty column counts as constant too: all_of holds on an empty range and front() is never
    // evaluated.
    if (!constant) {
        SeededStream stream = seeded_stream(canary_seed(feature, round, copy->size()));
        shuffle_in_stretches(stream, std::span<T>(*copy), stop);
    }
    return copy;
}

}  // namespace

BinnedColumn make_dense_canary(const BinnedColumn& column, std::size_t round, std::size_t feature,
                               const StopSignal* stop) {
    switch (column.kind()) {
        case BinnedColumn::Kind::UInt8:
            return BinnedColumn::uint8(shuffled_copy(column.u8_values(), round, feature, stop));
        case BinnedColumn::Kind::Boolean:
            // Booleans share the byte storage of UInt8, so only the factory keeps the kind.
            return BinnedColumn::boolean(shuffled_copy(column.u8_values(), round, feature, stop));
        case BinnedColumn::Kind::UInt16:
            return BinnedColumn::uint16(shuffled_copy(column.u16_values(), round, feature, stop));
    }
    unreachable("binned column kind");
}

BinnedColumn make_dense_canary(const BinnedColumn& column, std::size_t round, std::size_t feature) {
    return make_dense_canary(column, round, feature, nullptr);
}

// Expands the row list into one byte per row, shuffles the bytes and reads the set rows back. With
// 5 rows, {1, 4} becomes 0 1 0 0 1; a shuffle to 1 0 0 1 0 returns {0, 3}. Rows must be distinct,
// since repeats collapse into one byte. The caller's mask is overwritten, and reusing it saves
// allocations.
std::vector<std::size_t> make_sparse_canary_with(std::span<const std::size_t> rows,
                                                 std::size_t n_rows, std::size_t round,
                                                 std::size_t feature,
                                                 std::vector<std::uint8_t>& mask,
                                                 const StopSignal* stop) {
    // No 1s, or 1s everywhere: every shuffle gives the list back.
    if (rows.empty() || rows.size() == n_rows) {
        // This path skips the mask loop, so it needs its own range check.
        for (std::size_t r : rows) {
            if (r >= n_rows) panic_beyond({"sparse row", "rows of the table"}, r, n_rows);
        }
        return std::vector<std::size_t>(rows.begin(), rows.end());
    }
    mask.assign(n_rows, 0);
    for (std::size_t r : rows) {
        if (r >= n_rows) panic_beyond({"sparse row", "rows of the table"}, r, n_rows);
        mask[r] = 1;
    }
    SeededStream stream = seeded_stream(canary_seed(feature, round, n_rows));
    shuffle_in_stretches(stream, std::span<std::uint8_t>(mask), stop);
    // A half-shuffled mask is dropped; the empty list alone doesn't tell a stop from a column
    // without 1s.
    if (stop_raised(stop)) return {};
    std::vector<std::size_t> out;
    out.reserve(rows.size());
    // Scanning upwards yields ascending rows, whatever order the input had.
    for (std::size_t r = 0; r < n_rows; ++r) {
        if (mask[r]) out.push_back(r);
    }
    return out;
}

std::vector<std::size_t> make_sparse_canary(std::span<const std::size_t> rows, std::size_t n_rows,
                                            std::size_t round, std::size_t feature) {
    std::vector<std::uint8_t> mask;
    return make_sparse_canary_with(rows, n_rows, round, feature, mask);
}

}  // namespace wendlemoor
