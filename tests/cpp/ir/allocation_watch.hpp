#pragma once
// The test program's global allocator is replaced (allocation_watch.cpp) so that tests can see
// what reading and importing a document asks for: live and peak bytes at any time, and inside
// a `WatchAllocations` scope the largest request and the total. In such a scope a single
// request above 1 GiB, or one that takes the total above 4 GiB, throws bad_alloc: a regression
// then fails its test instead of exhausting the machine.
#include <cstddef>

namespace wendlemoor::test {

std::size_t live_bytes();
std::size_t peak_bytes();
void reset_peak();  // peak := live

class WatchAllocations {
public:
    WatchAllocations();
    ~WatchAllocations();
    WatchAllocations(const WatchAllocations&) = delete;
    WatchAllocations& operator=(const WatchAllocations&) = delete;
    std::size_t largest() const;
    std::size_t total() const;
};

}  // namespace wendlemoor::test
