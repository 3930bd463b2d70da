#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "support/stop.hpp"
#include "support/turns.hpp"

using namespace wendlemoor;
using namespace std::chrono_literals;

namespace {

void wait_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done());
}

}  // namespace

// Callers beyond the slots wait, and get their turns in the order they asked; no more than
// the slots ever hold one at once.
TEST(Turns, CallersBeyondTheSlotsGetTurnsInTheOrderTheyAsked) {
    Turns turns(2);
    ASSERT_TRUE(turns.enter(nullptr));
    ASSERT_TRUE(turns.enter(nullptr));
    std::mutex mutex;
    std::vector<int> order;
    std::atomic<int> holding{2};
    std::atomic<int> most{2};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 5; ++w) {
        waiters.emplace_back([&, w] {
            EXPECT_TRUE(turns.enter(nullptr));
            const int now = ++holding;
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            {
                const std::lock_guard<std::mutex> lock(mutex);
                order.push_back(w);
            }
            std::this_thread::sleep_for(2ms);
            --holding;
            turns.leave();
        });
        wait_until([&] { return turns.waiting() == static_cast<std::size_t>(w + 1); });
    }
    // One slot goes round the waiters, each handing it to the next; the other stays held.
    --holding;
    turns.leave();
    for (auto& waiter : waiters) waiter.join();
    --holding;
    turns.leave();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_LE(most.load(), 2);
    EXPECT_EQ(turns.waiting(), 0u);
}

namespace {

struct CountedCheck {
    std::atomic<int> calls{0};
    int stop_at;
};

bool stop_at_count(void* state) {
    auto* check = static_cast<CountedCheck*>(state);
    return ++check->calls >= check->stop_at;
}

}  // namespace

// A waiting caller asks its signal while it waits and leaves the queue once it is raised, taking
// no slot; one raised before it asks never queues. The slot count is intact afterwards.
TEST(Turns, AWaitingCallerLeavesWhenItsStopIsRaised) {
    Turns turns(1);
    ASSERT_TRUE(turns.enter(nullptr));
    CountedCheck check{{0}, 3};
    bool entered = true;
    std::chrono::steady_clock::duration waited{};
    std::thread waiter([&] {
        const StopSignal stop(StopCheck{&stop_at_count, &check});
        const auto start = std::chrono::steady_clock::now();
        entered = turns.enter(&stop);
        waited = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(stop.raised());
        EXPECT_FALSE(turns.enter(&stop));  // already raised: no queueing at all
    });
    waiter.join();
    EXPECT_FALSE(entered);
    EXPECT_GE(check.calls.load(), 3);
    EXPECT_LT(waited, 5s) << "the waiter left long after its third check raised the stop";
    EXPECT_EQ(turns.waiting(), 0u);

    turns.leave();
    ASSERT_TRUE(turns.enter(nullptr));  // the one slot is free again
    turns.leave();
}

// A first request goes ahead of the callers coming back for another turn, behind the first
// requests that came before it.
TEST(Turns, FirstRequestsGoAheadOfCallersComingBack) {
    Turns turns(1);
    ASSERT_TRUE(turns.enter(nullptr));
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread> waiters;
    const Turns::Ask asks[] = {Turns::Ask::Again, Turns::Ask::First, Turns::Ask::Again, Turns::Ask::First};
    for (int w = 0; w < 4; ++w) {
        waiters.emplace_back([&, w] {
            EXPECT_TRUE(turns.enter(nullptr, asks[w]));
            {
                const std::lock_guard<std::mutex> lock(mutex);
                order.push_back(w);
            }
            turns.leave();
        });
        wait_until([&] { return turns.waiting() == static_cast<std::size_t>(w + 1); });
    }
    turns.leave();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2}));
}

// Who is admitted first of the waiters: a caller taking back the turn it lent, then by deadline,
// a caller coming back getting AGED_AFTER more than a first request: first requests asked soon
// after it go ahead of it, but none asked once it has waited that long.
TEST(Turns, ACallerTakingBackItsTurnComesFirstAndNoneWaitsForEverBehindFirstRequests) {
    struct Case {
        const char* name;
        std::vector<Turns::Ask> asks;
        std::chrono::milliseconds pause_after_first;  // between the first waiter and the others
        std::vector<int> order;
    };
    const Case cases[] = {
        {"first requests go ahead of a young one coming back",
         {Turns::Ask::Again, Turns::Ask::First, Turns::Ask::First}, 0ms, {1, 2, 0}},
        {"one coming back that has waited goes ahead of newer first requests",
         {Turns::Ask::Again, Turns::Ask::First, Turns::Ask::First}, Turns::AGED_AFTER + 20ms, {0, 1, 2}},
        {"a turn taken back goes ahead of all",
         {Turns::Ask::First, Turns::Ask::Again, Turns::Ask::Back}, 0ms, {2, 0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Turns turns(1);
        ASSERT_TRUE(turns.enter(nullptr));
        std::mutex mutex;
        std::vector<int> order;
        std::vector<std::thread> waiters;
        for (int w = 0; w < static_cast<int>(c.asks.size()); ++w) {
            waiters.emplace_back([&, w] {
                EXPECT_TRUE(turns.enter(nullptr, c.asks[w]));
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    order.push_back(w);
                }
                turns.leave();
            });
            wait_until([&] { return turns.waiting() == static_cast<std::size_t>(w + 1); });
            if (w == 0) std::this_thread::sleep_for(c.pause_after_first);
        }
        turns.leave();
        for (auto& waiter : waiters) waiter.join();
        EXPECT_EQ(order, c.order);
    }
}

// A waiter leaves the queue without a slot once its `done` test answers true and it is nudged.
TEST(Turns, AWaiterWhoseWorkIsDoneLeavesWithoutASlot) {
    Turns turns(1);
    ASSERT_TRUE(turns.enter(nullptr));
    std::atomic<bool> done{false};
    const Turns::Done test{[](const void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); },
                           &done};
    bool entered = true;
    std::chrono::steady_clock::time_point left{};
    std::thread waiter([&] {
        entered = turns.enter(nullptr, Turns::Ask::First, test);
        left = std::chrono::steady_clock::now();
    });
    wait_until([&] { return turns.waiting() == 1; });
    const auto raised = std::chrono::steady_clock::now();
    done = true;
    turns.nudge(&done);  // as the thread that took the waiter's work does
    waiter.join();
    EXPECT_FALSE(entered);
    // The slot's holder never leaves: without the test the waiter would wait for good. It looks
    // every 10 ms; a loaded machine may keep it from a CPU for a few hundred.
    EXPECT_LT(left - raised, 2s) << "the waiter saw its work done only after seconds";
    EXPECT_EQ(turns.waiting(), 0u);
    turns.leave();
    ASSERT_TRUE(turns.enter(nullptr));  // the one slot is free again
    turns.leave();
}

// A lent slot: a waiter takes it only once the lender's check has run code for the grace, never
// while the check waits for a lock; a slot reclaimed first stays its holder's, and the waiter
// gets it only when the holder leaves. A lender whose slot was taken holds none and takes one
// back ahead of the waiters that were there before.
TEST(Turns, ALentSlotGoesToAWaiterOnlyOnceTheCheckHasRunCodeForTheGrace) {
    struct Case {
        const char* name;
        bool held_back;                  // the check waits for a lock the whole time
        std::chrono::milliseconds runs;  // how long the check runs before the holder reclaims
        bool taken;
    };
    const Case cases[] = {
        {"a check that returns within the grace", false, 0ms, false},
        {"a check waiting for a lock, however long", true, 60ms, false},
        {"a check running code past the grace", false, 60ms, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Turns turns(1);
        ASSERT_TRUE(turns.enter(nullptr));
        std::atomic<bool> admitted{false};
        std::thread waiter([&] {
            EXPECT_TRUE(turns.enter(nullptr, Turns::Ask::First));
            admitted = true;
        });
        wait_until([&] { return turns.waiting() == 1; });
        Turns::Lent lent;
        const auto lent_at = std::chrono::steady_clock::now();
        turns.lend(lent);
        if (c.held_back) Turns::hold_back(lent);
        const auto held_back_at = std::chrono::steady_clock::now();
        if (c.taken) {
            wait_until([&] { return admitted.load(); });
            // Seen at a timed wake of the waiter, after the grace.
            EXPECT_GE(std::chrono::steady_clock::now() - lent_at, Turns::LEND_GRACE);
        } else {
            std::this_thread::sleep_for(c.runs);
        }
        const auto reclaimed_at = std::chrono::steady_clock::now();
        const bool kept = turns.reclaim(lent);
        if (c.taken) {
            EXPECT_FALSE(kept);
        } else if (c.held_back) {
            // Unless a loaded machine kept this thread from holding it back within the grace.
            if (!kept) {
                EXPECT_GE(held_back_at - lent_at, Turns::LEND_GRACE) << "a waiter took the slot while the check waited for a lock";
            }
        } else if (!kept) {
            // A loaded machine may keep this thread from reclaiming within the grace.
            EXPECT_GE(reclaimed_at - lent_at, Turns::LEND_GRACE) << "a waiter took the slot within the grace";
        }
        if (kept) {
            EXPECT_FALSE(admitted.load());
            EXPECT_EQ(turns.waiting(), 1u);
            turns.leave();
            waiter.join();
            turns.leave();  // the waiter's slot, left on its behalf
        } else {
            // The waiter holds the slot now; a third caller asks, then the lender asks back.
            std::atomic<bool> third_in{false};
            std::thread third([&] {
                EXPECT_TRUE(turns.enter(nullptr, Turns::Ask::First));
                third_in = true;
                turns.leave();
            });
            wait_until([&] { return turns.waiting() == 1; });
            waiter.join();
            std::thread back_thread([&] {
                EXPECT_TRUE(turns.enter(nullptr, Turns::Ask::Back));
                EXPECT_FALSE(third_in.load());
                turns.leave();
            });
            wait_until([&] { return turns.waiting() == 2; });
            turns.leave();  // the waiter's slot, left on its behalf
            back_thread.join();
            third.join();
        }
        ASSERT_TRUE(turns.enter(nullptr));  // the one slot is free again
        turns.leave();
    }
}

// A slot lent past its grace passes to the waiter behind one admitted otherwise (to a slot its
// holder left, or to another lent slot), without waiting for that waiter's own timed wake, a stop
// check's interval away. Two slots, both held; two waiters asleep; one holder lends, and half a
// millisecond later the other leaves or lends too. The best of a few trials, since a loaded
// machine may keep a woken thread from its CPU for a while; without a wake, every trial's second
// waiter sleeps out most of the interval.
TEST(Turns, ALentSlotPastItsGraceGoesToTheWaiterBehindOneAdmittedOtherwise) {
    using Clock = std::chrono::steady_clock;
    for (const bool other_lends : {false, true}) {
        SCOPED_TRACE(other_lends ? "the other holder lends too" : "the other holder leaves");
        Clock::duration best = Clock::duration::max();
        for (int trial = 0; trial < 5; ++trial) {
            Turns turns(2);
            ASSERT_TRUE(turns.enter(nullptr));
            ASSERT_TRUE(turns.enter(nullptr));
            std::atomic<bool> release{false};
            Clock::time_point admitted[2];
            std::atomic<int> in{0};
            std::vector<std::thread> waiters;
            for (int w = 0; w < 2; ++w) {
                waiters.emplace_back([&, w] {
                    EXPECT_TRUE(turns.enter(nullptr, Turns::Ask::First));
                    admitted[w] = Clock::now();
                    ++in;
                    while (!release) std::this_thread::sleep_for(100us);
                    turns.leave();
                });
                wait_until([&] { return turns.waiting() == static_cast<std::size_t>(w + 1); });
            }
            std::this_thread::sleep_for(1ms);  // both asleep
            Turns::Lent first, second;
            turns.lend(first);
            const Clock::time_point first_lent = Clock::now();
            std::this_thread::sleep_for(500us);
            Clock::time_point second_free;  // when the slot the second waiter takes may pass
            if (other_lends) {
                turns.lend(second);
                second_free = Clock::now() + Turns::LEND_GRACE;
            } else {
                turns.leave();
                second_free = first_lent + Turns::LEND_GRACE;
            }
            wait_until([&] { return in.load() == 2; });
            best = std::min(best, std::max(admitted[0], admitted[1]) - second_free);
            EXPECT_FALSE(turns.reclaim(first));
            if (other_lends) {
                EXPECT_FALSE(turns.reclaim(second));
            }
            release = true;
            for (auto& waiter : waiters) waiter.join();
            ASSERT_TRUE(turns.enter(nullptr));  // both slots are free again
            ASSERT_TRUE(turns.enter(nullptr));
            turns.leave();
            turns.leave();
        }
        EXPECT_LT(best, 10ms) << "the second waiter took its slot only at its own timed wake";
    }
}
