#pragma once
// The test program's operator new counts the bytes it holds while `tracking` is on, so a test
// can measure the peak of what one read holds at once: set both counters to 0, turn tracking
// on, read, turn it off. A block allocated before tracking and freed during it counts
// negative, so compare peaks, not what is live.
#include <atomic>

namespace wendlemoor::test {

extern std::atomic<bool> tracking;
extern std::atomic<long long> live_bytes;
extern std::atomic<long long> peak_bytes;

}  // namespace wendlemoor::test
