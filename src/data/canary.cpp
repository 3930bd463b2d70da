#include "data/canary.hpp"

#include <algorithm>

#include "support/panic.hpp"
#include "support/rng.hpp"

namespace wendlemoor {

std::uint64_t canary_seed(std::size_t feature, std::size_t round, std::size_t n_rows) {
    return (static_cast<std::uint64_t>(round) << 32) ^ static_cast<std::uint64_t>(feature) ^
           (static_cast<std::uint64_t>(n_rows) << 16) ^ 0xA11CE5EEDULL;
}

namespace {

template <class T>
std::shared_ptr<const std::vector<T>> shuffled_copy(std::span<const T> values, std::size_t round,
                                                    std::size_t feature) {
    auto copy = std::make_shared<std::vector<T>>(values.begin(), values.end());
    // Every arrangement of a constant column is the column itself.
    bool constant = std::all_of(copy->begin(), copy->end(),
                                [&](T v) { return v == copy->front(); });
    if (!constant) {
        SeededStream stream = seeded_stream(canary_seed(feature, round, copy->size()));
        shuffle(stream, std::span<T>(*copy));
    }
    return copy;
}

}  // namespace

BinnedColumn make_dense_canary(const BinnedColumn& column, std::size_t round, std::size_t feature) {
    switch (column.kind()) {
        case BinnedColumn::Kind::UInt8:
            return BinnedColumn::uint8(shuffled_copy(column.u8_values(), round, feature));
        case BinnedColumn::Kind::Boolean:
            return BinnedColumn::boolean(shuffled_copy(column.u8_values(), round, feature));
        case BinnedColumn::Kind::UInt16:
            return BinnedColumn::uint16(shuffled_copy(column.u16_values(), round, feature));
    }
    unreachable("binned column kind");
}

std::vector<std::size_t> make_sparse_canary_with(std::span<const std::size_t> rows,
                                                 std::size_t n_rows, std::size_t round,
                                                 std::size_t feature,
                                                 std::vector<std::uint8_t>& mask) {
    // No 1s, or 1s everywhere: every shuffle gives the list back.
    if (rows.empty() || rows.size() == n_rows) {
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
    shuffle(stream, std::span<std::uint8_t>(mask));
    std::vector<std::size_t> out;
    out.reserve(rows.size());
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
