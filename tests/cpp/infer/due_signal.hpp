#pragma once
// A stop signal for the tests of stops inside the runtime: its check counts the calls (from any
// thread: a prediction's chunks ask it too) and asks to stop from a chosen call on.
#include <atomic>
#include <chrono>
#include <thread>

#include "support/stop.hpp"

namespace wendlemoor::runtime_fixtures {

// A check that counts its calls and asks to stop from call `fire_at` on (never when 0).
struct CountedCheck {
    std::atomic<int> calls{0};
    int fire_at = 0;
};

inline bool counted_check(void* state) {
    auto* check = static_cast<CountedCheck*>(state);
    const int call = ++check->calls;
    return check->fire_at != 0 && call >= check->fire_at;
}

// A signal whose check is due at its first ask: a call's first ask comes before its first
// stretch of work, the next one CHECK_INTERVAL later.
struct DueSignal {
    CountedCheck check;
    StopSignal stop;
    explicit DueSignal(int fire_at)
        : check{.fire_at = fire_at}, stop(StopCheck{counted_check, &check}) {
        std::this_thread::sleep_for(StopSignal::CHECK_INTERVAL + std::chrono::milliseconds(5));
    }
};

}  // namespace wendlemoor::runtime_fixtures
