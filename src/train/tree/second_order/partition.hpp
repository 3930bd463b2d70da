#pragma once
// Internal to the second-order learner: a node's rows split into its two children's, in place
// or, for large nodes on the pool, out of place with the same order.
#include <cstddef>
#include <cstdint>
#include <span>

#include "support/thread_pool.hpp"
#include "train/tree/second_order/columns.hpp"
#include "train/tree/second_order/internal.hpp"

namespace wendlemoor::second_order_detail {

// Working memory for moving a large node's rows on the pool, each array as long as the node.
struct PartitionRoom {
    std::uint8_t* sides = nullptr;
    std::uint32_t* sources = nullptr;
    std::size_t* rows = nullptr;
    Derivative* derivatives = nullptr;
};

// partition_rows_in_place through the tree's columns, moving each row's derivatives along
// with it (ordered[i] belongs to rows[i] before and after). `room`, when given, lets a large
// node move its rows on the pool, out of place: `*into_room` then says that the partitioned
// rows and derivatives are the room's, not `rows` and `ordered`.
std::size_t tree_partition(const TreeColumns& columns, std::size_t column,
                           std::uint16_t threshold, std::span<std::size_t> rows,
                           std::span<Derivative> ordered, const ThreadPool* pool,
                           const PartitionRoom* room = nullptr, bool* into_room = nullptr);

}  // namespace wendlemoor::second_order_detail
