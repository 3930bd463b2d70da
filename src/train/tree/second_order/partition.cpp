#include "train/tree/second_order/partition.hpp"

#include <limits>
#include <memory>
#include <vector>

#include "support/panic.hpp"
#include "train/tree/utils.hpp"

namespace wendlemoor::second_order_detail {

namespace {

// The moves of the in-place partition below (left rows swapped to the front one at a time),
// made on the pool with the same result. With k_q the number of left rows before q, its
// step q leaves at position q the row that stood at q (a right row, or a left row with
// k_q == q), or else the one position k_q held after step k_q; nothing writes position q
// after step q unless it becomes the front, which the right side's positions never do.
// So the left rows end in their own order at the front and right position p ends with
// the row first found by following p -> k_p from left position to left position. One
// serial pass over the sides finds those sources (only sides and 32-bit positions, where
// the moves would carry rows and derivatives); the rows and their derivatives then move
// in parallel stretches, into the room's rows and derivatives (the node's rows then live
// there). `lefts[c]` counts the left rows of the c-th stretch of `grain`.
std::size_t move_on_pool(std::span<std::size_t> rows, std::span<Derivative> ordered,
                         const std::uint8_t* sides, std::span<const std::size_t> lefts,
                         std::size_t grain, const PartitionRoom& room, const ThreadPool& pool) {
    const std::size_t n = rows.size();
    std::uint32_t* source = room.sources;
    std::size_t k = 0;
    for (std::size_t q = 0; q < n; ++q) {
        // With k == q (every row so far went left) the row stays where it is.
        const auto here = static_cast<std::uint32_t>(q);
        const std::uint32_t front = k < q ? source[k] : here;
        const std::size_t left = sides[q];
        source[q] = left != 0 ? front : here;
        k += left;
    }
    std::vector<std::size_t> first_left(lefts.size());
    std::size_t total = 0;
    for (std::size_t c = 0; c < lefts.size(); ++c) {
        first_left[c] = total;
        total += lefts[c];
    }
    if (total != k) unreachable("a partition counts as many left rows as its sides say");
    const std::size_t* r = rows.data();
    const Derivative* d = ordered.data();
    std::size_t* moved_rows = room.rows;
    Derivative* moved_derivatives = room.derivatives;
    pool.parallel_chunks(n, grain, [&, k](std::size_t begin, std::size_t end) {
        std::size_t* __restrict to_rows = moved_rows;
        Derivative* __restrict to_derivatives = moved_derivatives;
        const std::size_t* __restrict from_rows = r;
        const Derivative* __restrict from_derivatives = d;
        const std::uint8_t* __restrict side = sides;
        // Every row up to the stretch's last left row is copied to the next left slot, with
        // no branch on its side: a right row's copy there is overwritten by the left row
        // after it, within the stretch.
        std::size_t last = end;
        while (last > begin && side[last - 1] == 0) --last;
        std::size_t at = first_left[begin / grain];
        for (std::size_t q = begin; q < last; ++q) {
            to_rows[at] = from_rows[q];
            to_derivatives[at] = from_derivatives[q];
            at += side[q];
        }
        const std::uint32_t* __restrict from = source;
        // The sources wander over the node: they are asked for a stretch ahead.
        constexpr std::size_t AHEAD = 32;
        for (std::size_t p = std::max(begin, k); p < end; ++p) {
            if (p + AHEAD < end) {
                __builtin_prefetch(from_rows + from[p + AHEAD]);
                __builtin_prefetch(from_derivatives + from[p + AHEAD]);
            }
            to_rows[p] = from_rows[from[p]];
            to_derivatives[p] = from_derivatives[from[p]];
        }
    });
    return k;
}

}  // namespace

std::size_t tree_partition(const TreeColumns& columns, std::size_t column,
                           std::uint16_t threshold, std::span<std::size_t> rows,
                           std::span<Derivative> ordered, const ThreadPool* pool,
                           const PartitionRoom* room, bool* into_room) {
    if (into_room != nullptr) *into_room = false;
    std::size_t k = 0;
    // Position i is first written at step i (swaps reach back only), so whether a row goes
    // left may be read from the row list as it stands at that step or before the loop.
    // Swaps written as selects (both stores happen; with i == k they store the same
    // values): which side a row takes is data the branch predictor cannot learn.
    const std::size_t ahead = columns.row_major() ? ROW_PREFETCH_AHEAD : PREFETCH_AHEAD;
    auto run = [&](auto left_of, auto touch) {
        std::size_t* r = rows.data();
        Derivative* d = ordered.data();
        const std::size_t n = rows.size();
        for (std::size_t i = 0; i < n; ++i) {
            // r[i + ahead] is not written before its own step, so it is the row read then.
            if (i + ahead < n) touch(r[i + ahead]);
            const std::size_t row = r[i];
            const bool left = left_of(i, row);
            const std::size_t front = r[k];
            const Derivative here_d = d[i];
            const Derivative front_d = d[k];
            r[i] = left ? front : row;
            r[k] = left ? row : front;
            d[i] = left ? front_d : here_d;
            d[k] = left ? here_d : front_d;
            k += left ? 1 : 0;
        }
    };
    // On a pool, the scattered reads that decide each row's side run first, spread over the
    // pool; the moves, whose order makes the result, then follow those answers (on the pool
    // when there is room for it, else alone).
    auto decide = [&](auto left_of, auto touch) {
        const std::size_t n = rows.size();
        if (pool == nullptr || n < PARALLEL_PARTITION_ROWS) {
            run(left_of, touch);
            return;
        }
        std::unique_ptr<std::uint8_t[]> own;
        std::uint8_t* sides = room != nullptr ? room->sides : nullptr;
        if (sides == nullptr) {
            own = std::make_unique_for_overwrite<std::uint8_t[]>(n);
            sides = own.get();
        }
        constexpr std::size_t grain = PARALLEL_PARTITION_ROWS / 4;
        std::vector<std::size_t> lefts((n + grain - 1) / grain);
        const std::size_t* r = rows.data();
        auto stretch = [&](std::size_t begin, std::size_t end) {
            // Local copies: the byte stores below may alias anything reached through a
            // reference, which would reload every captured value at every row.
            const auto is_left = left_of;
            const auto fetch = touch;
            const std::size_t* const row = r;
            std::uint8_t* const side = sides;
            const std::size_t lead = ahead;
            std::size_t count = 0;
            for (std::size_t i = begin; i < end; ++i) {
                if (i + lead < end) fetch(row[i + lead]);
                const bool left = is_left(i, row[i]);
                side[i] = left ? 1 : 0;
                count += left ? 1 : 0;
            }
            lefts[begin / grain] = count;
        };
        pool->parallel_chunks(n, grain, stretch);
        if (room != nullptr && into_room != nullptr && n <= std::numeric_limits<std::uint32_t>::max()) {
            k = move_on_pool(rows, ordered, sides, lefts, grain, *room, *pool);
            *into_room = true;
            return;
        }
        const std::uint8_t* side = sides;
        run([side](std::size_t i, std::size_t) { return side[i] != 0; }, [](std::size_t) {});
    };
    auto touch_in = [](const auto* bins, std::size_t stride) {
        return [bins, stride](std::size_t r) { __builtin_prefetch(bins + r * stride); };
    };
    const TreeColumns::Kind kind = columns.kind(column);
    if (columns.row_major()) {
        // The column's packed block holds sixteen rows' bins to a line where the row copy
        // holds two: the one column is read there.
        const bool packed = columns.packed();
        const std::uint8_t* bins =
            packed ? columns.packed_column(column) : columns.row_bins() + column;
        const std::size_t stride = packed ? TreeColumns::PACKED_WIDTH : columns.stride();
        if (columns.binary(column)) {
            decide([bins, stride](std::size_t, std::size_t r) { return bins[r * stride] == 0; },
                   touch_in(bins, stride));
        } else {
            decide([bins, stride, threshold](
                       std::size_t, std::size_t r) { return bins[r * stride] <= threshold; },
                   touch_in(bins, stride));
        }
    } else if (kind == TreeColumns::Kind::Boolean) {
        const std::uint8_t* bytes = columns.u8(column);
        decide([bytes](std::size_t, std::size_t r) { return bytes[r] == 0; }, touch_in(bytes, 1));
    } else if (kind == TreeColumns::Kind::U8) {
        const std::uint8_t* bins = columns.u8(column);
        decide([bins, threshold](std::size_t, std::size_t r) { return bins[r] <= threshold; },
               touch_in(bins, 1));
    } else if (kind == TreeColumns::Kind::U16) {
        const std::uint16_t* bins = columns.u16(column);
        decide([bins, threshold](std::size_t, std::size_t r) { return bins[r] <= threshold; },
               touch_in(bins, 1));
    } else {
        const TableAccess& table = columns.table();
        std::vector<std::uint8_t> left(rows.size());
        if (table.is_binary_column(column)) {
            for_each_boolean(table, column, rows,
                             [&](std::size_t i, bool value) { left[i] = value ? 0 : 1; });
        } else {
            for_each_bin(table, column, rows,
                         [&](std::size_t i, std::uint16_t bin) { left[i] = bin <= threshold; });
        }
        run([&left](std::size_t i, std::size_t) { return left[i] != 0; }, [](std::size_t) {});
    }
    return k;
}

}  // namespace wendlemoor::second_order_detail
