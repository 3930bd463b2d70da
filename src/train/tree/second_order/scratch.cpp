/*
 * Hands out aligned memory from one buffer per slot, which is replaced only when a request
 * outgrows it.
 */
#include "train/tree/second_order/scratch.hpp"

#include <limits>

#include "support/panic.hpp"
#include "train/tree/second_order/internal.hpp"

namespace wendlemoor {

using second_order_detail::CACHE_LINE;
using second_order_detail::line_aligned;

std::uint8_t* TreeScratch::bytes(Slot slot, std::size_t n, std::size_t size) {
    if (n > (std::numeric_limits<std::size_t>::max() - CACHE_LINE) / size) {
        unreachable("scratch request within the address space");
    }
    // The spare line lets the start move up to a boundary with n * size bytes still behind it.
    const std::size_t need = n * size + CACHE_LINE;
    if (capacity_[slot] < need) {
        owned_[slot].reset();
        owned_[slot] = std::make_unique_for_overwrite<std::uint8_t[]>(need);
        capacity_[slot] = need;
    }
    return line_aligned(owned_[slot].get());
}

}  // namespace wendlemoor
