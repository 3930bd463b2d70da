#pragma once
// The machine's physical memory, the bound past which a request is refused before any work
// rather than granted by overcommit and ended by the OOM killer.
#include <cstddef>

namespace wendlemoor {

// In bytes, asked afresh on every call; the largest size_t when it cannot be read (nothing is
// refused then).
std::size_t physical_memory_bytes();

}  // namespace wendlemoor
