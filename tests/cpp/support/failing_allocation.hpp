#pragma once
// This test program's operator new can be told to fail one allocation of a given size on the
// calling thread, to show what a failed allocation leaves behind.
#include <cstddef>

namespace wendlemoor::testing_support {

// The next allocation of exactly `bytes` on this thread throws std::bad_alloc (0: none).
void fail_next_allocation_of(std::size_t bytes);
// Whether that allocation has failed since.
bool allocation_failed();

}  // namespace wendlemoor::testing_support
