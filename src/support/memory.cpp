/*
 * Multiplies the page count by the page size, both from sysconf.
 */
#include "support/memory.hpp"

#include <unistd.h>

#include <limits>

namespace wendlemoor {

std::size_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<std::size_t>::max();
    // Widened to 128 bits first, so a product too large for size_t is clamped below instead of
    // wrapping to a small bound.
    const unsigned __int128 total = static_cast<unsigned __int128>(pages) * static_cast<unsigned long>(page_size);
    return total > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                           : static_cast<std::size_t>(total);
}

}  // namespace wendlemoor
