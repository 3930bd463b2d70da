#pragma once
// Long passes of the data layer over a whole column or input, cut into stretches so that they
// ask the caller's StopSignal between two (the learners' long passes use them too). Without a
// signal a pass is one stretch, the same loop as before: a check that never fires costs
// nothing.
//
// A stretch is 65,536 elements: a few tenths of a millisecond to a couple of milliseconds of
// one CPU, so one ask (a clock read on the owning thread) per stretch is lost in the work, and
// a raised signal ends a pass well within the 50 ms between two checks.
//
// A pass that sees the signal raised returns at once, leaving its output partly written: the
// builders then ask `stop_raised` and answer DataError::Interrupted, so nothing a stopped pass
// wrote is ever read as a result.
#include <algorithm>
#include <cstddef>
#include <type_traits>

#include "support/stop.hpp"

namespace wendlemoor {

inline constexpr std::size_t STOP_STRETCH = std::size_t{1} << 16;

// f(begin, end) over [0, n) in stretches, asking `stop` before each; false when it stopped.
// An f that returns bool ends the pass early by returning false (the pass then answers true
// unless the signal was raised).
template <class F>
bool for_stretches(const StopSignal* stop, std::size_t n, F&& f) {
    constexpr bool ENDS_EARLY = std::is_same_v<decltype(f(std::size_t{0}, n)), bool>;
    if (stop == nullptr) {
        f(std::size_t{0}, n);
        return true;
    }
    for (std::size_t begin = 0; begin < n; begin += STOP_STRETCH) {
        if (stop->requested()) return false;
        if constexpr (ENDS_EARLY) {
            if (!f(begin, std::min(n, begin + STOP_STRETCH))) break;
        } else {
            f(begin, std::min(n, begin + STOP_STRETCH));
        }
    }
    return !stop->raised();
}

}  // namespace wendlemoor
