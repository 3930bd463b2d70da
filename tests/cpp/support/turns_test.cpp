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
    EXPECT_LT(waited, 2s);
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
