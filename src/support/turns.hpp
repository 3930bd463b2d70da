#pragma once
// Turns at a fixed number of slots, taken in the order they were asked for. Callers that share
// a pool of workers take a slot each while their work runs: with more callers than the CPUs
// the pool may use, the ones beyond wait asleep instead of all running at once, so the system
// never has to split a few CPUs among more runnable threads than it has (which it does
// unevenly, a CPU with one thread more giving each of its threads a smaller share for as long
// as they stay there), and every caller gets its turns in order.
//
// A caller's first request goes ahead of the ones that come back for another turn (after the
// firsts that came before it): a call that asks for its first turn is young and may be short,
// and should not wait behind every long call that is queueing again.
//
// A caller waiting for its turn asks its StopSignal at least every CHECK_INTERVAL, and leaves
// the queue once the signal is raised: its work then runs without a turn (it only skips what
// is left), so Ctrl-C never waits behind other callers' work.
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>

#include "support/stop.hpp"

namespace wendlemoor {

class Turns {
public:
    enum class Ask { First, Again };

    explicit Turns(std::size_t slots) : slots_(slots < 1 ? 1 : slots) {}
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    // Waits for a slot: true once this caller holds one, false when `stop` was raised first
    // (no slot is taken: leave() must not follow), or when the stop check forked and this is
    // the child (which must then never call the turns again).
    bool enter(const StopSignal* stop, Ask ask = Ask::Again);
    // Gives the slot back to the first caller waiting.
    void leave();

    // The callers waiting now, read without the lock (a hint: it may change at once).
    std::size_t waiting() const { return waiting_count_.load(std::memory_order_relaxed); }

private:
    struct Waiter;
    void release_locked();  // leave() with the mutex held

    const std::size_t slots_;
    std::mutex mutex_;
    std::size_t holding_ = 0;
    std::deque<Waiter*> waiting_;  // first requests, then the others, each oldest first
    std::size_t firsts_ = 0;       // the first requests at the front of waiting_
    std::atomic<std::size_t> waiting_count_{0};  // waiting_.size(), written under the lock
};

}  // namespace wendlemoor
