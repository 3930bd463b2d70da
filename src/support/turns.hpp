#pragma once
// Turns at a fixed number of slots. Callers that share pools of workers take a slot each while
// their work runs: with more callers than the CPUs the process may use, the ones beyond wait
// asleep instead of all running at once, so the system never has to split a few CPUs among more
// runnable threads than it has (which it does unevenly, a CPU with one thread more giving each
// of its threads a smaller share for as long as they stay there). One set of turns serves every
// pool of the process that runs at the same thread limit (shared()), so callers of several
// models share the CPUs as evenly as callers of one.
//
// Who is admitted next, of the callers waiting:
// - a caller taking back the turn it lent while its stop check ran (Ask::Back) comes first, so
//   lending never costs it its share;
// - then the others by deadline, oldest first: a first request's deadline is when it was asked,
//   a caller coming back for another turn (Ask::Again) has AGED_AFTER more. A first request is
//   young and may be short, so it goes ahead of the callers queueing again that asked shortly
//   before it, but never ahead of one that has waited AGED_AFTER: every waiter is admitted
//   within a bounded time, however many first requests keep coming;
// - a waiter running its stop check is passed over until the check returns: the check may run
//   code (a signal handler) that waits for another caller's work, which may need that very slot.
//
// A caller holding a slot lends it while its own stop check runs (lend()/reclaim()), for the
// same reason. A waiter may take a lent slot only once the check has run code for LEND_GRACE:
// nearly every check returns sooner (no handler ran), and then lending cost its caller nothing.
// The grace does not count while the check waits for a lock (the interpreter's, whose holder
// never waits for a turn). Lending wakes the waiter next in line, which sleeps until the grace
// ends and then takes the slot if it is still lent: no thread watches the lenders. Whenever
// another waiter becomes next in line while slots are lent (the one before it was admitted,
// left, or began its own check), that one is woken in turn, so a lent slot past its grace never
// waits for a sleeper's stop check. A caller whose lent slot was taken has none; it asks again
// with Ask::Back.
//
// A forked child never enters, leaves, lends or reclaims (each returns at once there): the
// parent's threads may have held the lock when it was copied.
//
// A caller waiting for its turn wakes when its StopSignal's check is due, asks it, and leaves
// the queue once the signal is raised: its work then runs without a turn (it only skips what
// is left), so Ctrl-C never waits behind other callers' work. It also leaves once its `done`
// test answers true (the call's work was all taken by others; whoever took the last of it
// nudges the waiter): a turn is of no use to it then. Waiters wake for nothing else: every
// wake of a sleeping thread may cost a running one the CPU for a time slice, and a small call
// running beside them would see that as a wait of ten milliseconds and more.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "support/stop.hpp"

namespace wendlemoor {

class Turns {
public:
    enum class Ask { First, Again, Back };

    // How long a caller may run before it takes a turn, and keeps a turn while others wait.
    static constexpr std::chrono::milliseconds QUANTUM{20};
    // How much longer a caller coming back may wait than a first request asked at once.
    static constexpr std::chrono::milliseconds AGED_AFTER = 2 * QUANTUM;
    // How long a lent slot's check may run code before a waiter may take the slot.
    static constexpr std::chrono::milliseconds LEND_GRACE{2};

    // A slot lent by its holder for the span of a stop check; the holder's own record.
    struct Lent {
        // When the grace began (steady clock, ns), or HELD_BACK while none may take the slot.
        std::atomic<std::int64_t> since{0};
        bool taken = false;  // by a waiter; under the lock
        static constexpr std::int64_t HELD_BACK = INT64_MAX;
    };

    // Answers whether the waiting caller no longer needs a turn: a plain read that takes no
    // lock (it is asked under the turns' lock too). Whoever makes it true calls nudge(state).
    struct Done {
        bool (*test)(const void* state) = nullptr;
        const void* state = nullptr;
        bool operator()() const { return test != nullptr && test(state); }
    };

    explicit Turns(std::size_t slots) : slots_(slots < 1 ? 1 : slots) {}
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    // The turns of every pool of this process at `slots` slots (made on first use).
    static std::shared_ptr<Turns> shared(std::size_t slots);

    // Waits for a slot: true once this caller holds one; false (no slot taken, leave() must not
    // follow) when `stop` was raised first, when `done` answered true, or when the stop check
    // forked and this is the child (which must then never call the turns again).
    bool enter(const StopSignal* stop, Ask ask, Done done);
    bool enter(const StopSignal* stop, Ask ask = Ask::Again) { return enter(stop, ask, Done{}); }
    // Gives the slot back to the next caller waiting.
    void leave();
    // Wakes the waiters whose Done has this state, to ask it again.
    void nudge(const void* done_state);

    // The holder of a slot lends it: a waiter may take it once LEND_GRACE has passed.
    void lend(Lent& lent);
    // While the check waits for a lock, no waiter may take the slot; open() starts the grace anew.
    static void hold_back(Lent& lent);
    static void open(Lent& lent);
    // Ends the lending: true when the slot is still the holder's, false when a waiter took it
    // (the holder then holds none, and leave() must not follow).
    bool reclaim(Lent& lent);

    // For tests: the lock, held as another thread of the process may hold it when a stop check
    // forks.
    std::unique_lock<std::mutex> hold_lock_for_testing() { return std::unique_lock<std::mutex>(mutex_); }

    // The callers waiting now, read without the lock (a hint: it may change at once).
    std::size_t waiting() const { return waiting_count_.load(std::memory_order_relaxed); }

private:
    struct Waiter;
    void admit_locked();  // hands free slots to the waiters, in order
    Waiter* next_waiter_locked() const;  // the one to admit next, or null
    void remove_waiter_locked(Waiter* w);
    void remove_lent_locked(Lent* l);
    // While slots are lent, the waiter next in line is awake to take one when its grace ends:
    // wakes it if it is not the one already woken for that.
    void wake_lent_watcher_locked();
    // How long a waiter may sleep before something it waits for may have changed unannounced:
    // a lent slot's grace ending, or the lender's check taking the lock it waited for.
    std::chrono::nanoseconds until_lent_changes_locked() const;

    const std::size_t slots_;
    std::mutex mutex_;
    std::size_t holding_ = 0;
    std::vector<Waiter*> waiting_;  // unordered: admit_locked() picks
    std::vector<Lent*> lent_;       // slots lent now (counted in holding_)
    Waiter* lent_watcher_ = nullptr;  // the waiter last woken to watch them, while any is lent
    std::uint64_t asked_ = 0;       // requests so far: ties of deadline go to the earlier
    std::atomic<std::size_t> waiting_count_{0};  // waiting_.size(), written under the lock
};

}  // namespace wendlemoor
